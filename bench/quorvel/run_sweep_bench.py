#!/usr/bin/python3
"""A sweep's wall time against the same seeded runs one after another: the
grid (5 x 5 by default) with a Poisson source at its centre, over --seeds,
once with `quorvel sweep --jobs J` and once with --jobs 1, each into a new
directory. Prints the wall time of each, the runs' own times (start-up to
KPIs) and the speed-up, and checks that both gave the same figures.
--cluster N adds the same sweep as one job array on a test cluster of N
hosts (scripts/cluster; needs root) with J/N CPUs each, J tasks at a time.

    /usr/bin/python3 bench/quorvel/run_sweep_bench.py [--grid 5x5] [--seeds 1-24] [--jobs J]
        [--duration 120] [--rate 1] [--cluster N] [--build build]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
sys.path.insert(0, HERE)
from quorvel import sweep  # noqa: E402
from quorvel.grid import grid_toml  # noqa: E402
from run_vtime_bench import grid_size  # noqa: E402


def one_sweep(a, topology, jobs, out, cluster=None):
    env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
    env.update(PYTHONPATH=os.path.join(ROOT, "tools", "quorvel"),
               TESSRA_BIN_DIR=os.path.join(os.path.abspath(a.build), "bin"))
    argv = [sys.executable, "-m", "quorvel", "sweep", topology, "--seeds", a.seeds, "--duration",
            str(a.duration), "--out", out] + (["--slurm"] if cluster else ["--jobs", str(jobs)])
    t0 = time.monotonic()
    p = (cluster.run if cluster else subprocess.run)(argv, env=env, capture_output=True, text=True)
    wall = time.monotonic() - t0
    if p.returncode != 0:
        sys.exit("sweep %s failed:\n%s" % ("on the cluster" if cluster else "with --jobs %d" % jobs, p.stderr))
    plan = sweep.load_plan(out)
    results = [sweep.result_of(out, r)[1] for r in plan["runs"]]
    return wall, results


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--grid", default="5x5")
    ap.add_argument("--seeds", default="1-24")
    ap.add_argument("--jobs", type=int, default=sweep.default_jobs())
    ap.add_argument("--duration", type=float, default=120.0, help="virtual seconds of each run")
    ap.add_argument("--rate", type=float, default=1.0, help="frames per virtual second of the source")
    ap.add_argument("--cluster", type=int, metavar="N", help="also as a job array on a test cluster of N hosts")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    a = ap.parse_args()
    rows, cols = grid_size(a.grid)
    d = tempfile.mkdtemp(prefix="quorvel-sweep-bench-")
    try:
        topology = os.path.join(d, "grid.toml")
        with open(topology, "w") as f:
            f.write(grid_toml(rows, cols) + '\n[[traffic]]\nname = "src"\nprocess = "poisson"\nrate = %g\n'
                    'position = [%g, %g]\n' % (a.rate, (cols - 1) * 500.0, (rows - 1) * 500.0))
        n = len(sweep.parse_seeds(a.seeds))
        print("%d x %d grid, a Poisson source of %g frames/s, %g virtual s per run, %d seeds, %d cores"
              % (rows, cols, a.rate, a.duration, n, len(os.sched_getaffinity(0))))
        seen = {}
        for jobs in (a.jobs, 1):
            wall, results = one_sweep(a, topology, jobs, os.path.join(d, "jobs-%d" % jobs))
            each = [r["wall_s"] for r in results]
            seen[jobs] = [json.dumps(r["kpi"], sort_keys=True) for r in results]
            print("--jobs %-3d wall %7.1f s   each run %.2f s (median; %.2f to %.2f)   frames per run %.0f"
                  % (jobs, wall, statistics.median(each), min(each), max(each),
                     statistics.fmean(r["figures"]["frames"] for r in results)))
            seen.setdefault("wall", {})[jobs] = wall
        same = seen[1] == seen[a.jobs]
        print("speed-up %.1f x with %d jobs; figures %s" % (
            seen["wall"][1] / seen["wall"][a.jobs], a.jobs, "equal" if same else "DIFFERENT between the two sweeps"))
        if a.cluster:
            sys.path.insert(0, os.path.join(ROOT, "scripts", "cluster"))
            import testcluster
            cpus = -(-a.jobs // a.cluster)
            t0 = time.monotonic()
            with testcluster.Cluster(os.path.join(d, "cluster"), hosts=a.cluster, cpus_per_host=cpus) as c:
                up = time.monotonic() - t0
                wall, results = one_sweep(a, topology, None, os.path.join(d, "slurm"), cluster=c)
            each = [r["wall_s"] for r in results]
            hosts = sorted({r["host"] for r in results})
            print("job array on %d hosts x %d CPUs: wall %.1f s (cluster up in %.1f s before)   each run %.2f s "
                  "(median)   %d hosts used   speed-up %.1f x" % (a.cluster, cpus, wall, up, statistics.median(each),
                                                                  len(hosts), seen["wall"][1] / wall))
            cluster_same = [json.dumps(r["kpi"], sort_keys=True) for r in results] == seen[1]
            print("figures on the cluster %s" % ("equal" if cluster_same else "DIFFERENT"))
            same = same and cluster_same
        return 0 if same else 1
    finally:
        shutil.rmtree(d, True)


if __name__ == "__main__":
    sys.exit(main())
