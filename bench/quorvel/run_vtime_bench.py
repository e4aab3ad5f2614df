#!/usr/bin/python3
"""Speed-up of a virtual-time run over real time: a grid of repeaters (5 x 5
by default) with the nodes' default advert intervals, idle for some virtual
hours at speed max. Reports virtual seconds per real second from the end of
the start-up (virtual 5 s) until the clock passes the goal, the frames sent
and the CPU of the hub and of the nodes.

    /usr/bin/python3 bench/quorvel/run_vtime_bench.py [--rows 5 --cols 5] [--hours 1] [--build build]
"""
import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
import quorvel  # noqa: E402
from quorvel.grid import grid_toml  # noqa: E402
from quorvel.topology import VirtualTime  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLK_TCK
    except OSError:
        return 0.0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=5)
    p.add_argument("--cols", type=int, default=5)
    p.add_argument("--hours", type=float, default=1.0, help="virtual hours to run")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    a = p.parse_args()
    text = grid_toml(a.rows, a.cols)
    # The nodes' own advert intervals, not the grid's quiet air.
    text = text.replace("adv_int = 0, f_adv_int = 0, ", "")
    topo = quorvel.loads(text)
    topo.virtual_time = VirtualTime(seed=a.seed)
    goal_us = int(a.hours * 3600e6)
    with tempfile.TemporaryDirectory(prefix="quorvel-vtbench-") as d:
        with quorvel.Mesh(topo, run_dir=os.path.join(d, "run"), bin_dir=os.path.join(a.build, "bin"),
                          keep=False) as mesh:
            v0, t0 = mesh.hub.clock()[0], time.monotonic()
            cpu0 = {n.name: cpu_seconds(n.pid) for n in mesh.nodes.values()}
            hub0 = cpu_seconds(mesh.hub.proc.pid)
            while True:
                v = mesh.hub.clock()[0]
                if v >= goal_us:
                    break
                if time.monotonic() - t0 > 3600:
                    print("gave up after an hour of real time at virtual %.0f s" % (v / 1e6))
                    break
                time.sleep(0.2)
            t1 = time.monotonic()
            hub_cpu = cpu_seconds(mesh.hub.proc.pid) - hub0
            node_cpu = sum(cpu_seconds(n.pid) - cpu0[n.name] for n in mesh.nodes.values())
            tx = sum(1 for e in mesh.events() if e.get("ev") == "tx")
            counters = dict(ln.split(" ", 1) for ln in mesh.hub.control("counters").splitlines() if " " in ln)
    real = t1 - t0
    virt = (v - v0) / 1e6
    print("grid %dx%d, seed %d, speed max, default advert intervals" % (a.rows, a.cols, a.seed))
    print("virtual %.0f s in real %.1f s: %.0f times real time (a virtual day in %.1f min)"
          % (virt, real, virt / real, 86400 / (virt / real) / 60))
    print("frames sent %d, grants %s, hub CPU %.1f s, nodes' CPU %.1f s (%.2f s per node)"
          % (tx, counters.get("grants", "?"), hub_cpu, node_cpu, node_cpu / len(topo.nodes)))


if __name__ == "__main__":
    main()
