"""The workbench's view in a browser: a page served for a running mesh
(`serve_mesh`) or for a recorded trace with replay controls (`serve_trace`).
Updates reach the page as server-sent events."""
from .server import ViewServer, serve_mesh, serve_trace

__all__ = ["ViewServer", "serve_mesh", "serve_trace"]
