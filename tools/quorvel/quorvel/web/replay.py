"""A recorded trace played back into a Stream at its own pace, scaled by a
speed, with pause, step (one transmission and what follows it up to the
next) and seek. The trace is read from its file as it plays; a seek finds
its place through the run database, so a long trace is never held in
memory. Events keep their file order; the clock of an event is the latest
time seen up to it, so a line stamped a little earlier than the one before
it does not run the clock back."""
import threading
import time

from .. import kpi as kpi_mod
from .. import trace
from .feed import Feed

SPEEDS = (0.05, 0.1, 0.25, 0.5, 1.0, 2.0, 5.0, 10.0, 50.0)
HISTORY = 20000     # events before the position that a seek sends the page


class _Reader:
    """Reads a trace forward from one event, one event ahead."""

    def __init__(self, path, index, first):
        self._events = trace.located(path, index, first)
        self.line = first
        self.next = next(self._events, (None, None))[1]

    def take(self):
        e = self.next
        self.next = next(self._events, (None, None))[1]
        self.line += 1
        return e

    def close(self):
        self._events.close()


class Replay:
    def __init__(self, path, index, stream, picture, speed=1.0, playing=True):
        """`path`: the trace file; `index`: its rundb.RunDB, up to date."""
        self.path, self.index, self.stream, self.picture = path, index, stream, picture
        self.count = index.lines
        self.t0, self.t1 = self._span()
        self._cv = threading.Condition()
        self.speed = float(speed)
        self.playing = False
        self.pos, self.t = 0, self.t0
        self._anchor = (time.monotonic(), self.t0)
        self._feed = Feed()
        self._reader = None
        self._closed = False
        self._last_state = 0.0
        self._tally, self._tally_reader = None, None
        self._tally_lock = threading.Lock()
        with self._cv:
            self._seek_locked(None)
            self._put_state()
        self._thread = threading.Thread(target=self._run, name="replay", daemon=True)
        self._thread.start()
        if playing:
            self.play()

    def _span(self):
        # From the first frame or outcome: a hub's format event stamps its start,
        # which can come long before anything is on the air.
        (t0, t1) = self.index.query("SELECT MIN(a), MAX(b) FROM (SELECT MIN(t) AS a, MAX(t) AS b FROM transmissions "
                                    "UNION ALL SELECT MIN(t), MAX(t) FROM outcomes)")[0]
        if t0 is None:
            t0 = next(trace.iterate(self.path), {}).get("t", 0.0)
        return t0, max(t0, t1 if t1 is not None else t0)

    def events_from(self, i):
        """The trace's events from index i on (for a frame's details)."""
        return (e for _, e in trace.located(self.path, self.index, i))

    # --- controls (any thread) ------------------------------------------

    def play(self):
        with self._cv:
            if self.pos >= self.count:
                self._seek_locked(self.t0)
            self.playing = True
            self._anchor = (time.monotonic(), self.t)
            self._changed()

    def pause(self):
        with self._cv:
            self._now_locked()
            self.playing = False
            self._changed()

    def set_speed(self, speed):
        if not 0 < speed <= 1000:
            raise ValueError("speed must be above 0, at most 1000")
        with self._cv:
            self._now_locked()
            self.speed = float(speed)
            self._anchor = (time.monotonic(), self.t)
            self._changed()

    def step(self):
        """Pauses, then delivers the next transmission and every event up to
        the one after it."""
        with self._cv:
            self.playing = False
            out, seen_tx = [], False
            r = self._reader
            while r.next is not None and not (seen_tx and r.next.get("ev") == "tx"):
                seen_tx = seen_tx or r.next.get("ev") == "tx"
                out.append(r.take())
            self._deliver_locked(out)
            self._changed()

    def seek(self, t):
        with self._cv:
            self._seek_locked(min(max(float(t), self.t0), self.t1))
            self._changed()

    def control(self, op, value=None):
        if op == "play":
            self.play()
        elif op == "pause":
            self.pause()
        elif op == "step":
            self.step()
        elif op == "speed":
            self.set_speed(float(value))
        elif op == "seek":
            self.seek(float(value))
        else:
            raise ValueError("unknown replay control %r" % (op,))
        return self.state()

    def state(self):
        with self._cv:
            return self._state_locked()

    def kpi(self, nodes, others):
        """The figures up to the replay's position: counted on from where
        they were last time, or from the start after a seek back."""
        st = self.state()
        with self._tally_lock:
            if self._tally is None or self._tally_reader.line > st["pos"]:
                if self._tally_reader:
                    self._tally_reader.close()
                self._tally, self._tally_reader = kpi_mod.Tally(), _Reader(self.path, None, 0)
            r = self._tally_reader
            while r.line < st["pos"] and r.next is not None:
                self._tally.add(r.take())
            return self._tally.report(nodes, others, start=st["t0"], end=max(st["t"], st["t0"] + 1e-3))

    def close(self):
        with self._cv:
            self._closed = True
            self._cv.notify_all()
        self._thread.join(2)
        with self._cv:
            self._reader.close()

    # --- inside ----------------------------------------------------------

    def _state_locked(self):
        return {"playing": self.playing, "speed": self.speed, "t": self.t, "t0": self.t0, "t1": self.t1,
                "pos": self.pos, "count": self.count}

    def _changed(self):
        self._cv.notify_all()
        self._put_state()

    def _put_state(self):
        self._last_state = time.monotonic()
        self.stream.put("replay", self._state_locked())

    def _now_locked(self):
        if self.playing:
            m, t = self._anchor
            self.t = max(self.t, min(self.t1, t + (time.monotonic() - m) * self.speed))

    def _seek_locked(self, t):
        """To the first event later than t (None: the very start): from the
        last transmission at or before t (found in the index), read
        forward; the page gets the events shortly before it as history."""
        row = None if t is None else self.index.query(
            "SELECT line FROM transmissions WHERE t <= ? ORDER BY line DESC LIMIT 1", (t,))
        line = row[0][0] if row else 0
        history = []
        r = _Reader(self.path, self.index, max(0, line - HISTORY))
        while r.line < line and r.next is not None:
            history.append(r.take())
        clock = max((e.get("t", 0.0) for e in history[-1:]), default=self.t0)
        t = self.t0 if t is None else t
        while r.next is not None and max(clock, r.next.get("t", clock)) <= t and row is not None:
            clock = max(clock, r.next.get("t", clock))
            history.append(r.take())
            if len(history) > 2 * HISTORY:
                del history[:HISTORY]
        if self._reader:
            self._reader.close()
        self._reader, self.pos = r, r.line
        self.t, self._clock = t, clock
        self._anchor = (time.monotonic(), t)
        self._feed = Feed()
        history = history[-HISTORY:]
        self.stream.reset(self.picture, self._feed.convert(history, self.pos - len(history)))

    def _deliver_locked(self, events):
        if events:
            self.stream.publish(self._feed.convert(events, self.pos))
            self.pos += len(events)
            for e in events:
                self._clock = max(self._clock, e.get("t", self._clock))
            self.t = max(self.t, self._clock)

    def _due_locked(self):
        """The events whose clock has come, up to a batch."""
        out, r = [], self._reader
        clock = self._clock
        while r.next is not None and len(out) < 5000:
            c = max(clock, r.next.get("t", clock))
            if c > self.t:
                break
            clock = c
            out.append(r.take())
        return out

    def _run(self):
        with self._cv:
            while not self._closed:
                if not self.playing:
                    self._cv.wait()
                    continue
                self._now_locked()
                self._deliver_locked(self._due_locked())
                if self._reader.next is None:
                    self.playing = False
                    self._changed()
                    continue
                if time.monotonic() - self._last_state > 0.1:
                    self._put_state()
                nxt = max(self._clock, self._reader.next.get("t", self._clock))
                wait = (nxt - self.t) / self.speed
                self._cv.wait(min(max(wait, 0.001), 0.1))
