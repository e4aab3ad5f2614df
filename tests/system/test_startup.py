#!/usr/bin/python3
"""Start-up and the process's ways out: banner, identity, preferences across
a restart, reboot, erase and fatal configuration errors."""
import os
import re
import socket

import harness

SANITIZER_REPORT = re.compile(r"AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:")


class StartUp(harness.TestCase):
    def test_banner_marker_and_identity_that_persists(self):
        env = {"TESSRA_SIM_FIRMWARE": "fw-7", "QUORVEL_BOARD": '{"chip":"sx1262","max_dbm":22}'}
        n = self.sandbox.node(5, env=env)
        key = n.wait_ready()
        text = n.output.text
        self.assertTrue(text.startswith("serial: framed rpc v1\r\n") or "\nserial: framed rpc v1\r\n" in text, text)
        self.assertLess(text.index("serial: framed rpc v1"), text.index("Tessra: "))
        for line in ["Portduino is starting, VFS root at %s" % n.root, "board: quorvel SX1262",
                     "filesystem: %s" % n.root, "firmware: fw-7", "node: 5 at ?, ether ?",
                     "radio: sx1262, max 22 dBm at the connector, front end none"]:
            self.assertIn(line + "\n", text)
        self.assertRegex(text, r"Tessra: \S+\ncommit: \S+\nbuilt: \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\n")
        self.assertLess(text.index("radio: "), text.index("Repeater ID: "))
        self.assertEqual(len(n.read_file("/identity/_main.id")), 96)

        n.start()
        self.assertEqual(n.wait_ready(), key)

    def test_unreadable_identity_gives_a_new_key_that_persists(self):
        n = self.sandbox.node(1)
        old = n.wait_ready()
        n.stop()
        n.write_file("/identity/_main.id", b"\x01" * 40)  # cut short
        new = n.start().wait_ready()
        self.assertNotEqual(new, old)
        self.assertEqual(len(n.read_file("/identity/_main.id")), 96)
        self.assertEqual(n.start().wait_ready(), new)

    def test_reboot_ends_with_status_zero(self):
        n = self.sandbox.node(1)
        n.wait_ready()
        n.console.send("reboot\r")
        self.assertEqual(n.wait_exit(), 0)

    def test_erase_empties_the_root(self):
        n = self.sandbox.node(1)
        n.wait_ready()
        self.assertTrue(os.listdir(n.root))
        self.assertEqual(n.console.line("erase"), "File system erase: OK")
        self.assertEqual(os.listdir(n.root), [])
        self.assertIn("(Build: ", n.console.request("ver"))  # still running


class FatalConfiguration(harness.TestCase):
    def assertCleanFailure(self, n, stream, message):
        self.assertEqual(n.wait_exit(), 1)
        stream.wait_text(re.escape(message))
        self.assertNotRegex(n.errors.text, SANITIZER_REPORT)
        self.assertNotRegex(n.output.text, SANITIZER_REPORT)

    def test_bad_listener_setting(self):
        for value in ["localhost:7000", "7000", "::1:7000"]:
            with self.subTest(value=value):
                n = self.sandbox.node(1, env={"TESSRA_SERIAL_LISTEN": value})
                self.assertCleanFailure(n, n.output, "serial: TESSRA_SERIAL_LISTEN=%s is not addr:port\n" % value)

    def test_unreachable_ether(self):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))  # held, never answered
        self.addCleanup(s.close)
        ether = "127.0.0.1:%d" % s.getsockname()[1]
        n = self.sandbox.node(1, env={"QUORVEL_ETHER": ether})
        self.assertCleanFailure(n, n.errors, "[zorvic] could not open the link to the ether at %s\n" % ether)


class Preferences(harness.TestCase):
    def test_settings_survive_a_restart(self):
        n = self.sandbox.node(1)
        n.wait_ready()
        self.setting = lambda cmd, want: self.assertEqual(n.console.request(cmd), want)
        self.assertEqual(n.console.request("get radio"), "> 869.6179809,500,7,5")  # the seeded file
        for cmd, reply in [("set name Zed", "OK"), ("set flood.max 40", "OK"),
                           ("set repeat off", "OK - repeat is now OFF"), ("set loop.detect moderate", "OK")]:
            self.setting(cmd, reply)
        n.start()
        n.wait_ready()
        for key, value in [("name", "Zed"), ("flood.max", "40"), ("repeat", "off"), ("loop.detect", "moderate"),
                           ("radio", "869.6179809,500,7,5")]:
            self.assertEqual(n.console.request("get " + key), "> " + value, key)


if __name__ == "__main__":
    harness.main()
