"""The ether hub in virtual time, driven by peers that speak wire protocol 2:
the clock paused for the expected stations, grants, deliveries at the close
of an instant, resends after a lost datagram, refusing version 1, dropping a
silent station."""
import json
import os
import socket
import struct
import unittest

import harness

MOD = struct.pack("<IIBBBbHHI", 869618000, 500000, 7, 5, 0x04, 14, 16, 0x1424, 0)
NO_WORK = 2**64 - 1


def header(version, typ, station):
    return b"ZE" + bytes([version, typ]) + struct.pack("<I", station)


class Peer:
    """One station of protocol 2 that reports and obeys by hand."""

    def __init__(self, port, station):
        self.hub = ("127.0.0.1", port)
        self.id = station
        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        self.s.settimeout(harness.WAIT)
        self.report = 0
        self.up = 0
        self.down = 0

    def send(self, data):
        self.s.sendto(data, self.hub)

    def recv(self, want=None):
        while True:
            data, _ = self.s.recvfrom(1024)
            if want is None or data[3] in want:
                return data

    def hello(self):
        self.send(header(2, 1, self.id))
        w = self.recv({2})
        floor, keepalive, now, seed = struct.unpack_from("<hHQQ", w, 8)
        return now, seed

    def tx(self, instant, payload, seq=None):
        if seq is None:
            self.up += 1
            seq = self.up
        self.send(header(2, 3, self.id) + struct.pack("<IQ", seq, instant) + MOD + bytes([len(payload)]) + payload)

    def idle(self, until, down=None, up=None):
        self.report += 1
        self.send(header(2, 8, self.id) + struct.pack(
            "<IIIQQ", self.report, self.up if up is None else up, self.down if down is None else down, 0, until))

    def take(self, want):
        """The next GRANT (9) or RX (4), acknowledged; returns (type, seq, instant, message)."""
        m = self.recv(want)
        seq, instant = struct.unpack_from("<IQ", m, 8)
        self.down = max(self.down, seq)
        return m[3], seq, instant, m

    def silent(self, timeout=0.3):
        self.s.settimeout(timeout)
        try:
            m = self.s.recvfrom(1024)[0]
            return m if m[3] in (4, 9) else None
        except socket.timeout:
            return None
        finally:
            self.s.settimeout(harness.WAIT)


class VirtualHub(harness.TestCase):
    def start(self, *extra):
        d = self.sandbox.subdir("hub")
        self.trace = os.path.join(d, "trace.jsonl")
        port_file = os.path.join(d, "port")
        self.errors = harness.Text()
        self.sandbox.spawn([harness.program("zorvic-ether"), "--port", "0", "--port-file", port_file,
                            "--trace", self.trace, "--keepalive", "100", "--virtual-time", *extra],
                           harness.clean_env(d), harness.Text(), self.errors)
        self.port = int(harness.wait_for(lambda: harness._read_file(port_file), what="port file").strip())

    def peer(self, station):
        p = Peer(self.port, station)
        self.addCleanup(p.s.close)
        return p

    def control(self, cmd):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            s.settimeout(2)
            s.sendto(cmd.encode(), ("127.0.0.1", self.port))
            return s.recvfrom(4096)[0].decode()

    def events(self):
        with open(self.trace) as f:
            return [json.loads(line) for line in f if line.strip()]

    def test_clock_grants_and_deliveries(self):
        self.start("--seed", "7", "--expect", "2")
        a, b = self.peer(1), self.peer(2)
        now, seed_a = a.hello()
        self.assertEqual(now, 0)
        a.idle(1000)
        self.assertIsNone(a.silent(), "paused until two stations registered")
        self.assertIn("paused", self.control("clock"))
        _, seed_b = b.hello()
        self.assertNotEqual(seed_a, seed_b, "each chip its own seed")
        b.idle(1000)
        for p in (a, b):  # both due at 1000 µs: granted together
            typ, seq, instant, _ = p.take({9})
            self.assertEqual((typ, instant), (9, 1000))
        self.assertIn("idle 1 no", self.control("idle 1"))
        # a transmits at 1000 and is idle; the frame waits until b is idle too.
        a.tx(1000, b"\x11\x22")
        a.idle(900000)
        self.assertIsNone(b.silent(0.2), "no delivery while b is busy")
        self.assertIn("idle 1 yes", self.control("idle 1"))
        self.assertTrue(self.control("idle 9").startswith("error"))
        b.idle(500000)
        typ, seq, instant, m = b.take({4})
        self.assertEqual(instant, 1000)
        tx_id, sender = struct.unpack_from("<II", m, 20)
        self.assertEqual(sender, 1)
        self.assertIsNone(a.silent(0.2), "b must report again before the clock moves")
        b.idle(500000)
        typ, seq, instant, _ = b.take({9})
        self.assertEqual(instant, 500000)
        self.assertIn("clock 500000", self.control("clock"))
        b.idle(NO_WORK)
        a.take({9})
        a.idle(NO_WORK)
        tx = [e for e in self.events() if e["ev"] == "tx"]
        self.assertEqual([(e["vt"], e["from"], e["hex"]) for e in tx], [(1000, 1, "1122")])

    def test_lost_datagrams_are_resent(self):
        self.start("--seed", "1")
        a = self.peer(1)
        a.hello()
        a.idle(10)
        a.take({9})
        # The hub never got TX 1: an idle report claiming it is answered with SYNC.
        a.up = 1
        a.idle(20)
        sync = a.recv({10})
        down_sent, up_received, instant = struct.unpack_from("<IIQ", sync, 8)
        self.assertEqual((up_received, instant), (0, 10))
        a.tx(10, b"\x01", seq=1)
        a.idle(20)
        a.take({9})
        # A lost grant: the report that has not seen it gets it again.
        a.idle(30)
        _, seq, instant, _ = a.take({9})
        saved = a.down
        a.down = seq - 1  # as if that grant never arrived
        # A first report behind the hub may cross the grant on its way: no resend yet.
        a.idle(30)
        self.assertIsNone(a.silent())
        # The station's repeated report, still without the grant and more than
        # 200 ms after it went out: now it comes again.
        a.idle(30)
        again = a.recv({9})
        self.assertEqual(struct.unpack_from("<IQ", again, 8), (seq, instant))
        a.down = saved
        self.assertIn("resends 1", self.control("counters"))

    def test_version_1_refused_and_silent_station_dropped(self):
        self.start("--seed", "3")
        old = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(old.close)
        old.settimeout(2)
        old.sendto(header(1, 1, 9), ("127.0.0.1", self.port))
        answer = old.recvfrom(1024)[0]
        self.assertEqual(answer[:4], b"ZE\x02\x0b")
        self.assertIn(b"wire protocol 1 is refused", answer)
        harness.wait_for(lambda: "station 9" in self.errors.text, what="refusal on stderr")
        a, b = self.peer(1), self.peer(2)
        a.hello()
        b.hello()
        a.idle(5000)
        b.idle(1000)
        b.take({9})
        # b dies here; a keeps saying HELLO and goes on once b is dropped (5 x 100 ms).
        def granted():
            a.send(header(2, 1, 1))
            m = a.silent(0.05)
            return m is not None and m[3] == 9
        harness.wait_for(granted, timeout=5, what="the grant after the drop")
        harness.wait_for(lambda: "station 2 silent" in self.errors.text, what="the drop on stderr",
                         seen=lambda: self.errors.text)
        self.assertIn("dropped 1", self.control("counters"))


if __name__ == "__main__":
    unittest.main()
