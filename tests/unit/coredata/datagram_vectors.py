#!/usr/bin/python3
# Known answers for the datagram framing, from python3-cryptography and
# hashlib alone (nothing of the node's code): run it to re-derive the bytes
# copied into utils_test.cpp and the engine's datagram_frame_test.cpp.
#
#   framing: 2-byte HMAC-SHA-256 (whole 32-byte secret) over the ciphertext,
#            then AES-128-ECB (first 16 secret bytes) of the zero-filled text.
#   frame:   header, path-length byte, destination hash, source hash, framing,
#            keyed with X25519 over the Ed25519 keys converted to Montgomery u.
import hashlib

from cryptography.hazmat.primitives import hashes, hmac, serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

P = 2**255 - 19


def encrypt_then_mac(secret, plain):
    padded = plain + bytes(-len(plain) % 16)
    enc = Cipher(algorithms.AES(secret[:16]), modes.ECB()).encryptor()
    ct = enc.update(padded) + enc.finalize()
    h = hmac.HMAC(secret, hashes.SHA256())
    h.update(ct)
    return h.finalize()[:2] + ct


def expanded_key(seed):
    k = bytearray(hashlib.sha512(seed).digest())
    k[0] &= 0xF8
    k[31] &= 0x3F
    k[31] |= 0x40
    return bytes(k)


def public_key(seed):
    return Ed25519PrivateKey.from_private_bytes(seed).public_key().public_bytes(
        serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def montgomery_u(ed_pub):
    y = int.from_bytes(ed_pub, "little") & ((1 << 255) - 1)
    return ((1 + y) * pow(1 - y, P - 2, P) % P).to_bytes(32, "little")


def shared_secret(prv, other_pub):
    mine = X25519PrivateKey.from_private_bytes(prv[:32])
    return mine.exchange(X25519PublicKey.from_public_bytes(montgomery_u(other_pub)))


def show(name, b):
    print(f"{name} ({len(b)}): {b.hex()}")


# Framing alone: the two halves of the secret differ, so a MAC keyed with the
# AES half only, or a cipher keyed with the wrong half, gives other bytes.
secret = bytes(range(0x00, 0x20))
plain = b"framed datagram, 2 blocks"
show("framing secret", secret)
show("framing plaintext", plain)
show("encryptThenMAC", encrypt_then_mac(secret, plain))

# A text command from A to B, flooded with no path yet: as B would hear it.
seed_a = bytes.fromhex("a1" * 16 + "5e" * 16)
seed_b = bytes.fromhex("b2" * 16 + "6f" * 16)
prv_a, prv_b = expanded_key(seed_a), expanded_key(seed_b)
pub_a, pub_b = public_key(seed_a), public_key(seed_b)
s = shared_secret(prv_a, pub_b)
assert s == shared_secret(prv_b, pub_a)
timestamp = 1766000123
text = b"set name relay-7"
plain = timestamp.to_bytes(4, "little") + bytes([0x00]) + text  # plain text, attempt 0
header = (2 << 2) | 1  # PAYLOAD_TEXT, ROUTE_FLOOD
frame = bytes([header, 0x00, pub_b[0], pub_a[0]]) + encrypt_then_mac(s, plain)
show("A prv_key", prv_a)
show("A pub_key", pub_a)
show("B prv_key", prv_b)
show("B pub_key", pub_b)
show("shared secret", s)
show("text plaintext", plain)
show("frame", frame)
