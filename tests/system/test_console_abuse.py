#!/usr/bin/python3
"""The TCP console under abuse: garbage, oversized frames, a magic split
over segments, a client that floods commands and never reads, one that keeps
the console busy with requests while reading every reply, many connections
in a row. The node stays up, keeps relaying and serves the next
client."""
import random
import socket
import threading
import time

import faultkit
import harness

NODE, TRAFFIC = 1, 20
RELAY_BOUND = 10.0  # s for a relay to show in the trace (room for a slow sanitizer build)
TOO_LONG = "rpc: command over 4096 bytes"


class ConsoleAbuse(harness.TestCase):
    def setUp(self):
        super().setUp()
        self.hub = self.sandbox.hub()
        self.node = self.sandbox.node(NODE, self.hub, console="tcp")
        self.node.wait_ready()
        self.ver = self.node.console.request("ver")
        self.traffic = faultkit.Traffic(self.hub, TRAFFIC, seed=self.id())
        self.addCleanup(self.traffic.close)

    def assert_relays(self, con=None):
        """A flood is relayed; with a console, returns once the node listens
        again."""
        # A node slow back to receiving after its own frame (a busy console
        # on a loaded host) misses the flood: another one follows.
        for _ in range(5):
            since = len(self.hub.events())
            p = self.traffic.flood()
            rx = self.hub.wait_event(lambda e: e["ev"] == "rx" and e["from"] == TRAFFIC and e["to"] == NODE,
                                     since=since, what="the node's reception of the flood")
            if rx["outcome"] == "received":
                break
        self.assertEqual(rx["outcome"], "received")
        faultkit.wait_relayed(self.hub, self.node, p, since, RELAY_BOUND)
        harness.wait_on_air_end(self.hub, self.hub.transmissions(since, NODE)[-1])
        # The radio goes back to receiving in the main-loop turn after the
        # transmission; two console requests take two turns.
        if con:
            for _ in range(2):
                con.request("ver")

    def answered(self, con):
        """Waits until the console answers again: a partial frame in the
        garbage may hold the receiver for its stall time (1 s)."""
        def attempt():
            try:
                return con.request("ver", timeout=0.3) == self.ver
            except harness.WaitTimeout:
                return False
        harness.wait_for(attempt, what="the console to answer")

    def test_garbage_oversized_frames_and_split_magic(self):
        con = self.node.console
        start = con.mark()
        for part in (b"\xf5", b"\x53", b"\x47\x01\x07", b"\x00\x03", b"ver"):
            con.send(part)
            time.sleep(0.05)  # separate segments (TCP_NODELAY on both ends)
        self.assertEqual(con.wait_frame(7), self.ver)
        self.assertEqual(con.text[start:], "", "no byte of the split frame reached the line reader")

        for n in (4096, 4097, 65535):
            with self.subTest(length=n):
                con.send(con.frame(9, "x" * n))
                self.assertEqual(con.wait_frame(9) == TOO_LONG, n > 4096)

        con.send(random.Random(3).randbytes(20000))
        self.answered(con)
        self.assert_relays(con)
        self.assertIsNone(self.node.proc.poll())

    def test_client_that_floods_commands_and_never_reads(self):
        con = self.node.console
        # Replies of 150 characters or so to 13-byte requests.
        for i in range(8):
            self.assertEqual(con.request("region put region%011d" % i), "OK - (flood allowed)")
        self.assert_relays(con)
        self.node._close_socket()

        stuck = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(stuck.close)
        stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)  # before connecting: a small window
        stuck.connect(("127.0.0.1", self.node.tcp_port))
        flood = con.frame(1, "region") * 30000  # about 4.5 MB of replies: more than both socket buffers
        pusher = threading.Thread(target=lambda: _send_all(stuck, flood), daemon=True)
        pusher.start()
        self.addCleanup(pusher.join, 5)
        # The replies back up while it does not read; the node must relay
        # meanwhile, and then drop the client and take the next one.
        harness.wait_for(lambda: not pusher.is_alive(), what="the command flood sent")
        self.assert_relays()
        self.answered(self.node.connect())
        self.assert_relays()

    @harness.real_time_only("a node kept busy by its console never reports idle, so the clock, and the "
                            "delivery of its relays, wait until the client stops")
    def test_client_that_keeps_the_console_busy_while_reading(self):
        # Requests go out as fast as the replies come back, with a deep
        # backlog, so the node always has console input queued.
        self.node._close_socket()
        busy = socket.create_connection(("127.0.0.1", self.node.tcp_port), timeout=10)
        self.addCleanup(busy.close)
        reply_size = len(harness.Console.frame(1, self.ver))
        batch, backlog = 500, 10000
        requests = harness.Console.frame(1, "ver") * batch
        read, sent, stop = [0], [0], threading.Event()

        def reader():
            while True:
                try:
                    data = busy.recv(1 << 16)
                except OSError:
                    return
                if not data:
                    return
                read[0] += len(data)

        def sender():
            while not stop.is_set():
                if sent[0] - read[0] // reply_size < backlog:
                    try:
                        busy.sendall(requests)
                    except OSError:
                        return
                    sent[0] += batch
                else:
                    time.sleep(0.001)

        threads = [threading.Thread(target=f, daemon=True) for f in (reader, sender)]
        for t in threads:
            t.start()
            self.addCleanup(t.join, 5)
        self.addCleanup(_shutdown, busy)
        self.addCleanup(stop.set)
        harness.wait_for(lambda: sent[0] - read[0] // reply_size > batch, what="a backlog of requests")

        # Relayed, and listening again after its own transmission, while the
        # client goes on and is served.
        for _ in range(3):
            self.assert_relays()
        answered = read[0]
        harness.wait_for(lambda: read[0] > answered + 100 * reply_size, what="the busy client served")
        # Every request is answered once the client stops sending (on the
        # same connection: a new client would discard the backlog).
        stop.set()
        threads[1].join(5)
        harness.wait_for(lambda: read[0] == sent[0] * reply_size, what="a reply to every request")
        self.assertIsNone(self.node.proc.poll())

    def test_many_connections_in_a_row(self):
        self.node._close_socket()
        rng = random.Random(5)
        # The listen backlog is 1: connections faster than the node takes them
        # wait for SYN retries (1 s each), so two dozen make the point.
        for i in range(24):
            s = socket.create_connection(("127.0.0.1", self.node.tcp_port), timeout=5)
            kind = i % 4
            if kind == 1:
                s.sendall(b"\xf5\x53\x47\x01\x01\x00\x20ve")  # half a frame
            elif kind == 2:
                s.sendall(rng.randbytes(100))
            elif kind == 3:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")  # reset on close
            s.close()
        self.answered(self.node.connect())
        self.assert_relays()
        self.assertIsNone(self.node.proc.poll())


def _shutdown(sock):
    try:
        sock.shutdown(socket.SHUT_RDWR)  # ends a reader blocked in recv
    except OSError:
        pass


def _send_all(sock, data):
    sock.settimeout(10)
    try:
        sock.sendall(data)
    except OSError:
        pass  # the node gave up on us


if __name__ == "__main__":
    harness.main()
