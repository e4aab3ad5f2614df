#!/usr/bin/python3
"""The ether failing under traffic: the hub killed and restarted, a lossy
link, a partition that heals, bursts of malformed datagrams at the hub and
at a node's station port. Nothing crashes, the node keeps its state and
relays again, and the counters account for what was dropped."""
import json
import os
import random
import socket
import struct
import threading
import time

import faultkit
import harness
from peer import station

harness.VT_SPEED = "max"

NODE, TRAFFIC = 1, 20
RELAY_BOUND = 3.0  # s for a relay to show in the trace


def packet_stats(node):
    return json.loads(node.console.request("stats-packets"))


class EtherFaults(harness.TestCase):
    def start(self, hub_args=(), key=None):
        self.hub = self.sandbox.hub(extra_args=hub_args, key=key)
        self.node = self.sandbox.node(NODE, self.hub)
        self.node.wait_ready()
        self.node.console.request("ver")  # answered from the loop: the radio listens
        self.traffic = faultkit.Traffic(self.hub, TRAFFIC, seed=self.id())
        self.addCleanup(self.traffic.close)

    def relayed_now(self):
        since = len(self.hub.events())
        p = self.traffic.flood()
        faultkit.wait_relayed(self.hub, self.node, p, since, RELAY_BOUND)

    @harness.real_time_only("a restarted hub's clock would start again at 0, behind every station's")
    def test_hub_killed_and_restarted_while_frames_flow(self):
        port = harness.free_port(socket.SOCK_DGRAM)
        self.start(("--port", str(port)))
        con = self.node.console
        self.assertEqual(con.request("region put kept"), "OK - (flood allowed)")  # in memory only
        pid = self.node.proc.pid
        sent = []  # (monotonic time, payload)
        stop = threading.Event()

        def flow():
            while not stop.is_set():
                sent.append((time.monotonic(), self.traffic.flood()))
                stop.wait(0.05)
        t = threading.Thread(target=flow, daemon=True)
        t.start()
        self.addCleanup(stop.set)
        harness.wait_for(lambda: faultkit.relayed_payloads(self.hub, self.node) & {p for _, p in sent},
                         RELAY_BOUND, "relays before the restart")

        self.hub.proc.kill()
        self.hub.proc.wait()
        down = time.monotonic()
        harness.wait_for(lambda: any(ts > down + 0.3 for ts, _ in sent), what="frames sent into the void")
        os.remove(os.path.join(self.hub.dir, "port"))  # the new hub writes it once it listens
        self.hub = self.sandbox.hub(extra_args=("--port", str(port)))
        up = time.monotonic()
        # Stations say HELLO every keep-alive (1 s): both are back, and
        # frames sent after the restart are relayed again.
        harness.wait_for(lambda: faultkit.counters(self.hub).get("stations") == 2, 5, "both stations back")
        harness.wait_for(lambda: faultkit.relayed_payloads(self.hub, self.node)
                         & {p for ts, p in sent if ts > up}, 5, "relays after the restart")
        stop.set()
        t.join()
        self.assertEqual(self.node.proc.pid, pid)
        self.assertIsNone(self.node.proc.poll())
        self.assertEqual(con.request("region get kept"), " kept F")

    def test_lossy_link(self):
        self.start()
        self.assertIn("ok", self.hub.control("loss %d %d 0.3" % (TRAFFIC, NODE)))
        n = 60
        since = len(self.hub.events())
        before = faultkit.counters(self.hub).get("loss", 0)
        payloads = [self.traffic.flood() for _ in range(n)]
        self.assertIn("ok", self.hub.control("loss %d %d 0" % (TRAFFIC, NODE)))
        self.relayed_now()  # relays go out at once: those of the 60 are on the trace by now
        got = faultkit.relayed_payloads(self.hub, self.node, since) & set(payloads)
        lost = faultkit.counters(self.hub)["loss"] - before
        # On a loaded host the node can see back-to-back frames overlap, or
        # be slow back to receiving after a relay: such misses are traced.
        ids = {e["id"] for e in self.hub.transmissions(since, TRAFFIC) if harness.tx_frame(e).payload.hex() in payloads}
        missed = [e for e in self.hub.events()[since:] if e["ev"] == "rx" and e["to"] == NODE and e["id"] in ids
                  and e["outcome"] not in ("received", "loss")]
        self.assertEqual(len(got) + lost + len(missed), n, "every frame relayed, counted lost or traced missed")
        self.assertTrue(0.1 * n <= lost <= 0.5 * n, "%d of %d lost at 30 %%" % (lost, n))

    def test_partition_that_heals(self):
        self.start()
        self.relayed_now()
        self.assertIn("ok", self.hub.control("partition %d | %d" % (NODE, TRAFFIC)))
        before = faultkit.counters(self.hub).get("no_link", 0)
        since = len(self.hub.events())
        cut = [self.traffic.flood() for _ in range(3)]
        harness.wait_for(lambda: faultkit.counters(self.hub).get("no_link", 0) - before >= 3,
                         what="the partition to drop the frames")
        self.assertIn("ok", self.hub.control("partition off"))
        self.relayed_now()  # relays go out at once: what came before is on the trace by now
        self.assertFalse(faultkit.relayed_payloads(self.hub, self.node, since) & set(cut))

    @harness.real_time_only("the datagrams are of wire protocol 1, which that hub refuses instead of counting them")
    def test_malformed_datagrams_at_the_hub_and_the_station_port(self):
        self.start(key=False)  # the open hub's parser (a keyed one counts all these as auth_failed)
        rng = random.Random(7)
        hdr = lambda t, sid=TRAFFIC: b"ZE" + bytes([1, t]) + struct.pack("<I", sid)  # noqa: E731
        good_mod = faultkit.FAST.block()
        bad_mod = struct.pack("<IIBBBbHHI", 869618000, 123456, 7, 5, 4, 22, 32, 0x1424, 0)
        malformed = (
            [bytes([0]) + rng.randbytes(rng.randrange(0, 600)) for _ in range(100)]  # noise
            + [b"ZE", b"ZE\x01", hdr(1)[:7]]                                          # short
            + [b"ZX" + hdr(1)[2:], b"ZE\x02" + hdr(1)[3:], hdr(99), hdr(2) + b"\0" * 4]  # magic, version, type, direction
            + [hdr(3) + struct.pack("<I", 1) + good_mod + bytes([50]) + b"x" * 10]   # length that does not match
            + [hdr(3) + struct.pack("<I", 1) + bad_mod + bytes([1]) + b"x"]           # bandwidth not listed
            + [b"ZE\x01\x03" + rng.randbytes(600)]                                    # too long
        )
        before = faultkit.counters(self.hub)
        faultkit.send_udp(("127.0.0.1", self.hub.port), malformed)
        # A well-formed frame from an address that never said HELLO.
        faultkit.send_udp(("127.0.0.1", self.hub.port),
                          [hdr(3) + struct.pack("<I", 1) + good_mod + bytes([3]) + b"abc"])
        harness.wait_for(lambda: faultkit.counters(self.hub)["malformed"] - before["malformed"] == len(malformed),
                         what="%d malformed counted" % len(malformed),
                         seen=lambda: self.hub.control("counters"))
        self.assertEqual(faultkit.counters(self.hub)["unregistered"] - before["unregistered"], 1)

        # The node's own station port: anything, also what looks like an
        # RX from the hub, sent from another address.
        addr = faultkit.station_address(self.hub, NODE)
        rx = hdr(station.RX, NODE) + struct.pack("<IIhh", 1, TRAFFIC, -800, 100) + good_mod + bytes([5]) + b"hello"
        faultkit.send_udp(addr, [rng.randbytes(rng.randrange(1, 600)) for _ in range(200)] + [rx] * 20)

        # Garbage on the air: well-formed datagrams carrying random frames.
        stats = packet_stats(self.node)
        since = len(self.hub.events())
        for _ in range(30):
            raw = rng.randbytes(rng.randrange(1, 256))
            self.traffic.send_raw(raw)
            self.hub.pass_time(faultkit.FAST.time_on_air(len(raw)) + station.TX_GUARD)
        self.relayed_now()
        self.assertIsNone(self.node.proc.poll())
        heard = [e for e in self.hub.events()[since:] if e["ev"] == "rx" and e["to"] == NODE
                 and e["from"] == TRAFFIC and e["outcome"] == "received"]
        after = packet_stats(self.node)
        self.assertEqual(after["recv"] - stats["recv"], len(heard), "the radio counts every frame it took in")
        self.assertLess(after["flood_rx"] - stats["flood_rx"], len(heard), "garbage is dropped, not taken as floods")


if __name__ == "__main__":
    harness.main()
