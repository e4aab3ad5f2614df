#!/usr/bin/python3
"""A disk that refuses writes (a file-size limit below every file, SIGXFSZ
ignored): each save fails as the commands report it, the files stay whole
with their old content, and saving works again once the disk takes writes."""
import resource

import faultkit
import harness
from peer import client, crypto

harness.VT_SPEED = "max"

ACL_SAVE_DELAY = 5.0  # the node saves the access list this long after a change
FILES = ["/prefs.json", "/regions2", "/identity/_main.id", "/s_contacts"]


class FullDisk(harness.TestCase):
    def test_disk_that_refuses_writes(self):
        sandbox = faultkit.LimitedSandbox()
        self.addCleanup(sandbox.cleanup)
        hub = sandbox.hub()
        node = sandbox.node(1, hub, prefs=faultkit.admin_prefs("a0"))
        node.wait_ready()
        con = node.console
        self.assertEqual(con.request("region put eu"), "OK - (flood allowed)")
        self.assertEqual(con.request("region save"), "OK")
        self.assertEqual(con.request("set name Before"), "OK")
        admin = crypto.KeyPair()
        self.assertEqual(con.request("setperm %s 3" % admin.pub.hex()), "OK")
        harness.wait_for(lambda: faultkit.read_or_none(node, "/s_contacts"), timeout=ACL_SAVE_DELAY + 3,
                         what="the access list on file")
        before = {f: node.read_file(f) for f in FILES}
        old_key = node.public_key

        # Smaller than every file: each save must fail, whole.
        sandbox.file_limit = 64
        node.start()
        node.wait_ready()
        con = node.console
        station = faultkit.Traffic(hub, 20).station
        self.addCleanup(station.close)
        keys = crypto.key_pair_where(lambda b: b not in crypto.RESERVED_HASHES)  # one a node takes
        cases = [  # command, reply (the preference commands do not report a failed save)
            ("set name After", "OK"),
            ("password other", "password now: other"),
            ("set guest.password guest2", "OK"),
            ("region put us", "OK - (flood allowed)"),
            ("region save", "Err - save failed"),
            ("region default us", " default scope is now us"),
            ("set prv.key " + keys.prv.hex(), "OK, reboot to apply! New pubkey: " + keys.pub.hex().upper()),
        ]
        for command, reply in cases:
            with self.subTest(command=command.split(" ")[:2]):
                self.assertEqual(con.request(command), reply)
                self.assertEqual({f: node.read_file(f) for f in FILES}, before)
        c = client.Client(station, bytes.fromhex(old_key))
        logged = c.login("other", timeout=5)
        self.assertIsNotNone(logged, "the admin login works from memory")
        hub.pass_time(ACL_SAVE_DELAY + 1.0)  # past the access-list save
        self.assertEqual({f: node.read_file(f) for f in FILES}, before)
        self.assertEqual(faultkit.leftovers(node), [])

        # The disk takes writes again: the next save goes through.
        resource.prlimit(node.proc.pid, resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        self.assertEqual(con.request("setperm %s 3" % c.pub.hex()), "OK")
        harness.wait_for(lambda: c.pub in faultkit.contact_keys(node.read_file("/s_contacts")),
                         timeout=ACL_SAVE_DELAY + 3, what="the access list saved again")

        sandbox.file_limit = None
        node.start()
        node.wait_ready()
        self.assertEqual(node.public_key, old_key)
        self.assertEqual(node.console.request("get name"), "> Before")


if __name__ == "__main__":
    harness.main()
