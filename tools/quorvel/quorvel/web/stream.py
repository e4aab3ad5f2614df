"""The server side of the page's event stream: one log of page events
that every client reads from its own position, a few named values (KPIs,
replay state, node states) of which clients get the latest, and a
generation that a replay's seek bumps, after which every client starts
over from a fresh picture. The log keeps its last KEEP events: a client
that connects later gets those as its history."""
import json
import threading

BATCH_MAX = 2000    # events in one server-sent message
KEEP = 20000        # page events kept for clients to read


class Stream:
    def __init__(self):
        self._cv = threading.Condition()
        self.generation = 0
        self._picture = "{}"
        self._items = []
        self._first = 0         # number of the first kept item
        self._slots = {}        # name -> (version, text)
        self._version = 0
        self.closed = False

    def reset(self, picture, history=()):
        """A new picture and the events that led to it."""
        with self._cv:
            self.generation += 1
            self._picture = json.dumps(picture, separators=(",", ":"))
            self._items = [json.dumps(e, separators=(",", ":")) for e in history][-KEEP:]
            self._first = 0
            self._cv.notify_all()

    def publish(self, events):
        if not events:
            return
        texts = [json.dumps(e, separators=(",", ":")) for e in events]
        with self._cv:
            self._items.extend(texts)
            if len(self._items) > KEEP * 1.25:
                drop = len(self._items) - KEEP
                del self._items[:drop]
                self._first += drop
            self._cv.notify_all()

    def put(self, name, value):
        text = json.dumps(value, separators=(",", ":"))
        with self._cv:
            self._version += 1
            self._slots[name] = (self._version, text)
            self._cv.notify_all()

    def count(self):
        with self._cv:
            return self._first + len(self._items)

    def close(self):
        with self._cv:
            self.closed = True
            self._cv.notify_all()

    def messages(self, keepalive=10.0):
        """Yields server-sent event texts for one client, for as long as the
        stream is open: the picture, then history, then what comes."""
        gen, cursor, seen = None, 0, 0
        while True:
            out = []
            with self._cv:
                self._cv.wait_for(lambda: self.closed or gen != self.generation
                                  or cursor < self._first + len(self._items) or self._version > seen, keepalive)
                if self.closed:
                    return
                kind = "batch"
                if gen != self.generation:
                    gen, cursor, kind = self.generation, self._first, "history"
                    out.append("event: picture\ndata: %s\n\n" % self._picture)
                items = self._items[max(0, cursor - self._first):]
                cursor = self._first + len(self._items)
                slots = [(n, t) for n, (v, t) in self._slots.items() if v > seen]
                seen = self._version
            for j in range(0, max(len(items), 1 if kind == "history" else 0), BATCH_MAX):
                out.append("event: %s\ndata: [%s]\n\n" % (kind, ",".join(items[j:j + BATCH_MAX])))
            if kind == "history":
                out.append("event: live\ndata: {}\n\n")
            for n, t in slots:
                out.append("event: %s\ndata: %s\n\n" % (n, t))
            yield "".join(out) or ": keep-alive\n\n"
