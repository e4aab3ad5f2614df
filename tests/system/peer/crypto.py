"""Keys, shared secrets and the datagram framing.

Ed25519 keys come from a 32-byte seed; the node keeps the expanded form
(SHA-512 of the seed, first half clamped) and derives pair secrets by X25519
with that scalar against the peer's Ed25519 key mapped to Montgomery form.
The library has no such mapping, so it is done here: u = (1 + y) / (1 - y).
"""
import hashlib
import hmac
import os

from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

P = 2**255 - 19
BLOCK = 16
MAC_SIZE = 2


def ed25519_to_x25519(pub: bytes) -> bytes:
    y = int.from_bytes(pub, "little") & ((1 << 255) - 1)
    u = (1 + y) * pow((1 - y) % P, P - 2, P) % P
    return u.to_bytes(32, "little")


def clamp(scalar: bytes) -> bytes:
    b = bytearray(scalar)
    b[0] &= 0xF8
    b[31] &= 0x3F
    b[31] |= 0x40
    return bytes(b)


class KeyPair:
    """An Ed25519 identity with the expanded private key the node would store."""

    def __init__(self, seed: bytes = None):
        self.seed = seed if seed is not None else os.urandom(32)
        signer = Ed25519PrivateKey.from_private_bytes(self.seed)
        self.pub = signer.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        expanded = hashlib.sha512(self.seed).digest()
        self.prv = clamp(expanded[:32]) + expanded[32:]
        self._signer = signer

    def sign(self, message: bytes) -> bytes:
        return self._signer.sign(message)

    def x25519_public(self) -> bytes:
        """Montgomery form of our own key, as X25519 of the scalar gives it."""
        x = X25519PrivateKey.from_private_bytes(self.prv[:32])
        return x.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    def shared_secret(self, other_ed25519_pub: bytes) -> bytes:
        x = X25519PrivateKey.from_private_bytes(self.prv[:32])
        return x.exchange(X25519PublicKey.from_public_bytes(ed25519_to_x25519(other_ed25519_pub)))


# First bytes of a public key that a node refuses for its own identity.
RESERVED_HASHES = (0x00, 0xFF)


def key_pair_where(first_byte_ok) -> KeyPair:
    """A fresh key pair whose public key's first byte passes `first_byte_ok`."""
    while True:
        k = KeyPair()
        if first_byte_ok(k.pub[0]):
            return k


def _aes(secret: bytes):
    return Cipher(algorithms.AES(secret[:16]), modes.ECB())


def mac_of(secret: bytes, ciphertext: bytes) -> bytes:
    return hmac.new(secret, ciphertext, hashlib.sha256).digest()[:MAC_SIZE]


def encrypt_then_mac(secret: bytes, plain: bytes) -> bytes:
    padded = plain + bytes(-len(plain) % BLOCK)
    enc = _aes(secret).encryptor()
    ct = enc.update(padded) + enc.finalize()
    return mac_of(secret, ct) + ct


def mac_then_decrypt(secret: bytes, framed: bytes):
    """The plaintext with its zero fill, or None when the MAC does not match."""
    if len(framed) <= MAC_SIZE or (len(framed) - MAC_SIZE) % BLOCK:
        return None
    ct = framed[MAC_SIZE:]
    if not hmac.compare_digest(mac_of(secret, ct), framed[:MAC_SIZE]):
        return None
    dec = _aes(secret).decryptor()
    return dec.update(ct) + dec.finalize()


def ack_code(plain_head: bytes, sender_pub: bytes) -> bytes:
    """Acknowledgement of a text: SHA-256 over timestamp, type byte and text
    (no NUL), then the sender's key; the first four bytes as sent."""
    return hashlib.sha256(plain_head + sender_pub).digest()[:4]
