#!/usr/bin/python3
"""Speed-up of a virtual-time run over real time: a grid of repeaters (5 x 5
by default) with the nodes' default advert intervals, idle or under traffic
for some virtual time at speed max. Reports virtual seconds per real second
from the end of the start-up (virtual 5 s) until the clock passes the goal,
the frames sent and the CPU of the hub, of the nodes and of the workbench
(whose threads are the traffic sources).

    /usr/bin/python3 bench/quorvel/run_vtime_bench.py [--grid 10x25] [--hours 1 | --minutes 3]
        [--traffic 2 [--sources 4] [--kind group_text]] [--boot-spread S] [--follow] [--build build]

--traffic R: R frames per virtual second in all, from --sources Poisson
sources placed at the centres of grid cells spread over the grid (each heard
by the four nodes around it); their floods are relayed by the whole grid.
--boot-spread S: the nodes boot at offsets from 0 to S virtual seconds (0, the
default: all at once); the measure starts after the start-up, S + 5 s.

--follow keeps the workbench following the trace (its KPIs, window and run
database), as `quorvel run` and `quorvel.Mesh` do: the figures a user sees.
Either way the workbench's peak memory (VmHWM) is reported.
"""
import argparse
import json
import os
import resource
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


def peak_rss_mb():
    """The workbench's peak resident memory (VmHWM), MB."""
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def own_cpu():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def count_trace(path, sources):
    """Frames, the sources' frames, receptions and collisions, by the text of
    the hub's lines (no JSON parsing of millions of lines): outcomes folded
    into a transmission's record ("r", "c") and those of their own lines."""
    tx = source_tx = received = collisions = 0
    mine = tuple(b'"from":%d,' % s for s in sources)
    with open(path, "rb") as f:
        for line in f:
            if b'"ev":"tx"' in line:
                tx += 1
                source_tx += any(m in line for m in mine)
                received += line.count(b',"r"')
                collisions += line.count(b',"c"')
            elif b'"outcome":"received"' in line:
                received += 1
            elif b'"outcome":"collision"' in line:
                collisions += 1
    return tx, source_tx, received, collisions


def save_trace(path, out, goal_us):
    """The trace's lines before the goal, without `t`: equal for equal runs."""
    with open(path, "rb") as f, open(out, "w") as o:
        for line in f:
            e = json.loads(line)
            if e.get("vt", 0) >= goal_us:
                continue
            e.pop("t", None)
            o.write(json.dumps(e, sort_keys=True) + "\n")


def patient(ask, tries=10):
    """A control command's answer, asked again when a busy hub's socket
    lost the datagram (UDP at 1000 stations does)."""
    for i in range(tries):
        try:
            return ask()
        except quorvel.MeshError:
            if i == tries - 1:
                raise
    return None


def grid_size(text):
    try:
        rows, cols = (int(x) for x in text.lower().split("x"))
        if rows > 0 and cols > 0:
            return rows, cols
    except ValueError:
        pass
    raise argparse.ArgumentTypeError("must be ROWSxCOLS, e.g. 10x25, not %r" % text)


def add_sources(topo, rows, cols, n, rate, kind, spacing=1000.0):
    """n Poisson sources of rate/n each, at the centres of cells spread evenly."""
    cells = max(1, (rows - 1) * (cols - 1))
    for i in range(n):
        c = (i * cells) // n
        r, k = divmod(c, max(1, cols - 1))
        # Lower case: a grid's node names are upper case (row T from 20 rows on).
        topo.add_traffic("src%d" % (i + 1), position=((k + 0.5) * spacing, (r + 0.5) * spacing),
                         process="poisson", rate=rate / n, kind=kind)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=5)
    p.add_argument("--cols", type=int, default=5)
    p.add_argument("--grid", type=grid_size, help="ROWSxCOLS, e.g. 10x25 (250 nodes)")
    p.add_argument("--hours", type=float, default=1.0, help="virtual hours to run")
    p.add_argument("--minutes", type=float, help="virtual minutes to run (instead of --hours)")
    p.add_argument("--traffic", type=float, default=0.0, help="frames per virtual second from traffic sources")
    p.add_argument("--sources", type=int, default=4, help="traffic sources sharing --traffic")
    p.add_argument("--kind", default="group_text", choices=("group_text", "group_data", "raw"))
    p.add_argument("--seed", type=int, default=1)
    p.add_argument("--lookahead", type=int, default=None, help="the hub's --lookahead in us (default: the hub's)")
    p.add_argument("--run-ahead", default="on", choices=("on", "off"), help="the hub's --run-ahead")
    p.add_argument("--local", default="on", choices=("on", "off"),
                   help="on: the nodes take the hub's local transport; off: UDP only")
    p.add_argument("--cpu-latency", default="on", choices=("on", "off"),
                   help="the hub's --cpu-latency: idle CPUs kept awake while the clock runs (if it may)")
    p.add_argument("--save-trace", metavar="PATH",
                   help="write the trace up to the goal there, without the wall-clock stamps, to compare runs")
    p.add_argument("--boot-spread", type=float, default=0.0, metavar="S",
                   help="boot offsets from 0 to S virtual seconds (default 0: all at once)")
    p.add_argument("--follow", action="store_true", help="keep following the trace, as a user's workbench does")
    p.add_argument("--max-real", type=float, default=3600, help="give up after this many real seconds")
    p.add_argument("--build", default=os.path.join(ROOT, "build"))
    a = p.parse_args()
    if a.grid:
        a.rows, a.cols = a.grid
    if a.traffic < 0 or a.sources < 1 or (a.traffic and a.traffic / a.sources > 100):
        p.error("--traffic must be from 0, at most 100 frames per second per source (--sources)")
    text = grid_toml(a.rows, a.cols, boot_spread_s=a.boot_spread)
    # The nodes' own advert intervals, not the grid's quiet air.
    text = text.replace("adv_int = 0, f_adv_int = 0, ", "")
    topo = quorvel.loads(text)
    if a.traffic:
        add_sources(topo, a.rows, a.cols, a.sources, a.traffic, a.kind)
    topo.virtual_time = VirtualTime(seed=a.seed, lookahead_us=a.lookahead, run_ahead=a.run_ahead == "on",
                                    local=a.local == "on", cpu_latency=a.cpu_latency == "on")
    topo.validate()
    goal_us = int((a.minutes * 60e6) if a.minutes is not None else a.hours * 3600e6)
    with tempfile.TemporaryDirectory(prefix="quorvel-vtbench-") as d:
        with quorvel.Mesh(topo, run_dir=os.path.join(d, "run"), bin_dir=os.path.join(a.build, "bin"),
                          keep=False) as mesh:
            if not a.follow:
                mesh.trace.close()
            v0, t0 = patient(mesh.hub.clock)[0], time.monotonic()
            cpu0 = {n.name: cpu_seconds(n.pid) for n in mesh.nodes.values()}
            hub0 = cpu_seconds(mesh.hub.proc.pid)
            own0 = own_cpu()
            while True:
                v = patient(mesh.hub.clock)[0]
                if v >= goal_us:
                    break
                if time.monotonic() - t0 > a.max_real:
                    print("gave up after %.0f s of real time at virtual %.0f s" % (a.max_real, v / 1e6))
                    break
                time.sleep(0.2)
            t1 = time.monotonic()
            hub_cpu = cpu_seconds(mesh.hub.proc.pid) - hub0
            node_cpu = sum(cpu_seconds(n.pid) - cpu0[n.name] for n in mesh.nodes.values())
            bench_cpu = own_cpu() - own0
            tx, source_tx, received, collisions = count_trace(mesh.trace_path, {t.station for t in topo.traffic})
            deaths = len(mesh.deaths)
            if a.save_trace:
                save_trace(mesh.trace_path, a.save_trace, goal_us)
            trace_bytes = os.path.getsize(mesh.trace_path)
            lag = None
            if a.follow:
                mesh.trace.poll()
                lag = max(0, trace_bytes - mesh.trace.index.offset)     # what the follower had yet to read
            counters = dict(ln.split(" ", 1) for ln in patient(lambda: mesh.hub.control("counters")).splitlines() if " " in ln)
    real = t1 - t0
    virt = (v - v0) / 1e6
    print("grid %dx%d, seed %d, speed max, look-ahead %s, run-ahead %s, local %s (%s attached), "
          "cpu latency %s (held %s times), boot spread %g s, default advert intervals, %s" % (
        a.rows, a.cols, a.seed, "the hub's" if a.lookahead is None else "%d us" % a.lookahead, a.run_ahead, a.local,
        counters.get("local_attached", "?"), a.cpu_latency, counters.get("cpu_latency_holds", "?"), a.boot_spread,
        "traffic %g frames/s (%s) from %d sources" % (a.traffic, a.kind, a.sources)
        if a.traffic else "no traffic"))
    print("virtual %.0f s in real %.1f s: %.2f times real time (a virtual day in %.1f min)"
          % (virt, real, virt / real, 86400 / (virt / real) / 60))
    print("frames sent %d, grants %s in %s steps, resends %s, hub CPU %.1f s, nodes' CPU %.1f s (%.2f s per node)"
          % (tx, counters.get("grants", "?"), counters.get("steps", "?"), counters.get("resends", "?"), hub_cpu, node_cpu, node_cpu / len(topo.nodes)))
    print("sources' frames %d, receptions %d, collisions %d, workbench CPU %.1f s, node deaths %d"
          % (source_tx, received, collisions, bench_cpu, deaths))
    grants = int(counters.get("grants", 0))
    if grants and tx:
        print("per frame %.1f grants; per grant: hub CPU %.1f us, nodes' CPU %.1f us; nodes' CPU per virtual s %.2f s"
              % (grants / tx, hub_cpu / grants * 1e6, node_cpu / grants * 1e6, node_cpu / virt))
        causes = sorted(((int(v), k[len("grants_"):]) for k, v in counters.items() if k.startswith("grants_")),
                        reverse=True)
        print("grants per frame by cause: " + ", ".join("%s %.1f" % (k, n / tx) for n, k in causes if n))
    print("trace %.1f MB, %.0f bytes per reception; workbench %s, peak memory %.0f MB%s"
          % (trace_bytes / 1e6, trace_bytes / max(received, 1), "following the trace" if a.follow else "not following",
             peak_rss_mb(), "" if lag is None else ", %.1f MB of trace behind at the end" % (lag / 1e6)))


if __name__ == "__main__":
    main()
