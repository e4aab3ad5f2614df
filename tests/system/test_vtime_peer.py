#!/usr/bin/python3
"""The test peer on a virtual-time hub, where datagrams go missing: a frame
the hub never got is sent again when the hub asks (SYNC), and one the peer
never got comes again after its next report. Either way the frame crosses
once and both stations are idle again, so the clock could go on."""
import time

import faultkit
import harness
from peer import frames, station

A, B = 1, 2
RADIO = station.Modulation(bw=500.0, sf=7)


class Lossy:
    """Loses the first datagram `pick(data)` chooses that a station sends
    (its socket) or takes in (its protocol-2 handler)."""

    def __init__(self, station_, pick, incoming=False):
        self.lost = []
        self._pick = pick
        if incoming:
            handle = station_._on_vt
            station_._on_vt = lambda data: None if self._loses(data) else handle(data)
        else:
            self._sock = station_._sock
            station_._sock = self

    def _loses(self, data):
        if not self.lost and self._pick(data):
            self.lost.append(data)
            return True
        return False

    def sendto(self, data, address):
        return len(data) if self._loses(data) else self._sock.sendto(data, address)

    def __getattr__(self, name):
        return getattr(self._sock, name)


def kind(t):
    return lambda data: data[2] == station.VERSION_VT and data[3] == t


class LostDatagrams(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.hub = self.sandbox.hub(extra_args=["--virtual-time", "--seed", "4", "--keepalive", "100"])
        self.a = station.Station(self.hub.port, A, RADIO)
        self.b = station.Station(self.hub.port, B, RADIO)
        for s in (self.a, self.b):
            self.addCleanup(s.close)
            self.assertTrue(s.virtual_time)
        self.inbox = self.b.listen()

    def cross(self, lossy):
        payload = b"\0\0" + self.id().encode()[-16:]
        self.a.send(frames.Frame(frames.ROUTE_FLOOD, frames.TEXT, 0, b"", payload))
        got = self.inbox.receive(time.monotonic() + harness.WAIT)
        self.assertIsNotNone(got, "the frame never reached B")
        self.assertEqual(got.payload, payload)
        self.assertEqual(len(lossy.lost), 1, "nothing was lost")
        def outcome_in():
            c = faultkit.counters(self.hub)
            return c if c["received"] else None
        c = harness.wait_for(outcome_in, what="B's outcome", seen=lambda: self.hub.control("counters"))
        self.assertEqual((c["tx"], c["received"], c["stations"], c["dropped"]), (1, 1, 2, 0))
        for s in (A, B):
            harness.wait_for(lambda: "idle %d yes" % s in self.hub.control("idle %d" % s), what="%d idle" % s)
        return c

    def test_a_frame_the_hub_never_got_is_sent_again(self):
        self.cross(Lossy(self.a, kind(station.TX)))

    def test_a_frame_the_peer_never_got_comes_again(self):
        self.assertGreater(self.cross(Lossy(self.b, kind(station.RX), incoming=True))["resends"], 0)


if __name__ == "__main__":
    harness.main()
