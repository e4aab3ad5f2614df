#!/usr/bin/python3
"""The workbench on a virtual-time hub: the [virtual_time] table and the run
options, checked before anything starts; identities drawn from the seed; the
three-node line at full speed, where an advert from A reaches C, an advert
interval of minutes shows at its value in virtual seconds, console input at
a virtual instant takes effect there, and one seed gives one trace."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUORVEL = os.path.join(ROOT, "tools", "quorvel")
sys.path.insert(0, QUORVEL)
import quorvel  # noqa: E402
from quorvel import frames, identity, kpi, trace  # noqa: E402
from quorvel.shell import Shell  # noqa: E402

with open(os.path.join(QUORVEL, "examples", "line3.toml")) as f:
    LINE = f.read()
DEVNULL = open(os.devnull, "w")
ADVERT_US = 120 * 1000000   # adv_int 1: a zero-hop advert every 2 minutes


def line(vt="seed = 7\nspeed = \"max\"\n", a_prefs="adv_int = 1"):
    """line3 with a [virtual_time] table and A's own prefs; A runs no
    start-up commands (a save by one would cut an advert interval under an
    hour to 0)."""
    text = LINE.replace('name = "A"\n', 'name = "A"\nprefs = { %s }\n' % a_prefs, 1)
    text = text.replace('startup = ["set owner.info west end of the line"]\n', "", 1)
    return text + ("\n[virtual_time]\n" + vt if vt is not None else "")


def bin_dir():
    try:
        return os.path.dirname(quorvel.mesh.find_program("tessra-repeater"))
    except quorvel.MeshError as e:
        raise unittest.SkipTest(str(e))


class Checks(unittest.TestCase):
    def test_bad_values_refused_with_key(self):
        for body, key in [("seed = -1\n", "virtual_time.seed"),
                          ("seed = 18446744073709551616\n", "virtual_time.seed"),
                          ('seed = "7"\n', "virtual_time.seed"),
                          ("seed = 1\nspeed = 0\n", "virtual_time.speed"),
                          ('seed = 1\nspeed = "fast"\n', "virtual_time.speed"),
                          ("seed = 1\nepoch = 4294967296\n", "virtual_time.epoch"),
                          ("seed = 1\nlookahead_us = 1000001\n", "virtual_time.lookahead_us"),
                          ("seed = 1\nstep = 2\n", "virtual_time.step")]:
            with self.subTest(body=body):
                with self.assertRaises(quorvel.TopologyError) as cm:
                    quorvel.loads(line(body), source="l.toml")
                self.assertIn(key, str(cm.exception))
                self.assertTrue(str(cm.exception).startswith("l.toml"), str(cm.exception))

    def test_good_values_become_hub_options(self):
        t = quorvel.loads(line("seed = 9\nspeed = 2.5\nepoch = 1700000000\nlookahead_us = 0\n"))
        self.assertEqual(t.virtual_time.hub_args(), ["--virtual-time", "--seed", "9", "--speed", "2.5",
                                                     "--epoch", "1700000000", "--lookahead", "0"])
        self.assertEqual(quorvel.loads(line("seed = 9\n")).virtual_time.speed, "max")
        self.assertIsNone(quorvel.loads(line(None)).virtual_time)

    def test_run_options_checked_before_anything_starts(self):
        d = tempfile.mkdtemp(prefix="quorvel-vt-")
        self.addCleanup(shutil.rmtree, d, True)
        path = os.path.join(d, "l.toml")
        with open(path, "w") as f:
            f.write(line(None))
        env = dict(os.environ, PYTHONPATH=QUORVEL, TESSRA_BIN_DIR=os.path.join(d, "nowhere"))
        for args, words in [(["--virtual-time"], ["virtual_time.seed", "needs a seed"]),
                            (["--seed", "3"], ["--virtual-time"]),
                            (["--virtual-time", "--seed", "3", "--speed", "-1"], ["speed"])]:
            with self.subTest(args=args):
                run_dir = os.path.join(d, "run")
                p = subprocess.run([sys.executable, "-m", "quorvel", "run", path, "--run-dir", run_dir,
                                    "--no-shell", "--quiet"] + args,
                                   env=env, capture_output=True, text=True, timeout=30)
                self.assertNotEqual(p.returncode, 0)
                for w in words:
                    self.assertIn(w, p.stderr)
                self.assertFalse(os.path.exists(run_dir), "a run directory was made")


class Identities(unittest.TestCase):
    def test_key_pair_and_file(self):
        # RFC 8032, test 1.
        pub, prv = identity.key_pair(bytes.fromhex(
            "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"))
        self.assertEqual(pub.hex(), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a")
        self.assertEqual((prv[0] & 7, prv[31] & 0xC0), (0, 0x40))
        d = tempfile.mkdtemp(prefix="quorvel-vt-")
        self.addCleanup(shutil.rmtree, d, True)
        seen = set()
        for seed, name in [(1, "A"), (1, "B"), (2, "A")]:
            root = os.path.join(d, "%d%s" % (seed, name))
            self.assertTrue(identity.write_identity(root, seed, name))
            with open(os.path.join(root, "identity", "_main.id"), "rb") as f:
                data = f.read()
            self.assertEqual(len(data), 96)
            self.assertEqual(data, b"".join(identity.key_pair(identity.seed_for(seed, name))))
            seen.add(data)
        self.assertEqual(len(seen), 3)
        # An identity already on file stays.
        self.assertFalse(identity.write_identity(os.path.join(d, "1A"), 5, "A"))


def run_line(seed, until_us, lines=(), a_prefs="adv_int = 1"):
    """Runs line3 on virtual time until the clock passes until_us, running
    the shell lines first; returns (mesh, its run directory's parent)."""
    d = tempfile.mkdtemp(prefix="quorvel-vt-")
    t = quorvel.loads(line("seed = %d\n" % seed, a_prefs))
    mesh = quorvel.Mesh(t, run_dir=os.path.join(d, "run"), bin_dir=bin_dir(), on_death=lambda x: None)
    try:
        mesh.start(held=True)
        shell = Shell(mesh, out=DEVNULL)
        # Read late: at full speed the clock would be minutes on by now, were
        # it not held from start-up to the script.
        time.sleep(0.5)
        shell.script(lines)
        mesh.release_clock()
        if shell.failures:
            raise AssertionError("%d shell lines failed" % shell.failures)
        mesh.wait_for(lambda: mesh.hub.clock()[0] > until_us, timeout=40,
                      what="virtual time past %d us" % until_us)
        return mesh, d
    except BaseException:
        mesh.close()
        shutil.rmtree(d, True)
        raise


def zero_hop_adverts(events, station):
    out = []
    for e in events:
        if e["ev"] == "tx" and e["from"] == station:
            f = frames.decode(bytes.fromhex(e["hex"]))
            if f and f.ptype == 4 and not frames.is_flood(f):
                out.append(e["vt"])
    return out


class VirtualLine(unittest.TestCase):
    def finish(self, mesh, d):
        self.addCleanup(shutil.rmtree, d, True)
        self.addCleanup(mesh.close)

    def test_advert_reaches_c_and_interval_in_virtual_seconds(self):
        mesh, d = run_line(11, 0)
        self.finish(mesh, d)
        self.assertEqual(mesh.hub.control("clock").split()[2:3], ["ok"])      # not held after start-up
        self.assertEqual(mesh["A"].command("advert"), "OK - Advert sent")
        self.assertEqual(mesh.hub.control("clock").split()[2:3], ["ok"])      # released again
        mesh.wait_event(lambda e: e["ev"] == "rx" and e["to"] == 3 and e["outcome"] == "received",
                        timeout=20, what="C receiving the relayed advert")
        fl = mesh.kpi(counters=False).flood(origin="A", ptype="advert")[0]
        self.assertIn("C", fl["ms"])
        self.assertLess(fl["time_ms"]["max"], 2000)     # virtual milliseconds, not host time
        self.assertEqual(fl["hops"]["C"], 2)

        mesh.wait_for(lambda: len(zero_hop_adverts(mesh.events(), 1)) >= 4, timeout=30,
                      what="four periodic adverts of A")
        vts = zero_hop_adverts(mesh.events(), 1)
        for a, b in zip(vts[1:], vts[2:]):
            self.assertAlmostEqual(b - a, ADVERT_US, delta=10000)
        self.assertTrue(all("vt" in e for e in mesh.events()))

    def test_shell_at_line_and_one_seed_one_trace(self):
        # A script's wait is on the held clock too: B's advert enters at 200.5 s.
        lines = ("at 30 s, A advert", "wait 170.5", "B advert", "at 300 s, C advert")
        runs = []
        for seed in (21, 21, 22):
            mesh, d = run_line(seed, 400 * 1000000, lines, a_prefs="adv_int = 0")
            keys = {n.name: n.public_key for n in mesh.nodes.values()}
            mesh.close()        # the whole trace is on file once the hub has stopped
            events = [e for e in trace.read(mesh.trace_path) if e["vt"] <= 400 * 1000000]
            shutil.rmtree(d, True)
            runs.append(([json.dumps({k: v for k, v in e.items() if k != "t"}, sort_keys=True)
                          for e in events], keys))
        (one, keys1), (two, keys2), (other, keys3) = runs
        self.assertEqual(keys1, keys2)
        self.assertNotEqual(keys1["A"], keys3["A"])
        self.assertEqual(one, two)
        self.assertNotEqual(one, other)
        report = kpi.compute([json.loads(x) for x in one], {"A": 1, "B": 2, "C": 3})
        # Each command entered at its instant: the advert goes out 1.5 s after it.
        for origin, at in (("A", 30.0), ("B", 200.5), ("C", 300.0)):
            fl = report.flood(origin=origin, ptype="advert")
            self.assertEqual(len(fl), 1, report.floods)
            self.assertTrue(at + 1.5 <= fl[0]["t"] < at + 1.51, fl)
            self.assertEqual(fl[0]["reached"], 2, fl)
        # An instant already past is refused.
        mesh, d = run_line(21, 0)
        self.finish(mesh, d)
        with self.assertRaises(quorvel.MeshError):
            mesh.at(1.0, lambda: None)
        with self.assertRaises(quorvel.MeshError):
            mesh.restart_hub()


if __name__ == "__main__":
    unittest.main()
