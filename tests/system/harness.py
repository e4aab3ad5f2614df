"""Processes for system tests: an ether hub and repeater nodes, with clients
for their consoles. Standard library only; run with /usr/bin/python3.

Typical use (a test script next to this file):

    import harness

    class Line(harness.TestCase):          # unittest.TestCase with a sandbox
        def test_relay(self):
            hub = self.sandbox.hub(topology=harness.LINE_TOPOLOGY)   # 1-2-3, 1 and 3 cut
            a, b, c = self.sandbox.nodes(hub, [1, 2, 3])             # started, ready
            a.console.line("advert")                                  # text console
            hub.wait_event(lambda e: e["ev"] == "tx" and e["from"] == 2)
            self.assertIn("...", c.console.request("neighbors"))      # framed console

Every process is started with its own temporary root (`--fsdir`), HOME and
ephemeral ports, dies with the test process (PR_SET_PDEATHSIG) and is killed
by the sandbox's cleanup, which TestCase runs also when a test fails. Set
TESSRA_KEEP=1 to keep the sandbox directory (its path is printed).

Programs come from TESSRA_BIN_DIR (set by ctest), else build/bin of the
source tree.

Nodes:
  - `sandbox.node(station, hub=..., console="stdio"|"tcp", prefs=...)` starts
    one (not waiting); `node.wait_ready()` waits for start-up to finish and
    returns the public key in hex. `sandbox.nodes(...)` does both for several.
  - prefs: the text of "/prefs.json" seeded before start; the default,
    `fast_prefs(name)`, sets SF7 at 500 kHz and no periodic adverts.
  - `node.console` is a `Console`: `line(cmd)` types a text line and returns
    the "  -> " reply ("" when there is none), `request(cmd)` sends a framed
    request and returns its reply, `wait_text(regex)` waits for console text.
  - `node.output` collects standard output (in stdio mode the console's text
    is there too, frames taken out), `node.errors` standard error.
  - `node.stop()` kills it; `node.start()` starts it again on the same root.
  - `node.wait_exit()` returns the exit status.

Hub: `sandbox.hub(topology=text)` starts build/bin/zorvic-ether on a free port
with a trace file; `hub.events()` returns the trace so far (dicts),
`hub.wait_event(pred)` waits for a matching one, `hub.control(cmd)` sends a
control command. `tx_frame(event)` decodes a traced frame (peer.frames).
`sandbox.hub(key=True)` (or TESSRA_ETHER_KEY=1 for every hub) runs a keyed
hub (`key=PATH`: on an earlier hub's key file): a run key in the hub's directory, passed to its nodes through
QUORVEL_ETHER_KEY_FILE; control commands and test peers seal their datagrams.

Virtual time: with TESSRA_VIRTUAL_TIME=<seed> (set by ctest for the
`system_vt_*` tests) every hub the harness starts runs on its virtual clock.
A file that sets `harness.VT_SPEED = "max"` gets a driven clock: full speed,
held except inside the waits below, which move it in steps and check at
each stop, so one seed gives one run; their timeouts are virtual seconds.
Otherwise the clock is paced to real time (`--speed 1`), with a station of
the harness's own that keeps it moving while the nodes idle, so the waits
keep their meaning. The nodes' clock starts at the hub's start
(`hub.node_time()` reads it); `hub.pass_time(s)` lets s seconds of it pass.
The test peer speaks either wire protocol. A case that cannot run there is
marked `@harness.real_time_only(reason)`.

Adverts as probes: `flood_advert(hub, node)` has a node flood its advert,
`wait_advert(...)` waits for an advert relayed by a given station, and
`zero_hop_barrier(hub, node, since)` waits until a node can no longer relay
what came before (for asserting that it did not); `make_neighbour(hub, a, b)`
has b hear a's zero-hop advert alone, for a known neighbour table. Tests that must not meet
the nodes' start-up adverts (16 s after start) wait them out with
`wait_quiet_after_startup`. Seeded prefs have no relay delays, so relays go
out as soon as a frame is in.

All waits poll with a bound and raise `WaitTimeout` with what was seen.
"""
import ctypes
import fcntl
import json
import os
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

from peer import frames, station
from quorvel import auth  # noqa: E402  (on the path through peer.station)

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# The three-node line: 1 hears 2, 2 hears 3, 1 and 3 do not hear each other.
LINE_TOPOLOGY = "link 1 3 cut\nlink 3 1 cut\n"
# On a virtual-time hub the harness's own station, granted every TICK: the
# clock then follows real time also while the nodes idle, so a peer's frame
# goes out at the instant of its real moment, and the trace lines of an
# instant are written within a tick.
METRONOME = 999999
TICK = 0.01
# A test file sets VT_SPEED = "max" when its cases can run on a driven clock:
# the hub at full speed, its clock held except inside the harness's waits,
# which move it in steps of STEP_US. Every console command, peer frame and
# check then falls on an instant fixed by the seed: one seed, one run.
VT_SPEED = "1"
STEP_US = 10000
REAL_BOUND = 60.0  # a driven wait's bound in real seconds, against a hang
_driven = []  # the driven hubs alive

MAGIC = b"\xf5\x53\x47\x01"
MARKER = "serial: framed rpc v1\r\n"
WAIT = 10.0  # default bound of every wait, seconds

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


class WaitTimeout(AssertionError):
    pass


def virtual_time_seed():
    """The seed of the virtual-time hubs (TESSRA_VIRTUAL_TIME), or None: real time."""
    v = os.environ.get("TESSRA_VIRTUAL_TIME", "")
    if not v:
        return None
    if not v.isdigit():
        raise SystemExit("TESSRA_VIRTUAL_TIME=%r: the seed of the virtual-time hubs, a whole number" % v)
    return int(v)


def real_time_only(reason):
    """Skips a case when the hubs run virtual time."""
    return unittest.skipIf(virtual_time_seed() is not None, "on a virtual-time hub: " + reason)


def bin_dir():
    return os.environ.get("TESSRA_BIN_DIR") or os.path.join(ROOT, "build", "bin")


def program(name):
    path = os.path.join(bin_dir(), name)
    if not os.access(path, os.X_OK):
        raise unittest.SkipTest("%s is not built" % path)
    return path


def fast_prefs(name, **extra):
    """A "/prefs.json" text: SF7 at 500 kHz, no receive or relay delays, no
    periodic adverts. `extra` adds top-level keys (values written as given)."""
    top = {"name": '"%s"' % name, "adv_int": "0", "f_adv_int": "0"}
    top.update({k: str(v) for k, v in extra.items()})
    body = ",".join("%s:%s" % kv for kv in top.items())
    return "{%s,radio:{sf:7,bw:500,rxdelay:0,f_txdelay:0,d_txdelay:0}}" % body


def wait_for(pred, timeout=WAIT, what="condition", seen=lambda: ""):
    """Polls pred() until it returns something true, at most `timeout` s
    (virtual seconds on a driven hub, whose clock moves while it waits)."""
    if _driven:
        return _driven[-1].wait_for(pred, timeout, what, seen)
    end = time.monotonic() + timeout
    while True:
        got = pred()
        if got:
            return got
        if time.monotonic() > end:
            raise WaitTimeout("timed out after %.1f s waiting for %s%s" % (timeout, what, _tail(seen())))
        time.sleep(0.01)


def wait_real(pred, what, timeout=WAIT):
    """Polls pred() on the host's clock, also on a driven hub (whose clock
    it leaves where it is)."""
    end = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > end:
            raise WaitTimeout("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(0.001)


def _tail(text, n=1500):
    if not text:
        return ""
    return "; last seen:\n" + (text if len(text) <= n else "..." + text[-n:])


def free_port(kind=socket.SOCK_STREAM):
    """A loopback port free for now (TCP by default, socket.SOCK_DGRAM for UDP)."""
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def _die_with_parent():
    _libc.prctl(_PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)


def clean_env(home):
    """The test's environment without any node or ether settings of its own."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "TESSRA_", "ZORVIC_"))}
    env["HOME"] = home
    return env


# The outcome codes of a transmission record's receivers.
OUTCOME_CODES = {"r": "received", "c": "collision", "b": "below_sensitivity", "o": "other_channel",
                 "n": "not_listening", "t": "transmitting"}


def folded(tx):
    """The rx events of the outcomes a transmission's record holds, right
    after it (at the frame's end, unless an entry says how many µs after
    its start), as the hub writes them as lines of their own in full detail."""
    out = []
    for r in tx.get("near", ()) if tx["ev"] == "tx" else ():
        if len(r) < 4:
            continue
        after = r[4] if len(r) > 4 else tx["airtime_us"]
        rx = {"t": round(tx["t"] + after / 1e6, 6)}
        if "vt" in tx:
            rx["vt"] = tx["vt"] + after
        rx.update({"ev": "rx", "id": tx["id"], "from": tx["from"], "to": r[0], "outcome": OUTCOME_CODES[r[3]],
                   "rssi": r[1], "snr": r[2], "folded": True})
        out.append(rx)
    return out


def tx_frame(event):
    """The frame of a traced transmission (peer.frames.Frame)."""
    return frames.decode(bytes.fromhex(event["hex"]))


def adverts_of(hub, owner, since=0, sender=None):
    """(event, frame) of each traced advert that carries `owner`'s key."""
    out = []
    for e in hub.transmissions(since, sender):
        f = tx_frame(e)
        if f and f.ptype == frames.ADVERT and f.payload[:32].hex().upper() == owner.public_key:
            out.append((e, f))
    return out


def wait_advert(hub, owner, sender, since, hops=None, timeout=WAIT):
    """The first advert of `owner` sent by station `sender` (with `hops`
    relays so far, when given) from trace index `since`."""
    def seen():
        for e, f in adverts_of(hub, owner, since, sender):
            if hops is None or (f.path_len & 0x3F) == hops:
                return e, f
        return None
    return wait_for(seen, timeout, "advert of %s sent by station %d" % (owner.name, sender))


def flood_advert(hub, owner):
    """Has `owner` flood its advert ("advert", out 1.5 s later); returns the
    trace index from before it."""
    since = len(hub.events())
    reply = owner.console.request("advert")
    if reply != "OK - Advert sent":
        raise AssertionError("advert: %r" % reply)
    wait_advert(hub, owner, owner.station, since)
    return since


def zero_hop_barrier(hub, node, since):
    """Waits for a fresh zero-hop advert of `node`, sent 1.5 s after the
    command. With no relay delays, whatever the node would relay of earlier
    traffic is on the trace before it, so its absence can then be asserted."""
    reply = node.console.request("advert.zerohop")
    if reply != "OK - zerohop advert sent":
        raise AssertionError("advert.zerohop: %r" % reply)
    e, _ = wait_advert(hub, node, node.station, since, hops=0)
    wait_on_air_end(hub, e)


def make_neighbour(hub, sender, listener):
    """Has `sender` send a zero-hop advert on its own and waits until
    `listener` lists it as a neighbour. Nodes started together send their
    start-up adverts at the same instant, unheard by each other."""
    zero_hop_barrier(hub, sender, len(hub.events()))
    prefix = sender.public_key[:8]
    wait_for(lambda: prefix in listener.console.request("neighbors"),
             what="%s as a neighbour of %s" % (sender.name, listener.name),
             seen=lambda: listener.console.request("neighbors"))


def wait_on_air_end(hub, tx, timeout=WAIT):
    """Waits until traced transmission `tx` has left the air (its sender
    hears again). On a virtual-time hub by its clock: a paced clock can lag
    the wall clock, so the trace's `t` says nothing about the air."""
    if hub.virtual:
        end = tx["vt"] + tx["airtime_us"] + 5000
        wait_for(lambda: hub.clock_us() > end, timeout, "the end of transmission %d on the hub's clock" % tx["id"])
        return
    end = tx["t"] + tx["airtime_us"] / 1e6 + 0.005
    wait_for(lambda: time.time() > end, timeout, "the end of transmission %d" % tx["id"])


def wait_quiet(hub, quiet=0.3, timeout=WAIT):
    """Waits until the trace has had nothing new for `quiet` seconds. On a
    virtual-time hub: until its clock is `quiet` s past the end of every
    traced frame, so the receptions of each are on the trace."""
    if hub.virtual:
        def passed():
            now = hub.traced_us()  # first: the lines of the instants before it are on file
            ends = [e["vt"] + e["airtime_us"] for e in hub.events() if e["ev"] == "tx"]
            return now >= max(ends, default=0) + quiet * 1e6
        wait_for(passed, timeout, "quiet air on the hub's clock")
        return
    state = {"n": -1, "since": 0.0}
    def still():
        n, now = len(hub.events()), time.monotonic()
        if n != state["n"]:
            state["n"], state["since"] = n, now
        return now - state["since"] >= quiet
    wait_for(still, timeout, "quiet air")


def wait_quiet_after_startup(hub, nodes, started):
    """Waits until each node's first advert (16 s after its start, `started`
    a time.time() from before the nodes were started) is on the trace, and
    then for quiet air."""
    # Virtual time: the nodes started as the clock left 0.
    late = lambda e: e["vt"] >= 16e6 if hub.virtual else e["t"] > started + 16
    for n in nodes:
        wait_for(lambda: [e for e, f in adverts_of(hub, n, 0, n.station)
                          if late(e) and not (f.path_len & 0x3F)],
                 timeout=30, what="start-up advert of %s" % n.name)
    wait_quiet(hub)


class Reader(threading.Thread):
    """Feeds everything a stream delivers to `sink(bytes)`; `sink(None)` at its end.
    With `fd` (a pipe), `drained()` tells whether all written so far is fed;
    with `owns_fd`, the reader closes it at the end."""

    def __init__(self, read, sink, fd=None, owns_fd=False):
        super().__init__(daemon=True)
        self._read, self._sink, self._fd, self._owns_fd = read, sink, fd, owns_fd
        self._lock = threading.Lock()
        self._ended = False
        self.start()

    def run(self):
        while True:
            if self._fd is not None:
                try:
                    select.select([self._fd], [], [])
                except (OSError, ValueError):
                    pass
            with self._lock:
                try:
                    data = self._read()
                except OSError:
                    data = b""
                if not data:
                    self._ended = True
                    if self._owns_fd:
                        os.close(self._fd)
                    self._sink(None)
                    return
                self._sink(data)

    def drained(self):
        with self._lock:
            if self._ended:
                return True
            try:
                buf = bytearray(4)
                fcntl.ioctl(self._fd, termios.FIONREAD, buf)
            except OSError:
                return True
            return struct.unpack("i", buf)[0] == 0


class Text:
    """Bytes collected from a stream, read as Latin-1 text."""

    def __init__(self, driver=None):
        self._cv = threading.Condition()
        self._buf = bytearray()
        self.closed = False
        self.driver = driver  # a driven hub: waits move its clock

    def feed(self, data):
        with self._cv:
            if data is None:
                self.closed = True
            else:
                self._buf += data
            self._cv.notify_all()

    @property
    def text(self):
        with self._cv:
            return self._buf.decode("latin-1")

    def wait_closed(self, timeout):
        """Waits, at most `timeout` real seconds, until the stream has ended."""
        with self._cv:
            return self._cv.wait_for(lambda: self.closed, timeout)

    def mark(self):
        with self._cv:
            return len(self._buf)

    def _wait(self, pred, timeout, what, step=True):
        """pred() under the lock, re-tried at every arrival, at most `timeout` s.
        On a driven hub, with `step`, re-tried at every step of its clock."""
        if self.driver is not None and step:
            def locked():
                with self._cv:
                    return pred()
            return self.driver.wait_for(locked, timeout, what, lambda: self._buf.decode("latin-1"))
        end = time.monotonic() + timeout
        with self._cv:
            while True:
                got = pred()
                if got:
                    return got
                left = end - time.monotonic()
                if left <= 0:
                    raise WaitTimeout("timed out after %.1f s waiting for %s%s"
                                      % (timeout, what, _tail(self._buf.decode("latin-1"))))
                self._cv.wait(left)

    def wait_text(self, pattern, since=0, timeout=WAIT, step=True):
        """The first match of regex `pattern` in the text from offset `since`."""
        rx = re.compile(pattern, re.S)
        return self._wait(lambda: rx.search(self._buf.decode("latin-1"), since), timeout, "%r" % pattern, step)


class Console(Text):
    """A node console: text in both directions, plus framed requests and
    replies, which are taken out of the text."""

    def __init__(self, send, driver=None, station=None):
        super().__init__(driver)
        self._send = send
        self._station = station
        self._pending = bytearray()
        self._frames = {}
        self._next_id = 0

    def feed(self, data):
        with self._cv:
            if data is None:
                self.closed = True
            else:
                self._pending += data
                self._split()
            self._cv.notify_all()

    def _split(self):
        p = self._pending
        while p:
            i = p.find(MAGIC[:1])
            if i < 0:
                self._buf += p
                del p[:]
                return
            self._buf += p[:i]
            del p[:i]
            head = bytes(p[:4])
            if not MAGIC.startswith(head):
                self._buf += p[:1]
                del p[:1]
                continue
            if len(p) < 7:
                return  # a frame may be starting: wait for more
            n = (p[5] << 8) | p[6]
            if len(p) < 7 + n:
                return
            self._frames.setdefault(p[4], []).append(bytes(p[7:7 + n]).decode("latin-1"))
            del p[:7 + n]

    def send(self, data):
        if isinstance(data, str):
            data = data.encode("latin-1")
        self._send(data)

    @staticmethod
    def frame(rid, payload):
        if isinstance(payload, str):
            payload = payload.encode("latin-1")
        return MAGIC + bytes([rid, len(payload) >> 8, len(payload) & 0xFF]) + payload

    def request(self, command, timeout=WAIT):
        """Runs one command as a framed request; returns the reply text."""
        self._next_id = self._next_id % 255 + 1
        rid = self._next_id
        with self._cv:
            self._frames.pop(rid, None)
        self.send(self.frame(rid, command))
        if self.driver is None:
            return self.wait_frame(rid, timeout)
        # A held clock: the node answers at this instant; once it is idle
        # again the command's work at the instant is done.
        reply = self.wait_frame(rid, timeout, step=False)
        self.driver.wait_idle(self._station, timeout)
        return reply

    def wait_frame(self, rid, timeout=WAIT, step=True):
        def take():
            q = self._frames.get(rid)
            return (q.pop(0),) if q else None
        return self._wait(take, timeout, "reply frame %d" % rid, step)[0]

    def line(self, command, timeout=WAIT):
        """Types `command` and CR on the text console; returns the "  -> "
        reply, or "" when the command printed none."""
        start = self.mark()
        self.send(command + "\r")
        m = self.wait_text(re.escape(command) + "\r\n", start, timeout, step=False)
        # A framed request is served in a later main-loop turn than the line,
        # so once its reply is back the line's reply is out too.
        self.request("", timeout)
        after = self.text[m.end():]
        r = re.match(r"  -> (.*?)\r\n", after, re.S)
        return r.group(1) if r else ""


class Hub:
    def __init__(self, sandbox, topology=None, extra_args=(), key=None):
        self.dir = sandbox.subdir("hub")
        self.trace_path = os.path.join(self.dir, "trace.jsonl")
        port_file = os.path.join(self.dir, "port")
        args = [program("zorvic-ether"), "--port", "0", "--port-file", port_file, "--trace", self.trace_path]
        if key is None:
            key = os.environ.get("TESSRA_ETHER_KEY") == "1"
        self.key_path = self.key = None
        if isinstance(key, str):    # the key file of an earlier hub
            self.key_path, self.key = key, auth.load_key(key)
            args += ["--key-file", self.key_path]
        elif key:   # a hub started again in the sandbox keeps the key its nodes have
            self.key_path = os.path.join(self.dir, "run.key")
            exists = os.path.exists(self.key_path)
            self.key = auth.load_key(self.key_path) if exists else auth.make_key_file(self.key_path)
            args += ["--key-file", self.key_path]
        if topology is not None:
            topo = os.path.join(self.dir, "topology")
            with open(topo, "w") as f:
                f.write(topology)
            args += ["--topology", topo]
        args += list(extra_args)
        seed = virtual_time_seed()
        ours = seed is not None and "--virtual-time" not in args
        self.virtual = ours or "--virtual-time" in args
        self.driven = ours and VT_SPEED == "max"
        paced = ours and not self.driven
        self.epoch = int(time.time())
        if ours:
            args += ["--virtual-time", "--seed", str(seed), "--speed", "max" if self.driven else "1",
                     "--epoch", str(self.epoch)]
        self.output, self.errors = Text(), Text()
        if os.path.exists(port_file):   # an earlier hub's
            os.unlink(port_file)
        self.proc = sandbox.spawn(args, clean_env(self.dir), self.output, self.errors)
        self.port = int(wait_for(lambda: _read_file(port_file), what="the hub's port file",
                                 seen=lambda: self.output.text).strip())
        self.address = "127.0.0.1:%d" % self.port
        if self.key:
            station.KEYS[("127.0.0.1", self.port)] = self.key
            sandbox.on_cleanup(lambda: station.KEYS.pop(("127.0.0.1", self.port), None))
        self._events = []
        self._trace_pos = 0
        self._partial = b""
        self._readers = []
        self._starting = []  # driven: nodes started and not yet seen ready
        if self.driven:
            self.control("hold")
            _driven.append(self)
            station.DRIVERS[("127.0.0.1", self.port)] = self
            sandbox.on_cleanup(self._undrive)
        if paced:
            metronome = station.Station(self.port, METRONOME, station.Modulation(), tick=TICK, outcomes=False)
            sandbox.on_cleanup(metronome.close)
        if ours:
            station.LINGER.add(("127.0.0.1", self.port))
            sandbox.on_cleanup(lambda: station.end_lingering(("127.0.0.1", self.port)))

    def events(self):
        """Trace events so far, oldest first."""
        try:
            with open(self.trace_path, "rb") as f:
                f.seek(self._trace_pos)
                data = f.read()
        except FileNotFoundError:
            return list(self._events)
        self._trace_pos += len(data)
        data = self._partial + data
        lines = data.split(b"\n")
        self._partial = lines.pop()
        for ln in lines:
            if ln.strip():
                e = json.loads(ln)
                if e["ev"] != "format":  # a hub session starts; the tests know their hub
                    self._events.append(e)
                    self._events.extend(folded(e))
        return list(self._events)

    def wait_event(self, pred, timeout=WAIT, since=0, what="trace event"):
        """The first event from index `since` for which pred(event) is true."""
        def find():
            for e in self.events()[since:]:
                if pred(e):
                    return e
            return None
        return wait_for(find, timeout, what, lambda: "\n".join(json.dumps(e) for e in self._events[-15:]))

    def transmissions(self, since=0, sender=None):
        return [e for e in self.events()[since:] if e["ev"] == "tx" and (sender is None or e["from"] == sender)]

    def node_time(self):
        """The nodes' clock now, seconds since 1970: the epoch plus the
        virtual time on a virtual-time hub (it runs ahead of the host's at
        full speed)."""
        if not self.virtual:
            return time.time()
        return self.epoch + self.clock_us() / 1e6

    # A driven clock (VT_SPEED "max").

    def _undrive(self):
        if self in _driven:
            _driven.remove(self)
        station.DRIVERS.pop(("127.0.0.1", self.port), None)

    def pass_time(self, seconds):
        """Waits until `seconds` have passed on the nodes' clock: the host's
        on a real-time hub, the virtual one (however it is paced) else."""
        if not self.virtual:
            time.sleep(seconds)
            return
        end = self.clock_us() + int(seconds * 1e6)
        wait_for(lambda: self.clock_us() >= end, seconds + WAIT, "virtual instant %d us" % end)

    def run_to(self, t):
        """Moves the held clock to instant t (µs) and holds it there, with
        the trace lines and console output of the instants before t in."""
        self.control("at %d" % t)
        self.control("release")
        end = time.monotonic() + REAL_BOUND
        while True:
            w = self.control("clock").split()
            if int(w[1]) >= t and "held" in w:
                break
            if time.monotonic() > end:
                raise WaitTimeout("the hub's clock did not reach %d us in %.0f s: %s" % (t, REAL_BOUND, " ".join(w)))
            time.sleep(0.0002)
        wait_real(lambda: all(r.drained() for r in self._readers), "the consoles' output read")

    def step(self):
        self.run_to(self.clock_us() + STEP_US)

    def wait_for(self, pred, timeout, what, seen=lambda: ""):
        """pred() at every step of the clock until it holds, at most
        `timeout` virtual seconds."""
        end = self.clock_us() + int(timeout * 1e6)
        real_end = time.monotonic() + REAL_BOUND
        while True:
            got = pred()
            if got:
                return got
            if self.clock_us() >= end or time.monotonic() > real_end:
                raise WaitTimeout("timed out after %.1f s (virtual, at %d us) waiting for %s%s"
                                  % (timeout, self.clock_us(), what, _tail(seen())))
            self.step()

    def wait_registered(self, stations, timeout=WAIT):
        """Until every station is on the hub. The clock stays held meanwhile,
        so nodes started together all start at one instant."""
        def on():
            have = {int(w[1]) for w in (ln.split() for ln in self.control("list").splitlines())
                    if len(w) > 1 and w[0] == "station"}
            return set(stations) <= have
        wait_real(on, "stations %s on the hub" % sorted(stations), timeout)

    def wait_idle(self, station_id, timeout=WAIT):
        """Until the station's last report made it idle (the clock stays)."""
        wait_real(lambda: self.control("idle %d" % station_id).startswith("idle %d yes" % station_id),
                  "station %d idle" % station_id, timeout)

    def clock_us(self):
        """The virtual clock's instant (µs); virtual time only."""
        reply = self.control("clock")
        if not reply.startswith("clock "):
            raise AssertionError("clock: %r (from port %d: a real-time hub there shares it?)" % (reply, self.port))
        return int(reply.split()[1])

    def traced_us(self):
        """The instant before which every trace line is on file (µs; a
        transmission's record waits for its frame's end); virtual time only."""
        return int(self.control("traced").split()[1])

    def control(self, command, timeout=2.0):
        # A hub that died has left its port to whoever takes it next.
        if self.proc.poll() is not None:
            raise AssertionError("the hub exited with status %d%s" % (self.proc.returncode, _tail(self.errors.text)))
        return auth.control(self.key, command.encode(), ("127.0.0.1", self.port), timeout, 4096).decode()


def _read_file(path):
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


class Node:
    """One tessra-repeater process with its own root and HOME."""

    def __init__(self, sandbox, station, hub=None, console="stdio", prefs=None, name=None, env=None, args=()):
        self.sandbox = sandbox
        self.station = station
        self.name = name or "N%d" % station
        self.dir = sandbox.subdir("node%d" % station)
        self.root = os.path.join(self.dir, "root")
        self.home = os.path.join(self.dir, "home")
        os.makedirs(self.root, exist_ok=True)
        os.makedirs(self.home, exist_ok=True)
        if prefs is None:
            prefs = fast_prefs(self.name)
        if prefs:
            self.write_file("/prefs.json", prefs)
        self.hub = hub
        self.mode = console
        self.extra_env = dict(env or {})
        self.args = list(args)
        self.proc = None
        self.public_key = None
        self.start()

    def write_file(self, path, data):
        full = self.root + path
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb" if isinstance(data, bytes) else "w") as f:
            f.write(data)

    def read_file(self, path):
        with open(self.root + path, "rb") as f:
            return f.read()

    def env(self):
        env = clean_env(self.home)
        env["QUORVEL_NODE_ID"] = str(self.station)
        if self.hub is not None:
            env["QUORVEL_ETHER"] = self.hub.address
            if self.hub.key_path:
                env[auth.ENV] = self.hub.key_path
        env.update(self.extra_env)
        return env

    def start(self, args=None):
        """Starts (or restarts) the process on the same root; does not wait."""
        if self.proc is not None:
            self.stop()
        env = self.env()
        if self.hub is not None and self.hub.driven:
            self.hub._starting.append(self)
        argv = [program("tessra-repeater"), "--fsdir", self.root] + (self.args if args is None else list(args))
        self.errors = Text()
        if self.mode == "tcp":
            self.tcp_port = free_port()
            env.setdefault("TESSRA_SERIAL_LISTEN", "127.0.0.1:%d" % self.tcp_port)
            self.output = Text()
            self.console = None
            self.proc = self.sandbox.spawn(argv, env, self.output, self.errors)
        else:
            self.proc = self.sandbox.spawn(argv, env, None, self.errors)
            self.console = Console(self._write_stdin, *self._driver())
            self.output = self.console
            # The reader's own descriptor: once the pipe is closed here, its
            # number can come back as a later node's pipe, whose output a
            # reader still holding the bare number would take.
            fd = os.dup(self.proc.stdout.fileno())
            reader = Reader(lambda: os.read(fd, 65536), self.console.feed, fd, owns_fd=True)
            if self.hub is not None and self.hub.driven:
                self.hub._readers = [r for r in self.hub._readers if not r._ended] + [reader]
        return self

    def _driver(self):
        """(driven hub, station) for the console's waits, or (None, None)."""
        if self.hub is not None and self.hub.driven:
            return self.hub, self.station
        return None, None

    def _write_stdin(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def connect(self, timeout=WAIT):
        """Opens the TCP console (tcp mode); the previous client is closed."""
        self.output.wait_text(r"serial: listening on ", timeout=timeout)
        def attempt():
            try:
                return socket.create_connection(("127.0.0.1", self.tcp_port), timeout=1.0)
            except OSError:
                return None
        sock = wait_for(attempt, timeout, "the console listener", lambda: self.output.text)
        sock.settimeout(None)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self._close_socket()
        self._sock = sock
        self.console = Console(sock.sendall, *self._driver())
        Reader(lambda: sock.recv(65536), self.console.feed)
        return self.console

    def wait_ready(self, timeout=WAIT):
        """Waits for start-up to end; returns the public key (hex). Over TCP the
        start-up lines go to no client, so the key is asked for instead."""
        if self.hub is not None and self.hub.driven:
            # All started with it, before the clock moves: one instant for all.
            self.hub.wait_registered([n.station for n in self.hub._starting] + [self.station], timeout)
            self.hub._starting = []
        if self.mode == "tcp":
            con = self.console or self.connect(timeout)
            reply = con.request("get public.key", timeout)
            if not re.fullmatch(r"> [0-9A-F]{64}", reply):
                raise AssertionError("get public.key: %r" % reply)
            self.public_key = reply[2:]
            return self.public_key
        m = self.console.wait_text(r"Repeater ID: ([0-9A-Fa-f]{64})\r\n", timeout=timeout)
        self.public_key = m.group(1).upper()
        return self.public_key

    @property
    def hash(self):
        """The node's 1-byte path hash, as the trace's hex shows it."""
        return self.public_key[:2].lower()

    def wait_exit(self, timeout=WAIT):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise WaitTimeout("node %d still running after %.1f s%s" % (self.station, timeout, _tail(self.output.text)))
        # The process is gone, but its readers may not have taken in its last
        # words yet: a test that reads them next must find them there.
        for stream in (self.errors, self.output):
            stream.wait_closed(WAIT)
        return status

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._close_socket()

    def _close_socket(self):
        # shutdown first: a reader blocked in recv would keep a plain close
        # from reaching the node.
        sock, self._sock = getattr(self, "_sock", None), None
        if sock:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            sock.close()


class Sandbox:
    """A temporary directory and every process started in it."""

    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="tessra-system-")
        self._procs = []
        self._closers = []

    def on_cleanup(self, close):
        """`close()` runs at cleanup, before the processes are killed."""
        self._closers.append(close)

    def subdir(self, name):
        d = os.path.join(self.dir, name)
        os.makedirs(d, exist_ok=True)
        return d

    def spawn(self, argv, env, out, err=None):
        """Starts a child that dies with this process. `out`/`err` (Text or
        None) collect its output; with out None the caller reads stdout."""
        p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE if err is not None else subprocess.DEVNULL,
                             preexec_fn=_die_with_parent, cwd=self.dir)
        if out is not None:
            Reader(lambda: os.read(p.stdout.fileno(), 65536), out.feed)
        if err is not None:
            Reader(lambda: os.read(p.stderr.fileno(), 65536), err.feed)
        self._procs.append(p)
        return p

    def hub(self, topology=None, extra_args=(), key=None):
        return Hub(self, topology, extra_args, key)

    def node(self, station, hub=None, **kw):
        return Node(self, station, hub, **kw)

    def nodes(self, hub, stations, **kw):
        """Starts the nodes together and waits until each is ready."""
        started = [Node(self, s, hub, **kw) for s in stations]
        for n in started:
            n.wait_ready()
        return started

    def cleanup(self):
        for close in self._closers:
            close()
        self._closers = []
        for p in self._procs:
            if p.poll() is None:
                p.kill()
        for p in self._procs:
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                pass
            for f in (p.stdin, p.stdout, p.stderr):
                if f:
                    try:
                        f.close()
                    except OSError:
                        pass
        if os.environ.get("TESSRA_KEEP"):
            print("sandbox kept in", self.dir, file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)


class TestCase(unittest.TestCase):
    """A unittest case with `self.sandbox`, cleaned up after each test."""

    def setUp(self):
        self.sandbox = Sandbox()
        self.addCleanup(self.sandbox.cleanup)


class SharedMeshCase(unittest.TestCase):
    """Cases that share one sandbox per class (e.g. one three-node mesh):
    override setUpMesh(cls) to build it; it is cleaned up after the class."""

    @classmethod
    def setUpClass(cls):
        cls.sandbox = Sandbox()
        try:
            cls.setUpMesh()
        except BaseException:
            cls.sandbox.cleanup()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.sandbox.cleanup()

    @classmethod
    def setUpMesh(cls):
        pass


def main():
    """Runs the calling script's tests; exit status 77 when every test skipped
    (ctest's skip code for a missing program)."""
    prog = unittest.main(exit=False, verbosity=2)
    r = prog.result
    if r.testsRun and len(r.skipped) == r.testsRun:
        sys.exit(77)
    if not r.wasSuccessful():
        _print_reruns([t for t, _ in r.failures + r.errors])
    sys.exit(0 if r.wasSuccessful() else 1)


def _print_reruns(failed):
    """The command that reruns each failed case alone, with its seed."""
    seed = virtual_time_seed()
    env = "TESSRA_BIN_DIR=%s" % bin_dir()
    if os.environ.get("TESSRA_LIB_DIR"):
        env += " TESSRA_LIB_DIR=%s" % os.environ["TESSRA_LIB_DIR"]
    if seed is not None:
        env = "TESSRA_VIRTUAL_TIME=%d %s" % (seed, env)
        print("virtual-time seed %d" % seed, file=sys.stderr)
    script = os.path.abspath(sys.argv[0])
    names = []
    for t in failed:
        # a subtest's case, and a class fixture's "setUpClass (__main__.Name)"
        name = getattr(t, "test_case", t).id()
        m = re.search(r"\((?:__main__\.)?([\w.]+)\)$", name)
        name = m.group(1) if m else name.replace("__main__.", "", 1)
        if name not in names:
            names.append(name)
    for name in names:
        print("rerun: %s TESSRA_KEEP=1 /usr/bin/python3 %s %s" % (env, script, name), file=sys.stderr)
