"""What the page draws before any frame flies: the stations with their
names, kinds, keys and positions, and the links the ether's model gives
(read from the hub's own topology lines, so a live mesh and a recorded run
directory are described the same way)."""
import json
import math
import os

from ..grid import THRESHOLD as SNR_THRESHOLD, noise_floor


def thermal_noise(bw_hz):
    return noise_floor(bw_hz / 1000.0)


class LinkModel:
    """The ether's link model, from its topology commands."""

    def __init__(self, lines):
        self.noise_floor = None
        self.path_loss = (2.7, 31.2)
        self.default = {"rssi": -80.0, "snr": 10.0, "loss": 0.0}
        self.positions, self.links, self.groups = {}, {}, None
        for line in lines:
            self.apply(line.split("#")[0].split())

    def apply(self, w):
        if not w:
            return
        cmd, args = w[0], w[1:]
        if cmd == "noise_floor" and args:
            self.noise_floor = None if args[0] == "thermal" else float(args[0])
        elif cmd == "path_loss" and len(args) == 2:
            self.path_loss = (float(args[0]), float(args[1]))
        elif cmd == "default":
            self.default.update(_figures(args))
        elif cmd == "station" and len(args) == 3:
            self.positions[int(args[0])] = (float(args[1]), float(args[2]))
        elif cmd == "link" and len(args) >= 3 and args[2] == "cut" or cmd == "cut" and len(args) == 2:
            self.links[(int(args[0]), int(args[1]))] = None
        elif cmd == "link" and len(args) >= 2:
            self.links[(int(args[0]), int(args[1]))] = _figures(args[2:])
        elif cmd == "restore" and len(args) == 2:
            self.links.pop((int(args[0]), int(args[1])), None)
        elif cmd == "loss" and len(args) == 3:
            key = (int(args[0]), int(args[1]))
            if self.links.get(key, {}) is not None:
                self.links.setdefault(key, {})["loss"] = float(args[2])
        elif cmd == "partition":
            self.groups = None if args == ["off"] else [
                {int(x) for x in g.split()} for g in " ".join(args).split("|") if g.strip()]

    def hear(self, a, b, power, bw_hz):
        """(rssi, snr, loss) of a frame from a heard at b, or None: no link."""
        if self.groups:
            ga = next((g for g in self.groups if a in g), None)
            gb = next((g for g in self.groups if b in g), None)
            if gb is not None and ga is not gb:
                return None
        floor = self.noise_floor if self.noise_floor is not None else thermal_noise(bw_hz)
        if (a, b) in self.links:
            f = self.links[(a, b)]
            if f is None:
                return None
            rssi, snr = f.get("rssi"), f.get("snr")
            if rssi is None and snr is None:
                rssi, snr = self._positional(a, b, power, floor) or (self.default["rssi"], self.default["snr"])
            elif rssi is None:
                rssi = floor + snr
            elif snr is None:
                snr = rssi - floor
            return rssi, snr, f.get("loss", 0.0)
        pos = self._positional(a, b, power, floor)
        if pos:
            return pos[0], pos[1], 0.0
        d = self.default
        return d["rssi"], d["snr"], d["loss"]

    def _positional(self, a, b, power, floor):
        if a not in self.positions or b not in self.positions:
            return None
        (xa, ya), (xb, yb) = self.positions[a], self.positions[b]
        d = max(math.hypot(xa - xb, ya - yb), 1.0)
        n, pl1 = self.path_loss
        rssi = power - (pl1 + 10.0 * n * math.log10(d))
        return rssi, rssi - floor


def _figures(words):
    out = {}
    for k, v in zip(words[::2], words[1::2]):
        if k in ("rssi", "snr", "loss"):
            out[k] = float(v)
    return out


def links(model, stations, power, sf, bw_hz):
    """The pairs of stations whose frames are heard above the threshold in
    at least one direction, each direction's figures (or None)."""
    need = SNR_THRESHOLD.get(sf, -7.5)
    out = []
    ids = sorted(stations)
    for i, a in enumerate(ids):
        for b in ids[i + 1:]:
            dirs = []
            for x, y in ((a, b), (b, a)):
                h = model.hear(x, y, power.get(x, 22), bw_hz)
                dirs.append({"rssi": round(h[0], 1), "snr": round(h[1], 1)}
                            if h and h[1] >= need and h[2] < 1.0 else None)
            if dirs[0] or dirs[1]:
                out.append({"a": a, "b": b, "ab": dirs[0], "ba": dirs[1]})
    return out


def describe(name, stations, hub_lines, power, sf, bw_hz):
    """The page's picture of a mesh. `stations`: station -> {"name", "kind",
    "key"}; positions and links come from the hub's lines."""
    model = LinkModel(hub_lines)
    out = []
    for st, s in sorted(stations.items()):
        p = model.positions.get(st)
        out.append({"station": st, "name": s["name"], "kind": s["kind"], "key": s.get("key"),
                    "state": s.get("state"), "x": p[0] if p else None, "y": p[1] if p else None})
    return {"name": name, "stations": out, "links": links(model, stations, power, sf, bw_hz),
            "sf": sf, "bw": bw_hz}


def of_mesh(mesh):
    """The picture of a running Mesh."""
    return of_topology(mesh.topology, mesh.nodes)


def of_topology(t, nodes=None):
    """The picture of a topology; `nodes` (name -> running Node) add keys
    and states."""
    stations, power = {}, {}
    for n in t.nodes:
        node = (nodes or {}).get(n.name)
        stations[n.station] = {"name": n.name, "kind": "node", "key": node.public_key if node else None,
                               "state": node.state if node else None}
        power[n.station] = min(t.node_prefs(n)["radio"]["tx"], n.board.max_dbm)
    for kind, items in (("admin", t.admins), ("traffic", t.traffic)):
        for s in items:
            stations[s.station] = {"name": s.name, "kind": kind}
            power[s.station] = getattr(s, "power", t.radio["tx"])
    return describe(t.name, stations, t.hub_lines(), power, t.radio["sf"], int(round(t.radio["bw"] * 1000)))


def of_run(events, run_dir=None, topology=None):
    """The picture of a recorded run: names and keys from the run directory's
    mesh.json, positions and links from its hub lines (or from a topology),
    and what the trace itself tells (stations, radio, keys from adverts).
    `events`: the trace's events (read once), or its rundb.RunDB."""
    facts = _index_facts(events) if hasattr(events, "query") else _trace_facts(events)
    stations, lines, name = {}, [], "trace"
    if topology is not None:
        return _with_keys(of_topology(topology), facts["keys"])
    if run_dir:
        desc = os.path.join(run_dir, "mesh.json")
        if os.path.exists(desc):
            with open(desc) as f:
                d = json.load(f)
            name = d.get("name", name)
            nodes = {n["station"]: n for n in d.get("nodes", [])}
            for sname, st in d.get("stations", {}).items():
                n = nodes.get(st)
                stations[st] = {"name": sname, "kind": "node" if n else "station",
                                "key": n.get("public_key") if n else None}
        hub = os.path.join(run_dir, "hub", "topology.txt")
        if os.path.exists(hub):
            with open(hub) as f:
                lines = f.read().splitlines()
    for st in list(facts["power"]) + sorted(facts["receivers"]):
        stations.setdefault(st, {"name": str(st), "kind": "node"})
    return _with_keys(describe(name, stations, lines, facts["power"], facts["sf"], facts["bw"]), facts["keys"])


def _trace_facts(events):
    """Radio, senders (with their power), receivers and advertised keys of trace events."""
    facts = {"sf": 7, "bw": 500000, "power": {}, "receivers": set(), "keys": {}}
    for e in events:
        ev = e.get("ev")
        if ev == "tx":
            facts["sf"], facts["bw"] = e.get("sf", facts["sf"]), e.get("bw", facts["bw"])
            st = e.get("from")
            facts["power"].setdefault(st, e.get("power", 22))
            if st not in facts["keys"]:
                key = _advert_key(e.get("hex", ""))
                if key:
                    facts["keys"][st] = key
            facts["receivers"].update(r[0] for r in e.get("near", ()))
        elif ev == "rx":
            facts["receivers"].add(e["to"])
    return facts


def _index_facts(db):
    """The same facts from a run database."""
    last = db.query("SELECT sf, bw FROM transmissions ORDER BY tx DESC LIMIT 1")
    # A bare column next to MIN() comes from the row with the minimum: each sender's first transmission.
    power = {st: p for st, p, _ in db.query("SELECT sender, power, MIN(tx) AS first FROM transmissions "
                                            "GROUP BY sender ORDER BY first")}
    keys = {}
    for st, hex_, _ in db.query("SELECT sender, hex, MIN(tx) FROM transmissions WHERE type = 'advert' AND hops = 0 "
                                "GROUP BY sender"):
        key = _advert_key(hex_)
        if key:
            keys[st] = key
    return {"sf": last[0][0] if last else 7, "bw": last[0][1] if last else 500000, "power": power,
            "receivers": {r for (r,) in db.query("SELECT DISTINCT receiver FROM outcomes")}, "keys": keys}


def _advert_key(hex_):
    from .. import frames
    f = frames.decode(bytes.fromhex(hex_))
    if f and f.ptype == frames.PAYLOAD_ADVERT and frames.hops_so_far(f) == 0 and len(f.payload) >= 32:
        return f.payload[:32].hex().upper()
    return None


def _with_keys(scene, keys):
    """Keys from the trace's adverts for stations a topology leaves without."""
    for s in scene["stations"]:
        if not s["key"] and s["station"] in keys:
            s["key"] = keys[s["station"]]
    return scene
