#!/usr/bin/python3
"""`quorvel run` leaves no process behind: after quit, Ctrl-C (SIGINT),
SIGTERM and SIGKILL of quorvel itself the hub and every node are gone."""
import os
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUORVEL = os.path.join(ROOT, "tools", "quorvel")
LINE = os.path.join(QUORVEL, "examples", "line3.toml")
sys.path.insert(0, QUORVEL)
from quorvel.mesh import MeshError, find_program, wait_until as wait_for  # noqa: E402


def bin_dir():
    try:
        return os.path.dirname(find_program("tessra-repeater"))
    except MeshError as e:
        raise unittest.SkipTest(str(e))


def processes_in(run_dir, but=None):
    """Pids of the processes whose command line names the run directory."""
    out = []
    for pid in os.listdir("/proc"):
        if not pid.isdigit() or int(pid) == but:
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if run_dir.encode() in f.read():
                    out.append(int(pid))
        except OSError:
            pass
    return out


class Collect(threading.Thread):
    def __init__(self, stream):
        super().__init__(daemon=True)
        self.stream, self.text = stream, ""
        self.start()

    def run(self):
        for line in iter(self.stream.readline, ""):
            self.text += line


class NothingLeftBehind(unittest.TestCase):
    def test_quit_ctrl_c_sigterm_and_sigkill(self):
        bins = bin_dir()
        for how in ("quit", "SIGINT", "SIGTERM", "SIGKILL"):
            with self.subTest(how), tempfile.TemporaryDirectory() as d:
                run_dir = os.path.join(d, "run")
                argv = [sys.executable, "-m", "quorvel", "run", LINE, "--run-dir", run_dir, "--bin", bins]
                argv += ["--script", "-"] if how == "quit" else ["--no-shell"]
                p = subprocess.Popen(argv, cwd=QUORVEL, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True,
                                     env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
                try:
                    out, err = Collect(p.stdout), Collect(p.stderr)
                    wait_for(lambda: "nodes up" in err.text or p.poll() is not None, what="the mesh")
                    self.assertIsNone(p.poll(), err.text)
                    before = processes_in(run_dir, but=p.pid)
                    self.assertEqual(len(before), 4, "hub and three nodes: %s" % before)
                    if how == "quit":
                        p.stdin.write("A get name\nquit\n")
                        p.stdin.flush()
                    else:
                        p.send_signal(getattr(signal, how))
                    status = p.wait(30)
                    wait_for(lambda: not processes_in(run_dir, but=p.pid), what="no process left")
                    if how == "quit":
                        self.assertIn("> A", out.text)
                    if how != "SIGKILL":
                        self.assertEqual(status, 0, err.text)
                finally:
                    if p.poll() is None:
                        p.kill()
                        p.wait()
                    for pid in processes_in(run_dir, but=p.pid):
                        os.kill(pid, signal.SIGKILL)
                    for f in (p.stdin, p.stdout, p.stderr):
                        try:
                            f.close()
                        except OSError:
                            pass


if __name__ == "__main__":
    unittest.main(verbosity=2)
