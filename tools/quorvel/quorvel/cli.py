"""The `quorvel` command."""
import argparse
import itertools
import json
import os
import signal
import sys
import threading
import time

from . import kpi as kpi_mod
from . import pcap as pcap_mod
from . import trace as trace_mod
from .grid import MAX_DEFAULT_SPREAD_S, SPREAD_S_PER_100_NODES, default_boot_spread_s, grid_toml
from . import agent as agent_mod
from .launcher import SlurmAgents
from .mesh import Mesh, MeshError
from .shell import Quit, Shell
from .topology import MAX_BOOT_SPREAD_S, TopologyError, VirtualTime, load
from .web import cli as web_cli


class _Stop(Exception):
    """A signal or the end of --duration: leave, stopping everything."""


def _on_signal(signum, frame):
    raise _Stop(signal.Signals(signum).name)


def cmd_run(a):
    topo = load(a.topology)
    if a.virtual_time or a.seed is not None or a.speed is not None:
        if not a.virtual_time and topo.virtual_time is None:
            raise TopologyError(topo.source, "--seed/--speed", "need --virtual-time or a [virtual_time] table")
        vt = topo.virtual_time or VirtualTime()
        if a.seed is not None:
            vt.seed = a.seed
        if a.speed is not None:
            vt.speed = a.speed
        topo.virtual_time = vt
        topo.validate()
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGUSR1, signal.SIGUSR2):
        signal.signal(s, _on_signal)
    interactive = a.script is None and sys.stdin.isatty() and not a.no_shell
    if a.srun_options and not a.slurm:
        raise MeshError("options after -- are srun's: they need --slurm")
    launcher = SlurmAgents(a.srun_options, roots=a.node_roots) if a.slurm else None
    mesh = Mesh(topo, run_dir=a.run_dir, bin_dir=a.bin, keep=True, pcap=a.pcap, pcap_rx=a.pcap_rx,
                on_log=None if a.quiet else lambda t: print("quorvel: %s" % t, file=sys.stderr),
                launcher=launcher, hub_bind=a.hub_bind)

    ended = []

    def job_ended(why):
        if not ended:
            ended.append(why)
            print("quorvel: %s, stopping" % why, file=sys.stderr)
            os.kill(os.getpid(), signal.SIGUSR2)
    mesh.on_end = job_ended
    status = 0
    view = None
    try:
        # The script's first line finds the clock where start-up left it.
        scripted = a.script is not None and mesh.virtual
        mesh.start(held=scripted)
        view = web_cli.serve_run(mesh, a)
        if a.duration is not None:
            t = threading.Timer(a.duration, os.kill, (os.getpid(), signal.SIGUSR1))
            t.daemon = True
            t.start()
        shell = Shell(mesh, watch=interactive and len(mesh.nodes) <= 25)
        if a.script is not None:
            try:
                with (sys.stdin if a.script == "-" else open(a.script)) as f:
                    shell.script(f)
            finally:
                if scripted:
                    mesh.release_clock()
            status = 1 if shell.failures else 0
            if a.duration is not None:
                threading.Event().wait()
        elif interactive:
            shell.interactive()
        else:
            threading.Event().wait()        # until a signal or --duration
    except Quit:
        pass
    except _Stop as e:
        if str(e) not in ("SIGUSR1", "SIGUSR2"):
            print("quorvel: %s, stopping" % e, file=sys.stderr)
    except KeyboardInterrupt:
        print("\nquorvel: interrupted, stopping", file=sys.stderr)
    except MeshError as e:
        print("quorvel: %s" % e, file=sys.stderr)
        status = 1
    finally:
        for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGUSR1, signal.SIGUSR2):
            signal.signal(s, signal.SIG_IGN)        # nothing interrupts the clean-up
        if view:
            view.close()
        mesh.close()
        if mesh.run_dir:
            print("quorvel: run directory %s" % mesh.run_dir, file=sys.stderr)
    return status


def _events_and_names(path, topology):
    """Trace events, station names and the run's window (start, end; None
    for a bare trace) of a trace file or a run directory."""
    stations, others, window = None, None, (None, None)
    if os.path.isdir(path):
        desc = os.path.join(path, "mesh.json")
        if os.path.exists(desc):
            with open(desc) as f:
                d = json.load(f)
            stations = {n["name"]: n["station"] for n in d["nodes"]}
            others = {k: v for k, v in d["stations"].items() if k not in stations}
            window = (d.get("started"), d.get("stopped") or time.time())
        path = os.path.join(path, "trace.jsonl")
    if topology:
        t = load(topology)
        stations = {n.name: n.station for n in t.nodes}
        others = {s.name: s.station for s in t.admins + t.traffic}
    try:
        open(path, "rb").close()        # the events are read as they are counted: fail here, clearly
    except OSError as e:
        raise MeshError("cannot read %s: %s" % (path, e.strerror))
    return trace_mod.iterate(path), stations, others, window


def cmd_kpi(a):
    events, stations, others, (start, end) = _events_and_names(a.trace, a.topology)
    first = next(events, None)
    if first is not None and "vt" in first:
        start, end = 0.0, None      # a virtual-time trace: its window is on the virtual clock
    r = kpi_mod.compute(itertools.chain([first] if first else [], events), stations, others, start=start, end=end)
    print(r.json() if a.json else r.csv() if a.csv else r.table(max_floods=a.floods), end="" if a.csv else "\n")
    return 0


def cmd_pcap(a):
    events = _events_and_names(a.trace, None)[0]
    floor = load(a.topology).ether.noise_floor if a.topology else None
    n = pcap_mod.convert(events, a.out, rx=a.rx, noise_floor=floor)
    print("%d records written to %s" % (n, a.out), file=sys.stderr)
    return 0


def cmd_check(a):
    t = load(a.topology)
    print("%s: %d nodes, %d links, %d admin stations, %d traffic sources" % (
        a.topology, len(t.nodes), len(t.links), len(t.admins), len(t.traffic)))
    return 0


def cmd_grid(a):
    spread = default_boot_spread_s(a.rows * a.cols) if a.boot_spread is None else a.boot_spread
    text = grid_toml(a.rows, a.cols, a.spacing, name=a.name, sf=a.sf, bw=a.bw, advert_hops=a.advert_hops,
                     boot_spread_s=spread)
    if a.output in (None, "-"):
        sys.stdout.write(text)
    else:
        with open(a.output, "w") as f:
            f.write(text)
    return 0


def cmd_sweep(a):
    from . import sweep
    if (a.sbatch or a.no_wait) and not a.slurm:
        raise sweep.SweepError("--no-wait and the options after -- (sbatch's) need --slurm")
    if a.jobs is not None and a.jobs < 1:
        raise sweep.SweepError("--jobs: give 1 or more")
    script = None
    if a.script:
        with open(a.script) as f:
            script = f.read()
    out, plan = sweep.make_plan(a.topology, a.out, sweep.parse_seeds(a.seeds),
                                [sweep.parse_setting(s) for s in a.set], a.duration, script=script,
                                keep_trace=a.keep_trace, timeout=a.timeout, bin_dir=a.bin)
    say = lambda t: print("quorvel: %s" % t, file=sys.stderr)       # noqa: E731
    say("%d runs in %s" % (len(plan["runs"]), out))
    if a.slurm:
        sweep.submit(out, plan, a.sbatch, not a.no_wait, say)
        if a.no_wait:
            say("collect with: quorvel sweep collect %s" % out)
            return 0
    else:
        try:
            sweep.run_local(out, plan, a.jobs or sweep.default_jobs(), say)
        except KeyboardInterrupt:
            say("interrupted: the runs not done are missing")
    return _collected(out, None)


def _collected(out, csv_path):
    from . import sweep
    paths, bad, n = sweep.collect(out, csv_path)
    for run, status, error in bad:
        print("quorvel: %s %s: %s" % (sweep.describe(run), status, sweep.one_line(error)), file=sys.stderr)
    print("quorvel: %d runs, %d passed; %s" % (n, n - len(bad), ", ".join(paths)), file=sys.stderr)
    return 1 if bad else 0


def cmd_sweep_collect(a):
    return _collected(a.dir, a.output)


def cmd_sweep_run(a):
    from . import sweep
    index = a.index
    if index is None:
        task = os.environ.get("SLURM_ARRAY_TASK_ID")
        if task is None or not task.isdigit():
            raise sweep.SweepError("give --index I (or run as a task of the sweep's job array)")
        index = int(task)
    return sweep.run_index(a.dir, index)


def _seed(text):
    v = int(text, 0)
    if not 0 <= v < 2**64:
        raise argparse.ArgumentTypeError("a seed is a whole number from 0 to 2^64-1")
    return v


def _boot_spread(text):
    v = float(text)
    if not 0 <= v <= MAX_BOOT_SPREAD_S:
        raise argparse.ArgumentTypeError("a boot spread is seconds from 0 to %d" % MAX_BOOT_SPREAD_S)
    return v


def _speed(text):
    if text == "max":
        return text
    v = float(text)
    if not 0 < v < float("inf"):
        raise argparse.ArgumentTypeError('a speed is a number above 0 or "max"')
    return v


def parser():
    p = argparse.ArgumentParser(prog="quorvel", description="Runs a mesh of simulated repeaters from a topology file.")
    sub = p.add_subparsers(dest="command", required=True)
    r = sub.add_parser("run", help="start a mesh and open its shell")
    r.add_argument("topology")
    r.add_argument("--run-dir", help="directory for logs, roots and the trace (default: a new one under /tmp)")
    r.add_argument("--bin", help="directory of zorvic-ether, tessra-repeater and tessra-admin")
    r.add_argument("--script", help="run the shell lines of FILE ('-': standard input) instead of a shell")
    r.add_argument("--duration", type=float, help="stop after this many seconds")
    r.add_argument("--pcap", help="write a capture of the run (LoRaTap; .pcapng adds per-record comments)")
    r.add_argument("--pcap-rx", action="store_true", help="also one record per received copy")
    r.add_argument("--no-shell", action="store_true", help="no shell even on a terminal")
    r.add_argument("--quiet", action="store_true", help="no progress lines")
    r.add_argument("--virtual-time", action="store_true", help="run on the hub's virtual clock")
    r.add_argument("--seed", type=_seed, help="seed of the virtual-time run (overrides virtual_time.seed)")
    r.add_argument("--speed", type=_speed, help="virtual seconds per real second, or max")
    web_cli.add_run_options(r)
    r.add_argument("--slurm", action="store_true",
                   help="start the nodes on Slurm: one agent per host in one srun step (srun's options after --)")
    r.add_argument("--hub-bind", metavar="ADDR",
                   help="address the hub binds (--slurm; default: this host's address toward the allocation)")
    r.add_argument("--node-roots", choices=("shared", "local"), default="shared",
                   help="--slurm: node roots under the run directory (shared, default) or on each host's TMPDIR")
    r.set_defaults(func=cmd_run)
    agent_mod.add_command(sub)
    k = sub.add_parser("kpi", help="figures of a trace file or a run directory")
    k.add_argument("trace", help="trace file, or run directory (running or not)")
    k.add_argument("--topology", help="names of the stations, from this topology file")
    g = k.add_mutually_exclusive_group()
    g.add_argument("--json", action="store_true")
    g.add_argument("--csv", action="store_true")
    k.add_argument("--floods", type=int, default=20, help="floods in the table (0: all)")
    k.set_defaults(func=cmd_kpi)
    c = sub.add_parser("pcap", help="a capture for Wireshark from a trace file or run directory")
    c.add_argument("trace")
    c.add_argument("out")
    c.add_argument("--rx", action="store_true", help="also one record per received copy")
    c.add_argument("--topology", help="the noise floor for received copies, from this topology file")
    c.set_defaults(func=cmd_pcap)
    v = sub.add_parser("check", help="check a topology file")
    v.add_argument("topology")
    v.set_defaults(func=cmd_check)
    gr = sub.add_parser("grid", help="write a grid topology")
    gr.add_argument("rows", type=int)
    gr.add_argument("cols", type=int)
    gr.add_argument("--spacing", type=float, default=1000.0, help="metres between neighbours (default 1000)")
    gr.add_argument("--name", help="topology name")
    gr.add_argument("--sf", type=int, default=7)
    gr.add_argument("--bw", type=float, default=500.0)
    gr.add_argument("--advert-hops", type=int, default=64, help="flood.max.advert of every node (default 64)")
    gr.add_argument("--boot-spread", type=_boot_spread, metavar="S",
                    help="boot offsets from 0 to S seconds (default %g s per 100 nodes, at most %g s; 0: all at once)"
                    % (SPREAD_S_PER_100_NODES, MAX_DEFAULT_SPREAD_S))
    gr.add_argument("-o", "--output", help="file to write (default: standard output)")
    gr.set_defaults(func=cmd_grid)
    web_cli.add_view_command(sub)
    sw = sub.add_parser("sweep", help="seeded virtual-time runs over seeds and settings; `sweep collect DIR` merges "
                        "their figures", epilog="Options after -- go to sbatch (with --slurm).")
    sw.add_argument("topology")
    sw.add_argument("--seeds", required=True, help="seeds: 1-100, 1,5,9 or 1-5,10")
    sw.add_argument("--set", action="append", default=[], metavar="KEY=V1,V2",
                    help="a topology setting and its values (e.g. traffic.T1.rate=0.5,1,2); runs cover every "
                    "combination of the values")
    sw.add_argument("--out", help="the sweep's directory, new or empty (default: a new one under /tmp)")
    sw.add_argument("--duration", type=float, default=60.0, help="virtual seconds of each run (default 60)")
    sw.add_argument("--script", help="shell lines run in each run after start-up (as quorvel run --script)")
    sw.add_argument("--jobs", type=int, help="runs at a time (default: half the cores)")
    sw.add_argument("--timeout", type=float, default=600.0,
                    help="real seconds the clock of a run may take to reach its end (default 600)")
    sw.add_argument("--keep-trace", action="store_true", help="keep each run's trace (removed by default)")
    sw.add_argument("--bin", help="directory of zorvic-ether and tessra-repeater")
    sw.add_argument("--slurm", action="store_true", help="run the sweep as one Slurm job array")
    sw.add_argument("--no-wait", action="store_true", help="with --slurm: return once the array is submitted")
    sw.set_defaults(func=cmd_sweep, sbatch=[])
    sc = sub.add_parser("sweep-collect", prog="quorvel sweep collect",
                        help="(quorvel sweep collect DIR) runs.csv and summary.csv of a sweep")
    sc.add_argument("dir")
    sc.add_argument("-o", "--output", help="the runs' CSV (default DIR/runs.csv; the summary goes next to it, "
                    "NAME-summary.csv)")
    sc.set_defaults(func=cmd_sweep_collect)
    sr = sub.add_parser("sweep-run", help="one run of a sweep by its index (what each job-array task does)")
    sr.add_argument("dir")
    sr.add_argument("--index", type=int, help="the run (default: $SLURM_ARRAY_TASK_ID)")
    sr.set_defaults(func=cmd_sweep_run)
    return p


def main(argv=None):
    argv = list(sys.argv[1:] if argv is None else argv)
    rest = []
    if argv[:2] == ["sweep", "collect"]:
        argv[:2] = ["sweep-collect"]
    elif argv[:1] in (["run"], ["sweep"]) and "--" in argv:     # srun's or sbatch's own options
        cut = argv.index("--")
        argv, rest = argv[:cut], argv[cut + 1:]
    a = parser().parse_args(argv)
    if a.command == "run":
        a.srun_options = rest
    elif rest:
        a.sbatch = rest
    try:
        return a.func(a)
    except TopologyError as e:
        print("quorvel: %s" % e, file=sys.stderr)
        return 1
    except (MeshError, OSError) as e:
        print("quorvel: %s" % e, file=sys.stderr)
        return 1
