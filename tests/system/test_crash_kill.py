#!/usr/bin/python3
"""Saves that survive kill -9: killed at seeded moments of a stream of
saving commands, every file of the node holds either its old or its new
content, and the node starts again from it."""
import os
import random
import struct
import threading
import time

import faultkit
import harness
from peer import client, crypto

SEED = 14
ROUNDS = 7           # kills a moment after a command of a stream goes out
ACL_ROUNDS = 3       # kills aimed at the deferred access-list save
KILL_WITHIN = 0.008  # s after a command: while the node runs it and saves
ACL_KILL_WITHIN = 0.02  # s after the access-list save falls due: it starts a few ms late
ACL_SAVE_DELAY = 5.0  # the node saves the access list this long after an admin login
MAX_REGIONS = 6
ASK_TIMEOUT = 5.0


class Stream:
    """Saving commands for one node run. Commands go one at a time, so at a
    kill at most one is in flight: each file then holds the content after
    the last answered command or after the one in flight."""

    def __init__(self, hub, node, station, rng, state):
        self.hub, self.node, self.station, self.rng, self.s = hub, node, station, rng, state
        self.killed = threading.Event()
        self.pending = {}  # file -> content the command in flight may leave
        self.kill_at_command = None  # count down: the command that is cut short

    def kill(self):
        self.killed.set()
        self.node.proc.kill()

    def ask(self, command):
        """The reply, or None once the node has been killed."""
        con = self.node.console
        rid = self.rng.randrange(1, 256)
        con.send(con.frame(rid, command))
        if self.kill_at_command is not None:
            self.kill_at_command -= 1
            if self.kill_at_command < 0:
                time.sleep(self.rng.uniform(0, KILL_WITHIN))
                self.kill()
                return None
        end = time.monotonic() + ASK_TIMEOUT
        while not self.killed.is_set():
            try:
                return con.wait_frame(rid, 0.05)
            except harness.WaitTimeout:
                if time.monotonic() > end:
                    raise
        return None

    def step(self, logins=True):
        """One saving command; `pending` keeps what it may leave on file
        when it is cut short. Another login would put off a pending
        access-list save."""
        s, rng = self.s, self.rng
        self.pending = {}
        k = rng.randrange(100 if logins else 85)
        n = s["n"] = s["n"] + 1
        if k < 20:
            self.prefs_command("set name N%d" % n, name="N%d" % n)
        elif k < 35:
            self.prefs_command("password a%d" % n, **{"pass": "a%d" % n})
        elif k < 50:
            self.prefs_command("set guest.password g%d" % n, guest="g%d" % n)
        elif k < 75:
            regions = list(s["live_regions"])
            if len(regions) >= MAX_REGIONS:
                victim = regions.pop(0)
                if self.ask("region remove %s" % victim) is None:
                    return
            else:
                regions.append("r%d" % n)
                if self.ask("region put r%d" % n) is None:
                    return
            s["live_regions"] = regions
            # "region save" also saves the preferences (unchanged texts)
            self.pending = {"regions": regions}
            if self.ask("region save") is not None:
                s["regions"] = regions
        elif k < 85:
            keys = crypto.key_pair_where(lambda b: b not in crypto.RESERVED_HASHES)
            self.pending = {"identity": keys.pub + keys.prv}
            if self.ask("set prv.key " + keys.prv.hex()) is not None:
                s["identity"] = keys.pub + keys.prv
        else:
            self.login()

    def prefs_command(self, command, **change):
        new = dict(self.s["prefs"], **change)
        self.pending = {"prefs": new}
        if self.ask(command) is not None:
            self.s["prefs"] = new

    def login(self):
        """An admin login from a new client; returns the wall-clock time at
        which the node took it in (its record is saved 5 s later)."""
        c = client.Client(self.station, self.s["node_pub"])
        self.s["admins"].append(c.pub)
        since = len(self.hub.events())
        c.send_anon(struct.pack("<I", c.next_ts()) + self.s["prefs"]["pass"].encode())
        end = time.monotonic() + ASK_TIMEOUT
        while not self.killed.is_set() and time.monotonic() < end:
            if c.wait(lambda r: r.kind == "response", 0.05):
                # the node took the login in when its chip reported the frame
                e = self.hub.wait_event(lambda e: e["ev"] == "rx" and e["to"] == self.node.station
                                        and e["from"] == self.station.id and e["outcome"] == "received",
                                        since=since)
                return e["t"]
        return None


class CrashSaves(harness.TestCase):
    def check_files(self, node, s, pending):
        """Each file loads and holds the old content or that of the command
        in flight; `s` becomes what is on file."""
        texts = faultkit.prefs_texts(node.read_file("/prefs.json"))
        allowed = [s["prefs"]] + ([pending["prefs"]] if "prefs" in pending else [])
        self.assertIn(texts, allowed)
        s["prefs"] = texts

        data = faultkit.read_or_none(node, "/regions2")
        names = faultkit.region_names(data) if data is not None else []
        allowed = [s["regions"]] + ([pending["regions"]] if "regions" in pending else [])
        self.assertIn(names, allowed)
        s["regions"] = s["live_regions"] = names

        ident = node.read_file("/identity/_main.id")
        allowed = [s["identity"]] + ([pending["identity"]] if "identity" in pending else [])
        self.assertIn(ident, allowed)
        s["identity"] = ident

        data = faultkit.read_or_none(node, "/s_contacts")
        keys = faultkit.contact_keys(data) if data is not None else []
        old = s["contacts"]
        self.assertEqual(keys[:len(old)], old, "saved records lost")
        self.assertEqual(len(set(keys)), len(keys))
        for k in keys[len(old):]:
            self.assertIn(k, s["admins"])
        s["contacts"] = keys

    def check_loaded(self, node, s):
        """The restarted node runs with what is on file."""
        con = node.console
        self.assertEqual(node.public_key, s["identity"][:32].hex().upper())
        self.assertEqual(con.request("get name"), "> " + s["prefs"]["name"])
        self.assertEqual(con.request("get guest.password"), "> " + s["prefs"]["guest"])
        listed = con.request("region list allowed")
        self.assertEqual(listed, ",".join(["*"] + s["regions"]))

    def test_kill_at_seeded_moments_of_a_save_stream(self):
        rng = random.Random(SEED)
        hub = self.sandbox.hub()
        node = self.sandbox.node(1, hub, prefs=faultkit.admin_prefs("a0"))
        node.wait_ready()
        station = faultkit.Traffic(hub, 20).station
        self.addCleanup(station.close)
        s = {"n": 0, "prefs": faultkit.prefs_texts(node.read_file("/prefs.json")), "regions": [],
             "live_regions": [], "identity": node.read_file("/identity/_main.id"), "contacts": [], "admins": []}
        mid_save = {}  # temporary file -> kills that left it behind
        acl_kills = []
        seen = set()  # a temporary file stays until the next save of its file

        def stamp(t):
            return t, os.stat(os.path.join(node.root, t)).st_mtime_ns
        plan = ["random"] * ROUNDS + ["acl"] * ACL_ROUNDS
        rng.shuffle(plan)
        for i, kind in enumerate(plan):
            with self.subTest(round=i, kind=kind):
                if i:
                    node.start()
                    node.wait_ready()
                    self.check_loaded(node, s)
                s["node_pub"] = bytes.fromhex(node.public_key)
                stream = Stream(hub, node, station, rng, s)
                if kind == "acl":
                    heard = stream.login()
                    self.assertIsNotNone(heard, "no login reply")
                    at = heard + ACL_SAVE_DELAY + rng.uniform(0, ACL_KILL_WITHIN)
                    timer = threading.Timer(max(0.0, at - time.time()), stream.kill)
                    timer.start()
                    self.addCleanup(timer.cancel)
                    # Quiet before the save falls due, so that the node saves on time.
                    while not stream.killed.is_set() and time.time() < at - 0.2:
                        stream.step(logins=False)
                    timer.join()
                else:
                    stream.kill_at_command = rng.randrange(8)
                    while not stream.killed.is_set():
                        stream.step()
                node.proc.wait()
                cut = [t for t in faultkit.leftovers(node) if stamp(t) not in seen]
                seen.update(stamp(t) for t in cut)
                for t in cut:
                    mid_save[t] = mid_save.get(t, 0) + 1
                records = len(s["contacts"])
                self.check_files(node, s, stream.pending)
                if kind == "acl":
                    acl_kills.append("after" if len(s["contacts"]) > records else
                                     "within" if "s_contacts.tmp" in cut else "before")
        print("%d kills; cut short a save of: %s; access-list kills against its save: %s; %d records on file"
              % (len(plan), mid_save or "none", acl_kills, len(s["contacts"])))
        node.start()
        node.wait_ready()
        self.check_loaded(node, s)
        for d, _, fs in os.walk(node.root):
            for f in fs:
                mode = os.stat(os.path.join(d, f)).st_mode & 0o777
                self.assertEqual(mode & 0o077, 0, "%s has mode %o" % (f, mode))


if __name__ == "__main__":
    harness.main()
