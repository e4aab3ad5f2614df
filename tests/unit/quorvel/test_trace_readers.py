"""The workbench's readers of the hub's trace, over one small run written
three ways: today's lines (a line per receiver), version 2 compact
("near", "far", no far rx lines) and version 2 with full detail. The KPIs,
the run database, the follower's window and the replay must tell the same
run from each."""
import json
import os
import sys
import tempfile
import threading
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))

from quorvel import frames, kpi, rundb, trace  # noqa: E402
from quorvel.web.feed import Feed  # noqa: E402
from quorvel.web.replay import Replay  # noqa: E402

KEY = {1: "A1" * 32, 2: "B2" * 32}
T0 = 1766268000.0


def advert(st, hops=0):
    path = bytes.fromhex(KEY[2][:2]) if hops else b""
    return frames.encode(frames.ROUTE_FLOOD, frames.PAYLOAD_ADVERT, bytes.fromhex(KEY[st]) + b"\0" * 70, path, hops)


# Stations 1 A, 2 B, 3 C in a line, 4 D out of reach. Per transmission:
# (t, hub id, sender, frame, receivers: (station, outcome, rssi, snr)).
# A new hub session starts before the last one (its ids start again).
RUN = [
    (0.0, 1, 1, advert(1), [(4, "no_link", None, None), (3, "below_sensitivity", -118.0, -9.0),
                            (2, "received", -90.0, 5.0)]),
    (0.4, 2, 2, advert(1, 1), [(4, "below_sensitivity", -140.0, -25.0), (1, "received", -90.0, 5.0),
                               (3, "received", -91.0, 4.5)]),
    (0.9, 3, 3, frames.encode(2, 2, b"\x11" * 20, b"\x22", 1), [(1, "no_link", None, None), (4, "no_link", None, None),
                                                              (2, "loss", None, None)]),
    "restart",
    (2.0, 1, 2, advert(2), [(1, "received", -90.0, 5.0), (3, "collision", -91.0, 4.5), (4, "no_link", None, None)]),
]
FAR = {(0.0, 1): 1, (0.4, 2): 1, (0.9, 3): 2, (2.0, 1): 1}


def lines(version, detail="compact"):
    out = []

    def put(e):
        out.append(json.dumps(e, separators=(",", ":")))

    if version == 2:
        put({"t": T0 - 1, "ev": "format", "version": 2, "detail": detail})
    for item in RUN:
        if item == "restart":
            if version == 2:
                put({"t": T0 + 1.5, "ev": "format", "version": 2, "detail": detail})
            continue
        t, i, st, raw, receivers = item
        e = {"t": T0 + t, "ev": "tx", "id": i, "from": st, "freq": 869618000, "bw": 500000, "sf": 7, "cr": 5,
             "power": 22, "preamble": 32, "sync": "1424", "crc": True, "airtime_us": 50000, "len": len(raw),
             "hex": raw.hex()}
        far = [r for r in receivers if trace.is_far({"outcome": r[1], "snr": r[3]}, 7)]
        if version == 2:
            e["near"] = [[to, rssi, snr] for to, o, rssi, snr in sorted(receivers)
                         if (to, o, rssi, snr) not in far and o != "loss"]
            e["far"] = len(far)
        put(e)
        for n, (to, o, rssi, snr) in enumerate(receivers):
            if version == 2 and detail == "compact" and (to, o, rssi, snr) in far:
                continue
            r = {"t": T0 + t + 0.001 * (n + 1), "ev": "rx", "id": i, "from": st, "to": to, "outcome": o}
            if rssi is not None:
                r.update(rssi=rssi, snr=snr)
            put(r)
    return [ln + "\n" for ln in out]


FORMS = {"v1": lines(1), "v2 compact": lines(2), "v2 full": lines(2, "full")}


class TraceFile(unittest.TestCase):
    def write(self, text_lines, name="trace.jsonl"):
        d = tempfile.mkdtemp(prefix="quorvel-test-")
        self.addCleanup(lambda: __import__("shutil").rmtree(d, ignore_errors=True))
        path = os.path.join(d, name)
        with open(path, "w") as f:
            f.writelines(text_lines)
        return path

    def db(self, path):
        db = rundb.open_for(path)
        self.addCleanup(db.close)
        return db


class Kpis(unittest.TestCase):
    def test_every_form_gives_the_same_figures_and_far_counts_per_transmission(self):
        names = {"A": 1, "B": 2, "C": 3, "D": 4}
        reports = {k: kpi.compute((json.loads(x) for x in v), names, start=T0, end=T0 + 3).as_dict()
                   for k, v in FORMS.items()}
        self.assertEqual(reports["v2 compact"], reports["v1"])
        self.assertEqual(reports["v2 full"], reports["v1"])
        nodes = reports["v1"]["nodes"]
        self.assertEqual({n: nodes[n]["far"] for n in "ABCD"}, {"A": 1, "B": 2, "C": 2, "D": 0})
        # What reached a receiver stays per receiver; what never did does not.
        self.assertEqual(nodes["D"]["outcomes"], {})
        self.assertEqual(nodes["C"]["outcomes"], {"below_sensitivity": 1, "received": 1, "collision": 1})
        self.assertEqual(nodes["B"]["outcomes"], {"received": 1, "loss": 1})
        first, second = reports["v1"]["floods"]
        self.assertEqual((first["origin"], first["sent"], first["hops"]), ("A", 2, {"B": 1, "C": 2}))
        # After the restart, id 1 is B's new advert: A's reception counts for it, not for the old one.
        self.assertEqual((second["origin"], second["hops"]), ("B", {"A": 1}))

    def test_lines_no_reader_can_use_are_skipped(self):
        junk = ['{"ev":"tx","id":99}\n', '{"ev":"tx","id":98,"hex":"zz"}\n', '{"ev":"rx","id":"1","to":2}\n',
                '{"ev":"rx","id":1}\n', '{"t":"now","ev":"format"}\n', '{"ev":"format","version":"2"}\n', '[1,2]\n', 'not json\n', '\n']
        mixed = [x for pair in zip(FORMS["v1"], junk + [""] * len(FORMS["v1"])) for x in pair if x]
        path = os.path.join(tempfile.mkdtemp(prefix="quorvel-test-"), "trace.jsonl")
        self.addCleanup(lambda: __import__("shutil").rmtree(os.path.dirname(path), ignore_errors=True))
        with open(path, "w") as f:
            f.writelines(mixed)
        self.assertEqual(trace.read(path), [json.loads(x) for x in FORMS["v1"]])

    def test_a_tally_fed_line_by_line_reports_as_often_as_asked(self):
        tally = kpi.Tally()
        for x in FORMS["v2 compact"]:
            tally.add(json.loads(x))
            tally.report({"A": 1})
        again = tally.report({"A": 1, "B": 2, "C": 3, "D": 4}).as_dict()
        once = kpi.compute((json.loads(x) for x in FORMS["v2 compact"]), {"A": 1, "B": 2, "C": 3, "D": 4}).as_dict()
        self.assertEqual(again, once)


class Database(TraceFile):
    def test_floods_and_receivers_agree_with_the_trace(self):
        for form, text in FORMS.items():
            with self.subTest(form):
                db = self.db(self.write(text))
                events = [json.loads(x) for x in text]
                txs = [e for e in events if e["ev"] == "tx"]
                floods = db.query("SELECT hash, origin, sent FROM floods ORDER BY first_tx")
                want = {}
                for e in txs:
                    f = frames.decode(bytes.fromhex(e["hex"]))
                    if frames.is_flood(f):
                        h = frames.packet_hash(f).hex()
                        want.setdefault(h, [h, e["from"], 0])[2] += 1
                self.assertEqual([list(r) for r in floods], list(want.values()))
                # The receivers of B's relay (the second transmission), and every far count.
                rows = db.query("SELECT o.receiver, o.outcome, o.rssi, o.snr FROM outcomes o "
                                "JOIN transmissions t USING (tx) WHERE t.line = ? ORDER BY o.line",
                                (events.index(txs[1]),))
                self.assertEqual(rows, [(1, "received", -90.0, 5.0), (3, "received", -91.0, 4.5)])
                self.assertEqual(db.query("SELECT ROUND(t - ?, 3), id, far FROM transmissions ORDER BY tx", (T0,)),
                                 [(t, i, n) for (t, i), n in FAR.items()])
                # The second session's rx lines belong to its own transmission with id 1.
                self.assertEqual(db.query("SELECT t.sender, o.outcome FROM outcomes o JOIN transmissions t "
                                          "USING (tx) WHERE t.id = 1 AND o.receiver = 1"), [(2, "received")])

    def test_a_trace_that_grew_is_indexed_on_and_one_replaced_is_indexed_again(self):
        text = FORMS["v2 compact"]
        path = self.write(text[:4])
        rundb.open_for(path).close()
        with open(path, "a") as f:
            f.writelines(text[4:])
        db = self.db(path)
        self.assertEqual(db.lines, len(text))
        self.assertEqual(db.query("SELECT COUNT(*) FROM transmissions"), [(4,)])
        db.close()
        with open(path, "w") as f:
            f.writelines(FORMS["v1"][:5])
        db = self.db(path)
        self.assertEqual((db.lines, db.query("SELECT COUNT(*) FROM transmissions")), (5, [(2,)]))


class Following(TraceFile):
    def test_events_older_than_the_window_are_read_back_from_disk(self):
        text = FORMS["v1"]
        path = self.write(text[:-1] + [text[-1][:10]])      # a torn last line
        events = [json.loads(x) for x in text]
        f = trace.Follower(path, rundb.RunDB(rundb.path_for(path)), window=3)
        self.addCleanup(f.close)
        f.poll()
        self.assertEqual(f.count(), len(events) - 1)
        for start in (0, 1, 5, len(events) - 3, len(events) - 1):
            self.assertEqual(f.since(start), events[start:-1], start)
        (loss,) = [e for e in events if e.get("outcome") == "loss"]
        self.assertEqual(f.wait(lambda e: e.get("outcome") == "loss", 0.1), loss)
        got = []
        def complete():
            with open(path, "a") as out:
                out.write(text[-1][10:])
        threading.Timer(0.05, complete).start()
        got.append(f.wait(lambda e: e is not None, 5.0, since=len(events) - 1))
        self.assertEqual(got, [events[-1]])
        self.assertEqual(f.last(2), events[-2:])


class FakeStream:
    def __init__(self):
        self.pages, self.published = [], []

    def reset(self, picture, history=()):
        self.pages.append(list(history))
        self.published = []

    def publish(self, events):
        self.published.extend(events)

    def put(self, name, value):
        pass


class Replaying(TraceFile):
    def test_seek_step_and_figures_through_the_index(self):
        text = FORMS["v2 compact"]
        path = self.write(text)
        events = [json.loads(x) for x in text]
        stream = FakeStream()
        r = Replay(path, self.db(path), stream, {"name": "t"}, playing=False)
        self.addCleanup(r.close)
        r.seek(T0 + 0.5)        # after B's relay and its outcomes, before C's frame
        want = [i for i, e in enumerate(events) if e["t"] <= T0 + 0.5]
        self.assertEqual(r.state()["pos"], len(want))
        self.assertEqual([e.get("i") for e in stream.pages[-1] if e["e"] == "tx"],
                         [i for i in want if events[i]["ev"] == "tx"])
        r.step()                # C's frame and its outcomes, up to the restart's advert
        self.assertEqual([e["e"] for e in stream.published], ["tx", "far", "far"])     # the hub's loss: "far" too
        self.assertEqual(r.state()["pos"], [i for i, e in enumerate(events) if e.get("t") == T0 + 2.0][0])
        names = {"A": 1, "B": 2, "C": 3, "D": 4}
        r.seek(r.t1)
        at_end = r.kpi(names, {}).as_dict()
        whole = kpi.compute(events, names, start=r.t0, end=r.t1).as_dict()
        self.assertEqual(at_end, whole)
        r.seek(T0)              # back: the figures start over
        self.assertEqual(r.kpi(names, {}).nodes["A"]["sent"], 1)


class PageFeed(unittest.TestCase):
    def test_far_outcomes_come_once_per_transmission_in_every_form(self):
        for form, text in FORMS.items():
            with self.subTest(form):
                out = Feed().convert([json.loads(x) for x in text])
                far = {}
                for e in out:
                    if e["e"] == "far":
                        n = sum(v if isinstance(v, int) else len(v) for v in e["o"].values())
                        far[e["id"], e["t"]] = far.get((e["id"], e["t"]), 0) + n
                hub = sum(len([r for r in item[4] if r[1] == "loss"]) for item in RUN if item != "restart")
                self.assertEqual(sum(far.values()), sum(FAR.values()) + hub)
                self.assertNotIn("no_link", [e.get("o") for e in out if e["e"] == "rx"])


if __name__ == "__main__":
    unittest.main()
