#!/usr/bin/python3
"""The console: line assembly, echo and replies as text, the same commands
as framed requests, and both over the TCP listener."""
import re

import harness


class TextConsole(harness.SharedMeshCase):
    @classmethod
    def setUpMesh(cls):
        cls.node = cls.sandbox.node(1)
        cls.node.wait_ready()
        cls.con = cls.node.console
        cls.ver = cls.con.request("ver")

    def typed(self, data):
        """Console text produced by typing `data` (a framed request marks the end)."""
        start = self.con.mark()
        self.con.send(data)
        self.con.request("")
        return self.con.text[start:]

    def test_line_endings(self):
        reply = "  -> %s\r\n" % self.ver
        empty = self.con.request("")
        cases = [
            ("CR LF", "ver\r\n", "ver\r\n" + reply),
            ("LF only", "\n\n\n", ""),
            ("CR alone", "\r", "\r\n" + ("  -> %s\r\n" % empty if empty else "")),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.assertEqual(self.typed(data), want)
        # The LF after a CR is dropped without echo on the next turn.
        self.assertEqual(self.typed("\n"), "")

    def test_line_split_over_several_turns(self):
        self.assertEqual(self.typed("ve"), "ve")
        self.assertEqual(self.typed("r"), "r")
        self.assertEqual(self.typed("\r"), "\r\n  -> %s\r\n" % self.ver)

    def test_full_buffer_ends_the_line(self):
        unknown = self.con.request("y" * 158)
        # 158 characters and CR: one 158-character command.
        self.assertEqual(self.typed("y" * 158 + "\r"), "y" * 158 + "\r\n  -> %s\r\n" % unknown)
        # 200 characters without CR: the first 158 run, the 159th is dropped
        # (after its echo), the rest starts the next line.
        rest = "ver" + "z" * 38
        out = self.typed("y" * 158 + "X" + rest)
        self.assertEqual(out, "y" * 158 + "X\r\n  -> %s\r\n" % unknown + rest)
        self.assertEqual(self.typed("\r"), "\r\n  -> %s\r\n" % self.con.request(rest))

    def test_framed_request_is_not_echoed(self):
        start = self.con.mark()
        self.con.send(self.con.frame(7, "board\r\n"))
        self.assertEqual(self.con.wait_frame(7), "quorvel SX1262")
        self.assertEqual(self.con.line("board"), "quorvel SX1262")
        self.assertEqual(self.con.text[start:], "board\r\n  -> quorvel SX1262\r\n")

    def test_framed_requests_in_order_and_too_long(self):
        self.con.send(self.con.frame(1, "board") + self.con.frame(2, "ver"))
        self.assertEqual(self.con.wait_frame(1), "quorvel SX1262")
        self.assertEqual(self.con.wait_frame(2), self.ver)
        self.assertEqual(self.con.request("x" * 4097), "rpc: command over 4096 bytes")

    def test_version_reply(self):
        self.assertRegex(self.ver, r"^v\d+\.\d+\.\d+ \(Build: .+\)$")


class TcpConsole(harness.TestCase):
    def test_text_and_frames_over_tcp(self):
        n = self.sandbox.node(2, console="tcp")
        n.wait_ready()
        con = n.console
        self.assertEqual(con.line("board"), "quorvel SX1262")
        self.assertEqual(con.request("board"), "quorvel SX1262")
        # Start-up text went to no client; only this client's traffic is here.
        self.assertNotIn("Repeater ID", con.text)
        self.assertNotIn("Tessra: ", con.text)
        self.assertIn("serial: listening on 127.0.0.1:%d\n" % n.tcp_port, n.output.text)
        # A new client starts afresh and is served.
        con2 = n.connect()
        self.assertEqual(con2.request("board"), "quorvel SX1262")
        self.assertTrue(re.search(r"\(Build: ", con2.line("ver")))


if __name__ == "__main__":
    harness.main()
