"""Where a mesh's nodes run and how their consoles reach the workbench.

`Local` (the default): each node is the workbench's own child, its console
on a TCP listener on loopback. `Agents`: the nodes are children of host
agents (`quorvel agent`), their consoles on pipes, carried over each
agent's standard input and output; the agents are local children
(`LocalAgents`, for tests) or the tasks of one srun step (`SlurmAgents`)."""
import json
import os
import signal
import socket
import sys
import threading
import time

from . import agent as agent_mod
from . import procs
from .console import Console, StreamConsole

LOST_AFTER_S = 5.0      # an agent silent this long (it beats every second) is taken as lost


class LauncherError(Exception):
    pass


class Local:
    """Nodes as the workbench's children, consoles on TCP."""
    tcp = True

    def prepare(self, mesh):
        pass

    def spawn(self, node):
        env = procs.clean_env(node.home, dict(node.env_extra(), TESSRA_SERIAL_LISTEN="127.0.0.1:0"))
        return node.mesh.group.spawn([node.mesh.program("tessra-repeater"), "--fsdir", node.root], env,
                                     node.log_path, node.dir)

    def locate(self, nodes):
        unknown = [n for n in nodes if n.port is None]
        if unknown:
            ports = procs.listening_ports([n.pid for n in unknown])
            for n in unknown:
                n.port = ports.get(n.pid)

    def open_console(self, node, text_log):
        return Console(node.port, text_log) if node.port is not None else None

    def stop(self, node):
        return node.mesh.group.stop(node.proc)

    def kill(self, node):
        return node.mesh.group.kill(node.proc)

    def host(self, node):
        return None

    def close(self):
        pass


class RemoteProc:
    """A node process as its agent reports it: enough of Popen for the mesh."""

    def __init__(self):
        self.pid = None
        self.returncode = None
        self.lost = False
        self._done = threading.Event()

    def poll(self):
        return self.returncode

    def ended(self, code, lost=False):
        """lost: the agent is gone, and with it the node (it dies with its parent)."""
        if self.returncode is None:
            self.returncode, self.lost = (-signal.SIGKILL if lost else code), lost
            self._done.set()

    def wait(self, timeout=None):
        if not self._done.wait(timeout):
            raise TimeoutError
        return self.returncode


class AgentLink:
    """One agent's pipes (a local agent), or srun's (every agent of the step)."""

    def __init__(self, launcher, proc):
        self.launcher, self.proc = launcher, proc
        self._wlock = threading.Lock()
        self.key_sent = False
        threading.Thread(target=self._read, name="agent-link", daemon=True).start()

    def send(self, data):
        with self._wlock:
            self.proc.stdin.write(data)
            self.proc.stdin.flush()

    def _read(self):
        for raw in self.proc.stdout:
            try:
                self.launcher._line(self, raw.decode("ascii", "replace").split())
            except (ValueError, IndexError, KeyError):
                pass        # not one of ours (a line of srun's own, say)
        self.launcher._link_ended(self)

    def close(self):
        with self._wlock:
            try:
                self.proc.stdin.close()
            except OSError:
                pass


class Agent:
    def __init__(self, link, task, now):
        self.link, self.task = link, task
        self.host = None
        self.beat = now
        self.lost = False


class Agents:
    """The nodes on host agents; subclasses start the agents."""
    tcp = False

    def __init__(self):
        self.mesh = None
        self.agents = {}            # task -> Agent
        self.links = []
        self.place = {}             # node name -> task
        self.nodes = {}             # node name -> Node
        self._lock = threading.Lock()
        self._closing = False
        self.clock = time.monotonic     # replaceable, for tests of the silence bound
        self._placed = False            # before, an ending is the start's own error

    # --- start ---------------------------------------------------------

    def prepare(self, mesh):
        self.mesh = mesh
        self.run_id = os.path.basename(mesh.run_dir.rstrip("/")) or "run"
        self.start_agents()
        end = time.monotonic() + self.hello_timeout()
        while not self._all_said_hello():
            if time.monotonic() > end:
                raise LauncherError("the host agents did not start within %.0f s%s" % (
                    self.hello_timeout(), self.why()))
            if self.links and all(l.proc.poll() is not None for l in self.links):
                raise LauncherError("the host agents ended before they started%s" % self.why())
            time.sleep(0.02)
        names = [e.name for e in mesh.topology.nodes]
        self.place = place(names, sorted(self.agents))
        self._placed = True
        threading.Thread(target=self._watch, name="agents", daemon=True).start()
        by_task = {}
        for name, task in self.place.items():
            by_task.setdefault(task, []).append(name)
        mesh.log("%d host agents: %s" % (len(self.agents), ", ".join(
            "%s (%d nodes)" % (self.agents[t].host, len(by_task.get(t, []))) for t in sorted(self.agents))))

    def _all_said_hello(self):
        with self._lock:
            return self.expected() is not None and len(self.agents) >= self.expected() \
                and all(a.host for a in self.agents.values())

    def why(self):
        return ""

    def hello_timeout(self):
        return 30.0

    # --- the lines from the agents -------------------------------------

    def _line(self, link, w):
        op = w[0]
        if op == "hello":
            task = int(w[1])
            with self._lock:
                a = self.agents.get(task) or Agent(link, task, self.clock())
                a.host, a.beat = w[3], self.clock()
                self.agents[task] = a
                self.ntasks = int(w[2])
            return
        if op == "beat":
            a = self.agents.get(int(w[1]))
            if a:
                a.beat = self.clock()
            return
        if op == "bye":
            return self._bye(self.agents[int(w[1])], w[2])
        node = self.nodes.get(w[1])
        if node is None:
            return
        a = self.agents.get(self.place.get(node.name))
        if a:
            a.beat = self.clock()
        if op in ("out", "err"):
            data = agent_mod.unb64(w[2])
            if op == "err":
                node.log_file().write(data)
            else:
                c = node.console
                if isinstance(c, StreamConsole) and not c.closed:
                    c.feed(data)
                else:
                    node.text_log().write(data)
        elif op == "started":
            node.proc.pid = int(w[2])
        elif op == "exit":
            node.proc.ended(int(w[2]))
            self._console_gone(node)
        elif op == "fail":
            node.log_file().write(b"agent: " + agent_mod.unb64(w[2]) + b"\n")
            node.proc.ended(127)

    def _console_gone(self, node):
        c = node.console
        if isinstance(c, StreamConsole):
            c.end()

    def _bye(self, a, why):
        """An agent ends its nodes: on a signal that is the job ending (scancel)
        when someone is there to end the run; else its nodes are lost."""
        if self._closing or why == "input":
            return
        if self.mesh.on_end:
            a.lost = True
            for name, task in self.place.items():
                if task == a.task and name in self.nodes:
                    self.nodes[name].state = "stopped"
            self.mesh.on_end("host %s's agent got %s: the job is ending" % (a.host, why))
        else:
            self._lost(a, "its agent got %s" % why)

    def _link_ended(self, link):
        with self._lock:
            gone = [a for a in self.agents.values() if a.link is link and not a.lost]
        for a in gone:
            self._lost(a, "its agent ended")
        if self._placed and not self._closing and self.mesh.on_end \
                and all(l.proc.poll() is not None or l is link for l in self.links):
            self.mesh.on_end("every host agent has ended")

    def _watch(self):
        while not self._closing:
            time.sleep(0.5)
            self.check_beats()

    def check_beats(self):
        """Takes as lost each agent silent for LOST_AFTER_S (its link cut, its host stopped)."""
        now = self.clock()
        for a in list(self.agents.values()):
            if not a.lost and now - a.beat > LOST_AFTER_S:
                self._lost(a, "its agent has been silent for %.0f s" % (now - a.beat))

    def _lost(self, a, why):
        with self._lock:
            if a.lost:
                return
            a.lost = True
        if self._closing:
            return
        names = [n for n, t in self.place.items() if t == a.task]
        self.mesh.log("host %s (task %d) lost, %s: nodes %s" % (a.host, a.task, why, " ".join(names)))
        for name in names:
            node = self.nodes.get(name)
            if node is not None and node.proc is not None:
                node.proc.ended(None, lost=True)
                self._console_gone(node)

    # --- nodes ---------------------------------------------------------

    def seed_files(self, node):
        return None

    def spawn(self, node):
        self.nodes[node.name] = node
        a = self.agents[self.place[node.name]]
        proc = RemoteProc()
        if a.lost:
            proc.ended(None, lost=True)
            return proc
        launch = {"program": node.mesh.program("tessra-repeater"), "env": node.env_extra(),
                "root": self.remote_root(node), "seed": self.seed_files(node)}
        node.proc = proc        # the agent's lines about it may come at once
        key = node.mesh.hub.key_path
        if key and not a.link.key_sent:     # over the agent's own pipe, never in an environment
            with open(key, "rb") as f:
                self._send(a, "key", agent_mod.b64(f.read()))
            a.link.key_sent = True
        self._send(a, "spawn", a.task, node.name, agent_mod.b64(json.dumps(launch).encode()))
        return proc

    def remote_root(self, node):
        return node.root

    def _send(self, a, *words):
        try:
            a.link.send(agent_mod.line(*words))
        except (OSError, ValueError):
            self._lost(a, "its input is closed")

    def locate(self, nodes):
        pass

    def open_console(self, node, text_log):
        a = self.agents[self.place[node.name]]

        def send(data):
            if a.lost or node.proc is None or node.proc.poll() is not None:
                raise OSError("node %s has ended" % node.name)
            self._send(a, "in", node.name, agent_mod.b64(data))
        return StreamConsole(send, text_log, "console of %s on host %s" % (node.name, a.host))

    def _ask(self, node, op):
        a = self.agents[self.place[node.name]]
        if node.proc.poll() is None and not a.lost:
            self._send(a, op, node.name)
        try:
            return node.proc.wait(agent_mod.STOP_S + 2.0)
        except TimeoutError:
            return None

    def stop(self, node):
        return self._ask(node, "stop")

    def kill(self, node):
        return self._ask(node, "kill")

    def host(self, node):
        a = self.agents.get(self.place.get(node.name))
        return a.host if a else None

    def close(self):
        """Ends the agents' input: each ends its nodes and leaves."""
        self._closing = True
        for l in self.links:
            try:
                l.send(agent_mod.line("quit"))
            except (OSError, ValueError):
                pass
            l.close()
        end = time.monotonic() + agent_mod.STOP_S + 2.0
        for l in self.links:
            try:
                l.proc.wait(max(0.0, end - time.monotonic()))
            except Exception:
                pass

    def expected(self):
        raise NotImplementedError

    def start_agents(self):
        raise NotImplementedError

    def agent_argv(self):
        return [sys.executable, "-m", "quorvel", "agent", "--run-id", self.run_id]


def place(names, tasks):
    """Node name -> task: the nodes in their order, in blocks of equal size
    (the first tasks take one more when it does not divide), so that nodes
    written next to each other share a host."""
    out = {}
    n, k = len(names), len(tasks)
    if not k:
        raise LauncherError("no host agent to place the nodes on")
    base, extra = divmod(n, k)
    i = 0
    for j, task in enumerate(tasks):
        for _ in range(base + (1 if j < extra else 0)):
            out[names[i]] = task
            i += 1
    return out


class LocalAgents(Agents):
    """Host agents as local children: the same pipes and lines as on Slurm,
    one machine."""

    def __init__(self, count=2):
        super().__init__()
        self.count = count

    def expected(self):
        return self.count

    def start_agents(self):
        d = os.path.join(self.mesh.run_dir, "agents")
        os.makedirs(d, exist_ok=True)
        for task in range(self.count):
            p = self.mesh.group.spawn(self.agent_argv() + ["--task", str(task), "--tasks", str(self.count)],
                                      procs.python_env(), os.path.join(d, "agent-%d.log" % task), d, piped=True)
            self.links.append(AgentLink(self, p))
        for task, link in enumerate(self.links):
            with self._lock:
                self.agents.setdefault(task, Agent(link, task, self.clock()))

    def agent_proc(self, task):
        """The agent process of a task (tests kill it)."""
        return self.links[task].proc


class SlurmAgents(Agents):
    """One agent per host, the tasks of one srun step in the current (or a
    new) allocation; srun forwards every line of the workbench to every
    agent (`--input=all`) and their lines back, munge-authenticated."""

    def __init__(self, srun_options=(), roots="shared", srun="srun", hello_timeout=600.0):
        super().__init__()
        self.srun_options, self.roots, self.srun = list(srun_options), roots, srun
        self._hello_timeout = hello_timeout
        self.ntasks = None

    def expected(self):
        return self.ntasks

    def hello_timeout(self):
        return self._hello_timeout

    def start_agents(self):
        d = os.path.join(self.mesh.run_dir, "agents")
        os.makedirs(d, exist_ok=True)
        self.log_path = os.path.join(d, "srun.log")
        # --no-kill: a host that fails ends its own agent, not the step (Slurm would end every task).
        argv = [self.srun, "--ntasks-per-node=1", "--input=all", "--kill-on-bad-exit=0", "--no-kill",
                "--job-name=quorvel-%s" % self.mesh.topology.name] + self.srun_options + self.agent_argv()
        self.mesh.log("nodes by: %s" % " ".join(argv))
        try:
            p = self.mesh.group.spawn(argv, procs.python_env(), self.log_path, d, piped=True)
        except OSError as e:
            raise LauncherError("cannot run %s: %s" % (self.srun, e.strerror or e))
        self.links.append(AgentLink(self, p))
        self.mesh.station_bind = "auto"

    def prepare(self, mesh):
        super().prepare(mesh)
        if not mesh.hub_bind:
            mesh.hub_bind = self.address_toward_agents()

    def why(self):
        lines = procs.tail(self.log_path)
        return "; srun said:\n    " + "\n    ".join(lines) if lines else ""

    def address_toward_agents(self):
        """This host's address on the way to the first agent's host."""
        for a in (self.agents[t] for t in sorted(self.agents)):
            try:
                return agent_mod.local_address_toward("%s:9" % socket.gethostbyname(a.host))
            except OSError:
                continue
        raise LauncherError("cannot find this host's address toward the allocation: give --hub-bind ADDR")

    def remote_root(self, node):
        return node.root if self.roots == "shared" else None

    def seed_files(self, node):
        """With roots on each host's disk: the files the workbench seeded
        (prefs.json, the identity), for a root that does not have them yet."""
        if self.roots == "shared":
            return None
        out = {}
        for d, _, files in os.walk(node.root):
            for f in files:
                path = os.path.join(d, f)
                with open(path, "rb") as fh:
                    out[os.path.relpath(path, node.root)] = agent_mod.b64(fh.read())
        return out
