"""Requests of logged-in clients to a repeater through one relay: status
record against the hub's trace, telemetry, neighbours, access list, owner."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from peer import crypto, frames  # noqa: E402
from peer.relay_mesh import (ADMIN_PASSWORD, GUEST_PASSWORD, RELAY, TARGET, VERSION,  # noqa: E402
                             RelayMeshCase, u32)

harness.VT_SPEED = "max"

STATUS, TELEMETRY, ACCESS_LIST, NEIGHBOURS, OWNER = 1, 3, 5, 6, 7
STATUS_FIELDS = "<HHhhIIIIIIIIHhHHII"
DEFAULT_SNR = 10  # the hub's default link
# Repeaters the target hears directly, in the order they advertise, with the SNR of their link.
ADVERTISERS = [(31, 9), (32, 2), (33, 6), (34, 4), (35, 8)]


class Requests(RelayMeshCase):
    target_log = True

    @classmethod
    def setUpMesh(cls):
        super().setUpMesh()
        cls.neighbour_keys = {}
        heard = cls.hub.node_time()  # the relay's advert is just out
        for sid, snr in ADVERTISERS:
            # each a heard time of its own, in whole seconds
            harness.wait_for(lambda: cls.hub.node_time() > heard + 1.1, what="the next second")
            cls.hub.control("link %d %d snr %d" % (sid, TARGET, snr))
            s = cls.new_station(sid)
            keys = crypto.KeyPair()
            payload = frames.advert_payload(keys, int(cls.hub.node_time()), frames.repeater_app_data("R%d" % sid))
            since = len(cls.hub.events())
            s.send(frames.Frame(frames.ROUTE_DIRECT, frames.ADVERT, 0, b"", payload), polite=True)
            cls.hub.wait_event(lambda e: e["ev"] == "rx" and e["from"] == sid and e["to"] == TARGET
                               and e["outcome"] == "received", since=since)
            cls.neighbour_keys[sid] = keys.pub
            heard = cls.hub.node_time()
        cls.neighbour_keys[RELAY] = cls.relay_pub

    def test_status_record_matches_the_trace(self):
        c = self.logged_in()
        # A send whose end the node saw too late (a loaded host) is on the
        # air but abandoned, as the node logs it.
        abandoned = self.target.read_file("/packet_log").count(b": TX FAIL!")
        r = c.request(STATUS)
        self.assertIsNotNone(r)
        d = r.data
        self.assertEqual(len(d), 64)  # 60 bytes and the zero fill
        self.assertEqual(d[60:], bytes(4))
        (batt, queue, _noise, rssi, recv, sent, _air, up, sent_flood, sent_direct, recv_flood, recv_direct,
         _errs, snr, _ddups, _fdups, _rx_air, _recv_errors) = struct.unpack_from(STATUS_FIELDS, d, 4)

        # The reply reached the client at its start; the hub traces it at its end.
        self.hub.wait_event(lambda e: e["ev"] == "tx" and e["from"] == TARGET
                            and harness.tx_frame(e).payload == r.frame.payload, what="the reply's record")
        events = self.hub.events()
        request = c.sent[-1]
        req_id = max(e["id"] for e in events if e["ev"] == "tx" and e["from"] == RELAY
                     and harness.tx_frame(e).payload == request.payload)
        reply_id = min(e["id"] for e in events if e["ev"] == "tx" and e["from"] == TARGET
                       and harness.tx_frame(e).payload == r.frame.payload)
        self.assertEqual(sent, len([e for e in events if e["ev"] == "tx" and e["from"] == TARGET
                                    and e["id"] < reply_id]) - abandoned)
        self.assertEqual(recv, len([e for e in events if e["ev"] == "rx" and e["to"] == TARGET
                                    and e["outcome"] == "received" and e["id"] <= req_id]))
        self.assertEqual(sent_flood + sent_direct, sent)
        self.assertEqual(recv_flood + recv_direct, recv)
        self.assertEqual(batt, 4200)
        self.assertEqual(queue, 0)
        self.assertEqual((rssi, snr), (-80, DEFAULT_SNR * 4))  # the request came from the relay
        self.assertTrue(0 <= up <= self.hub.node_time() - self.target_started + 1)

    def test_telemetry_is_the_voltage_in_hundredths(self):
        for password in (ADMIN_PASSWORD, GUEST_PASSWORD):
            c = self.logged_in(password)
            r = c.request(TELEMETRY, b"\x00")
            self.assertIsNotNone(r)
            self.assertEqual(r.data[4:8], bytes([0x01, 0x74, 0x01, 0xA3]))  # channel 1, voltage, 419
            self.assertEqual(r.data[8:], bytes(8))

    def neighbours(self, c, count, offset, order, prefix):
        r = c.request(NEIGHBOURS, struct.pack("<BBHBB", 0, count, offset, order, prefix))
        self.assertIsNotNone(r)
        d = r.data
        known, n = struct.unpack_from("<hH", d, 4)
        size = min(prefix, 32) + 5
        entries = []
        for i in range(n):
            e = d[8 + i * size:8 + (i + 1) * size]
            entries.append((e[:size - 5], u32(e, size - 5), struct.unpack("b", e[-1:])[0]))
        self.assertEqual(d[8 + n * size:].rstrip(b"\0"), b"")
        return known, entries

    def test_neighbours_by_count_offset_order_and_prefix(self):
        c = self.logged_in(GUEST_PASSWORD)
        snr = dict(ADVERTISERS)
        snr[RELAY] = DEFAULT_SNR
        recent_first = [sid for sid, _ in reversed(ADVERTISERS)] + [RELAY]
        strongest_first = sorted(snr, key=lambda s: -snr[s])

        def prefixes(sids, n):
            return [self.neighbour_keys[s][:n] for s in sids]

        cases = [  # count, offset, order, prefix length, expected stations
            (255, 0, 0, 6, recent_first),
            (255, 0, 1, 6, list(reversed(recent_first))),
            (255, 0, 2, 6, strongest_first),
            (255, 0, 3, 6, list(reversed(strongest_first))),
            (2, 1, 0, 4, recent_first[1:3]),
            (255, 0, 0, 32, recent_first[:3]),  # 3 x 37 bytes: a fourth would pass 130
            (255, 0, 0, 40, recent_first[:3]),  # counts as 32
            (255, 6, 0, 6, []),
        ]
        for count, offset, order, prefix, sids in cases:
            known, entries = self.neighbours(c, count, offset, order, prefix)
            self.assertEqual(known, 6)
            self.assertEqual([e[0] for e in entries], prefixes(sids, min(prefix, 32)), (count, offset, order, prefix))
            self.assertEqual([e[2] for e in entries], [snr[s] * 4 for s in sids])
            for _, heard_ago, _ in entries:
                self.assertTrue(0 <= heard_ago <= self.hub.node_time() - self.target_started + 1)

        c.send_datagram(frames.REQUEST, struct.pack("<I", c.next_ts()) + bytes([NEIGHBOURS, 1, 5, 0, 0, 0, 6]), c.route)
        self.assertSilentFor(c, lambda: c.request(OWNER))

    def test_access_list_for_admins_only(self):
        a = self.logged_in(ADMIN_PASSWORD)
        g = self.logged_in(GUEST_PASSWORD, on=a)
        r = a.request(ACCESS_LIST, b"\x00\x00")
        self.assertIsNotNone(r)
        body = r.data[4:].rstrip(b"\0")
        self.assertEqual(len(body) % 7, 0)
        listed = [(body[i:i + 6], body[i + 6]) for i in range(0, len(body), 7)]
        self.assertIn((a.pub[:6], 3), listed)
        self.assertNotIn(g.pub[:6], [k for k, _ in listed])  # permissions 0 are not listed

        g.send_datagram(frames.REQUEST, struct.pack("<I", g.next_ts()) + bytes([ACCESS_LIST, 0, 0]), g.route)
        self.assertSilentFor(g, lambda: a.request(OWNER))

    def test_owner_text_and_unknown_code(self):
        c = self.logged_in(GUEST_PASSWORD)
        r = c.request(OWNER)
        self.assertEqual(r.data[4:].rstrip(b"\0"), ("%s\nTarget\nAnn" % VERSION).encode())
        quiet = self.logged_in(GUEST_PASSWORD, on=c)
        quiet.send_datagram(frames.REQUEST, struct.pack("<I", quiet.next_ts()) + b"\x02", quiet.route)
        self.assertSilentFor(quiet, lambda: c.request(OWNER))


if __name__ == "__main__":
    harness.main()
