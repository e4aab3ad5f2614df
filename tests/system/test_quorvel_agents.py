#!/usr/bin/python3
"""The workbench's nodes under host agents (`quorvel agent`) as local
children, as on Slurm but on one machine: the three-node line over two
agents (A and B on the first, C on the second), consoles on pipes carried
as tagged lines, the run key over their pipes; a flood across both agents,
console commands, a killed node named with its host, and an agent killed:
its node lost, the rest on."""
import os
import signal
import unittest

import test_quorvel_mesh as base     # its mesh per class, and the package on the path
import quorvel
from quorvel import frames, procs
from quorvel.launcher import LocalAgents, place


class Placement(unittest.TestCase):
    def test_nodes_go_in_order_in_blocks_the_first_tasks_taking_the_rest(self):
        for names, tasks, want in (
                ("ABC", [0, 1], {"A": 0, "B": 0, "C": 1}),
                ("ABCDEFG", [0, 1, 2], {"A": 0, "B": 0, "C": 0, "D": 1, "E": 1, "F": 2, "G": 2}),
                ("AB", [0, 1, 2], {"A": 0, "B": 1})):
            with self.subTest(names=names, tasks=tasks):
                self.assertEqual(place(list(names), tasks), want)


class LineOverTwoAgents(base.MeshCase):
    topology = staticmethod(lambda d: quorvel.load(base.LINE))
    launcher = staticmethod(lambda: LocalAgents(2))

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.agents = cls.mesh.launcher

    def death_of(self, name, since=0):
        return self.mesh.wait_for(lambda: [d for d in self.mesh.deaths[since:] if d.name == name],
                                  what="the report of %s's end" % name)[-1]

    def test_1_consoles_come_over_the_agents_pipes_and_listen_on_no_port(self):
        self.assertEqual(self.mesh.command_all("get owner.info"),
                         {"A": "> west end of the line", "B": "> middle", "C": "> east end of the line"})
        self.assertEqual(self.mesh["C"].startup_replies, [("set owner.info east end of the line", "OK")])
        self.assertEqual(procs.listening_ports([n.pid for n in self.mesh.nodes.values()]), {})
        self.assertEqual({n.name: self.agents.place[n.name] for n in self.mesh.nodes.values()},
                         {"A": 0, "B": 0, "C": 1})
        # The run key reached each agent over its pipe, into a file of its own.
        for n in self.mesh.nodes.values():
            with open("/proc/%d/environ" % n.pid, "rb") as f:
                env = dict(v.split(b"=", 1) for v in f.read().split(b"\0") if b"=" in v)
            path = env[b"QUORVEL_ETHER_KEY_FILE"].decode()
            self.assertNotEqual(path, self.mesh.hub.key_path)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
            self.assertNotIn(b"TESSRA_SERIAL_LISTEN", env)
        # What the nodes print outside frames (banner, log lines) lands in their logs.
        with open(self.mesh["C"].log_path, errors="replace") as f:
            self.assertIn("Repeater ID: " + self.mesh["C"].public_key, f.read())

    def test_2_a_flood_from_one_agent_reaches_the_other_and_back(self):
        mark = self.mesh.mark()
        self.assertEqual(self.mesh["A"].command("advert"), "OK - Advert sent")
        key = self.mesh["A"].public_key

        def relayed_by(name):
            st = self.mesh.station_of(name)
            return lambda e: (e["ev"] == "tx" and e["from"] == st
                              and frames.decode(bytes.fromhex(e["hex"])).payload[:32].hex().upper() == key)
        self.mesh.wait_event(relayed_by("B"), since=mark, what="B's relay")
        self.mesh.wait_event(relayed_by("C"), since=mark, what="C's relay")
        (flood,) = self.mesh.kpi(since=mark, counters=False).flood(origin="A", ptype="advert")
        self.assertEqual((flood["reach"], flood["hops"]), (1.0, {"B": 1, "C": 2}))

    def test_3_a_killed_node_is_named_with_its_host_and_starts_again(self):
        node = self.mesh["C"]
        key, pid = node.public_key, node.pid
        os.kill(pid, signal.SIGKILL)            # from outside: the agent reports its end
        death = self.death_of("C")
        self.assertEqual(death.status, -signal.SIGKILL)
        host = self.agents.agents[1].host
        self.assertEqual(death.host, host)
        self.assertIn("node C (station 3, host %s) killed by SIGKILL" % host, str(death))
        self.mesh.start_node("C")
        self.assertNotEqual(node.pid, pid)
        self.assertEqual((node.public_key, node.command("get name")), (key, "> C"))
        node.stop()
        self.assertEqual(len([d for d in self.mesh.deaths if d.name == "C"]), 1)    # a stop is no death
        self.mesh.start_node("C")
        self.assertEqual(node.command("get name"), "> C")

    def test_4_an_agent_killed_loses_its_nodes_and_the_others_go_on(self):
        pids = [self.mesh[n].pid for n in "ABC"]
        before = len(self.mesh.deaths)
        self.agents.agent_proc(1).kill()
        death = self.death_of("C", since=before)
        self.assertTrue(death.lost)
        self.assertIn("node C (station 3, host %s) lost with host" % self.agents.agents[1].host, str(death))
        self.assertEqual(self.mesh["C"].state, "dead")
        with self.assertRaises(quorvel.MeshError):
            self.mesh["C"].command("get name")
        self.mesh.wait_for(lambda: not os.path.exists("/proc/%d" % pids[2]), what="C's process to end with its agent")
        # A and B, on the other agent, still talk and hear each other.
        mark = self.mesh.mark()
        self.assertEqual(self.mesh["A"].command("advert"), "OK - Advert sent")
        tx = self.mesh.wait_event(lambda e: e["ev"] == "tx" and e["from"] == 1, since=mark, what="A's advert")
        self.mesh.wait_event(lambda e: e["ev"] == "rx" and e["id"] == tx["id"] and e["to"] == 2
                             and e["outcome"] == "received", since=mark, what="B hearing A")
        self.assertEqual([self.mesh[n].pid for n in "AB"], pids[:2])
        self.assertEqual([d.name for d in self.mesh.deaths], ["C", "C"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
