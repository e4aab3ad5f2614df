#!/usr/bin/python3
"""The host agent (`quorvel agent`) line by line, with a stand-in for the
node program: it keeps only its own task's nodes, carries their bytes both
ways in short lines, keeps the run key in a private file of its own, and
ends its nodes when its input ends. And the workbench's bound on a silent
agent, on a replaceable clock."""
import base64
import json
import os
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))
PACKAGE = os.path.join(ROOT, "tools", "quorvel")
sys.path.insert(0, PACKAGE)
from quorvel import launcher  # noqa: E402

# Prints a long first line, a line on stderr and what it was given, then echoes its input.
FAKE_NODE = r"""#!/usr/bin/python3
import os, sys
key = os.environ.get("QUORVEL_ETHER_KEY_FILE", "")
sys.stdout.buffer.write(b"x" * 3000 + b"\n")
sys.stdout.buffer.write(("env %s %s %o %s\n" % (os.environ.get("TESSRA_SERIAL_LISTEN"), key,
                         os.stat(key).st_mode & 0o777 if key else 0,
                         os.path.exists(os.path.join(sys.argv[2], "prefs.json")))).encode())
sys.stdout.flush()
sys.stderr.write("on stderr\n"); sys.stderr.flush()
for line in sys.stdin.buffer:
    sys.stdout.buffer.write(b"echo:" + line); sys.stdout.flush()
"""


def b64(data):
    return base64.b64encode(data).decode()


class AgentLines(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="quorvel-agent-")
        self.addCleanup(self.tmp.cleanup)
        self.program = os.path.join(self.tmp.name, "node")
        with open(self.program, "w") as f:
            f.write(FAKE_NODE)
        os.chmod(self.program, 0o755)
        env = dict(os.environ, PYTHONPATH=PACKAGE, TMPDIR=self.tmp.name, TESSRA_SERIAL_LISTEN="127.0.0.1:0")
        self.agent = subprocess.Popen([sys.executable, "-m", "quorvel", "agent", "--task", "1", "--tasks", "2",
                                       "--run-id", "t"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env)
        self.addCleanup(self.agent.kill)
        self.lines = []

    def send(self, *words):
        self.agent.stdin.write((" ".join(str(w) for w in words) + "\n").encode())
        self.agent.stdin.flush()

    def spawn(self, task, name):
        launch = {"program": self.program, "env": {"QUORVEL_NODE_ID": "1"}, "root": None,
                "seed": {"prefs.json": b64(b"{}")}}
        self.send("spawn", task, name, b64(json.dumps(launch).encode()))

    def until(self, pred):
        """Reads the agent's lines until one matches; returns it split."""
        while True:
            raw = self.agent.stdout.readline()
            self.assertTrue(raw, "the agent ended; its lines: %s" % self.lines[-10:])
            self.assertLessEqual(len(raw), 1024)        # srun passes short lines whole
            w = raw.decode().split()
            self.lines.append(w)
            if pred(w):
                return w

    def output(self, tag, name):
        return b"".join(base64.b64decode(w[2]) for w in self.lines if w[0] == tag and w[1] == name)

    def test_its_own_nodes_both_ways_then_all_ended_when_its_input_ends(self):
        self.assertEqual(self.until(lambda w: w[0] == "hello")[1:3], ["1", "2"])
        self.send("key", b64(b"ab" * 32 + b"\n"))
        self.spawn(0, "OTHER")              # task 0's: not this agent's
        self.send("in", "OTHER", b64(b"ping\n"))
        self.spawn(1, "N")
        started = self.until(lambda w: w[0] in ("started", "fail"))
        self.assertEqual(started[:2], ["started", "N"])
        self.send("in", "N", b64(b"ping\n"))
        self.until(lambda w: b"echo:ping" in self.output("out", "N"))
        self.until(lambda w: b"on stderr" in self.output("err", "N"))
        out = self.output("out", "N").decode()
        self.assertIn("x" * 3000 + "\n", out)        # cut into lines, whole again
        env = out.split("env ", 1)[1].split("\n", 1)[0].split()
        self.assertEqual(env[0], "None")                    # its console stays on the pipes
        self.assertTrue(env[1].startswith(self.tmp.name))   # the key, in the agent's own file
        self.assertEqual((env[2], env[3]), ("600", "True"))  # private; the root seeded
        with open(env[1]) as f:
            self.assertEqual(f.read(), "ab" * 32 + "\n")

        self.send("kill", "N")
        self.assertEqual(self.until(lambda w: w[0] == "exit"), ["exit", "N", "-9"])
        self.spawn(1, "N")
        self.until(lambda w: w[:2] == ["started", "N"])
        self.agent.stdin.close()
        self.assertEqual(self.until(lambda w: w[0] == "bye"), ["bye", "1", "input"])
        self.assertEqual(self.until(lambda w: w[0] == "exit"), ["exit", "N", "-15"])
        self.assertEqual(self.agent.wait(10), 0)
        self.agent.stdout.close()
        self.assertFalse([w for w in self.lines if len(w) > 1 and w[1] == "OTHER"])
        self.assertEqual([d for d in os.listdir(self.tmp.name) if d.startswith("quorvel-")], [])


class SilentAgent(unittest.TestCase):
    def test_an_agent_silent_past_the_bound_loses_its_nodes_and_names_its_host(self):
        class Mesh:
            on_end = None
            logged = []

            def log(self, text):
                self.logged.append(text)

        class Node:
            name, state = "A", "running"
            console = None

        agents = launcher.Agents()
        agents.mesh = Mesh()
        now = [100.0]
        agents.clock = lambda: now[0]
        a = launcher.Agent(None, 0, agents.clock())
        a.host = "h1"
        agents.agents = {0: a}
        agents.place = {"A": 0, "B": 0}
        node = Node()
        node.proc = launcher.RemoteProc()
        agents.nodes = {"A": node}
        for t, lost in ((100.0 + launcher.LOST_AFTER_S - 0.1, False), (100.0 + launcher.LOST_AFTER_S + 0.1, True)):
            now[0] = t
            agents.check_beats()
            self.assertEqual((a.lost, node.proc.lost), (lost, lost), t)
        self.assertEqual(node.proc.returncode, -9)
        self.assertEqual(Mesh.logged, ["host h1 (task 0) lost, its agent has been silent for 5 s: nodes A B"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
