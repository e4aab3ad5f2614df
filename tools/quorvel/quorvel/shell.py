"""The interactive shell over a running mesh (also run from a script)."""
import sys
import threading
import re
import time

from . import frames
from .mesh import MeshError

HELP = """\
NAME COMMAND...       run a console command on a node (A get name, A advert)
all COMMAND...        the same command on every node
hub CONTROL...        hub control, station names allowed (hub link A C cut,
                      hub loss A B 0.2, hub partition A B | C, hub partition off,
                      hub station A 100 0, hub counters, hub list)
hub restart           stop the hub and start it again with the same model
stop|start|kill|restart NAME
                      stop a node, start it again (same root and identity),
                      kill -9 it (reported like a crash), or both
nodes                 every node: station, state, process, console port, key
kpi [--json|--csv]    figures of the run so far
trace [N]             the last N trace events (default 12)
watch on|off          print each transmission as it happens
wait SECONDS          pause (for scripts)
at T s, LINE          run LINE at virtual instant T seconds (virtual time)
help, quit"""


class Quit(Exception):
    pass


class Shell:
    def __init__(self, mesh, out=None, watch=False):
        self.mesh = mesh
        self.out = out or sys.stdout
        self._print_lock = threading.Lock()
        self.failures = 0
        self.watching = False
        self.mesh.trace.listeners.append(self._on_event)
        self.watching = watch
        self._prompt = None         # set while the interactive shell waits for a line

    def say(self, text):
        with self._print_lock:
            self.out.write(text + "\n")
            self.out.flush()

    def _say_async(self, text):
        """A line from another thread: above the prompt and what is typed."""
        if self._prompt is None:
            return self.say(text)
        try:
            import readline
            typed = readline.get_line_buffer()
        except ImportError:
            typed = ""
        with self._print_lock:
            self.out.write("\r\x1b[K%s\n%s%s" % (text, self._prompt, typed))
            self.out.flush()

    def _on_event(self, e):
        if self.watching and e.get("ev") == "tx":
            self._say_async("  air %s %s: %s, %.1f ms" % (
                time.strftime("%H:%M:%S", time.localtime(e["t"])), self.mesh.name_of(e["from"]),
                frames.summary(frames.decode(bytes.fromhex(e.get("hex", "")))), e.get("airtime_us", 0) / 1000.0))

    def run_line(self, line):
        """Runs one shell line; returns False when it failed."""
        line = line.strip()
        if not line or line.startswith("#"):
            return True
        words = line.split()
        try:
            self._dispatch(words, line)
            return True
        except Quit:
            raise
        except MeshError as e:
            self.say("error: %s" % e)
        except (ValueError, IndexError) as e:
            self.say("error: %s (help lists the commands)" % e)
        self.failures += 1
        return False

    def _dispatch(self, words, line):
        cmd, rest = words[0], line[len(words[0]):].strip()
        m = self.mesh
        at = _AT.fullmatch(line)
        if at:
            inner = at.group(2).strip()
            return m.at(float(at.group(1)), lambda: self._dispatch(inner.split(), inner))
        if cmd in ("quit", "exit"):
            raise Quit()
        if cmd == "help":
            self.say(HELP)
        elif cmd in m.nodes:
            self.say(m[cmd].command(rest))
        elif cmd in ("all", "*"):
            for name, reply in m.command_all(rest).items():
                self.say("%s: %s" % (name, reply))
        elif cmd == "hub":
            if rest == "restart":
                m.restart_hub()
                self.say("hub restarted on %s" % m.hub.address)
            else:
                self.say(m.control(rest).rstrip("\n"))
        elif cmd in ("stop", "start", "kill", "restart"):
            if len(words) != 2:
                raise ValueError("%s takes one node name" % cmd)
            node = m[words[1]]
            if cmd == "stop":
                node.stop()
                self.say("%s stopped" % node.name)
            elif cmd == "kill":
                node.kill()
            elif cmd == "start":
                m.start_node(node.name)
                self.say("%s running, key %s" % (node.name, node.public_key))
            else:
                m.restart(node.name)
                self.say("%s running, key %s" % (node.name, node.public_key))
        elif cmd == "nodes":
            for n in m.nodes.values():
                where = "host %s" % n.host if n.host else "console %-5s" % (n.port or "-")
                self.say("%-8s station %-4d %-8s pid %-7s %s %s" % (
                    n.name, n.station, n.state, n.pid or "-", where, (n.public_key or "")[:16]))
        elif cmd == "kpi":
            r = m.kpi()
            self.say(r.json() if "--json" in words else r.csv() if "--csv" in words else r.table())
        elif cmd == "trace":
            n = int(words[1]) if len(words) > 1 else 12
            m.trace.poll()
            for e in m.trace.last(n):
                self.say(describe(e, m.name_of))
        elif cmd == "watch":
            if len(words) != 2 or words[1] not in ("on", "off"):
                raise ValueError("watch on or watch off")
            self.watching = words[1] == "on"
        elif cmd in ("wait", "sleep"):
            seconds = float(words[1])
            if m.virtual and m.clock_held():
                # A script holds the clock: the wait is on it, so it repeats.
                now = m.hub.clock()[0] / 1e6
                m.at(now + seconds, lambda: None)
            else:
                time.sleep(seconds)
        else:
            raise ValueError("%r is no node name or shell command" % cmd)

    def interactive(self, prompt="quorvel> "):
        try:
            import readline  # noqa: F401  (line editing for input())
        except ImportError:
            pass
        self.say("mesh %s: %s. help lists the commands." % (self.mesh.topology.name, ", ".join(self.mesh.nodes)))
        while True:
            self._prompt = prompt
            try:
                line = input(prompt)
            except EOFError:
                self.say("")
                return
            finally:
                self._prompt = None
            self.run_line(line)

    def script(self, lines):
        """Runs lines from any iterable (a file is read as it comes, so a
        pipe can feed the shell). On virtual time the clock is held from
        line to line: it moves only in `at` and `wait` lines, so a line read
        late still enters at its instant and one seed gives one run."""
        if self.mesh.virtual:
            self.mesh.hold_clock()
        try:
            for line in lines:
                if line.strip() and not line.lstrip().startswith("#"):
                    self.say("quorvel> %s" % line.rstrip("\n"))
                self.run_line(line)
        finally:
            if self.mesh.virtual:
                self.mesh.release_clock()


# "at 3600 s, A advert": the rest of the line at that virtual instant.
_AT = re.compile(r"at\s+([0-9]+(?:\.[0-9]*)?)\s*s\s*,\s*(\S.*)")


def describe(e, name_of=str):
    """One trace event as a line of text."""
    t = time.strftime("%H:%M:%S", time.localtime(e.get("t", 0))) + ("%.3f" % (e.get("t", 0) % 1))[1:]
    if "vt" in e:       # on virtual time the virtual instant is what tells events apart
        t = "v%.6f" % (e["vt"] / 1e6)
    if e.get("ev") == "tx":
        return "%s tx %-5d %s: %s, %d bytes, %.1f ms" % (
            t, e["id"], name_of(e["from"]), frames.summary(frames.decode(bytes.fromhex(e.get("hex", "")))),
            e.get("len", 0), e.get("airtime_us", 0) / 1000.0)
    if e.get("ev") == "rx":
        fig = " rssi %.1f snr %.1f" % (e["rssi"], e["snr"]) if "rssi" in e else ""
        return "%s rx %-5d %s -> %s: %s%s" % (t, e["id"], name_of(e["from"]) if e.get("from") is not None else "?",
                                              name_of(e["to"]), e.get("outcome"), fig)
    return "%s %s" % (t, e)
