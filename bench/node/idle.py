#!/usr/bin/python3
"""An idle repeater process: CPU over a window (all threads) and private
memory (RssAnon), once on a hub with one other station and once alone on the
air. The window starts after the start-up advert (16 s after start).

    /usr/bin/python3 bench/node/idle.py [--window 30] [--build build]

Goals: below 0.1 % of a core, RssAnon below 2 MiB."""
import time

import common
import procstat


def measure(sandbox, hub, window):
    import harness
    node = sandbox.node(1, hub=hub, prefs=harness.fast_prefs("idle"))
    node.wait_ready()
    started = time.monotonic()
    harness.wait_for(lambda: time.monotonic() > started + 17.5, timeout=30, what="the start-up advert")
    pid = node.proc.pid
    c0, t0 = procstat.cpu_ns(pid), time.monotonic()
    harness.wait_for(lambda: time.monotonic() > t0 + window, timeout=window + 5, what="the window")
    c1, t1 = procstat.cpu_ns(pid), time.monotonic()
    rss_anon = procstat.status_kib(pid, "RssAnon")
    rss = procstat.status_kib(pid, "VmRSS")
    node.stop()
    return (c1 - c0) / ((t1 - t0) * 1e9) * 100.0, rss_anon, rss


def main():
    ap = common.parser(__doc__)
    ap.add_argument("--window", type=float, default=30.0, help="seconds measured")
    args = ap.parse_args()
    common.use_build(args.build)
    import harness
    sandbox = harness.Sandbox()
    try:
        hub = sandbox.hub()
        other = sandbox.node(2, hub=hub)  # a second station on the hub, idle too
        other.wait_ready()
        rows = [("on a hub", measure(sandbox, hub, args.window)),
                ("alone on the air", measure(sandbox, None, args.window))]
    finally:
        sandbox.cleanup()
    print("idle repeater, window %.0f s" % args.window)
    print("%-18s %12s %14s %10s" % ("", "CPU % core", "RssAnon KiB", "RSS KiB"))
    for name, (cpu, anon, rss) in rows:
        print("%-18s %12.4f %14d %10d" % (name, cpu, anon, rss))


if __name__ == "__main__":
    main()
