"""The mesh description: ether, shared radio settings, nodes, links, a
partition, admin stations and traffic sources. Read from TOML (`load`,
`loads`) or built in code (`Topology.add_node` and friends); `validate`
refuses a mistake with the file, the line (where it can be found) or key,
and what is wrong, before anything starts."""
import dataclasses
import json
import math
import os
import re
import tomllib

from . import prefs as prefs_mod

DEFAULT_RADIO = {"freq": 869.618, "bw": 62.5, "sf": 8, "cr": 5, "tx": 22}
MAX_BOOT_SPREAD_S = 3600
TRAFFIC_KINDS = ("group_text", "group_data", "raw")
ADMIN_ACTIONS = ("login", "status", "telemetry", "neighbours", "acl", "owner", "cmd")


class TopologyError(ValueError):
    def __init__(self, source, key, message, line=None):
        self.source, self.key, self.message, self.line = source, key, message, line
        where = source if line is None else "%s:%d" % (source, line)
        super().__init__("%s: %s%s" % (where, key + ": " if key else "", message))


@dataclasses.dataclass
class Board:
    max_dbm: int = 22
    firmware: str = ""
    chip: str = "sx1262"
    fem_part: str = ""

    def env(self):
        """QUORVEL_BOARD, the JSON object the banner and the chip read."""
        d = {"chip": self.chip, "max_dbm": self.max_dbm}
        if self.fem_part:
            d["fem_part"] = self.fem_part
        return json.dumps(d, separators=(",", ":"))


@dataclasses.dataclass
class Node:
    name: str
    station: int = None
    position: tuple = None
    board: Board = dataclasses.field(default_factory=Board)
    prefs: dict = dataclasses.field(default_factory=dict)
    startup: list = dataclasses.field(default_factory=list)


@dataclasses.dataclass
class Link:
    a: str
    b: str
    both: bool = True
    cut: bool = False
    rssi: float = None
    snr: float = None
    loss: float = None

    def hub_lines(self, stations):
        pairs = [(self.a, self.b)] + ([(self.b, self.a)] if self.both else [])
        out = []
        for x, y in pairs:
            words = ["link", str(stations[x]), str(stations[y])]
            if self.cut:
                words.append("cut")
            else:
                for k in ("rssi", "snr", "loss"):
                    v = getattr(self, k)
                    if v is not None:
                        words += [k, _num(v)]
            out.append(" ".join(words))
        return out


@dataclasses.dataclass
class AdminRun:
    action: list            # tessra-admin action words, e.g. ["status"] or ["cmd", "get", "name"]
    at: float = 0.0         # seconds after the mesh is up
    every: float = None     # repeat interval, seconds
    count: int = None       # runs in all (with `every`); None = until the end


@dataclasses.dataclass
class Admin:
    name: str
    target: str
    password_file: str = None
    station: int = None
    position: tuple = None
    schedule: list = dataclasses.field(default_factory=list)
    timeout: float = 30.0


@dataclasses.dataclass
class Traffic:
    name: str
    station: int = None
    position: tuple = None
    kind: str = "group_text"
    rate: float = 1.0       # frames per second
    process: str = "periodic"   # or "poisson"
    size: int = 35          # payload bytes
    start: float = 0.0
    stop: float = None
    count: int = None
    power: int = 22
    seed: int = None


@dataclasses.dataclass
class Ether:
    noise_floor: object = None          # None: the hub's thermal noise; else dBm
    path_loss: tuple = None             # (exponent, dB at 1 m)
    default: dict = None                # rssi/snr/loss of links with nothing else set
    keepalive_ms: int = None
    key: bool = True                    # a fresh run key seals every datagram; False: an open hub on loopback


@dataclasses.dataclass
class VirtualTime:
    seed: int = None
    speed: object = "max"               # virtual seconds per real second, or "max"
    epoch: int = None                   # the nodes' clock at instant 0; None: the hub's default
    lookahead_us: int = None            # stations due this close go on together; None: the hub's default
    run_ahead: bool = True              # False: a grant lets a station go on one event at a time
    local: bool = True                  # False: the nodes reach the hub over UDP only, not its local transport
    cpu_latency: bool = True            # False: the hub asks no low-latency idle of the CPUs (its --cpu-latency)

    def hub_args(self):
        out = ["--virtual-time", "--seed", str(self.seed), "--speed",
               self.speed if self.speed == "max" else _num(self.speed)]
        if self.epoch is not None:
            out += ["--epoch", str(self.epoch)]
        if self.lookahead_us is not None:
            out += ["--lookahead", str(self.lookahead_us)]
        if not self.run_ahead:
            out += ["--run-ahead", "off"]
        if not self.local:
            out += ["--local", "off"]
        if not self.cpu_latency:
            out += ["--cpu-latency", "off"]
        return out


def _clash_hint(kind, other, name):
    """Advice for a station named like a node of a generated grid."""
    if kind != "node" and other.startswith("node[") and re.fullmatch(r"[A-Z]+[1-9][0-9]*", name):
        return ("; a grid names its nodes by row letters and column number (A1, ..., T1, ..., AA1), "
                "so give %s stations names in lower case, e.g. %r" % (kind, name.lower()))
    return ""


class Topology:
    def __init__(self, name="mesh", radio=None, ether=None, source="<topology>"):
        self.name = name
        self.source = source
        self.radio = dict(DEFAULT_RADIO)
        self.radio.update(radio or {})
        self.ether = ether or Ether()
        self.nodes, self.links, self.admins, self.traffic = [], [], [], []
        self.partition = None
        self.virtual_time = None        # a VirtualTime: the mesh runs on the hub's virtual clock
        self.boot_spread_s = 0          # nodes boot at offsets drawn from [0, this) seconds (boot.py)
        self._lines = None

    # --- building in code ----------------------------------------------

    def add_node(self, name, **kw):
        if "board" in kw and isinstance(kw["board"], dict):
            kw["board"] = Board(**kw["board"])
        n = Node(name, **kw)
        self.nodes.append(n)
        return n

    def add_link(self, a, b, **kw):
        link = Link(a, b, **kw)
        self.links.append(link)
        return link

    def add_admin(self, name, target, **kw):
        kw["schedule"] = [r if isinstance(r, AdminRun) else AdminRun(**r) for r in kw.get("schedule", [])]
        a = Admin(name, target, **kw)
        self.admins.append(a)
        return a

    def add_traffic(self, name, **kw):
        t = Traffic(name, **kw)
        self.traffic.append(t)
        return t

    # --- reading -------------------------------------------------------

    def node(self, name):
        for n in self.nodes:
            if n.name == name:
                return n
        raise KeyError(name)

    def stations(self):
        """name -> station number of every station (nodes, admins, traffic)."""
        return {s.name: s.station for s in self.nodes + self.admins + self.traffic}

    def node_prefs(self, node):
        """The "/prefs.json" values of a node: its name, the shared radio
        settings, then the node's own values."""
        radio = {k: self.radio[k] for k in ("freq", "bw", "sf", "cr", "tx")}
        return prefs_mod.merge({"name": node.name, "radio": radio}, node.prefs)

    def hub_lines(self):
        """The hub's topology file (docs/ETHER.md), one command a line."""
        e, out = self.ether, []
        if e.noise_floor is not None:
            out.append("noise_floor %s" % _num(e.noise_floor))
        if e.path_loss is not None:
            out.append("path_loss %s %s" % tuple(_num(v) for v in e.path_loss))
        if e.default:
            out.append("default " + " ".join("%s %s" % (k, _num(v)) for k, v in e.default.items()))
        for s in self.nodes + self.admins + self.traffic:
            if s.position is not None:
                out.append("station %d %s %s" % (s.station, _num(s.position[0]), _num(s.position[1])))
        st = self.stations()
        for link in self.links:
            out += link.hub_lines(st)
        if self.partition:
            out.append("partition " + " | ".join(" ".join(str(st[n]) for n in g) for g in self.partition))
        return out

    # --- checking ------------------------------------------------------

    def fail(self, key, message):
        raise TopologyError(self.source, key, message, _line_of(self._lines, key))

    def validate(self):
        """Checks the whole description and assigns missing station numbers.
        Raises TopologyError at the first mistake."""
        self._check_radio()
        if not self.nodes:
            self.fail("node", "the mesh has no nodes")
        groups = [("node", self.nodes), ("admin", self.admins), ("traffic", self.traffic)]
        seen_names, seen_st = {}, {}
        for kind, items in groups:
            for i, s in enumerate(items, 1):
                key = "%s[%d]" % (kind, i)
                if not isinstance(s.name, str) or not re.fullmatch(r"[A-Za-z][A-Za-z0-9_.-]{0,30}", s.name):
                    self.fail(key + ".name", "must be a letter, then letters, digits, '_', '.' or '-' "
                                             "(at most 31), not %r" % (s.name,))
                if s.name.lower() in ("all", "hub", "*") or s.name in _SHELL_WORDS:
                    self.fail(key + ".name", "%r is a shell word; choose another name" % s.name)
                if s.name in seen_names:
                    self.fail(key + ".name", "%r is already the name of %s%s" % (
                        s.name, seen_names[s.name], _clash_hint(kind, seen_names[s.name], s.name)))
                seen_names[s.name] = key
                if s.station is not None:
                    if isinstance(s.station, bool) or not isinstance(s.station, int) or not 0 <= s.station < 2**31:
                        self.fail(key + ".station", "must be a whole number from 0, not %r" % (s.station,))
                    if s.station in seen_st:
                        self.fail(key + ".station", "station %d is already %s" % (s.station, seen_st[s.station]))
                    seen_st[s.station] = key
                if s.position is not None:
                    p = s.position
                    if (not isinstance(p, (list, tuple)) or len(p) != 2
                            or not all(_is_number(v) and math.isfinite(v) for v in p)):
                        self.fail(key + ".position", "must be [x, y] in metres, not %r" % (p,))
                    s.position = (float(p[0]), float(p[1]))
        free = (n for n in range(1, 2**31) if n not in seen_st)
        for _, items in groups:
            for s in items:
                if s.station is None:
                    s.station = next(free)
        for i, n in enumerate(self.nodes, 1):
            self._check_node(n, "node[%d]" % i)
        names = {n.name for n in self.nodes}
        stations = set(self.stations())
        for i, link in enumerate(self.links, 1):
            key = "link[%d]" % i
            for end, v in (("from", link.a), ("to", link.b)):
                if v not in stations:
                    self.fail("%s.%s" % (key, end), "no station is named %r" % (v,))
            if link.a == link.b:
                self.fail(key, "a link joins two different stations")
            if link.cut and any(v is not None for v in (link.rssi, link.snr, link.loss)):
                self.fail(key + ".cut", "a cut link has no rssi, snr or loss")
            if not link.cut and all(v is None for v in (link.rssi, link.snr, link.loss)):
                self.fail(key, "give cut = true, or rssi, snr or loss")
            for k, lo, hi in (("rssi", -200, 30), ("snr", -50, 50), ("loss", 0, 1)):
                v = getattr(link, k)
                if v is not None and (not _is_number(v) or not lo <= v <= hi):
                    self.fail("%s.%s" % (key, k), "must be a number from %s to %s, not %r" % (lo, hi, v))
        self._check_partition(stations)
        self._check_virtual_time()
        b = self.boot_spread_s
        if not _is_number(b) or not 0 <= b <= MAX_BOOT_SPREAD_S:
            self.fail("boot_spread_s", "must be seconds from 0 to %d, not %r" % (MAX_BOOT_SPREAD_S, b))
        for i, a in enumerate(self.admins, 1):
            self._check_admin(a, "admin[%d]" % i, names)
        for i, t in enumerate(self.traffic, 1):
            self._check_traffic(t, "traffic[%d]" % i)
        return self

    def _check_radio(self):
        r = self.radio
        problems = prefs_mod.check({k: v for k, v in r.items() if k in prefs_mod.SCHEMA["radio"]}, "radio",
                                   prefs_mod.SCHEMA["radio"])
        if problems:
            self.fail(*problems[0])
        for k in r:
            if k not in DEFAULT_RADIO:
                self.fail("radio." + k, "unknown radio setting; known: %s" % ", ".join(DEFAULT_RADIO))
        if not any(abs(r["bw"] - b) < 0.01 for b in prefs_mod.BANDWIDTHS_KHZ):
            self.fail("radio.bw", "must be one of the modem's bandwidths %s kHz, not %r"
                      % (", ".join(_num(b) for b in prefs_mod.BANDWIDTHS_KHZ), r["bw"]))
        e = self.ether
        if e.noise_floor is not None and (not _is_number(e.noise_floor) or not -200 <= e.noise_floor <= 0):
            self.fail("ether.noise_floor", 'must be "thermal" or a level in dBm, not %r' % (e.noise_floor,))
        if e.path_loss is not None:
            if (not isinstance(e.path_loss, (list, tuple)) or len(e.path_loss) != 2
                    or not all(_is_number(v) for v in e.path_loss) or not 0 < e.path_loss[0] <= 10):
                self.fail("ether.path_loss", "must be [exponent, dB at 1 m], exponent above 0, not %r"
                          % (e.path_loss,))
        if e.default is not None:
            for k, v in e.default.items():
                if k not in ("rssi", "snr", "loss"):
                    self.fail("ether.default." + k, "unknown; known: rssi, snr, loss")
                if not _is_number(v) or (k == "loss" and not 0 <= v <= 1):
                    self.fail("ether.default." + k, "must be a number%s, not %r"
                              % (" from 0 to 1" if k == "loss" else "", v))
        if e.keepalive_ms is not None and (not isinstance(e.keepalive_ms, int) or not 50 <= e.keepalive_ms <= 60000):
            self.fail("ether.keepalive_ms", "must be a whole number from 50 to 60000, not %r" % (e.keepalive_ms,))
        if not isinstance(e.key, bool):
            self.fail("ether.key", "must be true or false, not %r" % (e.key,))

    def _check_virtual_time(self):
        v = self.virtual_time
        if v is None:
            return
        if v.seed is not None and (isinstance(v.seed, bool) or not isinstance(v.seed, int)
                                   or not 0 <= v.seed < 2**64):
            self.fail("virtual_time.seed", "must be a whole number from 0 to 2^64-1, not %r" % (v.seed,))
        if v.speed != "max" and (not _is_number(v.speed) or not math.isfinite(v.speed) or v.speed <= 0):
            self.fail("virtual_time.speed", 'must be a number above 0 or "max", not %r' % (v.speed,))
        if v.epoch is not None and (isinstance(v.epoch, bool) or not isinstance(v.epoch, int)
                                    or not 0 <= v.epoch < 2**32):
            self.fail("virtual_time.epoch", "must be whole seconds since 1970 from 0 to 2^32-1, not %r" % (v.epoch,))
        if v.lookahead_us is not None and (isinstance(v.lookahead_us, bool) or not isinstance(v.lookahead_us, int)
                                           or not 0 <= v.lookahead_us <= 1000000):
            self.fail("virtual_time.lookahead_us", "must be a whole number of µs from 0 to 1000000, not %r"
                      % (v.lookahead_us,))

    def _check_node(self, n, key):
        b = n.board
        if isinstance(b.max_dbm, bool) or not isinstance(b.max_dbm, int) or not -9 <= b.max_dbm <= 30:
            self.fail(key + ".board.max_dbm", "must be a whole number of dBm from -9 to 30, not %r" % (b.max_dbm,))
        for k in ("firmware", "chip", "fem_part"):
            v = getattr(b, k)
            if not isinstance(v, str) or '"' in v or "\\" in v or any(ord(c) < 32 for c in v):
                self.fail("%s.board.%s" % (key, k), "must be a string without quotes, backslashes "
                                                    "or control characters")
        if not isinstance(n.prefs, dict):
            self.fail(key + ".prefs", "must be a table")
        problems = prefs_mod.check(self.node_prefs(n), key + ".prefs")
        if problems:
            self.fail(*problems[0])
        bw = self.node_prefs(n)["radio"]["bw"]
        if not any(abs(bw - x) < 0.01 for x in prefs_mod.BANDWIDTHS_KHZ):
            self.fail(key + ".prefs.radio.bw", "must be one of the modem's bandwidths, not %r" % (bw,))
        if not isinstance(n.startup, list) or not all(isinstance(c, str) for c in n.startup):
            self.fail(key + ".startup", "must be a list of console command strings")
        for j, c in enumerate(n.startup, 1):
            if "\r" in c or "\n" in c or len(c.encode()) > 4096:
                self.fail("%s.startup[%d]" % (key, j), "a command is one line of at most 4096 bytes")

    def _check_partition(self, stations):
        p = self.partition
        if p is None:
            return
        if (not isinstance(p, list) or len(p) < 2
                or not all(isinstance(g, list) and g and all(isinstance(x, str) for x in g) for g in p)):
            self.fail("partition", 'must be a list of at least two groups of names, e.g. [["A", "B"], ["C"]]')
        seen = set()
        for g in p:
            for x in g:
                if x not in stations:
                    self.fail("partition", "no station is named %r" % (x,))
                if x in seen:
                    self.fail("partition", "%r is in two groups" % (x,))
                seen.add(x)

    def _check_admin(self, a, key, names):
        if a.target not in names:
            self.fail(key + ".target", "no node is named %r" % (a.target,))
        if a.password_file is not None:
            if not isinstance(a.password_file, str) or not os.path.isfile(a.password_file):
                self.fail(key + ".password_file", "no such file: %r" % (a.password_file,))
        if not _is_number(a.timeout) or a.timeout <= 0:
            self.fail(key + ".timeout", "must be a positive number of seconds")
        if not a.schedule:
            self.fail(key + ".schedule", "an admin station needs at least one scheduled run")
        for j, r in enumerate(a.schedule, 1):
            rk = "%s.schedule[%d]" % (key, j)
            if not r.action or r.action[0] not in ADMIN_ACTIONS:
                self.fail(rk + ".run", "must start with one of %s, not %r" % (", ".join(ADMIN_ACTIONS), " ".join(r.action)))
            if r.action[0] == "cmd" and len(r.action) < 2:
                self.fail(rk + ".run", '"cmd" needs the command text after it')
            if not _is_number(r.at) or r.at < 0:
                self.fail(rk + ".at", "must be seconds from 0")
            if r.every is not None and (not _is_number(r.every) or r.every <= 0):
                self.fail(rk + ".every", "must be a positive number of seconds")
            if r.count is not None and (not isinstance(r.count, int) or r.count < 1 or r.every is None):
                self.fail(rk + ".count", "a count of 1 or more goes with every")

    def _check_traffic(self, t, key):
        if t.kind not in TRAFFIC_KINDS:
            self.fail(key + ".kind", "must be one of %s, not %r" % (", ".join(TRAFFIC_KINDS), t.kind))
        if t.process not in ("periodic", "poisson"):
            self.fail(key + ".process", 'must be "periodic" or "poisson", not %r' % (t.process,))
        if not _is_number(t.rate) or not 0 < t.rate <= 100:
            self.fail(key + ".rate", "must be frames per second above 0, at most 100, not %r" % (t.rate,))
        low = 4 if t.kind != "raw" else 1
        if isinstance(t.size, bool) or not isinstance(t.size, int) or not low <= t.size <= 184:
            self.fail(key + ".size", "must be payload bytes from %d to 184, not %r" % (low, t.size))
        for k in ("start", "stop"):
            v = getattr(t, k)
            if v is not None and (not _is_number(v) or v < 0):
                self.fail("%s.%s" % (key, k), "must be seconds from 0")
        if t.stop is not None and t.stop <= t.start:
            self.fail(key + ".stop", "must come after start")
        if t.count is not None and (isinstance(t.count, bool) or not isinstance(t.count, int) or t.count < 1):
            self.fail(key + ".count", "must be a whole number from 1")
        if isinstance(t.power, bool) or not isinstance(t.power, int) or not -9 <= t.power <= 30:
            self.fail(key + ".power", "must be dBm from -9 to 30")


_SHELL_WORDS = {"help", "quit", "exit", "nodes", "stop", "start", "kill", "restart", "kpi", "trace",
                "wait", "sleep", "link", "cut", "restore", "loss", "partition", "move", "pcap"}


def _is_number(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool)


def _num(v):
    if isinstance(v, float) and v == int(v) and abs(v) < 1e15:
        return str(int(v))
    return str(v)


# --- TOML ----------------------------------------------------------------

_TOP = {"name", "boot_spread_s", "virtual_time", "ether", "radio", "defaults", "node", "link", "partition", "admin", "traffic"}
_NODE = {"name", "station", "position", "board", "prefs", "startup"}
_BOARD = {"max_dbm", "firmware", "chip", "fem_part"}


def load(path):
    """Reads and checks a topology file."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise TopologyError(path, None, "cannot read: %s" % e.strerror)
    return loads(data.decode("utf-8", "replace"), source=path,
                 base_dir=os.path.dirname(os.path.abspath(path)),
                 default_name=os.path.splitext(os.path.basename(path))[0])


def loads(text, source="<topology>", base_dir=".", default_name="mesh", edit=None):
    """Reads and checks topology text. edit(doc), when given, changes the
    parsed tables before they are read (a sweep's settings)."""
    try:
        doc = tomllib.loads(text)
    except tomllib.TOMLDecodeError as e:
        m = re.search(r"\(at line (\d+), column (\d+)\)", str(e))
        msg = re.sub(r"\s*\(at line \d+, column \d+\)", "", str(e)) or "not valid TOML"
        if m:
            msg += " (column %s)" % m.group(2)
        raise TopologyError(source, None, msg, int(m.group(1)) if m else None)
    if edit is not None:
        edit(doc)
    lines = _key_lines(text)
    topo = Topology(default_name, source=source)
    topo._lines = lines
    r = _Reader(topo)
    r.keys(doc, "", _TOP)
    topo.name = r.get(doc, "name", str, default_name)
    topo.boot_spread_s = doc.get("boot_spread_s", 0)
    ether = r.table(doc, "ether", {"noise_floor", "path_loss", "default", "keepalive_ms", "key"})
    nf = ether.get("noise_floor")
    topo.ether = Ether(noise_floor=None if nf == "thermal" else nf,
                       path_loss=ether.get("path_loss"), default=ether.get("default"),
                       keepalive_ms=ether.get("keepalive_ms"), key=ether.get("key", True))
    if "virtual_time" in doc:
        vt = r.table(doc, "virtual_time", {"seed", "speed", "epoch", "lookahead_us"})
        topo.virtual_time = VirtualTime(seed=vt.get("seed"), speed=vt.get("speed", "max"), epoch=vt.get("epoch"),
                                        lookahead_us=vt.get("lookahead_us"))
    if isinstance(topo.ether.path_loss, dict):
        pl = topo.ether.path_loss
        r.keys(pl, "ether.path_loss", {"exponent", "at_1m"})
        topo.ether.path_loss = (pl.get("exponent", 2.7), pl.get("at_1m", 31.2))
    if topo.ether.default is not None and not isinstance(topo.ether.default, dict):
        topo.fail("ether.default", "must be a table of rssi, snr and loss")
    radio = r.table(doc, "radio", set(DEFAULT_RADIO))
    topo.radio.update(radio)
    defaults = r.table(doc, "defaults", {"board", "prefs", "startup"})
    dboard = r.table(defaults, "board", _BOARD, "defaults.board")
    dprefs = r.table(defaults, "prefs", None, "defaults.prefs")
    dstart = r.get(defaults, "startup", list, [], "defaults.startup")
    for i, n in enumerate(r.array(doc, "node"), 1):
        key = "node[%d]" % i
        r.keys(n, key, _NODE)
        board = dict(dboard)
        board.update(r.table(n, "board", _BOARD, key + ".board"))
        topo.add_node(r.get(n, "name", str, None, key + ".name", required=True),
                      station=n.get("station"), position=n.get("position"),
                      board=Board(**board),
                      prefs=prefs_mod.merge(dprefs, r.table(n, "prefs", None, key + ".prefs")),
                      startup=list(dstart) + r.get(n, "startup", list, [], key + ".startup"))
    for i, ln in enumerate(r.array(doc, "link"), 1):
        key = "link[%d]" % i
        r.keys(ln, key, {"from", "to", "both", "cut", "rssi", "snr", "loss"})
        topo.add_link(r.get(ln, "from", str, None, key + ".from", required=True),
                      r.get(ln, "to", str, None, key + ".to", required=True),
                      both=r.get(ln, "both", bool, True, key + ".both"),
                      cut=r.get(ln, "cut", bool, False, key + ".cut"),
                      rssi=ln.get("rssi"), snr=ln.get("snr"), loss=ln.get("loss"))
    topo.partition = doc.get("partition")
    for i, a in enumerate(r.array(doc, "admin"), 1):
        key = "admin[%d]" % i
        r.keys(a, key, {"name", "target", "password_file", "station", "position", "schedule", "timeout"})
        runs = []
        for j, s in enumerate(r.array(a, "schedule", key + ".schedule"), 1):
            sk = "%s.schedule[%d]" % (key, j)
            r.keys(s, sk, {"run", "at", "every", "count"})
            runs.append(AdminRun(r.get(s, "run", str, None, sk + ".run", required=True).split(),
                                 at=s.get("at", 0.0), every=s.get("every"), count=s.get("count")))
        pw = r.get(a, "password_file", str, None, key + ".password_file")
        if pw is not None:
            pw = os.path.join(base_dir, os.path.expanduser(pw))
        topo.add_admin(r.get(a, "name", str, None, key + ".name", required=True),
                       r.get(a, "target", str, None, key + ".target", required=True),
                       password_file=pw, station=a.get("station"), position=a.get("position"),
                       schedule=runs, timeout=a.get("timeout", 30.0))
    fields = {f.name for f in dataclasses.fields(Traffic)}
    for i, t in enumerate(r.array(doc, "traffic"), 1):
        key = "traffic[%d]" % i
        r.keys(t, key, fields)
        r.get(t, "name", str, None, key + ".name", required=True)
        topo.add_traffic(**t)
    return topo.validate()


class _Reader:
    def __init__(self, topo):
        self.t = topo

    def keys(self, table, where, known):
        if known is None:
            return
        for k in table:
            if k not in known:
                self.t.fail((where + "." if where else "") + k,
                            "unknown key; known here: %s" % ", ".join(sorted(known)))

    def table(self, doc, name, known, where=None):
        where = where or name
        v = doc.get(name, {})
        if not isinstance(v, dict):
            self.t.fail(where, "must be a table")
        self.keys(v, where, known)
        return v

    def array(self, doc, name, where=None):
        where = where or name
        v = doc.get(name, [])
        if not isinstance(v, list) or not all(isinstance(x, dict) for x in v):
            self.t.fail(where, "must be an array of tables: [[%s]]" % name)
        return v

    def get(self, doc, name, kind, default, where=None, required=False):
        where = where or name
        if name not in doc:
            if required:
                self.t.fail(where, "is missing")
            return default
        v = doc[name]
        if not isinstance(v, kind) or (kind is int and isinstance(v, bool)):
            self.t.fail(where, "must be %s, not %r" % ({str: "a string", bool: "true or false",
                                                        list: "a list", int: "a whole number"}[kind], v))
        return v


_HEADER = re.compile(r"^\s*(\[\[?)\s*([A-Za-z0-9_.\s\"-]+?)\s*\]\]?")
_KEY = re.compile(r"^\s*([A-Za-z0-9_-]+(?:\s*\.\s*[A-Za-z0-9_-]+)*)\s*=")
_INNER = re.compile(r"([A-Za-z0-9_-]+)\s*=")


def _key_lines(text):
    """Key path (as the checker names it, arrays counted from 1) -> line."""
    lines, counts, prefix = {}, {}, ""
    for no, line in enumerate(text.splitlines(), 1):
        m = _HEADER.match(line)
        if m:
            parts = [p.strip() for p in m.group(2).split(".")]
            if m.group(1) == "[[":
                head = ".".join(parts)
                # A nested array ([[admin.schedule]]) counts within its parent.
                parent = _resolve(parts[:-1], counts)
                full = (parent + "." if parent else "") + parts[-1]
                counts[full] = counts.get(full, 0) + 1
                counts["__last__" + head] = full
                prefix = "%s[%d]" % (full, counts[full])
            else:
                prefix = _resolve(parts, counts)
            lines.setdefault(prefix, no)
            continue
        m = _KEY.match(line)
        if m:
            key = (prefix + "." if prefix else "") + re.sub(r"\s+", "", m.group(1))
            lines.setdefault(key, no)
            rest = line[m.end():]
            if "{" in rest:
                for inner in _INNER.findall(rest):
                    lines.setdefault(key + "." + inner, no)
    return lines


def _resolve(parts, counts):
    """A table header's path, with the current index of each array in it."""
    out = []
    for p in parts:
        out.append(p)
        name = ".".join(out)
        full = counts.get("__last__" + name)
        if full:
            out = [full + "[%d]" % counts[full]]
    return ".".join(out)


def _line_of(lines, key):
    if not lines or not key:
        return None
    k = key
    while k:
        if k in lines:
            return lines[k]
        cut = max(k.rfind("."), k.rfind("["))
        k = k[:cut] if cut > 0 else ""
    return None
