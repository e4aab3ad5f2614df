"""An ether station of the workbench on a virtual-time hub (wire protocol 2,
docs/ETHER.md, "Virtual time"): it registers, acknowledges every frame and
grant with an idle report, transmits at the instant it was granted, sends
again what the hub lacks and keeps itself alive on real time.

    st = Station(("127.0.0.1", port), 9, until=5000000, on_grant=granted)

`on_grant(instant)` runs on the station's thread when the hub lets it go on;
it may call `transmit` and returns the next instant it has work at (NO_WORK
for none), or HOLD: the station then stays busy, so the clock waits at that
instant until someone else takes the station over (or it is closed)."""
import socket
import threading
import time

from . import auth, wire
from .wire import GRANT, HELLO, IDLE, NO_WORK, REFUSED, RX, SYNC, TX, V1, V2, WELCOME  # noqa: F401

HOLD = object()

RING = 64                   # up-messages kept for a resend, as the hub expects
IDLE_REPEAT_S = 0.02        # first repeat of an unanswered idle report, doubling
HANDSHAKE_S = 0.2
TICK_S = 0.2                # longest wait in the loop, so that close() is prompt


class Station:
    def __init__(self, hub, station, until=NO_WORK, on_grant=None, on_rx=None, name=None, probe=False, key=None,
                 register_timeout=10.0, on_error=None, listens=True):
        """probe: say HELLO in version 1 first and move to 2 on the hub's
        REFUSED, as our chip library does; otherwise version 2 at once.
        key: the run key of a keyed hub (None: an open one).
        listens=False: the station hears nothing (a traffic source), and
        says so in every HELLO: the hub sends it no frames."""
        self.hub, self.id = hub, station
        self.name = name or "station %d" % station
        self.until = until
        self.on_grant, self.on_rx, self.on_error = on_grant, on_rx, on_error
        self.probe, self.register_timeout = probe, register_timeout
        self._features = None if listens else wire.FEATURE_TRANSMIT_ONLY
        self.now = 0                # the station's instant: the last grant's or frame's
        self.up = self.down = self.report = 0
        self.keepalive = 1.0
        self.registered = threading.Event()
        self.error = None
        self.grants = self.frames = self.syncs = 0
        self._ring = {}
        self._holding = False
        self._idle_wait = None      # when the last report, unanswered, is repeated
        self._idle_gap = IDLE_REPEAT_S
        self._stop = threading.Event()
        self._sock = auth.station_socket(socket.socket(socket.AF_INET, socket.SOCK_DGRAM), key, station)
        self._sock.bind(("127.0.0.1", 0))
        self.port = self._sock.getsockname()[1]
        self._thread = threading.Thread(target=self._main, name="vstation:%s" % self.name, daemon=True)
        self._thread.start()

    # --- sending -------------------------------------------------------

    def _send(self, data):
        try:
            self._sock.sendto(data, self.hub)
        except OSError:
            pass

    def _idle(self):
        self.report += 1
        self._send(wire.idle(self.id, self.report, self.up, self.down, self.now, self.until))
        self._idle_wait = time.monotonic() + self._idle_gap
        self._idle_gap = min(self._idle_gap * 2, self.keepalive)

    def transmit(self, instant, modulation, frame):
        """A frame on the air from `instant` (µs; from the station's thread,
        within on_grant). modulation: the 20-byte block of docs/ETHER.md."""
        self.up += 1
        msg = wire.tx_v2(self.id, self.up, instant, modulation, frame)
        self._ring[self.up] = msg
        self._ring.pop(self.up - RING, None)
        self._send(msg)

    # --- the loop ------------------------------------------------------

    def _register(self):
        version = V1 if self.probe else V2
        end = time.monotonic() + self.register_timeout
        while not self._stop.is_set():
            if time.monotonic() > end:
                raise OSError("the hub at %s:%d did not welcome %s" % (self.hub[0], self.hub[1], self.name))
            self._send(wire.hello(version, self.id, self._features))
            answer_by = time.monotonic() + HANDSHAKE_S
            while not self._stop.is_set():
                left = answer_by - time.monotonic()
                if left <= 0:
                    break
                self._sock.settimeout(left)
                try:
                    data = self._sock.recv(1024)
                except socket.timeout:
                    break
                h = wire.parse_header(data)
                if h is None or h[2] != self.id:
                    continue
                if h[:2] == (V2, REFUSED) and version == V1:
                    version = V2
                    break
                if h[:2] == (V1, WELCOME):
                    raise OSError("the hub runs real time (wire protocol 1)")
                if h[:2] == (V2, WELCOME) and len(data) >= wire.WELCOME_V2:
                    self._welcome(data)
                    return True
        return False

    def _welcome(self, data):
        self.keepalive = wire.welcome_keepalive_s(data)
        self.now = max(self.now, wire.welcome_instant(data))

    def _main(self):
        try:
            if not self._register():
                return
        except OSError as e:
            self.error = str(e)
            if self.on_error:
                self.on_error(self, self.error)
            return
        self.registered.set()
        self._idle()
        next_hello = time.monotonic() + self.keepalive
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= next_hello:
                self._send(wire.hello(V2, self.id, self._features))
                next_hello = now + self.keepalive
            if self._idle_wait is not None and now >= self._idle_wait and not self._holding:
                self._idle()
            wake = min(next_hello, self._idle_wait or next_hello, now + TICK_S)
            try:
                self._sock.settimeout(max(0.001, wake - now))
                data = self._sock.recv(1024)
            except socket.timeout:
                continue
            except OSError:
                return
            try:
                self._handle(data)
            except Exception as e:      # a fault of a callback ends the station, not the workbench
                self.error = "%s: %s" % (type(e).__name__, e)
                if self.on_error:
                    self.on_error(self, self.error)
                return

    def _handle(self, data):
        h = wire.parse_header(data)
        if h is None or h[0] != V2 or h[2] != self.id:
            return
        kind = h[1]
        if kind == WELCOME and len(data) >= wire.WELCOME_V2:
            self.keepalive = wire.welcome_keepalive_s(data)
            return
        if kind in (RX, GRANT) and len(data) >= 20:
            seq, instant = wire.sequenced(data)
            self._idle_wait, self._idle_gap = None, IDLE_REPEAT_S
            if seq == self.down + 1:
                self.down = seq
                self.now = max(self.now, instant)
                if kind == RX:
                    self.frames += 1
                    if self.on_rx:
                        self.on_rx(self.now, data)
                else:
                    self.grants += 1
                    if self.on_grant:
                        r = self.on_grant(self.now)
                        if r is HOLD:
                            self._holding = True
                            return
                        self.until = r
            # A copy or a gap: the report tells the hub what arrived, it sends again what is missing.
            if not self._holding:
                self._idle()
        elif kind == SYNC and len(data) >= 24:
            self.syncs += 1
            up_received = wire.sync_up_received(data)
            for q in range(max(up_received + 1, self.up - RING + 1), self.up + 1):
                if q in self._ring:
                    self._send(self._ring[q])
            if not self._holding:
                self._idle()

    def close(self):
        """Stops the station: no more reports or keep-alives."""
        self._stop.set()
        if threading.current_thread() is not self._thread:
            self._thread.join(2)
        try:
            self._sock.close()
        except OSError:
            pass
