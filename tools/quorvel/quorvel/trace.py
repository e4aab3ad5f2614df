"""The hub's JSON trace: read as a stream, or followed while a mesh runs.

Three versions are read. Version 1 has no format line and writes an rx line
for every registered receiver of every frame; version 2 opens each hub
session with a format event, lists the receivers a frame was delivered to
in the transmission's "near" and only counts the others in its "far";
version 3 also holds the receivers' outcomes in "near" when they came in
time. Readers here get those as rx events of their own, right after their
transmission, marked "folded" (they have no line of their own)."""
import collections
import itertools
import json
import threading
import time

from .grid import THRESHOLD

WINDOW = 20000          # events the follower keeps in memory; older ones are read from disk
CHUNK = 4 << 20         # bytes read at once, so a long backlog is taken in bounded steps
FAR_BELOW_DB = 10.0     # the hub does not send a frame this far below the threshold
# The outcome codes of a record's receivers.
CODES = {"r": "received", "c": "collision", "b": "below_sensitivity", "o": "other_channel",
         "n": "not_listening", "t": "transmitting"}


def parse(line):
    """The event of one complete line, or None: blank, not JSON, or a
    transmission or outcome without the fields every reader relies on."""
    if not line.strip():
        return None
    try:
        e = json.loads(line)
    except ValueError:
        return None
    if not isinstance(e, dict) or not isinstance(e.get("t", 0.0), (int, float)) \
            or not isinstance(e.get("vt", 0), (int, float)):
        return None
    ev = e.get("ev")
    if ev == "tx":
        try:
            bytes.fromhex(e["hex"])
        except (KeyError, TypeError, ValueError):
            return None
        return e if isinstance(e.get("id"), int) else None
    if ev == "rx":
        return e if isinstance(e.get("id"), int) and "to" in e else None
    if ev == "format":
        return e if isinstance(e.get("version", 2), int) else None
    return e


def folded(e):
    """The rx events of the outcomes a transmission's record holds, as the
    hub would have written them: at the frame's end unless an entry says
    how many µs after its start."""
    out = []
    if e.get("ev") != "tx":
        return out
    for r in e.get("near", ()):
        if not isinstance(r, list) or len(r) < 4:
            continue
        o = CODES.get(r[3])
        if o is None:
            continue
        after = r[4] if len(r) > 4 and isinstance(r[4], int) else e.get("airtime_us", 0)
        rx = {"t": round(e["t"] + after / 1e6, 6)}
        if "vt" in e:
            rx["vt"] = e["vt"] + after
        rx.update({"ev": "rx", "id": e["id"], "from": e.get("from"), "to": r[0], "outcome": o,
                   "rssi": r[1], "snr": r[2], "folded": True})
        out.append(rx)
    return out


def events(line):
    """The events of one complete line: none, one, or a transmission
    followed by the outcomes its record holds."""
    e = parse(line)
    if e is None:
        return ()
    return [e] + folded(e) if e.get("ev") == "tx" else (e,)


def lines(path, offset=0):
    """(offset, event) of every complete line from byte `offset` on (the
    events of one line share its offset); a torn last line is left out.
    Lines that are no event are skipped, as the follower skips them, so
    both count events alike."""
    with open(path, "rb") as f:
        f.seek(offset)
        pos = offset
        for line in f:
            start, pos = pos, pos + len(line)
            if not line.endswith(b"\n"):
                return
            for e in events(line):
                yield start, e


def iterate(path):
    """Every event of a trace file, in order, one at a time."""
    return (e for _, e in lines(path))


def read(path):
    """Every event of a trace file as a list (for small traces)."""
    return list(iterate(path))


def located(path, index, first, stop=None):
    """(offset, event) of the events of a file from index `first` (up to
    `stop`), found through a run database (rundb.RunDB; None: counted from
    the start of the file)."""
    line, offset = index.locate(first) if index is not None else (0, 0)
    for off, e in lines(path, offset):
        if stop is not None and line >= stop:
            return
        if line >= first:
            yield off, e
        line += 1


def is_far(e, sf):
    """True for an rx line the hub decides without sending, which versions 2 and
    3 only count: no link, or more than 10 dB below the frame's threshold."""
    o = e.get("outcome")
    if o == "no_link":
        return True
    return o == "below_sensitivity" and e.get("snr", 0.0) < THRESHOLD.get(sf, -7.5) - FAR_BELOW_DB


class Follower:
    """Follows a growing trace file from a thread of its own. The last
    WINDOW events stay in memory; `since` reads older ones back from the
    file through the run database (`index`, a rundb.RunDB, or None: then
    from the start of the file). Each new event goes to every listener
    (called on the follower's thread, after the index has it)."""

    def __init__(self, path, index=None, interval=0.02, window=WINDOW):
        self.path = path
        self.index = index
        self.listeners = []
        self._window = collections.deque(maxlen=window)
        self._base = 0              # index of the window's first event
        self._cv = threading.Condition()
        # poll() runs on the follower's thread and on callers' threads: one
        # reader at a time, so no chunk is read twice and listeners see order.
        self._poll_lock = threading.RLock()
        self._pos = 0
        self._partial = b""
        self._interval = interval
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="trace", daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop.is_set():
            while self.poll():
                pass
            self._stop.wait(self._interval)
        while self.poll():
            pass
        if self.index is not None:      # closed here, after the last write to it
            self.index.close()

    def poll(self):
        """Takes what the file gained (at most CHUNK bytes); True when there may be more."""
        with self._poll_lock:
            return self._poll()

    def _poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self._pos)
                data = f.read(CHUNK)
        except FileNotFoundError:
            return False
        if not data:
            return False
        start = self._pos - len(self._partial)
        self._pos += len(data)
        chunk = self._partial + data
        end = chunk.rfind(b"\n") + 1
        self._partial = chunk[end:]
        new, off = [], start
        for ln in chunk[:end].split(b"\n")[:-1]:
            new.extend((off, e) for e in events(ln))
            off += len(ln) + 1
        if not new:
            return len(data) == CHUNK
        first = self.count()
        if self.index is not None:
            self.index.add(first, new)
        with self._cv:
            self._window.extend(e for _, e in new)
            self._base = first + len(new) - len(self._window)
            self._cv.notify_all()
        for _, e in new:
            for listener in list(self.listeners):
                listener(e)
        return len(data) == CHUNK

    def count(self):
        with self._cv:
            return self._base + len(self._window)

    def iter_since(self, index=0):
        """The events from index `index` to now, one at a time: from the
        file while they are older than the window, then from memory."""
        i = max(0, index)
        while True:
            with self._cv:
                base = self._base
                if i >= base:
                    rest = list(itertools.islice(self._window, i - base, None))
            if i >= base:
                yield from rest
                return
            for e in self._disk(i, base):
                yield e
                i += 1

    def _disk(self, first, stop):
        return (e for _, e in located(self.path, self.index, first, stop))

    def since(self, index=0):
        return list(self.iter_since(index))

    def last(self, n):
        return self.since(max(0, self.count() - n))

    def wait(self, pred, timeout, since=0):
        """The first event from index `since` with pred(event) true, or None
        after `timeout` seconds."""
        end = time.monotonic() + timeout
        i = since
        while True:
            for e in self.iter_since(i):
                i += 1
                if pred(e):
                    return e
            with self._cv:
                left = end - time.monotonic()
                if left <= 0:
                    return None
                if self.count() <= i:
                    self._cv.wait(min(left, 0.1))

    def close(self):
        self._stop.set()
        self._thread.join(30)
