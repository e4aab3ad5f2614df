"""On-air frames and the payload layouts of the protocol core."""
import struct
from dataclasses import dataclass, field

ROUTE_SCOPED_FLOOD, ROUTE_FLOOD, ROUTE_DIRECT, ROUTE_SCOPED_DIRECT = 0, 1, 2, 3

REQUEST, RESPONSE, TEXT, ACK, ADVERT = 0, 1, 2, 3, 4
ANON_REQUEST, PATH, TRACE, MULTIPART, CONTROL = 7, 8, 9, 10, 11

NO_PATH = 0xFF


def has_codes(route: int) -> bool:
    return route in (ROUTE_SCOPED_FLOOD, ROUTE_SCOPED_DIRECT)


def path_bytes(path_len: int) -> int:
    """Bytes of path a path-length byte announces: hash count times hash size."""
    return (path_len & 0x3F) * ((path_len >> 6) + 1)


@dataclass
class Frame:
    route: int
    ptype: int
    path_len: int = 0
    path: bytes = b""
    payload: bytes = b""
    codes: tuple = (0, 0)
    version: int = 0
    # Filled in for received frames.
    sender: int = None   # ether station that put it on the air
    tx_id: int = None    # the hub's transmission id
    snr: float = None
    rssi: float = None

    @property
    def header(self) -> int:
        return (self.version << 6) | (self.ptype << 2) | self.route

    @property
    def is_flood(self) -> bool:
        return self.route in (ROUTE_SCOPED_FLOOD, ROUTE_FLOOD)

    def encode(self) -> bytes:
        out = bytes([self.header])
        if has_codes(self.route):
            out += struct.pack("<HH", *self.codes)
        assert len(self.path) == path_bytes(self.path_len)
        return out + bytes([self.path_len]) + self.path + self.payload


def decode(raw: bytes):
    """The frame, or None for what a receiver must reject."""
    if not raw:
        return None
    hdr = raw[0]
    route, ptype, ver = hdr & 3, (hdr >> 2) & 0x0F, hdr >> 6
    i = 1
    codes = (0, 0)
    if has_codes(route):
        if len(raw) < 5:
            return None
        codes = struct.unpack_from("<HH", raw, 1)
        i = 5
    if len(raw) <= i:
        return None
    plen = raw[i]
    i += 1
    if plen >> 6 == 3:
        return None
    n = path_bytes(plen)
    if n > 64 or len(raw) < i + n:
        return None
    payload = raw[i + n:]
    if len(payload) > 184:
        return None
    return Frame(route, ptype, plen, bytes(raw[i:i + n]), bytes(payload), codes, ver)


# Payloads. Hash means the first byte of a public key.

def peer_datagram(dest_pub: bytes, src_pub: bytes, framed: bytes) -> bytes:
    return bytes([dest_pub[0], src_pub[0]]) + framed


def anon_request(dest_pub: bytes, sender_pub: bytes, framed: bytes) -> bytes:
    return bytes([dest_pub[0]]) + sender_pub + framed


def returned_path_plain(path_len: int, path: bytes, extra_type: int = None, extra: bytes = b"",
                        filler: bytes = b"\x11\x22\x33\x44") -> bytes:
    """Plaintext of a path datagram; without an extra, 0xFF and four filler bytes."""
    if extra_type is None:
        return bytes([path_len]) + path + b"\xff" + filler
    return bytes([path_len]) + path + bytes([extra_type & 0x0F]) + extra


@dataclass
class ReturnedPath:
    path_len: int
    path: bytes
    extra_type: int
    extra: bytes = field(repr=False)


def parse_returned_path(plain: bytes):
    if not plain:
        return None
    plen = plain[0]
    n = path_bytes(plen)
    if plen >> 6 == 3 or n > 64 or len(plain) < 2 + n:
        return None
    return ReturnedPath(plen, plain[1:1 + n], plain[1 + n] & 0x0F, plain[2 + n:])


def advert_payload(keys, timestamp: int, app_data: bytes) -> bytes:
    """A signed advert: key, timestamp, signature over both and the app data."""
    head = keys.pub + struct.pack("<I", timestamp)
    return head + keys.sign(head + app_data) + app_data


def repeater_app_data(name: str) -> bytes:
    return bytes([0x80 | 2]) + name.encode()  # name flag, node type 2
