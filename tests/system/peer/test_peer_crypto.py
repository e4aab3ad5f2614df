"""The peer's own cryptography and framing, checked against the library and
the hub where they can be."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from peer import crypto, frames, station  # noqa: E402


class PeerCrypto(unittest.TestCase):
    def test_montgomery_form_matches_x25519_of_the_same_scalar(self):
        # a·B in Edwards form maps to the u-coordinate X25519 gives for a
        for _ in range(20):
            k = crypto.KeyPair()
            self.assertEqual(crypto.ed25519_to_x25519(k.pub), k.x25519_public())

    def test_pair_secret_is_symmetric(self):
        a, b = crypto.KeyPair(), crypto.KeyPair()
        self.assertEqual(a.shared_secret(b.pub), b.shared_secret(a.pub))

    def test_framing_lengths_and_tamper(self):
        s = os.urandom(32)
        for n, framed_len in ((0, 2), (5, 18), (16, 18), (17, 34)):
            self.assertEqual(len(crypto.encrypt_then_mac(s, bytes(n))), framed_len)
        framed = crypto.encrypt_then_mac(s, b"hello")
        self.assertEqual(crypto.mac_then_decrypt(s, framed), b"hello" + bytes(11))
        bad = bytearray(framed)
        bad[5] ^= 1
        self.assertIsNone(crypto.mac_then_decrypt(s, bytes(bad)))
        self.assertIsNone(crypto.mac_then_decrypt(s, framed[:2]))

    def test_frame_codec(self):
        f = frames.Frame(frames.ROUTE_SCOPED_FLOOD, frames.TEXT, 0x42, b"\x01\x02\x03\x04", b"xy", (0x1234, 0))
        raw = f.encode()
        self.assertEqual(raw[:5], bytes([0x08, 0x34, 0x12, 0, 0]))
        g = frames.decode(raw)
        self.assertEqual((g.route, g.ptype, g.path_len, g.path, g.payload, g.codes),
                         (f.route, f.ptype, f.path_len, f.path, f.payload, f.codes))
        self.assertIsNone(frames.decode(bytes([0x05, 0xC1, 0])))

    def test_time_on_air_matches_the_hubs_figures(self):
        # as traced by zorvic-ether: 53 bytes at SF7/500 kHz, 5 bytes at SF8/62.5 kHz
        self.assertAlmostEqual(station.Modulation(bw=500.0, sf=7).time_on_air(53), 0.031808, places=6)
        self.assertAlmostEqual(station.Modulation(bw=62.5, sf=8).time_on_air(5), 0.222208, places=6)


if __name__ == "__main__":
    unittest.main()
