#!/usr/bin/python3
"""The repeater's timers at their real values, on a virtual-time hub as fast
as the processes go: the advert intervals of a fresh node over two virtual
days, temporary radio parameters and their return minutes later, and the
access-list save 5 s after a login. The clock stops at set instants for
every console command and for the peer's login, so each runs at a known
instant."""
import threading

import faultkit
import harness
from peer import client, frames, station

S = 1000000  # µs
MINUTE, HOUR = 60 * S, 3600 * S
NODE, PEER = 1, 2
START = 20 * S  # the clock's first stop: the node's start-up advert (16 s after it began) is out
ADVERT_DELAY = 1500000  # "advert.zerohop" sends 1.5 s after the command
SLACK = 5000  # µs a timer may fire late: whole milliseconds and the work before it

PREFS_RADIO = (869618, 500000, 7, 5)  # fast_prefs: kHz, bandwidth in Hz, spreading factor, coding rate
TEMP_RADIO = (869525, 250000, 9, 5)
TEMP_COMMAND = "tempradio 869.525,250,9,5,5"
SWITCH, REVERT = 2 * S, 5 * MINUTE + 2 * S  # after the command
# Zero-hop adverts on the air around the switch and the return (each off the
# air before the next change), and the radio they must show.
PROBES = [(SWITCH - 200000, PREFS_RADIO), (SWITCH + 200000, TEMP_RADIO),
          (REVERT - 500000, TEMP_RADIO), (REVERT + 200000, PREFS_RADIO)]

PASSWORD = "sesame"
SAVE_DELAY = 5 * S


def radio(tx):
    return round(tx["freq"] / 1000), tx["bw"], tx["sf"], tx["cr"]


def counters(hub):
    return {w[0]: int(w[1]) for w in (ln.split() for ln in hub.control("counters").splitlines()) if len(w) == 2}


class Timers(harness.TestCase):
    def start(self, prefs=None, stop=START, timeout=30):
        """A hub at full speed and one node on it; the clock held at `stop`."""
        self.hub = self.sandbox.hub(extra_args=["--virtual-time", "--seed", "9", "--speed", "max"])
        self.hub.control("at %d" % stop)
        self.node = self.sandbox.node(NODE, hub=self.hub, prefs=prefs)
        self.node.wait_ready()
        self.wait_held(stop, timeout)

    def wait_held(self, instant, timeout=30):
        """Waits until the clock holds at `instant`: everything before it has run."""
        harness.wait_for(lambda: self.hub.control("clock").split()[:3] == ["clock", str(instant), "held"],
                         timeout=timeout, what="the clock held at %d us" % instant,
                         seen=lambda: self.hub.control("clock"))

    def go_on(self, until=None):
        """Releases the clock; with `until`, it stops there again."""
        if until is not None:
            self.assertEqual(self.hub.control("at %d" % until), "ok\n")
        self.assertEqual(self.hub.control("release"), "ok\n")
        if until is not None:
            self.wait_held(until)

    def stop_with_the_node_at(self, instant):
        """Stops the clock at `instant`: a console command then runs the node
        there, even when its own clock lags (it had nothing due since)."""
        self.go_on(instant)

    def command(self, text):
        """A console command at the held instant; returns once the node is idle again."""
        reply = self.node.console.request(text)
        harness.wait_for(lambda: self.hub.control("idle %d" % NODE).startswith("idle %d yes" % NODE),
                         what="the node idle after %r" % text)
        return reply

    def adverts(self, since_vt=0):
        """(instant, frame) of the node's adverts from `since_vt`."""
        out = []
        for e in self.hub.transmissions(sender=NODE):
            f = harness.tx_frame(e)
            if e["vt"] >= since_vt and f is not None and f.ptype == frames.ADVERT:
                out.append((e, f))
        return out

    def wait_adverts(self, n, since_vt):
        def enough():
            got = self.adverts(since_vt)
            return got if len(got) >= n else None
        return harness.wait_for(enough, what="%d adverts of the node" % n)

    def test_advert_intervals_of_a_fresh_node(self):
        # No "/prefs.json": the defaults, 2 minutes and 47 hours. Two zero-hop
        # adverts after the flood advert, then the clock stops.
        self.start(prefs="", stop=47 * HOUR + 5 * MINUTE, timeout=600)
        got = self.adverts()
        for e, f in got:
            self.assertEqual(f.path_len, 0, e["vt"])
            self.assertIn(f.route, (frames.ROUTE_DIRECT, frames.ROUTE_FLOOD), e["vt"])
        first, rest = got[0], got[1:]
        self.assertEqual(first[1].route, frames.ROUTE_DIRECT, "the start-up advert is zero-hop")
        # It goes 16 s after the node began, which is about 1 s after its start.
        began = first[0]["vt"] - 16 * S
        self.assertTrue(S <= began < 2 * S, began)
        floods = [e["vt"] for e, f in rest if f.route == frames.ROUTE_FLOOD]
        self.assertEqual(len(floods), 1, floods)
        self.assertAlmostEqual(floods[0] - began, 47 * HOUR, delta=50000)
        # Zero-hop adverts 2 minutes after the node began, then 2 minutes
        # after the last advert of either kind: the flood restarts the interval.
        last = began
        for e, f in rest:
            vt = e["vt"]
            if f.route == frames.ROUTE_FLOOD:
                self.assertLessEqual(vt - last, 2 * MINUTE + SLACK, "a zero-hop advert was due before the flood")
            else:
                self.assertTrue(-SLACK <= vt - last - 2 * MINUTE <= SLACK, "zero-hop advert at %d, %d after the last"
                                % (vt, vt - last))
            last = vt
        self.assertEqual(len([e for e, _ in rest if e["vt"] > floods[0]]), 2)

    def test_temporary_radio_parameters_return_after_the_minutes(self):
        self.start()
        t0 = START + S
        steps = [(t0, TEMP_COMMAND)] + [(t0 + at - ADVERT_DELAY, "advert.zerohop") for at, _ in PROBES]
        replies = []
        for instant, text in steps:
            self.stop_with_the_node_at(instant)
            replies.append(self.command(text))
        self.go_on()
        self.assertEqual(replies, ["OK - temp params for 5 mins"] + ["OK - zerohop advert sent"] * len(PROBES))

        sent = self.wait_adverts(len(PROBES), t0)
        self.assertEqual(len(sent), len(PROBES))
        for (at, want), (e, _) in zip(PROBES, sent):
            with self.subTest(at=at):
                self.assertAlmostEqual(e["vt"] - t0, at, delta=SLACK)
                self.assertEqual(radio(e), want)

    def test_access_list_saved_five_seconds_after_a_login(self):
        self.start(prefs=harness.fast_prefs("N1", **{"pass": '"%s"' % PASSWORD}))
        peer = station.Station(self.hub.port, PEER, station.Modulation(bw=500.0, sf=7))
        self.addCleanup(peer.close)
        c = client.Client(peer, bytes.fromhex(self.node.public_key))
        replies = []
        before = counters(self.hub)["tx"]
        login = threading.Thread(target=lambda: replies.append(c.login(PASSWORD)), daemon=True)
        login.start()
        # Its frame goes out at START, the held instant (the hub counts it at
        # once; the trace shows it when the clock has left the instant).
        harness.wait_for(lambda: counters(self.hub)["tx"] > before, what="the login on the air")
        self.go_on(START + S)
        self.assertEqual([e["vt"] for e in self.hub.transmissions(sender=PEER)], [START])
        heard = self.hub.wait_event(lambda e: e["ev"] == "rx" and e["from"] == PEER and e["to"] == NODE,
                                    what="the node's reception of the login")
        self.assertEqual(heard["outcome"], "received")
        login.join(10)
        self.assertIsNotNone(replies and replies[0], "no login reply")
        self.assertEqual(replies[0].data[6:8], b"\x01\x03")  # administrator

        for after, on_file in ((SAVE_DELAY - 20000, False), (SAVE_DELAY + 20000, True)):
            with self.subTest(after=after):
                self.go_on(heard["vt"] + after)
                saved = faultkit.read_or_none(self.node, "/s_contacts")
                self.assertEqual(saved is not None, on_file)
        self.assertEqual(faultkit.contact_keys(saved or b""), [c.pub])


if __name__ == "__main__":
    harness.main()
