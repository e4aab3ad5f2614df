"""A target repeater that test peers reach through one relay repeater: the
peers hear only the relay. Built on the system-test harness."""
import struct

import harness
from peer import client, frames, station

TARGET, RELAY = 1, 2
FIRST_PEER = 10
LAST_PEER = 29
ADMIN_PASSWORD, GUEST_PASSWORD = "sesame", "visitor"
VERSION = "v1.17.1"


def topology():
    """The target never hears the peers. The peers hear it, but only to know
    when the air is busy (a frame that meets another at the relay is lost)."""
    return "".join("link %d %d cut\n" % (p, TARGET) for p in range(FIRST_PEER, LAST_PEER + 1))


def prefs(name):
    return harness.fast_prefs(name, **{"pass": '"%s"' % ADMIN_PASSWORD, "guest": '"%s"' % GUEST_PASSWORD,
                                       "owner": '"Ann"'})


class RelayMeshCase(harness.SharedMeshCase):
    """One mesh per test class; every case gets fresh clients."""
    # The target's packet log from its start (before its first frame), for
    # the sends it abandoned.
    target_log = False

    @classmethod
    def setUpMesh(cls):
        cls.hub = cls.sandbox.hub(topology=topology())
        started = cls.target_started = cls.hub.node_time()
        cls.target = cls.sandbox.node(TARGET, cls.hub, prefs=prefs("Target"), name="Target")
        cls.relay = cls.sandbox.node(RELAY, cls.hub, prefs=prefs("Relay"), name="Relay")
        for n in (cls.target, cls.relay):
            n.wait_ready()
        if cls.target_log:
            cls.target.console.request("log start")
        cls.target_pub = bytes.fromhex(cls.target.public_key)
        cls.relay_pub = bytes.fromhex(cls.relay.public_key)
        cls.modulation = station.Modulation(bw=500.0, sf=7)
        cls.stations = []
        cls.next_station = FIRST_PEER
        # Peers must not meet the nodes' start-up adverts on the air.
        harness.wait_quiet_after_startup(cls.hub, [cls.target, cls.relay], started)
        # Their start-up adverts may have met: the target hears the relay alone.
        harness.make_neighbour(cls.hub, cls.relay, cls.target)

    @classmethod
    def tearDownClass(cls):
        for s in cls.stations:
            s.close()
        super().tearDownClass()

    @classmethod
    def new_station(cls, station_id=None):
        if station_id is None:
            assert cls.next_station <= LAST_PEER, "out of peer stations"
            station_id = cls.next_station
            cls.next_station += 1
        s = station.Station(cls.hub.port, station_id, cls.modulation, deaf_to=[TARGET])
        cls.stations.append(s)
        return s

    def new_client(self, on=None, keys=None):
        """A client of the target on its own station, or sharing `on`'s (so
        the order of what they hear is the order it came)."""
        return client.Client(on.station if on else self.new_station(), self.target_pub, keys,
                             lost=lambda f: not self.reached_target(f))

    @property
    def via_relay(self):
        """The direct route to the target: through the relay."""
        return (0x01, self.relay_pub[:1])

    def logged_in(self, password=ADMIN_PASSWORD, on=None, keys=None):
        """A client logged in by flood that has learnt and returned the path."""
        c = self.new_client(on, keys)
        r = c.login(password)
        self.assertIsNotNone(r, "no login reply")
        self.assertEqual(r.frame.ptype, frames.PATH, "a flood login is answered with a returned path")
        since = len(self.hub.events())
        c.adopt(r)
        # A loaded host can lose it like any frame (see reached_target), and
        # it gets no answer: said once more when the trace shows it lost.
        if not self.delivered(c.sent[-1], since):
            c.adopt(r)
        # The node learns the path from a datagram that gets no answer; a
        # request it answers direct shows the path arrived.
        got = c.request(7)
        self.assertIsNotNone(got)
        self.assertEqual(got.frame.route, frames.ROUTE_DIRECT)
        return c

    def reached_target(self, frame, since=0):
        """Whether the target received the relay's copy of `frame` (sent by a
        peer). On a loaded host a node can be slow back to receiving after
        its own frame, or see back-to-back frames overlap."""
        ids = {e["id"] for e in self.hub.transmissions(since, RELAY) if harness.tx_frame(e).payload == frame.payload}
        return any(e["ev"] == "rx" and e["id"] in ids and e["to"] == TARGET and e["outcome"] == "received"
                   for e in self.hub.events()[since:])

    def delivered(self, frame, since, timeout=1.0):
        """Whether the relay's copy of `frame` reached the target, once the
        target has reported on it; False when the relay sent none."""
        def outcomes():
            ids = {e["id"] for e in self.hub.transmissions(since, RELAY) if harness.tx_frame(e).payload == frame.payload}
            return [e["outcome"] for e in self.hub.events()[since:] if e["ev"] == "rx" and e["id"] in ids and e["to"] == TARGET]
        try:
            return "received" in harness.wait_for(outcomes, timeout, "the target's outcome of the relayed frame")
        except harness.WaitTimeout:
            return False

    def assertSilentFor(self, quiet, marker):
        """`marker()` must get its answer; `quiet` (a client on the same
        station) must by then have heard nothing addressed to it."""
        self.assertIsNotNone(marker(), "the marker got no answer")
        heard = quiet.collect(lambda rs: False, 0.0)
        self.assertEqual([r for r in heard if r.kind != "ack"], [])
        return heard


def u32(b, i):
    return struct.unpack_from("<I", b, i)[0]
