"""A node's framed console: framed requests with their replies, and the
node's unframed text (echo, start-up lines) written to a log. The bytes
travel over a TCP connection (`Console`) or over a stream that something
else carries, such as a host agent's pipe (`StreamConsole`)."""
import socket
import threading
import time

MAGIC = b"\xf5\x53\x47\x01"


class ConsoleError(Exception):
    pass


class StreamConsole:
    """The framed protocol over any byte stream: `send(bytes)` writes to the
    node; whoever reads the node's output hands it to `feed`, and `end` once
    the stream is gone."""

    def __init__(self, send, text_log=None, label="console"):
        self._send = send
        self.label = label
        self._cv = threading.Condition()
        self._replies = {}
        self._pending = bytearray()
        self._log = text_log
        self._next = 0
        self._lock = threading.Lock()     # one request at a time
        self.closed = False

    def feed(self, data):
        with self._cv:
            self._pending += data
            self._split()
            self._cv.notify_all()

    def end(self):
        with self._cv:
            self.closed = True
            self._cv.notify_all()

    def _split(self):
        p = self._pending
        text = bytearray()
        while p:
            i = p.find(MAGIC[:1])
            if i < 0:
                text += p
                del p[:]
                break
            text += p[:i]
            del p[:i]
            if not MAGIC.startswith(bytes(p[:4])):
                text += p[:1]
                del p[:1]
                continue
            if len(p) < 7:
                break
            n = (p[5] << 8) | p[6]
            if len(p) < 7 + n:
                break
            self._replies[p[4]] = bytes(p[7:7 + n]).decode("utf-8", "replace")
            del p[:7 + n]
        if text and self._log:
            self._log.write(bytes(text))
            self._log.flush()

    def request(self, command, timeout=10.0):
        """Runs one console command as a framed request; returns the reply."""
        with self._lock:
            rid = self.ask(command)
            reply = self.reply(rid, timeout)
            if reply is None:
                raise ConsoleError("no reply to %r within %.1f s" % (command, timeout))
            return reply

    def ask(self, command):
        """Sends a framed request without waiting; its id for `reply`. Only
        for a caller that has the console to itself (start-up)."""
        data = command.encode("utf-8")
        if len(data) > 4096:
            raise ConsoleError("a command is at most 4096 bytes")
        self._next = self._next % 255 + 1
        rid = self._next
        with self._cv:
            self._replies.pop(rid, None)
        try:
            self._send(MAGIC + bytes([rid, len(data) >> 8, len(data) & 0xFF]) + data)
        except OSError as e:
            raise ConsoleError("%s: %s" % (self.label, e.strerror or e))
        return rid

    def reply(self, rid, timeout):
        """The reply to request `rid`, None when none came within `timeout`
        (0: only look)."""
        end = time.monotonic() + timeout
        with self._cv:
            while rid not in self._replies:
                if self.closed:
                    raise ConsoleError("%s closed" % self.label)
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cv.wait(left)
            return self._replies.pop(rid)

    def close(self):
        self.end()


class Console(StreamConsole):
    """The console of a node that listens on TCP."""

    def __init__(self, port, text_log=None, host="127.0.0.1"):
        self.address = (host, port)
        self._sock = socket.create_connection(self.address, timeout=1.0)
        self._sock.settimeout(None)
        self._sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        super().__init__(self._sock.sendall, text_log, "console at port %d" % port)
        threading.Thread(target=self._read, name="console:%d" % port, daemon=True).start()

    def _read(self):
        while True:
            try:
                data = self._sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                return self.end()
            self.feed(data)

    def close(self):
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()
