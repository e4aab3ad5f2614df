"""One seed, one run: three repeaters in a line on a lossy virtual-time ether
give the same trace twice (apart from wall-clock stamps), and another seed
gives another one. The hub's full detail adds only the lines of the stations
out of reach, and writes every outcome as a line of its own where compact
detail holds most in their transmission's record. Payload bytes are left
out while the node clock reads the host's clock (adverts carry it)."""
import json
import os
import shutil
import unittest

import harness

UNTIL_US = 30 * 60 * 1000000  # half an hour of the mesh
# 1 and 3 are out of each other's reach (below about 950 m at 22 dBm) and cut off too; 2 between them.
TOPOLOGY = """path_loss 4.0 31.2
station 1 0 0
station 2 500 0
station 3 1100 0
cut 3 1
loss 1 2 0.3
loss 2 1 0.3
loss 2 3 0.3
loss 3 2 0.3
"""


def far_lines_left_out(events):
    """The trace without the hub's lines for stations a frame did not reach."""
    near = {e["id"]: {r[0] for r in e["near"]} for e in events if e["ev"] == "tx"}
    return [e for e in events if not (e["ev"] == "rx" and e["outcome"] in ("no_link", "below_sensitivity")
                                      and e["to"] not in near.get(e["id"], ()))]


def unfolded(lines):
    """The events as full detail writes them (records without outcomes,
    each outcome a line), in an order of their own."""
    out = []
    for line in lines:
        e = json.loads(line)
        e.pop("folded", None)
        if e["ev"] == "tx":
            e["near"] = [r[:3] for r in e["near"]]
        out.append(json.dumps(e, sort_keys=True))
    return sorted(out)


class Determinism(harness.TestCase):
    def run_mesh(self, seed, identities, detail="compact", hub_args=()):
        box = harness.Sandbox()
        self.addCleanup(box.cleanup)
        hub = box.hub(topology=TOPOLOGY, extra_args=["--virtual-time", "--seed", str(seed), "--expect", "3",
                                                     "--trace-detail", detail, *hub_args])
        nodes = []
        for i in (1, 2, 3):
            if i in identities:  # placed before the node's first start
                root = os.path.join(box.subdir("node%d" % i), "root", "identity")
                os.makedirs(root, exist_ok=True)
                shutil.copy(identities[i], os.path.join(root, "_main.id"))
            nodes.append(box.node(i, hub=hub, prefs=harness.fast_prefs("N%d" % i, adv_int=1)))
        harness.wait_for(lambda: any(e.get("vt", 0) > UNTIL_US for e in hub.events()), timeout=60,
                         what="half an hour of virtual time")
        counters = dict(ln.split(" ", 1) for ln in hub.control("counters").splitlines() if " " in ln)
        local_off = ("--local", "off") in zip(hub_args, hub_args[1:])
        self.assertEqual(counters["local_attached"], "0" if local_off else "3", "the local transport is the default")
        for n in nodes:
            n.stop()
        keep = {i: os.path.join(self.sandbox.dir, "id%d-%d" % (seed, i)) for i in (1, 2, 3)}
        for i, n in zip((1, 2, 3), nodes):
            shutil.copy(n.root + "/identity/_main.id", keep[i])
        lines, hub_far = [], 0
        events = [e for e in hub.events() if e.get("vt", 0) < UNTIL_US]
        if detail == "full":
            kept = far_lines_left_out(events)
            hub_far = len(events) - len(kept)
            events = kept
        for e in events:
            e.pop("t")
            lines.append(json.dumps(e, sort_keys=True))
        return lines, keep, hub_far

    def test_same_seed_same_trace_other_seed_other_trace(self):
        first, ids, _ = self.run_mesh(21, {})
        second, _, _ = self.run_mesh(21, ids)
        third, _, _ = self.run_mesh(22, ids)
        full, _, hub_far = self.run_mesh(21, ids, "full")
        self.assertGreater(len([l for l in first if '"ev": "tx"' in l]), 20)
        self.assertTrue(any('"outcome": "loss"' in l for l in first))
        self.assertTrue(any('"far": 1' in l for l in first))
        # The first run made the identities, the second read them: the same nodes either way.
        self.assertEqual(first, second)
        self.assertNotEqual(first, third)
        self.assertGreater(hub_far, 20)
        self.assertTrue(any('"folded": true' in l for l in first))
        self.assertEqual(unfolded(full), unfolded(first), "full detail changes nothing else")

    def test_running_ahead_and_the_local_transport_change_nothing_in_exact_steps(self):
        # Without look-ahead a grant's horizon saves round trips and nothing
        # else, and the local transport changes only the carrier.
        one_by_one, ids, _ = self.run_mesh(23, {}, hub_args=["--lookahead", "0", "--run-ahead", "off",
                                                             "--local", "off"])
        ahead, _, _ = self.run_mesh(23, ids, hub_args=["--lookahead", "0", "--local", "off"])
        local, _, _ = self.run_mesh(23, ids, hub_args=["--lookahead", "0"])
        self.assertGreater(len([l for l in one_by_one if '"ev": "tx"' in l]), 20)
        self.assertEqual(one_by_one, ahead)
        self.assertEqual(ahead, local, "the local transport against UDP")


if __name__ == "__main__":
    unittest.main()
