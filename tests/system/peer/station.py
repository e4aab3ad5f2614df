"""A station on the ether hub without a chip: HELLO and keep-alive, TX out,
RX in (with an OUTCOME for each, so the hub's trace shows our receptions).

The hub decides the wire protocol: a real-time hub welcomes our version-1
HELLO; a virtual-time hub refuses it, and the station registers again with
version 2. There it has no clock of its own: every RX and GRANT is answered
at once with an IDLE report, so the hub's clock does not wait for us. The
report says "idle until never", or, while a frame waits to be sent, the
instant it is due: the hub grants us that instant and the frame goes on the
air at it, so a polite send waits for a free channel in virtual time.

On a keyed hub (its run key given, or in KEYS) every datagram travels
sealed (docs/ETHER.md, "Authenticated hub"); on an open hub as it is."""
import os
import queue
import socket
import struct
import sys
import threading
import time

from . import frames

_QUORVEL = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))),
                        "tools", "quorvel")
if _QUORVEL not in sys.path:
    sys.path.insert(0, _QUORVEL)
from quorvel import auth  # noqa: E402  (the keyed ether's envelope)

MAGIC = b"ZE"
VERSION = 1
VERSION_VT = 2
HELLO, WELCOME, TX, RX, OUTCOME = 1, 2, 3, 4, 5
IDLE, GRANT, SYNC, REFUSED = 8, 9, 10, 11
NO_WORK = 2**64 - 1
UP_KEPT = 64  # upward datagrams kept for the hub to ask again
BANDWIDTHS_HZ = {7.8: 7813, 10.4: 10417, 15.6: 15625, 20.8: 20833, 31.25: 31250, 41.7: 41667,
                 62.5: 62500, 125.0: 125000, 250.0: 250000, 500.0: 500000}
FLAG_CRC = 0x04
# Quiet time after our own frame, for a relay to start and show up, and after
# another's, for the hub's messages to settle.
TX_GUARD = 0.025
RX_GUARD = 0.005
FLAG_LDRO = 0x01
SYNC_0X12 = 0x1424
# Virtual-time hubs whose clock the tests drive, by address: an object with
# clock_us() and step() (the harness's Hub). A station there waits by
# stepping that clock, so what it sees falls on instants the seed fixes.
DRIVERS = {}
# The run key of each keyed hub, by (host, port); stations of other hubs speak unsealed.
KEYS = {}
DRIVEN_REAL_BOUND = 60.0


class Modulation:
    """The node's channel: frequency in MHz, bandwidth in kHz, SF, CR denominator."""

    def __init__(self, freq=869.618, bw=62.5, sf=8, cr=5, power=22):
        self.freq, self.bw, self.sf, self.cr, self.power = freq, bw, sf, cr, power

    @property
    def _bw_hz(self):
        return BANDWIDTHS_HZ[float(self.bw)]

    @property
    def _ldro(self):
        return (1 << self.sf) / (self._bw_hz / 1000.0) >= 16.0

    @property
    def _preamble(self):
        return 32 if self.sf <= 8 else 16

    def block(self) -> bytes:
        flags = FLAG_CRC | (FLAG_LDRO if self._ldro else 0)
        # the hub computes the time on air itself
        return struct.pack("<IIBBBbHHI", int(round(self.freq * 1e6)), self._bw_hz, self.sf, self.cr, flags,
                           self.power, self._preamble, SYNC_0X12, 0)

    def time_on_air(self, length: int) -> float:
        """Seconds on air of an explicit-header frame with CRC (the modem's datasheet formula)."""
        symbol = (1 << self.sf) / self._bw_hz
        de = 2 if self._ldro else 0
        bits = 8 * length - 4 * self.sf + 28 + 16
        payload = 8 + max(-(-bits // (4 * (self.sf - de))) * self.cr, 0)
        return (self._preamble + 4.25 + payload) * symbol


class Inbox:
    """The frames a station receives after the inbox was opened."""

    def __init__(self, driver=None):
        self._q = queue.Queue()
        self._driver = driver

    def put(self, frame):
        self._q.put(frame)

    def deadline(self, timeout: float):
        """The end of a wait of `timeout` s: monotonic, or on a driven hub
        (virtual instant, monotonic bound)."""
        if self._driver is None:
            return time.monotonic() + timeout
        return self._driver.clock_us() + int(timeout * 1e6), time.monotonic() + DRIVEN_REAL_BOUND

    def receive(self, deadline):
        """The next frame, or None once the deadline (from deadline(), or a
        monotonic time) passes."""
        if self._driver is not None and isinstance(deadline, tuple):
            while True:
                try:
                    return self._q.get_nowait()
                except queue.Empty:
                    pass
                if self._driver.clock_us() >= deadline[0] or time.monotonic() > deadline[1]:
                    return None
                self._driver.step()
        try:
            return self._q.get(timeout=max(0.0, deadline - time.monotonic()))
        except queue.Empty:
            return None


class Channel:
    """When the air is free, as all our stations on one hub hear it: a station
    that joins late still knows of a frame already on the air."""
    _by_hub = {}
    _lock = threading.Lock()

    def __init__(self):
        self.lock = threading.Lock()
        self.free_at = 0.0  # monotonic
        self.free_at_vt = 0  # virtual-time hub: instant in µs

    @classmethod
    def of(cls, hub):
        with cls._lock:
            return cls._by_hub.setdefault(hub, Channel())


# Virtual-time hubs (host, port) whose closed stations linger: they go on
# reporting idle, deaf, until end_lingering(hub).
LINGER = set()
_lingering = []
_lingering_lock = threading.Lock()


def end_lingering(hub):
    """Ends the closed stations of hub (host, port), before the hub stops."""
    LINGER.discard(hub)
    with _lingering_lock:
        ours = [s for s in _lingering if s.hub == hub]
        _lingering[:] = [s for s in _lingering if s.hub != hub]
    for s in ours:
        s._end()


class _Everyone:
    def __contains__(self, _):
        return True


_EVERYONE = _Everyone()


class Station:
    """Frames from stations in `deaf_to` only count as a busy channel; they
    reach no inbox. On a virtual-time hub, `tick` (seconds) has the station
    ask for a grant that long after each one, so the clock never waits for
    work and its instant keeps up with real time on a paced hub; without
    `outcomes` the hub's trace shows nothing of our receptions."""

    def __init__(self, hub_port: int, station_id: int, modulation: Modulation, hub_host="127.0.0.1",
                 deaf_to=(), tick=None, outcomes=True, key=None):
        self.hub = (hub_host, hub_port)
        self.id = station_id
        self.mod = modulation
        self.deaf_to = set(deaf_to)
        self._tick_us = int(tick * 1e6) if tick else None
        self._driver = DRIVERS.get(self.hub)
        self._outcomes = outcomes
        self._inboxes = []
        self._lock = threading.Lock()
        self._air = Channel.of(self.hub)
        self._relayed = threading.Condition(self._lock)
        self._awaited = None  # payload of our frame whose relay we wait for
        self._seq = 0  # TX sent; on version 2 the up-sequence of TX and OUTCOME
        self._keepalive = 1.0
        # Virtual time: the sequences both ways, the report count, the last
        # instant the hub told us, and what we may have to send again.
        self.version = VERSION
        self._vt_lock = threading.Lock()
        self._down = 0
        self._report = 0
        self._instant = 0
        self._kept = {}
        self._queued = []  # [due instant, body after the instant, sent event, µs of air it takes]
        self._sock = auth.station_socket(socket.socket(socket.AF_INET, socket.SOCK_DGRAM),
                                         key or KEYS.get(self.hub), station_id)
        self._sock.bind((hub_host, 0))
        self._sock.settimeout(0.1)
        self._stop = threading.Event()
        self._welcomed = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()
        if not self._welcomed.wait(5.0):
            self.close()
            raise RuntimeError("ether hub did not welcome station %d" % station_id)

    @property
    def virtual_time(self) -> bool:
        return self.version == VERSION_VT

    def _header(self, mtype: int) -> bytes:
        return MAGIC + bytes([self.version, mtype]) + struct.pack("<I", self.id)

    def _run(self):
        last_hello = 0.0
        while not self._stop.is_set():
            now = time.monotonic()
            if now - last_hello >= self._keepalive:
                self._sock.sendto(self._header(HELLO), self.hub)
                last_hello = now
            try:
                data, _ = self._sock.recvfrom(600)
            except socket.timeout:
                continue
            except OSError:
                return
            if len(data) < 8 or data[:2] != MAGIC:
                continue
            if self.virtual_time:
                if data[2] == VERSION_VT:
                    self._on_vt(data)
                continue
            if data[2] == VERSION_VT and data[3] == REFUSED:
                self.version = VERSION_VT
                last_hello = 0.0  # register again at once
                continue
            if data[2] != VERSION:
                continue
            if data[3] == WELCOME and len(data) >= 12:
                self._keepalive = max(0.05, struct.unpack_from("<H", data, 10)[0] / 1000.0)
                self._welcomed.set()
            elif data[3] == RX and len(data) >= 41:
                self._on_rx(data)

    def _on_rx(self, data: bytes, outcome: bool = True):
        """An RX in the version-1 layout; `outcome` false when it is already reported."""
        tx_id, sender, rssi, snr = struct.unpack_from("<IIhh", data, 8)
        toa_us = struct.unpack_from("<I", data, 20 + 16)[0]
        with self._air.lock:
            self._air.free_at = max(self._air.free_at, time.monotonic() + toa_us / 1e6 + RX_GUARD)
        n = data[40]
        raw = data[41:41 + n]
        if outcome:
            self._sock.sendto(self._header(OUTCOME) + struct.pack("<IBhh", tx_id, 0, rssi, snr), self.hub)
        f = frames.decode(raw)
        if f is None:
            return
        with self._lock:
            if self._awaited is not None and f.payload == self._awaited:
                self._awaited = None
                self._relayed.notify_all()
        if sender in self.deaf_to:
            return
        f.sender, f.tx_id, f.rssi, f.snr = sender, tx_id, rssi / 10.0, snr / 10.0
        with self._lock:
            for box in self._inboxes:
                box.put(f)

    def listen(self) -> Inbox:
        box = Inbox(self._driver)
        with self._lock:
            self._inboxes.append(box)
        return box

    def send(self, frame: frames.Frame, polite: bool = False, relay_timeout: float = 2.0, at: int = None):
        """Puts a frame on the air. A polite send waits for the channel to be
        free first (the nodes are half duplex, and a frame that meets another
        at a receiver is lost), and when a relay will pass the frame on (a
        flood, or one with a path), returns once the relay is heard, as it may
        start late on a busy host. On a virtual-time hub, `at` is the instant
        (µs) it goes on the air at the earliest."""
        raw = frame.encode()
        assert len(raw) <= 255
        while polite and not self.virtual_time:
            with self._air.lock:
                wait = self._air.free_at - time.monotonic()
                if wait <= 0:
                    break
            time.sleep(wait)
        with self._air.lock:
            self._air.free_at = max(self._air.free_at, time.monotonic() + self.mod.time_on_air(len(raw)) + TX_GUARD)
        relayed = polite and (frame.is_flood or frame.path_len & 0x3F)
        with self._lock:
            self._awaited = frame.payload if relayed else None
        if self.virtual_time:
            self._send_vt(self.mod.block() + bytes([len(raw)]) + raw, self.mod.time_on_air(len(raw)), polite, at)
        else:
            self._seq += 1
            msg = self._header(TX) + struct.pack("<I", self._seq) + self.mod.block() + bytes([len(raw)]) + raw
            self._sock.sendto(msg, self.hub)
        if relayed and self._driver is not None:
            end = self._driver.clock_us() + int(relay_timeout * 1e6)
            while self._awaited is not None and self._driver.clock_us() < end:
                self._driver.step()
            with self._lock:
                self._awaited = None
        elif relayed:
            with self._lock:
                self._relayed.wait_for(lambda: self._awaited is None, relay_timeout)
                self._awaited = None

    def pending(self) -> int:
        """Frames waiting for their instant on a virtual-time hub."""
        with self._vt_lock:
            return len(self._queued)

    def close(self):
        if self.hub in LINGER and self._welcomed.is_set():
            # The protocol has no goodbye: a station gone silent holds the
            # clock until the hub drops it, seconds later, when a frame or
            # a grant finds it. So it stays and reports idle, deaf.
            with self._lock:
                self._inboxes = []
                self.deaf_to = _EVERYONE
            with _lingering_lock:
                _lingering.append(self)
            return
        self._end()

    def _end(self):
        self._stop.set()
        self._thread.join(timeout=2.0)
        self._sock.close()

    # Virtual time (wire protocol 2).

    def _on_vt(self, data: bytes):
        mtype = data[3]
        if mtype == WELCOME and len(data) >= 36:
            keepalive, instant = struct.unpack_from("<HQ", data, 10)
            self._keepalive = max(0.05, keepalive / 1000.0)
            with self._vt_lock:
                self._instant = max(self._instant, instant)
                # The first report makes us idle; the later ones (one per
                # keep-alive) recover from a lost report or frame.
                self._idle()
            self._welcomed.set()
        elif mtype in (RX, GRANT) and len(data) >= 20:
            seq, instant = struct.unpack_from("<IQ", data, 8)
            rx = mtype == RX and len(data) >= 53
            with self._vt_lock:
                fresh = seq == self._down + 1 and (mtype == GRANT or rx)
                if fresh:
                    self._down = seq
                    self._instant = max(self._instant, instant)
                    if rx:
                        tx_id, _, rssi, snr = struct.unpack_from("<IIhh", data, 20)
                        if self._outcomes:
                            self._up(OUTCOME, struct.pack("<IBhh", tx_id, 0, rssi, snr))
                        toa_us = struct.unpack_from("<I", data, 48)[0]
                        with self._air.lock:
                            self._air.free_at_vt = max(self._air.free_at_vt, instant + toa_us + int(RX_GUARD * 1e6))
                    else:
                        self._transmit_due()
                if not (fresh and rx):
                    # A copy or one after a gap is answered too: the hub
                    # then sends again what we lack.
                    self._idle()
            if fresh and rx:
                # In the inbox before the report: the hub's clock moves
                # on only after it, so a frame is in by the next instant.
                self._on_rx(data[:8] + data[20:], outcome=False)
                with self._vt_lock:
                    self._idle()
        elif mtype == SYNC and len(data) >= 24:
            down_sent, up_received, instant = struct.unpack_from("<IIQ", data, 8)
            with self._vt_lock:
                self._instant = max(self._instant, instant)
                if down_sent < self._down:
                    # The hub forgot us (dropped for silence) and counts anew.
                    self._seq, self._down, self._kept = 0, 0, {}
                for q in range(up_received + 1, self._seq + 1):
                    if q in self._kept:
                        self._sock.sendto(self._kept[q], self.hub)
                self._idle()

    def _up(self, mtype: int, body: bytes):
        """A sequenced upward datagram, kept for a resend (under _vt_lock)."""
        self._seq += 1
        msg = self._header(mtype) + struct.pack("<I", self._seq) + body
        self._kept[self._seq] = msg
        self._kept.pop(self._seq - UP_KEPT, None)
        self._sock.sendto(msg, self.hub)

    def _idle(self):
        """Reports everything handled so far, idle until the next frame or
        tick is due, or for ever (under _vt_lock)."""
        until = min((q[0] for q in self._queued), default=NO_WORK)
        if self._tick_us:
            until = min(until, self._instant + self._tick_us)
        self._report += 1
        self._sock.sendto(self._header(IDLE) + struct.pack("<IIIQQ", self._report, self._seq, self._down,
                                                           self._instant, until), self.hub)

    def _transmit_due(self):
        """Granted: the frames due by now go on the air at this instant (under _vt_lock)."""
        now = self._instant
        for q in [q for q in self._queued if q[0] <= now]:
            self._queued.remove(q)
            if now > q[0]:  # granted later than asked: the channel stays busy longer
                with self._air.lock:
                    self._air.free_at_vt = max(self._air.free_at_vt, now + q[3])
            self._up(TX, struct.pack("<Q", now) + q[1])
            q[2].set()

    def _send_vt(self, body: bytes, airtime: float, polite: bool, at, timeout: float = 10.0):
        """Queues a frame for the instant the channel is free (polite), `at`,
        or the hub's next one, and waits until it is on the air."""
        sent = threading.Event()
        with self._vt_lock:
            due = max(self._instant, at or 0)
            busy_us = int((airtime + TX_GUARD) * 1e6)
            with self._air.lock:
                if polite:
                    due = max(due, self._air.free_at_vt)
                # Later frames of our stations wait for this one (and its relay).
                self._air.free_at_vt = max(self._air.free_at_vt, due + busy_us)
            self._queued.append([due, body, sent, busy_us])
            self._idle()
        if self._driver is None:
            sent.wait(timeout)
            return
        # Due by our own instant: "work at once", granted at the held
        # clock's instant without a step. Later: the clock must get there.
        end = time.monotonic() + timeout
        while not sent.wait(0.001) and time.monotonic() < end:
            with self._vt_lock:
                later = due > self._instant
            if later:
                self._driver.step()
