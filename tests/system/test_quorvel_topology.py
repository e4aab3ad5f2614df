#!/usr/bin/python3
"""Topology files that the workbench refuses, each with its file, line or
key and what is wrong, before any process starts; and the checked files of
the repository."""
import glob
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUORVEL = os.path.join(ROOT, "tools", "quorvel")
sys.path.insert(0, QUORVEL)
import quorvel  # noqa: E402
from quorvel import prefs  # noqa: E402

GOOD = """\
name = "t"
[radio]
sf = 7
bw = 500
[[node]]
name = "A"
station = 1
[[node]]
name = "B"
position = [0, 10]
[[link]]
from = "A"
to = "B"
rssi = -90
"""

# (what is wrong, text, key in the message, message text). The line marked
# "# <" is the one the message must name.
BAD = [
    ("TOML syntax", 'name = "t"\n[radio  # <\nsf = 7\n', None, "Expected ']'"),
    ("unknown node key", GOOD.replace('name = "B"', 'name = "B"\ncolour = "red"  # <'),
     "node[2].colour", "unknown key"),
    ("spreading factor", GOOD.replace("sf = 7", "sf = 13  # <"), "radio.sf", "must be from 5 to 12, not 13"),
    ("bandwidth", GOOD.replace("bw = 500", "bw = 100  # <"), "radio.bw", "must be one of the modem's bandwidths"),
    ("link to nobody", GOOD.replace('to = "B"', 'to = "D"  # <'), "link[1].to", "no station is named 'D'"),
    ("station twice", GOOD.replace('name = "B"', 'name = "B"\nstation = 1  # <'), "node[2].station",
     "station 1 is already node[1]"),
    ("name twice", GOOD.replace('name = "B"', 'name = "A"  # <'), "node[2].name", "'A' is already the name of node[1]"),
    ("preference limit", GOOD.replace('station = 1', 'station = 1\nprefs = { repeat = { f_max_adv = 300 } }  # <'),
     "node[1].prefs.repeat.f_max_adv", "must be from 0 to 64, not 300"),
    ("unknown preference", GOOD.replace('station = 1', 'station = 1\n[node.prefs.radio]\nspread = 7  # <'),
     "node[1].prefs.radio.spread", "unknown preference"),
    ("board power", GOOD + '[node.board]\nmax_dbm = "lots"  # <\n', "node[2].board.max_dbm",
     "must be a whole number of dBm"),
    ("position", GOOD.replace("position = [0, 10]", "position = [0]  # <"), "node[2].position",
     "must be [x, y] in metres"),
    ("cut with figures", GOOD.replace("rssi = -90", "rssi = -90\ncut = true  # <"), "link[1].cut",
     "a cut link has no rssi"),
    ("traffic kind", GOOD + '[[traffic]]\nname = "T"\nkind = "spam"  # <\n', "traffic[1].kind", "must be one of"),
    ("partition member", GOOD.replace('name = "t"', 'name = "t"\npartition = [["A"], ["Z"]]  # <'), "partition", "no station is named 'Z'"),
    ("shell word as name", GOOD.replace('name = "B"', 'name = "kpi"  # <'), "node[2].name", "shell word"),
    ("admin target", GOOD + '[[admin]]\nname = "ops"\ntarget = "Q"  # <\n[[admin.schedule]]\nrun = "status"\n',
     "admin[1].target", "no node is named 'Q'"),
    ("admin schedule", GOOD + '[[admin]]\nname = "ops"\ntarget = "A"\n[[admin.schedule]]\nrun = "reboot"  # <\n',
     "admin[1].schedule[1].run", "must start with one of"),
]


def marked_line(text):
    for i, line in enumerate(text.splitlines(), 1):
        if line.endswith("# <"):
            return i
    raise AssertionError("no marked line")


class Refused(unittest.TestCase):
    def test_each_mistake_names_file_line_key_and_what(self):
        for what, text, key, message in BAD:
            with self.subTest(what):
                with self.assertRaises(quorvel.TopologyError) as cm:
                    quorvel.loads(text, source="bad.toml")
                e = cm.exception
                self.assertEqual(e.line, marked_line(text), str(e))
                self.assertEqual(e.key, key)
                self.assertIn(message, e.message)
                self.assertTrue(str(e).startswith("bad.toml:%d: " % e.line), str(e))

    def test_the_good_file_loads_and_assigns_stations(self):
        t = quorvel.loads(GOOD)
        self.assertEqual([(n.name, n.station) for n in t.nodes], [("A", 1), ("B", 2)])
        self.assertEqual(t.hub_lines(), ["station 2 0 10", "link 1 2 rssi -90", "link 2 1 rssi -90"])
        self.assertEqual(prefs.render(t.node_prefs(t.nodes[0])),
                         '{name:"A",radio:{freq:869.618,bw:500,sf:7,cr:5,tx:22}}')

    def test_prefs_text_is_escaped_as_the_node_reads_it(self):
        self.assertEqual(prefs.render({"owner": 'say "hi"\\\n', "lat": -0.5, "radio": {"tx": -9}}),
                         '{owner:"say \\"hi\\"\\\\\\n",lat:-0.5,radio:{tx:-9}}')

    def test_run_refuses_before_starting_anything(self):
        with tempfile.TemporaryDirectory() as d:
            bad = os.path.join(d, "bad.toml")
            with open(bad, "w") as f:
                f.write(BAD[2][1])
            run_dir = os.path.join(d, "run")
            p = subprocess.run([sys.executable, "-m", "quorvel", "run", bad, "--run-dir", run_dir],
                               cwd=QUORVEL, capture_output=True, text=True, timeout=30,
                               env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
            self.assertEqual(p.returncode, 1)
            self.assertEqual(p.stderr, "quorvel: %s:%d: radio.sf: must be from 5 to 12, not 13\n"
                             % (bad, marked_line(BAD[2][1])))
            self.assertFalse(os.path.exists(run_dir))

    def test_repository_topologies_load(self):
        files = glob.glob(os.path.join(QUORVEL, "examples", "*.toml"))
        self.assertTrue(files)
        for path in files:
            with self.subTest(os.path.basename(path)):
                quorvel.load(path)


if __name__ == "__main__":
    unittest.main(verbosity=2)
