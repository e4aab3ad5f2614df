#!/usr/bin/python3
"""`quorvel run --slurm` on the project's test cluster (scripts/cluster: a
slurmctld and three slurmd hosts in network namespaces; the workbench and
the hub run in the controller's). Needs root and namespaces: skipped
otherwise, with the reason.

- 60 nodes placed by srun over three hosts, on virtual time with a seed:
  a flood reaches every node, and the trace is the trace of the same
  topology and seed on one host, apart from `t`;
- no node (nor agent) listens on TCP in its host's namespace;
- a host's agent killed: the workbench names the host, its node is lost,
  the hub forgets its station, the others go on; the same when the whole
  host fails and Slurm takes it as down;
- the job cancelled from outside (scancel): the run ends cleanly and keeps
  its directory;
- roots on each host's disk: seeded there, removed when the run ends."""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tools", "quorvel"))
sys.path.insert(0, os.path.join(ROOT, "scripts", "cluster"))
import quorvel  # noqa: E402
from quorvel.grid import grid_toml  # noqa: E402

LINE = os.path.join(ROOT, "tools", "quorvel", "examples", "line3.toml")
SKIP = 77


def tcp_listeners(pid):
    """The TCP ports process `pid` listens on, read in its own network namespace."""
    own = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            own.add(link[8:-1])
    ports = []
    for table in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, table)) as f:
            for w in (ln.split() for ln in list(f)[1:]):
                if w[3] == "0A" and w[9] in own:
                    ports.append(int(w[1].rsplit(":", 1)[1], 16))
    return ports


def parent_of(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[1])


def trace_without_t(path):
    out = []
    with open(path) as f:
        for ln in f:
            e = json.loads(ln)
            e.pop("t", None)
            out.append(e)
    return out


class Live:
    """A workbench in the controller's namespace, its shell fed line by line."""

    def __init__(self, cluster, argv):
        self.p = cluster.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, bufsize=1)
        self.out, self.err, self.all = [], [], []
        self._cv = threading.Condition()
        for stream, into in ((self.p.stdout, self.out), (self.p.stderr, self.err)):
            threading.Thread(target=self._read, args=(stream, into), daemon=True).start()

    def _read(self, stream, into):
        for ln in stream:
            with self._cv:
                into.append(ln.rstrip("\n"))
                self.all.append(ln.rstrip("\n"))
                self._cv.notify_all()

    def wait(self, pattern, where="err", timeout=60):
        lines = self.err if where == "err" else self.out
        end = time.monotonic() + timeout
        with self._cv:
            while True:
                for ln in lines:
                    m = re.search(pattern, ln)
                    if m:
                        return m
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %r within %d s; stderr:\n%s\nstdout:\n%s" % (
                        pattern, timeout, "\n".join(self.err[-30:]), "\n".join(self.out[-30:])))
                self._cv.wait(min(left, 0.2))

    def reply(self, line, timeout=30):
        """The shell's output for one line (up to the next line's echo)."""
        with self._cv:
            start = len(self.out)
        self.p.stdin.write(line + "\nwatch off\n")        # its echo ends the reply
        self.p.stdin.flush()
        self.wait(r"^quorvel> watch off$", "out", timeout)
        with self._cv:
            lines = self.out[start:]
            del self.out[start:]
        i = lines.index("quorvel> " + line)
        j = lines.index("quorvel> watch off")
        return lines[i + 1:j]

    def close(self, timeout=60):
        try:
            self.p.stdin.close()
        except OSError:
            pass
        try:
            return self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            return self.p.wait()
        finally:
            for f in (self.p.stdout, self.p.stderr):
                f.close()


class OnTheTestCluster(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import testcluster
        ok, why = testcluster.available()
        if not ok:
            raise unittest.SkipTest(why)
        try:
            cls.quorvel = os.path.join(os.path.dirname(quorvel.mesh.find_program("tessra-repeater")), "quorvel")
        except quorvel.MeshError as e:
            raise unittest.SkipTest(str(e))
        cls.dir = tempfile.mkdtemp(prefix="quorvel-slurm-")
        # Slurm takes a lost host as failed within seconds, as the last case needs.
        cls.cluster = testcluster.Cluster(os.path.join(cls.dir, "cluster"), hosts=3, extra_conf=["SlurmdTimeout=5"])
        try:
            cls.cluster.start()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if getattr(cls, "cluster", None):
            cls.cluster.stop()
        if os.environ.get("TESSRA_KEEP"):
            print("kept in", cls.dir, file=sys.stderr)
        else:
            shutil.rmtree(cls.dir, ignore_errors=True)

    def live(self, name, *args):
        run_dir = os.path.join(self.dir, name)
        live = Live(self.cluster, [self.quorvel, "run", LINE, "--slurm", "--script", "-", "--run-dir", run_dir]
                    + list(args) + ["--", "-N3"])
        self.addCleanup(live.close)
        live.wait(r"3 nodes up")
        return live, run_dir

    def test_1_sixty_nodes_over_three_hosts_flood_and_trace_as_on_one_host(self):
        topo = os.path.join(self.dir, "grid60.toml")
        # Relays spread over 2 s: with seed 2 the flood meets no collision that stops it.
        text = grid_toml(6, 10, name="grid60").replace(
            "repeat = { f_max_adv = 64 } }", "repeat = { f_max_adv = 64 }, radio = { f_txdelay = 2.0 } }")
        self.assertIn("f_txdelay", text)
        with open(topo, "w") as f:
            f.write(text)
        script = os.path.join(self.dir, "flood.script")
        with open(script, "w") as f:
            f.write("A1 advert\nwait 30\n")
        args = ["run", topo, "--virtual-time", "--seed", "2", "--script", script, "--quiet"]
        runs = {}
        for where in ("one", "three"):
            runs[where] = os.path.join(self.dir, where)
            argv = [self.quorvel] + args + ["--run-dir", runs[where]]
            if where == "three":
                p = self.cluster.run(argv + ["--slurm", "--", "-N3"], capture_output=True, text=True, timeout=300)
            else:
                p = subprocess.run(argv, capture_output=True, text=True, timeout=300)
            self.assertEqual(p.returncode, 0, p.stderr)
        with open(os.path.join(runs["three"], "mesh.json")) as f:
            hosts = {n["name"]: n["host"] for n in json.load(f)["nodes"]}
        self.assertEqual(sorted(set(hosts.values())), sorted(self.cluster.hosts))
        self.assertEqual([hosts[n] for n in ("A1", "B10", "C1", "D10", "E1", "F10")][::2],
                         [hosts["A1"], hosts["C1"], hosts["E1"]])       # blocks of 20 in node order
        p = subprocess.run([self.quorvel, "kpi", runs["three"], "--json"], capture_output=True, text=True,
                           timeout=60, check=True)
        (flood,) = [f for f in json.loads(p.stdout)["floods"] if f["origin"] == "A1"]
        self.assertEqual((flood["reach"], flood["reached"]), (1.0, 59), flood)
        one, three = (trace_without_t(os.path.join(runs[w], "trace.jsonl")) for w in ("one", "three"))
        self.assertGreater(len(one), 100)
        self.assertEqual(one, three)

    def test_2_no_node_listens_on_tcp_and_a_lost_host_is_named(self):
        live, run_dir = self.live("live")
        nodes = {w[0]: (int(w[5]), w[7]) for w in (ln.split() for ln in live.reply("nodes"))}
        self.assertEqual(sorted(h for _, h in nodes.values()), sorted(self.cluster.hosts))
        probe = socket.socket()
        probe.bind(("127.0.0.1", 0))
        probe.listen(1)
        self.assertEqual(tcp_listeners(os.getpid()), [probe.getsockname()[1]])     # the reader sees a listener
        probe.close()
        for name, (pid, host) in nodes.items():
            self.assertEqual((tcp_listeners(pid), tcp_listeners(parent_of(pid))), ([], []), name)
        self.assertEqual(live.reply("C get name"), ["> C"])

        pid, host = nodes["B"]
        os.kill(parent_of(pid), signal.SIGKILL)       # B's agent
        live.wait(r"host %s \(task \d+\) lost" % host)
        live.wait(r"node B \(station 2, host %s\) lost with host %s" % (host, host))
        end = time.monotonic() + 20
        while any(ln.startswith("station 2 ") for ln in live.reply("hub list")):
            self.assertLess(time.monotonic(), end, "the hub still lists B's station")
            time.sleep(0.5)
        self.assertEqual((live.reply("A get name"), live.reply("C get name")), (["> A"], ["> C"]))
        self.assertEqual(live.close(), 0, "\n".join(live.all))

    def test_3_a_job_cancelled_from_outside_ends_the_run_and_keeps_its_directory(self):
        live, run_dir = self.live("cancelled")
        job = self.cluster.run(["squeue", "-h", "-o", "%i", "-n", "quorvel-line3"], capture_output=True,
                               text=True, check=True).stdout.split()
        self.assertEqual(len(job), 1, job)
        self.cluster.run(["scancel", job[0]], check=True)
        self.assertEqual(live.p.wait(60), 0)
        live.wait(r"the job is ending|every host agent has ended")
        self.assertFalse([ln for ln in live.err if "lost" in ln], live.err)
        with open(os.path.join(run_dir, "mesh.json")) as f:
            self.assertIsNotNone(json.load(f)["stopped"])
        self.assertTrue(os.path.exists(os.path.join(run_dir, "trace.jsonl")))

    def test_3b_roots_on_each_hosts_disk_are_seeded_there_and_removed_at_the_end(self):
        live, run_dir = self.live("local-roots", "--node-roots", "local")
        pid = int(live.reply("nodes")[0].split()[5])        # A
        node_dir = os.readlink("/proc/%d/cwd" % pid)
        self.assertFalse(node_dir.startswith(run_dir), node_dir)
        # The name is the seeded file's; the owner text what the start-up saved there.
        self.assertEqual((live.reply("A get name"), live.reply("A get owner.info")),
                         (["> A"], ["> west end of the line"]))
        with open(os.path.join(node_dir, "root", "prefs.json")) as f:
            self.assertIn('owner:"west end of the line"', f.read())
        self.assertEqual(live.close(), 0, "\n".join(live.all))
        self.assertFalse(os.path.exists(os.path.dirname(node_dir)))     # the agent's own directory

    def test_4_a_host_lost_to_slurm_too_leaves_the_other_hosts_running(self):
        live, run_dir = self.live("host-lost")
        hosts = {w[0]: w[7] for w in (ln.split() for ln in live.reply("nodes"))}
        self.cluster.kill_host(hosts["B"])          # slurmd and the agent, as a host that fails
        live.wait(r"host %s \(task \d+\) lost" % hosts["B"])
        end = time.monotonic() + 90
        while "down" not in self.cluster.run(["sinfo", "-h", "-n", hosts["B"], "-o", "%T"], capture_output=True,
                                             text=True).stdout:
            self.assertLess(time.monotonic(), end, "Slurm never took %s as down" % hosts["B"])
            time.sleep(1)
        time.sleep(3)       # srun hears of it
        self.assertIsNone(live.p.poll(), "\n".join(live.all))
        self.assertEqual((live.reply("A get name"), live.reply("C get name")), (["> A"], ["> C"]))
        self.assertEqual(live.close(), 0, "\n".join(live.all))


if __name__ == "__main__":
    r = unittest.main(exit=False, verbosity=2).result
    if r.skipped and r.wasSuccessful() and len(r.skipped) >= r.testsRun:
        print("skipped: %s" % r.skipped[0][1], file=sys.stderr)
        sys.exit(SKIP)      # no cluster here: ctest shows the test as skipped
    sys.exit(0 if r.wasSuccessful() else 1)
