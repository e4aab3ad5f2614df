"""The hub's JSON trace: read whole, or followed while a mesh runs."""
import json
import threading
import time


def read(path):
    """Every event of a trace file; a torn last line is left out."""
    events = []
    with open(path, "rb") as f:
        for line in f:
            if line.endswith(b"\n") and line.strip():
                try:
                    events.append(json.loads(line))
                except ValueError:
                    pass
    return events


class Follower:
    """Follows a growing trace file from a thread of its own. Every new event
    goes to `events` and to each listener (called on the follower's thread)."""

    def __init__(self, path, interval=0.02):
        self.path = path
        self.events = []
        self.listeners = []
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
            self.poll()
            self._stop.wait(self._interval)
        self.poll()

    def poll(self):
        with self._poll_lock:
            self._poll()

    def _poll(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self._pos)
                data = f.read()
        except FileNotFoundError:
            return
        if not data:
            return
        self._pos += len(data)
        lines = (self._partial + data).split(b"\n")
        self._partial = lines.pop()
        new = []
        for ln in lines:
            if ln.strip():
                try:
                    new.append(json.loads(ln))
                except ValueError:
                    pass
        if not new:
            return
        with self._cv:
            self.events.extend(new)
            self._cv.notify_all()
        for e in new:
            for listener in list(self.listeners):
                listener(e)

    def count(self):
        with self._cv:
            return len(self.events)

    def since(self, index=0):
        with self._cv:
            return self.events[index:]

    def wait(self, pred, timeout, since=0):
        """The first event from index `since` with pred(event) true, or None
        after `timeout` seconds."""
        end = time.monotonic() + timeout
        i = since
        with self._cv:
            while True:
                while i < len(self.events):
                    if pred(self.events[i]):
                        return self.events[i]
                    i += 1
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._cv.wait(min(left, 0.1))

    def close(self):
        self._stop.set()
        self._thread.join(2)
