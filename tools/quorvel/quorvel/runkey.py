"""The run key of a keyed hub (docs/ETHER.md, "Authenticated hub"): a file
of 64 hex digits and a newline, mode 0600, that only its path names; and the
envelope of a control command and its reply under it (HMAC-SHA-512-256,
libsodium's crypto_auth)."""
import hashlib
import hmac
import itertools
import os
import struct
import time

HEAD, MAC = 18, 32
CONTROL, REPLY = b"C", b"R"


def make(path):
    """Writes a new run key to path (0600, created anew); returns the path."""
    if os.path.exists(path):
        os.unlink(path)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    try:
        os.write(fd, os.urandom(32).hex().encode() + b"\n")
    finally:
        os.close(fd)
    return path


def load(path):
    with open(path, "rb") as f:
        return bytes.fromhex(f.read().decode().strip())


def _mac(key, direction, binding, data):
    return hmac.new(key, direction + struct.pack("<Q", binding) + data, hashlib.sha512).digest()[:MAC]


class Control:
    """Seals control commands for one keyed hub and opens its replies."""

    def __init__(self, key):
        self.key = key
        self._counter = itertools.count(1)

    def seal(self, text):
        """(datagram, counter): the command in its envelope, this instant's wall
        clock as its instance, so the hub takes it once and only while fresh."""
        counter = next(self._counter)
        data = b"ZA" + struct.pack("<QQ", time.time_ns(), counter) + text
        return data + _mac(self.key, CONTROL, 0, data), counter

    def open(self, datagram, counter):
        """The reply's text, or None when it is not the hub's answer to `counter`."""
        if len(datagram) < HEAD + MAC or datagram[:2] != b"ZA":
            return None
        body, mac = datagram[:-MAC], datagram[-MAC:]
        if not hmac.compare_digest(_mac(self.key, REPLY, counter, body), mac):
            return None
        if struct.unpack("<Q", body[10:18])[0] != counter:
            return None
        return body[HEAD:]
