"""The ether's datagrams as the workbench's own stations send and read them
(docs/ETHER.md): the header, the modulation block and the bodies of both
wire protocols. Integers are little-endian."""
import struct
import time

MAGIC = b"ZE"
V1, V2 = 1, 2
HELLO, WELCOME, TX, RX, OUTCOME, IDLE, GRANT, SYNC, REFUSED = 1, 2, 3, 4, 5, 8, 9, 10, 11
HEADER = 8
WELCOME_V2 = HEADER + 28    # noise floor, keep-alive, instant, chip seed, epoch
NO_WORK = 2**64 - 1         # IDLE's "idle until" of a station with nothing to do

_MOD = struct.Struct("<IIBBBbHHI")


def header(version, kind, station):
    return MAGIC + bytes([version, kind]) + struct.pack("<I", station)


def parse_header(data):
    """(version, type, station) of a datagram, None when it is none of ours."""
    if len(data) < HEADER or data[:2] != MAGIC:
        return None
    return data[2], data[3], struct.unpack_from("<I", data, 4)[0]


def modulation(freq, bw, sf, cr, flags, power, preamble, sync, airtime_us=0):
    """The 20-byte block of TX and RX (bw in Hz; the hub fills in the time on air)."""
    return _MOD.pack(freq, bw, sf, cr, flags, power, preamble, sync, airtime_us)


FEATURE_TRANSMIT_ONLY = 4      # hears nothing: the hub sends it no frames


def hello(version, station, features=None):
    """A HELLO; with `features` the body of feature bits and the wall clock."""
    out = header(version, HELLO, station)
    if features is not None:
        out += struct.pack("<IQ", features, time.time_ns())
    return out


def tx_v1(station, seq, mod, frame):
    return header(V1, TX, station) + struct.pack("<I", seq) + mod + bytes([len(frame)]) + frame


def tx_v2(station, up, instant, mod, frame):
    return header(V2, TX, station) + struct.pack("<IQ", up, instant) + mod + bytes([len(frame)]) + frame


def idle(station, report, up, down, now, until):
    return header(V2, IDLE, station) + struct.pack("<IIIQQ", report, up, down, now, until)


def welcome_keepalive_s(data):
    """The keep-alive interval a WELCOME of either version tells, in seconds."""
    return max(0.05, struct.unpack_from("<H", data, HEADER + 2)[0] / 1000.0)


def welcome_instant(data):
    """The hub's virtual instant in a version-2 WELCOME."""
    return struct.unpack_from("<Q", data, HEADER + 4)[0]


def sequenced(data):
    """(down-sequence, instant) of a version-2 RX or GRANT."""
    return struct.unpack_from("<IQ", data, HEADER)


def sync_up_received(data):
    """The hub's last up-sequence received, from a SYNC."""
    return struct.unpack_from("<I", data, HEADER + 4)[0]
