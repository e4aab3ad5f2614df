#!/usr/bin/python3
"""Traffic sources and admin stations of the workbench on a virtual-time hub:
the three-node line with a periodic and a Poisson source and an admin
station that logs in to C; one seed gives one trace (the traffic and the
admin's frames included), another seed another; the sources send at their
instants; the admin's runs start at theirs, and one from the API works too."""
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUORVEL = os.path.join(ROOT, "tools", "quorvel")
sys.path.insert(0, QUORVEL)
import quorvel  # noqa: E402
from quorvel import frames, trace, traffic, vstation  # noqa: E402
from quorvel.mesh import START_S  # noqa: E402

with open(os.path.join(QUORVEL, "examples", "line3.toml")) as f:
    LINE = f.read()
UNTIL_US = 40 * 1000000
PASSWORD = "quorvel-test"
EXTRA = """
[[traffic]]
name = "P"
rate = 4
count = 4
start = 0.5

[[traffic]]
name = "Q"
process = "poisson"
rate = 2
count = 6
kind = "group_data"

[[admin]]
name = "ops"
target = "C"
password_file = "password"
timeout = 20
[[admin.schedule]]
run = "cmd get name"
# After P's last frame: a login that meets another frame on the air is lost.
at = 1.6
every = 7
count = 2
"""


def bin_dir():
    try:
        d = os.path.dirname(quorvel.mesh.find_program("tessra-repeater"))
    except quorvel.MeshError as e:
        raise unittest.SkipTest(str(e))
    if not os.access(os.path.join(d, "tessra-admin"), os.X_OK):
        raise unittest.SkipTest("tessra-admin is not built")
    return d


def start(seed, d):
    with open(os.path.join(d, "password"), "w") as f:
        f.write(PASSWORD + "\n")
    text = LINE.replace('name = "C"\n', 'name = "C"\nprefs = { pass = "%s" }\n' % PASSWORD, 1)
    path = os.path.join(d, "line.toml")
    with open(path, "w") as f:
        f.write(text + EXTRA + "\n[virtual_time]\nseed = %d\n" % seed)
    mesh = quorvel.Mesh(quorvel.load(path), run_dir=os.path.join(d, "run"), bin_dir=bin_dir(),
                        on_death=lambda x: None)
    try:
        mesh.start()
    except BaseException:
        mesh.close()
        raise
    return mesh


def run(seed):
    """One run to UNTIL_US: (trace lines without wall-clock stamps, stations,
    admin results, the frames each source was sent)."""
    d = tempfile.mkdtemp(prefix="quorvel-vtt-")
    try:
        mesh = start(seed, d)
        try:
            ops = mesh.source("ops")
            mesh.wait_for(lambda: mesh.hub.clock()[0] > UNTIL_US and len(ops.results) == 2, timeout=60,
                          what="virtual time past %d us and both admin runs" % UNTIL_US)
            stations = mesh.topology.stations()
            heard = {n: mesh.source(n).station.frames for n in ("P", "Q")}
        finally:
            mesh.close()
        lines = [json.dumps({k: v for k, v in e.items() if k != "t"}, sort_keys=True)
                 for e in trace.read(mesh.trace_path) if e["vt"] <= UNTIL_US]
        return lines, stations, ops.results, heard
    finally:
        shutil.rmtree(d, True)


class Checks(unittest.TestCase):
    def test_traffic_and_admins_accepted_and_their_stations_expected(self):
        d = tempfile.mkdtemp(prefix="quorvel-vtt-")
        self.addCleanup(shutil.rmtree, d, True)
        with open(os.path.join(d, "password"), "w") as f:
            f.write(PASSWORD + "\n")
        path = os.path.join(d, "l.toml")
        with open(path, "w") as f:
            f.write(LINE + EXTRA + "\n[virtual_time]\nseed = 1\n")
        t = quorvel.load(path)
        self.assertEqual((len(t.traffic), len(t.admins)), (2, 1))


class OneSeedOneTrace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.runs = [run(seed) for seed in (31, 31, 32)]

    def test_same_seed_same_trace_other_seed_other(self):
        (one, *_), (two, *_), (other, *_) = self.runs
        self.assertEqual(one, two)
        self.assertNotEqual(one, other)
        # The sources' own frames differ too, not only what the nodes do.
        st = self.runs[0][1]
        mine = lambda lines: [(e["vt"], e["hex"]) for e in map(json.loads, lines)
                              if e["ev"] == "tx" and e["from"] == st["Q"]]
        self.assertEqual(len(mine(one)), 6)
        self.assertNotEqual(mine(one), mine(other))

    def test_sources_send_at_their_instants(self):
        lines, st, _, heard = self.runs[0]
        events = [json.loads(x) for x in lines]
        tx = lambda name: [e for e in events if e["ev"] == "tx" and e["from"] == st[name]]
        # Periodic: from 0.5 s after the start-up instant, every 1/rate, exactly.
        begin = int((START_S + 0.5) * 1e6)
        self.assertEqual([e["vt"] for e in tx("P")], [begin + k * 250000 for k in range(4)])
        for e in tx("P") + tx("Q"):
            f = frames.decode(bytes.fromhex(e["hex"]))
            self.assertEqual((f.route, len(f.path)), (frames.ROUTE_FLOOD, 0))
        q = [e["vt"] for e in tx("Q")]
        self.assertTrue(all(b > a for a, b in zip(q, q[1:])))
        self.assertGreaterEqual(q[0], START_S * 1e6)
        # The nodes relay the sources' floods.
        relayed = {e["hex"][-40:] for e in events if e["ev"] == "tx" and e["from"] in (st["A"], st["B"], st["C"])}
        self.assertTrue(any(e["hex"][-40:] in relayed for e in tx("P")))
        # The sources hear nothing: the hub sends them no frame, and they
        # stay among the receivers of the nodes' frames in the trace.
        self.assertEqual(heard, {"P": 0, "Q": 0})
        near = {n[0] for e in events if e["ev"] == "tx" and e["from"] == st["A"] for n in e.get("near", [])}
        self.assertTrue({st["P"], st["Q"]} & near, near)

    def test_admin_logs_in_and_reads_at_its_instants(self):
        for lines, st, results, _ in self.runs:
            self.assertEqual([r["vt"] for r in results], [int((START_S + 1.6) * 1e6), int((START_S + 8.6) * 1e6)])
            for r in results:
                self.assertEqual(r["status"], 0, r)
                reply = json.loads(r["output"][-1])
                self.assertEqual((reply["command"], reply["reply"]), ("get name", "> C"))
            # Its frames are on the air from the first run's instant on.
            first = min(e["vt"] for e in map(json.loads, lines) if e["ev"] == "tx" and e["from"] == st["ops"])
            self.assertGreaterEqual(first, results[0]["vt"])
        self.assertEqual(self.runs[0][2][0]["output"], self.runs[1][2][0]["output"])


class FromTheApi(unittest.TestCase):
    def test_admin_run_from_the_api_and_the_clock_goes_on(self):
        d = tempfile.mkdtemp(prefix="quorvel-vtt-")
        self.addCleanup(shutil.rmtree, d, True)
        switch = sys.getswitchinterval()
        self.addCleanup(lambda: self.assertEqual(sys.getswitchinterval(), switch, "the interpreter's, again"))
        mesh = start(41, d)
        self.addCleanup(mesh.close)
        # The workbench's stations are steps of the clock: no thread of it
        # waits long for the interpreter.
        self.assertLess(sys.getswitchinterval(), switch)
        ops = mesh.source("ops")
        # On quiet air, after the traffic and the scheduled runs.
        mesh.wait_for(lambda: len(ops.results) == 2 and mesh.hub.clock()[0] > 20e6, timeout=30,
                      what="the scheduled runs")
        r = ops.run_once(["status"])
        self.assertEqual(r["status"], 0, (r, quorvel.procs.tail(ops.log_path)))
        self.assertEqual(json.loads(r["output"][-1])["action"], "status")
        self.assertGreater(r["vt"], 20e6)
        self.assertNotIn("held", mesh.hub.clock()[1])
        # The station is parked again: the clock goes on.
        mesh.wait_for(lambda: mesh.hub.clock()[0] > r["vt"] + 10e6, timeout=20, what="the clock after the run")


class Stations(unittest.TestCase):
    """The protocol-2 station against a bare hub: a version-1 probe moves to
    version 2 on the hub's refusal; a TX lost on the way is sent again on
    the hub's SYNC, at its instant."""

    def test_probe_and_resend(self):
        d = tempfile.mkdtemp(prefix="quorvel-vtt-")
        self.addCleanup(shutil.rmtree, d, True)
        port_file, trace_path = os.path.join(d, "port"), os.path.join(d, "trace.jsonl")
        hub = subprocess.Popen([os.path.join(bin_dir(), "zorvic-ether"), "--port", "0", "--port-file", port_file,
                                "--trace", trace_path, "--keepalive", "100", "--virtual-time", "--seed", "5"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(hub.wait)
        self.addCleanup(hub.kill)
        def port_text():
            if os.path.exists(port_file):
                with open(port_file) as f:
                    return f.read().strip()
        port = int(quorvel.mesh.wait_until(port_text, 5, "the hub's port"))
        lost = []
        made = threading.Event()

        def granted(instant):
            # The first grant can come before the constructor has returned.
            made.wait(5)
            if instant != 1000:
                return vstation.NO_WORK
            send = st._send
            st._send = lambda data: lost.append(data) if data[3] == vstation.TX and not lost else send(data)
            st.transmit(instant, traffic.modulation(869618000, 500000, 7, 5, 14), b"\x11\x22")
            st._send = send
            return 5000

        st = vstation.Station(("127.0.0.1", port), 7, until=1000, on_grant=granted, probe=True)
        made.set()
        self.addCleanup(st.close)
        self.assertTrue(st.registered.wait(5), st.error)

        def control(cmd):
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.settimeout(2)
                s.sendto(cmd.encode(), ("127.0.0.1", port))
                return s.recvfrom(4096)[0].decode()
        replies = []
        try:
            quorvel.mesh.wait_until(lambda: replies.append(control("clock")) or replies[-1].split()[1] == "5000",
                                    5, "the clock at 5000 us")
        except quorvel.mesh.WaitTimeout as e:
            self.fail("%s; the hub's last reply: %r; the station: %s" % (e, replies[-1:], st.error))
        self.assertEqual(len(lost), 1)
        self.assertGreaterEqual(st.syncs, 1)
        counters = control("counters")
        for want in ("\ntx 1\n", "\nrefused 1\n", "\ngrants 2\n"):
            self.assertIn(want, counters)
        hub.terminate()
        hub.wait(5)
        self.assertEqual([(e["vt"], e["from"], e["hex"]) for e in trace.read(trace_path) if e["ev"] == "tx"],
                         [(1000, 7, "1122")])


if __name__ == "__main__":
    unittest.main()
