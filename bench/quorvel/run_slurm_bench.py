#!/usr/bin/python3
"""A virtual-time grid on one host against the same grid spread over the
test cluster's hosts by `quorvel run --slurm` (scripts/cluster: network
namespaces on this machine, so the same cores run the nodes either way and
the difference is the hosts' network and the agents). For each: the start-up,
virtual seconds per real second after it, steps and grants per second; then
the UDP round trip between a host's namespace and the controller's, and the
share of the spread run's real time that one round trip per step would take.
Needs root and the Slurm packages (scripts/bootstrap.sh --test).

    /usr/bin/python3 bench/quorvel/run_slurm_bench.py [--grid 20x50] [--hosts 4] [--minutes 10] [--seed 1]
        [--rounds 2] [--traffic R [--sources 4]]
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "cluster"))
sys.path.insert(0, os.path.join(ROOT, "bench", "cluster"))
sys.path.insert(0, HERE)


def measure(a):
    """One run in this process (in the controller's namespace for --hosts):
    its figures as a JSON line."""
    import quorvel
    from quorvel.grid import grid_toml
    from quorvel.launcher import SlurmAgents
    from quorvel.topology import VirtualTime
    rows, cols = (int(x) for x in a.grid.split("x"))
    topo = quorvel.loads(grid_toml(rows, cols).replace("adv_int = 0, f_adv_int = 0, ", ""))
    if a.traffic:
        from run_vtime_bench import add_sources
        add_sources(topo, rows, cols, a.sources, a.traffic, "group_text")
    topo.virtual_time = VirtualTime(seed=a.seed)
    topo.validate()
    from quorvel.launcher import LocalAgents
    launcher = SlurmAgents(["-N", str(a.inner_hosts)]) if a.inner_hosts else \
        LocalAgents(a.local_agents) if a.local_agents else None
    goal_us = int(a.minutes * 60e6)
    with tempfile.TemporaryDirectory(prefix="quorvel-slurmbench-", dir=a.dir) as d:
        t = time.monotonic()
        with quorvel.Mesh(topo, run_dir=os.path.join(d, "run"), bin_dir=os.path.join(a.build, "bin"),
                          launcher=launcher, on_death=lambda x: None) as mesh:
            startup = time.monotonic() - t
            mesh.trace.close()

            def ask(command):     # a hub busy with a thousand stations may miss a question
                for _ in range(5):
                    try:
                        return mesh.hub.control(command)
                    except quorvel.MeshError:
                        pass
                return mesh.hub.control(command)

            def counters():
                return dict(ln.split(" ", 1) for ln in ask("counters").splitlines() if " " in ln)

            def clock():
                return int(ask("clock").split()[1])

            c0, v0, t0 = counters(), clock(), time.monotonic()
            while clock() < goal_us and time.monotonic() - t0 < a.max_real:
                time.sleep(0.2)
            c1, v1, t1 = counters(), clock(), time.monotonic()
            hosts = sorted({n.host or "this host" for n in mesh.nodes.values()})
            deaths = len(mesh.deaths)
    figures = {"startup_s": startup, "virtual_s": (v1 - v0) / 1e6, "real_s": t1 - t0, "hosts": hosts,
               "deaths": deaths}
    for k in ("steps", "grants"):
        figures[k] = int(c1.get(k, 0)) - int(c0.get(k, 0))
    print(json.dumps(figures), flush=True)


def line(name, f):
    speed = f["virtual_s"] / f["real_s"]
    print("%-22s start-up %6.1f s, virtual %5.0f s in %6.1f s real: %7.1f times real time; "
          "%8d steps (%6.0f/s), %9d grants (%7.0f/s); deaths %d" % (
              name, f["startup_s"], f["virtual_s"], f["real_s"], speed, f["steps"], f["steps"] / f["real_s"],
              f["grants"], f["grants"] / f["real_s"], f["deaths"]), flush=True)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--grid", default="20x50")
    p.add_argument("--hosts", type=int, default=4)
    p.add_argument("--minutes", type=float, default=10.0, help="virtual minutes after the start-up")
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--rounds", type=int, default=2, help="pairs of runs, one host then spread")
    p.add_argument("--traffic", type=float, default=0.0, help="frames per virtual second from traffic sources")
    p.add_argument("--sources", type=int, default=4, help="traffic sources sharing --traffic")
    p.add_argument("--max-real", type=float, default=1800)
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    p.add_argument("--dir", default=None, help=argparse.SUPPRESS)
    p.add_argument("--inner-hosts", type=int, default=None, help=argparse.SUPPRESS)
    p.add_argument("--local-agents", type=int, default=0, help=argparse.SUPPRESS)
    a = p.parse_args()
    if a.dir:       # one measure, for the outer run
        return measure(a)
    import testcluster
    from cluster_bench import round_trips
    ok, why = testcluster.available()
    if not ok:
        sys.exit("run_slurm_bench: " + why)
    inner = [sys.executable, os.path.abspath(__file__), "--grid", a.grid, "--minutes", str(a.minutes),
             "--seed", str(a.seed), "--max-real", str(a.max_real), "--build", a.build,
             "--traffic", str(a.traffic), "--sources", str(a.sources)]
    print("grid %s, seed %d, default advert intervals, speed max, %g virtual minutes, %s" % (
        a.grid, a.seed, a.minutes, "traffic %g frames/s from %d sources" % (a.traffic, a.sources)
        if a.traffic else "no traffic"))
    with tempfile.TemporaryDirectory(prefix="slurm-bench-") as tmp:
        with testcluster.Cluster(os.path.join(tmp, "cluster"), hosts=a.hosts) as c:
            # Turn about, so that the machine's other load falls on both alike.
            for _ in range(a.rounds):
                r = subprocess.run(inner + ["--dir", tmp], capture_output=True, text=True)
                if r.returncode:
                    sys.exit("the one-host run failed:\n" + r.stderr[-3000:])
                one = json.loads(r.stdout.strip().splitlines()[-1])
                line("one host", one)
                r = c.run(inner + ["--dir", tmp, "--inner-hosts", str(a.hosts)], capture_output=True, text=True)
                if r.returncode:
                    sys.exit("the spread run failed:\n" + r.stderr[-3000:])
                spread = json.loads(r.stdout.strip().splitlines()[-1])
                line("%d hosts (%s)" % (a.hosts, " ".join(spread["hosts"])), spread)
            rtt = statistics.median(round_trips(c, 500))
    # A step's grants go out together and their answers come back together:
    # one round trip per step is the network's part of the spread run.
    per_step, per_grant = spread["steps"] * rtt, spread["grants"] * rtt
    print("UDP round trip between namespaces %.3f ms (median of 500); one per step: %.2f s of the %.1f s "
          "(%.1f %%); one per grant would be %.1f s (the grants of a step overlap); real time per step "
          "%.2f ms on one host, %.2f ms spread" % (
              rtt * 1e3, per_step, spread["real_s"], 100 * per_step / spread["real_s"], per_grant,
              one["real_s"] / max(one["steps"], 1) * 1e3, spread["real_s"] / max(spread["steps"], 1) * 1e3))


if __name__ == "__main__":
    main()
