#!/usr/bin/python3
"""The harness's waits on a paced virtual-time hub follow the hub's clock:
while the clock is held in the middle of a frame, the frame has not ended
and the air is not quiet, however much wall-clock time goes by. On a driven
clock (full speed, moved only by the waits) a node and a peer give the same
run twice, whatever the host's pace between the steps."""
import time

import harness
from peer import frames, station

PEER = 1
NODE = 2
RADIO = station.Modulation(bw=500.0, sf=7)


class WaitsOnTheHubsClock(harness.TestCase):
    def test_a_frame_held_on_the_air_is_neither_ended_nor_quiet(self):
        hub = self.sandbox.hub()
        self.assertTrue(hub.virtual, "needs TESSRA_VIRTUAL_TIME")
        peer = station.Station(hub.port, PEER, RADIO)
        self.addCleanup(peer.close)
        start = hub.clock_us() + 300000
        # The clock stops 1 ms into the frame, which lasts some 20 ms.
        hub.control("at %d" % (start + 1000))
        peer.send(frames.Frame(frames.ROUTE_FLOOD, frames.TEXT, 0, b"", b"\0\0held on the air"), at=start)
        tx = hub.wait_event(lambda e: e["ev"] == "tx" and e["from"] == PEER)
        self.assertEqual(tx["vt"], start)
        self.assertGreater(tx["airtime_us"], 1000 + 5000)
        harness.wait_for(lambda: " held" in hub.control("clock"), what="the held clock")
        # Well past the frame's end by the wall clock.
        with self.assertRaises(harness.WaitTimeout):
            harness.wait_on_air_end(hub, tx, timeout=0.3)
        with self.assertRaises(harness.WaitTimeout):
            harness.wait_quiet(hub, quiet=0.05, timeout=0.3)
        hub.control("release")
        harness.wait_on_air_end(hub, tx)
        harness.wait_quiet(hub, quiet=0.05)
        self.assertGreater(hub.clock_us(), tx["vt"] + tx["airtime_us"] + 50000)


class DrivenClock(harness.TestCase):
    def setUp(self):
        super().setUp()
        speed, harness.VT_SPEED = harness.VT_SPEED, "max"
        self.addCleanup(setattr, harness, "VT_SPEED", speed)

    def run_once(self, pause):
        box = harness.Sandbox()
        self.addCleanup(box.cleanup)
        hub = box.hub()
        self.assertTrue(hub.driven, "needs TESSRA_VIRTUAL_TIME")
        node = box.node(NODE, hub)
        node.wait_ready()
        peer = station.Station(hub.port, PEER, RADIO)
        self.addCleanup(peer.close)
        held = hub.clock_us()
        time.sleep(pause)           # the host's time moves no held clock
        self.assertEqual(hub.clock_us(), held)
        self.assertEqual(node.console.request("advert"), "OK - Advert sent")
        tx = hub.wait_event(lambda e: e["ev"] == "tx" and e["from"] == NODE)
        harness.wait_on_air_end(hub, tx)
        time.sleep(pause)
        # Flooded, so the peer's send returns once the node's relay is heard.
        peer.send(frames.Frame(frames.ROUTE_FLOOD, frames.ACK, 0, b"", b"\1\2\3\4"), polite=True)
        harness.wait_quiet(hub)
        return [(e["vt"], e["ev"], e["from"], e.get("to"), e.get("outcome"), e.get("airtime_us"))
                for e in hub.events()]

    def test_one_seed_one_run_whatever_the_hosts_pace(self):
        one, two = self.run_once(0.0), self.run_once(0.3)
        self.assertEqual(one, two)
        self.assertEqual([(e[1], e[2]) for e in one if e[1] == "tx"], [("tx", NODE), ("tx", PEER), ("tx", NODE)])


if __name__ == "__main__":
    harness.main()
