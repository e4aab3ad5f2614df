"""The run database: an SQLite file next to the trace ("trace.db" beside
"trace.jsonl") with a row per transmission and per receiver's outcome, the
trace's hub sessions, and a view of the floods. It is derived from the
trace and can always be made again, so it is written without syncing.
The workbench reads old events back through it (each transmission's event
number and byte offset in the trace); users can query it with SQL."""
import collections
import os
import sqlite3
import tempfile
import threading

from . import frames, trace

SCHEMA = """
CREATE TABLE IF NOT EXISTS sessions (
  session INTEGER PRIMARY KEY, line INTEGER, t REAL, vt INTEGER, version INTEGER, detail TEXT);
CREATE TABLE IF NOT EXISTS transmissions (
  tx INTEGER PRIMARY KEY, line INTEGER NOT NULL, offset INTEGER NOT NULL, session INTEGER, id INTEGER,
  t REAL, vt INTEGER, sender INTEGER, freq INTEGER, bw INTEGER, sf INTEGER, cr INTEGER, power INTEGER,
  airtime_us INTEGER, len INTEGER, route TEXT, type TEXT, hash TEXT, hops INTEGER, flood INTEGER,
  far INTEGER NOT NULL DEFAULT 0, hex TEXT);
CREATE TABLE IF NOT EXISTS outcomes (
  tx INTEGER, line INTEGER NOT NULL, t REAL, vt INTEGER, receiver INTEGER, outcome TEXT, rssi REAL, snr REAL);
CREATE INDEX IF NOT EXISTS transmissions_line ON transmissions(line);
CREATE INDEX IF NOT EXISTS transmissions_t ON transmissions(t);
CREATE INDEX IF NOT EXISTS transmissions_hash ON transmissions(hash);
CREATE INDEX IF NOT EXISTS outcomes_tx ON outcomes(tx);
CREATE VIEW IF NOT EXISTS floods AS
  SELECT hash, type, sender AS origin, MIN(tx) AS first_tx, t, vt, COUNT(*) AS sent
  FROM transmissions WHERE flood GROUP BY hash;
CREATE TABLE IF NOT EXISTS progress (lines INTEGER, offset INTEGER);
"""
RECENT = 8192       # transmission ids remembered for their outcomes (the hub remembers 4096)
BATCH = 5000        # events per transaction when a trace is indexed after the fact


def path_for(trace_path):
    return os.path.splitext(trace_path)[0] + ".db"


def remove(db_path):
    for suffix in ("", "-wal", "-shm"):
        try:
            os.unlink(db_path + suffix)
        except FileNotFoundError:
            pass


class RunDB:
    """Writes the events of one trace, in order (`add`), and finds lines
    again. One connection, shared by the follower's thread and readers."""

    def __init__(self, path):
        self.path = path
        self._lock = threading.Lock()
        self._db = sqlite3.connect(path, check_same_thread=False, isolation_level=None)
        self._db.execute("PRAGMA journal_mode=WAL")
        self._db.execute("PRAGMA synchronous=OFF")
        self._db.executescript(SCHEMA)
        self.lines, self.offset = 0, 0
        row = self._db.execute("SELECT lines, offset FROM progress").fetchone()
        if row is None:
            self._db.execute("INSERT INTO progress VALUES (0, 0)")
        else:
            self.lines, self.offset = row
        s = self._db.execute("SELECT session, version FROM sessions ORDER BY session DESC LIMIT 1").fetchone()
        self._session, self._version = s if s else (0, 1)
        # The latest transmissions by hub id: what later rx lines refer to.
        self._recent = collections.OrderedDict(
            (i, (tx, sf)) for i, tx, sf in reversed(self._db.execute(
                "SELECT id, tx, sf FROM transmissions WHERE session = ? ORDER BY tx DESC LIMIT ?",
                (self._session, RECENT)).fetchall()))
        self._next_tx = (self._db.execute("SELECT MAX(tx) FROM transmissions").fetchone()[0] or 0) + 1

    def add(self, first, items):
        """Events numbered from `first`: (byte offset, event) pairs."""
        txs, outs, sessions, far = [], [], [], collections.Counter()
        line = first
        for off, e in items:
            ev = e.get("ev")
            if ev == "tx":
                tx = self._next_tx
                self._next_tx += 1
                raw = bytes.fromhex(e.get("hex", ""))
                f = frames.decode(raw)
                txs.append((tx, line, off, self._session, e.get("id"), e.get("t"), e.get("vt"), e.get("from"),
                            e.get("freq"), e.get("bw"), e.get("sf"), e.get("cr"), e.get("power"),
                            e.get("airtime_us"), e.get("len"),
                            frames.ROUTE_NAMES[f.route] if f else None,
                            frames.PAYLOAD_NAMES.get(f.ptype, str(f.ptype)) if f else None,
                            frames.packet_hash(f).hex() if f else None,
                            frames.hops_so_far(f) if f else None, int(bool(f and frames.is_flood(f))),
                            e.get("far", 0), e.get("hex")))
                self._recent[e.get("id")] = (tx, e.get("sf", 7))
                self._recent.move_to_end(e.get("id"))
                if len(self._recent) > RECENT:
                    self._recent.popitem(last=False)
            elif ev == "rx":
                tx, sf = self._recent.get(e.get("id"), (None, 7))
                if trace.is_far(e, sf):
                    if self._version < 2 and tx is not None:     # from version 2 on they count in "far"
                        far[tx] += 1
                else:
                    outs.append((tx, line, e.get("t"), e.get("vt"), e.get("to"), e.get("outcome"),
                                 e.get("rssi"), e.get("snr")))
            elif ev == "format":
                self._session += 1
                self._version = e.get("version", 2)
                self._recent.clear()
                sessions.append((self._session, line, e.get("t"), e.get("vt"), self._version, e.get("detail")))
            line += 1
        end = items[-1][0] if items else self.offset
        with self._lock:
            c = self._db
            c.execute("BEGIN")
            c.executemany("INSERT INTO sessions VALUES (?,?,?,?,?,?)", sessions)
            c.executemany("INSERT INTO transmissions VALUES (%s)" % ",".join("?" * 22), txs)
            c.executemany("INSERT INTO outcomes VALUES (?,?,?,?,?,?,?,?)", outs)
            c.executemany("UPDATE transmissions SET far = far + ? WHERE tx = ?", [(n, tx) for tx, n in far.items()])
            self.lines, self.offset = line, end
            c.execute("UPDATE progress SET lines = ?, offset = ?", (self.lines, self.offset))
            c.execute("COMMIT")

    def catch_up(self, trace_path):
        """Indexes what the trace file holds beyond what was indexed."""
        batch, line = [], self.lines
        # The last indexed line, read again to find the next one's offset: its events are in.
        skip = self.lines > 0
        for off, e in trace.lines(trace_path, self.offset):
            if skip and off == self.offset:
                continue
            skip = False
            if len(batch) >= BATCH and off != batch[-1][0]:     # a line's events go in together
                self.add(line, batch)
                line += len(batch)
                batch = []
            batch.append((off, e))
        if batch:
            self.add(line, batch)

    def locate(self, line):
        """(line, offset) of the last transmission at or before event
        `line`, so a reader can seek there and count events forward."""
        with self._lock:
            row = self._db.execute("SELECT line, offset FROM transmissions WHERE line <= ? "
                                   "ORDER BY line DESC LIMIT 1", (line,)).fetchone()
        return row or (0, 0)

    def query(self, sql, args=()):
        with self._lock:
            return self._db.execute(sql, args).fetchall()

    def close(self):
        with self._lock:
            self._db.close()


def open_for(trace_path):
    """The database of a recorded trace, brought up to date (made when it
    is missing, or made again when the trace no longer matches it)."""
    db_path = path_for(trace_path)
    size = os.path.getsize(trace_path)
    try:
        db = RunDB(db_path)
    except (sqlite3.Error, OSError):
        if os.access(os.path.dirname(os.path.abspath(db_path)), os.W_OK):
            remove(db_path)     # not a database of ours: made again
        else:                   # a trace in a directory we cannot write: the index goes elsewhere
            fd, db_path = tempfile.mkstemp(prefix="quorvel-", suffix=".db")
            os.close(fd)
        db = RunDB(db_path)
    if db.offset > size or not _same_line(db, trace_path):
        db.close()
        remove(db_path)
        db = RunDB(db_path)
    db.catch_up(trace_path)
    return db


def _same_line(db, trace_path):
    """True when the trace still has the last indexed transmission where the index says."""
    row = db.query("SELECT offset, hex FROM transmissions ORDER BY tx DESC LIMIT 1")
    if not row:
        return True
    off, hex_ = row[0]
    e = next(trace.lines(trace_path, off), (None, {}))[1]
    return e.get("ev") == "tx" and e.get("hex") == hex_
