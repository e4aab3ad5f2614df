"""The view's parts of the `quorvel` command: `run ... --web [PORT]` and
`view TRACE`."""
import os
import sys
import tempfile
import threading

from .. import rundb
from ..mesh import MeshError
from ..topology import load
from . import scene
from .access import is_loopback, new_token, read_token_file
from .server import serve_mesh, serve_trace

DEFAULT_PORT = 8470


def _access_options(p, bind_flag):
    p.add_argument(bind_flag, default="127.0.0.1", metavar="ADDR",
                   help="address the view listens on (default 127.0.0.1; any other needs the token)")
    p.add_argument("--token-file", help="the view's token, from the first line of FILE "
                                        "(default: a new one, written to a file only you can read)")


def add_run_options(r):
    r.add_argument("--web", type=int, nargs="?", const=DEFAULT_PORT, metavar="PORT",
                   help="serve the view of the mesh in a browser (port %d; 0: any free port)" % DEFAULT_PORT)
    _access_options(r, "--web-bind")


def add_view_command(sub):
    v = sub.add_parser("view", help="replay a recorded trace in a browser")
    v.add_argument("trace", help="trace file, or run directory")
    v.add_argument("--topology", help="names, positions and links from this topology file")
    v.add_argument("--port", type=int, default=DEFAULT_PORT, help="port (default %d; 0: any free port)" % DEFAULT_PORT)
    _access_options(v, "--bind")
    v.add_argument("--speed", type=float, default=1.0, help="replay speed (default 1)")
    v.add_argument("--paused", action="store_true", help="start paused")
    v.set_defaults(func=cmd_view)


def _token(a, host, keep_dir):
    """(token or None, file it is in) for the address the view binds."""
    if a.token_file:
        try:
            return read_token_file(a.token_file), a.token_file
        except (OSError, ValueError) as e:
            raise MeshError("token file: %s" % (getattr(e, "strerror", None) or e))
    if is_loopback(host):
        return None, None
    token = new_token()
    fd, path = tempfile.mkstemp(prefix="web-", suffix=".token", dir=keep_dir)      # mode 0600
    with os.fdopen(fd, "w") as f:
        f.write(token + "\n")
    return token, path


def _announce(view, what, token_file):
    print("quorvel: view of %s on %s" % (what, view.url), file=sys.stderr)
    if view.access.required:
        print("quorvel: the view is bound to %s, so it requires the token given at start (in %s); the page "
              "asks for it, or open %s?token=..." % (view.host, token_file, view.url), file=sys.stderr)


def serve_run(mesh, a):
    """The view of a running mesh when --web is given, else None."""
    if a.web is None:
        return None
    token, token_file = _token(a, a.web_bind, mesh.run_dir)
    try:
        view = serve_mesh(mesh, host=a.web_bind, port=a.web, token=token)
    except OSError as e:
        raise MeshError("the view cannot listen on %s:%d: %s" % (a.web_bind, a.web, e.strerror or e))
    _announce(view, "mesh %s" % mesh.topology.name, token_file)
    return view


def cmd_view(a):
    path = a.trace
    run_dir = path if os.path.isdir(path) else None
    trace_path = os.path.join(path, "trace.jsonl") if run_dir else path
    try:
        index = rundb.open_for(trace_path)
    except OSError as e:
        raise MeshError("cannot read %s: %s" % (trace_path, e.strerror))
    picture = scene.of_run(index, run_dir, load(a.topology) if a.topology else None)
    token, token_file = _token(a, a.bind, run_dir)
    try:
        view = serve_trace(trace_path, picture, host=a.bind, port=a.port, token=token, speed=a.speed,
                           playing=not a.paused, index=index)
    except OSError as e:
        raise MeshError("the view cannot listen on %s:%d: %s" % (a.bind, a.port, e.strerror or e))
    _announce(view, "%s (%d events)" % (path, index.lines), token_file)
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        print("\nquorvel: interrupted, stopping", file=sys.stderr)
    finally:
        view.close()
    return 0
