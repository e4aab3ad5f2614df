"""A running mesh: the hub and every node of a topology, each node with its
own root, HOME, TCP console and log under one run directory.

    with Mesh(quorvel.load("line3.toml")) as mesh:
        mesh["A"].command("get name")          # "> A"
        mark = mesh.mark()
        mesh["A"].command("advert")
        mesh.wait_event(lambda e: e["ev"] == "tx" and e["from"] == 3, since=mark)
        print(mesh.kpi().table())

Everything the mesh starts stops with it: on close, on an exception, and
(PR_SET_PDEATHSIG) when this process dies. Start and restart nodes from the
thread that made the mesh, or from another thread that outlives it: a
child's death signal is tied to the thread that started it.
"""
import json
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time

from . import auth, boot
from . import kpi as kpi_mod, rundb
from . import procs
from .console import ConsoleError
from .launcher import LauncherError, Local
from .topology import load
from .trace import Follower

READY_TIMEOUT = 15.0
ASK_AGAIN_S = 5.0   # a console that has not answered is opened anew after this
START_S = 5.0   # virtual-time runs: the virtual instant of the nodes' console start-up
# On virtual time the workbench's own threads are steps of the clock (its
# traffic and admin stations, the console under a held clock): one that waits
# for the interpreter while the trace follower parses keeps the whole mesh
# waiting, up to the interpreter's switch interval (5 ms) each time.
VT_SWITCH_INTERVAL_S = 0.0005
# Console commands whose text or reply holds a password or a private key.
_SECRET = re.compile(r"\s*(password|set guest\.password|get guest\.password|set prv\.key|get prv\.key)\b")


class MeshError(Exception):
    pass


class WaitTimeout(MeshError, AssertionError):
    pass


class NodeFailed(MeshError):
    def __init__(self, node, what, status=None):
        self.node, self.status = node, status
        lines = procs.tail(node.log_path)
        super().__init__("%s %s%s" % (
            node.label(), what,
            "; last log lines:\n    " + "\n    ".join(lines) if lines else ""))


class Death:
    """A node that ended without being asked to stop."""

    def __init__(self, node, status):
        self.name, self.station, self.status = node.name, node.station, status
        self.host = node.host
        self.lost = bool(getattr(node.proc, "lost", False))
        self.label, self.what = node.label(), node.status_text()
        self.when = time.time()
        self.log_tail = procs.tail(node.log_path)

    def __str__(self):
        return "%s %s; last log lines:\n    %s" % (self.label, self.what, "\n    ".join(self.log_tail))


def wait_until(pred, timeout=10.0, what="condition", poll=0.02):
    """Polls pred() every `poll` seconds until it returns something true;
    raises WaitTimeout after `timeout` seconds."""
    end = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > end:
            raise WaitTimeout("timed out after %.1f s waiting for %s" % (timeout, what))
        time.sleep(poll)


def find_program(name, bin_dir=None):
    for d in (bin_dir, os.environ.get("TESSRA_BIN_DIR"),
              os.path.join(os.path.dirname(__file__), "..", "..", "..", "build", "bin")):
        if d:
            p = os.path.join(d, name)
            if os.access(p, os.X_OK):
                return os.path.abspath(p)
    raise MeshError("%s not found (give --bin DIR or TESSRA_BIN_DIR)" % name)


def wait_ready(nodes, timeout):
    """Waits until the console of every node answers a framed request. A
    node on TCP listens on a port the kernel picks (port 0), found in /proc
    by its launcher, so no other program can take it from the node; all
    nodes are asked at once. A node that ends or never answers raises
    NodeFailed with its log."""
    end = time.monotonic() + timeout
    pending = list(nodes)
    launcher = pending[0].mesh.launcher if pending else None
    while True:
        launcher.locate(pending)
        pending = [n for n in pending if not n._answered()]
        if not pending:
            return
        if time.monotonic() > end:
            n = pending[0]
            if n.port is None and launcher.tcp:
                raise NodeFailed(n, "opened no console listener within %.0f s" % timeout)
            raise NodeFailed(n, "did not answer on its console%s within %.0f s"
                             % (" (port %d)" % n.port if n.port else "", timeout))
        time.sleep(0.05)


class Hub:
    def __init__(self, mesh):
        self.mesh = mesh
        self.dir = os.path.join(mesh.run_dir, "hub")
        os.makedirs(self.dir, exist_ok=True)
        self.topology_path = os.path.join(self.dir, "topology.txt")
        self.log_path = os.path.join(self.dir, "hub.log")
        self.port = 0
        self.proc = None
        self.applied = []       # model changes since the start, replayed on a restart
        self.key_path = self.key = None
        if mesh.topology.ether.key:     # a fresh key for each run; a restarted hub keeps it
            self.key_path = os.path.join(self.dir, "run.key")
            if os.path.exists(self.key_path):
                os.unlink(self.key_path)
            self.key = auth.make_key_file(self.key_path)

    def start(self):
        with open(self.topology_path, "w") as f:
            f.write("\n".join(self.mesh.topology.hub_lines() + self.applied) + "\n")
        port_file = os.path.join(self.dir, "port")
        if os.path.exists(port_file):
            os.unlink(port_file)
        argv = [self.mesh.program("zorvic-ether"), "--bind", self.host, "--port", str(self.port),
                "--port-file", port_file, "--trace", self.mesh.trace_path, "--topology", self.topology_path]
        if self.mesh.topology.ether.keepalive_ms:
            argv += ["--keepalive", str(self.mesh.topology.ether.keepalive_ms)]
        if self.key_path:
            argv += ["--key-file", self.key_path]
        if self.mesh.trace_detail:
            argv += ["--trace-detail", self.mesh.trace_detail]
        vt = self.mesh.topology.virtual_time
        if vt is not None:
            t = self.mesh.topology      # the workbench's own stations register too; spread nodes join later
            argv += vt.hub_args() + ["--expect", str((0 if t.boot_spread_s else len(t.nodes))
                                                     + len(t.traffic) + len(t.admins))]
        self.proc = self.mesh.group.spawn(argv, procs.clean_env(self.dir), self.log_path, self.dir)
        end = time.monotonic() + 10
        while True:
            try:
                with open(port_file) as f:
                    text = f.read().strip()
                if text:
                    self.port = int(text)
                    return
            except FileNotFoundError:
                pass
            if self.proc.poll() is not None:
                raise MeshError("the hub %s; last log lines:\n    %s" % (
                    procs.describe_status(self.proc.returncode), "\n    ".join(procs.tail(self.log_path))))
            if time.monotonic() > end:
                raise MeshError("the hub wrote no port file within 10 s")
            time.sleep(0.01)

    @property
    def host(self):
        return self.mesh.hub_bind or "127.0.0.1"

    @property
    def address(self):
        return "%s:%d" % (self.host, self.port)

    # Commands that change nothing: asked again when an answer is lost (a hub
    # under a lockstep start of a thousand stations can drop datagrams).
    QUERIES = ("clock", "idle", "list", "counters", "traced")

    def control(self, command, timeout=2.0):
        """Sends one control command (sealed on a keyed hub); returns the hub's answer."""
        tries = 3 if command.split(" ", 1)[0] in self.QUERIES else 1
        for attempt in range(tries):
            try:
                # From loopback: the hub takes control only from its own host, wherever it is bound.
                return auth.control(self.key, command.encode(), (self.host, self.port), timeout / tries,
                                    source="127.0.0.1").decode()
            except socket.timeout:
                pass
        raise MeshError("the hub did not answer %r" % command)

    def stop(self):
        if self.proc:
            self.mesh.group.stop(self.proc)

    # --- the virtual clock ---------------------------------------------

    def clock(self):
        """(virtual instant in µs, "paused"/"held" words) of a virtual-time hub."""
        words = self.control("clock").split()
        return int(words[1]), set(words[2:]) - {"ok"}

    def stations(self):
        """The ids of the stations registered with the hub."""
        return {int(w[1]) for w in (ln.split() for ln in self.control("list").splitlines())
                if len(w) > 1 and w[0] == "station"}

    def is_idle(self, station):
        return self.control("idle %d" % station).split()[:3] == ["idle", str(station), "yes"]

    def registered(self, station):
        """Whether the clock knows the station (cheaper than `list` on a large mesh)."""
        return not self.control("idle %d" % station).startswith("error")


class Node:
    """One repeater process of the mesh."""

    def __init__(self, mesh, entry):
        self.mesh, self.entry = mesh, entry
        self.name, self.station = entry.name, entry.station
        self.dir = os.path.join(mesh.run_dir, "nodes", entry.name)
        self.root = os.path.join(self.dir, "root")
        self.home = os.path.join(self.dir, "home")
        self.log_path = os.path.join(self.dir, "node.log")
        self.console_log_path = os.path.join(self.dir, "console.log")
        for d in (self.root, self.home):
            os.makedirs(d, exist_ok=True)
        self.proc = None
        self.console = None
        self.port = None
        self.public_key = None
        self.state = "new"
        self.startup_replies = []
        self._console_log = None
        self._node_log = None
        self._asked = None      # (request id, when) of the start-up request

    def __repr__(self):
        return "<Node %s station %d %s>" % (self.name, self.station, self.state)

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    @property
    def host(self):
        """The host the node runs on (None: this one, as the workbench's child)."""
        return self.mesh.launcher.host(self)

    def label(self):
        host = self.host
        return "node %s (station %d%s)" % (self.name, self.station, ", host %s" % host if host else "")

    def status_text(self):
        if getattr(self.proc, "lost", False):
            return "lost with host %s" % self.host
        return procs.describe_status(self.proc.returncode if self.proc else None)

    @property
    def hash(self):
        """The node's 1-byte path hash as hex."""
        return self.public_key[:2].lower() if self.public_key else None

    def write_prefs(self):
        """Seeds "/prefs.json" unless the node has one already."""
        path = os.path.join(self.root, "prefs.json")
        if not os.path.exists(path):
            from . import prefs
            with open(path, "w") as f:
                f.write(prefs.render(self.mesh.topology.node_prefs(self.entry)))

    def env_extra(self):
        """The node's own environment: station, hub, board (the launcher adds its console's)."""
        entry = self.entry
        extra = {"QUORVEL_NODE_ID": str(self.station), "QUORVEL_BIND_ADDR": self.mesh.station_bind,
                 "QUORVEL_ETHER": self.mesh.hub.address, "QUORVEL_BOARD": entry.board.env()}
        if self.mesh.hub.key_path:
            extra[auth.ENV] = self.mesh.hub.key_path
        if entry.board.firmware:
            extra["TESSRA_SIM_FIRMWARE"] = entry.board.firmware
        return extra

    def spawn(self):
        self.port = None
        self._asked = None
        self.state = "starting"
        self.proc = self.mesh.launcher.spawn(self)

    def wait_ready(self, timeout=READY_TIMEOUT):
        """Waits until the console answers a framed request."""
        wait_ready([self], timeout)
        return self

    def check_started(self):
        """Raises NodeFailed, with the node's last log lines, once the process has ended."""
        if self.proc.poll() is not None:
            self.state = "dead"
            self._close_console()
            raise NodeFailed(self, "did not start: %s" % self.status_text(),
                             self.proc.returncode)

    def _answered(self):
        """One look at a starting node: True once its console has answered."""
        self.check_started()
        try:
            if self.console is None or self.console.closed:
                if not self._open_console():
                    return False
                self._asked = None
            if self._asked is None:
                self._asked = (self.console.ask("get public.key"), time.monotonic())
            reply = self.console.reply(self._asked[0], 0)
            if reply is not None and reply.startswith("> "):
                self.public_key = reply[2:].strip().upper()
                self.state = "running"
                self._asked = None
                return True
            if reply is not None or time.monotonic() - self._asked[1] > ASK_AGAIN_S:
                self._close_console()
        except (OSError, ConsoleError):
            self._close_console()
        return False

    def _open_console(self):
        self.console = self.mesh.launcher.open_console(self, self.text_log())
        return self.console

    def text_log(self):
        """Where the console's unframed text goes: console.log (and node.log
        when the console shares the node's standard output)."""
        if self._console_log is None:
            self._console_log = open(self.console_log_path, "ab")
        if self.mesh.launcher.tcp:
            return self._console_log
        return _Tee(self._console_log, self.log_file())

    def log_file(self):
        """node.log, for a node whose output the workbench carries."""
        if self._node_log is None:
            self._node_log = open(self.log_path, "ab", buffering=0)
        return self._node_log

    def _close_console(self):
        if self.console:
            self.console.close()
            self.console = None

    def command(self, text, timeout=10.0):
        """Runs a console command through the framed console; returns the reply.
        On virtual time the clock is held from the request until the node
        has answered and reported idle again, so the command takes effect at
        one instant whatever the host's speed."""
        if self.state != "running" or self.console is None:
            raise MeshError("node %s is %s" % (self.name, self.state))
        if self.mesh.virtual:
            return self.mesh.held(lambda: self._request(text, timeout, idle=True), outer=False)
        return self._request(text, timeout)

    def _request(self, text, timeout, idle=False):
        try:
            reply = self.console.request(text, timeout)
            if idle:
                wait_until(lambda: self.mesh.hub.is_idle(self.station), timeout,
                           "node %s idle after %r" % (self.name, text.split(" ")[0]))
            return reply
        except ConsoleError as e:
            if self.proc.poll() is not None:
                self.mesh._record_death(self)
                raise NodeFailed(self, self.status_text(), self.proc.returncode)
            raise MeshError("node %s: %s" % (self.name, e))

    def counters(self):
        """The node's own packet counters ("stats-packets")."""
        try:
            return json.loads(self.command("stats-packets", timeout=3.0))
        except (MeshError, ValueError):
            return None

    def run_startup(self):
        for c in self.entry.startup:
            reply = self.command(c)
            self.startup_replies.append((c, reply))
            if _SECRET.match(c):    # passwords and keys stay out of the log
                self.mesh.log("%s> %s ...  -> (reply not logged)" % (self.name, _SECRET.match(c).group(0)))
            else:
                self.mesh.log("%s> %s  -> %s" % (self.name, c, reply))

    def stop(self):
        """Stops the process (SIGTERM, then SIGKILL); not reported as a death."""
        self.state = "stopped"
        self._close_console()
        if self.proc:
            return self.mesh.launcher.stop(self)

    def kill(self):
        """kill -9: the node dies as in a crash, and is reported."""
        if not self.proc or self.proc.poll() is not None:
            raise MeshError("node %s is not running" % self.name)
        self._close_console()
        self.mesh.launcher.kill(self)
        self.mesh._record_death(self)
        return self.proc.returncode

    def start(self, timeout=READY_TIMEOUT):
        """Starts the node again on the same root (same identity, same prefs)."""
        if self.proc and self.proc.poll() is None:
            raise MeshError("node %s is running" % self.name)
        if self.mesh.virtual and self.mesh.clock_held():
            # Its boot waits on virtual time (the radio's reset, the chip's
            # timing), which a held clock never gives.
            raise MeshError("node %s cannot start while the virtual clock is held" % self.name)
        self._close_console()
        self.spawn()
        return self.wait_ready(timeout)

    def restart(self, timeout=READY_TIMEOUT):
        self.stop()
        return self.start(timeout)

    def close(self):
        self._close_console()
        for f in ("_console_log", "_node_log"):
            if getattr(self, f):
                getattr(self, f).close()
                setattr(self, f, None)


class _Tee:
    def __init__(self, *files):
        self.files = files

    def write(self, data):
        for f in self.files:
            f.write(data)

    def flush(self):
        for f in self.files:
            f.flush()


class Mesh:
    def __init__(self, topology, run_dir=None, bin_dir=None, keep=False, pcap=None, pcap_rx=False,
                 on_death=None, on_log=None, ready_timeout=None, trace_detail=None, launcher=None,
                 hub_bind=None):
        if isinstance(topology, str):
            topology = load(topology)
        self.topology = topology.validate()
        if topology.virtual_time is not None and topology.virtual_time.seed is None:
            topology.fail("virtual_time.seed", "a virtual-time run needs a seed (or quorvel run --seed N)")
        self.bin_dir = bin_dir
        self.keep = keep or run_dir is not None
        self.run_dir = run_dir
        self.pcap_path, self.pcap_rx = pcap, pcap_rx
        self.trace_detail = trace_detail        # the hub's --trace-detail (None: the hub's default)
        self.on_death = on_death or (lambda d: print("quorvel: %s" % d, file=sys.stderr))
        self.on_log = on_log
        self.on_end = None          # called (with why) when the nodes' launcher is gone for good
        n = len(topology.nodes)
        self.ready_timeout = ready_timeout or READY_TIMEOUT + n * 0.1
        self.group = procs.Group()
        self.launcher = launcher or Local()
        self.hub_bind = hub_bind            # None: loopback, or what the launcher finds
        self.station_bind = "127.0.0.1"     # where the nodes' stations bind ("auto": toward the hub)
        self.nodes = {}
        self.deaths = []
        self.started_at = None
        self.trace = None
        self._tally, self._tally_lock = kpi_mod.Tally(), threading.Lock()
        self.sources = []
        self._pcap = None
        self._lock = threading.Lock()
        self._closing = threading.Event()
        self._switch_interval = None        # the interpreter's, while a virtual-time run shortens it
        self._programs = {}
        self._hold_lock = threading.Lock()
        self._holds = 0
        self._held_at = False

    @property
    def virtual(self):
        return self.topology.virtual_time is not None

    def held(self, fn, outer=True):
        """Runs fn() with the hub's clock held (nested holds keep the outer
        one); the clock is released afterwards, also on an error."""
        self.hold_clock()
        try:
            return fn()
        finally:
            self.release_clock()

    def hold_clock(self):
        """Holds the hub's clock until the matching release_clock(); only
        `at` moves a clock held so, and only up to its instant."""
        with self._hold_lock:
            if self._holds == 0 and not self._held_at:
                self.hub.control("hold")
            self._holds += 1

    def release_clock(self):
        with self._hold_lock:
            self._holds -= 1
            if self._holds == 0 and not self._held_at:
                self.hub.control("release")

    def clock_held(self):
        """Whether the workbench holds the virtual clock (held or at)."""
        with self._hold_lock:
            return self._holds > 0 or self._held_at

    def at(self, seconds, fn, timeout=60.0, armed=True):
        """Runs fn() at virtual instant `seconds` (from the clock's 0): the
        hub stops the clock there, fn runs with the clock held, then it goes
        on. An instant already past is refused. armed=False: the nodes are
        started between setting the stop and waiting for it."""
        if not self.virtual:
            raise MeshError("'at' needs a virtual-time mesh")
        us = int(round(seconds * 1e6))
        now = self.hub.clock()[0]
        if us < now:
            raise MeshError("virtual instant %.6f s is past (the clock is at %.6f s)" % (seconds, now / 1e6))
        self.hub.control("at %d" % us)
        with self._hold_lock:
            if self._holds and not self._held_at:
                # Held by us: the stop at `us` is queued, so the clock may
                # run up to it and no further.
                self.hub.control("release")
        starting = []
        if not armed:
            starting = list(self.nodes.values())
            for node in starting:
                node.spawn()
        return self._held_at_instant(us, fn, timeout, starting, starting)

    def _held_at_instant(self, us, fn, timeout, starting=(), watch=(), poll=0.02):
        """Waits until the clock holds at `us` (queued with `at`), runs fn()
        there and releases the clock. The clock also waits for the nodes
        `starting`: one of them that never joined or never reports idle is
        named on a time-out, and one of `watch` that ended is named at once."""
        def reached():
            for node in watch:
                node.check_started()
            clock = self.hub.clock()
            return clock == (us, {"held"}) or clock[0] > us
        try:
            wait_until(reached, timeout, "the virtual clock reaching %.6f s" % (us / 1e6), poll)
        except WaitTimeout:
            # Name the nodes the clock still waits for: those not on the ether
            # (it has not left 0), else those that never report idle.
            joined = self.hub.stations()
            late = [n for n in starting if n.station not in joined]
            what = "did not join the ether"
            if not late:
                late = [n for n in starting if not self.hub.is_idle(n.station)]
                what = "kept the virtual clock from moving (never idle)"
            if not late:
                raise
            raise NodeFailed(late[0], "%s within %.0f s (%d of %d nodes: %s)" % (
                what, timeout, len(late), len(starting), " ".join(n.name for n in late[:10])
                + (" ..." if len(late) > 10 else "")))
        if self.hub.clock()[0] != us:
            raise MeshError("the virtual clock went past %.6f s" % (us / 1e6))
        with self._hold_lock:
            self._held_at = True
        try:
            return fn()
        finally:
            with self._hold_lock:
                self._held_at = False
                if self._holds == 0:
                    self.hub.control("release")

    # --- life ----------------------------------------------------------

    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.close()
            raise
        return self

    def __exit__(self, *exc):
        self.close()

    def program(self, name):
        if name not in self._programs:
            self._programs[name] = find_program(name, self.bin_dir)
        return self._programs[name]

    def start(self, held=False):
        """Starts the hub and the nodes. held: on virtual time the clock stays
        held after start-up, until release_clock(), so that what comes next
        (a script read late) finds it where start-up left it."""
        for p in ("zorvic-ether", "tessra-repeater"):
            self.program(p)
        if self.run_dir is None:
            self.run_dir = tempfile.mkdtemp(prefix="quorvel-%s-" % self.topology.name)
        self.run_dir = os.path.abspath(self.run_dir)     # the hub, the nodes and agents run elsewhere
        os.makedirs(self.run_dir, exist_ok=True)
        self.trace_path = os.path.join(self.run_dir, "trace.jsonl")
        if os.path.exists(self.trace_path):     # a run directory used again: a new trace
            os.rename(self.trace_path, os.path.join(self.run_dir, "trace-%d.jsonl" % os.stat(self.trace_path).st_mtime))
        rundb.remove(rundb.path_for(self.trace_path))       # derived from the trace: made again
        self._log = open(os.path.join(self.run_dir, "quorvel.log"), "a")
        self.started_at = time.time()
        t0 = time.monotonic()
        try:
            self.launcher.prepare(self)
        except LauncherError as e:
            raise MeshError(str(e))
        self.hub = Hub(self)
        if self.hub.key is None and not self.hub.host.startswith("127."):
            raise MeshError("a hub bound off loopback (%s) needs the run key: leave ether.key on" % self.hub.host)
        self.hub.start()
        self.trace = Follower(self.trace_path, rundb.RunDB(rundb.path_for(self.trace_path)))
        self.trace.listeners.append(self._count)
        if self.pcap_path:
            from .pcap import Writer
            self._pcap = Writer(self.pcap_path, rx=self.pcap_rx, noise_floor=self.topology.ether.noise_floor)
            self.trace.listeners.append(self._pcap.add)
        self.log("hub on %s, run directory %s" % (self.hub.address, self.run_dir))
        vt = self.topology.virtual_time
        if vt is not None and sys.getswitchinterval() > VT_SWITCH_INTERVAL_S:
            self._switch_interval = sys.getswitchinterval()
            sys.setswitchinterval(VT_SWITCH_INTERVAL_S)
        for entry in self.topology.nodes:
            node = Node(self, entry)
            node.write_prefs()
            if vt is not None:
                from .identity import write_identity
                write_identity(node.root, vt.seed, entry.name)
            self.nodes[entry.name] = node
        from .traffic import start_sources
        self.boot_offsets = boot.offsets_us(self.topology)
        if vt is not None and self.topology.boot_spread_s:
            self._boot_on_clock()
        elif vt is not None:
            # Traffic and admin stations are on the air before the clock leaves 0
            # (what a frame meets depends on who is registered), their times from START_S.
            self.sources = start_sources(self, START_S)
            if held:
                with self._hold_lock:
                    self._holds += 1        # kept once the start-up instant is over
            # Console start-up at one fixed instant, so that a run is the same every time.
            self.at(START_S, self._start_nodes, timeout=self.ready_timeout, armed=False)
        else:
            self._start_nodes()
        self._write_description()
        threading.Thread(target=self._watch, name="watch", daemon=True).start()
        if vt is None:
            self.sources = start_sources(self)
        self.log("%d nodes up in %.1f s" % (len(self.nodes), self.startup_seconds))
        return self

    def _start_nodes(self):
        t0 = time.monotonic()
        if not all(n.proc for n in self.nodes.values()):
            # Real time: each node after its boot offset; start returns after the last one.
            for node in sorted(self.nodes.values(), key=lambda n: self.boot_offsets[n.name]):
                delay = t0 + self.boot_offsets[node.name] / 1e6 - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
                node.spawn()
        wait_ready(self.nodes.values(), self.ready_timeout)
        self.startup_seconds = time.monotonic() - t0
        for node in self.nodes.values():
            node.run_startup()

    def _boot_on_clock(self):
        """Virtual time with a boot spread: each node joins the ether at its
        own instant. The clock holds there (`at`), the node starts and
        registers, then the clock goes on, waiting for the node's first
        report. The console start-up follows START_S after the spread."""
        from .traffic import start_sources
        speed = self.topology.virtual_time.speed
        begin_us = int(round((START_S + self.topology.boot_spread_s) * 1e6))
        batches = {}
        for node in self.nodes.values():
            batches.setdefault(self.boot_offsets[node.name], []).append(node)
        # Every stop is queued before the clock can leave 0, so that none is passed.
        for us in sorted(batches) + [begin_us]:
            self.hub.control("at %d" % us)
        self.sources = start_sources(self, begin_us / 1e6)
        booted, last = [], 0

        def join(batch):
            for node in batch:
                node.spawn()
            for node in batch:
                try:
                    wait_until(lambda: node.check_started() or self.hub.registered(node.station),
                               self.ready_timeout, poll=0.002)
                except WaitTimeout:
                    raise NodeFailed(node, "did not join the ether within %.0f s" % self.ready_timeout)

        def bound(us):      # a paced clock takes its time to get there
            return self.ready_timeout + (0 if speed == "max" else (us - last) / 1e6 / speed)
        for us in sorted(batches):
            batch = batches[us]
            self._held_at_instant(us, lambda: join(batch), bound(us), booted, (), poll=0.002)
            booted += batch
            last = us
        self._held_at_instant(begin_us, self._start_nodes, bound(begin_us), booted, booted)

    def close(self):
        if self._closing.is_set():
            return
        self._closing.set()
        if self.virtual and getattr(self, "hub", None) and self.hub.proc and self.hub.proc.poll() is None:
            # The run ends where closing began: at full speed the clock would
            # otherwise run on (and trace) while a large mesh is stopped.
            try:
                self.hub.control("hold")
            except MeshError:
                pass
        for s in self.sources:
            s.stop()
        self.launcher.close()
        for node in self.nodes.values():
            node.close()
        self.group.stop_all()
        if self.nodes and self.run_dir and os.path.isdir(self.run_dir):
            self._write_description(stopped=time.time())
        if self.trace:
            self.trace.close()
        if self._pcap:
            self._pcap.close()
        if getattr(self, "_log", None):
            self._log.close()
        if not self.keep and self.run_dir:
            shutil.rmtree(self.run_dir, ignore_errors=True)
        if self._switch_interval is not None and sys.getswitchinterval() == VT_SWITCH_INTERVAL_S:
            sys.setswitchinterval(self._switch_interval)

    def log(self, text, echo=True):
        """A line in quorvel.log, and to on_log with echo."""
        line = "%s %s" % (time.strftime("%H:%M:%S"), text)
        if getattr(self, "_log", None) and not self._log.closed:
            self._log.write(line + "\n")
            self._log.flush()
        if echo and self.on_log:
            self.on_log(text)

    def _write_description(self, stopped=None):
        d = {"stopped": stopped, "name": self.topology.name, "hub": self.hub.address, "pid": os.getpid(),
             "started": self.started_at,
             "stations": {s.name: s.station for s in self.topology.nodes + self.topology.admins
                          + self.topology.traffic},
             "nodes": [dict({"name": n.name, "station": n.station, "console": n.port, "public_key": n.public_key},
                            **({"host": n.host} if n.host else {}))
                       for n in self.nodes.values()],
             "noise_floor": self.topology.ether.noise_floor}
        with open(os.path.join(self.run_dir, "mesh.json"), "w") as f:
            json.dump(d, f, indent=1)

    def _watch(self):
        while not self._closing.wait(0.1):
            for node in list(self.nodes.values()):
                if node.state == "running" and node.proc.poll() is not None:
                    self._record_death(node)

    def _record_death(self, node):
        with self._lock:
            if node.state == "dead" or self._closing.is_set():
                return
            node.state = "dead"
            node._close_console()
            d = Death(node, node.proc.returncode)
            self.deaths.append(d)
        self.log(str(d), echo=False)      # on_death reports it
        self.on_death(d)

    # --- nodes ---------------------------------------------------------

    def __getitem__(self, name):
        try:
            return self.nodes[name]
        except KeyError:
            raise MeshError("no node is named %r" % (name,))

    def node(self, name):
        return self[name]

    def command(self, name, text, timeout=10.0):
        return self[name].command(text, timeout)

    def source(self, name):
        """The running traffic source or admin station of that name."""
        for s in self.sources:
            if s.entry.name == name:
                return s
        raise MeshError("no traffic source or admin station is named %r" % (name,))

    def command_all(self, text, timeout=10.0):
        """The command on every running node: name -> reply (or the error)."""
        out = {}
        for n in self.nodes.values():
            try:
                out[n.name] = n.command(text, timeout)
            except MeshError as e:
                out[n.name] = "(%s)" % e
        return out

    def kill(self, name):
        return self[name].kill()

    def stop(self, name):
        return self[name].stop()

    def start_node(self, name):
        node = self[name].start(self.ready_timeout)
        self._write_description()       # its new console port
        return node

    def restart(self, name):
        node = self[name].restart(self.ready_timeout)
        self._write_description()
        return node

    # --- the hub -------------------------------------------------------

    def station_of(self, name):
        st = self.topology.stations()
        if name in st:
            return st[name]
        if str(name).isdigit():
            return int(name)
        raise MeshError("no station is named %r" % (name,))

    def name_of(self, station):
        for k, v in self.topology.stations().items():
            if v == station:
                return k
        return str(station)

    def control(self, command):
        """A hub control command; station names are replaced by their
        numbers. Model changes are kept and replayed after a hub restart.
        Raises MeshError when the hub refuses the command."""
        st = self.topology.stations()
        words = [str(st[w]) if w in st else w for w in command.split()]
        line = " ".join(words)
        reply = self.hub.control(line)
        if reply.startswith("error"):
            raise MeshError("hub: %s" % reply.strip())
        if words and words[0] in ("link", "cut", "restore", "loss", "partition", "default", "station",
                                  "path_loss", "noise_floor"):
            self.hub.applied.append(line)
        return reply

    def link(self, a, b, both=True, cut=False, rssi=None, snr=None, loss=None):
        """Sets the link a->b (and b->a with both)."""
        from .topology import Link
        for line in Link(a, b, both, cut, rssi, snr, loss).hub_lines({a: self.station_of(a), b: self.station_of(b)}):
            self.control(line)

    def restore(self, a, b, both=True):
        for x, y in [(a, b)] + ([(b, a)] if both else []):
            self.control("restore %s %s" % (self.station_of(x), self.station_of(y)))

    def partition(self, groups):
        """Stations of each group hear only their own group; None removes it."""
        if not groups:
            return self.control("partition off")
        return self.control("partition " + " | ".join(" ".join(str(self.station_of(n)) for n in g) for g in groups))

    def move(self, name, x, y):
        return self.control("station %d %s %s" % (self.station_of(name), x, y))

    def restart_hub(self):
        """Stops the hub and starts it again on the same port with the same
        model; the stations register again within a keep-alive interval."""
        if self.virtual:
            # A new hub's clock would start at 0 behind the nodes' clocks.
            raise MeshError("a virtual-time hub cannot be restarted under running nodes")
        self.hub.stop()
        self.hub.start()
        # Back when every running node has registered again (keep-alive).
        want = {n.station for n in self.nodes.values() if n.state == "running"}
        wait_until(lambda: want <= self.hub.stations(), 10.0, "every node to register with the restarted hub")
        self.log("hub restarted on %s" % self.hub.address)

    # --- the trace -----------------------------------------------------

    def mark(self):
        """The trace position now, for `wait_event(..., since=mark)`."""
        self.trace.poll()
        return self.trace.count()

    def events(self, since=0):
        """The trace events from index `since` (a list: keep the range short)."""
        self.trace.poll()
        return self.trace.since(since)

    def query(self, sql, args=()):
        """Rows of an SQL query on the run database (trace.db)."""
        self.trace.poll()
        return self.trace.index.query(sql, args)

    def _count(self, e):
        with self._tally_lock:
            self._tally.add(e)

    def wait_event(self, pred, timeout=10.0, since=0, what="a trace event"):
        e = self.trace.wait(pred, timeout, since)
        if e is None:
            tail = self.trace.last(min(8, max(0, self.trace.count() - since)))
            raise WaitTimeout("no %s within %.1f s; last events:\n    %s"
                              % (what, timeout, "\n    ".join(json.dumps(x) for x in tail)))
        return e

    def wait_for(self, pred, timeout=10.0, what="condition"):
        return wait_until(pred, timeout, what)

    # --- figures -------------------------------------------------------

    def kpi(self, since=0, counters=True):
        """KPIs of the trace from index `since`, with each node's counters."""
        self.trace.poll()
        stations = {n.name: n.station for n in self.nodes.values()}
        others = {s.name: s.station for s in self.topology.admins + self.topology.traffic}
        start, end = (self.started_at if since == 0 else None), time.time()
        if self.virtual:        # the window on the virtual clock, as the events' vt
            start = 0.0 if since == 0 else None
            try:
                end = self.hub.clock()[0] / 1e6
            except MeshError:
                end = None
        if since == 0:
            with self._tally_lock:
                report = self._tally.report(stations, others, start=start, end=end)
        else:
            report = kpi_mod.compute(self.trace.iter_since(since), stations, others, start=start, end=end)
        if counters:
            for n in self.nodes.values():
                if n.state == "running":
                    report.add_counters(n.name, n.counters())
        return report
