#!/usr/bin/python3
"""tessra-admin against a running repeater through one relay: each action and
its JSON line, the exit statuses of a timeout, a wrong password, a refusal and
a malformed key, and that the password shows nowhere."""
import json
import os
import pty
import select
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import harness  # noqa: E402
from peer import frames  # noqa: E402

TARGET, RELAY, CLIENT = 1, 2, 3
# The client and the target hear only the relay.
TOPOLOGY = "link 1 3 cut\nlink 3 1 cut\n"
ADMIN_PASSWORD, GUEST_PASSWORD = "sesame", "visitor"
EXIT_OK, EXIT_USAGE, EXIT_TIMEOUT, EXIT_REFUSED = 0, 2, 3, 4


def prefs(name):
    return harness.fast_prefs(name, **{"pass": '"%s"' % ADMIN_PASSWORD, "guest": '"%s"' % GUEST_PASSWORD,
                                       "owner": '"Ann"'})


class AdminClient(harness.SharedMeshCase):
    @classmethod
    def setUpMesh(cls):
        cls.hub = cls.sandbox.hub(topology=TOPOLOGY)
        started = time.time()
        cls.target = cls.sandbox.node(TARGET, cls.hub, prefs=prefs("Target"), name="Target")
        cls.relay = cls.sandbox.node(RELAY, cls.hub, prefs=prefs("Relay"), name="Relay")
        for n in (cls.target, cls.relay):
            n.wait_ready()
        cls.version = cls.target.console.request("ver").split(" ")[0]
        # The client must not meet the nodes' start-up adverts on the air.
        harness.wait_quiet_after_startup(cls.hub, [cls.target, cls.relay], started)
        harness.make_neighbour(cls.hub, cls.relay, cls.target)
        cls.home = cls.sandbox.subdir("admin-home")
        cls.state = os.path.join(cls.home, ".tessra-admin")  # the default state directory
        cls.key = cls.target.public_key.lower()
        cls.outputs = []
        # The target's flood advert, heard through the relay, makes its key
        # prefix known and gives the route for the anonymous queries.
        run = cls.launch(["--listen", "20", "-r", cls.key[:8], "adverts"])
        harness.wait_for(lambda: "station %d " % CLIENT in cls.hub.control("list"), what="the client station")
        harness.flood_advert(cls.hub, cls.target)
        status, out, err = cls.finish(run, 30)
        assert status == EXIT_OK, err
        cls.adverts = [json.loads(line) for line in out.splitlines()]

    @classmethod
    def env(cls, password):
        env = {k: v for k, v in os.environ.items() if not k.startswith(("QUORVEL_", "TESSRA_", "ZORVIC_"))}
        env["HOME"] = cls.home
        if password is not None:
            env["TESSRA_ADMIN_PASSWORD"] = password
        if cls.hub.key_path:    # a keyed hub: the client's chip library seals with its key
            env["QUORVEL_ETHER_KEY_FILE"] = cls.hub.key_path
        return env

    @classmethod
    def argv(cls, args, timeout):
        return [harness.program("tessra-admin"), "--ether", cls.hub.address, "--station", str(CLIENT),
                "--sf", "7", "--bw", "500", "--timeout", str(timeout)] + list(args)

    @classmethod
    def launch(cls, args, password=None, timeout=10):
        """A started run: (process, its standard output, its standard error)."""
        out, err = harness.Text(), harness.Text()
        return cls.sandbox.spawn(cls.argv(args, timeout), cls.env(password), out, err), out, err

    @classmethod
    def finish(cls, run, timeout):
        """(exit status, standard output, standard error) once the run has ended."""
        p, out, err = run
        status = p.wait(timeout)
        harness.wait_for(lambda: out.closed and err.closed, what="the end of the client's output")
        cls.outputs.append(out.text + err.text)
        return status, out.text, err.text

    def run_admin(self, args, password=ADMIN_PASSWORD, timeout=10):
        """(exit status, JSON objects on stdout, stderr) of one run."""
        status, out, err = self.finish(self.launch(args, password, timeout), timeout + 20)
        return status, [json.loads(line) for line in out.splitlines()], err

    def one(self, args, password=ADMIN_PASSWORD):
        status, lines, err = self.run_admin(["-r", self.key[:8]] + list(args), password)
        self.assertEqual(status, EXIT_OK, err)
        self.assertEqual(len(lines), 1, lines)
        self.assertEqual(lines[0]["repeater"], self.key)
        return lines[0]

    def own_key(self):
        with open(os.path.join(self.state, "identity"), "rb") as f:
            return f.read()[64:96].hex()

    def test_advert_through_the_relay(self):
        ours = [a for a in self.adverts if a["key"] == self.key]
        self.assertEqual(len(ours), 1, self.adverts)
        self.assertEqual(ours[0]["name"], "Target")
        self.assertEqual(ours[0]["route"], "flood")
        self.assertEqual(ours[0]["hops"], 1)
        self.assertEqual(ours[0]["path"], self.relay.public_key[:2].lower())
        st = os.stat(self.state)
        self.assertEqual(st.st_mode & 0o777, 0o700)
        for name in ("identity", "repeaters"):
            self.assertEqual(os.stat(os.path.join(self.state, name)).st_mode & 0o777, 0o600, name)

    def target_knows_our_path(self, frame):
        """Whether the target knew our path when it received `frame` (None if
        it never did): it learns it from our returned paths and forgets it on
        a flood login it answers. On a loaded host a returned path can be
        lost, or a late answer can make the client flood a retry."""
        events = self.hub.events()
        copies = {}  # relay transmission id -> our frame
        for e in events:
            if e["ev"] == "tx" and e["from"] == CLIENT:
                f = harness.tx_frame(e)
                for r in events:
                    if r["ev"] == "tx" and r["from"] == RELAY and r["id"] > e["id"] \
                            and harness.tx_frame(r).payload == f.payload:
                        copies[r["id"]] = f
                        break
        knows = False
        for i, e in enumerate(events):
            if not (e["ev"] == "rx" and e["to"] == TARGET and e["outcome"] == "received" and e["id"] in copies):
                continue
            f = copies[e["id"]]
            if f.payload == frame.payload:
                return knows
            if f.ptype == frames.PATH:
                knows = True
            elif f.ptype == frames.ANON_REQUEST and f.is_flood:
                # a login it answers: its returned path comes before anything more of ours
                for later in events[i + 1:]:
                    if later["ev"] == "tx" and later["from"] == CLIENT:
                        break
                    if later["ev"] == "tx" and later["from"] == TARGET and harness.tx_frame(later).ptype == frames.PATH:
                        knows = False
                        break
        return None

    def test_requests(self):
        pw_file = os.path.join(self.sandbox.subdir("secret"), "password")  # outside what is searched below
        with open(pw_file, "w") as f:
            f.write(ADMIN_PASSWORD + "\n")
        login = self.one(["--password-file", pw_file, "login"], password=None)
        self.assertEqual((login["admin"], login["permissions"], login["role"]), (True, 3, "admin"))
        self.assertEqual(len(login["raw"]), 26)

        harness.wait_quiet(self.hub)  # our returned path has reached the target
        since = len(self.hub.events())
        status = self.one(["status"])
        self.assertEqual(len(status["raw"]), 120)
        self.assertEqual(status["batt_milli_volts"], 4200)
        self.assertGreaterEqual(status["n_packets_recv"], 1)
        # The request goes direct along the path learnt at login; the answer
        # is direct when the target knows our path (the trace tells).
        sent = [harness.tx_frame(e) for e in self.hub.transmissions(since, CLIENT)]
        requests = [f for f in sent if f and f.ptype == frames.REQUEST]
        self.assertEqual((requests[0].route, requests[0].path.hex()), (frames.ROUTE_DIRECT, self.relay.hash))
        knows = self.target_knows_our_path(requests[0])
        if knows is not None:
            self.assertEqual(status["route"], "direct" if knows else "flood")

        tele = self.one(["telemetry"])
        self.assertEqual(tele["records"], [{"channel": 1, "type": 116, "name": "voltage", "value": 4.19}])
        self.assertTrue(tele["raw"].endswith("017401a3"), tele)

        nb = self.one(["--count", "1", "--order", "strongest", "--prefix-len", "4", "neighbours"])
        self.assertEqual(nb["neighbours_count"], 1)  # the relay
        self.assertEqual(nb["results_count"], 1)
        self.assertEqual(nb["neighbours"][0]["key_prefix"], self.relay.public_key[:8].lower())
        nb = self.one(["--offset", "1", "neighbours"])
        self.assertEqual((nb["neighbours_count"], nb["results_count"], nb["neighbours"]), (1, 0, []))

        acl = self.one(["acl"])
        self.assertIn({"key_prefix": self.own_key()[:12], "permissions": 3}, acl["entries"])

        owner = self.one(["owner"])
        self.assertEqual((owner["version"], owner["name"], owner["owner"]), (self.version, "Target", "Ann"))

    def test_text_commands(self):
        since = len(self.hub.events())
        ver = self.one(["cmd", "ver"])
        self.assertEqual((ver["result"], ver["acknowledged"]), ("replied", True))
        # One attempt, unless a frame of the exchange was lost on the way (a
        # node on a loaded host can be slow back to receiving after its own
        # frame): the trace shows each loss, and each may cost an attempt.
        losses = [e for e in self.hub.events()[since:]
                  if e["ev"] == "rx" and e["outcome"] not in ("received", "no_link")]
        self.assertLessEqual(ver["attempts"], 1 + len(losses), losses)
        self.assertTrue(ver["reply"].startswith(self.version), ver)
        name = self.one(["cmd", "get", "name"])
        self.assertEqual(name["reply"], "> Target")

    def test_console_and_no_password_in_the_process(self):
        run = self.launch(["-r", self.key[:8], "console"], password=ADMIN_PASSWORD)
        p, text, _err = run
        try:
            harness.wait_for(lambda: text.text.count("\n") >= 1, timeout=30, what="the login line")
            for part in ("cmdline", "environ"):
                with open("/proc/%d/%s" % (p.pid, part), "rb") as f:
                    self.assertNotIn(ADMIN_PASSWORD.encode(), f.read(), part)
            p.stdin.write(b"ver\nget name\n")
            p.stdin.flush()
            harness.wait_for(lambda: text.text.count("\n") >= 3, timeout=45, what="two command replies")
            p.stdin.close()
            status, stdout, err = self.finish(run, 15)
            self.assertEqual(status, EXIT_OK, err)
        finally:
            if p.poll() is None:
                p.kill()
        out = [json.loads(line) for line in stdout.splitlines()]
        self.assertEqual([o["action"] for o in out], ["login", "cmd", "cmd"])
        self.assertTrue(out[1]["reply"].startswith(self.version))
        self.assertEqual(out[2]["reply"], "> Target")

    def test_password_prompt_on_the_terminal_is_not_echoed(self):
        pid, fd = pty.fork()
        if pid == 0:  # the child: the pty is its controlling terminal
            argv = self.argv(["-r", self.key[:8], "login"], 10)
            os.execve(argv[0], argv, self.env(None))
        seen = self._until(fd, b"Password: ")
        os.write(fd, (ADMIN_PASSWORD + "\n").encode())
        seen += self._until(fd, b"}", timeout=30)
        status = self._reap(pid, 30)
        os.close(fd)
        self.outputs.append(seen.decode("latin-1"))
        self.assertEqual(os.waitstatus_to_exitcode(status), EXIT_OK, seen)
        self.assertIn(b'"action":"login"', seen)
        self.assertNotIn(ADMIN_PASSWORD.encode(), seen)

    @staticmethod
    def _reap(pid, timeout):
        """The child's wait status; killed if still running after `timeout` s."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return status
            time.sleep(0.05)
        os.kill(pid, 9)
        return os.waitpid(pid, 0)[1]

    @staticmethod
    def _until(fd, marker, timeout=15):
        """What the terminal shows until `marker` (or its end)."""
        got = b""
        end = time.monotonic() + timeout
        while marker not in got and time.monotonic() < end:
            r, _, _ = select.select([fd], [], [], 0.1)
            if r:
                try:
                    data = os.read(fd, 4096)
                except OSError:  # the child has gone
                    break
                if not data:
                    break
                got += data
        return got

    def test_anonymous_queries_go_direct_through_the_relay(self):
        clock = self.one(["clock"], password=None)
        self.assertEqual((clock["hops"], clock["forwarding"]), (1, True))
        self.assertLess(abs(clock["clock"] - time.time()), 30)
        regions = self.one(["regions"], password=None)
        self.assertEqual(regions["regions"], ["*"])
        owner = self.one(["anon-owner"], password=None)
        self.assertEqual((owner["name"], owner["owner"]), ("Target", "Ann"))

    def test_exit_statuses(self):
        # Runs that must time out get a short bound; the guest login must be
        # answered, so its bound leaves room for a slow machine.
        cases = [
            ("malformed key", ["-r", "12zz", "status"], ADMIN_PASSWORD, 3, EXIT_USAGE, "malformed repeater key"),
            ("password argument", ["-r", self.key, "--password", ADMIN_PASSWORD, "status"], None, 3, EXIT_USAGE,
             "process list"),
            ("wrong password", ["-r", self.key, "status"], "wrong", 3, EXIT_TIMEOUT, "wrong password"),
            ("nobody there", ["-r", "ab" * 32, "status"], ADMIN_PASSWORD, 3, EXIT_TIMEOUT, "no answer"),
            ("guest command", ["-r", self.key, "cmd", "ver"], GUEST_PASSWORD, 10, EXIT_REFUSED, "administrators"),
        ]
        for name, args, password, timeout, want, message in cases:
            with self.subTest(name):
                status, lines, err = self.run_admin(args, password, timeout=timeout)
                self.assertEqual(status, want, err)
                self.assertEqual(lines, [])
                self.assertIn(message, err)
        # The guest login made this client a guest: log in as admin again.
        self.one(["login"])

    @classmethod
    def tearDownClass(cls):
        try:
            seen = "".join(cls.outputs)
            for root, _dirs, files in os.walk(cls.home):
                for f in files:
                    with open(os.path.join(root, f), "rb") as fh:
                        seen += fh.read().decode("latin-1")
            assert ADMIN_PASSWORD not in seen and GUEST_PASSWORD not in seen, "a password shows"
        finally:
            super().tearDownClass()


if __name__ == "__main__":
    harness.main()
