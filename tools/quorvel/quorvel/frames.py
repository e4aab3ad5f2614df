"""On-air frames of the mesh: decoding for the KPIs and the trace view, and
the packet hash that identifies one flood at every hop."""
import collections
import hashlib

ROUTE_NAMES = ("scoped-flood", "flood", "direct", "scoped-direct")
PAYLOAD_NAMES = {0: "request", 1: "response", 2: "text", 3: "ack", 4: "advert", 5: "group-text",
                 6: "group-data", 7: "anon-request", 8: "path", 9: "trace", 10: "multipart",
                 11: "control", 15: "raw"}
ROUTE_FLOOD, PAYLOAD_ADVERT, PAYLOAD_TRACE = 1, 4, 9
PAYLOAD_GROUP_TEXT, PAYLOAD_GROUP_DATA, PAYLOAD_RAW = 5, 6, 15

Frame = collections.namedtuple("Frame", "route ptype codes path_len path payload")


def decode(raw):
    """A Frame, or None for bytes that are no valid frame."""
    if not raw or raw[0] >> 6:
        return None
    route, ptype = raw[0] & 3, (raw[0] >> 2) & 0x0F
    i, codes = 1, (0, 0)
    if route in (0, 3):
        if len(raw) < 5:
            return None
        codes = (raw[1] | raw[2] << 8, raw[3] | raw[4] << 8)
        i = 5
    if len(raw) <= i:
        return None
    path_len = raw[i]
    size, count = (path_len >> 6) + 1, path_len & 0x3F
    if size == 4:
        return None
    n = count if ptype == PAYLOAD_TRACE else count * size
    if n > 64 or len(raw) < i + 1 + n:
        return None
    payload = bytes(raw[i + 1 + n:])
    if len(payload) > 184:
        return None
    return Frame(route, ptype, codes, path_len, bytes(raw[i + 1:i + 1 + n]), payload)


def is_flood(f):
    return f.route in (0, 1)


def hops_so_far(f):
    """Relays a flood frame has passed (the hashes in its path)."""
    return f.path_len & 0x3F


def packet_hash(f):
    """The 8-byte packet hash: payload type, trace path length, payload."""
    h = hashlib.sha256(bytes([f.ptype]))
    if f.ptype == PAYLOAD_TRACE:
        h.update(bytes([f.path_len & 0xFF, 0]))
    h.update(f.payload)
    return h.digest()[:8]


def encode(route, ptype, payload, path=b"", path_len=0, codes=None):
    out = bytearray([(ptype << 2) | route])
    if route in (0, 3):
        c = codes or (0, 0)
        out += bytes([c[0] & 0xFF, c[0] >> 8, c[1] & 0xFF, c[1] >> 8])
    out.append(path_len)
    return bytes(out + path + payload)


def summary(f):
    """Short text for a frame: route, type, hops and hash."""
    if f is None:
        return "(not a mesh frame)"
    kind = PAYLOAD_NAMES.get(f.ptype, "type%d" % f.ptype)
    hops = " hops %d" % hops_so_far(f) if is_flood(f) else ""
    return "%s %s%s #%s" % (ROUTE_NAMES[f.route], kind, hops, packet_hash(f).hex()[:8])
