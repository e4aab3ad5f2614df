#!/usr/bin/python3
"""Start-up of the workbench's meshes: the console port read from the
node's own socket, and a node that fails to start named with its cause."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
import quorvel  # noqa: E402
from quorvel import boot, procs  # noqa: E402
from quorvel.grid import grid_toml  # noqa: E402
from quorvel.topology import TopologyError, VirtualTime  # noqa: E402

BIN = os.environ.get("TESSRA_BIN_DIR", os.path.join(ROOT, "build", "bin"))

# A process with a listener on port 0, a connection to it (both ends) and a
# UDP socket: only the listener's port is the answer.
LISTENER = textwrap.dedent("""
    import socket, sys, time
    l = socket.socket(); l.bind(("127.0.0.1", 0)); l.listen(1)
    c = socket.create_connection(l.getsockname()); a, _ = l.accept()
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); u.bind(("127.0.0.1", 0))
    print(l.getsockname()[1], flush=True)
    time.sleep(60)
""")


class ListeningPort(unittest.TestCase):
    def start(self, code):
        p = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
        self.addCleanup(lambda: (p.kill(), p.wait(), p.stdout.close()))
        return p

    def test_the_listener_among_other_sockets(self):
        p = self.start(LISTENER)
        port = int(p.stdout.readline())
        quiet = self.start("import time; print(1, flush=True); time.sleep(60)")
        quiet.stdout.readline()
        gone = subprocess.Popen(["true"])
        gone.wait()
        self.assertEqual(procs.listening_ports([p.pid, quiet.pid, gone.pid]), {p.pid: port})


def fake_bin(d, node_script):
    """A bin directory with the real hub and a stand-in for the node."""
    os.symlink(os.path.join(BIN, "zorvic-ether"), os.path.join(d, "zorvic-ether"))
    path = os.path.join(d, "tessra-repeater")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + node_script)
    os.chmod(path, 0o755)
    return d


# A node that joins the ether in version 2 and keeps itself alive, but never
# reports idle, so a virtual clock cannot move.
NEVER_IDLE = textwrap.dedent("""
    import os, socket, struct, sys, time
    sys.path.insert(0, "%s")
    from quorvel import auth
    host, port = os.environ["QUORVEL_ETHER"].split(":")
    s = auth.station_socket(socket.socket(socket.AF_INET, socket.SOCK_DGRAM), auth.key_from_env(),
                            int(os.environ["QUORVEL_NODE_ID"]))
    while True:
        s.sendto(b"ZE\\x02\\x01" + struct.pack("<I", int(os.environ["QUORVEL_NODE_ID"])), (host, int(port)))
        time.sleep(0.1)
""" % os.path.join(ROOT, "tools", "quorvel"))


class NodeThatFailsToStart(unittest.TestCase):
    # (what the node does, its last words, the error on real time, on virtual time)
    CASES = [
        ("echo 'radio: no chip here' >&2; exit 3", "radio: no chip here",
         "did not start: exited with status 3", "did not start: exited with status 3"),
        ("echo 'waiting for nothing'; exec sleep 30", "waiting for nothing",
         "opened no console listener within 1 s", "did not join the ether within 1 s"),
        ("echo 'busy for ever'; exec %s -c '%s'" % (sys.executable, NEVER_IDLE), "busy for ever",
         "opened no console listener within 1 s", "kept the virtual clock from moving (never idle) within 1 s"),
    ]

    def test_cases(self):
        if not os.access(os.path.join(BIN, "zorvic-ether"), os.X_OK):
            self.skipTest("no zorvic-ether in %s" % BIN)
        for script, says, real, virtual in self.CASES:
            # A boot spread starts the nodes one by one, on virtual time each at its own instant.
            for vt, spread, want in ((False, 0, real), (True, 0, virtual), (True, 2, virtual)):
                with self.subTest(says=says, virtual_time=vt, boot_spread=spread), \
                        tempfile.TemporaryDirectory() as d:
                    topo = quorvel.loads(grid_toml(1, 2, boot_spread_s=spread))
                    if vt:
                        topo.virtual_time = VirtualTime(seed=1)
                    first = min(topo.nodes, key=lambda n: boot.offsets_us(topo)[n.name])
                    mesh = quorvel.Mesh(topo, run_dir=os.path.join(d, "run"), bin_dir=fake_bin(d, script),
                                        ready_timeout=1)
                    with self.assertRaises(quorvel.MeshError) as e:
                        with mesh:
                            pass
                    text = str(e.exception)
                    self.assertIn("node %s (station %d) %s" % (first.name, first.station, want), text)
                    self.assertIn(says, text)       # the node's own last words
                    # Nothing left running; with a spread a later node may never have started.
                    self.assertTrue(all(n.proc is None or n.proc.poll() is not None for n in mesh.nodes.values()))


class NamesOfOtherStations(unittest.TestCase):
    def test_a_source_named_like_a_grid_node(self):
        for name, refused in (("T1", True), ("src1", False), ("AA2", False)):
            with self.subTest(name=name):
                topo = quorvel.loads(grid_toml(20, 2))
                topo.add_traffic(name, rate=1.0)
                if refused:
                    with self.assertRaisesRegex(TopologyError, r"traffic\[1\]\.name: 'T1' is already the name "
                                                               r"of node\[39\]; a grid names its nodes"):
                        topo.validate()
                else:
                    topo.validate()


if __name__ == "__main__":
    unittest.main()
