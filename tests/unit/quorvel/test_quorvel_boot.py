#!/usr/bin/python3
"""Boot spread: the nodes' boot offsets drawn from the seed, the topology's
setting and the grid's default, and a small mesh on virtual time whose nodes
send their first adverts at instants that follow their offsets."""
import io
import json
import os
import sys
import tempfile
import unittest
from contextlib import redirect_stdout

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
import quorvel  # noqa: E402
from quorvel import boot, cli, trace  # noqa: E402
from quorvel.grid import grid_toml  # noqa: E402
from quorvel.topology import TopologyError, VirtualTime  # noqa: E402

BIN = os.environ.get("TESSRA_BIN_DIR", os.path.join(ROOT, "build", "bin"))


class Offsets(unittest.TestCase):
    NAMES = ["N%d" % i for i in range(300)]

    def test_within_the_spread_and_spread_over_it(self):
        for spread_s in (0.000001, 0.25, 10, 3600):
            with self.subTest(spread_s=spread_s):
                spread_us = int(round(spread_s * 1e6))
                offs = [boot.offset_us(7, n, spread_s) for n in self.NAMES]
                self.assertTrue(all(0 <= o < spread_us for o in offs), (min(offs), max(offs)))
                if spread_us > 1:
                    self.assertEqual(len(set(offs)), len(offs), "two nodes in lockstep")
                    # 300 uniform draws: each tenth of the spread has some.
                    self.assertEqual({o * 10 // spread_us for o in offs}, set(range(10)))

    def test_one_seed_one_set_of_offsets(self):
        topo = quorvel.loads(grid_toml(3, 3, boot_spread_s=10))
        topo.virtual_time = VirtualTime(seed=5)
        offs = boot.offsets_us(topo)
        self.assertEqual(offs, boot.offsets_us(topo))
        # A node's offset is its own: another node more or less moves no other.
        small = quorvel.loads(grid_toml(1, 2, boot_spread_s=10))
        small.virtual_time = VirtualTime(seed=5)
        self.assertEqual(boot.offsets_us(small), {"A1": offs["A1"], "A2": offs["A2"]})
        topo.virtual_time = VirtualTime(seed=6)
        self.assertNotEqual(boot.offsets_us(topo), offs)
        topo.virtual_time = None        # real time draws with seed 0
        self.assertEqual(boot.offsets_us(topo), {n: boot.offset_us(0, n, 10) for n in offs})

    def test_no_spread_keeps_lockstep(self):
        topo = quorvel.loads('[[node]]\nname = "A"\n[[node]]\nname = "B"\n')
        self.assertEqual(topo.boot_spread_s, 0)
        self.assertEqual(boot.offsets_us(topo), {"A": 0, "B": 0})


class Setting(unittest.TestCase):
    def test_the_topology_key(self):
        # (value, error or None)
        cases = [("12.5", None), ("0", None), ("3600", None),
                 ("-1", "x.toml:1: boot_spread_s: must be seconds from 0 to 3600, not -1"),
                 ("3601", "x.toml:1: boot_spread_s: must be seconds from 0 to 3600, not 3601"),
                 ('"5"', "x.toml:1: boot_spread_s: must be seconds from 0 to 3600, not '5'"),
                 ("nan", "x.toml:1: boot_spread_s: must be seconds from 0 to 3600, not nan")]
        for value, error in cases:
            text = 'boot_spread_s = %s\n[[node]]\nname = "A"\n' % value
            with self.subTest(value=value):
                if error is None:
                    self.assertEqual(quorvel.loads(text, source="x.toml").boot_spread_s, float(value))
                else:
                    with self.assertRaises(TopologyError) as e:
                        quorvel.loads(text, source="x.toml")
                    self.assertEqual(str(e.exception), error)

    def test_quorvel_grid_writes_a_spread_that_grows_with_the_grid(self):
        for args, spread in ((["5", "5"], 0.75), (["10", "25"], 7.5), (["20", "50"], 30),
                             (["100", "100"], 60), (["20", "50", "--boot-spread", "0"], 0)):
            with self.subTest(args=args):
                out = io.StringIO()
                with redirect_stdout(out):
                    self.assertEqual(cli.main(["grid"] + args), 0)
                self.assertEqual(quorvel.loads(out.getvalue()).boot_spread_s, spread)


class OnVirtualTime(unittest.TestCase):
    SPREAD_S = 10

    def first_adverts(self, spread_s, seed=3):
        """The trace (without the wall-clock stamps) until the last node's
        first transmission, that first transmission's instant per node, and
        the nodes' boot offsets."""
        topo = quorvel.loads(grid_toml(1, 4, boot_spread_s=spread_s))
        topo.virtual_time = VirtualTime(seed=seed)
        with tempfile.TemporaryDirectory() as d:
            with quorvel.Mesh(topo, run_dir=os.path.join(d, "run"), bin_dir=BIN) as mesh:
                stations = {n.station: n.name for n in mesh.nodes.values()}
                e = mesh.wait_event(lambda e: e["ev"] == "tx" and e["from"] == max(
                    stations, key=lambda s: mesh.boot_offsets[stations[s]]), timeout=30,
                    what="the last node's first transmission")
                until, offsets = e["vt"], mesh.boot_offsets
            events = [x for x in trace.read(mesh.trace_path) if x["vt"] <= until]
        first = {}
        for x in events:
            if x["ev"] == "tx":
                first.setdefault(stations[x["from"]], x["vt"])
        return [json.dumps({k: v for k, v in x.items() if k != "t"}, sort_keys=True) for x in events], first, offsets

    def test_first_adverts_follow_the_boot_offsets(self):
        if not os.access(os.path.join(BIN, "tessra-repeater"), os.X_OK):
            self.skipTest("no tessra-repeater in %s" % BIN)
        lines, first, offsets = self.first_adverts(self.SPREAD_S)
        self.assertEqual(len(set(offsets.values())), 4)
        self.assertEqual(set(first), set(offsets))
        self.assertEqual(len(set(first.values())), 4, first)
        # Every node sends its first advert the same time after its boot
        # (the chips' seeded draws differ by less than a millisecond).
        after = {n: first[n] - offsets[n] for n in first}
        self.assertLess(max(after.values()) - min(after.values()), 2000, after)
        self.assertEqual(self.first_adverts(self.SPREAD_S)[0], lines, "one seed, one run")
        # Without a spread they boot, and advert, in the same instant.
        at_once = self.first_adverts(0)[1].values()
        self.assertLess(max(at_once) - min(at_once), 2000)


if __name__ == "__main__":
    unittest.main()
