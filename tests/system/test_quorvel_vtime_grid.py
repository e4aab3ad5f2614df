#!/usr/bin/python3
"""The 5 x 5 grid on virtual time: two runs with one seed give the same
trace, byte for byte apart from the wall-clock stamps, and another seed gives
another one. Floods started at virtual instants cross the grid through relays
whose delays come from the chips' seeded random registers, so the traces
cover reception, relaying and collisions, not only idle air."""
import io
import json
import os
import shutil
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUORVEL = os.path.join(ROOT, "tools", "quorvel")
sys.path.insert(0, QUORVEL)
import quorvel  # noqa: E402
from quorvel import trace  # noqa: E402
from quorvel.grid import grid_toml  # noqa: E402
from quorvel.shell import Shell  # noqa: E402

UNTIL_US = 300 * 1000000
LINES = ("at 20 s, A1 advert", "at 95.5 s, E5 advert", "at 170 s, C3 advert")


def bin_dir():
    try:
        return os.path.dirname(quorvel.mesh.find_program("tessra-repeater"))
    except quorvel.MeshError as e:
        raise unittest.SkipTest(str(e))


def run_grid(seed):
    """The trace lines (without "t") up to UNTIL_US, and the nodes' keys."""
    # Zero-hop adverts every 2 minutes besides the floods.
    text = grid_toml(5, 5).replace("adv_int = 0, ", "adv_int = 1, ")
    text += '\n[virtual_time]\nseed = %d\nspeed = "max"\n' % seed
    d = tempfile.mkdtemp(prefix="quorvel-vtgrid-")
    try:
        mesh = quorvel.Mesh(quorvel.loads(text), run_dir=os.path.join(d, "run"), bin_dir=bin_dir(),
                            on_death=lambda x: None)
        try:
            # Held from start-up to the script: at full speed the clock would
            # pass the first line's instant before a loaded machine reads it.
            mesh.start(held=True)
            said = io.StringIO()
            shell = Shell(mesh, out=said)
            shell.script(LINES)
            mesh.release_clock()
            if shell.failures:
                raise AssertionError("%d shell lines failed:\n%s" % (shell.failures, said.getvalue()[-2000:]))
            mesh.wait_for(lambda: mesh.hub.clock()[0] > UNTIL_US, timeout=60,
                          what="virtual time past %d us" % UNTIL_US)
            keys = {n.name: n.public_key for n in mesh.nodes.values()}
        finally:
            mesh.close()    # the whole trace is on file once the hub has stopped
        events = [e for e in trace.read(mesh.trace_path) if e["vt"] <= UNTIL_US]
        return [json.dumps({k: v for k, v in e.items() if k != "t"}, sort_keys=True) for e in events], keys
    finally:
        shutil.rmtree(d, True)


class GridDeterminism(unittest.TestCase):
    def test_one_seed_one_trace(self):
        one, keys1 = run_grid(5)
        two, keys2 = run_grid(5)
        other, keys3 = run_grid(6)
        self.assertEqual(keys1, keys2)
        self.assertNotEqual(keys1, keys3)
        events = [json.loads(x) for x in one]
        received = [e for e in events if e["ev"] == "rx" and e["outcome"] == "received"]
        # The far corner heard something relayed: the trace is more than adverts colliding.
        self.assertTrue(any(e["to"] == 25 for e in received), "E5 received nothing")
        self.assertGreater(sum(1 for e in events if e["ev"] == "tx"), 50)
        self.assertEqual(len(one), len(two))
        for n, (a, b) in enumerate(zip(one, two)):
            self.assertEqual(a, b, "first difference at line %d" % n)
        self.assertNotEqual(one, other)


if __name__ == "__main__":
    unittest.main()
