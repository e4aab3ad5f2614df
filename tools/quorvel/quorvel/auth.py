"""A keyed ether (docs/ETHER.md, "Authenticated hub"): the run key file, the
envelope every datagram travels in, a station's sessions, and control
commands with their sealed replies. HMAC-SHA-512 cut to 32 bytes is
libsodium's crypto_auth, which the hub and the chip library use.

    offset 0  'Z' 'A'
    offset 2  u64 sender instance
    offset 10 u64 counter
    offset 18 the inner datagram
    last 32   MAC of: direction byte, u64 binding, every byte before the MAC
"""
import hashlib
import hmac
import os
import secrets
import socket
import stat
import struct
import threading
import time

ENV = "QUORVEL_ETHER_KEY_FILE"      # only the key file's path travels in the environment
KEY_BYTES = 32
MAGIC = b"ZA"
HEAD, MAC = 18, 32
OVERHEAD = HEAD + MAC
UP, DOWN, CONTROL, REPLY = b"U", b"D", b"C", b"R"
WINDOW_NS = 30 * 10**9              # hosts' clocks must agree within this
_HELLO, _WELCOME, _REFUSED = 1, 2, 11
_U64 = struct.Struct("<Q")


class KeyFileError(ValueError):
    pass


def make_key_file(path):
    """A fresh run key in a new file, private from its creation; returns the key."""
    key = secrets.token_bytes(KEY_BYTES)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o600)
    try:
        os.write(fd, (key.hex() + "\n").encode())
    finally:
        os.close(fd)
    return key


def load_key(path):
    """The run key of a file as the hub and the chip library take it: 64 hex
    digits and a newline, a regular file of this user's that no one else may read."""
    where = "key file %s: " % path
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
    except OSError as e:
        raise KeyFileError(where + e.strerror)
    try:
        st = os.fstat(fd)
        if not stat.S_ISREG(st.st_mode):
            raise KeyFileError(where + "not a regular file")
        if st.st_uid != os.geteuid():
            raise KeyFileError(where + "owned by uid %d, not by this user" % st.st_uid)
        if st.st_mode & 0o077:
            raise KeyFileError(where + "mode %04o lets others read it (it must be 0600)" % (st.st_mode & 0o7777))
        text = os.read(fd, 2 * KEY_BYTES + 2)
    finally:
        os.close(fd)
    if len(text) == 2 * KEY_BYTES + 1 and text.endswith(b"\n"):
        text = text[:-1]
    try:
        if len(text) != 2 * KEY_BYTES:
            raise ValueError
        return bytes.fromhex(text.decode("ascii"))
    except ValueError:
        raise KeyFileError(where + "not a 32-byte key (64 hex digits and a newline)")


def key_from_env(env=None):
    """The run key named by QUORVEL_ETHER_KEY_FILE, None when it names none."""
    path = (os.environ if env is None else env).get(ENV)
    return load_key(path) if path else None


def mac(key, direction, binding, data):
    return hmac.new(key, direction + _U64.pack(binding) + data, hashlib.sha512).digest()[:MAC]


def seal(key, direction, binding, instance, counter, inner):
    head = MAGIC + _U64.pack(instance) + _U64.pack(counter) + inner
    return head + mac(key, direction, binding, head)


def unseal(key, direction, binding, data):
    """(instance, counter, inner) of an envelope whose MAC holds, else None."""
    if len(data) < OVERHEAD or data[:2] != MAGIC:
        return None
    if not hmac.compare_digest(mac(key, direction, binding, data[:-MAC]), data[-MAC:]):
        return None
    return _U64.unpack_from(data, 2)[0], _U64.unpack_from(data, 10)[0], data[HEAD:-MAC]


class Window:
    """The last 64 counters of one sender: each passes once."""

    def __init__(self):
        self.top = self.seen = 0

    def fresh(self, counter):
        if counter == 0:
            return False
        if counter > self.top:
            return True
        back = self.top - counter
        return back < 64 and not (self.seen >> back) & 1

    def mark(self, counter):
        if counter > self.top:
            shift = counter - self.top
            self.seen = ((self.seen << shift) & (2**64 - 1) if shift < 64 else 0) | 1
            self.top = counter
        elif self.top - counter < 64:
            self.seen |= 1 << (self.top - counter)


class Session:
    """A station's side, as the chip library has it: a session from its first
    HELLO, a new one after two HELLOs in a row go unanswered; each datagram
    from the hub taken once, for this station, and a new hub only in an
    answer to HELLO (WELCOME, or a virtual-time hub's REFUSED)."""

    def __init__(self, key, station):
        self.key, self.station = key, station
        self.instance = self.sent = self.unanswered = self.hub = 0
        self.rejected = 0
        self._down = Window()
        self._lock = threading.Lock()

    def _renew(self):
        self.instance = max(time.time_ns(), self.instance + 1)
        self.sent = self.hub = 0
        self._down = Window()

    def seal(self, inner):
        with self._lock:
            if len(inner) >= 8 and inner[:1] == b"Z" and inner[3] == _HELLO:
                if not self.instance or self.unanswered >= 2:
                    self._renew()
                    self.unanswered = 0
                self.unanswered += 1
            elif not self.instance:
                self._renew()
            self.sent += 1
            return seal(self.key, UP, 0, self.instance, self.sent, inner)

    def open(self, data):
        with self._lock:
            got = unseal(self.key, DOWN, self.instance, data) if self.instance else None
            if got is not None:
                instance, counter, inner = got
                ours = len(inner) >= 8 and struct.unpack_from("<I", inner, 4)[0] == self.station
                welcome = ours and inner[3] in (_WELCOME, _REFUSED)     # the answers to HELLO
                if not ours:
                    got = None
                elif instance == self.hub:
                    got = got if self._down.fresh(counter) else None
                elif welcome and instance > self.hub and counter:
                    self.hub, self._down = instance, Window()
                else:
                    got = None
            if got is None:
                self.rejected += 1
                return None
            self._down.mark(counter)
            if welcome:
                self.unanswered = 0
            return inner


class SealedSocket:
    """A station's UDP socket on a keyed ether: sendto seals, recv and
    recvfrom return only what opens (the rest is counted in
    `session.rejected` and dropped); everything else is the socket's."""

    def __init__(self, sock, key, station):
        self._sock = sock
        self.session = Session(key, station)

    def __getattr__(self, name):
        return getattr(self._sock, name)

    def sendto(self, data, address):
        return self._sock.sendto(self.session.seal(bytes(data)), address)

    def recvfrom(self, size):
        timeout = self._sock.gettimeout()
        try:
            return _recv_opened(self._sock, size, self.session.open)
        finally:
            self._sock.settimeout(timeout)

    def recv(self, size):
        return self.recvfrom(size)[0]


def _recv_opened(sock, size, open_fn):
    """(open_fn(datagram), sender) of the first datagram open_fn opens (not
    None) within the socket's timeout; those it refuses are dropped. The
    socket's timeout is left shortened."""
    timeout = sock.gettimeout()
    end = None if timeout is None else time.monotonic() + timeout
    while True:
        data, address = sock.recvfrom(size + OVERHEAD)
        inner = open_fn(data)
        if inner is not None:
            return inner, address
        if end is not None:
            left = end - time.monotonic()
            if left <= 0:
                raise socket.timeout("timed out")
            sock.settimeout(left)


def station_socket(sock, key, station):
    """`sock` itself on an unkeyed ether (key None), else sealed for `station`."""
    return sock if key is None else SealedSocket(sock, key, station)


def control(key, command, hub, timeout=2.0, size=65536, source=None):
    """One control command to the hub at `hub` (host, port) and its reply
    (bytes), sealed when there is a key; socket.timeout when none comes.
    source: the address to send from (the kernel's choice by default)."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        if source:
            s.bind((source, 0))
        s.settimeout(timeout)
        if key is None:
            s.sendto(command, hub)
            return s.recvfrom(size)[0]
        nonce = secrets.randbits(64)
        s.sendto(seal(key, CONTROL, 0, time.time_ns(), nonce, command), hub)

        def reply(data):
            got = unseal(key, REPLY, nonce, data)
            return got[2] if got is not None and got[1] == nonce else None
        return _recv_opened(s, size, reply)[0]
