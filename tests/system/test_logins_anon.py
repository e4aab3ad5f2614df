"""The three anonymous queries of a repeater, through one relay: answered
only by a direct route and at most four times in 180 seconds."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from peer import frames  # noqa: E402
from peer.relay_mesh import GUEST_PASSWORD, RELAY, RelayMeshCase, u32  # noqa: E402

harness.VT_SPEED = "max"

REGIONS, OWNER, CLOCK = 1, 2, 3


class AnonymousQueries(RelayMeshCase):
    def test_five_within_180_seconds_get_four_and_a_flood_gets_none(self):
        c = self.new_client()
        marker = self.new_client(on=c)  # logins are not rate-limited

        c.send_anon(struct.pack("<I", c.next_ts()) + bytes([CLOCK, 0]))  # by flood
        self.assertSilentFor(c, lambda: marker.login(GUEST_PASSWORD))

        bodies = {REGIONS: b"*", OWNER: b"Target\nAnn", CLOCK: b"\x00"}  # forwarding is on
        for code in (REGIONS, OWNER, CLOCK, REGIONS):
            t0 = int(self.hub.node_time())
            ts = c.next_ts()
            r = c.anon_query(code, ts=ts, reply_path_len=0x01, reply_path=self.relay_pub[:1], route=self.via_relay)
            self.assertIsNotNone(r, "query %d unanswered" % code)
            # answered along the path the query supplied
            self.assertEqual((r.frame.ptype, r.frame.route, r.frame.sender), (frames.RESPONSE, frames.ROUTE_DIRECT, RELAY))
            self.assertEqual(u32(r.data, 0), ts)
            self.assertTrue(t0 - 1 <= u32(r.data, 4) <= self.hub.node_time() + 1)
            self.assertEqual(r.data[8:].rstrip(b"\0"), bodies[code].rstrip(b"\0"))
            if code == CLOCK:
                self.assertEqual(len(r.data), 16)  # 9 bytes and the zero fill

        c.send_anon(struct.pack("<I", c.next_ts()) + bytes([OWNER, 0x01]) + self.relay_pub[:1], self.via_relay)
        self.assertSilentFor(c, lambda: marker.login(GUEST_PASSWORD))


if __name__ == "__main__":
    harness.main()
