#!/usr/bin/python3
"""The workbench's view under load: 250 nodes (a 10 x 25 grid) and a busy
channel, in headless chromium. A writer plays the hub: it appends trace lines
to a file at a chosen rate of transmissions, each with the hub's own
outcomes for every station out of reach and the chip outcomes of its four
neighbours at the end of its time on air. The view follows the file as it
follows a running mesh's trace. Per rate, the page reports its frame time
(drawing, and the gap between frames), the events it took per second and
the delay from a trace line's time stamp to the page.

    /usr/bin/python3 bench/web/run_web_bench.py [--rates 5,10,20,40,80] [--seconds 8] [--trace-version 3]
"""
import argparse
import heapq
import json
import multiprocessing
import os
import random
import shutil
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
import quorvel  # noqa: E402
from quorvel import frames, kpi, web  # noqa: E402
from quorvel.grid import grid_toml  # noqa: E402
from quorvel.trace import Follower  # noqa: E402

FLAGS = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--window-size=1600,1000"]
ROWS, COLS = 10, 25
AIRTIME_US = 51000          # a 100-byte frame at SF7, 500 kHz


class TraceMesh:
    """What the view reads of a mesh: topology, names, the followed trace."""

    def __init__(self, topology, trace_path):
        self.topology, self.nodes = topology, {}
        self.started_at = time.time()
        self.trace = Follower(trace_path)
        self._names = {v: k for k, v in topology.stations().items()}
        self._tally = kpi.Tally()
        self.trace.listeners.append(self._tally.add)

    def kpi(self, counters=False):
        # Read on the view's thread while the follower adds: a torn figure now and then is fine here.
        return self._tally.report({s.name: s.station for s in self.topology.nodes}, start=self.started_at,
                                  end=time.time())

    def name_of(self, st):
        return self._names.get(st, str(st))

    def __getitem__(self, name):
        raise quorvel.MeshError("no consoles in the benchmark")


class Writer:
    """Writes the trace of `rate` transmissions a second (Poisson) until
    stopped, from a process of its own as the hub does."""

    def __init__(self, path, rate, stations, neighbours, seed=1, version=1):
        self.path, self.rate, self.stations, self.neighbours = path, rate, stations, neighbours
        self.version = version
        self.rng = random.Random(seed)
        self._lines = multiprocessing.Value("q", 0)
        self._stop = multiprocessing.Event()
        self._proc = multiprocessing.Process(target=self._run, daemon=True)
        self._proc.start()

    @property
    def lines(self):
        return self._lines.value

    def _frame(self):
        hops = self.rng.randint(0, 8)
        path = bytes(self.rng.randrange(256) for _ in range(hops))
        body = bytes(self.rng.randrange(256) for _ in range(100 - 2 - hops))
        return frames.encode(frames.ROUTE_FLOOD, frames.PAYLOAD_GROUP_TEXT, body, path, hops)

    def _run(self):
        tx_id, pending = 0, []        # heap of (time, line) for outcomes at the end of the air time
        nxt = time.time()
        with open(self.path, "a") as f:
            if self.version >= 2:
                f.write(json.dumps({"t": nxt, "ev": "format", "version": self.version, "detail": "compact"}) + "\n")
            while not self._stop.is_set():
                now = time.time()
                out = []
                while pending and pending[0][0] <= now:
                    out.append(heapq.heappop(pending)[1])
                while nxt <= now:
                    tx_id += 1
                    st = self.rng.choice(self.stations)
                    raw = self._frame()
                    near = self.neighbours[st]
                    e = {"t": nxt, "ev": "tx", "id": tx_id, "from": st, "freq": 869618000, "bw": 500000, "sf": 7,
                         "cr": 5, "power": 22, "preamble": 32, "sync": "1424", "crc": True, "airtime_us": AIRTIME_US,
                         "len": len(raw), "hex": raw.hex()}
                    if self.version >= 2:
                        e["near"] = [[to, -106.0, -2.5] for to in sorted(near)]
                        e["far"] = len(self.stations) - 1 - len(near)
                    end = nxt + AIRTIME_US / 1e6
                    outcomes = {to: self.rng.choices(["received", "collision", "below_sensitivity"], [85, 10, 5])[0]
                                for to in sorted(near)}
                    if self.version == 3:       # the record holds its outcomes and comes at the frame's end
                        e["near"] = [[to, -106.0, -2.5 if o != "below_sensitivity" else -9.0, o[0]]
                                     for to, o in outcomes.items()]
                        heapq.heappush(pending, (end, json.dumps(e)))
                        outcomes = {}
                    else:
                        out.append(json.dumps(e))
                    for to in self.stations if self.version == 1 else ():
                        if to != st and to not in near:
                            out.append(json.dumps({"t": nxt, "ev": "rx", "id": tx_id, "from": st, "to": to,
                                                   "outcome": "below_sensitivity", "rssi": -140.0, "snr": -29.0}))
                    for to, o in outcomes.items():
                        heapq.heappush(pending, (end, json.dumps({"t": end, "ev": "rx", "id": tx_id, "from": st,
                                                                  "to": to, "outcome": o, "rssi": -106.0,
                                                                  "snr": -2.5 if o != "below_sensitivity" else -9.0})))
                    nxt += self.rng.expovariate(self.rate)
                if out:
                    f.write("\n".join(out) + "\n")
                    f.flush()
                    self._lines.value += len(out)
                self._stop.wait(0.005)

    def stop(self):
        self._stop.set()
        self._proc.join(5)


def neighbours_of(picture):
    near = {s["station"]: set() for s in picture["stations"]}
    for link in picture["links"]:
        near[link["a"]].add(link["b"])
        near[link["b"]].add(link["a"])
    return near


def browser(home):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = os.environ.get("TESSRA_CHROMIUM") or shutil.which("chromium")
    for f in FLAGS:
        opts.add_argument(f)
    opts.add_argument("--user-data-dir=" + os.path.join(home, "chromium"))
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    driver = os.environ.get("TESSRA_CHROMEDRIVER") or shutil.which("chromedriver")
    return webdriver.Chrome(service=Service(executable_path=driver), options=opts)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rates", default="5,10,20,40,80", help="transmissions per second, comma-separated")
    ap.add_argument("--seconds", type=float, default=8.0, help="measured seconds per rate")
    ap.add_argument("--json", action="store_true", help="the figures as JSON")
    ap.add_argument("--trace-version", type=int, choices=(1, 2, 3), default=1,
                    help="the trace's form: 1, a line per station; 2, the far ones counted in the transmission; "
                         "3, the outcomes in the transmission's record too")
    a = ap.parse_args()
    home = tempfile.mkdtemp(prefix="web-bench-")
    os.environ["HOME"] = home
    topo = quorvel.loads(grid_toml(ROWS, COLS))
    results = []
    try:
        d = browser(home)
        for rate in [float(r) for r in a.rates.split(",")]:
            path = os.path.join(home, "trace-%g.jsonl" % rate)
            open(path, "w").close()
            mesh = TraceMesh(topo, path)
            view = web.serve_mesh(mesh)
            stations = [s.station for s in topo.nodes]
            writer = None
            try:
                d.get(view.url)
                end = time.monotonic() + 20
                while d.execute_script("return window.quorvelView ? window.quorvelView.model.stations.size : 0") \
                        != len(stations):
                    if time.monotonic() > end:
                        raise SystemExit("the page did not show the grid")
                    time.sleep(0.1)
                writer = Writer(path, rate, stations, neighbours_of(web.scene.of_mesh(mesh)),
                                version=a.trace_version)
                time.sleep(2.0)                                  # warm up
                d.execute_script("window.quorvelView.resetStats()")
                lines0, events0, t0 = writer.lines, d.execute_script("return window.quorvelView.stats().events"), \
                    time.monotonic()
                time.sleep(a.seconds)
                st = d.execute_script("return window.quorvelView.stats()")
                dt = time.monotonic() - t0
                results.append({"tx_per_s": rate, "trace_lines_per_s": round((writer.lines - lines0) / dt),
                                "page_events_per_s": round((st["events"] - events0) / dt),
                                "draw_ms": st["frame_ms"], "frame_gap_ms": st["frame_gap_ms"], "delay_s": st["delay_s"]})
            finally:
                if writer:
                    writer.stop()
                view.close()
                mesh.trace.close()
        d.quit()
    finally:
        shutil.rmtree(home, ignore_errors=True)
    if a.json:
        print(json.dumps(results, indent=1))
        return
    print("250 nodes (%d x %d grid), %.0f s per rate, headless chromium" % (ROWS, COLS, a.seconds))
    print("%7s %12s %12s %15s %15s %17s" % ("tx/s", "trace ln/s", "page ev/s", "draw p50/p95", "frame p50/p95",
                                            "delay p50/p95 ms"))
    for r in results:
        f, g, dl = r["draw_ms"], r["frame_gap_ms"], r["delay_s"]
        ms = lambda v: "-" if v is None else "%.1f" % v  # noqa: E731
        print("%7g %12d %12d %15s %15s %17s" % (r["tx_per_s"], r["trace_lines_per_s"], r["page_events_per_s"],
                                               "%s/%s" % (ms(f["p50"]), ms(f["p95"])),
                                               "%s/%s" % (ms(g["p50"]), ms(g["p95"])),
                                               "%s/%s" % (ms(dl["p50"] and dl["p50"] * 1000),
                                                          ms(dl["p95"] and dl["p95"] * 1000))))


if __name__ == "__main__":
    main()
