"""Captures for Wireshark: LoRaTap version 0 records (link-layer type 270)
with the frame as payload, one per transmission and, optionally, one per
received copy with the receiver's RSSI and SNR.

A file whose name ends in ".pcapng" is written as pcapng, every record with
a comment that keeps what the 15-byte header cannot hold (the exact
bandwidth, coding rate, stations, transmission id); any other name gets a
classic pcap file."""
import math
import struct

LINKTYPE_LORATAP = 270
RSSI_OFFSET = 139           # the header's RSSI bytes hold dBm + 139
BW_CODES = {125000: 1, 250000: 2, 500000: 4}   # units of 125 kHz; narrower widths have none


def sync_word(reg):
    """The sync word byte from the chip's two register bytes ("1424" -> 0x12)."""
    v = int(reg, 16)
    return (v >> 8 & 0xF0) | (v >> 4 & 0x0F)


def thermal_floor(bw_hz):
    return -174.0 + 10 * math.log10(bw_hz) + 6.0


def _rssi_byte(dbm):
    return max(0, min(255, int(round(dbm + RSSI_OFFSET))))


def header(tx, rssi=None, snr=None, floor=None):
    """The LoRaTap v0 header of a traced transmission; a received copy
    carries the receiver's figures, a transmission zero RSSI and SNR bytes."""
    bw = int(tx["bw"])
    if rssi is None:
        packet = peak = current = 0
        snr_b = 0
    else:
        packet = peak = _rssi_byte(rssi)
        current = _rssi_byte(floor if floor is not None else thermal_floor(bw))
        snr_b = max(-128, min(127, int(round(snr * 4)))) & 0xFF
    return struct.pack(">BBHIBBBBBBB", 0, 0, 15, int(tx["freq"]), BW_CODES.get(bw, 0), int(tx["sf"]),
                       packet, peak, current, snr_b, sync_word(tx.get("sync", "1424")))


def comment(tx, rx=None):
    text = "tx %d from station %s, bw %s kHz, sf %d, cr 4/%d, %d dBm, airtime %d us" % (
        tx["id"], tx["from"], _khz(tx["bw"]), tx["sf"], tx["cr"], tx.get("power", 0), tx.get("airtime_us", 0))
    if rx:
        text += "; received by station %s, rssi %.1f dBm, snr %.1f dB" % (rx["to"], rx["rssi"], rx["snr"])
    return text


def _khz(bw):
    k = bw / 1000.0
    for exact in (7.8125, 10.4167, 15.625, 20.8333, 31.25, 41.6667, 62.5):
        if abs(k - exact) < 0.01:
            return ("%.4f" % exact).rstrip("0").rstrip(".")
    return ("%.3f" % k).rstrip("0").rstrip(".")


class Writer:
    """Appends records as trace events come (`add`), in the order they come."""

    def __init__(self, path, rx=False, noise_floor=None):
        self.ng = path.endswith(".pcapng")
        self.rx, self.floor = rx, noise_floor
        self.count = 0
        self._tx = {}
        self._f = open(path, "wb")
        if self.ng:
            self._block(0x0A0D0D0A, struct.pack("<IHHq", 0x1A2B3C4D, 1, 0, -1) + _opt(4, b"quorvel"))
            self._block(1, struct.pack("<HHI", LINKTYPE_LORATAP, 0, 0) + _opt(9, b"\x06"))  # µs stamps
        else:
            self._f.write(struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, LINKTYPE_LORATAP))
        self._f.flush()

    def _block(self, kind, body):
        body += b"\0" * (-len(body) % 4)
        n = len(body) + 12
        self._f.write(struct.pack("<II", kind, n) + body + struct.pack("<I", n))

    def _record(self, t, data, note):
        usec = int(round(t * 1e6))
        if self.ng:
            body = struct.pack("<IIIII", 0, usec >> 32, usec & 0xFFFFFFFF, len(data), len(data)) + data
            body += b"\0" * (-len(data) % 4) + _opt(1, note.encode())
            self._block(6, body)
        else:
            self._f.write(struct.pack("<IIII", usec // 1000000, usec % 1000000, len(data), len(data)) + data)
        self.count += 1

    def add(self, e):
        ev = e.get("ev")
        if ev == "tx":
            self._tx[e["id"]] = e
            if len(self._tx) > 8192:
                self._tx.pop(next(iter(self._tx)))
            self._record(e["t"], header(e) + bytes.fromhex(e["hex"]), comment(e))
            self._f.flush()
        elif ev == "rx" and self.rx and e.get("outcome") == "received":
            tx = self._tx.get(e["id"])
            if tx:
                self._record(e["t"], header(tx, e["rssi"], e["snr"], self.floor) + bytes.fromhex(tx["hex"]),
                             comment(tx, e))
                self._f.flush()

    def close(self):
        if not self._f.closed:
            self._f.close()


def _opt(code, value):
    """One pcapng option, then the end of options."""
    pad = b"\0" * (-len(value) % 4)
    return struct.pack("<HH", code, len(value)) + value + pad + struct.pack("<HH", 0, 0)


def convert(events, path, rx=False, noise_floor=None):
    """Writes a capture of trace events; returns the number of records."""
    w = Writer(path, rx, noise_floor)
    try:
        for e in events:
            w.add(e)
    finally:
        w.close()
    return w.count
