"""Figures of a run from the hub's trace (and, for a running mesh, the
nodes' own counters): per node what it sent, how long it was on the air and
what became of what reached it; per flood how far it got, in how many hops
and how fast."""
import csv
import io
import json

from . import frames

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
    """A Report over trace events. `nodes`: name -> station of the repeaters
    (the ones reach is counted over); `others`: name -> station of further
    stations (traffic, admins). Without names every station in the trace
    counts as a node."""
    if not nodes:
        seen = sorted({e["from"] for e in events if e.get("ev") == "tx" and e.get("from") is not None}
                      | {e["to"] for e in events if e.get("ev") == "rx"})
        nodes = {str(s): s for s in seen}
    others = others or {}
    names = {st: name for name, st in list(others.items()) + list(nodes.items())}
    node_st = set(nodes.values())
    # On virtual time, the virtual instant (vt, µs) measures the mesh; t is the host's clock.
    events = [dict(e, t=e["vt"] / 1e6) if "vt" in e else e for e in events]
    ts = [e["t"] for e in events if "t" in e]
    t0 = start if start is not None else (min(ts) if ts else 0.0)
    t1 = end if end is not None else (max(ts) if ts else t0)
    window = max(t1 - t0, 1e-6)

    per = {}
    for name, st in list(nodes.items()) + list(others.items()):
        per[st] = {"station": st, "sent": 0, "airtime_ms": 0.0, "duty_pct": 0.0, "relays": 0,
                   "outcomes": {}, "kind": "node" if st in node_st else "station"}
    txs = {}            # tx id -> (event, frame, hash)
    floods = {}         # packet hash -> figures
    first_sender = {}   # packet hash -> station that sent it first
    for e in events:
        ev = e.get("ev")
        if ev == "tx":
            st = e.get("from")
            raw = bytes.fromhex(e.get("hex", ""))
            f = frames.decode(raw)
            h = frames.packet_hash(f) if f else None
            txs[e["id"]] = (e, f, h)
            n = per.setdefault(st, _blank(st))
            n["sent"] += 1
            n["airtime_ms"] += e.get("airtime_us", 0) / 1000.0
            if h is not None:
                if h in first_sender and first_sender[h] != st:
                    n["relays"] += 1
                first_sender.setdefault(h, st)
            if f and frames.is_flood(f):
                fl = floods.get(h)
                if fl is None:
                    fl = floods[h] = {"hash": h.hex()[:8], "type": frames.PAYLOAD_NAMES.get(f.ptype, str(f.ptype)),
                                      "origin": names.get(st, str(st)), "origin_station": st,
                                      "t": e["t"], "sent": 0, "first": {}}
                fl["sent"] += 1
        elif ev == "rx":
            st = e.get("to")
            n = per.setdefault(st, _blank(st))
            o = e.get("outcome", "?")
            n["outcomes"][o] = n["outcomes"].get(o, 0) + 1
            tx = txs.get(e.get("id"))
            if o == "received" and tx and tx[1] and frames.is_flood(tx[1]):
                fl = floods[tx[2]]
                if st != fl["origin_station"] and st not in fl["first"]:
                    fl["first"][st] = (frames.hops_so_far(tx[1]) + 1, (e["t"] - fl["t"]) * 1000.0)
    for n in per.values():
        n["duty_pct"] = 100.0 * n["airtime_ms"] / 1000.0 / window

    out_floods = []
    for fl in floods.values():
        targets = node_st - {fl["origin_station"]}
        got = {st: v for st, v in fl.pop("first").items() if st in targets}
        times = [round(v[1], 3) for v in got.values()]
        fl.update({
            "reached": len(got), "of": len(targets),
            "reach": len(got) / len(targets) if targets else 0.0,
            "hops": {names.get(st, str(st)): v[0] for st, v in sorted(got.items())},
            "ms": {names.get(st, str(st)): round(v[1], 3) for st, v in sorted(got.items())},
            "hops_max": max((v[0] for v in got.values()), default=None),
            "time_ms": {"p50": percentile(times, 50), "p95": percentile(times, 95), "max": max(times)}
            if times else None,
        })
        out_floods.append(fl)
    out_floods.sort(key=lambda f: f["t"])
    out_nodes = {}
    for st in sorted(per, key=lambda s: (per[s]["kind"] != "node", s if s is not None else -1)):
        if st is None:
            continue
        out_nodes[names.get(st, str(st))] = per[st]
    return Report(out_nodes, out_floods, window)


def _blank(st):
    return {"station": st, "sent": 0, "airtime_ms": 0.0, "duty_pct": 0.0, "relays": 0, "outcomes": {},
            "kind": "station"}
