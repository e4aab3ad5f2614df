#!/usr/bin/python3
"""CPU and memory of many radio stations on one ether, idle and with traffic.

Starts one zorvic-ether hub on a free port and N radio_station processes
joined to it, waits until every station is ready and registered, then
measures the CPU time (utime + stime from /proc/<pid>/stat) of all stations
and of the hub over a window while idle, and again while station 1 sends a
frame every second. Prints a short table. Every process it starts shares one
process group and dies with this script (the workbench's launcher), and the
group is killed on every way out.
"""
import argparse
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
from quorvel.procs import Group  # noqa: E402

CLK_TCK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    # fields[0] is field 3 (state); utime and stime are fields 14 and 15.
    return (int(fields[11]) + int(fields[12])) / CLK_TCK


def run_ns(pid):
    """Time on CPU of the live threads in ns (schedstat): finer than stat's ticks."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, IndexError, ValueError):
            continue
    return total


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def wakes(pid):
    """Context switches of the process's main thread and of its other threads:
    each one is the thread going to sleep, so their rate is its wake-up rate."""
    main = other = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        n = 0
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                        n += int(line.split()[1])
        except FileNotFoundError:
            continue
        if int(tid) == pid:
            main += n
        else:
            other += n
    return main, other


def hub_counters(port):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(1.0)
    try:
        for _ in range(3):
            s.sendto(b"counters\n", ("127.0.0.1", port))
            try:
                data, _ = s.recvfrom(65536)
            except socket.timeout:
                continue
            out = {}
            for line in data.decode().splitlines():
                parts = line.split()
                if len(parts) == 2 and parts[1].lstrip("-").isdigit():
                    out[parts[0]] = int(parts[1])
            return out
        raise RuntimeError("the hub does not answer 'counters'")
    finally:
        s.close()


def wait_for(what, cond, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return
        time.sleep(0.05)
    raise RuntimeError(f"timed out waiting for {what}")


def read(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def measure(pids, window):
    """CPU seconds and (main, other threads) wake-ups of each pid over the window."""
    before = {p: cpu_seconds(p) for p in pids}
    nb = {p: run_ns(p) for p in pids}
    wb = {p: wakes(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(window)
    elapsed = time.monotonic() - t0
    cpu = {p: cpu_seconds(p) - before[p] for p in pids}
    ns = {p: run_ns(p) - nb[p] for p in pids}
    wa = {p: wakes(p) for p in pids}
    w = {p: (wa[p][0] - wb[p][0], wa[p][1] - wb[p][1], ns[p]) for p in pids}
    return cpu, w, elapsed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("-n", "--stations", type=int, default=100)
    ap.add_argument("-w", "--window", type=float, default=10.0, help="seconds per measurement")
    ap.add_argument("--settle", type=float, default=3.0, help="seconds after start-up before measuring")
    ap.add_argument("--build", default=os.path.join(ROOT, "build"), help="build directory")
    ap.add_argument("--tx-bytes", type=int, default=32)
    ap.add_argument("--keepalive", type=int, default=0, help="hub keep-alive interval in ms (0: the hub's default)")
    ap.add_argument("--keep", action="store_true", help="keep the temporary directory")
    args = ap.parse_args()

    hub_bin = os.path.join(args.build, "bin", "zorvic-ether")
    station_bin = os.path.join(args.build, "bench", "radio_station")
    for b in (hub_bin, station_bin):
        if not os.access(b, os.X_OK):
            sys.exit(f"missing {b}: build the targets zorvic-ether and radio_station")

    tmp = tempfile.mkdtemp(prefix="radio-bench-")
    group = Group()

    def on_signal(sig, _frame):
        raise KeyboardInterrupt(f"signal {sig}")

    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGINT, on_signal)
    logs = []
    try:
        port_file = os.path.join(tmp, "port")
        hub_argv = [hub_bin, "--port", "0", "--port-file", port_file]
        if args.keepalive:
            hub_argv += ["--keepalive", str(args.keepalive)]
        hub = group.spawn(hub_argv, dict(os.environ), os.path.join(tmp, "hub.log"), tmp)
        wait_for("the hub's port file", lambda: read(port_file).strip().isdigit(), 5)
        port = int(read(port_file))

        stations = []
        for i in range(args.stations):
            home = os.path.join(tmp, f"s{i + 1}")
            os.makedirs(os.path.join(home, "fs"))
            env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "STATION_", "ZORVIC_"))}
            env.update(HOME=home, QUORVEL_ETHER=f"127.0.0.1:{port}", QUORVEL_NODE_ID=str(i + 1),
                       STATION_TX_BYTES=str(args.tx_bytes))
            log = os.path.join(home, "out.log")
            stations.append(group.spawn([station_bin, "--fsdir", os.path.join(home, "fs")], env, log, home))
            logs.append(log)

        def all_ready():
            for p, log in zip(stations, logs):
                if p.poll() is not None:
                    raise RuntimeError(f"station exited with {p.returncode}: {read(log).strip()}")
                if "ready station" not in read(log):
                    return False
            return True

        t_start = time.monotonic()
        wait_for("every station to be ready", all_ready, 30 + args.stations * 0.2)
        wait_for("every station to register", lambda: hub_counters(port).get("stations") == args.stations, 10)
        startup = time.monotonic() - t_start
        time.sleep(args.settle)

        pids = [p.pid for p in stations]
        idle, idle_w, idle_t = measure(pids + [hub.pid], args.window)
        rss = [rss_kib(p) for p in pids]
        hub_rss = rss_kib(hub.pid)

        c0 = hub_counters(port)
        stations[0].send_signal(signal.SIGUSR1)  # station 1 starts sending every second
        busy, busy_w, busy_t = measure(pids + [hub.pid], args.window)
        stations[0].send_signal(signal.SIGUSR1)
        time.sleep(0.5)
        c1 = hub_counters(port)

        for p in stations:
            p.send_signal(signal.SIGTERM)
        for p in stations:
            p.wait(5)
        failed = sum(1 for p in stations if p.returncode != 0)
        counters = []
        for log in logs:
            line = [l for l in read(log).splitlines() if l.startswith("counters ")]
            f = line[-1].split()[1:] if line else []
            counters.append({f[k]: int(f[k + 1]) for k in range(0, len(f) - 1, 2)})

        n = args.stations
        st_idle = sum(idle[p] for p in pids)
        st_busy = sum(busy[p] for p in pids)
        delta = {k: c1.get(k, 0) - c0.get(k, 0) for k in c1}
        rx_total = sum(c.get("rx", 0) for c in counters)
        turns = sorted(c.get("turns", 0) for c in counters)

        print(f"stations {n}, window {args.window:g} s, start-up {startup:.1f} s, frame {args.tx_bytes} bytes, "
              f"keep-alive {args.keepalive or 'default'}")
        print(f"{'':28}{'idle':>14}{'traffic':>14}")
        print(f"{'stations CPU, % of a core':28}{100 * st_idle / idle_t:>14.2f}{100 * st_busy / busy_t:>14.2f}")
        print(f"{'per station, ms CPU/s':28}{1000 * st_idle / idle_t / n:>14.3f}{1000 * st_busy / busy_t / n:>14.3f}")
        print(f"{'busiest station, ms CPU/s':28}{1000 * max(idle[p] for p in pids) / idle_t:>14.3f}"
              f"{1000 * max(busy[p] for p in pids) / busy_t:>14.3f}")
        print(f"{'hub, ms CPU/s':28}{1000 * idle[hub.pid] / idle_t:>14.3f}{1000 * busy[hub.pid] / busy_t:>14.3f}")
        print(f"{'per station, ms CPU/s (ns)':28}{sum(idle_w[p][2] for p in pids) / 1e6 / idle_t / n:>14.3f}"
              f"{sum(busy_w[p][2] for p in pids) / 1e6 / busy_t / n:>14.3f}")
        print(f"{'hub, ms CPU/s (ns)':28}{idle_w[hub.pid][2] / 1e6 / idle_t:>14.3f}"
              f"{busy_w[hub.pid][2] / 1e6 / busy_t:>14.3f}")
        for label, sel in (("station main thread, wakes/s", 0), ("station other threads, wakes/s", 1)):
            print(f"{label:28}{sum(idle_w[p][sel] for p in pids) / idle_t / n:>14.2f}"
                  f"{sum(busy_w[p][sel] for p in pids) / busy_t / n:>14.2f}")
        print(f"{'hub, wakes/s':28}{sum(idle_w[hub.pid][:2]) / idle_t:>14.1f}{sum(busy_w[hub.pid][:2]) / busy_t:>14.1f}")
        print(f"RSS per station: mean {sum(rss) / n / 1024:.1f} MiB, max {max(rss) / 1024:.1f} MiB; "
              f"hub {hub_rss / 1024:.1f} MiB")
        print(f"hub during traffic: tx {delta.get('tx', 0)}, deliveries {delta.get('deliveries', 0)}, "
              f"received {delta.get('received', 0)}, collision {delta.get('collision', 0)}, "
              f"not_listening {delta.get('not_listening', 0)}, send_errors {delta.get('send_errors', 0)}")
        print(f"stations: frames received {rx_total} (of {delta.get('tx', 0) * (n - 1)} expected), "
              f"loop turns min {turns[0]} median {turns[len(turns) // 2]} max {turns[-1]} over the run; "
              f"{failed} exited with an error")
        return 0
    except (RuntimeError, KeyboardInterrupt) as e:
        print(f"error: {e}", file=sys.stderr)
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        group.stop_all()
        if args.keep:
            print(f"kept {tmp}", file=sys.stderr)
        else:
            subprocess.run(["rm", "-rf", tmp], check=False)


if __name__ == "__main__":
    sys.exit(main())
