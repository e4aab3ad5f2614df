#!/usr/bin/python3
"""Soak: many repeater nodes on one ether with flood traffic for a long run.

Starts one zorvic-ether hub and N tessra-repeater processes (default 100),
placed on a square grid so that each hears only its grid neighbours, and a
traffic station (the Python test peer) in the middle that floods a frame
every `--interval` seconds; every node relays each flood once. Every
`--sample` seconds it records each node's resident memory (VmRSS) and open
descriptors (/proc/<pid>/fd) and checks that every node still runs. At the
end it prints the first and last samples, the growth per node and the
hub's counters, and exits 1 when a node died or memory or descriptors grew.

Run by hand (not by ctest), e.g. under three cores:
    taskset -c 0-2 bench/soak/run_soak.py --minutes 10 --build build
"""
import argparse
import os
import random
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "bench", "process"))
sys.path.insert(0, os.path.join(ROOT, "tests", "system"))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))

from quorvel.procs import Group  # noqa: E402
from run_idle_bench import hub_counters, read, rss_kib, wait_for  # noqa: E402
from peer import frames, station  # noqa: E402

# Grid spacing: at SF7/500 kHz and 22 dBm the log-distance model of the hub
# gives about -5 dB SNR at 9 km (heard) and about -9 dB on a diagonal (not).
SPACING_M = 9000
TRAFFIC_ID = 1000
# Relay delays on, so that neighbours relaying the same flood mostly miss
# each other; no periodic adverts.
PREFS = ('{name:"S%d",adv_int:0,f_adv_int:0,'
         'radio:{sf:7,bw:500,rxdelay:0,f_txdelay:0.5,d_txdelay:0.3}}')
# Allowed growth between the first and the last sample (first allocations of
# buffers that are only touched under traffic show up early, not late).
RSS_SLACK_KIB = 256


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def topology(n, side):
    lines = []
    for i in range(n):
        lines.append("station %d %d %d" % (i + 1, (i % side) * SPACING_M, (i // side) * SPACING_M))
    mid = (side - 1) * SPACING_M / 2
    lines.append("station %d %d %d" % (TRAFFIC_ID, mid, mid))
    return "\n".join(lines) + "\n"


def sample(nodes):
    """(rss KiB, descriptors) per node id; a node that exited is reported."""
    out, dead = {}, []
    for sid, p in nodes.items():
        if p.poll() is not None:
            dead.append((sid, p.returncode))
            continue
        out[sid] = (rss_kib(p.pid), fd_count(p.pid))
    return out, dead


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-n", "--nodes", type=int, default=100)
    ap.add_argument("--minutes", type=float, default=10.0)
    ap.add_argument("--interval", type=float, default=1.0, help="seconds between floods")
    ap.add_argument("--sample", type=float, default=30.0, help="seconds between samples")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()

    hub_bin = os.path.join(args.build, "bin", "zorvic-ether")
    node_bin = os.path.join(args.build, "bin", "tessra-repeater")
    for b in (hub_bin, node_bin):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b}: build the targets zorvic-ether and tessra-repeater")

    tmp = tempfile.mkdtemp(prefix="tessra-soak-")
    group = Group()

    def on_signal(sig, _frame):
        raise KeyboardInterrupt(f"signal {sig}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    traffic = None
    status = 0
    try:
        side = 1
        while side * side < args.nodes:
            side += 1
        topo = os.path.join(tmp, "topology")
        with open(topo, "w") as f:
            f.write(topology(args.nodes, side))
        port_file = os.path.join(tmp, "port")
        hub = group.spawn([hub_bin, "--port", "0", "--port-file", port_file, "--topology", topo],
                          {"HOME": tmp, "PATH": os.environ.get("PATH", "")}, os.path.join(tmp, "hub.log"), tmp)
        wait_for("the hub's port file", lambda: read(port_file).strip(), 10)
        port = int(read(port_file))

        nodes = {}
        for sid in range(1, args.nodes + 1):
            d = os.path.join(tmp, "n%d" % sid)
            os.makedirs(os.path.join(d, "root"))
            with open(os.path.join(d, "root", "prefs.json"), "w") as f:
                f.write(PREFS % sid)
            env = {"HOME": d, "PATH": os.environ.get("PATH", ""), "QUORVEL_NODE_ID": str(sid),
                   "QUORVEL_ETHER": "127.0.0.1:%d" % port}
            nodes[sid] = group.spawn([node_bin, "--fsdir", os.path.join(d, "root")], env,
                                     os.path.join(d, "out.log"), d)
        logs = {sid: os.path.join(tmp, "n%d" % sid, "out.log") for sid in nodes}
        wait_for("every node to start", lambda: all("Repeater ID: " in read(p) for p in logs.values()), 120)
        wait_for("every node on the hub", lambda: hub_counters(port).get("stations", 0) >= args.nodes, 30)

        traffic = station.Station(port, TRAFFIC_ID, station.Modulation(bw=500.0, sf=7))
        rng = random.Random(1)
        start = time.monotonic()
        end = start + args.minutes * 60
        next_sample = start
        samples = []  # (seconds since start, {id: (rss, fds)})
        floods = 0
        while True:
            now = time.monotonic()
            if now >= next_sample or now >= end:
                s, dead = sample(nodes)
                if dead:
                    print("nodes that exited: %s" % dead)
                    status = 1
                    break
                samples.append((now - start, s, rss_kib(hub.pid), fd_count(hub.pid)))
                next_sample += args.sample
                if now >= end:
                    break
            payload = b"\0\0" + rng.randbytes(30)
            traffic.send(frames.Frame(frames.ROUTE_FLOOD, frames.TEXT, 0, b"", payload), polite=True, relay_timeout=0)
            floods += 1
            time.sleep(args.interval)

        c = hub_counters(port)
        relays = c.get("tx", 0) - floods
        print("%d nodes, %.1f min, %d floods, %.1f relays per flood; hub: tx %d, deliveries %d, collision %d, "
              "malformed %d" % (args.nodes, (time.monotonic() - start) / 60, floods, relays / max(floods, 1),
                                c.get("tx", 0), c.get("deliveries", 0), c.get("collision", 0), c.get("malformed", 0)))
        print("%8s %12s %12s %12s %8s %8s %10s %8s" % ("t (s)", "RSS sum KiB", "RSS min", "RSS max",
                                                      "fds min", "fds max", "hub RSS", "hub fds"))
        for t, s, hrss, hfds in samples:
            rss = [v[0] for v in s.values()]
            fds = [v[1] for v in s.values()]
            print("%8.0f %12d %12d %12d %8d %8d %10d %8d" % (t, sum(rss), min(rss), max(rss), min(fds), max(fds),
                                                         hrss, hfds))
        if status == 0 and len(samples) >= 2:
            first, last = samples[0][1], samples[-1][1]
            # Growth measured from the second sample on: the first is taken
            # before any traffic has touched the buffers.
            base = samples[1][1] if len(samples) > 2 else first
            growth = {sid: last[sid][0] - base[sid][0] for sid in last}
            fd_growth = {sid: last[sid][1] - first[sid][1] for sid in last}
            worst = max(growth, key=growth.get)
            print("RSS growth per node from t=%.0f s: max %d KiB (node %d), mean %.1f KiB; descriptor change: max %d"
                  % (samples[1][0] if len(samples) > 2 else samples[0][0], growth[worst], worst,
                     sum(growth.values()) / len(growth), max(fd_growth.values())))
            if growth[worst] > RSS_SLACK_KIB or max(fd_growth.values()) > 0:
                status = 1
        print("verdict:", "flat, no crash" if status == 0 else "FAILED")
    except KeyboardInterrupt as e:
        print("interrupted:", e)
        status = 1
    finally:
        if traffic:
            traffic.close()
        group.stop_all()
        if args.keep:
            print("kept", tmp)
        else:
            subprocess.run(["rm", "-rf", tmp], check=False)
    return status


if __name__ == "__main__":
    sys.exit(main())
