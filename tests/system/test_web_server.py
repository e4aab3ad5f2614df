#!/usr/bin/python3
"""The view's server without a browser: who may use it (token, own host
names, own origin, JSON only), the page's files and nothing beyond them,
the event stream, replay controls, the trace as the page gets it, the link
model of the picture, frame details, and the command line (`view` with a
token file; `run --web` over the example line)."""
import http.client
import json
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
import quorvel  # noqa: E402
from quorvel import frames, web  # noqa: E402
from quorvel.web import scene  # noqa: E402
from quorvel.web.access import Access  # noqa: E402
from quorvel.web.feed import Feed, frame_detail  # noqa: E402

EXAMPLES = os.path.join(ROOT, "tools", "quorvel", "examples")
TOKEN = "server-test-token-0123456789abcdef"
KEY_A, KEY_B = "AB" * 32, "CD" * 32
T0 = 1800000000.0


def tx(t, i, st, raw, air=50000):
    return {"t": t, "ev": "tx", "id": i, "from": st, "freq": 869618000, "bw": 500000, "sf": 7, "cr": 5, "power": 22,
            "preamble": 32, "sync": "1424", "crc": True, "airtime_us": air, "len": len(raw), "hex": raw.hex()}


def rx(t, i, st, to, outcome, rssi=None, snr=None):
    e = {"t": t, "ev": "rx", "id": i, "from": st, "to": to, "outcome": outcome}
    if rssi is not None:
        e.update(rssi=rssi, snr=snr)
    return e


def advert(key, hops=0, path=b""):
    return frames.encode(frames.ROUTE_FLOOD, frames.PAYLOAD_ADVERT, bytes.fromhex(key) + b"\x00" * 70, path, hops)


def recorded_run():
    """Three transmissions a second apart: A's advert, B's relay, A's text."""
    ev = []
    for n, (st, raw) in enumerate([(1, advert(KEY_A)), (2, advert(KEY_A, 1, bytes.fromhex(KEY_B[:2]))),
                                   (1, frames.encode(2, 2, b"\x11" * 20, b"\x22", 1))]):
        t = T0 + n
        ev.append(tx(t, n + 1, st, raw))
        ev.append(rx(t + 1e-5, n + 1, st, 3, "no_link"))
        ev.append(rx(t + 0.05, n + 1, st, 3 - st, "received", -80.0, 10.0))
    return ev


def picture_of(events):
    return scene.describe("run", {1: {"name": "A", "kind": "node", "key": KEY_A},
                                  2: {"name": "B", "kind": "node", "key": KEY_B},
                                  3: {"name": "C", "kind": "node"}}, ["link 1 3 cut", "link 3 1 cut"],
                          {}, 7, 500000)


class Client:
    def __init__(self, port, host="127.0.0.1"):
        self.port, self.host = port, host

    def request(self, method, path, body=None, headers=None):
        c = http.client.HTTPConnection(self.host, self.port, timeout=15)
        h = {"Content-Type": "application/json"} if body is not None else {}
        h.update(headers or {})
        c.request(method, path, None if body is None else (body if isinstance(body, (str, bytes)) else json.dumps(body)), h)
        r = c.getresponse()
        data = r.read() if r.getheader("Content-Type") != "text/event-stream" else None
        out = (r.status, data, r)
        if data is not None:
            c.close()
        else:
            out = (r.status, c, r)
        return out

    def get(self, path, headers=None):
        return self.request("GET", path, headers=headers)


class Events:
    """Server-sent events of one response, read as they come."""

    def __init__(self, conn, resp):
        self.resp, self.buf = resp, b""

    def until(self, pred, timeout=5.0):
        """(name, data) messages read until pred(messages) is true."""
        got, end = [], time.monotonic() + timeout
        while True:
            while b"\n\n" in self.buf:
                block, self.buf = self.buf.split(b"\n\n", 1)
                name = re.search(rb"^event: (.*)$", block, re.M)
                data = re.search(rb"^data: (.*)$", block, re.M)
                if name and data:
                    got.append((name.group(1).decode(), json.loads(data.group(1))))
                    if pred(got):
                        return got
            if time.monotonic() > end:
                raise AssertionError("stream so far: %r" % got)
            chunk = self.resp.read1(65536)
            if not chunk:
                raise AssertionError("stream ended; so far: %r" % got)
            self.buf += chunk


def stream_of(client, headers=None):
    status, conn, resp = client.get("/events", headers)
    assert status == 200, status
    return conn, Events(conn, resp)


class Served(unittest.TestCase):
    def serve(self, **kw):
        events = kw.pop("events", None) or recorded_run()
        v = web.serve_trace(events, picture_of(events), **kw)
        self.addCleanup(v.close)
        return v, Client(v.port)


class AccessRules(Served):
    def test_bound_to_any_address_page_and_stream_need_the_token(self):
        v, c = self.serve(host="0.0.0.0", token=TOKEN, playing=False)
        self.assertTrue(v.access.required)
        for path in ("/", "/events", "/view.js", "/api/frame?i=0"):
            status, body, _ = c.get(path)
            self.assertEqual(status, 401, path)
            if path == "/":
                self.assertIn(b"requires the token", body)
        wrong = {"Authorization": "Bearer " + TOKEN[:-1] + "x"}
        self.assertEqual(c.get("/", wrong)[0], 401)
        for how in ({"Authorization": "Bearer " + TOKEN}, {"Cookie": "other=1; %s=%s" % (v.access.cookie, TOKEN)}):
            self.assertEqual(c.get("/", how)[0], 200, how)
            self.assertEqual(c.get("/api/frame?i=0", how)[0], 200, how)
            conn, ev = stream_of(c, how)
            got = ev.until(lambda g: any(n == "picture" for n, _ in g))
            self.assertEqual([s["name"] for s in got[0][1]["stations"]], ["A", "B", "C"])
            conn.close()
        # The token in the address sets the cookie and leaves the address.
        status, _, resp = c.get("/?token=" + TOKEN)
        self.assertEqual((status, resp.getheader("Location")), (303, "/"))
        self.assertIn("HttpOnly", resp.getheader("Set-Cookie"))

    def test_a_token_is_made_when_none_is_given_off_loopback(self):
        self.assertIsNone(Access("127.0.0.1", 1).token)
        self.assertIsNone(Access("localhost", 1).token)
        a, b = Access("0.0.0.0", 1), Access("192.0.2.1", 1)
        self.assertGreaterEqual(len(a.token), 30)
        self.assertNotEqual(a.token, b.token)
        self.assertEqual(Access("127.0.0.1", 1, token=TOKEN).token, TOKEN)     # asked for, kept on loopback too

    def test_other_sites_in_the_same_browser_are_refused(self):
        v, c = self.serve(playing=False)
        self.assertEqual(c.get("/")[0], 200)
        self.assertEqual(c.get("/", {"Host": "evil.example:%d" % v.port})[0], 403)     # DNS rebinding
        cases = [({"Origin": "http://evil.example"}, json.dumps({"op": "step"}), 403),
                 ({"Content-Type": "text/plain"}, json.dumps({"op": "step"}), 415),
                 ({}, "not json", 400),
                 ({"Origin": "http://127.0.0.1:%d" % v.port}, json.dumps({"op": "step"}), 200)]
        for headers, body, status in cases:
            self.assertEqual(c.request("POST", "/api/replay", body, headers)[0], status, headers)

    def test_only_the_pages_own_files_are_served(self):
        _, c = self.serve(playing=False)
        for name in ("/", "/index.html", "/view.js", "/panels.js", "/main.js", "/view.css"):
            self.assertEqual(c.get(name)[0], 200, name)
        for path in ("/../server.py", "/%2e%2e/server.py", "/page/view.js", "/..%2fserver.py", "//etc/passwd",
                     "/server.py", "/__init__.py", "/index.html/../../access.py"):
            self.assertEqual(c.get(path)[0], 404, path)


class ReplayControls(Served):
    def state(self, v):
        return v.source.replay.state()

    def test_play_pause_step_speed_and_seek(self):
        v, c = self.serve(playing=False, speed=4.0)
        conn, ev = stream_of(c)
        self.addCleanup(conn.close)
        got = ev.until(lambda g: any(n == "live" for n, _ in g))
        self.assertEqual([n for n, _ in got[:2]], ["picture", "history"])
        self.assertEqual(got[1][1], [])
        # A step: the first transmission and what follows it, up to the next.
        st = json.loads(c.request("POST", "/api/replay", {"op": "step"})[1])
        self.assertEqual((st["pos"], st["playing"]), (3, False))
        got = ev.until(lambda g: any(n == "batch" for n, _ in g))
        batch = [d for n, d in got if n == "batch"][0]
        self.assertEqual([e["e"] for e in batch], ["tx", "far", "rx"])
        # Played at four times the speed, the rest comes in order, in about half a second.
        c.request("POST", "/api/replay", {"op": "play"})
        got = ev.until(lambda g: sum(e["e"] == "tx" for n, d in g if n == "batch" for e in d) == 2)
        self.assertEqual([e["id"] for n, d in got if n == "batch" for e in d if e["e"] == "tx"], [2, 3])
        deadline = time.monotonic() + 5
        while self.state(v)["playing"] and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(self.state(v)["pos"], 9)
        # Seeking starts every client over: a new picture, then history up to there.
        c.request("POST", "/api/replay", {"op": "seek", "value": T0 + 1.5})
        got = ev.until(lambda g: any(n == "live" for n, _ in g))
        hist = [d for n, d in got if n == "history"][0]
        self.assertEqual([e["id"] for e in hist if e["e"] == "tx"], [1, 2])
        for bad in ({"op": "speed", "value": 0}, {"op": "speed", "value": "x"}, {"op": "rewind"}):
            self.assertEqual(c.request("POST", "/api/replay", bad)[0], 400, bad)

    def test_paused_nothing_comes(self):
        v, c = self.serve(playing=True, speed=1.0)
        deadline = time.monotonic() + 5
        while self.state(v)["pos"] < 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        c.request("POST", "/api/replay", {"op": "pause"})
        pos = self.state(v)["pos"]
        self.assertLess(pos, 4)
        time.sleep(1.3)         # past the second transmission's time at this speed
        self.assertEqual(self.state(v)["pos"], pos)
        self.assertEqual(v.stream.count(), pos)

    def test_a_recording_has_no_console_and_commands_are_one_line(self):
        _, c = self.serve(playing=False)
        self.assertEqual(c.request("POST", "/api/console", {"node": "A", "command": "get name"})[0], 409)
        for bad in ({"node": "A", "command": "get name\nreboot"}, {"node": "A"}, {"node": 1, "command": "x"},
                    {"node": "A", "command": "x" * 4097}):
            self.assertEqual(c.request("POST", "/api/console", bad)[0], 400, bad)


class TraceForThePage(unittest.TestCase):
    def test_outcomes_the_hub_decides_are_folded_per_transmission(self):
        raw = advert(KEY_A)
        events = [tx(T0, 7, 1, raw), rx(T0, 7, 1, 3, "no_link"), rx(T0, 7, 1, 4, "no_link"),
                  rx(T0, 7, 1, 5, "below_sensitivity", -130.0, -19.0),    # more than 10 dB below SF7's -7.5
                  rx(T0, 7, 1, 6, "loss", -80.0, 10.0),
                  rx(T0 + 0.05, 7, 1, 2, "below_sensitivity", -120.0, -9.0),   # the chip's own: drawn
                  rx(T0 + 0.05, 7, 1, 8, "collision", -90.0, 2.0),
                  tx(T0 + 1, 8, 2, b"\xff\x00")]                               # version 3: no mesh frame
        out = Feed().convert(events, 10)
        self.assertEqual([e["e"] for e in out], ["tx", "far", "rx", "rx", "tx"])
        self.assertEqual(out[0], {"e": "tx", "i": 10, "id": 7, "t": T0, "f": 1, "air": 50000, "n": len(raw),
                                  "r": "flood", "k": "advert", "h": frames.packet_hash(frames.decode(raw)).hex()[:8],
                                  "hops": 0})
        self.assertEqual(out[1]["o"], {"no_link": [3, 4], "below_sensitivity": [5], "loss": [6]})
        self.assertEqual((out[2]["to"], out[2]["o"], out[2]["snr"]), (2, "below_sensitivity", -9.0))
        self.assertEqual((out[4]["i"], out[4]["k"]), (17, "not a mesh frame"))

    def test_frame_details_name_the_path_and_show_the_bytes(self):
        path = bytes.fromhex(KEY_B[:4]) + b"\x99\x98"
        raw = frames.encode(0, frames.PAYLOAD_GROUP_TEXT,
                            b"\x01\x02\x03", path, 0x42, codes=(0x1234, 0x5678))
        trace_raw = frames.encode(1, frames.PAYLOAD_TRACE, b"\xaa" * 9, b"\x28\xf0", 2)
        events = [tx(T0, 1, 2, raw), rx(T0 + 0.05, 1, 2, 1, "received", -80.0, 10.0), rx(T0 + 9, 1, 2, 3, "received"),
                  tx(T0 + 10, 2, 1, trace_raw)]
        names = {1: "A", 2: "B"}.get
        d = frame_detail(events, 0, lambda st: names(st, str(st)), {1: KEY_A, 2: KEY_B})
        self.assertEqual(d["header"]["route"], "scoped-flood")
        self.assertEqual(d["header"]["type"], "group-text")
        self.assertEqual(d["header"]["transport_codes"], [0x1234, 0x5678])
        self.assertEqual((d["header"]["hash_size"], d["header"]["hash_count"]), (2, 2))
        self.assertEqual(d["path"], [{"hash": KEY_B[:4].lower(), "node": "B"}, {"hash": "9998", "node": None}])
        self.assertEqual(d["payload"], "010203")
        self.assertEqual([o["name"] for o in d["outcomes"]], ["A"])     # the late line is another story
        # Two keys that begin alike: the hash may stand for either.
        names = {1: "A", 2: "B", 3: "C"}.get
        twin = KEY_B[:4] + "00" * 30
        d = frame_detail(events, 0, lambda st: names(st, str(st)), {1: KEY_A, 3: twin, 2: KEY_B})
        self.assertEqual(d["path"][0], {"hash": KEY_B[:4].lower(), "node": "B/C"})
        t = frame_detail(events, 3, str, {})
        self.assertEqual(t["path"], [{"snr_x4": 40}, {"snr_x4": -16}])
        self.assertIsNone(frame_detail(events, 1, str, {}))
        self.assertIsNone(frame_detail(events, 99, str, {}))


class LinkModel(unittest.TestCase):
    def test_the_ethers_rules_in_order(self):
        m = scene.LinkModel(["noise_floor -110", "default rssi -85 snr 8", "path_loss 3 40",
                             "station 1 0 0", "station 2 100 0", "station 3 0 0",
                             "link 1 4 rssi -100", "link 4 1 snr 5", "cut 1 5", "link 6 1 cut",
                             "link 1 7 loss 0.5", "loss 7 1 0.2", "partition 8 | 9"])
        cases = [((1, 2), (22 - 100.0, None)),                  # 22 dBm - (40 + 30 log10 100 m)
                 ((1, 3), (22 - 40.0, None)),                   # d at least 1 m
                 ((1, 4), (-100.0, 10.0)), ((4, 1), (-105.0, 5.0)),
                 ((1, 5), None), ((5, 1), (-85.0, 8.0)), ((6, 1), None),
                 ((8, 9), None), ((1, 8), None), ((8, 1), (-85.0, 8.0))]     # a group hears only itself
        for (a, b), want in cases:
            got = m.hear(a, b, 22, 500000)
            if want is None:
                self.assertIsNone(got, (a, b))
            else:
                self.assertAlmostEqual(got[0], want[0], 6, (a, b))
                self.assertAlmostEqual(got[1], want[1] if want[1] is not None else want[0] + 110, 6, (a, b))
        self.assertEqual(m.hear(1, 7, 22, 500000)[2], 0.5)
        self.assertEqual(m.hear(7, 1, 22, 500000)[2], 0.2)
        m.apply(["partition", "off"])
        self.assertIsNotNone(m.hear(8, 9, 22, 500000))

    def test_the_pictures_links_are_those_above_the_threshold(self):
        line = scene.of_topology(quorvel.load(os.path.join(EXAMPLES, "line3.toml")))
        self.assertEqual([(l["a"], l["b"]) for l in line["links"]], [(1, 2), (2, 3)])
        self.assertTrue(all(s["x"] is None for s in line["stations"]))
        grid = scene.of_topology(quorvel.load(os.path.join(EXAMPLES, "grid5x5.toml")))
        self.assertEqual(len(grid["links"]), 40)            # four neighbours each; diagonals 1 dB short
        self.assertEqual(grid["stations"][1]["x"], 1000.0)


def bin_dir():
    d = os.environ.get("TESSRA_BIN_DIR") or os.path.join(ROOT, "build", "bin")
    if not os.access(os.path.join(d, "quorvel"), os.X_OK):
        raise unittest.SkipTest("%s is not built" % os.path.join(d, "quorvel"))
    return d


class CommandLine(unittest.TestCase):
    def start(self, argv):
        env = dict(os.environ, HOME=self.home, TMPDIR=self.home)
        p = subprocess.Popen([os.path.join(bin_dir(), "quorvel")] + argv, stderr=subprocess.PIPE, text=True, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, start_new_session=True)
        self.addCleanup(p.stderr.close)
        self.addCleanup(lambda: p.poll() is None and os.killpg(p.pid, signal.SIGKILL))
        lines, found = [], {}
        end = time.monotonic() + 30

        def read():
            for line in p.stderr:
                lines.append(line)
        threading.Thread(target=read, daemon=True).start()
        while not found.get("url"):
            for line in lines:
                m = re.search(r"view of .* on (http://[\d.]+:(\d+)/)", line)
                if m:
                    found.update(url=m.group(1), port=int(m.group(2)))
                m = re.search(r"\(in (\S+)\)", line)
                if m:
                    found["token_file"] = m.group(1)
            if p.poll() is not None or time.monotonic() > end:
                self.fail("no view address; the command said:\n" + "".join(lines))
            time.sleep(0.05)
        time.sleep(0.1)
        for line in lines:
            m = re.search(r"\(in (\S+)\)", line)
            if m:
                found["token_file"] = m.group(1)
        return p, found, lines

    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="web-cli-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def test_view_off_loopback_writes_the_token_for_its_owner_only(self):
        path = os.path.join(self.home, "trace.jsonl")
        with open(path, "w") as f:
            f.write("".join(json.dumps(e) + "\n" for e in recorded_run()))
        p, found, lines = self.start(["view", path, "--port", "0", "--bind", "0.0.0.0", "--paused"])
        self.assertIn("requires the token", "".join(lines))
        self.assertEqual(stat.S_IMODE(os.stat(found["token_file"]).st_mode), 0o600)
        with open(found["token_file"]) as f:
            token = f.read().strip()
        self.assertNotIn(token, "".join(lines))
        c = Client(found["port"])
        self.assertEqual(c.get("/")[0], 401)
        self.assertEqual(c.get("/", {"Authorization": "Bearer " + token})[0], 200)
        p.send_signal(signal.SIGINT)
        self.assertEqual(p.wait(10), 0)

    def test_run_with_web_serves_the_running_mesh(self):
        for prog in ("tessra-repeater", "zorvic-ether"):
            if not os.access(os.path.join(bin_dir(), prog), os.X_OK):
                self.skipTest("%s is not built" % prog)
        p, found, _ = self.start(["run", os.path.join(EXAMPLES, "line3.toml"), "--web", "0", "--no-shell", "--quiet",
                                  "--run-dir", os.path.join(self.home, "run")])
        conn, ev = stream_of(Client(found["port"]))
        self.addCleanup(conn.close)
        got = ev.until(lambda g: any(n == "picture" for n, _ in g))
        pic = got[0][1]
        self.assertEqual((pic["mode"], [s["name"] for s in pic["stations"]]), ("live", ["A", "B", "C"]))
        self.assertTrue(all(s["key"] for s in pic["stations"]))
        p.send_signal(signal.SIGTERM)
        self.assertEqual(p.wait(20), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
