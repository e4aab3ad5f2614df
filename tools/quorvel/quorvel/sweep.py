"""Campaigns of seeded runs: one virtual-time run per combination of a seed
and topology settings, on a local process pool or as one Slurm job array.
The plan is written first (sweep.json) and every run is done from it by
index, so a pool worker and an array task run the same thing; each run
leaves kpi.json (or error.json) in its own directory, and `collect`
merges them into CSV files."""
import concurrent.futures
import csv
import hashlib
import itertools
import json
import math
import os
import re
import shlex
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import tomllib

from . import kpi as kpi_mod, procs, rundb, trace
from .mesh import START_S, Mesh, MeshError
from .topology import TopologyError, VirtualTime, loads

PLAN = "sweep.json"
KPI = "kpi.json"
ERROR = "error.json"
DEFAULT_DURATION_S = 60.0
DEFAULT_TIMEOUT_S = 600.0
STOP_GRACE_S = 15.0     # a run told to stop closes its mesh within this
# Arrays of tables, whose entries a setting picks by name or by [N].
_ARRAYS = {"node", "link", "admin", "traffic", "schedule"}
_PART = re.compile(r"([A-Za-z0-9_-]+)(?:\[([0-9]+)\])?")
FIGURES = ("frames", "traffic_frames", "relays", "airtime_ms", "duty_pct_max", "received", "collision",
           "below_sensitivity", "other", "floods", "reach", "reach_min", "hops_max", "ms_p50", "ms_p95", "ms_max")


class SweepError(MeshError):
    pass


# --- the command line's lists ---------------------------------------------

def parse_seeds(text):
    """"1-100", "3,7,9" or "1-5,10": the seeds in that order."""
    out = []
    for part in text.split(","):
        m = re.fullmatch(r"\s*([0-9]+)\s*(?:-\s*([0-9]+)\s*)?", part)
        if not m:
            raise SweepError("--seeds: %r is not a seed or a range of seeds (e.g. 1-100 or 1,5,9)" % part)
        lo, hi = int(m.group(1)), int(m.group(2) or m.group(1))
        if hi < lo or hi >= 2**64:
            raise SweepError("--seeds: %r is no range of seeds from 0 to 2^64-1" % part)
        out += range(lo, hi + 1)
    if len(set(out)) != len(out):
        raise SweepError("--seeds: a seed is given twice")
    return out


def split_values(text):
    """Splits at the commas outside brackets, braces and quotes."""
    out, depth, quote, cur = [], 0, None, ""
    for c in text:
        if quote:
            quote = None if c == quote else quote
        elif c in "\"'":
            quote = c
        elif c in "[{":
            depth += 1
        elif c in "]}":
            depth -= 1
        elif c == "," and depth == 0:
            out.append(cur.strip())
            cur = ""
            continue
        cur += c
    out.append(cur.strip())
    return out


def parse_value(text):
    """A TOML value (0.5, 2, true, "x", [1, 2]); anything else is a string."""
    try:
        return tomllib.loads("v = " + text)["v"]
    except tomllib.TOMLDecodeError:
        return text


def parse_setting(text):
    """"key=v1,v2" -> (key, ["v1", "v2"])."""
    key, eq, values = text.partition("=")
    key = key.strip()
    if not eq or not key:
        raise SweepError("--set %s: give KEY=VALUE[,VALUE...]" % text)
    vals = split_values(values)
    if "" in vals:
        raise SweepError("--set %s: an empty value" % text)
    if len(set(vals)) != len(vals):
        raise SweepError("--set %s: a value is given twice" % text)
    return key, vals


# --- settings into the topology's tables ------------------------------------

def apply(doc, key, value):
    """Sets the dotted key path in the parsed topology. An entry of an array
    of tables is picked by name (traffic.T1.rate) or by its number from 1
    (link[1].rssi); tables on the way that are not there yet are made."""
    if key == "virtual_time.seed":
        raise SweepError("--set %s: the seeds come from --seeds" % key)
    parts = key.split(".")
    cur, i = doc, 0
    while True:
        m = _PART.fullmatch(parts[i])
        if not m:
            raise SweepError("--set %s: %r is not a key" % (key, parts[i]))
        name, number = m.group(1), m.group(2)
        at = ".".join(parts[:i + 1])
        v = cur.get(name)
        if name in _ARRAYS and (v is None or isinstance(v, list)):
            if not v:
                raise SweepError("--set %s: the topology has no [[%s]]" % (key, at.split("[")[0]))
            if number is not None:
                if not 1 <= int(number) <= len(v):
                    raise SweepError("--set %s: there are %d %s entries" % (key, len(v), name))
                cur = v[int(number) - 1]
            else:
                if i + 1 == len(parts):
                    raise SweepError("--set %s: name an entry and one of its keys, e.g. %s.NAME.KEY" % (key, at))
                i += 1
                found = [x for x in v if isinstance(x, dict) and x.get("name") == parts[i]]
                if not found:
                    raise SweepError("--set %s: no %s is named %r" % (key, name, parts[i]))
                cur = found[0]
            if i + 1 == len(parts):
                raise SweepError("--set %s: name one of the entry's keys" % key)
            i += 1
            continue
        if number is not None:
            raise SweepError("--set %s: %s is not an array of tables" % (key, at))
        if i + 1 == len(parts):
            cur[name] = value
            return
        if v is None:
            v = cur[name] = {}
        elif name == "path_loss" and isinstance(v, list) and len(v) == 2:
            v = cur[name] = {"exponent": v[0], "at_1m": v[1]}
        if not isinstance(v, dict):
            raise SweepError("--set %s: %s is not a table" % (key, at))
        cur, i = v, i + 1


def label(combination):
    """A run directory's name for a combination of settings."""
    if not combination:
        return "base"
    text = re.sub(r"[^A-Za-z0-9._=,+-]", "_", "+".join("%s=%s" % kv for kv in combination.items()))
    if len(text) > 120:         # within a file name's 255 bytes, and still told apart
        text = text[:100] + "~" + hashlib.sha256(text.encode()).hexdigest()[:12]
    return text


def topology(plan, run):
    """The run's topology: the file with the run's settings and seed, on
    virtual time."""
    def edit(doc):
        for k, v in run["combination"].items():
            apply(doc, k, parse_value(v))
    src = plan["topology"]
    try:
        topo = loads(plan["text"], source=src, base_dir=os.path.dirname(src),
                     default_name=os.path.splitext(os.path.basename(src))[0], edit=edit)
    except TopologyError as e:
        raise SweepError("%s%s" % ("with %s: " % ", ".join("%s=%s" % kv for kv in run["combination"].items())
                                   if run["combination"] else "", e))
    topo.virtual_time = topo.virtual_time or VirtualTime()
    topo.virtual_time.seed = run["seed"]
    return topo.validate()


# --- the plan ---------------------------------------------------------------

def make_plan(path, out, seeds, settings, duration, script=None, keep_trace=False, timeout=DEFAULT_TIMEOUT_S,
              bin_dir=None):
    """Checks every combination and writes sweep.json into `out` (a new or
    empty directory; None: a new one under the temporary directory).
    Nothing runs, and nothing is made, before the whole plan is sound.
    Returns (directory, plan)."""
    try:
        with open(path) as f:
            text = f.read()
    except OSError as e:
        raise SweepError("cannot read %s: %s" % (path, e.strerror))
    keys = [k for k, _ in settings]
    if len(set(keys)) != len(keys):
        raise SweepError("--set: a key is given twice")
    if duration is None or not duration > 0 or not math.isfinite(duration):
        raise SweepError("--duration: give virtual seconds above 0")
    if not timeout > 0:
        raise SweepError("--timeout: give real seconds above 0")
    plan = {"topology": os.path.abspath(path), "text": text, "settings": [[k, v] for k, v in settings],
            "seeds": seeds, "duration_s": duration, "script": script, "keep_trace": keep_trace,
            "timeout_s": timeout, "bin": os.path.abspath(bin_dir) if bin_dir else None, "runs": []}
    labels = set()
    for values in itertools.product(*(v for _, v in settings)):
        combination = dict(zip(keys, values))
        name = label(combination)
        while name in labels:           # two values that read the same once made a file name
            name += "_"
        labels.add(name)
        start = None
        for seed in seeds:
            run = {"index": len(plan["runs"]), "combination": combination, "seed": seed,
                   "dir": os.path.join(name, "seed-%d" % seed)}
            if start is None:
                topo = topology(plan, run)
                start = START_S + topo.boot_spread_s
                if duration <= start:
                    raise SweepError("--duration %g: the runs' start-up ends at virtual %g s; give more"
                                     % (duration, start))
            plan["runs"].append(run)
    if out is None:
        out = tempfile.mkdtemp(prefix="quorvel-sweep-%s-" % re.sub(r"[^A-Za-z0-9._-]", "_", topo.name))
    elif os.path.isdir(out) and os.listdir(out):
        raise SweepError("%s is not empty: give a new directory for the sweep" % out)
    os.makedirs(out, exist_ok=True)
    write_json(os.path.join(out, PLAN), plan)
    return out, plan


def load_plan(out):
    try:
        with open(os.path.join(out, PLAN)) as f:
            return json.load(f)
    except OSError as e:
        raise SweepError("%s is no sweep directory (%s: %s)" % (out, PLAN, e.strerror))
    except ValueError as e:
        raise SweepError("%s: %s" % (os.path.join(out, PLAN), e))


def write_json(path, d):
    tmp = path + ".part"
    with open(tmp, "w") as f:
        json.dump(d, f, indent=1)
        f.write("\n")
    os.replace(tmp, path)


# --- one run ----------------------------------------------------------------

class _Stopped(Exception):
    pass


def _stop(signum, frame):
    raise _Stopped("stopped by %s" % signal.Signals(signum).name)


def run_index(out, index):
    """Runs one combination of the plan; its figures go to kpi.json, or its
    error to error.json. Returns the exit status (0: passed)."""
    plan = load_plan(out)
    if not 0 <= index < len(plan["runs"]):
        raise SweepError("no run %d: the sweep has %d (0 to %d)" % (index, len(plan["runs"]), len(plan["runs"]) - 1))
    run = plan["runs"][index]
    rd = os.path.join(out, run["dir"])
    os.makedirs(rd, exist_ok=True)
    for f in (KPI, ERROR):          # a task run again starts clean
        if os.path.exists(os.path.join(rd, f)):
            os.unlink(os.path.join(rd, f))
    head = {"index": index, "combination": run["combination"], "seed": run["seed"], "host": socket.gethostname()}
    for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(s, _stop)
    t0 = time.monotonic()
    try:
        result = _run(plan, run, rd)
    except (_Stopped, MeshError, TopologyError, OSError) as e:
        write_json(os.path.join(rd, ERROR), dict(head, error=str(e), wall_s=round(time.monotonic() - t0, 3)))
        return 1
    except Exception as e:          # a fault of ours: recorded, and the sweep goes on
        write_json(os.path.join(rd, ERROR), dict(head, error="internal error: %s: %s" % (type(e).__name__, e),
                                                 wall_s=round(time.monotonic() - t0, 3)))
        raise
    write_json(os.path.join(rd, KPI), dict(head, duration_s=plan["duration_s"],
                                           wall_s=round(time.monotonic() - t0, 3), **result))
    return 0


def _run(plan, run, rd):
    topo = topology(plan, run)
    deaths = []
    end_us = int(round(plan["duration_s"] * 1e6))
    mesh = Mesh(topo, run_dir=rd, bin_dir=plan["bin"], keep=True, on_death=deaths.append)
    failures = 0
    try:
        mesh.start(held=True)
        if plan["script"]:
            from .shell import Shell
            with open(os.path.join(rd, "script.log"), "w") as log:
                shell = Shell(mesh, out=log)
                shell.script(plan["script"].splitlines())
                failures = shell.failures
        # The clock goes on from start-up to the end, and stays held there.
        mesh.at(plan["duration_s"], lambda: None, timeout=plan["timeout_s"])
    finally:
        for s in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
            signal.signal(s, signal.SIG_IGN)        # nothing interrupts the clean-up
        mesh.close()
    if failures:
        raise SweepError("%d script line%s failed (script.log)" % (failures, "s" if failures > 1 else ""))
    stations = {n.name: n.station for n in topo.nodes}
    others = {s.name: s.station for s in topo.admins + topo.traffic}
    report = kpi_mod.compute((e for e in trace.iterate(mesh.trace_path) if e.get("vt", 0) <= end_us),
                             stations, others, start=0.0, end=plan["duration_s"])
    if not plan["keep_trace"]:
        for name in os.listdir(rd):
            if re.fullmatch(r"trace(-[0-9]+)?\.jsonl", name):
                os.unlink(os.path.join(rd, name))
        rundb.remove(rundb.path_for(mesh.trace_path))
    figs = figures(report)
    d = report.as_dict()
    # Per-node maps of each flood grow with the mesh; their summaries stay.
    d["floods"] = [{k: v for k, v in f.items() if k not in ("hops", "ms")} for f in d["floods"]]
    return {"figures": figs, "deaths": [str(x) for x in deaths], "kpi": d}


def figures(report):
    """The mesh's figures of one run, one number each (None where there is
    nothing to measure)."""
    nodes = [n for n in report.nodes.values() if n["kind"] == "node"]
    others = [n for n in report.nodes.values() if n["kind"] != "node"]
    floods = report.floods
    times = [ms for f in floods for ms in f.get("ms", {}).values()]
    of = sum(f["of"] for f in floods)

    def outcome(*names):
        return sum(n["outcomes"].get(k, 0) for n in nodes for k in names)
    return {
        "frames": sum(n["sent"] for n in nodes),
        "traffic_frames": sum(n["sent"] for n in others),
        "relays": sum(n["relays"] for n in nodes),
        "airtime_ms": round(sum(n["airtime_ms"] for n in nodes), 3),
        "duty_pct_max": round(max((n["duty_pct"] for n in nodes), default=0.0), 4),
        "received": outcome("received"),
        "collision": outcome("collision"),
        "below_sensitivity": outcome("below_sensitivity"),
        "other": outcome("other_channel", "not_listening", "transmitting", "loss"),
        "floods": len(floods),
        "reach": round(sum(f["reached"] for f in floods) / of, 4) if of else None,
        "reach_min": round(min(f["reach"] for f in floods), 4) if floods else None,
        "hops_max": max((f["hops_max"] for f in floods if f["hops_max"] is not None), default=None),
        "ms_p50": kpi_mod.percentile(times, 50) if times else None,
        "ms_p95": kpi_mod.percentile(times, 95) if times else None,
        "ms_max": max(times) if times else None,
    }


# --- many runs ----------------------------------------------------------------

def default_jobs():
    # On virtual time a run's processes take turns on the clock: a run keeps
    # about one to two cores busy.
    return max(1, len(os.sched_getaffinity(0)) // 2)


def _task_argv(out, index=None):
    return [sys.executable, "-m", "quorvel", "sweep-run", os.path.abspath(out)] + (
        [] if index is None else ["--index", str(index)])


def _one_local(out, plan, index, env):
    run = plan["runs"][index]
    rd = os.path.join(out, run["dir"])
    os.makedirs(rd, exist_ok=True)
    bound = plan["timeout_s"] + 120         # start-up and closing on top of the run
    parent = os.getpid()
    with open(os.path.join(rd, "run.log"), "ab") as log:
        p = subprocess.Popen(_task_argv(out, index), stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                             env=env, preexec_fn=lambda: procs.dies_with_parent(parent, signal.SIGTERM))
    timed_out = False
    try:
        p.wait(bound)
    except subprocess.TimeoutExpired:
        timed_out = True
        p.terminate()
        try:
            p.wait(STOP_GRACE_S)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
    if not os.path.exists(os.path.join(rd, KPI)) and (timed_out or not os.path.exists(os.path.join(rd, ERROR))):
        why = ("timed out after %.0f s" % bound if timed_out else
               "ended without a result: %s (run.log)" % procs.describe_status(p.returncode))
        write_json(os.path.join(rd, ERROR), {"index": index, "combination": run["combination"],
                                             "seed": run["seed"], "error": why})
    return result_of(out, run)


def result_of(out, run):
    """("passed", kpi) or ("failed", error) or ("missing", None) of a run."""
    rd = os.path.join(out, run["dir"])
    for status, name in (("passed", KPI), ("failed", ERROR)):
        try:
            with open(os.path.join(rd, name)) as f:
                return status, json.load(f)
        except FileNotFoundError:
            continue
        except ValueError as e:
            return "failed", {"error": "%s: %s" % (name, e)}
    return "missing", None


def one_line(error):
    return re.sub(r"\s*\n\s*", " | ", error.strip())


def describe(run):
    return "run %d (%sseed %d)" % (run["index"], "".join("%s=%s, " % kv for kv in run["combination"].items()),
                                   run["seed"])


def run_local(out, plan, jobs, say):
    """Every run of the plan, `jobs` at a time."""
    env = procs.python_env()
    n = len(plan["runs"])
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        futures = {pool.submit(_one_local, out, plan, r["index"], env): r for r in plan["runs"]}
        try:
            for done, f in enumerate(concurrent.futures.as_completed(futures), 1):
                run = futures[f]
                status, d = f.result()
                say("[%d/%d] %s: %s" % (done, n, describe(run), "passed in %.1f s" % d["wall_s"]
                                        if status == "passed" else "failed: %s" % one_line(d["error"])))
        except KeyboardInterrupt:
            # The runs under way had the signal too and stop; none starts after them.
            for f in futures:
                f.cancel()
            raise


def batch_script(out, plan):
    """The job array's script: task I runs the plan's run I."""
    out = os.path.abspath(out)
    env = procs.python_env()
    name = re.sub(r"[^A-Za-z0-9._-]", "_", os.path.splitext(os.path.basename(plan["topology"]))[0])
    lines = ["#!/bin/sh",
             "#SBATCH --job-name=quorvel-sweep-%s" % name,
             "#SBATCH --array=0-%d" % (len(plan["runs"]) - 1),
             "#SBATCH --output=%s" % os.path.join(out, "slurm", "task-%a.out"),
             "#SBATCH --ntasks=1",
             "# Each task runs one run of %s by its index." % os.path.join(out, PLAN),
             "export PYTHONPATH=%s PYTHONDONTWRITEBYTECODE=1" % shlex.quote(env["PYTHONPATH"])]
    if env.get("TESSRA_BIN_DIR"):
        lines.append("export TESSRA_BIN_DIR=%s" % shlex.quote(env["TESSRA_BIN_DIR"]))
    lines.append("exec %s" % " ".join(shlex.quote(w) for w in _task_argv(out)))
    return "\n".join(lines) + "\n"


def submit(out, plan, sbatch_options, wait, say):
    """Writes the batch script and submits the job array; with `wait`,
    returns once every task has ended."""
    os.makedirs(os.path.join(out, "slurm"), exist_ok=True)
    path = os.path.join(out, "sweep.sbatch")
    with open(path, "w") as f:
        f.write(batch_script(out, plan))
    os.chmod(path, 0o755)
    argv = ["sbatch", "--parsable"] + (["--wait"] if wait else []) + list(sbatch_options) + [path]
    try:
        p = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    except OSError as e:
        raise SweepError("cannot run sbatch: %s" % e.strerror)
    job = ""
    try:
        job = p.stdout.readline().strip().split(";")[0]     # printed at submission, before the wait
        if job:
            with open(os.path.join(out, "slurm", "job"), "w") as f:
                f.write(job + "\n")
            say("job array %s: %d tasks; their output in %s" % (job, len(plan["runs"]), os.path.join(out, "slurm")))
        err = p.communicate()[1]
    except KeyboardInterrupt:
        p.kill()
        p.wait()
        raise SweepError("interrupted while waiting for job array %s, which may go on (squeue -j %s, scancel %s); "
                         "collect it later" % (job, job, job) if job else "interrupted before the array was submitted")
    if not job:
        raise SweepError("sbatch submitted nothing (%s): %s" % (procs.describe_status(p.returncode),
                                                                err.strip() or "no message"))
    return job


# --- collecting -------------------------------------------------------------

def collect(out, csv_path=None):
    """Writes one row per run (runs.csv) and one per combination of
    settings across its seeds (summary.csv: count, mean, standard deviation,
    min and max of each figure). Returns (paths, runs that did not pass, the
    number of runs)."""
    plan = load_plan(out)
    keys = [k for k, _ in plan["settings"]]
    csv_path = csv_path or os.path.join(out, "runs.csv")
    base, ext = os.path.splitext(csv_path)
    summary_path = base + "-summary" + (ext or ".csv") if csv_path != os.path.join(out, "runs.csv") \
        else os.path.join(out, "summary.csv")
    rows, bad, groups = [], [], {}
    for run in plan["runs"]:
        status, d = result_of(out, run)
        figs = d.get("figures", {}) if status == "passed" else {}
        rows.append([run["index"]] + [run["combination"][k] for k in keys] + [
            run["seed"], status, (d or {}).get("host", ""),
            "" if status == "passed" else (d or {}).get("error", "no result yet"),
            len(d.get("deaths", ())) if status == "passed" else ""] + [_cell(figs.get(k)) for k in FIGURES]
            + [run["dir"]])
        if status != "passed":
            bad.append((run, status, (d or {}).get("error", "no result yet")))
        g = groups.setdefault(tuple(run["combination"][k] for k in keys), {"runs": 0, "passed": 0, "figs": []})
        g["runs"] += 1
        if status == "passed":
            g["passed"] += 1
            g["figs"].append(figs)
    with open(csv_path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(["index"] + keys + ["seed", "status", "host", "error", "deaths"] + list(FIGURES) + ["dir"])
        w.writerows(rows)
    with open(summary_path, "w", newline="") as f:
        w = csv.writer(f, lineterminator="\n")
        w.writerow(keys + ["runs", "passed", "failed"]
                   + ["%s_%s" % (k, s) for k in FIGURES for s in ("mean", "sd", "min", "max")])
        for combo, g in groups.items():
            row = list(combo) + [g["runs"], g["passed"], g["runs"] - g["passed"]]
            for k in FIGURES:
                row += [_cell(v) for v in _spread([x.get(k) for x in g["figs"]])]
            w.writerow(row)
    return (csv_path, summary_path), bad, len(plan["runs"])


def _spread(values):
    """Mean, sample standard deviation, min and max of the figures that
    were measured (None where there are none; sd needs two)."""
    v = [x for x in values if x is not None]
    if not v:
        return None, None, None, None
    return (statistics.fmean(v), statistics.stdev(v) if len(v) > 1 else None, min(v), max(v))


def _cell(v):
    if v is None:
        return ""
    if isinstance(v, float):
        return round(v, 6)
    return v
