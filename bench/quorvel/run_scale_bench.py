#!/usr/bin/python3
"""Scale of the workbench: a grid of repeaters on one hub (250 by default,
10 x 25, each hearing its four neighbours).

Measures the start-up time (hub start until every console answers), idle
CPU and memory per node and the hub's CPU over a quiet window, then floods
an advert from a corner (flood.max.advert raised to 64, so the hop limit
does not decide the reach) and compares its reach, hops and time to each
node with the prediction: h hops take h air times plus h - 1 relay delays,
a relay delay being uniform in [0, 5 x 0.5 x air time] (the default
txdelay), 1.25 air times on average.

    /usr/bin/python3 bench/quorvel/run_scale_bench.py [--rows 10 --cols 25] [--build build]
"""
import argparse
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
import quorvel  # noqa: E402
from quorvel import frames  # noqa: E402
from quorvel.grid import grid_toml, node_name  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def quiet_for(mesh, seconds, timeout):
    """Waits until no transmission has started for `seconds`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        txs = [e for e in mesh.events(since=max(0, mesh.mark() - 2000)) if e["ev"] == "tx"]
        if not txs or time.time() - txs[-1]["t"] > seconds:
            return True
        time.sleep(0.2)
    return False


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=10)
    ap.add_argument("--cols", type=int, default=25)
    ap.add_argument("--build", default=os.path.join(ROOT, "build"))
    ap.add_argument("--idle", type=float, default=10.0, help="idle window, seconds")
    ap.add_argument("--keep", action="store_true", help="keep the run directory")
    a = ap.parse_args()
    n = a.rows * a.cols
    topo = quorvel.loads(grid_toml(a.rows, a.cols), source="grid")
    run_dir = tempfile.mkdtemp(prefix="quorvel-bench-")
    deaths = []
    print("grid %d x %d (%d repeaters), run directory %s" % (a.rows, a.cols, n, run_dir))
    with quorvel.Mesh(topo, run_dir=run_dir, bin_dir=os.path.join(a.build, "bin"), keep=a.keep,
                      on_death=deaths.append, ready_timeout=60 + n * 0.2) as mesh:
        print("start-up: %.1f s until every console answered" % mesh.startup_seconds)
        started = mesh.started_at
        # The start-up zero-hop adverts come 16 s after each start.
        wait = started + 16 + mesh.startup_seconds + 2 - time.time()
        if wait > 0:
            time.sleep(wait)
        quiet_for(mesh, 2.0, 30)

        pids = [node.pid for node in mesh.nodes.values()]
        c0 = [cpu_seconds(p) for p in pids]
        h0 = cpu_seconds(mesh.hub.proc.pid)
        t0 = time.monotonic()
        time.sleep(a.idle)
        dt = time.monotonic() - t0
        c1 = [cpu_seconds(p) for p in pids]
        h1 = cpu_seconds(mesh.hub.proc.pid)
        per_node = [(y - x) / dt * 100 for x, y in zip(c0, c1)]
        rss = [rss_kib(p) for p in pids]
        print("idle over %.1f s: node CPU mean %.3f %% (max %.3f %%), all nodes %.2f %% of one core; hub %.3f %%"
              % (dt, statistics.mean(per_node), max(per_node), sum(per_node), (h1 - h0) / dt * 100))
        print("memory: node RSS mean %.0f KiB (min %d, max %d), all nodes %.0f MiB; hub %d KiB"
              % (statistics.mean(rss), min(rss), max(rss), sum(rss) / 1024, rss_kib(mesh.hub.proc.pid)))

        corner = mesh[node_name(0, 0)]
        mark = mesh.mark()
        h0 = cpu_seconds(mesh.hub.proc.pid)
        c0 = sum(cpu_seconds(p) for p in pids)
        t0 = time.monotonic()
        corner.command("advert")
        mesh.wait_event(lambda e: e["ev"] == "tx" and e["from"] == corner.station, since=mark, timeout=5)
        quiet_for(mesh, 3.0, 120)
        dt = time.monotonic() - t0
        print("flood window %.1f s: hub CPU %.2f s, all nodes %.2f s"
              % (dt, cpu_seconds(mesh.hub.proc.pid) - h0, sum(cpu_seconds(p) for p in pids) - c0))
        report = mesh.kpi(since=mark, counters=False)
        floods = [f for f in report.flood(origin=corner.name, ptype="advert")]
        if not floods:
            print("no flood from the corner in the trace")
            return 1
        f = floods[0]
        airtimes = [e["airtime_us"] / 1000.0 for e in mesh.events(mark) if e["ev"] == "tx"
                    and frames.decode(bytes.fromhex(e["hex"])).ptype == frames.PAYLOAD_ADVERT]
        air = statistics.mean(airtimes)
        t = f["time_ms"]
        print("flood from %s: reach %.3f (%d of %d), %d transmissions, hops max %s, "
              "time p50 %.0f ms, p95 %.0f ms, max %.0f ms; air time %.1f ms"
              % (corner.name, f["reach"], f["reached"], f["of"], f["sent"], f["hops_max"],
                 t["p50"], t["p95"], t["max"], air))
        outcomes = {}
        for node in report.nodes.values():
            for k, v in node["outcomes"].items():
                outcomes[k] = outcomes.get(k, 0) + v
        print("outcomes in the flood window: %s" % ", ".join("%s %d" % kv for kv in sorted(outcomes.items())))
        print("%5s %6s %10s %10s %10s" % ("hops", "nodes", "min ms", "median ms", "predicted"))
        by_hops = {}
        for name, h in f["hops"].items():
            by_hops.setdefault(h, []).append(f["ms"][name])
        for h in sorted(by_hops):
            ms = by_hops[h]
            predicted = h * air + (h - 1) * 1.25 * air
            print("%5d %6d %10.0f %10.0f %10.0f" % (h, len(ms), min(ms), statistics.median(ms), predicted))
        grid_hops = {node_name(r, c): r + c + 1 for r in range(a.rows) for c in range(a.cols)}
        longer = sum(1 for name, h in f["hops"].items() if h > grid_hops[name])
        print("nodes reached over a longer path than the shortest grid path: %d" % longer)
        if deaths:
            print("nodes that died: %s" % ", ".join(d.name for d in deaths))
    return 0


if __name__ == "__main__":
    sys.exit(main())
