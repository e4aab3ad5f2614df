#!/usr/bin/python3
"""CPU per relayed flood packet in a running repeater, against the frame's
time on air, at the default radio settings (SF8, 62.5 kHz) and at SF7,
500 kHz.

A test peer on the hub sends flood packets (group text, random payload, so
each is new) that only the repeater hears; each is sent once the repeater's
relay of the one before has left the air. The repeater's CPU over the run
(every thread), less its idle rate over the same time, is divided by the
number of relays; time on air is the hub's figure for the relay.

    /usr/bin/python3 bench/node/relay_cpu.py [-n 100] [--build build]"""
import os
import time

import common
import procstat

GROUP_TEXT = 5
PEER = 9


def run(sandbox, sf, bw, n, payload_len):
    import harness
    from peer import frames
    from peer.station import Modulation, Station
    hub = sandbox.hub()
    prefs = "{name:\"relay\",adv_int:0,f_adv_int:0,radio:{sf:%d,bw:%s,f_txdelay:0}}" % (sf, bw)
    node = sandbox.node(1, hub=hub, prefs=prefs)
    node.wait_ready()
    harness.wait_quiet_after_startup(hub, [node], time.time() - 2)
    pid = node.proc.pid

    # Idle rate first, over a few seconds of quiet air.
    c0, t0 = procstat.cpu_ns(pid), time.monotonic()
    harness.wait_for(lambda: time.monotonic() > t0 + 5, what="idle window")
    idle_rate = (procstat.cpu_ns(pid) - c0) / (time.monotonic() - t0)

    peer = Station(hub.port, PEER, Modulation(bw=bw, sf=sf))
    try:
        airtimes = []
        c0, t0 = procstat.cpu_ns(pid), time.monotonic()
        for _ in range(n):
            since = len(hub.events())
            f = frames.Frame(frames.ROUTE_FLOOD, GROUP_TEXT, payload=os.urandom(payload_len))
            peer.send(f)
            relay = hub.wait_event(lambda e: e["ev"] == "tx" and e["from"] == 1, since=since, timeout=30)
            harness.wait_on_air_end(hub, relay)
            airtimes.append(relay["airtime_us"])
        spent = procstat.cpu_ns(pid) - c0
        elapsed = time.monotonic() - t0
    finally:
        peer.close()
        node.stop()
    per_packet_us = (spent - idle_rate * elapsed) / n / 1000.0
    air_us = sum(airtimes) / len(airtimes)
    return per_packet_us, air_us, idle_rate / 1e3


def main():
    ap = common.parser(__doc__)
    ap.add_argument("-n", type=int, default=100, help="relayed packets per setting")
    ap.add_argument("--payload", type=int, default=50, help="payload bytes (frame: 2 more, plus the relay's hash)")
    args = ap.parse_args()
    common.use_build(args.build)
    import harness
    rows = []
    for sf, bw in ((8, "62.5"), (7, "500")):
        sandbox = harness.Sandbox()
        try:
            rows.append((sf, bw) + run(sandbox, sf, bw, args.n, args.payload))
        finally:
            sandbox.cleanup()
    print("CPU per relayed flood packet, %d packets, %d-byte frames" % (args.n, args.payload + 3))
    print("%-14s %14s %16s %12s %14s" % ("setting", "CPU us/pkt", "time on air us", "CPU/air", "idle us CPU/s"))
    for sf, bw, cpu, air, idle in rows:
        print("%-14s %14.1f %16.0f %11.4f%% %14.1f" % ("SF%d/%s kHz" % (sf, bw), cpu, air, cpu / air * 100, idle))


if __name__ == "__main__":
    main()
