"""Text commands of a remote administrator through one relay: each is
acknowledged and answered; console-only and secret commands are refused, a
retry runs nothing, a guest gets nothing."""
import os
import re
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from peer import crypto, frames  # noqa: E402
from peer.client import text_of  # noqa: E402
from peer.relay_mesh import GUEST_PASSWORD, RELAY, TARGET, VERSION, RelayMeshCase, u32  # noqa: E402

harness.VT_SPEED = "max"


class TextCommands(RelayMeshCase):
    def command(self, c, text, **kw):
        ts = kw.pop("ts", None) or c.next_ts()
        acks, reply = c.text(text, ts=ts, **kw)
        self.assertEqual(len(acks), 1, "acknowledgements of %r" % text)
        self.assertIsNotNone(reply, "no reply to %r" % text)
        self.assertEqual((reply.frame.ptype, reply.frame.route, reply.frame.sender),
                         (frames.TEXT, frames.ROUTE_DIRECT, RELAY))
        # The timestamp first: our own text heard back would carry ours.
        self.assertNotEqual(u32(reply.data, 0), ts)
        self.assertTrue(self.hub.node_time() - 5 <= u32(reply.data, 0) <= self.hub.node_time() + 5)
        self.assertEqual(reply.data[4], 0x04)  # command data, attempt 0
        return text_of(reply)

    def test_remote_commands_run_and_reply(self):
        a = self.logged_in()
        self.assertEqual(self.command(a, "ver"), "%s (Build: 14 Aug 2026)" % VERSION)
        self.assertEqual(self.command(a, "get name"), "> Target")
        self.assertEqual(self.command(a, "set name Summit"), "OK")
        self.assertEqual(self.command(a, "get name"), "> Summit")
        self.assertEqual(self.target.console.request("get name"), "> Summit")
        self.command(a, "set name Target")
        relay = self.relay_pub[:4].hex().upper()
        self.assertRegex(self.command(a, "neighbors"), r"^%s:\d+:40$" % relay)  # SNR 10 dB in quarters

    def test_any_client_key_gets_the_reply_not_its_own_text(self):
        # The relay's copy of a client's text is addressed [target, client]:
        # a key that begins like the target's reads as addressed to itself.
        first = self.target_pub[0]
        for name, keys in (("other first byte", crypto.key_pair_where(lambda b: b != first)),
                           ("target's first byte", crypto.key_pair_where(lambda b: b == first))):
            with self.subTest(name):
                a = self.logged_in(keys=keys)
                self.assertEqual(self.command(a, "ver"), "%s (Build: 14 Aug 2026)" % VERSION)

    def test_console_only_and_secret_commands_are_refused(self):
        a = self.logged_in()
        self.assertEqual(self.command(a, "erase"), "Unknown command")
        self.assertEqual(self.command(a, "log"), "Unknown command")
        self.assertEqual(self.command(a, "get prv.key"), "??: prv.key")

    def test_a_retry_is_acknowledged_again_and_runs_nothing(self):
        a = self.logged_in()
        ts = a.next_ts()
        since = len(self.hub.events())
        self.assertEqual(self.command(a, "advert", ts=ts), "OK - Advert sent")
        # The relay passes the advert on at once: the retry must not meet it there.
        e, _ = harness.wait_advert(self.hub, self.target, RELAY, since)
        harness.wait_on_air_end(self.hub, e)
        since = len(self.hub.events())
        acks, reply = a.text("advert", ts=ts, attempt=1, want_reply=False)
        self.assertEqual(len(acks), 1)
        self.assertEqual(acks[0].data, crypto.ack_code(struct.pack("<I", ts) + b"\x01advert", a.pub))
        # the node's own zero-hop advert 1.5 s after a console command comes
        # after anything the retry could have started
        harness.zero_hop_barrier(self.hub, self.target, since)
        floods = [f for e, f in harness.adverts_of(self.hub, self.target, since, TARGET) if f.is_flood]
        self.assertEqual(floods, [])
        self.assertEqual([r for r in a.collect(lambda rs: False, 0.0) if r.kind == "text"], [])

    def test_a_guests_text_gets_nothing(self):
        a = self.logged_in()
        g = self.logged_in(GUEST_PASSWORD, on=a)
        ts = g.next_ts()
        head = struct.pack("<I", ts) + b"\x00ver"
        g.send_datagram(frames.TEXT, head, g.route)
        heard = self.assertSilentFor(g, lambda: self.command(a, "ver"))
        self.assertNotIn(crypto.ack_code(head, g.pub), [r.data for r in heard if r.kind == "ack"])


if __name__ == "__main__":
    harness.main()
