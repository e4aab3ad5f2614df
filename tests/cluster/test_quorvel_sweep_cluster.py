#!/usr/bin/python3
"""`quorvel sweep --slurm` on the test cluster: 20 seeds of a three-node
line with a Poisson source as one job array over three hosts, collected
into one CSV of 20 rows; a run done on a host gives the figures that the
same seed gives on this machine. Skipped (77) without root, namespaces or
the Slurm packages."""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
QUORVEL = os.path.join(ROOT, "tools", "quorvel")
sys.path.insert(0, os.path.join(ROOT, "scripts", "cluster"))
sys.path.insert(0, QUORVEL)
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
import testcluster  # noqa: E402
import quorvel  # noqa: E402
from test_quorvel_sweep import TOPOLOGY, rows  # noqa: E402  (the same three nodes and source)

SEEDS = 20


class SweepOnSlurm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.bin = os.path.dirname(quorvel.mesh.find_program("tessra-repeater"))
        cls.tmp = tempfile.mkdtemp(prefix="cluster-sweep-")
        cls.c = testcluster.Cluster(os.path.join(cls.tmp, "c"), hosts=3)
        cls.c.start()
        cls.topology = os.path.join(cls.tmp, "trio.toml")
        with open(cls.topology, "w") as f:
            f.write(TOPOLOGY)

    @classmethod
    def tearDownClass(cls):
        cls.c.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def sweep(self, out, seeds, *more, cluster=True):
        argv = [sys.executable, "-m", "quorvel", "sweep", self.topology, "--seeds", seeds, "--duration", "20",
                "--out", out] + list(more)
        env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
        env.update(PYTHONPATH=QUORVEL, TESSRA_BIN_DIR=self.bin)
        kw = dict(env=env, capture_output=True, text=True, timeout=240)
        return self.c.run(argv, **kw) if cluster else subprocess.run(argv, **kw)

    def test_an_array_of_20_seeds_collected_into_one_csv(self):
        out = os.path.join(self.tmp, "array")
        p = self.sweep(out, "1-%d" % SEEDS, "--slurm", "--", "--job-name=sweep-test")
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        runs = rows(os.path.join(out, "runs.csv"))
        self.assertEqual([(r["seed"], r["status"]) for r in runs], [(str(s), "passed") for s in range(1, SEEDS + 1)])
        hosts = sorted({r["host"] for r in runs})
        print("runs per host: %s" % ", ".join("%s %d" % (h, sum(r["host"] == h for r in runs)) for h in hosts))
        self.assertLessEqual(set(hosts), set(self.c.hosts))
        self.assertEqual(sorted(os.listdir(os.path.join(out, "slurm"))),
                         sorted(["job"] + ["task-%d.out" % i for i in range(SEEDS)]))
        (summary,) = rows(os.path.join(out, "summary.csv"))
        self.assertEqual((summary["runs"], summary["passed"], summary["failed"]), (str(SEEDS), str(SEEDS), "0"))
        # A host's run is the run this machine makes of the same seed.
        here = os.path.join(self.tmp, "here")
        p = self.sweep(here, "7", cluster=False)
        self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(out, "base", "seed-7", "kpi.json")) as a, \
                open(os.path.join(here, "base", "seed-7", "kpi.json")) as b:
            self.assertEqual(json.load(a)["kpi"], json.load(b)["kpi"])


if __name__ == "__main__":
    ok, why = testcluster.available()
    if not ok:
        print("skipped: " + why)
        sys.exit(77)
    try:
        quorvel.mesh.find_program("tessra-repeater")
    except quorvel.MeshError as e:
        print("skipped: %s" % e)
        sys.exit(77)
    unittest.main(verbosity=2)
