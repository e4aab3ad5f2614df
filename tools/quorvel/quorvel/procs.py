"""Child processes that cannot outlive the workbench: each gets SIGKILL
when its parent dies (PR_SET_PDEATHSIG) and all share one process group,
which is killed whole on the way out."""
import ctypes
import os
import signal
import subprocess
import threading
import time

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def clean_env(home, extra=None):
    """Our environment without node, ether or console settings of its own."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "TESSRA_", "ZORVIC_"))}
    env["HOME"] = home
    env.update(extra or {})
    return env


def describe_status(code):
    if code is None:
        return "running"
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = "signal %d" % -code
        return "killed by %s" % name
    return "exited with status %d" % code


def tail(path, n=8):
    """The last n lines of a log file."""
    try:
        with open(path, "rb") as f:
            f.seek(0, 2)
            size = f.tell()
            f.seek(max(0, size - 8192))
            text = f.read().decode("utf-8", "replace")
    except OSError:
        return []
    return text.splitlines()[-n:]


def _socket_inodes(pid):
    inodes = set()
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except OSError:         # gone, or not ours to look at
        return inodes
    for fd in fds:
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(int(link[8:-1]))
    return inodes


def _tcp_listeners():
    """inode -> port of every IPv4 TCP socket that listens."""
    ports = {}
    with open("/proc/net/tcp") as f:
        next(f, None)
        for line in f:
            w = line.split()
            if len(w) > 9 and w[3] == "0A":
                ports[int(w[9])] = int(w[1].rsplit(":", 1)[1], 16)
    return ports


def listening_ports(pids):
    """pid -> the TCP port the process listens on, for those that listen
    already. A child told to listen on port 0 gets its port from the kernel
    at bind time, so no other program can take it in between; this is how
    the workbench learns which one it got."""
    inodes = {pid: _socket_inodes(pid) for pid in pids}
    if not any(inodes.values()):
        return {}
    listeners = _tcp_listeners()
    found = {}
    for pid, own in inodes.items():
        for i in own:
            if i in listeners:
                found[pid] = listeners[i]
                break
    return found


def dies_with_parent(parent, sig=signal.SIGKILL):
    """For preexec_fn: the child gets `sig` when `parent` (this process) ends."""
    _libc.prctl(_PR_SET_PDEATHSIG, sig, 0, 0, 0)
    if os.getppid() != parent:      # the parent died before prctl
        os._exit(1)


PACKAGE_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def python_env():
    """This process's environment for a child run as `python -m quorvel ...`:
    this package first on its path, no bytecode written next to it."""
    env = dict(os.environ)
    env["PYTHONPATH"] = PACKAGE_DIR + (":" + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["PYTHONDONTWRITEBYTECODE"] = "1"
    return env


def spawn_piped(argv, env, cwd):
    """A child on three pipes that dies with this process (start it from a
    thread that lives as long as it should)."""
    parent = os.getpid()
    return subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, preexec_fn=lambda: dies_with_parent(parent), close_fds=True)


class Group:
    """Starts children and stops them all. The death signal is bound to the
    thread that forks, so start children only from threads that live as
    long as the mesh (the caller's, or the mesh's own)."""

    def __init__(self):
        self.pgid = None
        self._procs = []
        self._lock = threading.Lock()

    def spawn(self, argv, env, log_path, cwd, out_path=None, piped=False):
        """Standard output and error go to log_path (standard output to
        out_path when given); piped: standard input and output are pipes
        (`p.stdin`, `p.stdout`), standard error goes to log_path."""
        parent = os.getpid()
        pgid = self.pgid

        def in_child():
            dies_with_parent(parent)
            try:
                os.setpgid(0, pgid or 0)
            except OSError:                 # the group is gone: start a new one
                os.setpgid(0, 0)
            signal.signal(signal.SIGINT, signal.SIG_DFL)

        log = open(log_path, "ab", buffering=0)
        out = open(out_path, "ab", buffering=0) if out_path else log
        try:
            p = subprocess.Popen(argv, env=env, cwd=cwd, stdin=subprocess.PIPE if piped else subprocess.DEVNULL,
                                 stdout=subprocess.PIPE if piped else out,
                                 stderr=log, preexec_fn=in_child, close_fds=True)
        finally:
            log.close()
            out.close()
        with self._lock:
            try:
                p.pgid = os.getpgid(p.pid)
            except OSError:
                p.pgid = pgid
            if self.pgid is None or p.pgid != pgid:
                self.pgid = p.pgid
            self._procs.append(p)
        return p

    def stop(self, p, timeout=3.0):
        """SIGTERM, then SIGKILL after `timeout`; returns the exit status."""
        if p.poll() is None:
            try:
                p.terminate()
                p.wait(timeout)
            except subprocess.TimeoutExpired:
                p.kill()
            except OSError:
                pass
        return p.wait()

    def kill(self, p):
        if p.poll() is None:
            try:
                p.kill()
            except OSError:
                pass
        return p.wait()

    def stop_all(self, timeout=3.0):
        with self._lock:
            procs = list(self._procs)
        for p in procs:
            if p.poll() is None:
                try:
                    p.terminate()
                except OSError:
                    pass
        end = time.monotonic() + timeout
        for p in procs:
            try:
                p.wait(max(0.0, end - time.monotonic()))
            except subprocess.TimeoutExpired:
                pass
        # Whatever is left, with its group. Only groups of a child still
        # alive: a group number whose members are all gone may be reused.
        for p in procs:
            if p.poll() is None and p.pgid:
                try:
                    os.killpg(p.pgid, signal.SIGKILL)
                except OSError:
                    pass
                self.kill(p)
        for p in procs:
            try:
                p.wait(2)
            except subprocess.TimeoutExpired:
                pass
