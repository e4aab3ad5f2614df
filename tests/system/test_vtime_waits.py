#!/usr/bin/python3
"""The harness's waits on a paced virtual-time hub follow the hub's clock:
while the clock is held in the middle of a frame, the frame has not ended
and the air is not quiet, however much wall-clock time goes by."""
import harness
from peer import frames, station

PEER = 1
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


if __name__ == "__main__":
    harness.main()
