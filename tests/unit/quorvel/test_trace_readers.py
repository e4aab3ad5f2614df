"""The workbench's readers of the hub's trace, over one small run written
four ways: version 1's lines (a line per receiver), version 2 compact
("near", "far", no far rx lines), version 2 with full detail and version 3
compact (the chips' outcomes in the transmission's record). The KPIs, the
run database, the follower's window and the replay must tell the same run
from each."""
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


HUB_DECIDES = ("no_link", "loss")
CODE = {v: k for k, v in trace.CODES.items()}


def lines(version, detail="compact"):
    out = []

    def put(e):
        out.append(json.dumps(e, separators=(",", ":")))

    def after(n):
        return 1000 * (n + 1)       # µs from the frame's start to a receiver's outcome

    if version >= 2:
        put({"t": T0 - 1, "ev": "format", "version": version, "detail": detail})
    for item in RUN:
        if item == "restart":
            if version >= 2:
                put({"t": T0 + 1.5, "ev": "format", "version": version, "detail": detail})
            continue
        t, i, st, raw, receivers = item
        e = {"t": T0 + t, "ev": "tx", "id": i, "from": st, "freq": 869618000, "bw": 500000, "sf": 7, "cr": 5,
             "power": 22, "preamble": 32, "sync": "1424", "crc": True, "airtime_us": 50000, "len": len(raw),
             "hex": raw.hex()}
        far = [r for r in receivers if trace.is_far({"outcome": r[1], "snr": r[3]}, 7)]
        folded = version == 3 and detail == "compact"
        if version >= 2:
            e["near"] = [[to, rssi, snr] + ([CODE[o], after(n)] if folded else [])
                         for n, (to, o, rssi, snr) in sorted(enumerate(receivers), key=lambda x: x[1])
                         if (to, o, rssi, snr) not in far and o != "loss"]
            e["far"] = len(far)
        put(e)
        for n, (to, o, rssi, snr) in enumerate(receivers):
            if version >= 2 and detail == "compact" and (to, o, rssi, snr) in far:
                continue
            if folded and o not in HUB_DECIDES:
                continue
            r = {"t": T0 + t + after(n) / 1e6, "ev": "rx", "id": i, "from": st, "to": to, "outcome": o}
            if rssi is not None:
                r.update(rssi=rssi, snr=snr)
            put(r)
    return [ln + "\n" for ln in out]


FORMS = {"v1": lines(1), "v2 compact": lines(2), "v2 full": lines(2, "full"), "v3 compact": lines(3)}


def events(text):
    return [e for x in text for e in trace.events(x.encode())]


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
        reports = {k: kpi.compute(events(v), names, start=T0, end=T0 + 3).as_dict() for k, v in FORMS.items()}
        for form in FORMS:
            self.assertEqual(reports[form], reports["v1"], form)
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

    def test_a_record_holds_outcomes_at_the_frame_end_or_at_their_own_instant(self):
        tx = {"t": T0, "vt": 5000, "ev": "tx", "id": 7, "from": 1, "airtime_us": 40000, "hex": "00",
              "near": [[2, -90.0, 5.0, "r"], [3, -91.0, 4.5, "c", -10], [4, -100.0, -2.0], [5, -99.0, -1.0, "?"]],
              "far": 0}
        got = [(e["ev"], e.get("to"), e.get("outcome"), e["vt"], e["t"]) for e in trace.events(json.dumps(tx))]
        self.assertEqual(got, [("tx", None, None, 5000, T0), ("rx", 2, "received", 45000, T0 + 0.04),
                               ("rx", 3, "collision", 4990, round(T0 - 0.00001, 6))])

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
                evs = events(text)
                txs = [e for e in evs if e["ev"] == "tx"]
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
                                (evs.index(txs[1]),))
                self.assertEqual(rows, [(1, "received", -90.0, 5.0), (3, "received", -91.0, 4.5)])
                self.assertEqual(db.query("SELECT ROUND(t - ?, 3), id, far FROM transmissions ORDER BY tx", (T0,)),
                                 [(t, i, n) for (t, i), n in FAR.items()])
                # The second session's rx lines belong to its own transmission with id 1.
                self.assertEqual(db.query("SELECT t.sender, o.outcome FROM outcomes o JOIN transmissions t "
                                          "USING (tx) WHERE t.id = 1 AND o.receiver = 1"), [(2, "received")])

    def test_a_trace_that_grew_is_indexed_on_and_one_replaced_is_indexed_again(self):
        for form in ("v2 compact", "v3 compact"):
            with self.subTest(form):
                text = FORMS[form]
                path = self.write(text[:3])     # ends with a record that holds outcomes
                rundb.open_for(path).close()
                with open(path, "a") as f:
                    f.writelines(text[3:])
                db = self.db(path)
                self.assertEqual(db.lines, len(events(text)))
                self.assertEqual(db.query("SELECT COUNT(*) FROM transmissions"), [(4,)])
                self.assertEqual(db.query("SELECT COUNT(*) FROM outcomes"), [(7,)])
                db.close()
        with open(path, "w") as f:
            f.writelines(FORMS["v1"][:5])
        db = self.db(path)
        self.assertEqual((db.lines, db.query("SELECT COUNT(*) FROM transmissions")), (5, [(2,)]))


class Following(TraceFile):
    def test_events_older_than_the_window_are_read_back_from_disk(self):
        for form in ("v1", "v3 compact"):
            with self.subTest(form):
                self.follow(FORMS[form])

    def follow(self, text):
        path = self.write(text[:-1] + [text[-1][:10]])      # a torn last line
        evs = events(text)
        last = len(events(text[-1:]))       # the events of the last line
        f = trace.Follower(path, rundb.RunDB(rundb.path_for(path)), window=3)
        self.addCleanup(f.close)
        f.poll()
        held = len(evs) - last
        self.assertEqual(f.count(), held)
        for start in (0, 1, 5, held - 3, held - 1):
            self.assertEqual(f.since(start), evs[start:held], start)
        (loss,) = [e for e in evs if e.get("outcome") == "loss"]
        self.assertEqual(f.wait(lambda e: e.get("outcome") == "loss", 0.1), loss)
        got = []
        def complete():
            with open(path, "a") as out:
                out.write(text[-1][10:])
        threading.Timer(0.05, complete).start()
        got.append(f.wait(lambda e: e is not None, 5.0, since=held))
        self.assertEqual(got, [evs[held]])
        self.assertEqual(f.last(2), evs[-2:])
        f.close()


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
        for form in ("v2 compact", "v3 compact"):
            with self.subTest(form):
                self.replay(FORMS[form])

    def replay(self, text):
        path = self.write(text)
        evs = events(text)
        stream = FakeStream()
        r = Replay(path, self.db(path), stream, {"name": "t"}, playing=False)
        self.addCleanup(r.close)
        r.seek(T0 + 0.5)        # after B's relay and its outcomes, before C's frame
        want = [i for i, e in enumerate(evs) if e["t"] <= T0 + 0.5]
        self.assertEqual(r.state()["pos"], len(want))
        self.assertEqual([e.get("i") for e in stream.pages[-1] if e["e"] == "tx"],
                         [i for i in want if evs[i]["ev"] == "tx"])
        r.step()                # C's frame and its outcomes, up to the restart's advert
        self.assertEqual([e["e"] for e in stream.published], ["tx", "far", "far"])     # the hub's loss: "far" too
        self.assertEqual(r.state()["pos"], [i for i, e in enumerate(evs) if e.get("t") == T0 + 2.0][0])
        names = {"A": 1, "B": 2, "C": 3, "D": 4}
        r.seek(r.t1)
        at_end = r.kpi(names, {}).as_dict()
        whole = kpi.compute(evs, names, start=r.t0, end=r.t1).as_dict()
        self.assertEqual(at_end, whole)
        r.seek(T0)              # back: the figures start over
        self.assertEqual(r.kpi(names, {}).nodes["A"]["sent"], 1)


class PageFeed(unittest.TestCase):
    def test_far_outcomes_come_once_per_transmission_in_every_form(self):
        for form, text in FORMS.items():
            with self.subTest(form):
                out = Feed().convert(events(text))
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
