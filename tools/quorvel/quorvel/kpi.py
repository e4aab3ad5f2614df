"""Figures of a run from the hub's trace (and, for a running mesh, the
nodes' own counters): per node what it sent, how long it was on the air and
what became of what reached it; per flood how far it got, in how many hops
and how fast."""
import collections
import csv
import io
import json

from . import frames, trace

OUTCOMES = ("received", "collision", "below_sensitivity", "other_channel", "not_listening",
            "transmitting", "no_link", "loss")


def percentile(values, p):
    """Nearest-rank percentile of a non-empty list."""
    s = sorted(values)
    k = max(0, min(len(s) - 1, -(-p * len(s) // 100) - 1))
    return s[int(k)]


class Report:
    def __init__(self, nodes, floods, window):
        self.nodes = nodes          # name -> figures
        self.floods = floods        # list of figures, oldest first
        self.window = window        # seconds the duty cycle is taken over

    def add_counters(self, name, counters):
        if name in self.nodes and counters is not None:
            self.nodes[name]["counters"] = counters

    def flood(self, origin=None, ptype=None):
        """The floods of an origin (name) and payload type (name), oldest first."""
        return [f for f in self.floods if (origin is None or f["origin"] == origin)
                and (ptype is None or f["type"] == ptype)]

    def as_dict(self):
        return {"window_s": round(self.window, 3), "nodes": self.nodes, "floods": self.floods}

    def json(self):
        return json.dumps(self.as_dict(), indent=1)

    NODE_COLUMNS = ("node", "station", "sent", "airtime_ms", "duty_pct", "received", "collision",
                    "below_sensitivity", "other", "relays")
    FLOOD_COLUMNS = ("flood", "type", "origin", "sent", "reach", "reached", "hops_max", "ms_p50",
                     "ms_p95", "ms_max")

    def _has_counters(self):
        return any("counters" in n for n in self.nodes.values())

    def _node_columns(self):
        # The node's own view next to the trace's: what it counted sent and received.
        return self.NODE_COLUMNS + (("node_sent", "node_recv") if self._has_counters() else ())

    def _node_rows(self):
        counters = self._has_counters()
        for name, n in self.nodes.items():
            o = n["outcomes"]
            other = sum(o.get(k, 0) for k in ("other_channel", "not_listening", "transmitting", "loss"))
            row = (name, n["station"], n["sent"], round(n["airtime_ms"], 1), round(n["duty_pct"], 3),
                   o.get("received", 0), o.get("collision", 0), o.get("below_sensitivity", 0), other,
                   n["relays"])
            if counters:
                c = n.get("counters") or {}
                row += (c.get("sent"), c.get("recv"))
            yield row

    def _flood_rows(self):
        for f in self.floods:
            t = f["time_ms"]
            yield (f["hash"], f["type"], f["origin"], f["sent"], round(f["reach"], 3),
                   "%d/%d" % (f["reached"], f["of"]), f["hops_max"],
                   t and round(t["p50"], 1), t and round(t["p95"], 1), t and round(t["max"], 1))

    def csv(self):
        out = io.StringIO()
        w = csv.writer(out, lineterminator="\n")
        w.writerow(self._node_columns())
        w.writerows(self._node_rows())
        out.write("\n")
        w.writerow(self.FLOOD_COLUMNS)
        w.writerows(self._flood_rows())
        return out.getvalue()

    def table(self, max_floods=20):
        parts = ["over %.1f s" % self.window, _table(self._node_columns(), list(self._node_rows()))]
        rows = list(self._flood_rows())
        if rows:
            more = len(rows) - max_floods
            parts.append(_table(self.FLOOD_COLUMNS, rows[-max_floods:] if max_floods else rows))
            if max_floods and more > 0:
                parts.append("(%d earlier floods not shown)" % more)
        else:
            parts.append("no floods")
        return "\n\n".join(parts)


def _table(columns, rows):
    cells = [list(map(str, columns))] + [["-" if v is None else str(v) for v in r] for r in rows]
    widths = [max(len(r[i]) for r in cells) for i in range(len(columns))]
    return "\n".join("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(r, widths)))
                     for r in cells)


def compute(events, nodes, others=None, start=None, end=None):
    """A Report over trace events (any iterable, read once). `nodes`:
    name -> station of the repeaters (the ones reach is counted over);
    `others`: name -> station of further stations (traffic, admins).
    Without names every station in the trace counts as a node."""
    tally = Tally()
    for e in events:
        tally.add(e)
    return tally.report(nodes, others, start, end)


class Tally:
    """The counters behind a Report, updated one event at a time: memory
    grows with stations and floods, not with the trace. The outcomes the
    hub decides without sending (no link, far below the threshold) count
    per transmission, as the sender's `far`, in either trace version."""

    RECENT = 8192       # transmissions remembered for their outcomes (the hub remembers 4096)

    def __init__(self):
        self.per = {}           # station -> figures
        self.txs = collections.OrderedDict()     # hub id -> (frame, hash, sf, sender)
        self.floods = {}        # packet hash -> figures
        self.first_sender = {}  # packet hash -> station that sent it first
        self.t0 = self.t1 = None
        self.version = 1

    def _station(self, st):
        n = self.per.get(st)
        if n is None:
            n = self.per[st] = _blank(st)
        return n

    def add(self, e):
        ev = e.get("ev")
        # On virtual time, the virtual instant (vt, µs) measures the mesh; t is the host's clock.
        t = e["vt"] / 1e6 if "vt" in e else e.get("t")
        if t is not None:
            self.t0 = t if self.t0 is None else min(self.t0, t)
            self.t1 = t if self.t1 is None else max(self.t1, t)
        if ev == "tx":
            st = e.get("from")
            f = frames.decode(bytes.fromhex(e.get("hex", "")))
            h = frames.packet_hash(f) if f else None
            self.txs[e["id"]] = (f, h, e.get("sf", 7), st)
            self.txs.move_to_end(e["id"])
            if len(self.txs) > self.RECENT:
                self.txs.popitem(last=False)
            n = self._station(st)
            n["sent"] += 1
            n["airtime_ms"] += e.get("airtime_us", 0) / 1000.0
            n["far"] += e.get("far", 0)
            for r in e.get("near", ()):
                self._station(r[0])
            if h is not None:
                if h in self.first_sender and self.first_sender[h] != st:
                    n["relays"] += 1
                self.first_sender.setdefault(h, st)
            if f and frames.is_flood(f):
                fl = self.floods.get(h)
                if fl is None:
                    fl = self.floods[h] = {"hash": h.hex()[:8], "type": frames.PAYLOAD_NAMES.get(f.ptype, str(f.ptype)),
                                           "origin_station": st, "t": t, "sent": 0, "first": {}}
                fl["sent"] += 1
        elif ev == "rx":
            tx = self.txs.get(e.get("id"))
            if trace.is_far(e, tx[2] if tx else 7):
                self._station(e.get("to"))      # a station of the trace all the same
                if self.version < 2 and tx is not None:     # from version 2 on they count in the tx's "far"
                    self._station(tx[3])["far"] += 1
                return
            st = e.get("to")
            n = self._station(st)
            o = e.get("outcome", "?")
            n["outcomes"][o] = n["outcomes"].get(o, 0) + 1
            if o == "received" and tx and tx[0] and frames.is_flood(tx[0]):
                fl = self.floods[tx[1]]
                if st != fl["origin_station"] and st not in fl["first"]:
                    fl["first"][st] = (frames.hops_so_far(tx[0]) + 1, (t - fl["t"]) * 1000.0)
        elif ev == "format":      # a new hub session: its ids start again
            self.version = e.get("version", 2)
            self.txs.clear()

    def report(self, nodes, others=None, start=None, end=None):
        if not nodes:
            nodes = {str(s): s for s in sorted(s for s in self.per if s is not None)}
        others = others or {}
        names = {st: name for name, st in list(others.items()) + list(nodes.items())}
        node_st = set(nodes.values())
        t0 = start if start is not None else (self.t0 if self.t0 is not None else 0.0)
        t1 = end if end is not None else (self.t1 if self.t1 is not None else t0)
        window = max(t1 - t0, 1e-6)
        per = {}
        for name, st in list(nodes.items()) + list(others.items()):
            per[st] = dict(_blank(st), kind="node" if st in node_st else "station")
        for st, n in self.per.items():
            per[st] = dict(n, outcomes=dict(n["outcomes"]), kind=per.get(st, n)["kind"])
        for n in per.values():
            n["duty_pct"] = 100.0 * n["airtime_ms"] / 1000.0 / window

        out_floods = []
        for fl in self.floods.values():
            targets = node_st - {fl["origin_station"]}
            got = {st: v for st, v in fl["first"].items() if st in targets}
            times = [round(v[1], 3) for v in got.values()]
            out = {k: v for k, v in fl.items() if k != "first"}
            out.update({
                "origin": names.get(fl["origin_station"], str(fl["origin_station"])),
                "reached": len(got), "of": len(targets),
                "reach": len(got) / len(targets) if targets else 0.0,
                "hops": {names.get(st, str(st)): v[0] for st, v in sorted(got.items())},
                "ms": {names.get(st, str(st)): round(v[1], 3) for st, v in sorted(got.items())},
                "hops_max": max((v[0] for v in got.values()), default=None),
                "time_ms": {"p50": percentile(times, 50), "p95": percentile(times, 95), "max": max(times)}
                if times else None,
            })
            out_floods.append(out)
        out_floods.sort(key=lambda f: f["t"])
        out_nodes = {}
        for st in sorted(per, key=lambda s: (per[s]["kind"] != "node", s if s is not None else -1)):
            if st is None:
                continue
            out_nodes[names.get(st, str(st))] = per[st]
        return Report(out_nodes, out_floods, window)


def _blank(st):
    return {"station": st, "sent": 0, "airtime_ms": 0.0, "duty_pct": 0.0, "relays": 0, "far": 0, "outcomes": {},
            "kind": "station"}
