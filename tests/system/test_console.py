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

    def reply(self, text):
        return "  -> %s\r\n" % text

    def typed(self, data, want):
        """Types `data`, then a "ver" line; the console must show `want` and
        then the "ver" line with its reply, nothing else."""
        start = self.con.mark()
        tail = "ver\r\n" + self.reply(self.ver)
        self.con.send(data + "ver\r")
        self.con.wait_text(re.escape(tail), start)
        self.assertEqual(self.con.text[start:], want + tail)

    def test_line_endings(self):
        empty = self.con.request("")
        cases = [
            ("CR LF", "board\r\n", "board\r\n" + self.reply("quorvel SX1262")),
            ("LF only", "\n\n\n", ""),
            ("CR alone", "\r", "\r\n" + (self.reply(empty) if empty else "")),
        ]
        for name, data, want in cases:
            with self.subTest(name):
                self.typed(data, want)

    def test_lines_sent_together_run_at_once(self):
        # Each line ends a turn; the lines after it must not wait for the
        # idle bound (5 s), since no further input comes to wake the node.
        start = self.con.mark()
        self.con.send("board\r" * 4 + "ver\r")
        want = ("board\r\n" + self.reply("quorvel SX1262")) * 4 + "ver\r\n" + self.reply(self.ver)
        self.con.wait_text(re.escape(want) + "$", start, timeout=3)

    def test_line_split_over_several_turns(self):
        start = self.con.mark()
        for part in ("ve", "r"):
            self.con.send(part)
            self.con.wait_text(re.escape(part) + "$", start)
        self.con.send("\r")
        self.con.wait_text(re.escape(self.reply(self.ver)), start)
        self.assertEqual(self.con.text[start:], "ver\r\n" + self.reply(self.ver))

    def test_full_buffer_ends_the_line(self):
        unknown = self.con.request("y" * 158)
        # 158 characters and CR: one 158-character command.
        self.typed("y" * 158 + "\r", "y" * 158 + "\r\n" + self.reply(unknown))
        # 200 characters without CR: the first 158 run, the 159th is echoed
        # and dropped, the rest starts the next line.
        rest = "ver" + "z" * 38
        start = self.con.mark()
        self.con.send("y" * 158 + "X" + rest)
        want = "y" * 158 + "X\n" + self.reply(unknown) + rest
        self.con.wait_text(re.escape(want) + "$", start)
        self.con.send("\r")
        want += "\r\n" + self.reply(self.con.request(rest))
        self.con.wait_text(re.escape(want) + "$", start)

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
        self.assertRegex(n.wait_ready(), r"^[0-9A-F]{64}$")
        con = n.console
        self.assertEqual(con.line("board"), "quorvel SX1262")
        self.assertEqual(con.request("board"), "quorvel SX1262")
        # The banner is standard output's, not the console client's.
        self.assertNotIn("Tessra: ", con.text)
        self.assertIn("Tessra: ", n.output.text)
        self.assertIn("serial: listening on 127.0.0.1:%d\n" % n.tcp_port, n.output.text)
        # A new client starts afresh and is served.
        con2 = n.connect()
        self.assertEqual(con2.request("board"), "quorvel SX1262")
        self.assertTrue(re.search(r"\(Build: ", con2.line("ver")))


if __name__ == "__main__":
    harness.main()
