#!/usr/bin/python3
"""The workbench's Python API on the three-node example line (A - B - C, A
and C cut): start-up commands, an advert relayed through B and the KPIs of
it, the capture of it read back by tshark, a node killed and restarted, and
a traffic source."""
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
import quorvel  # noqa: E402
from quorvel import frames, pcap, traffic  # noqa: E402

LINE = os.path.join(ROOT, "tools", "quorvel", "examples", "line3.toml")


def bin_dir():
    try:
        return os.path.dirname(quorvel.mesh.find_program("tessra-repeater"))
    except quorvel.MeshError as e:
        raise unittest.SkipTest(str(e))


class MeshCase(unittest.TestCase):
    """One mesh per class, in a temporary run directory."""
    topology = None
    launcher = staticmethod(lambda: None)       # where the nodes run (None: the workbench's children)

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="quorvel-test-")
        cls.mesh = quorvel.Mesh(cls.topology(cls.dir), run_dir=os.path.join(cls.dir, "run"), bin_dir=bin_dir(),
                                on_death=lambda d: None, launcher=cls.launcher())
        try:
            cls.mesh.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.mesh.close()
        if os.environ.get("TESSRA_KEEP"):
            print("run kept in", cls.dir, file=sys.stderr)
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)


class Line(MeshCase):
    topology = staticmethod(lambda d: quorvel.load(LINE))

    def flood_advert(self, name):
        mark = self.mesh.mark()
        self.assertEqual(self.mesh[name].command("advert"), "OK - Advert sent")
        st = self.mesh.station_of(name)

        def relayed_by_c(e):
            if e["ev"] != "tx" or e["from"] != self.mesh.station_of("C"):
                return False
            f = frames.decode(bytes.fromhex(e["hex"]))
            return f.ptype == frames.PAYLOAD_ADVERT and f.payload[:32].hex().upper() == self.mesh[name].public_key
        self.mesh.wait_event(lambda e: e["ev"] == "tx" and e["from"] == st, since=mark, what="the advert")
        tx = self.mesh.wait_event(relayed_by_c, since=mark, what="C's relay of the advert")
        # C's relay is heard by B: once that outcome is in, the flood is over.
        self.mesh.wait_event(lambda e: e["ev"] == "rx" and e["id"] == tx["id"] and e["to"] == 2, since=mark)
        self.relay = tx
        return mark

    def test_1_advert_reaches_c_through_b_and_the_kpis_say_so(self):
        mark = self.flood_advert("A")
        report = self.mesh.kpi(since=mark)
        (flood,) = report.flood(origin="A", ptype="advert")
        self.assertEqual(flood["reach"], 1.0)
        self.assertEqual(flood["hops"], {"B": 1, "C": 2})
        self.assertEqual(flood["sent"], 3)                   # A, then B's and C's relays
        self.assertLess(flood["ms"]["B"], flood["ms"]["C"])
        self.assertEqual(flood["time_ms"]["max"], flood["ms"]["C"])
        nodes = report.nodes
        self.assertEqual([nodes[n]["relays"] for n in "ABC"], [0, 1, 1])
        # C's relay reached B only: A, over the cut, is counted in the transmission's record.
        self.assertEqual(([r[0] for r in self.relay["near"]], self.relay["far"]), ([self.mesh.station_of("B")], 1))
        # Over the cut, A's advert never reaches C nor C's relay A: one far receiver per transmission.
        self.assertEqual([nodes[n]["far"] for n in "ABC"], [1, 0, 1])
        self.assertNotIn("no_link", nodes["A"]["outcomes"])
        # The run database tells the same flood and who heard each of its frames.
        self.assertEqual(self.mesh.query("SELECT origin, sent FROM floods WHERE hash LIKE ? || '%'", (flood["hash"],)),
                         [(1, 3)])
        heard = self.mesh.query("SELECT t.sender, o.receiver FROM outcomes o JOIN transmissions t USING (tx) "
                                "WHERE t.hash LIKE ? || '%' AND o.outcome = 'received' ORDER BY o.line", (flood["hash"],))
        self.assertEqual(sorted(heard), [(1, 2), (2, 1), (2, 3), (3, 2)])
        self.assertEqual(nodes["B"]["outcomes"]["received"], 2)
        self.assertGreater(nodes["A"]["airtime_ms"], 0)
        # The node's own counters come with it.
        self.assertGreaterEqual(nodes["B"]["counters"]["flood_tx"], 1)
        # `quorvel kpi` reads the same from the running mesh's directory.
        p = subprocess.run([sys.executable, "-m", "quorvel", "kpi", self.mesh.run_dir, "--json"],
                           cwd=os.path.join(ROOT, "tools", "quorvel"), capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"), check=True)
        (same,) = [f for f in json.loads(p.stdout)["floods"] if f["hash"] == flood["hash"]]
        self.assertEqual((same["reach"], same["hops"], same["origin"]), (1.0, {"B": 1, "C": 2}, "A"))

    def test_2_capture_shows_the_trace_fields_in_tshark(self):
        tshark = shutil.which("tshark")
        if not tshark:
            self.skipTest("tshark is not installed (scripts/bootstrap.sh installs it)")
        events = self.mesh.events()
        txs = {e["id"]: e for e in events if e["ev"] == "tx"}
        rxs = [e for e in events if e["ev"] == "rx" and e["outcome"] == "received"]
        self.assertTrue(txs and rxs)
        out = os.path.join(self.dir, "line.pcap")
        self.assertEqual(pcap.convert(events, out, rx=True), len(txs) + len(rxs))
        fields = ["frame.time_epoch", "loratap.version", "loratap.header_length", "loratap.channel.frequency",
                  "loratap.channel.bandwidth", "loratap.channel.sf", "loratap.rssi.packet", "loratap.rssi.snr",
                  "loratap.syncword", "data.data"]
        cmd = [tshark, "-r", out, "-T", "fields", "-E", "separator=|"] + sum((["-e", f] for f in fields), [])
        rows = [ln.split("|") for ln in subprocess.run(cmd, capture_output=True, text=True, check=True,
                                                        timeout=60).stdout.splitlines()]
        expected = []
        for e in events:      # the records come in trace order
            if e["ev"] == "tx":
                expected.append((e, e, 0, 0))
            elif e["ev"] == "rx" and e["outcome"] == "received":
                expected.append((e, txs[e["id"]], round(e["rssi"] + 139), round(e["snr"] * 4) & 0xFF))
        self.assertEqual(len(rows), len(expected))
        for row, (e, tx, rssi, snr) in zip(rows, expected):
            self.assertAlmostEqual(float(row[0]), e["t"], places=5)
            self.assertEqual(row[1:9], ["0", "15", str(tx["freq"]), "4", str(tx["sf"]), str(rssi), str(snr),
                                        "0x12"])
            self.assertEqual(row[9], tx["hex"])

        # A narrow bandwidth has no code: 0, with the exact width in the
        # record's comment of a pcapng file.
        narrow = dict(next(iter(txs.values())), bw=62500)
        out = os.path.join(self.dir, "narrow.pcapng")
        pcap.convert([narrow], out)
        cmd = [tshark, "-r", out, "-T", "fields", "-E", "separator=|", "-e", "loratap.channel.bandwidth",
               "-e", "frame.comment", "-e", "data.data"]
        row = subprocess.run(cmd, capture_output=True, text=True, check=True, timeout=60).stdout.strip().split("|")
        self.assertEqual(row[0], "0")
        self.assertIn("bw 62.5 kHz, sf 7, cr 4/5", row[1])
        self.assertEqual(row[2], narrow["hex"])

    def test_3_start_up_commands_took_effect(self):
        self.assertEqual(self.mesh["A"].command("get name"), "> A")
        self.assertEqual(self.mesh.command_all("get owner.info"),
                         {"A": "> west end of the line", "B": "> middle", "C": "> east end of the line"})
        self.assertEqual(self.mesh["C"].startup_replies, [("set owner.info east end of the line", "OK")])
        self.assertEqual(self.mesh["B"].command("get radio"), "> 869.6179809,500,7,5")

    def test_4_a_killed_node_is_reported_and_restarts_with_its_identity(self):
        for name, how in (("B", "api"), ("C", "outside")):
            with self.subTest(how=how):
                node = self.mesh[name]
                key, pid = node.public_key, node.pid
                if how == "api":
                    self.mesh.kill(name)
                else:
                    os.kill(pid, signal.SIGKILL)
                death = self.mesh.wait_for(lambda: [d for d in self.mesh.deaths if d.name == name],
                                           what="the report of %s's death" % name)[0]
                self.assertEqual(death.status, -signal.SIGKILL)
                self.assertIn("killed by SIGKILL", str(death))
                self.assertTrue(any("Repeater" in ln or "radio" in ln for ln in death.log_tail), death.log_tail)
                with self.assertRaises(quorvel.MeshError):
                    node.command("get name")
                self.mesh.start_node(name)
                self.assertNotEqual(node.pid, pid)
                self.assertEqual(node.public_key, key)
                self.assertEqual(node.command("get name"), "> %s" % name)


class HubRestart(MeshCase):
    topology = staticmethod(lambda d: quorvel.load(LINE))

    def test_a_restarted_hub_keeps_the_changed_links(self):
        self.mesh.link("A", "C", rssi=-90)           # A and C now hear each other
        self.mesh.restart_hub()
        mark = self.mesh.mark()
        self.assertEqual(self.mesh["A"].command("advert"), "OK - Advert sent")
        tx = self.mesh.wait_event(lambda e: e["ev"] == "tx" and e["from"] == 1, since=mark, what="A's advert")
        rx = self.mesh.wait_event(lambda e: e["ev"] == "rx" and e["id"] == tx["id"] and e["to"] == 3, since=mark)
        self.assertEqual((rx["outcome"], rx["rssi"]), ("received", -90.0))


class Traffic(MeshCase):
    @staticmethod
    def topology(d):
        t = quorvel.load(LINE)
        t.add_traffic("T", position=None, kind="group_text", rate=1, count=4, size=40, seed=1, start=0.5)
        t.add_link("T", "C", cut=True)     # T is heard by A and B only
        password = os.path.join(d, "password")
        with open(password, "w") as f:
            f.write("quorvel-test\n")
        t.node("C").prefs["pass"] = "quorvel-test"
        t.add_admin("ops", "C", password_file=password, timeout=20,
                    schedule=[{"action": ["cmd", "get", "name"], "at": 5.5}])  # after the traffic
        return t.validate()

    def test_the_admin_station_runs_its_command_on_schedule(self):
        if not os.access(os.path.join(bin_dir(), "tessra-admin"), os.X_OK):
            self.skipTest("tessra-admin is not built")
        ops = self.mesh.source("ops")
        (result,) = self.mesh.wait_for(lambda: ops.results, timeout=25, what="the admin run")
        self.assertEqual((result["action"], result["status"]), ("cmd get name", 0), result)
        reply = json.loads(result["output"][-1])
        self.assertEqual((reply["command"], reply["reply"]), ("get name", "> C"))

    def test_flood_frames_are_relayed_and_timed_as_the_hub_times_them(self):
        t = self.mesh.station_of("T")
        sent = lambda: [e for e in self.mesh.events() if e["ev"] == "tx" and e["from"] == t]
        self.mesh.wait_for(lambda: len(sent()) == 4, what="four frames of the source")
        for e in sent():
            f = frames.decode(bytes.fromhex(e["hex"]))
            self.assertEqual((f.route, f.ptype, len(f.payload)), (frames.ROUTE_FLOOD, frames.PAYLOAD_GROUP_TEXT, 35))
            self.assertAlmostEqual(traffic.airtime_s(e["len"], 7, 500000, 5) * 1e6, e["airtime_us"], delta=1)
        # A and B hear the source; C hears only B's relays. (Under a heavy
        # load a node can miss a frame while it is busy, so every frame is
        # asked to be relayed, not to reach everyone.)
        def relayed():
            floods = self.mesh.kpi(counters=False).flood(origin="T")
            return len(floods) == 4 and all(f["sent"] >= 2 for f in floods) and floods
        self.mesh.wait_for(relayed, what="every frame of the source relayed")
        self.mesh.wait_for(lambda: any(f["reach"] == 1.0 for f in self.mesh.kpi(counters=False).flood(origin="T")),
                           what="a frame of the source reaching C")
        for f in self.mesh.kpi(counters=False).flood(origin="T"):
            if "C" in f["hops"]:
                # Through B (2 hops), or through A and B when B missed the original.
                self.assertIn(f["hops"]["B"], (1, 2))
                self.assertEqual(f["hops"]["C"], f["hops"]["B"] + 1)


if __name__ == "__main__":
    prog = unittest.main(exit=False, verbosity=2)
    r = prog.result
    sys.exit(77 if r.testsRun and len(r.skipped) == r.testsRun else 0 if r.wasSuccessful() else 1)
