"""Client logins to a repeater through one relay, as an independent peer
speaks them, and the access list on file and over a restart."""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from peer import frames  # noqa: E402
from peer.relay_mesh import ADMIN_PASSWORD, GUEST_PASSWORD, RELAY, RelayMeshCase, u32  # noqa: E402

harness.VT_SPEED = "max"

RECORD = 136


def contacts(node):
    try:
        data = node.read_file("/s_contacts")
    except FileNotFoundError:
        return []
    assert len(data) % RECORD == 0, "the access list file is whole records"
    return [data[i:i + RECORD] for i in range(0, len(data), RECORD)]


def record_of(node, client):
    return next((r for r in contacts(node) if r[:32] == client.pub), None)


class Logins(RelayMeshCase):
    def check_login_reply(self, reply, admin, t0, t1):
        d = reply.data
        self.assertGreaterEqual(len(d), 13)
        self.assertTrue(t0 - 1 <= u32(d, 0) <= t1 + 5, "node clock %d outside [%d, %d]" % (u32(d, 0), t0, t1))
        self.assertEqual(d[4:6], b"\0\0")
        self.assertEqual(d[6], 1 if admin else 0)
        self.assertEqual(d[7], 3 if admin else 0)
        self.assertEqual(d[12], 2)
        self.assertEqual(d[13:], bytes(len(d) - 13))  # the zero fill

    def login_admin(self, c):
        r = c.login(ADMIN_PASSWORD)
        self.assertIsNotNone(r)
        return r

    def test_admin_login_is_saved_about_five_seconds_later(self):
        c = self.new_client()
        t0 = self.hub.node_time()
        r = self.login_admin(c)
        t1 = self.hub.node_time()
        self.assertEqual((r.frame.ptype, r.frame.route, r.frame.sender), (frames.PATH, frames.ROUTE_FLOOD, RELAY))
        self.assertEqual(r.frame.path, self.relay_pub[:1])  # flooded by the target, relayed once
        self.assertEqual((r.returned.path_len, r.returned.path), (0x01, self.relay_pub[:1]))
        self.assertEqual(r.returned.extra_type, frames.RESPONSE)
        self.check_login_reply(r, True, int(t0), int(t1) + 1)

        rec = harness.wait_for(lambda: record_of(self.target, c), timeout=10, what="the saved record")
        waited = self.hub.node_time() - t1
        self.assertTrue(3.5 < waited < 8.0, "saved %.1f s after the reply" % waited)
        self.assertEqual(rec[32], 3)
        self.assertEqual(rec[37:39], b"\0\0")
        self.assertEqual(rec[39], 0xFF)  # a flood login leaves no path
        self.assertEqual(rec[104:136], c.secret)  # the node derived our secret
        saved = contacts(self.target)
        self.assertEqual(len({r[:32] for r in saved}), len(saved))
        self.assertEqual([r[32] & 3 for r in saved], [3] * len(saved))  # administrators only

    def test_guest_login_never_reaches_the_file(self):
        g = self.new_client()
        t0 = self.hub.node_time()
        r = g.login(GUEST_PASSWORD)
        self.assertIsNotNone(r)
        self.check_login_reply(r, False, int(t0), int(self.hub.node_time()) + 1)
        a = self.new_client()
        self.login_admin(a)  # saves the list again
        harness.wait_for(lambda: record_of(self.target, a), timeout=10, what="the admin's record")
        self.assertIsNone(record_of(self.target, g))

    def test_wrong_password_and_replayed_timestamp_get_no_reply(self):
        c = self.new_client()
        marker = self.new_client(on=c)
        c.send_anon(struct.pack("<I", c.next_ts()) + b"Sesame")
        self.assertSilentFor(c, lambda: marker.login(GUEST_PASSWORD))

        ts = c.next_ts()
        self.assertIsNotNone(c.login(GUEST_PASSWORD, ts=ts))
        c.send_anon(struct.pack("<I", ts) + GUEST_PASSWORD.encode())
        self.assertSilentFor(c, lambda: marker.login(GUEST_PASSWORD))

    def test_key_only_login_keeps_the_role(self):
        c = self.new_client()
        self.login_admin(c)
        r = c.login("", ts=1)  # a known key: no replay check, role kept
        self.assertIsNotNone(r)
        self.assertEqual((r.data[6], r.data[7]), (1, 3))

    def test_flood_login_forgets_the_path_that_direct_logins_use(self):
        c = self.logged_in()
        r = c.login("", route=c.route)
        self.assertEqual((r.frame.ptype, r.frame.route, r.frame.sender),
                         (frames.RESPONSE, frames.ROUTE_DIRECT, RELAY))
        self.assertEqual(r.frame.path, b"")  # the relay took its hash off

        r = c.login("")  # by flood
        self.assertEqual((r.frame.ptype, r.frame.route), (frames.PATH, frames.ROUTE_FLOOD))

        r = c.login("", route=c.route)  # no path known any more: flooded back
        self.assertEqual((r.frame.ptype, r.frame.route), (frames.RESPONSE, frames.ROUTE_FLOOD))

    def test_console_lists_and_removes_logged_in_clients(self):
        a = self.logged_in(ADMIN_PASSWORD)
        g = self.logged_in(GUEST_PASSWORD, on=a)
        console = self.target.console
        start = console.mark()
        self.assertEqual(console.line("get acl"), "")
        listing = console.wait_text(r"ACL:\r?\n.*?" + a.pub.hex().upper(), since=start).group(0)
        self.assertIn("03 " + a.pub.hex().upper(), listing)
        self.assertNotIn(g.pub.hex().upper(), console.text[start:])  # permissions 0 are not listed

        self.assertEqual(console.line("setperm %s 0" % a.pub[:4].hex()), "OK")
        a.send_datagram(frames.REQUEST, struct.pack("<I", a.next_ts()) + b"\x07", a.route)
        self.assertSilentFor(a, lambda: g.request(7))


class AccessListRestart(RelayMeshCase):
    def test_saved_clients_return_and_accept_any_timestamp_above_zero(self):
        a = self.logged_in(ADMIN_PASSWORD)
        g = self.logged_in(GUEST_PASSWORD, on=a)
        harness.wait_for(lambda: record_of(self.target, a), timeout=10, what="the admin's record")
        self.assertEqual(record_of(self.target, a)[39], 0x01)  # the path it returned

        self.target.start()
        self.target.wait_ready()
        r = a.request(7, ts=1)
        self.assertIsNotNone(r, "no answer after the restart")
        self.assertEqual(r.frame.route, frames.ROUTE_DIRECT)  # the stored path came back too

        g.send_datagram(frames.REQUEST, struct.pack("<I", g.next_ts()) + b"\x07", g.route)
        self.assertSilentFor(g, lambda: a.request(7))  # the guest must log in again


if __name__ == "__main__":
    harness.main()
