"""The view's HTTP server (standard library only): the page's own files,
the event stream, and a few JSON calls (frame details, node figures,
console commands, replay controls). Static files come only from the page
directory, by name, from a list made at start."""
import http.server
import itertools
import json
import os
import shutil
import socketserver
import sys
import tempfile
import threading
import time
import urllib.parse

from .. import rundb
from ..mesh import MeshError
from . import scene
from .access import Access
from .feed import Feed, frame_detail
from .replay import Replay
from .stream import Stream

PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), "page")
TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
         ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png"}
KPI_INTERVAL = 1.0
KPI_FLOODS = 40
COMMAND_MAX = 4096
HISTORY = 20000     # trace events a page gets of what happened before it connected
BATCH = 5000        # trace events converted at once


def _page_files():
    files = {}
    for name in os.listdir(PAGE_DIR):
        ext = os.path.splitext(name)[1]
        if ext in TYPES:
            with open(os.path.join(PAGE_DIR, name), "rb") as f:
                files["/" + name] = (f.read(), TYPES[ext])
    files["/"] = files["/index.html"]
    return files


class _Live:
    """A running Mesh as the view's source."""
    mode = "live"

    def __init__(self, mesh, stream, access):
        self.mesh, self.stream = mesh, stream
        self._done = threading.Event()
        picture = dict(scene.of_mesh(mesh), mode=self.mode, access=access.notice)
        self._states = {s["name"]: s["state"] for s in picture["stations"]}
        feed, self._cursor = Feed(), mesh.trace.count()
        first = max(0, self._cursor - HISTORY)
        stream.reset(picture, feed.convert(list(itertools.islice(mesh.trace.iter_since(first), self._cursor - first)),
                                           first))
        self._feed = feed
        threading.Thread(target=self._follow, name="view-feed", daemon=True).start()

    def _follow(self):
        while not self._done.is_set():
            if self.mesh.trace.wait(lambda e: True, 0.5, since=self._cursor) is None:
                self._node_states()
                continue
            new = list(itertools.islice(self.mesh.trace.iter_since(self._cursor), BATCH))
            self.stream.publish(self._feed.convert(new, self._cursor))
            self._cursor += len(new)
            self._node_states()

    def events_from(self, i):
        return self.mesh.trace.iter_since(i) if i < self.mesh.trace.count() else iter(())

    def _node_states(self):
        states = {n.name: {"state": n.state, "key": n.public_key} for n in self.mesh.nodes.values()}
        if {k: v["state"] for k, v in states.items()} != self._states:
            self._states = {k: v["state"] for k, v in states.items()}
            self.stream.put("nodes", states)

    def names(self):
        return self.mesh.name_of, {n.station: n.public_key for n in self.mesh.nodes.values()}

    def kpi(self):
        return self.mesh.kpi(counters=False)

    def node(self, name):
        n = self.mesh[name]
        return {"name": n.name, "station": n.station, "state": n.state, "key": n.public_key,
                "counters": n.counters() if n.state == "running" else None}

    def console(self, name, command):
        return self.mesh[name].command(command)

    def close(self):
        self._done.set()


class _Recorded:
    """A recorded trace as the view's source, played by a Replay."""
    mode = "replay"

    def __init__(self, path, index, picture, stream, access, speed=1.0, playing=True):
        picture = dict(picture, mode=self.mode, access=access.notice)
        self.picture = picture
        by_st = {s["station"]: s for s in picture["stations"]}
        self._name_of = lambda st: by_st[st]["name"] if st in by_st else str(st)
        self._keys = {st: s.get("key") for st, s in by_st.items()}
        self._nodes = {s["name"]: st for st, s in by_st.items() if s["kind"] == "node"}
        self._others = {s["name"]: st for st, s in by_st.items() if s["kind"] != "node"}
        self.replay = Replay(path, index, stream, picture, speed=speed, playing=playing)

    def names(self):
        return self._name_of, self._keys

    def events_from(self, i):
        return self.replay.events_from(i)

    def kpi(self):
        return self.replay.kpi(self._nodes, self._others)

    def node(self, name):
        if name not in self._nodes:
            raise MeshError("no node is named %r" % (name,))
        return {"name": name, "station": self._nodes[name], "state": "recorded", "key": self._keys.get(self._nodes[name]),
                "counters": None}

    def console(self, name, command):
        raise MeshError("a recorded run has no consoles")

    def close(self):
        self.replay.close()
        self.replay.index.close()


class _Handler(http.server.BaseHTTPRequestHandler):
    server_version = "quorvel-view"
    view = None         # set per server class

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, body, ctype="application/json", headers=()):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, separators=(",", ":"))
        if isinstance(body, str):
            body = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Content-Type-Options", "nosniff")
        self.send_header("Content-Security-Policy", "default-src 'self'; img-src 'self' data:")
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _gate(self):
        url = urllib.parse.urlsplit(self.path)
        query = urllib.parse.parse_qs(url.query)
        refused = self.view.access.check(self.command, self.headers, query)
        if refused:
            status, reason = refused
            if status == 401 and url.path == "/":
                self._send(401, _token_form(self.view.name, reason), "text/html; charset=utf-8")
            else:
                self._send(status, {"error": reason})
            return None, None
        if "token" in query and url.path == "/" and self.command == "GET" and self.view.access.required:
            # Moves the token out of the address bar into a cookie.
            self._send(303, "", "text/plain", [("Location", url.path), ("Set-Cookie", self.view.access.set_cookie())])
            return None, None
        return url.path, query

    def do_GET(self):
        path, query = self._gate()
        if path is None:
            return
        v = self.view
        if path == "/events":
            return self._events()
        if path in v.files:
            body, ctype = v.files[path]
            return self._send(200, body, ctype)
        if path == "/api/frame":
            name_of, keys = v.source.names()
            try:
                i = int(query.get("i", ["-1"])[0])
                d = frame_detail(v.source.events_from(i), i, name_of, keys, start=i) if i >= 0 else None
            except ValueError:
                d = None
            return self._send(200, d) if d else self._send(404, {"error": "no such transmission"})
        if path == "/api/node":
            try:
                return self._send(200, v.source.node(query.get("name", [""])[0]))
            except MeshError as e:
                return self._send(404, {"error": str(e)})
        if path == "/favicon.ico":
            return self._send(204, b"", "text/plain")
        self._send(404, {"error": "not found"})

    do_HEAD = do_GET

    def do_POST(self):
        path, _ = self._gate()
        if path is None:
            return
        try:
            n = int(self.headers.get("Content-Length", "0"))
            if not 0 <= n <= 2 * COMMAND_MAX:
                raise ValueError("too long")
            body = json.loads(self.rfile.read(n) or b"{}")
            if not isinstance(body, dict):
                raise ValueError("not an object")
        except ValueError:
            return self._send(400, {"error": "the body is no JSON object"})
        if path == "/api/console":
            node, command = body.get("node"), body.get("command")
            if not isinstance(node, str) or not isinstance(command, str):
                return self._send(400, {"error": "give node and command"})
            if "\n" in command or "\r" in command or len(command.encode()) > COMMAND_MAX:
                return self._send(400, {"error": "a command is one line of at most 4096 bytes"})
            try:
                return self._send(200, {"node": node, "command": command,
                                        "reply": self.view.source.console(node, command)})
            except MeshError as e:
                return self._send(409, {"error": str(e)})
        if path == "/api/replay":
            if self.view.source.mode != "replay":
                return self._send(409, {"error": "a running mesh has no replay"})
            try:
                return self._send(200, self.view.source.replay.control(body.get("op"), body.get("value")))
            except (ValueError, TypeError) as e:
                return self._send(400, {"error": str(e)})
        self._send(404, {"error": "not found"})

    def _events(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/event-stream")
        self.send_header("Cache-Control", "no-store")
        self.send_header("X-Accel-Buffering", "no")
        self.end_headers()
        try:
            self.wfile.write(b"retry: 1000\n\n")
            for text in self.view.stream.messages():
                self.wfile.write(text.encode())
                self.wfile.flush()
                time.sleep(self.view.batch_interval)       # lets the next events gather into one message
        except OSError:
            pass
        self.close_connection = True


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


class ViewServer:
    """Serves the view of one source until closed."""

    def __init__(self, make_source, name, host="127.0.0.1", port=0, token=None, batch_interval=0.025):
        self.stream = Stream()
        self.files = _page_files()
        self.batch_interval = batch_interval
        self.name = name
        handler = type("Handler", (_Handler,), {"view": self})
        self.httpd = _Server((host, port), handler)
        self.host, self.port = host, self.httpd.server_address[1]
        self.access = Access(host, self.port, token)
        self.source = make_source(self.stream, self.access)
        self._closed = threading.Event()
        self.cleanup = []       # run after close
        threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.2}, name="view-http",
                         daemon=True).start()
        threading.Thread(target=self._kpis, name="view-kpi", daemon=True).start()

    @property
    def url(self):
        host = "127.0.0.1" if self.host in ("0.0.0.0", "") else self.host
        return "http://%s:%d/" % (host, self.port)

    def _kpis(self):
        last, interval = None, KPI_INTERVAL
        while not self._closed.wait(interval):
            mark = (self.stream.generation, self.stream.count())
            if mark == last:
                continue
            last = mark
            t0 = time.monotonic()
            try:
                d = self.source.kpi().as_dict()
            except Exception as e:      # a figure that fails must not end the view
                print("quorvel: view: KPIs: %s" % e, file=sys.stderr)
                continue
            # A long trace takes long to count: the feed gets most of the time.
            interval = max(KPI_INTERVAL, 4 * (time.monotonic() - t0))
            d["floods"] = d["floods"][-KPI_FLOODS:]
            self.stream.put("kpi", d)

    def close(self):
        self._closed.set()
        self.stream.close()
        self.source.close()
        self.httpd.shutdown()
        self.httpd.server_close()
        for f in self.cleanup:
            f()


def serve_mesh(mesh, host="127.0.0.1", port=0, token=None):
    """The view of a running Mesh."""
    return ViewServer(lambda stream, access: _Live(mesh, stream, access), mesh.topology.name, host, port, token)


def serve_trace(trace, picture, host="127.0.0.1", port=0, token=None, speed=1.0, playing=True, index=None):
    """The view of a recorded trace (see scene.of_run for the picture): a
    trace file, read through its run database (`index`, else
    rundb.open_for(trace)), or a list of events, which are written to a
    temporary trace first."""
    tmp = None
    if not isinstance(trace, str):
        tmp = tempfile.mkdtemp(prefix="quorvel-view-")
        path = os.path.join(tmp, "trace.jsonl")
        with open(path, "w") as f:
            # Outcomes read out of a transmission's record are in its line already.
            f.writelines(json.dumps(e, separators=(",", ":")) + "\n" for e in trace if not e.get("folded"))
        trace = path
    index = index or rundb.open_for(trace)
    view = ViewServer(lambda stream, access: _Recorded(trace, index, picture, stream, access, speed, playing),
                      picture["name"], host, port, token)
    if tmp:
        view.cleanup.append(lambda: shutil.rmtree(tmp, ignore_errors=True))
    return view


def _token_form(name, reason):
    return """<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>quorvel: token required</title>
</head><body style="font:15px sans-serif;margin:3em"><h1>Token required</h1>
<p>%s.</p><form method="get" action="/"><label>Token <input name="token" type="password" autofocus></label>
<button>Open the view of %s</button></form></body></html>""" % (_esc(reason), _esc(name))


def _esc(s):
    return str(s).replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;").replace('"', "&quot;")
