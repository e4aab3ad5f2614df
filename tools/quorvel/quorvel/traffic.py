"""Load on the mesh: traffic sources, ether stations of our own that put
well-formed flood frames on the air at a rate or as a Poisson process; and
admin stations, the admin client run on a schedule against a node."""
import math
import os
import random
import socket
import struct
import threading
import time

from . import frames, procs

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
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.settimeout(0.2)
        self._keepalive = 1.0
        self._seq = 0
        self._threads = [threading.Thread(target=f, name="traffic:%s" % entry.name, daemon=True)
                         for f in (self._receive, self._run)]
        for t in self._threads:
            t.start()

    def _hub(self):
        return ("127.0.0.1", self.mesh.hub.port)

    def _send(self, kind, body=b""):
        try:
            self._sock.sendto(b"ZE" + bytes([1, kind]) + struct.pack("<I", self.entry.station) + body, self._hub())
        except OSError:
            pass

    def _receive(self):
        next_hello = 0.0
        while not self._stop.is_set():
            now = time.monotonic()
            if now >= next_hello:
                self._send(1)
                next_hello = now + self._keepalive
            try:
                data = self._sock.recv(1024)
            except (socket.timeout, OSError):
                continue
            if len(data) >= 12 and data[:2] == b"ZE" and data[3] == 2:
                self._keepalive = max(0.05, struct.unpack_from("<H", data, 10)[0] / 1000.0)

    def frame(self):
        payload = random_payload(self.entry.kind, self.entry.size, self.rng)
        return frames.encode(frames.ROUTE_FLOOD, self.ptype, payload)

    def transmit(self, frame):
        flags = 0x04 | (1 if (1 << self.sf) / self.bw > 0.016 else 0)
        mod = struct.pack("<IIBBBbHHI", self.freq, self.bw, self.sf, self.cr, flags, self.entry.power,
                          preamble_symbols(self.sf), SYNC_PRIVATE, 0)
        self._seq += 1
        self._send(3, struct.pack("<I", self._seq) + mod + bytes([len(frame)]) + frame)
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
        out_path = os.path.join(self.dir, "run-%d.jsonl" % (len(self.results) + 1))
        with open(self.log_path, "ab") as log:
            log.write(("$ %s\n" % " ".join(self.argv(action))).encode())
        started = time.time()
        p = self.mesh.group.spawn(self.argv(action), procs.clean_env(self.dir), self.log_path, self.dir,
                                  out_path=out_path)
        self._current = p
        status = p.wait()
        self._current = None
        with open(out_path, "rb") as f:
            out = f.read().decode("utf-8", "replace")
        result = {"t": started, "action": " ".join(action), "status": status,
                  "seconds": round(time.time() - started, 3), "output": out.splitlines()}
        self.results.append(result)
        self.mesh.log("admin %s: %s -> %s" % (self.entry.name, result["action"], procs.describe_status(status)))
        return result

    def stop(self):
        self._stop.set()
        p = self._current
        if p is not None:
            self.mesh.group.kill(p)
        self._thread.join(2)


def start_sources(mesh):
    return ([Source(mesh, t) for t in mesh.topology.traffic]
            + [AdminStation(mesh, a) for a in mesh.topology.admins])
