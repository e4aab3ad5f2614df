"""One seed, one run: three repeaters on a lossy virtual-time ether give the
same trace twice (apart from wall-clock stamps), and another seed gives
another one. Payload bytes are left out while the node clock reads the host's
clock (adverts carry it)."""
import json
import os
import shutil
import unittest

import harness

UNTIL_US = 30 * 60 * 1000000  # half an hour of the mesh
TOPOLOGY = "default rssi -90 snr 5 loss 0.3\n"


class Determinism(harness.TestCase):
    def run_mesh(self, seed, identities, hub_args=()):
        box = harness.Sandbox()
        self.addCleanup(box.cleanup)
        hub = box.hub(topology=TOPOLOGY,
                      extra_args=["--virtual-time", "--seed", str(seed), "--expect", "3", *hub_args])
        nodes = []
        for i in (1, 2, 3):
            if i in identities:  # placed before the node's first start
                root = os.path.join(box.subdir("node%d" % i), "root", "identity")
                os.makedirs(root, exist_ok=True)
                shutil.copy(identities[i], os.path.join(root, "_main.id"))
            nodes.append(box.node(i, hub=hub, prefs=harness.fast_prefs("N%d" % i, adv_int=1)))
        harness.wait_for(lambda: any(e.get("vt", 0) > UNTIL_US for e in hub.events()), timeout=60,
                         what="half an hour of virtual time")
        for n in nodes:
            n.stop()
        keep = {i: os.path.join(self.sandbox.dir, "id%d-%d" % (seed, i)) for i in (1, 2, 3)}
        for i, n in zip((1, 2, 3), nodes):
            shutil.copy(n.root + "/identity/_main.id", keep[i])
        lines = []
        for e in hub.events():
            if e.get("vt", 0) >= UNTIL_US:
                break
            e.pop("t")
            lines.append(json.dumps(e, sort_keys=True))
        return lines, keep

    def test_same_seed_same_trace_other_seed_other_trace(self):
        first, ids = self.run_mesh(21, {})
        second, _ = self.run_mesh(21, ids)
        third, _ = self.run_mesh(22, ids)
        self.assertGreater(len([l for l in first if '"ev": "tx"' in l]), 20)
        self.assertTrue(any('"outcome": "loss"' in l for l in first))
        # The first run made the identities, the second read them: the same nodes either way.
        self.assertEqual(first, second)
        self.assertNotEqual(first, third)

    def test_running_ahead_of_the_clock_changes_nothing_in_exact_steps(self):
        # Without look-ahead a grant's horizon saves round trips and nothing else.
        one_by_one, ids = self.run_mesh(23, {}, ["--lookahead", "0", "--run-ahead", "off"])
        ahead, _ = self.run_mesh(23, ids, ["--lookahead", "0"])
        self.assertGreater(len([l for l in one_by_one if '"ev": "tx"' in l]), 20)
        self.assertEqual(one_by_one, ahead)


if __name__ == "__main__":
    unittest.main()
