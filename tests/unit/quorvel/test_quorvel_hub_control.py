#!/usr/bin/python3
"""The workbench's control link to the hub: a lost answer to a query is asked
again within the timeout; a command that changes the hub is sent once."""
import os
import socket
import sys
import threading
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
from quorvel import mesh  # noqa: E402


class LossyHub:
    """Answers every datagram but the first with "ok <text>"."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.got = []
        self.done = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.done:
            try:
                data, peer = self.sock.recvfrom(600)
            except socket.timeout:
                continue
            self.got.append(data.decode())
            if len(self.got) > 1:
                self.sock.sendto(b"ok " + data, peer)

    def close(self):
        self.done = True
        self.thread.join()
        self.sock.close()


class HubControl(unittest.TestCase):
    def setUp(self):
        self.fake = LossyHub()
        self.addCleanup(self.fake.close)
        self.hub = object.__new__(mesh.Hub)     # no run directory: only the link is under test
        self.hub.mesh = type("RunStub", (), {"hub_bind": None})()
        self.hub.key, self.hub.port = None, self.fake.sock.getsockname()[1]

    def test_a_query_whose_answer_is_lost_is_asked_again(self):
        self.assertEqual(self.hub.control("clock", timeout=1.5), "ok clock")
        self.assertEqual(self.fake.got, ["clock", "clock"])

    def test_a_change_is_sent_once(self):
        with self.assertRaises(mesh.MeshError):
            self.hub.control("hold", timeout=0.3)
        self.assertEqual(self.fake.got, ["hold"])


if __name__ == "__main__":
    unittest.main()
