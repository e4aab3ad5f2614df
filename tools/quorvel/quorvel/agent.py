"""`quorvel agent`: the workbench's hand on one host. Started once per host
(by srun, one task per host, or as a local child), it starts that host's
share of the nodes as its own children, their consoles on pipes, and
carries their bytes over its own standard input and output, one line per
message:

    to the agent      spawn TASK NAME B64(JSON)   in NAME B64   stop NAME
                      kill NAME   key B64   quit
    from the agent    hello TASK NTASKS HOST PID   beat TASK   started NAME PID
                      out NAME B64   err NAME B64   exit NAME STATUS
                      fail NAME B64(TEXT)   bye TASK WHY (it is ending its nodes)

With `srun --input=all` every agent reads every line and keeps only those
for its own nodes (named in the spawns for its task). Lines it writes stay
short (srun forwards whole short lines of a task unmixed with another's).
When its input ends (the workbench or the job is gone) it ends its nodes
and leaves, so nothing outlives the run."""
import base64
import json
import os
import selectors
import shutil
import signal
import socket
import tempfile
import time

from . import auth, procs

CHUNK = 600         # node bytes per line: 800 characters of base64, a line well under 1 KiB
BEAT_S = 1.0        # heartbeat, so that a workbench notices an agent that stopped answering
STOP_S = 3.0        # SIGTERM, then SIGKILL


def line(*words):
    return (" ".join(str(w) for w in words) + "\n").encode()


def b64(data):
    return base64.b64encode(data).decode()


def unb64(text):
    return base64.b64decode(text.encode(), validate=True)


def local_address_toward(hostport):
    """The address of this host's interface toward host:port."""
    host, port = hostport.rsplit(":", 1)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect((host, int(port)))
        return s.getsockname()[0]
    finally:
        s.close()


class _Signal(Exception):
    pass


class _Node:
    def __init__(self, name, proc):
        self.name, self.proc = name, proc
        self.stop_at = None


class Agent:
    def __init__(self, task, ntasks, run_id, out_fd=1, in_fd=0):
        self.task, self.ntasks = task, ntasks
        self.out_fd, self.in_fd = out_fd, in_fd
        self.mine = set()               # names spawned for this task, running or not
        self.nodes = {}                 # name -> _Node while its process lives
        self._stopping = set()          # names of nodes sent SIGTERM, a SIGKILL due at their stop_at
        self.sel = selectors.DefaultSelector()
        self.local_dir = None
        self.run_id = run_id
        self.key_file = None
        self._buf = bytearray()
        self._quit = False
        self._gone = False              # the workbench's end of our output is closed

    def send(self, data):
        """A line to the workbench; dropped once nobody reads them."""
        try:
            while data and not self._gone:
                data = data[os.write(self.out_fd, data):]
        except OSError:
            self._gone = True

    # --- the agent's own files -----------------------------------------

    def _local(self):
        if self.local_dir is None:
            base = os.environ.get("TMPDIR") or "/tmp"
            self.local_dir = tempfile.mkdtemp(prefix="quorvel-%s-%d-" % (self.run_id, self.task), dir=base)
        return self.local_dir

    def _write_key(self, data):
        path = os.path.join(self._local(), "ether.key")
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        try:
            os.write(fd, data)
        finally:
            os.close(fd)
        self.key_file = path

    # --- nodes ---------------------------------------------------------

    def spawn(self, name, launch):
        old = self.nodes.get(name)
        if old is not None:
            raise RuntimeError("node %s is running" % name)
        if launch.get("root"):
            node_dir = os.path.dirname(launch["root"])
        else:                           # this host's own disk
            node_dir = os.path.join(self._local(), name)
        root, home = os.path.join(node_dir, "root"), os.path.join(node_dir, "home")
        for d in (root, home):
            os.makedirs(d, exist_ok=True)
        for rel, text in (launch.get("seed") or {}).items():
            path = os.path.join(root, rel)
            if not os.path.exists(path):
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "wb") as f:
                    f.write(unb64(text))
        extra = dict(launch.get("env") or {})
        if extra.get("QUORVEL_BIND_ADDR") == "auto":
            extra["QUORVEL_BIND_ADDR"] = local_address_toward(extra["QUORVEL_ETHER"])
        if self.key_file:
            extra[auth.ENV] = self.key_file
        env = procs.clean_env(home, extra)
        env.pop("TESSRA_SERIAL_LISTEN", None)       # the console stays on the pipes
        p = procs.spawn_piped([launch["program"], "--fsdir", root], env, node_dir)
        n = _Node(name, p)
        self.nodes[name] = n
        for f, tag in ((p.stdout, "out"), (p.stderr, "err")):
            os.set_blocking(f.fileno(), False)
            self.sel.register(f, selectors.EVENT_READ, (n, tag))
        self.send(line("started", name, p.pid))

    def _output(self, n, f, tag):
        try:
            data = os.read(f.fileno(), CHUNK)
        except BlockingIOError:
            return
        except OSError:
            data = b""
        if data:
            return self.send(line(tag, n.name, b64(data)))
        self.sel.unregister(f)
        f.close()

    def _reap(self):
        for name, n in list(self.nodes.items()):
            if n.proc.poll() is None:
                if n.stop_at is not None and time.monotonic() > n.stop_at:
                    n.proc.kill()
                    n.stop_at = None
                    self._stopping.discard(name)
                continue
            for f, tag in ((n.proc.stdout, "out"), (n.proc.stderr, "err")):
                if not f.closed:        # the rest of what it wrote, then its status
                    os.set_blocking(f.fileno(), True)
                    while not f.closed:
                        self._output(n, f, tag)
            try:
                n.proc.stdin.close()
            except OSError:
                pass
            del self.nodes[name]
            self._stopping.discard(name)
            self.send(line("exit", name, n.proc.returncode))

    def stop(self, name, kill=False):
        n = self.nodes.get(name)
        if n is None:
            return
        try:
            if kill:
                n.proc.kill()
            else:
                n.proc.terminate()
                n.stop_at = time.monotonic() + STOP_S
                self._stopping.add(name)
        except OSError:
            pass

    def to_node(self, name, data):
        n = self.nodes.get(name)
        if n is None or n.proc.stdin is None:
            return
        try:
            n.proc.stdin.write(data)
            n.proc.stdin.flush()
        except OSError:         # it is ending: its exit says so
            pass

    # --- the workbench's lines -----------------------------------------

    def handle(self, text):
        w = text.split(" ")
        op = w[0]
        if op == "spawn" and len(w) == 4:
            if int(w[1]) != self.task:
                return
            self.mine.add(w[2])
            try:
                self.spawn(w[2], json.loads(unb64(w[3])))
            except (OSError, ValueError, KeyError, RuntimeError) as e:
                self.send(line("fail", w[2], b64(str(e).encode())))
        elif op == "key" and len(w) == 2:
            self._write_key(unb64(w[1]))
        elif op == "quit":
            self._quit = True
        elif len(w) >= 2 and w[1] in self.mine:
            if op == "in" and len(w) == 3:
                self.to_node(w[1], unb64(w[2]))
            elif op in ("stop", "kill"):
                self.stop(w[1], kill=op == "kill")

    def _input(self):
        data = os.read(self.in_fd, 65536)
        if not data:
            self._quit = True
            return
        self._buf += data
        while True:
            i = self._buf.find(b"\n")
            if i < 0:
                break
            text = self._buf[:i].decode("ascii", "replace").strip()
            del self._buf[:i + 1]
            if text:
                try:
                    self.handle(text)
                except ValueError:      # a damaged line: nothing to do with it
                    pass

    def run(self):
        wake_r, wake_w = os.pipe()
        os.set_blocking(wake_w, False)
        signal.set_wakeup_fd(wake_w)
        signal.signal(signal.SIGCHLD, lambda *a: None)
        self.sel.register(wake_r, selectors.EVENT_READ, None)
        self.sel.register(self.in_fd, selectors.EVENT_READ, "in")
        self.send(line("hello", self.task, self.ntasks, socket.gethostname(), os.getpid()))
        next_beat = time.monotonic() + BEAT_S
        try:
            while not self._quit:
                timeout = max(0.0, next_beat - time.monotonic())
                reap = bool(self._stopping)     # a SIGKILL may be due
                if reap:
                    timeout = min(timeout, 0.1)
                for key, _ in self.sel.select(timeout):
                    if key.data is None:        # a child ended
                        os.read(wake_r, 512)
                        reap = True
                    elif key.data == "in":
                        self._input()
                    else:
                        self._output(key.data[0], key.fileobj, key.data[1])
                if reap:
                    self._reap()
                if time.monotonic() >= next_beat:
                    self.send(line("beat", self.task))
                    next_beat = time.monotonic() + BEAT_S
        except _Signal as e:
            self.end(str(e))
        else:
            self.end()

    def end(self, why="input"):
        """Ends every node (SIGTERM, then SIGKILL) and reports each."""
        self.send(line("bye", self.task, why))
        for name in list(self.nodes):
            self.stop(name)
        end = time.monotonic() + STOP_S
        while self.nodes and time.monotonic() < end + 1:
            for key, _ in self.sel.select(0.05):
                if isinstance(key.data, tuple):
                    self._output(key.data[0], key.fileobj, key.data[1])
            self._reap()
            if time.monotonic() > end:
                for n in self.nodes.values():
                    if n.proc.poll() is None:
                        n.proc.kill()
        self._reap()
        if self.local_dir:
            shutil.rmtree(self.local_dir, ignore_errors=True)


def main(a):
    task = a.task if a.task is not None else int(os.environ.get("SLURM_PROCID", "0"))
    ntasks = int(os.environ.get("SLURM_NTASKS", "1")) if a.task is None else a.tasks
    signal.signal(signal.SIGPIPE, signal.SIG_IGN)     # a workbench gone is an error to write, not death

    def on_signal(signum, frame):       # scancel, or the session gone: end the nodes
        raise _Signal(signal.Signals(signum).name)
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, on_signal)
    Agent(task, ntasks, a.run_id).run()
    return 0


def add_command(sub):
    g = sub.add_parser("agent", help="start and carry this host's nodes for a workbench (internal)")
    g.add_argument("--run-id", default="run", help="names this host's own directory for the run")
    g.add_argument("--task", type=int, help="task number (default: SLURM_PROCID)")
    g.add_argument("--tasks", type=int, default=1, help="number of tasks, with --task")
    g.set_defaults(func=main)
