#!/usr/bin/python3
"""Start-up at scale: the same grid (20 x 50, 1000 repeaters, by default)
started again and again, each time with a new run directory, to show that
it starts in one go every time.

For each start it reports the time from the hub's start until every console
answered and the start-up commands ran (and the consoles' part of it: on
virtual time from the clock's stop at 5 s), the memory of the nodes (RSS,
and PSS, which shares the libraries' pages among the processes that map
them) and of the hub. With --idle it then lets the mesh idle for that many
seconds (virtual on virtual time) and reports the speed and the workbench's
peak memory. The workbench stops following the trace once the mesh is up,
unless --follow (as `quorvel run` and `quorvel.Mesh` follow it). A start that
fails is reported with its cause and the next one goes on; the exit status
is 1 if any failed.

    /usr/bin/python3 bench/quorvel/run_startup_bench.py [--grid 20x50] [--runs 20] [--idle 3600]
        [--boot-spread S] [--follow] [--real-time] [--build build]

--boot-spread S boots the nodes at offsets from 0 to S seconds (0, the
default: all at once); the start-up time then includes the spread.
"""
import argparse
import os
import resource
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
sys.path.insert(0, HERE)
import quorvel  # noqa: E402
from quorvel.grid import grid_toml  # noqa: E402
from quorvel.topology import VirtualTime  # noqa: E402
from run_vtime_bench import grid_size  # noqa: E402


def memory_kib(pid):
    """(RSS, PSS) of a process in KiB; zeros for one that has gone."""
    out = {}
    try:
        with open("/proc/%d/smaps_rollup" % pid) as f:
            for line in f:
                w = line.split()
                if w and w[0] in ("Rss:", "Pss:"):
                    out[w[0]] = int(w[1])
    except OSError:
        pass
    return out.get("Rss:", 0), out.get("Pss:", 0)


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def one_start(topo, a, i):
    t0 = time.monotonic()
    mesh = quorvel.Mesh(topo, bin_dir=os.path.join(a.build, "bin"), keep=False, on_death=lambda d: None)
    try:
        with mesh:
            up = time.monotonic() - t0
            nodes = list(mesh.nodes.values())
            mem = [memory_kib(n.pid) for n in nodes]
            hub = memory_kib(mesh.hub.proc.pid)
            line = "start %2d: up in %5.1f s (consoles %.1f s)" % (i, up, mesh.startup_seconds)
            rss = [m[0] for m in mem]
            pss = [m[1] for m in mem]
            line += "; per node RSS %.1f MiB (max %.1f), PSS %.1f MiB; hub RSS %.1f MiB; workbench peak %.0f MiB" % (
                statistics.mean(rss) / 1024, max(rss) / 1024, statistics.mean(pss) / 1024, hub[0] / 1024,
                peak_mib())
            print(line, flush=True)
            if not a.follow:
                mesh.trace.close()
            if a.idle and topo.virtual_time is not None:
                idle(mesh, a.idle)
            elif a.idle:
                time.sleep(a.idle)
                print("          idle %.0f s of real time; workbench peak %.0f MiB" % (a.idle, peak_mib()))
            deaths = len(mesh.deaths)
        if deaths:
            print("          %d nodes died" % deaths)
            return False
        return up
    except quorvel.MeshError as e:
        print("start %2d: FAILED after %.1f s: %s" % (i, time.monotonic() - t0, e), flush=True)
        return False


def hub_clock(mesh):
    """The hub's instant, asked again when the answer does not come: a
    thousand nodes in lockstep report to the hub at once, and its socket
    then drops datagrams, a control command among them."""
    for _ in range(11):
        try:
            return int(mesh.hub.control("clock", timeout=5).split()[1])
        except quorvel.MeshError:
            pass
    return int(mesh.hub.control("clock", timeout=5).split()[1])


def idle(mesh, seconds):
    clock = lambda: hub_clock(mesh)
    v0, t0 = clock(), time.monotonic()
    v = v0
    while v < v0 + seconds * 1e6:
        time.sleep(0.2)
        v = clock()
    real = time.monotonic() - t0
    with open(mesh.trace_path, "rb") as f:
        frames = sum(1 for line in f if b'"ev":"tx"' in line)
    print("          idle %.0f virtual s in %.1f s (%.0f times real time); frames %d; workbench peak %.0f MiB"
          % ((v - v0) / 1e6, real, (v - v0) / 1e6 / real, frames, peak_mib()), flush=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--grid", type=grid_size, default=(20, 50), help="ROWSxCOLS (default 20x50)")
    p.add_argument("--runs", type=int, default=20, help="starts in a row")
    p.add_argument("--idle", type=float, default=0.0, help="seconds (virtual, or real with --real-time) "
                                                          "to idle after each start")
    p.add_argument("--boot-spread", type=float, default=0.0, metavar="S",
                   help="boot offsets from 0 to S seconds (default 0: all at once)")
    p.add_argument("--follow", action="store_true", help="keep following the trace after the start-up")
    p.add_argument("--real-time", action="store_true", help="real time instead of the virtual clock")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    a = p.parse_args()
    rows, cols = a.grid
    topo = quorvel.loads(grid_toml(rows, cols, boot_spread_s=a.boot_spread))
    if not a.real_time:
        topo.virtual_time = VirtualTime(seed=a.seed)
    topo.validate()
    print("grid %dx%d (%d repeaters), %s, boot spread %g s, %d starts" % (rows, cols, rows * cols,
          "real time" if a.real_time else "virtual time, seed %d" % a.seed, a.boot_spread, a.runs), flush=True)
    ups = [one_start(topo, a, i + 1) for i in range(a.runs)]
    good = [u for u in ups if u]
    print("%d of %d starts up%s" % (len(good), a.runs, "; start-up min %.1f s, median %.1f s, max %.1f s"
          % (min(good), statistics.median(good), max(good)) if good else ""))
    return 0 if len(good) == a.runs else 1


if __name__ == "__main__":
    sys.exit(main())
