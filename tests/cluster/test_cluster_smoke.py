"""The test cluster (scripts/cluster/testcluster.py): three hosts take srun
steps and an array job, reach the controller's address and nothing else, a
host's link can be delayed and restored, and a run leaves nothing behind,
whether stopped or killed. Skipped (77) without root, namespaces or the Slurm
packages."""
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "cluster"))
import testcluster  # noqa: E402

ECHO_SERVER = textwrap.dedent("""
    import socket, sys
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((sys.argv[1], 0))
    print(s.getsockname()[1], flush=True)
    while True:
        data, peer = s.recvfrom(2048)
        s.sendto(b"echo " + data, peer)
""")

# Prints the reply and the median round trip in microseconds.
ECHO_CLIENT = textwrap.dedent("""
    import socket, sys, time
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.settimeout(5)
    s.connect((sys.argv[1], int(sys.argv[2])))
    rtts = []
    for i in range(50):
        t = time.perf_counter()
        s.send(socket.gethostname().encode())
        reply = s.recv(2048)
        rtts.append(time.perf_counter() - t)
    print(reply.decode(), int(sorted(rtts)[len(rtts) // 2] * 1e6))
""")

CONNECT = textwrap.dedent("""
    import socket, sys
    try:
        socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=5)
        print("connected")
    except ConnectionRefusedError:
        print("refused")
""")


def leftovers(prefix):
    """What of a run is still on the machine: namespaces, hosts files, record."""
    found = [n for n in os.listdir("/run/netns") if n.startswith(prefix + "-")] if os.path.isdir("/run/netns") else []
    if os.path.isdir("/etc/netns"):
        found += ["/etc/netns/" + n for n in os.listdir("/etc/netns") if n.startswith(prefix + "-")]
    if os.path.exists(os.path.join(testcluster.STATE_ROOT, prefix)):
        found.append(os.path.join(testcluster.STATE_ROOT, prefix))
    return found


def read(path):
    with open(path) as f:
        return f.read()


def alive(pids):
    return [p for p in pids if os.path.exists("/proc/%d" % p) and not testcluster._zombie(p)]


class Smoke(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp(prefix="cluster-smoke-")
        cls.c = testcluster.Cluster(os.path.join(cls.tmp, "c"), hosts=3)
        t = time.monotonic()
        cls.c.start()
        print("cluster %s up in %.2f s" % (cls.c.prefix, time.monotonic() - t))

    @classmethod
    def tearDownClass(cls):
        cls.c.stop()
        shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_ok(self, argv, on=None):
        kw = dict(capture_output=True, text=True, timeout=60)
        r = self.c.exec_on(on, argv, **kw) if on else self.c.run(argv, **kw)
        self.assertEqual(r.returncode, 0, "%s: %s%s" % (argv, r.stdout, r.stderr))
        return r.stdout

    def test_srun_runs_a_task_on_every_host(self):
        t = time.monotonic()
        out = self.run_ok(["srun", "-N3", "hostname"])
        print("srun -N3 hostname: %.3f s" % (time.monotonic() - t))
        self.assertEqual(sorted(out.split()), self.c.hosts)

    def test_array_job_runs_every_task(self):
        out = os.path.join(self.tmp, "array")
        os.mkdir(out)
        self.c.wait_batch_ready()
        self.run_ok(["sbatch", "--array=1-4", "--wait", "-o", os.path.join(out, "%a.out"),
                     "--wrap", "echo $SLURM_ARRAY_TASK_ID $(hostname)"])
        lines = {}
        for f in sorted(os.listdir(out)):
            task, host = read(os.path.join(out, f)).split()
            lines[f] = task
            self.assertIn(host, self.c.hosts)
        self.assertEqual(lines, {"%d.out" % i: str(i) for i in range(1, 5)})

    def echo(self, hosts):
        """{host: (reply, median round trip in us)} from an echo server on the controller's address."""
        server = self.c.popen([sys.executable, "-c", ECHO_SERVER, self.c.controller_addr],
                              stdout=subprocess.PIPE, text=True)
        try:
            port = server.stdout.readline().strip()
            got = {}
            for h in hosts:
                reply, rtt = self.run_ok([sys.executable, "-c", ECHO_CLIENT, self.c.controller_addr, port],
                                         on=h).rsplit(None, 1)
                got[h] = (reply, int(rtt))
            return got
        finally:
            server.kill()
            server.wait()
            server.stdout.close()

    def test_hosts_reach_the_controller_over_udp(self):
        for h, (reply, rtt) in self.echo(self.c.hosts).items():
            self.assertEqual(reply, "echo " + h)
            print("UDP round trip %s -> controller: %d us (median of 50)" % (h, rtt))

    def test_a_delayed_link_delays_both_ways_until_removed(self):
        if not (shutil.which("vde_switch") and shutil.which("wirefilter")):
            self.skipTest("no vde2 (scripts/bootstrap.sh --test installs it)")
        h = self.c.hosts[2]
        self.addCleanup(self.c.delay, h, 0)
        self.c.delay(h, 30)
        reply, rtt = self.echo([h])[h]
        self.assertEqual(reply, "echo " + h)
        self.assertGreaterEqual(rtt, 2 * 30 * 1000 * 0.9)
        print("UDP round trip %s -> controller, 30 ms each way: %d us" % (h, rtt))
        with open(os.path.join(self.c.workdir, "vde", h, "filter.pgid")) as f:
            filt = int(f.read())
        self.c.delay(h, 0)
        self.assertEqual(self.echo([h])[h][0], "echo " + h)
        self.assertEqual(alive([filt]), [])
        n = h[len("host"):]
        links = self.run_ok(["ip", "-o", "link"])
        self.assertIn("master br0", [l for l in links.splitlines() if " v%s@" % n in l][0])
        self.assertFalse(re.search(r" (ta|tb|bd)%s[:@]" % n, links), links)

    def test_nothing_outside_is_reachable(self):
        # A listener on the machine's own loopback, as a node console would be.
        lsn = socket.socket()
        lsn.bind(("127.0.0.1", 0))
        lsn.listen()
        port = str(lsn.getsockname()[1])
        try:
            for on in [None, self.c.hosts[0]]:
                self.assertEqual(self.run_ok([sys.executable, "-c", CONNECT, port], on=on).strip(), "refused")
                # A route lookup only: nothing is sent.
                r = (self.c.exec_on(on, ["ip", "route", "get", "192.0.2.1"], capture_output=True, text=True)
                     if on else self.c.run(["ip", "route", "get", "192.0.2.1"], capture_output=True, text=True))
                self.assertNotEqual(r.returncode, 0, r.stdout)
                self.assertIn("unreachable", r.stderr)
        finally:
            lsn.close()


class Teardown(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="cluster-teardown-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def daemon_pids(self, prefix):
        return [int(read(os.path.join(self.tmp, prefix, "run", f)))
                for f in os.listdir(os.path.join(self.tmp, prefix, "run"))]

    def test_stop_leaves_nothing(self):
        c = testcluster.Cluster(os.path.join(self.tmp, "a"), hosts=3)
        c.start()
        self.addCleanup(testcluster.sweep, c.prefix)
        # A task still running on a host when the cluster stops.
        task = os.path.join(self.tmp, "task.pid")
        c.run(["sbatch", "-o", os.devnull, "--wrap", "echo $$ > %s; exec sleep 300" % task], check=True, capture_output=True)
        pids = self.daemon_pids("a")
        self.assertEqual(len(pids), 1 + 1 + 3)   # munged, slurmctld, slurmd x3
        end = time.monotonic() + 20
        while not (os.path.exists(task) and os.path.getsize(task)):
            self.assertLess(time.monotonic(), end, "the batch task never started")
            time.sleep(0.05)
        pids.append(int(read(task)))
        c.stop()
        self.assertEqual(leftovers(c.prefix), [])
        self.assertEqual(alive(pids), [])

    def test_a_killed_run_is_swept_by_the_next_start(self):
        # A run whose owner dies without stopping it, as a test killed by
        # ctest's timeout. While the owner lives, no other start touches it.
        code = "import sys; sys.path.insert(0, %r); import testcluster\n" \
               "c = testcluster.Cluster(%r, hosts=2); c.start(); print(c.prefix, flush=True)\n" \
               "sys.stdin.read()\n" % (os.path.dirname(testcluster.__file__), os.path.join(self.tmp, "killed"))
        owner = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                 text=True)
        self.addCleanup(owner.communicate)
        self.addCleanup(owner.kill)
        killed = owner.stdout.readline().strip()
        self.assertTrue(killed, "the owner could not start its cluster")
        self.addCleanup(testcluster.sweep, killed)
        pids = self.daemon_pids("killed")
        self.assertEqual(len(alive(pids)), 4)
        self.assertNotEqual(leftovers(killed), [])
        owner.kill()
        owner.communicate()
        # A run brought up to outlive its command is left alone.
        kept = testcluster.Cluster(os.path.join(self.tmp, "kept"), hosts=1)
        kept.start(owner=False)
        self.addCleanup(kept.stop)
        with testcluster.Cluster(os.path.join(self.tmp, "next"), hosts=1) as nxt:
            self.assertEqual(leftovers(killed), [])
            self.assertEqual(alive(pids), [])
            self.assertNotEqual(leftovers(kept.prefix), [])
            self.assertEqual(nxt.run(["srun", "hostname"], capture_output=True, text=True).stdout, "host1\n")


if __name__ == "__main__":
    ok, why = testcluster.available()
    if not ok:
        print("skipped: " + why)
        sys.exit(77)
    unittest.main(verbosity=2)
