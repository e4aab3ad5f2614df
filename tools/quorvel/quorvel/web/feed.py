"""Trace events as the page takes them: short keys, the frame's kind
decoded once here, and the outcomes the hub decides without sending
(no link, loss, far below the threshold) folded into one event per
transmission, since they never reach the air at those stations. A
trace of version 2 or later only counts the far ones: they come as {"far": n}."""
import itertools

from .. import frames, trace

HUB_OUTCOMES = ("no_link", "loss")


def _tx(i, e):
    f = frames.decode(bytes.fromhex(e.get("hex", "")))
    out = {"e": "tx", "i": i, "id": e["id"], "t": e["t"], "f": e.get("from"), "air": e.get("airtime_us", 0),
           "n": e.get("len", 0)}
    if f is None:
        out["k"] = "not a mesh frame"
    else:
        out.update(r=frames.ROUTE_NAMES[f.route], k=frames.PAYLOAD_NAMES.get(f.ptype, "type%d" % f.ptype),
                   h=frames.packet_hash(f).hex()[:8], hops=frames.hops_so_far(f) if frames.is_flood(f) else None)
    return out


class Feed:
    """Converts trace events in order; remembers each recent transmission's
    spreading factor to tell the hub's far-below outcomes."""

    def __init__(self):
        self._sf = {}
        self._version = 1

    def convert(self, events, first_index=0):
        out, group = [], None
        for i, e in enumerate(events, first_index):
            ev = e.get("ev")
            if ev == "tx":
                self._sf[e["id"]] = e.get("sf", 7)
                if len(self._sf) > 8192:
                    for k in list(self._sf)[:4096]:
                        del self._sf[k]
                out.append(_tx(i, e))
                group = None
                if e.get("far"):
                    out.append({"e": "far", "id": e["id"], "t": e["t"], "f": e.get("from"), "o": {"far": e["far"]}})
            elif ev == "format":
                self._version = e.get("version", 2)
                self._sf.clear()
            elif ev == "rx":
                o = e.get("outcome", "?")
                far = trace.is_far(e, self._sf.get(e["id"], 7))
                if far and self._version >= 2:
                    continue        # full detail: already counted in the transmission's "far"
                if far or o in HUB_OUTCOMES:
                    if group is None or group["id"] != e["id"]:
                        group = {"e": "far", "id": e["id"], "t": e["t"], "f": e.get("from"), "o": {}}
                        out.append(group)
                    group["o"].setdefault(o, []).append(e["to"])
                    continue
                group = None
                r = {"e": "rx", "id": e["id"], "t": e["t"], "f": e.get("from"), "to": e["to"], "o": o}
                if "rssi" in e:
                    r["rssi"], r["snr"] = e["rssi"], e["snr"]
                out.append(r)
        return out


def frame_detail(events, i, name_of, keys, start=0):
    """Everything about the transmission at trace index i: the decoded
    header, path and payload bytes, and every receiver's outcome.
    `events`: the trace's events from index `start` on (read only as far
    as the frame's outcomes go); `keys`: station -> public key (hex), to
    name the path's hashes."""
    events = itertools.islice(events, i - start, None) if i >= start else iter(())
    e = next(events, None)
    if e is None or e.get("ev") != "tx":
        return None
    raw = bytes.fromhex(e.get("hex", ""))
    out = {"i": i, "id": e["id"], "t": e["t"], "from": e.get("from"), "from_name": name_of(e.get("from")),
           "airtime_us": e.get("airtime_us"), "len": len(raw), "hex": raw.hex(),
           "radio": {k: e.get(k) for k in ("freq", "bw", "sf", "cr", "power", "preamble", "sync", "crc")}}
    f = frames.decode(raw)
    if f is None:
        out["error"] = "not a mesh frame"
    else:
        size = (f.path_len >> 6) + 1
        hashes = [f.path[j:j + size] for j in range(0, len(f.path), size)] if f.ptype != frames.PAYLOAD_TRACE else []
        # A hash is a key's first bytes: every node it may stand for is named.
        by_prefix = {}
        for st, k in sorted(keys.items()):
            if k:
                names = by_prefix.setdefault(k[:2 * size].lower(), [])
                names.append(name_of(st))
        by_prefix = {h: "/".join(names) for h, names in by_prefix.items()}
        out["header"] = {"byte": raw[0], "route": frames.ROUTE_NAMES[f.route],
                         "type": frames.PAYLOAD_NAMES.get(f.ptype, "type%d" % f.ptype), "version": raw[0] >> 6,
                         "transport_codes": list(f.codes) if f.route in (0, 3) else None,
                         "path_len": f.path_len, "hash_size": size, "hash_count": f.path_len & 0x3F,
                         "packet_hash": frames.packet_hash(f).hex()}
        out["path"] = ([{"hash": h.hex(), "node": by_prefix.get(h.hex())} for h in hashes]
                       if hashes else [{"snr_x4": b if b < 128 else b - 256} for b in f.path])
        out["payload"] = f.payload.hex()
    outcomes = []
    end_t = e["t"] + e.get("airtime_us", 0) / 1e6 + 5.0
    for r in events:
        if r.get("t", 0) > end_t:
            break
        if r.get("ev") == "rx" and r.get("id") == e["id"]:
            outcomes.append({"to": r["to"], "name": name_of(r["to"]), "outcome": r.get("outcome"),
                             "rssi": r.get("rssi"), "snr": r.get("snr")})
    out["outcomes"] = outcomes
    if "far" in e:
        out["far"] = e["far"]
    return out
