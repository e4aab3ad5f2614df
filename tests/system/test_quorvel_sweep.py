#!/usr/bin/python3
"""`quorvel sweep` on this machine: three nodes and a Poisson source over 3
seeds x 2 rates give 6 runs, each with its kpi.json and the script's line
at its instant, collected into 6 rows and a summary of 2 whose means are
the rows'; one seed gives the same
figures again; settings that do not fit the topology are refused before
anything runs; a run whose node cannot start is recorded as failed while
the others go on."""
import contextlib
import csv
import io
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUORVEL = os.path.join(ROOT, "tools", "quorvel")
sys.path.insert(0, QUORVEL)
import quorvel  # noqa: E402
from quorvel import cli, sweep  # noqa: E402

TOPOLOGY = """
name = "trio"
[ether]
default = { rssi = -80, snr = 10 }
path_loss = [2.7, 31.2]
[radio]
bw = 500
sf = 7
[defaults]
prefs = { adv_int = 0, f_adv_int = 0 }
[[node]]
name = "A"
[[node]]
name = "B"
[[node]]
name = "C"
[[link]]
from = "A"
to = "C"
cut = true
[[traffic]]
name = "src"
process = "poisson"
rate = 1
"""
DURATION = "20"


def bin_dir():
    try:
        return os.path.dirname(quorvel.mesh.find_program("tessra-repeater"))
    except quorvel.MeshError as e:
        raise unittest.SkipTest(str(e))


def sweep_cmd(*args):
    env = dict(os.environ, PYTHONPATH=QUORVEL, TESSRA_BIN_DIR=os.environ.get("TESSRA_BIN_DIR", bin_dir()))
    return subprocess.run([sys.executable, "-m", "quorvel", "sweep"] + list(args), env=env,
                          capture_output=True, text=True, timeout=300)


def rows(path):
    with open(path, newline="") as f:
        return list(csv.DictReader(f))


def kpi_of(out, rate, seed):
    with open(os.path.join(out, "traffic.src.rate=%s" % rate, "seed-%d" % seed, "kpi.json")) as f:
        return json.load(f)


class Sweep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        bin_dir()
        cls.d = tempfile.mkdtemp(prefix="quorvel-sweep-")
        cls.topology = os.path.join(cls.d, "trio.toml")
        with open(cls.topology, "w") as f:
            f.write(TOPOLOGY)
        cls.script = os.path.join(cls.d, "script")
        with open(cls.script, "w") as f:
            f.write("at 10 s, A advert\n")
        cls.out = os.path.join(cls.d, "out")
        cls.p = sweep_cmd(cls.topology, "--seeds", "1-3", "--set", "traffic.src.rate=0.5,2", "--duration", DURATION,
                          "--script", cls.script, "--out", cls.out, "--jobs", "3")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.d, True)

    def test_six_runs_collected_into_rows_and_a_summary_of_their_means(self):
        self.assertEqual(self.p.returncode, 0, self.p.stderr)
        runs = rows(os.path.join(self.out, "runs.csv"))
        self.assertEqual([(r["traffic.src.rate"], r["seed"], r["status"]) for r in runs],
                         [(rate, str(s), "passed") for rate in ("0.5", "2") for s in (1, 2, 3)])
        for r in runs:
            k = kpi_of(self.out, r["traffic.src.rate"], int(r["seed"]))
            self.assertEqual((k["seed"], k["combination"]),
                             (int(r["seed"]), {"traffic.src.rate": r["traffic.src.rate"]}))
            self.assertEqual(str(k["figures"]["frames"]), r["frames"])
            self.assertEqual(sum(n["sent"] for n in k["kpi"]["nodes"].values() if n["kind"] == "node"),
                             k["figures"]["frames"])
            # The script's line ran in every run, at its instant.
            self.assertEqual([f["t"] >= 10 for f in k["kpi"]["floods"] if f["origin"] == "A" and f["type"] == "advert"],
                             [True])
            # The trace is gone by default; the figures stay.
            self.assertFalse([n for n in os.listdir(os.path.join(self.out, r["dir"])) if n.startswith("trace")])
        summary = rows(os.path.join(self.out, "summary.csv"))
        self.assertEqual([(s["traffic.src.rate"], s["runs"], s["passed"], s["failed"]) for s in summary],
                         [("0.5", "3", "3", "0"), ("2", "3", "3", "0")])
        for s in summary:
            mine = [r for r in runs if r["traffic.src.rate"] == s["traffic.src.rate"]]
            for fig in ("frames", "traffic_frames", "received", "collision", "airtime_ms", "reach"):
                values = [float(r[fig]) for r in mine]
                for stat, want in (("mean", statistics.fmean(values)), ("sd", statistics.stdev(values)),
                                   ("min", min(values)), ("max", max(values))):
                    self.assertAlmostEqual(float(s["%s_%s" % (fig, stat)]), want, places=4, msg=(fig, stat))
        # More traffic, more frames: the setting reached the runs.
        self.assertGreater(float(summary[1]["traffic_frames_mean"]), float(summary[0]["traffic_frames_mean"]))

    def test_one_seed_gives_the_same_figures_again(self):
        out = os.path.join(self.d, "again")
        p = sweep_cmd(self.topology, "--seeds", "2", "--set", "traffic.src.rate=2", "--duration", DURATION,
                      "--script", self.script, "--out", out)
        self.assertEqual(p.returncode, 0, p.stderr)
        again, first = kpi_of(out, "2", 2), kpi_of(self.out, "2", 2)
        self.assertEqual((again["figures"], again["kpi"]), (first["figures"], first["kpi"]))
        # ... and the seeds matter, or the check above would prove nothing.
        self.assertGreater(len({json.dumps(kpi_of(self.out, "2", s)["kpi"]) for s in (1, 2, 3)}), 1)


class Refused(unittest.TestCase):
    def setUp(self):
        self.d = tempfile.mkdtemp(prefix="quorvel-sweep-")
        self.addCleanup(shutil.rmtree, self.d, True)
        self.topology = os.path.join(self.d, "trio.toml")
        with open(self.topology, "w") as f:
            f.write(TOPOLOGY)

    def test_settings_that_do_not_fit_are_refused_before_any_run(self):
        out = os.path.join(self.d, "out")
        for args, message in (
                (["--set", "traffic.src.rte=1,2"], "traffic[1].rte: unknown key"),
                (["--set", "traffic.T9.rate=1"], "no traffic is named 'T9'"),
                (["--set", "node.A.prefs.repeat.f_max_adv=8,300"], "f_max_adv: must be from 0 to 64, not 300"),
                (["--set", "virtual_time.seed=4"], "the seeds come from --seeds"),
                (["--set", "link[2].rssi=-90"], "link[2].rssi"),
                (["--seeds", "3-1"], "--seeds"),
                (["--jobs", "0"], "--jobs"),
                (["--duration", "4"], "start-up ends at virtual 5 s")):
            err = io.StringIO()
            with contextlib.redirect_stderr(err):
                rc = cli.main(["sweep", self.topology, "--seeds", "1"] + args + ["--out", out])
            self.assertEqual(rc, 1, args)
            self.assertIn(message, err.getvalue(), args)
            self.assertFalse(os.path.exists(out), args)

    def test_settings_reach_the_tables_they_name(self):
        doc = {"ether": {"path_loss": [2.7, 31.2]}, "node": [{"name": "A"}, {"name": "B", "prefs": {"x": 1}}],
               "link": [{"from": "A", "to": "B", "cut": True}]}
        sweep.apply(doc, "ether.path_loss.exponent", 3.5)
        sweep.apply(doc, "node.A.prefs.repeat.f_max_adv", 8)
        sweep.apply(doc, "node[2].prefs.y", 2)
        sweep.apply(doc, "link[1].rssi", -90)
        self.assertEqual(doc, {"ether": {"path_loss": {"exponent": 3.5, "at_1m": 31.2}},
                               "node": [{"name": "A", "prefs": {"repeat": {"f_max_adv": 8}}},
                                        {"name": "B", "prefs": {"x": 1, "y": 2}}],
                               "link": [{"from": "A", "to": "B", "cut": True, "rssi": -90}]})
        self.assertEqual([sweep.parse_value(v) for v in sweep.split_values('0.5,2,poisson,"a,b",[1, 2],{ x = 1 }')],
                         [0.5, 2, "poisson", "a,b", [1, 2], {"x": 1}])

    def test_a_run_that_fails_is_recorded_and_the_others_go_on(self):
        real = bin_dir()
        fake = os.path.join(self.d, "bin")
        os.mkdir(fake)
        os.symlink(os.path.join(real, "zorvic-ether"), os.path.join(fake, "zorvic-ether"))
        # A repeater that cannot start in the runs at SF8 (their roots are under radio.sf=8/).
        with open(os.path.join(fake, "tessra-repeater"), "w") as f:
            f.write('#!/bin/sh\ncase "$*" in *radio.sf=8*) echo "no radio here" >&2; exit 3;; esac\n'
                    'exec %s/tessra-repeater "$@"\n' % real)
        os.chmod(os.path.join(fake, "tessra-repeater"), 0o755)
        out = os.path.join(self.d, "out")
        p = sweep_cmd(self.topology, "--seeds", "1,2", "--set", "radio.sf=8,7", "--duration", "10", "--out", out,
                      "--bin", fake)
        self.assertEqual(p.returncode, 1, p.stderr)
        with open(os.path.join(out, "radio.sf=8", "seed-1", "error.json")) as f:
            self.assertIn("did not start: exited with status 3", json.load(f)["error"])
        runs = rows(os.path.join(out, "runs.csv"))
        self.assertEqual([(r["radio.sf"], r["status"]) for r in runs],
                         [("8", "failed"), ("8", "failed"), ("7", "passed"), ("7", "passed")])
        self.assertIn("no radio here", runs[0]["error"])
        # Every node fails there: whichever the workbench sees first is named.
        self.assertRegex(p.stderr, r"run 0 \(radio\.sf=8, seed 1\) failed: node [AB] ")
        self.assertEqual([(s["radio.sf"], s["passed"], s["failed"], s["frames_mean"] != "")
                          for s in rows(os.path.join(out, "summary.csv"))],
                         [("8", "0", "2", False), ("7", "2", "0", True)])
        # Collecting again says the same.
        err = io.StringIO()
        with contextlib.redirect_stderr(err):
            self.assertEqual(cli.main(["sweep", "collect", out, "-o", os.path.join(self.d, "r.csv")]), 1)
        self.assertEqual(len(rows(os.path.join(self.d, "r.csv"))), 4)
        self.assertEqual(len(rows(os.path.join(self.d, "r-summary.csv"))), 2)
        self.assertIn("4 runs, 2 passed", err.getvalue())


if __name__ == "__main__":
    unittest.main(verbosity=2)
