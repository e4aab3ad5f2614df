#!/usr/bin/python3
"""The workbench's envelope against libsodium's crypto_auth on this machine
(what the hub and the chip library compute), and its reading of key files."""
import ctypes
import ctypes.util
import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
from quorvel import auth  # noqa: E402


def sodium_auth(key, data):
    lib = ctypes.CDLL(ctypes.util.find_library("sodium") or "libsodium.so.23")
    assert lib.sodium_init() >= 0
    out = ctypes.create_string_buffer(32)
    lib.crypto_auth_hmacsha512256(out, data, ctypes.c_ulonglong(len(data)), key)
    return out.raw


class Envelope(unittest.TestCase):
    def test_mac_is_libsodiums_crypto_auth(self):
        key = bytes(range(7, 39))
        for inner in (b"", b"ZE\x01\x01\x07\x00\x00\x00", b"list", os.urandom(512)):
            with self.subTest(len=len(inner)):
                sealed = auth.seal(key, auth.DOWN, 0x1122334455667788, 5, 9, inner)
                prefix = b"D" + (0x1122334455667788).to_bytes(8, "little")
                self.assertEqual(sealed[-32:], sodium_auth(key, prefix + sealed[:-32]))
                self.assertEqual(auth.unseal(key, auth.DOWN, 0x1122334455667788, sealed), (5, 9, inner))
                self.assertIsNone(auth.unseal(key, auth.UP, 0x1122334455667788, sealed))
                self.assertIsNone(auth.unseal(key, auth.DOWN, 0x1122334455667789, sealed))


class KeyFile(unittest.TestCase):
    def test_only_a_private_file_of_32_hex_bytes(self):
        with tempfile.TemporaryDirectory() as d:
            made = os.path.join(d, "made.key")
            key = auth.make_key_file(made)
            self.assertEqual(os.stat(made).st_mode & 0o777, 0o600)
            self.assertEqual(auth.load_key(made), key)
            with self.assertRaises(FileExistsError):
                auth.make_key_file(made)
            for what, text, mode, error in [
                    ("world readable", "ab" * 32 + "\n", 0o644, "mode 0644"),
                    ("short", "ab" * 31 + "\n", 0o600, "not a 32-byte key"),
                    ("not hex", "zz" * 32 + "\n", 0o600, "not a 32-byte key")]:
                with self.subTest(what):
                    path = os.path.join(d, what)
                    with open(path, "w") as f:
                        f.write(text)
                    os.chmod(path, mode)
                    with self.assertRaisesRegex(auth.KeyFileError, error):
                        auth.load_key(path)


if __name__ == "__main__":
    unittest.main()
