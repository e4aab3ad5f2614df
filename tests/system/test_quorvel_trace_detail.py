#!/usr/bin/python3
"""One seeded run of the 5 x 5 grid under traffic, traced with the hub's
full detail and compact: the workbench's KPIs and run database say the
same of both. (The far receivers count per transmission in either form;
compact detail holds the receivers' outcomes in the transmission's record.)"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
import quorvel  # noqa: E402
from quorvel import kpi, rundb, trace  # noqa: E402
from quorvel.grid import grid_toml  # noqa: E402

UNTIL_S = 60
SEED = 3


def hub_program():
    try:
        hub = quorvel.mesh.find_program("zorvic-ether")
    except quorvel.MeshError as e:
        raise unittest.SkipTest(str(e))
    usage = subprocess.run([hub, "--help"], capture_output=True, text=True, timeout=10)
    if "--trace-detail" not in usage.stdout + usage.stderr:
        raise unittest.SkipTest("this hub has no --trace-detail option yet (the compact trace is not built in)")
    return hub


def run(detail):
    """KPIs up to UNTIL_S and a few database answers of one seeded run."""
    text = grid_toml(5, 5) + '\n[virtual_time]\nseed = %d\nspeed = "max"\n' % SEED
    topo = quorvel.loads(text)
    topo.add_traffic("S1", position=(1500, 1500), rate=0.5, process="poisson", kind="group_text")
    d = tempfile.mkdtemp(prefix="quorvel-detail-")
    try:
        mesh = quorvel.Mesh(topo, run_dir=os.path.join(d, "run"), bin_dir=os.path.dirname(hub_program()),
                            on_death=lambda x: None, trace_detail=detail)
        try:
            mesh.start()
            # The clock stops at the instant itself, so both runs end where they are compared.
            until = UNTIL_S * 1000000
            mesh.hub.control("at %d" % until)
            mesh.wait_for(lambda: mesh.hub.clock() == (until, {"held"}), timeout=60, what="virtual %d s" % UNTIL_S)
            names = {n.name: n.station for n in mesh.nodes.values()}
        finally:
            mesh.close()
        folded = [0]

        def events():
            for e in trace.iterate(mesh.trace_path):
                if e.get("vt", 0) <= UNTIL_S * 1e6:
                    folded[0] += bool(e.get("folded"))
                    yield e
        report = kpi.compute(events(), names, {"S1": topo.traffic[0].station}, start=0.0, end=UNTIL_S).as_dict()
        db = rundb.open_for(mesh.trace_path)
        try:
            answers = [db.query("SELECT hash, origin, sent FROM floods WHERE vt <= ? ORDER BY first_tx", (UNTIL_S * 1e6,)),
                       db.query("SELECT t.vt, t.sender, o.receiver, o.outcome, o.rssi, o.snr FROM outcomes o "
                                "JOIN transmissions t USING (tx) WHERE o.vt <= ? ORDER BY t.vt, t.sender, o.receiver, o.vt",
                                (UNTIL_S * 1e6,)),
                       db.query("SELECT vt, far FROM transmissions WHERE vt <= ? ORDER BY vt", (UNTIL_S * 1e6,))]
        finally:
            db.close()
        return report, answers, folded[0]
    finally:
        shutil.rmtree(d, True)


class TraceDetail(unittest.TestCase):
    def test_full_and_compact_traces_give_the_same_figures(self):
        full, full_answers, full_folded = run("full")
        compact, compact_answers, compact_folded = run("compact")
        self.assertEqual(full_folded, 0)
        self.assertGreater(compact_folded, 1000)
        self.assertGreater(sum(n["outcomes"].get("received", 0) for n in full["nodes"].values()), 0)
        self.assertGreater(sum(n["far"] for n in full["nodes"].values()), 0)
        self.assertEqual(compact, full)
        for a, b in zip(compact_answers, full_answers):
            self.assertEqual(a, b)


if __name__ == "__main__":
    unittest.main(verbosity=2)
