"""What the crash, fault and console-abuse tests share on top of harness.py:
a traffic station that floods well-formed frames and finds a node's relays
of them in the hub's trace, a sandbox whose nodes run under a file-size
limit, and readers of the node's files in their stored formats."""
import os
import random
import re
import resource
import signal
import socket
import struct
import subprocess

import harness
from peer import frames, station

FAST = station.Modulation(bw=500.0, sf=7)


class Traffic:
    """A station without a chip that puts flood frames on the air: peer
    datagrams for nobody on the mesh, so a repeater relays each once."""

    def __init__(self, hub, station_id, seed=1):
        self.hub = hub
        self.station = station.Station(hub.port, station_id, FAST)
        self._rng = random.Random(seed)

    def close(self):
        self.station.close()

    def flood(self):
        """Sends one frame; returns its payload (hex, as the trace shows it)."""
        # Destination and source hashes 0x00 are no node's (start-up never
        # keeps a key whose first byte is 0x00).
        payload = b"\0\0" + self._rng.randbytes(18)
        # once the channel is free, without waiting for the relay
        self.station.send(frames.Frame(frames.ROUTE_FLOOD, frames.TEXT, 0, b"", payload), polite=True,
                          relay_timeout=0)
        return payload.hex()

    def send_raw(self, raw):
        """A frame of arbitrary bytes on the air (the hub checks only the
        modulation and length)."""
        self.station._seq += 1
        msg = (self.station._header(station.TX) + struct.pack("<I", self.station._seq) + FAST.block()
               + bytes([len(raw)]) + raw)
        self.station._sock.sendto(msg, self.station.hub)


def relayed_payloads(hub, node, since=0):
    """Payloads (hex) of the frames `node` has put on the air since trace index `since`."""
    out = set()
    for e in hub.transmissions(since, node.station):
        f = harness.tx_frame(e)
        if f is not None:
            out.add(f.payload.hex())
    return out


def wait_relayed(hub, node, payload, since=0, timeout=harness.WAIT):
    return harness.wait_for(lambda: payload in relayed_payloads(hub, node, since), timeout,
                            "station %d to relay %s" % (node.station, payload[:12]))


def counters(hub):
    """The hub's `counters` as a dict."""
    text = hub.control("counters")
    return {k: int(v) for k, v in re.findall(r"^(\w+) (-?\d+)$", text, re.M)}


def station_address(hub, station_id):
    """(ip, port) the hub knows a station at, or None."""
    m = re.search(r"^station %d ([\d.]+):(\d+) " % station_id, hub.control("list"), re.M)
    return (m.group(1), int(m.group(2))) if m else None


def send_udp(address, datagrams):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        for d in datagrams:
            s.sendto(d, address)
    finally:
        s.close()


class LimitedSandbox(harness.Sandbox):
    """Children started while `file_limit` is set (bytes) run under that
    RLIMIT_FSIZE with SIGXFSZ ignored, so a write past it fails with EFBIG
    instead of killing the process: a disk that refuses writes."""
    file_limit = None

    def spawn(self, argv, env, out, err=None):
        limit = self.file_limit
        if limit is None:
            return super().spawn(argv, env, out, err)

        def limited():
            harness._die_with_parent()
            # the hard limit stays, so the test can lift the soft one later (prlimit)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, resource.getrlimit(resource.RLIMIT_FSIZE)[1]))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        # restore_signals would put SIGXFSZ back to its default
        p = subprocess.Popen(argv, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE if err is not None else subprocess.DEVNULL,
                             preexec_fn=limited, restore_signals=False, cwd=self.dir)
        if out is not None:
            harness.Reader(lambda: os.read(p.stdout.fileno(), 65536), out.feed)
        if err is not None:
            harness.Reader(lambda: os.read(p.stderr.fileno(), 65536), err.feed)
        self._procs.append(p)
        return p


def admin_prefs(admin):
    """Fast radio settings with an admin password and the guest password "g0"."""
    return harness.fast_prefs("N0", **{"pass": '"%s"' % admin, "guest": '"g0"'})


def leftovers(node):
    """Temporary files of saves that never finished, relative to the root."""
    return sorted(os.path.relpath(os.path.join(d, f), node.root)
                  for d, _, fs in os.walk(node.root) for f in fs if f.endswith(".tmp"))


# The node's files in their stored formats. Each reader raises ValueError
# for a file that is not whole.

def prefs_texts(data):
    """name, pass and guest of a "/prefs.json" as the node writes it: one
    line, braces balanced, nothing after the last one."""
    text = data.decode("latin-1")
    if not text.startswith("{") or not text.endswith("}") or text.count("{") != text.count("}"):
        raise ValueError("prefs file not whole: %r" % text[-40:])
    out = {}
    for key in ("name", "pass", "guest"):
        m = re.search(r'[{,]%s:"((?:[^"\\]|\\.)*)"' % key, text)
        if not m:
            raise ValueError("prefs file without %s" % key)
        out[key] = m.group(1)
    return out


REGION_RECORD = 164


def region_names(data):
    """Names of a "/regions2", in table order."""
    if len(data) < 10 or (len(data) - 10) % REGION_RECORD:
        raise ValueError("regions file of %d bytes" % len(data))
    names = []
    for i in range(10, len(data), REGION_RECORD):
        names.append(data[i + 4:i + 35].split(b"\0")[0].decode("latin-1"))
    return names


CONTACT_RECORD = 136


def contact_keys(data):
    """Public keys of a "/s_contacts", in list order."""
    if len(data) % CONTACT_RECORD:
        raise ValueError("access list of %d bytes" % len(data))
    return [data[i:i + 32] for i in range(0, len(data), CONTACT_RECORD)]


def read_or_none(node, path):
    try:
        return node.read_file(path)
    except FileNotFoundError:
        return None
