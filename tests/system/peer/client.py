"""A client of one repeater: logins, anonymous queries, requests and text
commands, with the replies decoded."""
import os
import struct
import time
from dataclasses import dataclass

from . import crypto, frames
from .frames import Frame


@dataclass
class Reply:
    kind: str          # "response", "text" or "ack"
    data: bytes        # decrypted plaintext (zero fill included) or the ack code
    frame: Frame       # as received
    returned: frames.ReturnedPath = None  # when it came inside a returned path


class Client:
    def __init__(self, station, node_pub: bytes, keys: crypto.KeyPair = None, lost=None):
        self.station = station
        # lost(frame): whether the frame is known never to have reached the
        # node; such a login, query, request or text goes once more (with a
        # new timestamp) when it got no answer and the caller chose none.
        self.lost = lost
        self.inbox = station.listen()
        self.node = node_pub
        self.keys = keys or crypto.KeyPair()
        self.secret = self.keys.shared_secret(node_pub)
        # (path-length byte, path) for sending direct to the node; None: flood
        self.route = None
        self.sent = []  # frames put on the air, oldest first
        # Payloads we sent: a relay's copy of our own datagram is laid out
        # [node, us], which passes the address check when the two keys share
        # their first byte, and the symmetric secret opens it.
        self._own = set()
        self._ts = int(self._now())

    def _now(self) -> float:
        """The nodes' clock: on a driven hub the epoch plus its virtual time."""
        driver = getattr(self.station, "_driver", None)
        return driver.node_time() if driver is not None else time.time()

    @property
    def pub(self) -> bytes:
        return self.keys.pub

    def next_ts(self) -> int:
        self._ts = max(self._ts + 1, int(self._now()))
        return self._ts

    # Sending.

    def _frame(self, ptype: int, payload: bytes, route) -> Frame:
        if route is None:
            return Frame(frames.ROUTE_FLOOD, ptype, 0, b"", payload)
        path_len, path = route
        return Frame(frames.ROUTE_DIRECT, ptype, path_len, path, payload)

    def send_anon(self, plain: bytes, route=None, secret: bytes = None):
        framed = crypto.encrypt_then_mac(secret or self.secret, plain)
        self._send(self._frame(frames.ANON_REQUEST, frames.anon_request(self.node, self.pub, framed), route))

    def send_datagram(self, ptype: int, plain: bytes, route=None):
        framed = crypto.encrypt_then_mac(self.secret, plain)
        self._send(self._frame(ptype, frames.peer_datagram(self.node, self.pub, framed), route))

    def _send(self, frame: Frame):
        self.sent.append(frame)
        self._own.add(frame.payload)
        self.station.send(frame, polite=True)

    def send_returned_path(self, path_len: int, path: bytes, route=None):
        """Tells the node the path on which it reaches us."""
        self.send_datagram(frames.PATH, frames.returned_path_plain(path_len, path, filler=os.urandom(4)), route)

    # Receiving.

    def decode(self, f: Frame):
        if f.ptype == frames.ACK and len(f.payload) >= 4:
            return Reply("ack", f.payload[:4], f)
        if f.ptype not in (frames.RESPONSE, frames.TEXT, frames.PATH) or len(f.payload) < 2:
            return None
        if f.payload[0] != self.pub[0] or f.payload[1] != self.node[0] or f.payload in self._own:
            return None
        plain = crypto.mac_then_decrypt(self.secret, f.payload[2:])
        if plain is None:
            return None
        if f.ptype == frames.PATH:
            rp = frames.parse_returned_path(plain)
            if rp is None:
                return None
            kind = {frames.RESPONSE: "response", frames.TEXT: "text"}.get(rp.extra_type, "path")
            return Reply(kind, rp.extra, f, rp)
        return Reply("response" if f.ptype == frames.RESPONSE else "text", plain, f)

    def collect(self, until, timeout: float) -> list:
        """Replies received until `until(replies)` holds or the timeout ends."""
        deadline = self.inbox.deadline(timeout)
        got = []
        while not until(got):
            f = self.inbox.receive(deadline)
            if f is None:
                break
            r = self.decode(f)
            if r is not None:
                got.append(r)
        return got

    def wait(self, pred, timeout: float):
        got = self.collect(lambda rs: any(pred(r) for r in rs), timeout)
        return next((r for r in got if pred(r)), None)

    # Conversations.

    def _again(self, ts, attempt):
        """Whether an unanswered attempt goes once more (see `lost`)."""
        return ts is None and attempt == 0 and self.lost is not None and self.lost(self.sent[-1])

    def login(self, password: str, ts: int = None, route=None, timeout: float = 5.0):
        for attempt in range(2):
            t = ts if ts is not None else self.next_ts()
            self.send_anon(struct.pack("<I", t) + password.encode(), route)
            r = self.wait(lambda r: r.kind == "response", timeout)
            if r is not None or not self._again(ts, attempt):
                return r

    def adopt(self, reply: Reply):
        """After a reply inside a returned path: use its path to reach the node
        and tell the node the path the reply came on."""
        self.route = (reply.returned.path_len, reply.returned.path)
        self.send_returned_path(reply.frame.path_len, reply.frame.path, self.route)

    def anon_query(self, code: int, ts: int = None, reply_path_len: int = 0, reply_path: bytes = b"",
                   route=(0, b""), timeout: float = 5.0, extra: bytes = None):
        body = bytes([code, reply_path_len]) + reply_path if extra is None else extra
        for attempt in range(2):
            t = ts if ts is not None else self.next_ts()
            self.send_anon(struct.pack("<I", t) + body, route)
            r = self.wait(lambda r: r.kind == "response" and r.data[:4] == struct.pack("<I", t), timeout)
            if r is not None or not self._again(ts, attempt):
                return r

    def request(self, code: int, params: bytes = b"", ts: int = None, timeout: float = 5.0):
        for attempt in range(2):
            t = ts if ts is not None else self.next_ts()
            self.send_datagram(frames.REQUEST, struct.pack("<I", t) + bytes([code]) + params, self.route)
            r = self.wait(lambda r: r.kind == "response" and r.data[:4] == struct.pack("<I", t), timeout)
            if r is not None or not self._again(ts, attempt):
                return r

    def text(self, command: str, ts: int = None, attempt: int = 0, text_type: int = 0,
             want_reply: bool = True, timeout: float = 5.0):
        """Sends a text; returns (acks, reply text or None)."""
        for again in range(2):
            t = ts if ts is not None else self.next_ts()
            head = struct.pack("<I", t) + bytes([(text_type << 2) | (attempt & 3)]) + command.encode()
            code = crypto.ack_code(head, self.pub)
            self.send_datagram(frames.TEXT, head, self.route)

            def done(rs):
                acked = text_type != 0 or any(r.kind == "ack" and r.data == code for r in rs)
                replied = not want_reply or any(r.kind == "text" for r in rs)
                return acked and replied

            got = self.collect(done, timeout)
            acks = [r for r in got if r.kind == "ack" and r.data == code]
            texts = [r for r in got if r.kind == "text"]
            if acks or texts or not self._again(ts, again):
                return acks, (texts[0] if texts else None)


def text_of(reply: Reply) -> str:
    """The text of a text reply: after timestamp and type byte, without the zero fill."""
    return reply.data[5:].rstrip(b"\0").decode()
