"""A recorded trace played back into a Stream at its own pace, scaled by a
speed, with pause, step (one transmission and what follows it up to the
next) and seek. Events keep their file order; the clock of an event is the
latest time seen up to it, so a line stamped a little earlier than the one
before it does not run the clock back."""
import bisect
import threading
import time

from .feed import Feed

SPEEDS = (0.05, 0.1, 0.25, 0.5, 1.0, 2.0, 5.0, 10.0, 50.0)


class Replay:
    def __init__(self, events, stream, picture, speed=1.0, playing=True):
        self.events, self.stream, self.picture = events, stream, picture
        self.clock, t = [], 0.0
        for e in events:
            t = max(t, e.get("t", t))
            self.clock.append(t)
        self.t0 = self.clock[0] if self.clock else 0.0
        self.t1 = self.clock[-1] if self.clock else 0.0
        self.tx_index = [i for i, e in enumerate(events) if e.get("ev") == "tx"]
        self._cv = threading.Condition()
        self.speed = float(speed)
        self.playing = False
        self.pos, self.t = 0, self.t0
        self._anchor = (time.monotonic(), self.t0)
        self._feed = Feed()
        self._closed = False
        self._last_state = 0.0
        with self._cv:
            self._reset_locked()
            self._put_state()
        self._thread = threading.Thread(target=self._run, name="replay", daemon=True)
        self._thread.start()
        if playing:
            self.play()

    # --- controls (any thread) ------------------------------------------

    def play(self):
        with self._cv:
            if self.pos >= len(self.events):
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
            j = bisect.bisect_left(self.tx_index, self.pos)
            if j >= len(self.tx_index):
                self._deliver_locked(len(self.events))
            else:
                end = self.tx_index[j + 1] if j + 1 < len(self.tx_index) else len(self.events)
                self._deliver_locked(end)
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
            return {"playing": self.playing, "speed": self.speed, "t": self.t, "t0": self.t0, "t1": self.t1,
                    "pos": self.pos, "count": len(self.events)}

    def close(self):
        with self._cv:
            self._closed = True
            self._cv.notify_all()
        self._thread.join(2)

    # --- inside ----------------------------------------------------------

    def _changed(self):
        self._cv.notify_all()
        self._put_state()

    def _put_state(self):
        self._last_state = time.monotonic()
        self.stream.put("replay", {"playing": self.playing, "speed": self.speed, "t": self.t, "t0": self.t0,
                                   "t1": self.t1, "pos": self.pos, "count": len(self.events)})

    def _now_locked(self):
        if self.playing:
            m, t = self._anchor
            self.t = max(self.t, min(self.t1, t + (time.monotonic() - m) * self.speed))

    def _reset_locked(self):
        self._feed = Feed()
        self.stream.reset(self.picture, self._feed.convert(self.events[:self.pos]))

    def _seek_locked(self, t):
        self.pos = bisect.bisect_right(self.clock, t)
        self.t = t
        self._anchor = (time.monotonic(), t)
        self._reset_locked()

    def _deliver_locked(self, end):
        if end > self.pos:
            self.stream.publish(self._feed.convert(self.events[self.pos:end], self.pos))
            self.t = max(self.t, self.clock[end - 1])
            self.pos = end

    def _run(self):
        with self._cv:
            while not self._closed:
                if not self.playing:
                    self._cv.wait()
                    continue
                self._now_locked()
                end = bisect.bisect_right(self.clock, self.t, self.pos)
                self._deliver_locked(end)
                if self.pos >= len(self.events):
                    self.playing = False
                    self._changed()
                    continue
                if time.monotonic() - self._last_state > 0.1:
                    self._put_state()
                wait = (self.clock[self.pos] - self.t) / self.speed
                self._cv.wait(min(max(wait, 0.001), 0.1))
