#!/usr/bin/python3
"""A keyed hub on the test cluster's bridge (scripts/cluster), attacked from
another host's namespace: on the network, without the key.

- The hub runs in the controller's namespace bound to its bridge address, as
  the workbench runs it. Host 1 holds a real node and a keyed peer, which
  keeps the sealed datagrams it sends: the replays are of real traffic.
- From host 2, an unsealed HELLO, a TX under another key, replays of the
  peer's HELLO and TX and of a genuine control request, and control commands
  without the key: none is answered, each is counted (`auth_failed`,
  `replayed`), and nothing changes: the stations, where the hub has them and
  the links (the node still relays the peer's next flood).
- An open hub refuses the bridge address.

That no node console listens on a host is the Slurm test's
(test_quorvel_slurm.py). Skipped (77) without root, namespaces or the Slurm
packages."""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
QUORVEL = os.path.join(ROOT, "tools", "quorvel")
SYSTEM = os.path.join(ROOT, "tests", "system")
sys.path.insert(0, QUORVEL)
sys.path.insert(0, SYSTEM)
sys.path.insert(0, os.path.join(ROOT, "scripts", "cluster"))
import quorvel  # noqa: E402
from quorvel import auth  # noqa: E402
import harness  # noqa: E402
import testcluster  # noqa: E402

PROGRAMS = ("zorvic-ether", "tessra-repeater")
NODE, PEER = 1, 20
SILENCE = 1.0       # how long a sender waits for an answer that must not come

_PATHS = "import sys; sys.path[:0] = [%r, %r]\n" % (QUORVEL, SYSTEM)

# A keyed peer on host 1: joins, then sends a flood frame for each line on
# standard input; prints each datagram it sends as it went on the wire (hex).
PEER_SCRIPT = _PATHS + r"""
import json, random, socket, struct, threading, time
from quorvel import auth
from peer import frames, station
import faultkit
hub, me, sid = (sys.argv[1], int(sys.argv[2])), sys.argv[3], int(sys.argv[4])
out_lock = threading.Lock()

class Wire:
    def __init__(self, sock): self._sock = sock
    def __getattr__(self, name): return getattr(self._sock, name)
    def sendto(self, data, address):
        with out_lock:
            print(json.dumps({"sent": data.hex()}), flush=True)
        return self._sock.sendto(data, address)

raw = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
raw.bind((me, 0))
raw.settimeout(1.0)
s = auth.SealedSocket(Wire(raw), auth.key_from_env(), sid)
head = lambda t: station.MAGIC + bytes([station.VERSION, t]) + struct.pack("<I", sid)
s.sendto(head(station.HELLO), hub)
inner, _ = s.recvfrom(600)
assert inner[3] == station.WELCOME, inner

def keepalive():
    while True:
        time.sleep(0.5)
        s.sendto(head(station.HELLO), hub)

def drain():
    while True:
        try:
            s.recvfrom(600)
        except (socket.timeout, OSError):
            pass

threading.Thread(target=keepalive, daemon=True).start()
threading.Thread(target=drain, daemon=True).start()
rng, seq = random.Random(1), 0
for _ in sys.stdin:
    seq += 1
    # Hashes 0x00 are no node's: the node relays the frame once.
    frame = frames.Frame(frames.ROUTE_FLOOD, frames.TEXT, 0, b"", b"\0\0" + rng.randbytes(18)).encode()
    s.sendto(head(station.TX) + struct.pack("<I", seq) + faultkit.FAST.block() + bytes([len(frame)]) + frame, hub)
"""

# Control commands with the key, from the controller: each reply and the
# sealed request as it went on the wire.
CONTROL_SCRIPT = _PATHS + r"""
import json, socket
from quorvel import auth
hub, key, out, sent = (sys.argv[1], int(sys.argv[2])), auth.key_from_env(), [], []

class Recording(socket.socket):
    def sendto(self, data, address):
        sent[:] = [data.hex()]
        return super().sendto(data, address)

socket.socket = Recording       # the one auth.control opens
for command in sys.argv[3:]:
    out.append({"reply": auth.control(key, command.encode(), hub).decode(), "sent": sent[0]})
print(json.dumps(out))
"""

# The attacker on host 2: sends each datagram (hex) from one socket, then
# prints whatever came back within the bound.
ATTACK_SCRIPT = r"""
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind((sys.argv[3], 0))
for d in sys.argv[4:]:
    s.sendto(bytes.fromhex(d), (sys.argv[1], int(sys.argv[2])))
s.settimeout(%r)
try:
    data, peer = s.recvfrom(70000)
    print("answered %%s:%%d %%s" %% (peer[0], peer[1], data[:64].hex()))
except socket.timeout:
    print("silent")
""" % SILENCE


class Lines:
    """A process's standard output, line by line, read on a thread."""

    def __init__(self, stream):
        self.lines, self._cv = [], threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for ln in stream:
            with self._cv:
                self.lines.append(ln.rstrip("\n"))
                self._cv.notify_all()

    def wait(self, pred, what, timeout=20):
        end = time.monotonic() + timeout
        with self._cv:
            while True:
                got = pred(self.lines)
                if got:
                    return got
                left = end - time.monotonic()
                if left <= 0:
                    raise AssertionError("no %s within %d s:\n%s" % (what, timeout, "\n".join(self.lines[-20:])))
                self._cv.wait(min(left, 0.2))


class KeyedHubOnTheBridge(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ether, cls.repeater = (quorvel.mesh.find_program(p) for p in PROGRAMS)
        cls.dir = tempfile.mkdtemp(prefix="ether-auth-cluster-")
        cls.procs = []
        try:
            cls.c = testcluster.Cluster(os.path.join(cls.dir, "cluster"), hosts=2)
            cls.c.start()
            cls._start_run()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def _start_run(cls):
        c = cls.c
        cls.key_path = os.path.join(cls.dir, "run.key")
        auth.make_key_file(cls.key_path)
        cls.env = dict(harness.clean_env(os.path.join(cls.dir, "home")), **{auth.ENV: cls.key_path})
        hub = cls._spawn(c.popen, [cls.ether, "--port", "0", "--bind", c.controller_addr, "--key-file",
                                   cls.key_path, "--control-any"])
        m = Lines(hub.stdout).wait(lambda ls: ls and re.match(r"zorvic-ether listening on ([\d.]+):(\d+)$", ls[0]),
                                   "the hub's banner")
        cls.hub_at = (m.group(1), int(m.group(2)))
        ether = "%s:%d" % cls.hub_at
        host1 = c.hosts[0]
        root = os.path.join(cls.dir, "node", "root")
        os.makedirs(root)
        with open(os.path.join(root, "prefs.json"), "w") as f:
            f.write(harness.fast_prefs("N1"))
        node = cls._spawn(c.popen_on, host1, [cls.repeater, "--fsdir", root],
                          env=dict(cls.env, QUORVEL_ETHER=ether, QUORVEL_NODE_ID=str(NODE)))
        Lines(node.stdout).wait(lambda ls: any("Repeater ID: " in ln for ln in ls), "the node's start-up")
        cls.peer = cls._spawn(c.popen_on, host1, [sys.executable, "-c", PEER_SCRIPT, cls.hub_at[0],
                                                  str(cls.hub_at[1]), c.host_addr(host1), str(PEER)], env=cls.env)
        cls.peer_out = Lines(cls.peer.stdout)

    @classmethod
    def _spawn(cls, how, *args, env=None):
        p = how(*args, env=env or cls.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        cls.procs.append(p)
        return p

    @classmethod
    def tearDownClass(cls):
        for p in getattr(cls, "procs", []):
            p.kill()
            p.wait()
            for f in (p.stdin, p.stdout):
                f.close()
        if getattr(cls, "c", None):
            cls.c.stop()
        shutil.rmtree(cls.dir, ignore_errors=True)

    def control(self, *commands):
        """[{"reply", "sent"}] of each command, sent with the key from the controller."""
        p = self.c.run([sys.executable, "-c", CONTROL_SCRIPT, self.hub_at[0], str(self.hub_at[1])] + list(commands),
                       env=self.env, capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        return json.loads(p.stdout)

    def state(self):
        """(counters, the stations and where the hub has them)."""
        counters, stations = (r["reply"] for r in self.control("counters", "list"))
        return ({k: int(v) for k, v in re.findall(r"^(\w+) (-?\d+)$", counters, re.M)},
                re.findall(r"^station (\d+) ([\d.:]+) ", stations, re.M))

    def sent_by_peer(self):
        with self.peer_out._cv:
            return [bytes.fromhex(json.loads(ln)["sent"]) for ln in self.peer_out.lines]

    def flood_and_wait_relayed(self):
        """The peer's flood goes on the air and the node relays it: the links between them hold."""
        tx = self.state()[0]["tx"]
        sent = len(self.sent_by_peer())
        self.peer.stdin.write("flood\n")
        self.peer.stdin.flush()
        end = time.monotonic() + 10
        while self.state()[0]["tx"] < tx + 2:
            self.assertLess(time.monotonic(), end, "the node never relayed the peer's flood")
            time.sleep(0.1)
        return [d for d in self.sent_by_peer()[sent:] if len(d) > auth.OVERHEAD + 8][0]

    def attack(self, datagrams):
        p = self.c.exec_on(self.c.hosts[1], [sys.executable, "-c", ATTACK_SCRIPT, self.hub_at[0],
                                              str(self.hub_at[1]), self.c.host_addr(self.c.hosts[1])]
                           + [d.hex() for d in datagrams], capture_output=True, text=True, timeout=30)
        self.assertEqual(p.returncode, 0, p.stderr)
        return p.stdout.strip()

    def test_datagrams_and_commands_without_the_key_are_dropped_counted_and_change_nothing(self):
        end = time.monotonic() + 20
        while sorted(s for s, _ in self.state()[1]) != [str(NODE), str(PEER)]:
            self.assertLess(time.monotonic(), end, "the node and the peer never both joined")
            time.sleep(0.2)
        # The node's one frame of its own, its zero-hop advert 16 s after its
        # start, must be out before the counts below: it would count as a
        # replay that went on the air, or as the relay of the peer's flood.
        end = time.monotonic() + 40
        while self.state()[0]["tx"] < 1:
            self.assertLess(time.monotonic(), end, "the node's start-up advert never went out")
            time.sleep(0.2)
        captured_tx = self.flood_and_wait_relayed()
        captured_hello = [d for d in self.sent_by_peer() if len(d) == auth.OVERHEAD + 8][-1]
        (captured_list,) = self.control("list")
        before = self.state()
        self.assertEqual(before[1][0][1].split(":")[0], self.c.host_addr(self.c.hosts[0]))

        forged_tx = auth.seal(os.urandom(32), auth.UP, 0, int.from_bytes(captured_tx[2:10], "little"), 1 << 40,
                              captured_tx[18:-32])
        forged_hold = auth.seal(os.urandom(32), auth.CONTROL, 0, time.time_ns(), 7, b"hold")
        attacks = [
            ("unsealed HELLO", b"ZE\x01\x01" + (77).to_bytes(4, "little"), "auth_failed"),
            ("TX under another key", forged_tx, "auth_failed"),
            ("hold under another key", forged_hold, "auth_failed"),
            ("hold without the key", b"hold", "auth_failed"),
            ("cut without the key", b"cut %d %d" % (PEER, NODE), "auth_failed"),
            ("partition without the key", b"partition %d | %d" % (PEER, NODE), "auth_failed"),
            ("list without the key", b"list", "auth_failed"),
            ("the peer's TX again", captured_tx, "replayed"),
            ("the peer's HELLO again", captured_hello, "replayed"),
            ("a genuine list request again", bytes.fromhex(captured_list["sent"]), "replayed"),
        ]
        for what, datagram, _ in attacks:
            with self.subTest(what):
                self.assertEqual(self.attack([datagram]), "silent")
        after = self.state()
        for name in ("auth_failed", "replayed"):
            self.assertEqual(after[0][name] - before[0][name], sum(1 for a in attacks if a[2] == name), name)
        self.assertEqual(after[0]["tx"], before[0]["tx"], "the replayed TX went on the air")
        self.assertEqual(after[1], before[1], "the stations or their addresses changed")
        for name in ("registered", "moved"):
            self.assertEqual(after[0][name], before[0][name], name)
        self.flood_and_wait_relayed()       # no cut, no partition

    def test_an_open_hub_refuses_the_bridge_address(self):
        p = self.c.run([self.ether, "--port", "0", "--bind", self.c.controller_addr], capture_output=True, text=True,
                       timeout=10)
        self.assertEqual(p.returncode, 2)
        self.assertIn("without --key-file the hub binds to loopback only, not %s" % self.c.controller_addr, p.stderr)


if __name__ == "__main__":
    testcluster.exit_unless_available(lambda: [quorvel.mesh.find_program(p) for p in PROGRAMS])
    unittest.main(verbosity=2)
