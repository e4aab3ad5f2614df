#!/usr/bin/python3
"""A keyed hub with a node on it, attacked from a socket without the key:
an unsealed HELLO, a forged TX, replays of real datagrams and control
commands without the key are dropped, counted and never answered, and change
nothing; the node goes on relaying. An open hub stays on loopback, and bad
key files stop the hub and the node with a clear error."""
import os
import socket
import struct
import subprocess
import time

import faultkit
import harness
from peer import station
from quorvel import auth

NODE, PEER = 1, 20


class Recorder:
    """The raw socket under a peer's sealed one: keeps what it sends, as sent."""

    def __init__(self, sock):
        self._sock, self.sent = sock, []

    def sendto(self, data, address):
        self.sent.append(data)
        return self._sock.sendto(data, address)

    def __getattr__(self, name):
        return getattr(self._sock, name)


class KeyedHub(harness.TestCase):
    def test_unauthenticated_forged_and_replayed_datagrams_do_nothing(self):
        hub = self.sandbox.hub(key=True)
        node = self.sandbox.node(NODE, hub)
        node.wait_ready()
        node.console.request("ver")  # answered from the loop: the radio listens
        traffic = faultkit.Traffic(hub, PEER, seed=1)
        self.addCleanup(traffic.close)
        sealed = traffic.station._sock
        recorder = sealed._sock = Recorder(sealed._sock)
        since = len(hub.events())
        payload = traffic.flood()
        faultkit.wait_relayed(hub, node, payload, since)
        captured_tx = [d for d in recorder.sent if len(d) > auth.OVERHEAD + 8][-1]
        hellos = lambda: [d for d in recorder.sent if len(d) == auth.OVERHEAD + 8]  # noqa: E731
        harness.wait_real(hellos, "a keep-alive HELLO of the peer")
        captured_hello = hellos()[-1]
        before = faultkit.counters(hub)
        where = faultkit.station_address(hub, PEER)

        attacker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(attacker.close)
        attacker.bind(("127.0.0.1", 0))
        attacker.settimeout(0.5)
        hub_at = ("127.0.0.1", hub.port)
        hello = b"ZE\x01\x01" + struct.pack("<I", 77)
        forged = auth.seal(os.urandom(32), auth.UP, 0, struct.unpack_from("<Q", captured_tx, 2)[0], 99,
                           captured_tx[18:-32])
        sealed_cut = auth.seal(hub.key, auth.CONTROL, 0, 1, 5, b"cut %d %d" % (PEER, NODE))  # instance 1: 1970
        attacks = [
            (attacker, hello, "auth_failed"),                     # unsealed HELLO
            (attacker, forged, "auth_failed"),                    # a TX under another key
            (attacker, b"cut %d %d" % (PEER, NODE), "auth_failed"),  # control without the key
            (attacker, b"partition %d | %d" % (PEER, NODE), "auth_failed"),
            (attacker, sealed_cut, "replayed"),                   # sealed, long out of date
            (attacker, captured_hello, "replayed"),               # moves no station
            (recorder._sock, captured_tx, "replayed"),            # the peer's own TX again, from its address
        ]
        for sock, datagram, _ in attacks:
            sock.sendto(datagram, hub_at)
        # Only the hub's answer counts: a hub of a test beside this one may
        # still send to a station that had this port before.
        end = time.monotonic() + 0.5
        while time.monotonic() < end:
            attacker.settimeout(max(0.01, end - time.monotonic()))
            try:
                data, src = attacker.recvfrom(4096)
            except socket.timeout:
                break
            self.assertNotEqual(src, hub_at, "the hub answered an attacker: %r" % data)

        after = faultkit.counters(hub)
        for name in ("auth_failed", "replayed"):
            self.assertEqual(after[name] - before[name], sum(1 for a in attacks if a[2] == name), name)
        self.assertEqual(after["tx"], before["tx"], "nothing more went on the air")
        self.assertEqual((after["registered"], after["moved"]), (before["registered"], before["moved"]))
        self.assertEqual(faultkit.station_address(hub, PEER), where)
        self.assertNotIn("station 77 ", hub.control("list"))
        self.assertEqual([e for e in hub.transmissions(since, PEER) if e["hex"] == payload][1:], [],
                         "the replayed TX went on the air")

        since = len(hub.events())
        faultkit.wait_relayed(hub, node, traffic.flood(), since)  # no cut, no partition

    @harness.real_time_only("a restarted hub's clock would start again at 0, behind every station's")
    def test_a_restarted_hub_takes_the_node_back_in_a_new_session(self):
        hub = self.sandbox.hub(key=True)
        node = self.sandbox.node(NODE, hub)
        node.wait_ready()
        port = hub.port
        hub.proc.kill()
        hub.proc.wait()
        hub = self.sandbox.hub(extra_args=("--port", str(port)), key=True)  # the same key file
        # Its old session's HELLOs are older than this hub: two go unanswered, then a new session.
        harness.wait_for(lambda: faultkit.station_address(hub, NODE), 10, "the node back on the hub")
        self.assertGreaterEqual(faultkit.counters(hub)["replayed"], 1)
        traffic = faultkit.Traffic(hub, PEER, seed=2)
        self.addCleanup(traffic.close)
        since = len(hub.events())
        faultkit.wait_relayed(hub, node, traffic.flood(), since)


class Refusals(harness.TestCase):
    def hub_fails(self, *args):
        p = subprocess.run([harness.program("zorvic-ether"), "--port", "0"] + list(args), capture_output=True,
                           text=True, timeout=10)
        return p.returncode, p.stderr

    def test_an_open_hub_binds_to_loopback_only(self):
        status, err = self.hub_fails("--bind", "0.0.0.0")
        self.assertEqual(status, 2)
        self.assertIn("without --key-file the hub binds to loopback only, not 0.0.0.0", err)

    def test_bad_key_files_stop_the_hub_and_the_node(self):
        hub = self.sandbox.hub(key=True)
        d = self.sandbox.subdir("keys")
        for what, text, mode, error in [("mode 0644", "ab" * 32 + "\n", 0o644, "mode 0644 lets others read it"),
                                        ("wrong length", "ab" * 16 + "\n", 0o600, "not a 32-byte key")]:
            with self.subTest(what):
                path = os.path.join(d, what.replace(" ", "_"))
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, mode)
                status, err = self.hub_fails("--key-file", path)
                self.assertEqual(status, 2)
                self.assertIn("key file %s: %s" % (path, error), err)
                node = self.sandbox.node(NODE, hub, env={auth.ENV: path})
                self.assertEqual(node.wait_exit(), 1)
                self.assertIn("[zorvic] key file %s: %s" % (path, error), node.errors.text)
                self.assertIn("could not open the link to the ether at %s" % hub.address, node.errors.text)
                self.assertNotIn(text.strip(), node.errors.text + node.output.text)


if __name__ == "__main__":
    harness.main()
