#!/usr/bin/python3
"""Framed console round trip to a running repeater (standard input/output),
beside the same framed round trip through a bare echo (`cat`) with the same
client code in the same run. Prints p50 and p99 in microseconds.

    /usr/bin/python3 bench/node/console_rtt.py [-n 2000] [--command board] [--build build]

Goal: the node's p50 within 3 times the echo's."""
import subprocess
import time

import common


def round_trips(console, command, n, expect=None):
    out = []
    for _ in range(n):
        t0 = time.perf_counter()
        reply = console.request(command)
        out.append(time.perf_counter() - t0)
        if expect is not None and reply != expect:
            raise AssertionError("reply %r" % reply)
    return sorted(out)


def pct(sorted_values, p):
    i = min(len(sorted_values) - 1, int(round(p / 100.0 * (len(sorted_values) - 1))))
    return sorted_values[i] * 1e6


def main():
    ap = common.parser(__doc__)
    ap.add_argument("-n", type=int, default=2000, help="round trips per target")
    ap.add_argument("--command", default="board", help="command sent to the node")
    args = ap.parse_args()
    common.use_build(args.build)
    import harness
    sandbox = harness.Sandbox()
    try:
        node = sandbox.node(1)
        node.wait_ready()
        reply = node.console.request(args.command)

        echo = sandbox.spawn(["cat"], harness.clean_env(sandbox.dir), None)
        echo_con = harness.Console(lambda d: (echo.stdin.write(d), echo.stdin.flush()))
        harness.Reader(lambda: echo.stdout.read1(65536), echo_con.feed)

        warm = max(50, args.n // 20)
        round_trips(node.console, args.command, warm)
        round_trips(echo_con, args.command, warm)
        # Interleaved halves, so both see the same machine load.
        node_t, echo_t = [], []
        for _ in range(2):
            node_t += round_trips(node.console, args.command, args.n // 2, reply)
            echo_t += round_trips(echo_con, args.command, args.n // 2, args.command)
        node_t.sort()
        echo_t.sort()
    finally:
        sandbox.cleanup()
    print("framed round trip, %d requests each, command %r" % (len(node_t), args.command))
    print("%-10s %10s %10s" % ("", "p50 us", "p99 us"))
    for name, t in (("node", node_t), ("cat echo", echo_t)):
        print("%-10s %10.1f %10.1f" % (name, pct(t, 50), pct(t, 99)))
    print("node p50 / echo p50 = %.2f (goal: at most 3)" % (pct(node_t, 50) / pct(echo_t, 50)))


if __name__ == "__main__":
    main()
