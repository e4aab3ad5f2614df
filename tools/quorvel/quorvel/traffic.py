"""Load on the mesh: traffic sources, ether stations of our own that put
well-formed flood frames on the air at a rate or as a Poisson process; and
admin stations, the admin client run on a schedule against a node. On a
virtual-time hub both are protocol-2 stations (vstation.py) whose instants
come from the run's seed."""
import hashlib
import math
import os
import random
import socket
import threading
import time

from . import auth, frames, procs, vstation, wire

BW_HZ = {7.8: 7813, 10.4: 10417, 15.6: 15625, 20.8: 20833, 31.25: 31250, 41.7: 41667, 62.5: 62500,
         125.0: 125000, 250.0: 250000, 500.0: 500000}
SYNC_PRIVATE = 0x1424       # the chip's registers for sync word 0x12


def bw_hz(khz):
    for k, v in BW_HZ.items():
        if abs(k - khz) < 0.01:
            return v
    return int(round(khz * 1000))


def preamble_symbols(sf):
    return 32 if sf <= 8 else 16


def airtime_s(length, sf, bw, cr, preamble=None):
    """LoRa time on air of an explicit-header frame with CRC (bw in Hz); used
    to pace a source so that its own frames never overlap."""
    preamble = preamble_symbols(sf) if preamble is None else preamble
    tsym = (1 << sf) / float(bw)
    de = 1 if tsym > 0.016 else 0
    sync = 6.25 if sf < 7 else 4.25
    bits = 8 * length - 4 * sf + 28 + 16 - (0 if sf >= 7 else 8)
    symbols = 8 + max(math.ceil(bits / (4.0 * (sf - 2 * de))) * cr, 0)
    return (preamble + sync + symbols) * tsym


def random_payload(kind, size, rng):
    """A payload of `size` bytes that the nodes treat as a real one: a group
    datagram is a channel hash, a 2-byte MAC and whole cipher blocks."""
    if kind == "raw":
        return bytes(rng.getrandbits(8) for _ in range(size))
    blocks = max(1, (size - 3) // 16)
    return bytes(rng.getrandbits(8) for _ in range(3 + 16 * blocks))


def modulation(freq, bw, sf, cr, power):
    """The wire's modulation block of a source's frames (time on air left to the hub)."""
    flags = 0x04 | (1 if (1 << sf) / bw > 0.016 else 0)
    return wire.modulation(freq, bw, sf, cr, flags, power, preamble_symbols(sf), SYNC_PRIVATE)


def traffic_seed(run_seed, entry):
    """A virtual-time source's generator seed: the run's seed, the source's
    name and station, and its own seed when it has one."""
    text = "quorvel traffic %d %s %d %s" % (run_seed, entry.name, entry.station,
                                            "" if entry.seed is None else entry.seed)
    return int.from_bytes(hashlib.sha256(text.encode()).digest()[:8], "little")


class Source:
    """One traffic station: registers with the hub, keeps itself alive and
    transmits flood frames until stopped, its count is reached or its stop
    time has come."""

    def __init__(self, mesh, entry):
        self.mesh, self.entry = mesh, entry
        self.sent = 0
        r = mesh.topology.radio
        self.sf, self.cr, self.bw = int(r["sf"]), int(r["cr"]), bw_hz(r["bw"])
        self.freq = int(round(r["freq"] * 1e6))
        self.rng = random.Random(entry.seed)
        self.ptype = {"group_text": frames.PAYLOAD_GROUP_TEXT, "group_data": frames.PAYLOAD_GROUP_DATA,
                      "raw": frames.PAYLOAD_RAW}[entry.kind]
        self._stop = threading.Event()
        self._sock = auth.station_socket(socket.socket(socket.AF_INET, socket.SOCK_DGRAM), mesh.hub.key,
                                         entry.station)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.settimeout(0.2)
        self._keepalive = 1.0
        self._seq = 0
        self._threads = [threading.Thread(target=f, name="traffic:%s" % entry.name, daemon=True)
                         for f in (self._receive, self._run)]
        for t in self._threads:
            t.start()

    def _hub(self):
        return (self.mesh.hub.host, self.mesh.hub.port)

    def _send(self, data):
        try:
            self._sock.sendto(data, self._hub())
        except OSError:
            pass

    def _receive(self):
        next_hello = 0.0
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= next_hello:
                self._send(wire.hello(wire.V1, self.entry.station, wire.FEATURE_TRANSMIT_ONLY))
                next_hello = now + self._keepalive
            try:
                data = self._sock.recv(1024)
            except (socket.timeout, OSError):
                continue
            h = wire.parse_header(data)
            if h is not None and h[1] == wire.WELCOME and len(data) >= wire.HEADER + 4:
                self._keepalive = wire.welcome_keepalive_s(data)

    def frame(self):
        payload = random_payload(self.entry.kind, self.entry.size, self.rng)
        return frames.encode(frames.ROUTE_FLOOD, self.ptype, payload)

    def transmit(self, frame):
        mod = modulation(self.freq, self.bw, self.sf, self.cr, self.entry.power)
        self._seq += 1
        self._send(wire.tx_v1(self.entry.station, self._seq, mod, frame))
        self.sent += 1

    def _run(self):
        s = self.entry
        begin = time.monotonic()
        t = begin + s.start
        busy_until = 0.0
        while not self._stop.is_set():
            t += self.rng.expovariate(s.rate) if s.process == "poisson" else (1.0 / s.rate if self.sent else 0)
            t = max(t, busy_until)
            if s.stop is not None and t > begin + s.stop:
                return
            if self._stop.wait(max(0.0, t - time.monotonic())):
                return
            f = self.frame()
            self.transmit(f)
            busy_until = time.monotonic() + airtime_s(len(f), self.sf, self.bw, self.cr)
            if s.count is not None and self.sent >= s.count:
                return

    def stop(self):
        self._stop.set()
        for t in self._threads:
            t.join(1)
        self._sock.close()


class VirtualSource:
    """A traffic source on the virtual clock: its send instants and payloads
    come from a generator seeded by the run's seed, so one seed gives one
    trace. It reports its next send instant to the hub and transmits when
    granted there; times count from the mesh's start-up instant."""

    def __init__(self, mesh, entry, begin_s):
        self.mesh, self.entry = mesh, entry
        self.sent = 0
        r = mesh.topology.radio
        self.sf, self.cr, self.bw = int(r["sf"]), int(r["cr"]), bw_hz(r["bw"])
        self.freq = int(round(r["freq"] * 1e6))
        self.rng = random.Random(traffic_seed(mesh.topology.virtual_time.seed, entry))
        self.ptype = {"group_text": frames.PAYLOAD_GROUP_TEXT, "group_data": frames.PAYLOAD_GROUP_DATA,
                      "raw": frames.PAYLOAD_RAW}[entry.kind]
        self._mod = modulation(self.freq, self.bw, self.sf, self.cr, entry.power)
        self._begin = begin_s
        self._t = begin_s + entry.start     # seconds, as the real-time source counts
        self._busy_until = 0.0
        self._next = self._draw()
        self.station = vstation.Station((mesh.hub.host, mesh.hub.port), entry.station, key=mesh.hub.key,
                                        until=self._until(),
                                        on_grant=self._granted, name="traffic:%s" % entry.name,
                                        on_error=self._failed, listens=False)

    def _draw(self):
        """The next send instant in µs, None when the source is done."""
        s = self.entry
        if s.count is not None and self.sent >= s.count:
            return None
        self._t += self.rng.expovariate(s.rate) if s.process == "poisson" else (1.0 / s.rate if self.sent else 0)
        self._t = max(self._t, self._busy_until)
        if s.stop is not None and self._t > self._begin + s.stop:
            return None
        return int(round(self._t * 1e6))

    def _until(self):
        return vstation.NO_WORK if self._next is None else self._next

    def frame(self):
        payload = random_payload(self.entry.kind, self.entry.size, self.rng)
        return frames.encode(frames.ROUTE_FLOOD, self.ptype, payload)

    def _granted(self, instant):
        if self._next is not None and instant >= self._next:
            f = self.frame()
            self.station.transmit(instant, self._mod, f)
            self.sent += 1
            self._busy_until = instant / 1e6 + airtime_s(len(f), self.sf, self.bw, self.cr)
            self._next = self._draw()
        return self._until()

    def _failed(self, station, error):
        self.mesh.log("traffic %s: %s" % (self.entry.name, error))

    def stop(self):
        self.station.close()


class AdminStation:
    """Runs tessra-admin against its target at the scheduled times; each
    run's JSON output and exit status are kept in `results`."""

    def __init__(self, mesh, entry):
        self.mesh, self.entry = mesh, entry
        self.dir = os.path.join(mesh.run_dir, "admins", entry.name)
        self.state_dir = os.path.join(self.dir, "state")
        os.makedirs(self.state_dir, exist_ok=True)
        self.log_path = os.path.join(self.dir, "admin.log")
        self.results = []
        self._stop = threading.Event()
        self._current = None
        self._thread = threading.Thread(target=self._run, name="admin:%s" % entry.name, daemon=True)
        self._thread.start()

    def argv(self, action):
        r, s = self.mesh.topology.radio, self.entry
        target = self.mesh[s.target]
        argv = [self.mesh.program("tessra-admin"), "--ether", self.mesh.hub.address, "--station", str(s.station),
                "--repeater", target.public_key, "--state-dir", self.state_dir, "--timeout", str(s.timeout),
                "--freq", str(r["freq"]), "--bw", str(r["bw"]), "--sf", str(r["sf"]), "--cr", str(r["cr"]),
                "--tx-power", str(r["tx"])]
        if s.password_file:
            argv += ["--password-file", s.password_file]
        return argv + list(action)

    def _due(self):
        """(time, action) of every scheduled run, in time order."""
        runs = []
        for r in self.entry.schedule:
            n = 0
            t = r.at
            while True:
                runs.append((t, r.action))
                n += 1
                if r.every is None or (r.count is not None and n >= r.count) or n > 100000:
                    break
                t += r.every
        return sorted(runs, key=lambda x: x[0])

    def _run(self):
        begin = time.monotonic()
        for at, action in self._due():
            if self._stop.wait(max(0.0, begin + at - time.monotonic())):
                return
            try:
                self.run_once(action)
            except Exception as e:      # a failed run is reported; the schedule goes on
                self.results.append({"t": time.time(), "action": " ".join(action), "status": None,
                                     "error": str(e), "output": []})
                self.mesh.log("admin %s: %s failed: %s" % (self.entry.name, " ".join(action), e))

    def run_once(self, action):
        return self._finish(action, *self._spawn(action))

    def _spawn(self, action):
        out_path = os.path.join(self.dir, "run-%d.jsonl" % (len(self.results) + 1))
        with open(self.log_path, "ab") as log:
            log.write(("$ %s\n" % " ".join(self.argv(action))).encode())
        started = time.time()
        key = self.mesh.hub.key_path
        p = self.mesh.group.spawn(self.argv(action), procs.clean_env(self.dir, key and {auth.ENV: key}),
                                  self.log_path, self.dir, out_path=out_path)
        self._current = p
        return p, out_path, started

    def _finish(self, action, p, out_path, started, extra=None):
        status = p.wait()
        self._current = None
        with open(out_path, "rb") as f:
            out = f.read().decode("utf-8", "replace")
        result = {"t": started, "action": " ".join(action), "status": status,
                  "seconds": round(time.time() - started, 3), "output": out.splitlines()}
        result.update(extra or {})
        self.results.append(result)
        self.mesh.log("admin %s: %s -> %s" % (self.entry.name, result["action"], procs.describe_status(status)))
        return result

    def stop(self):
        self._stop.set()
        p = self._current
        if p is not None:
            self.mesh.group.kill(p)
        self._thread.join(2)


class VirtualAdmin(AdminStation):
    """An admin station on the virtual clock. Between runs the workbench
    keeps its station registered (a protocol-2 station idle until the next
    scheduled instant); granted there, that station holds the clock while
    tessra-admin starts and takes the station over (a HELLO from a new
    address moves it), and takes it back when the run has ended. So every
    scheduled run starts at its virtual instant and the clock waits for the
    process, whatever the host's speed. Times count from the mesh's
    start-up instant."""

    def __init__(self, mesh, entry, begin_s):
        self._begin = begin_s
        self._runs = [(int(round((begin_s + at) * 1e6)), action) for at, action in self._due_of(entry)]
        self._until = self._runs[0][0] if self._runs else vstation.NO_WORK
        self._granted_at = None
        self._granted = threading.Event()
        self._lock = threading.Lock()       # one tessra-admin at a time
        self._station = None
        # The client's key, and so its frames, from the run's seed.
        from .identity import write_admin_identity
        write_admin_identity(os.path.join(mesh.run_dir, "admins", entry.name, "state"),
                             mesh.topology.virtual_time.seed, entry.name)
        self._park(mesh, entry)
        super().__init__(mesh, entry)

    def _due_of(self, entry):
        self.entry = entry
        return self._due()

    def _park(self, mesh=None, entry=None):
        mesh, entry = mesh or self.mesh, entry or self.entry
        self._station = vstation.Station((mesh.hub.host, mesh.hub.port), entry.station, key=mesh.hub.key,
                                         until=self._until, on_grant=self._on_grant, name="admin:%s" % entry.name,
                                         on_error=lambda st, e: mesh.log("admin %s: %s" % (entry.name, e)))

    def _unpark(self):
        if self._station is not None:
            self._station.close()
            self._station = None

    def _on_grant(self, instant):
        if self._until != vstation.NO_WORK and instant >= self._until:
            self._granted_at = instant
            self._granted.set()
            return vstation.HOLD
        return self._until

    def _run(self):
        i = 0
        while i < len(self._runs):
            while not self._granted.wait(0.2):
                if self._stop.is_set():
                    return
            if self._stop.is_set():
                return
            with self._lock:
                self._granted.clear()
                if self._station is None or self._granted_at is None:
                    continue
                at = self._granted_at
                action = self._runs[i][1]
                i += 1
                self._until = self._runs[i][0] if i < len(self._runs) else vstation.NO_WORK
                self._unpark()
                try:
                    self._finish(action, *self._spawn(action), extra={"vt": at})
                except Exception as e:      # a failed run is reported; the schedule goes on
                    self.results.append({"t": time.time(), "vt": at, "action": " ".join(action), "status": None,
                                         "error": str(e), "output": []})
                    self.mesh.log("admin %s: %s failed: %s" % (self.entry.name, " ".join(action), e))
                if not self._stop.is_set():
                    self._granted_at = None
                    self._park()

    def run_once(self, action):
        """Runs tessra-admin now: the clock is held from the start of the
        process until it has registered and reported idle, so the run begins
        at one instant (whichever the clock showed)."""
        with self._lock:
            parked = self._station.port if self._station else None
            st = self.entry.station

            def start():
                at = self.mesh.hub.clock()[0]
                self._unpark()
                spawned = self._spawn(action)
                p = spawned[0]

                def joined():
                    if p.poll() is not None:
                        return True
                    for ln in self.mesh.hub.control("list").splitlines():
                        w = ln.split()
                        if len(w) > 2 and w[:2] == ["station", str(st)] and not w[2].endswith(":%s" % parked):
                            return self.mesh.hub.is_idle(st)
                    return False
                try:
                    self.mesh.wait_for(joined, timeout=self.entry.timeout + 10,
                                       what="tessra-admin of %s on the ether" % self.entry.name)
                except BaseException:
                    self.mesh.group.kill(p)
                    raise
                return spawned, at
            try:
                spawned, at = self.mesh.held(start)
                return self._finish(action, *spawned, extra={"vt": at})
            finally:
                if not self._stop.is_set():
                    self._park()

    def stop(self):
        self._stop.set()
        super().stop()
        self._unpark()


def start_sources(mesh, begin_s=None):
    """Real time: the sources go at once. Virtual time: their stations
    register before the clock leaves 0, times counting from begin_s."""
    if mesh.virtual:
        return ([VirtualSource(mesh, t, begin_s) for t in mesh.topology.traffic]
                + [VirtualAdmin(mesh, a, begin_s) for a in mesh.topology.admins])
    return ([Source(mesh, t) for t in mesh.topology.traffic]
            + [AdminStation(mesh, a) for a in mesh.topology.admins])
