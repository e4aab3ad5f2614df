#!/usr/bin/python3
"""Three repeaters in a line on one hub (A hears B, B hears C, A and C do not
hear each other): flood relay, neighbours, discovery, the forwarding switch,
hop limits, the packet log and the statistics against the hub's trace."""
import json

import harness
from peer import frames

harness.VT_SPEED = "max"
A, B, C = 1, 2, 3


class Line(harness.SharedMeshCase):
    @classmethod
    def setUpMesh(cls):
        cls.hub = cls.sandbox.hub(topology=harness.LINE_TOPOLOGY)
        cls.started = cls.hub.node_time()
        cls.a, cls.b, cls.c = cls.sandbox.nodes(cls.hub, [A, B, C])
        # Every case runs on quiet air, after the start-up adverts.
        harness.wait_quiet_after_startup(cls.hub, [cls.a, cls.b, cls.c], cls.started)

    # --- helpers -------------------------------------------------------

    def adverts_of(self, owner, since=0, sender=None):
        return harness.adverts_of(self.hub, owner, since, sender)

    def wait_advert(self, owner, sender, since, hops=None):
        return harness.wait_advert(self.hub, owner, sender, since, hops)

    def flood_advert(self, owner):
        return harness.flood_advert(self.hub, owner)

    def barrier(self, node, since):
        harness.zero_hop_barrier(self.hub, node, since)

    def neighbours(self, node):
        reply = node.console.request("neighbors")
        return [] if reply == "-none-" else [ln.split(":")[0] for ln in reply.split("\n")]

    def wait_neighbours(self, node, expected, timeout=harness.WAIT):
        want = sorted(n.public_key[:8] for n in expected)
        return harness.wait_for(lambda: sorted(self.neighbours(node)) == want, timeout,
                                what="neighbours of %s to be %s" % (node.name, want),
                                seen=lambda: node.console.request("neighbors"))

    def wait_reception(self, station, tx):
        """Waits until `station` reports its reception of traced transmission `tx`."""
        return self.hub.wait_event(lambda e: e["ev"] == "rx" and e["id"] == tx["id"] and e["to"] == station)

    def setting(self, node, command, reply):
        self.assertEqual(node.console.request(command), reply)

    def flood_heard_back(self, reset):
        """Floods A's advert until B has heard C's relay of it; returns the
        trace index from before the flood. On a loaded host B can be slow
        back to receiving after its own relay (the trace then shows it not
        listening): `reset()` undoes the attempt before the next."""
        for attempt in range(3):
            since = self.flood_advert(self.a)
            relayed = self.wait_advert(self.a, C, since)[0]
            if self.wait_reception(B, relayed)["outcome"] == "received" or attempt == 2:
                return since
            harness.wait_quiet(self.hub)
            reset()

    # --- tests ---------------------------------------------------------

    def test_flood_advert_reaches_c_through_b(self):
        since = self.flood_advert(self.a)
        e, f = self.wait_advert(self.a, B, since)
        self.assertEqual(f.path.hex(), self.b.hash)
        self.assertEqual(f.route, frames.ROUTE_FLOOD)
        rx = self.hub.wait_event(lambda x: x["ev"] == "rx" and x["id"] == e["id"] and x["to"] == C)
        self.assertEqual(rx["outcome"], "received")
        _, f3 = self.wait_advert(self.a, C, since)
        self.assertEqual(f3.path.hex(), self.b.hash + self.c.hash)
        self.assertNotIn(self.a.public_key[:8], self.neighbours(self.c))

    def test_zero_hop_adverts_fill_direct_neighbours(self):
        for n in (self.a, self.b, self.c):
            self.setting(n, "neighbor.remove ", "OK")
        for n in (self.a, self.b, self.c):  # one at a time: no collisions at B
            self.barrier(n, len(self.hub.events()))
        self.wait_neighbours(self.a, [self.b])
        self.wait_neighbours(self.b, [self.a, self.c])
        self.wait_neighbours(self.c, [self.b])
        line = self.b.console.request("neighbors").split("\n")[0]
        self.assertRegex(line, r"^[0-9A-F]{8}:\d+:-?\d+$")

    def test_discovery_finds_direct_neighbours(self):
        self.setting(self.b, "neighbor.remove ", "OK")  # an empty prefix clears the table
        self.assertEqual(self.neighbours(self.b), [])
        self.setting(self.b, "discover.neighbors now", "Err - discover.neighbors has no options")
        # A and C answer at once, and so at the same time, unless their relay
        # delay is random; even then they may meet, so B may ask again.
        for n in (self.a, self.c):
            self.setting(n, "set txdelay 2", "OK")
        try:
            for attempt in range(3):
                self.setting(self.b, "discover.neighbors", "OK - Discover sent")
                try:
                    self.wait_neighbours(self.b, [self.a, self.c], timeout=3)
                    break
                except harness.WaitTimeout:
                    if attempt == 2:
                        raise
        finally:
            for n in (self.a, self.c):
                self.setting(n, "set txdelay 0", "OK")

    def test_repeat_off_stops_the_relay(self):
        self.setting(self.b, "set repeat off", "OK - repeat is now OFF")
        try:
            since = self.flood_advert(self.a)
            self.barrier(self.b, since)
            self.assertEqual(self.adverts_of(self.a, since, B), [])
        finally:
            self.setting(self.b, "set repeat on", "OK - repeat is now ON")
        since = self.flood_advert(self.a)
        self.wait_advert(self.a, B, since)

    def test_advert_hop_limit(self):
        # C hears A's advert after one relay: refused at a limit of 1, relayed at 2.
        for limit, relayed in ((1, False), (2, True)):
            with self.subTest(limit=limit):
                self.setting(self.c, "set flood.max.advert %d" % limit, "OK")
                since = self.flood_advert(self.a)
                self.wait_advert(self.a, B, since)
                self.barrier(self.c, since)
                self.assertEqual(bool(self.adverts_of(self.a, since, C)), relayed)
        self.setting(self.c, "set flood.max.advert 8", "OK")

    def test_unscoped_hop_limit(self):
        self.setting(self.c, "set flood.max.unscoped 1", "OK")
        try:
            since = self.flood_advert(self.a)
            self.wait_advert(self.a, B, since)
            self.barrier(self.c, since)
            self.assertEqual(self.adverts_of(self.a, since, C), [])
        finally:
            self.setting(self.c, "set flood.max.unscoped 64", "OK")

    def test_packet_log_between_start_and_stop(self):
        harness.wait_quiet(self.hub)
        self.setting(self.b, "log start", "   logging on")
        self.flood_heard_back(lambda: self.setting(self.b, "log erase", "   log erased"))  # B got A's, relayed, heard C's
        # A console line that comes with a frame is served before the frame
        # is logged: stop only once B has logged all three.
        def log():
            try:
                return self.b.read_file("/packet_log").decode()
            except FileNotFoundError:
                return ""
        harness.wait_for(lambda: log().count("\n") >= 3, what="B's log of the flood", seen=log)
        self.setting(self.b, "log stop", "   logging off")
        logged = self.b.read_file("/packet_log").decode()
        stamp = r"\d\d:\d\d:\d\d - \d{1,2}/\d{1,2}/\d{4} U"
        rx = r"%s: RX, len=\d+ \(type=4, route=F, payload_len=\d+\) SNR=-?\d+ RSSI=-?\d+ score=\d+\n" % stamp
        tx = r"%s: TX, len=\d+ \(type=4, route=F, payload_len=\d+\)\n" % stamp
        self.assertRegex(logged, "^" + rx + tx + rx + "$")

        since = self.flood_advert(self.a)
        self.wait_reception(B, self.wait_advert(self.a, C, since)[0])
        self.assertEqual(self.b.read_file("/packet_log").decode(), logged)

    def test_statistics_match_the_trace(self):
        harness.wait_quiet(self.hub)
        self.setting(self.b, "clear stats", "(OK - stats reset)")
        since = self.flood_heard_back(lambda: self.setting(self.b, "clear stats", "(OK - stats reset)"))
        # Receptions of this case's frames only: a late line of an earlier
        # frame may still come in.
        ours = lambda: {e["id"] for e in self.hub.transmissions(since)}
        hub_rx = lambda: [e for e in self.hub.events()[since:] if e["ev"] == "rx" and e["to"] == B
                          and e["outcome"] == "received" and e["id"] in ours()]
        harness.wait_for(lambda: len(hub_rx()) == 2, what="B's two receptions")
        sent = self.hub.transmissions(since, B)

        # A console request that comes with a frame is served before the
        # frame is counted: ask until both receptions are.
        def counted():
            p = json.loads(self.b.console.request("stats-packets"))
            return p if p["recv"] >= 2 else None
        packets = harness.wait_for(counted, what="B counting its two receptions",
                                   seen=lambda: self.b.console.request("stats-packets"))
        self.assertEqual(packets, {"recv": 2, "sent": len(sent), "flood_tx": len(sent), "direct_tx": 0,
                                   "flood_rx": 2, "direct_rx": 0, "recv_errors": 0})
        radio = json.loads(self.b.console.request("stats-radio"))
        last = hub_rx()[-1]
        self.assertAlmostEqual(radio["last_rssi"], last["rssi"], delta=1.0)
        self.assertAlmostEqual(radio["last_snr"], last["snr"], delta=0.5)
        core = json.loads(self.b.console.request("stats-core"))
        self.assertEqual(core["battery_mv"], 4200)
        self.assertEqual((core["errors"], core["queue_len"]), (0, 0))
        self.assertLessEqual(core["uptime_secs"], self.hub.node_time() - self.started + 1)
        self.assertGreaterEqual(core["uptime_secs"], 16)


if __name__ == "__main__":
    harness.main()
