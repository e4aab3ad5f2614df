"""Who may use the view. On a loopback address anyone on this machine may;
on any other address every request needs the token given at start (the
consoles are administrator access). Requests are also checked against
other web pages in the same browser: a loopback view only answers to its own
host names (no DNS rebinding), and a command is only taken as JSON from the
page's own origin (no cross-site form posts)."""
import hmac
import ipaddress
import secrets
import urllib.parse

TOKEN_BYTES = 24


def is_loopback(host):
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return host == "localhost"


def new_token():
    return secrets.token_urlsafe(TOKEN_BYTES)


def read_token_file(path):
    with open(path) as f:
        token = f.readline().strip()
    if len(token) < 16:
        raise ValueError("the token in %s is shorter than 16 characters" % path)
    return token


class Access:
    def __init__(self, host, port, token=None):
        self.host, self.port = host, port
        self.loopback = is_loopback(host)
        self.token = token if token else (None if self.loopback else new_token())
        self.cookie = "quorvel_%d" % port

    @property
    def notice(self):
        return "token required (bound to %s)" % self.host if self.required else "this machine only"

    @property
    def required(self):
        return self.token is not None

    def _own_hosts(self):
        return {"%s:%d" % (h, self.port) for h in ("127.0.0.1", "localhost", "[::1]", self.host)}

    def token_of(self, headers, query):
        auth = headers.get("Authorization", "")
        if auth.startswith("Bearer "):
            return auth[7:].strip()
        for part in headers.get("Cookie", "").split(";"):
            k, _, v = part.strip().partition("=")
            if k == self.cookie:
                return urllib.parse.unquote(v)
        return query.get("token", [None])[0]

    def token_ok(self, given):
        return not self.required or (given is not None and hmac.compare_digest(given.encode(), self.token.encode()))

    def check(self, method, headers, query):
        """None when the request may go on, else (status, reason)."""
        if self.loopback and headers.get("Host", "") not in self._own_hosts():
            return 403, "this view answers only to its own address"
        if method == "POST":
            origin = headers.get("Origin")
            if origin is not None and origin != "http://" + headers.get("Host", ""):
                return 403, "commands come only from the view's own page"
            if headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
                return 415, "commands are JSON"
        if not self.token_ok(self.token_of(headers, query)):
            return 401, "this view is bound to %s, so it requires the token given at start" % self.host
        return None

    def set_cookie(self):
        return "%s=%s; HttpOnly; SameSite=Strict; Path=/" % (self.cookie, urllib.parse.quote(self.token))
