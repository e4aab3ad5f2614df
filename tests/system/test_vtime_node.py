"""Repeater nodes on a hub in virtual time, as fast as they go: timers run at
their real values in virtual seconds, frames cross between chips on the
virtual clock, and a killed or stopped node is dropped while the other goes
on (a stopped one keeps its local link open: only its silence tells)."""
import os
import re
import signal
import unittest

import harness

ADVERT_US = 120 * 1000000  # adv_int 1: one zero-hop advert every 2 minutes


class VirtualTimeNodes(harness.TestCase):
    def test_advert_interval_in_virtual_seconds_and_killed_or_stopped_nodes_dropped(self):
        hub = self.sandbox.hub(extra_args=["--virtual-time", "--seed", "11", "--expect", "3",
                                           "--keepalive", "200"])
        a = self.sandbox.node(1, hub=hub, prefs=harness.fast_prefs("A", adv_int=1))
        b = self.sandbox.node(2, hub=hub)
        c = self.sandbox.node(3, hub=hub)
        for n in (a, b, c):
            n.wait_ready()
        self.assertIn("\nlocal_attached 3\n", hub.control("counters"))

        def adverts():
            tx = hub.transmissions(sender=1)
            return tx if len(tx) >= 5 else None
        tx = harness.wait_for(adverts, timeout=30, what="five adverts of A",
                              seen=lambda: str([e.get("vt") for e in hub.transmissions()]))
        # The first comes 16 s after start-up (which begins with a 1 s delay), then every 2 min.
        self.assertTrue(16000000 <= tx[0]["vt"] < 18000000, tx[0]["vt"])
        gaps = [b_["vt"] - a_["vt"] for a_, b_ in zip(tx[1:], tx[2:])]
        for g in gaps:
            self.assertAlmostEqual(g, ADVERT_US, delta=10000)
        # The other chip hears them on the same clock.
        harness.wait_for(lambda: [e for e in hub.events() if e["ev"] == "rx" and e["to"] == 2
                                  and e["outcome"] == "received"], what="B receiving A")

        b.stop()  # kill -9; at its hang-up if the clock waited for it, else after the silence bound
        drop = hub.wait_event(lambda e: e["ev"] == "drop" and e["station"] == 2, what="B dropped")
        hub.wait_event(lambda e: e["ev"] == "tx" and e["from"] == 1 and e["vt"] > drop["vt"] + ADVERT_US,
                       what="A going on after the drop")

        # Stopped, it keeps its link open: only its silence tells.
        os.kill(c.proc.pid, signal.SIGSTOP)
        self.addCleanup(lambda: c.proc.poll() is None and os.kill(c.proc.pid, signal.SIGCONT))
        drop = hub.wait_event(lambda e: e["ev"] == "drop" and e["station"] == 3, what="C dropped")
        harness.wait_for(lambda: re.search(r"station 3 silent for \d+ ms at virtual", hub.errors.text),
                         what="C dropped for its silence", seen=lambda: hub.errors.text)
        hub.wait_event(lambda e: e["ev"] == "tx" and e["from"] == 1 and e["vt"] > drop["vt"] + ADVERT_US,
                       what="A going on after C's drop")


if __name__ == "__main__":
    unittest.main()
