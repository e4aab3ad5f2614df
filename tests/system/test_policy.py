#!/usr/bin/python3
"""Forwarding policy on real nodes: region scoping of floods along a line
A-B-C, and loop detection on frames a test peer crafts."""
import os
import time

import harness
from peer import frames
from peer.station import Modulation, Station

harness.VT_SPEED = "max"

A, B, C, PEER = 1, 2, 3, 9
# The line, and a peer that only B hears (and that hears only B).
TOPOLOGY = harness.LINE_TOPOLOGY + "".join("link %d %d cut\nlink %d %d cut\n" % (PEER, n, n, PEER) for n in (A, C))


class Policy(harness.SharedMeshCase):
    @classmethod
    def setUpMesh(cls):
        cls.hub = cls.sandbox.hub(topology=TOPOLOGY)
        started = time.time()
        cls.a, cls.b, cls.c = cls.sandbox.nodes(cls.hub, [A, B, C])
        harness.wait_quiet_after_startup(cls.hub, [cls.a, cls.b, cls.c], started)

    def setting(self, node, command, reply):
        self.assertEqual(node.console.request(command), reply)

    def relayed_by(self, node, owner, since):
        harness.zero_hop_barrier(self.hub, node, since)
        return [f for _, f in harness.adverts_of(self.hub, owner, since, node.station)]

    def test_scoped_flood_relayed_only_where_the_region_is_known(self):
        self.assertIn(" eu F", self.a.console.request("region def eu"))
        self.setting(self.a, "region default eu", " default scope is now eu")

        since = harness.flood_advert(self.hub, self.a)
        _, sent = harness.adverts_of(self.hub, self.a, since, A)[0]
        self.assertEqual(sent.route, frames.ROUTE_SCOPED_FLOOD)
        self.assertNotEqual(sent.codes[0], 0)
        self.assertEqual(sent.codes[1], 0)
        self.assertEqual(self.relayed_by(self.b, self.a, since), [], "B does not know eu")

        self.setting(self.b, "region put eu", "OK - (flood allowed)")
        since = harness.flood_advert(self.hub, self.a)
        _, sent = harness.adverts_of(self.hub, self.a, since, A)[0]
        _, relay = harness.wait_advert(self.hub, self.a, B, since)
        self.assertEqual((relay.route, relay.codes), (frames.ROUTE_SCOPED_FLOOD, sent.codes))
        self.assertEqual(self.relayed_by(self.c, self.a, since), [], "C does not know eu")

        self.setting(self.c, "region put eu", "OK - (flood allowed)")
        since = harness.flood_advert(self.hub, self.a)
        harness.wait_advert(self.hub, self.a, C, since)

    def test_loop_detection(self):
        peer = Station(self.hub.port, PEER, Modulation(bw=500, sf=7))
        self.addCleanup(peer.close)
        own = bytes.fromhex(self.b.hash)
        other = bytes([own[0] ^ 0x55])

        def relayed(path):
            ack = frames.Frame(frames.ROUTE_FLOOD, frames.ACK, path_len=len(path), path=path, payload=os.urandom(4))
            since = len(self.hub.events())
            peer.send(ack, polite=True)  # as a real station would: B may be sending its advert
            rx = self.hub.wait_event(lambda e: e["ev"] == "rx" and e["from"] == PEER and e["to"] == B, since=since)
            self.assertEqual(rx["outcome"], "received")
            harness.zero_hop_barrier(self.hub, self.b, since)
            return any(harness.tx_frame(e).payload == ack.payload for e in self.hub.transmissions(since, B))

        cases = [("minimal", own * 3 + other, True), ("minimal", own * 4, False),
                 ("strict", other * 2, True), ("strict", other + own, False), ("off", own * 5, True)]
        try:
            for mode, path, want in cases:
                with self.subTest(mode=mode, path=path.hex()):
                    self.setting(self.b, "set loop.detect " + mode, "OK")
                    self.assertEqual(relayed(path), want)
        finally:
            self.setting(self.b, "set loop.detect off", "OK")


if __name__ == "__main__":
    harness.main()
