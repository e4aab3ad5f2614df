"""A real Slurm cluster on one machine, for tests: one slurmctld and N slurmd
"hosts", each in its own network and UTS namespace. Standard library only;
needs root, iproute2, util-linux and Debian's slurmctld, slurmd,
slurm-client and munge (scripts/bootstrap.sh --test installs them).

    import sys; sys.path.insert(0, "<repo>/scripts/cluster")
    import testcluster

    ok, why = testcluster.available()        # root, the programs, namespaces
    with testcluster.Cluster(workdir, hosts=3, cpus_per_host=4) as c:
        c.run(["srun", "-N3", "hostname"], capture_output=True, text=True)
        hub = c.popen([hub_program, "--bind", c.controller_addr + ":0"])
        c.exec_on(c.hosts[0], ["ping", "-c1", c.controller_addr])

Layout (names carry the run's prefix, default "tc" + 6 random hex digits):
  - network namespace PREFIX-ctl, hostname "ctl" in a UTS namespace of its
    own (it must match SlurmctldHost): the bridge "br0" with the controller's
    address `controller_addr` (10.77.0.1/16), munged, slurmctld, and every
    command given to `run` / `popen` (srun, sbatch, scontrol, a hub...);
  - network namespace PREFIX-hostI, hostname "hostI" (I = 1..N): slurmd,
    and the tasks srun and sbatch start there; linked to the bridge by a veth
    pair ("vI" on the bridge, "eth0" in the host), address `host_addr(name)`.
  Nothing has a route out: the bridge has no port in the machine's own
  namespace. Each namespace has its own loopback, so a console on the
  machine's 127.0.0.1 cannot be reached from a host. A private hosts file
  per namespace (/etc/netns/NAME/hosts, bind-mounted by `ip netns exec`)
  names them all; the machine's /etc/hosts is never touched.

Everything the daemons keep is under `workdir`: etc/ (slurm.conf,
cgroup.conf, plugstack.conf, hosts, munge.key), munge/ (socket), state/,
spool/NODE/, log/ (slurmctld.log, slurmd-NODE.log, and each daemon's
output as NAME.out: munged's log is munged.out), run/ (pid files). The
run's own record (cluster.json, the UTS namespace files) is in
/run/tessra-cluster/PREFIX.
Jobs see the same file system as the caller: the workdir and the build tree
are a shared directory for every host.

The daemons have their own configuration (SLURM_CONF), munge key and socket,
and ports in namespaces of their own, so whatever the distribution's
packages start never meets them.

`start()` first sweeps what a killed run of the same prefix left, and every
run whose owning process (the one that called start) is gone, unless it was
brought up by `scripts/test-cluster up`, which outlives its command and is
ended by `down`. `stop()` ends every process in the run's namespaces and
removes the namespaces; `sweep(prefix)` does the same by name alone.

Interface:
  Cluster(workdir, hosts=3, cpus_per_host=4, prefix=None, extra_conf=())
  .start() / .stop() / with-statement
  .prefix, .workdir, .conf (slurm.conf), .env ({"SLURM_CONF": ...})
  .controller ("ctl"), .controller_addr, .hosts (names), .host_addr(name)
  .run(argv, **kw) -> CompletedProcess, .popen(argv, **kw) -> Popen
        in the controller namespace; kw as for subprocess; the environment
        is kw["env"] (or os.environ without its SLURM_* variables) plus .env
  .exec_on(host, argv, **kw), .popen_on(host, argv, **kw): in a host's
        namespace (fault tests: kill its tasks, read its sockets)
  .wait_batch_ready(): wait out a fresh controller's first scheduling
        pass (about 3 s), after which a short array's `sbatch --wait`
        returns in 2 s, not 10
  .link(host, up): bring the host's link to the bridge down or up
  .delay(host, ms, jitter_ms=0): delay the host's link both ways (vde2's
        vde_switch and wirefilter; the kernel has no netem); 0 removes it
  .kill_host(host, sig): signal every process of a host (slurmd and tasks)
  Cluster.attach(prefix): the cluster that `test-cluster up` left running
"""

import json
import os
import re
import secrets
import shutil
import signal
import subprocess
import sys
import time

STATE_ROOT = "/run/tessra-cluster"
NET = "10.77"
CONTROLLER = "ctl"
BRIDGE_MAC = "02:00:0a:4d:00:01"
PROGRAMS = ("ip", "nsenter", "unshare", "munged", "slurmctld", "slurmd", "srun", "sbatch", "scontrol", "sinfo",
            "squeue")
_PREFIX_RE = re.compile(r"^[a-z][a-z0-9]{0,11}$")


class ClusterError(RuntimeError):
    pass


def available():
    """(True, "") when this machine can run a cluster, else (False, why)."""
    if os.geteuid() != 0:
        return False, "needs root (network namespaces, bridge, slurmd)"
    missing = [p for p in PROGRAMS if not shutil.which(p)]
    if missing:
        return False, "missing %s (scripts/bootstrap.sh --test installs slurmctld, slurmd, slurm-client, munge, iproute2)" % ", ".join(missing)
    r = subprocess.run(["unshare", "--net", "--uts", "true"], capture_output=True, text=True)
    if r.returncode != 0:
        return False, "cannot make network namespaces: " + (r.stderr.strip() or "unshare failed")
    return True, ""


def exit_unless_available(*checks):
    """For a cluster test's main: exits 77 (skipped) with the reason when this
    machine cannot run a cluster, or when one of `checks` (callables that
    raise with the reason, e.g. finding a program) fails."""
    ok, why = available()
    if ok:
        try:
            for check in checks:
                check()
            return
        except Exception as e:
            why = str(e)
    print("skipped: " + why)
    sys.exit(77)


def _ns(prefix, name):
    return "%s-%s" % (prefix, name)


def _host_addr(i):
    # 200 hosts per /24-sized block keeps every address clear of .0 and .255.
    return "%s.%d.%d" % (NET, i // 200, 10 + i % 200)


def _sh(argv, input=None, check=True):
    r = subprocess.run(argv, input=input, capture_output=True, text=True)
    if check and r.returncode != 0:
        raise ClusterError("%s: %s" % (" ".join(argv), (r.stderr or r.stdout).strip()))
    return r


def _proc_start(pid):
    """A process's start time in ticks, to tell it from a later one with its pid."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return int(f.read().rsplit(")", 1)[1].split()[19])
    except (OSError, ValueError, IndexError):
        return None


def _ns_pids(files):
    """Pids of the processes in any of these namespaces (nsfs files)."""
    inodes = set()
    for f in files:
        try:
            st = os.stat(f)
        except OSError:
            continue
        if st.st_dev != os.stat(os.path.dirname(f)).st_dev:   # a mounted namespace
            inodes.add(st.st_ino)
    if not inodes:
        return []
    pids = []
    me = os.getpid()
    for d in os.listdir("/proc"):
        if not d.isdigit() or int(d) == me:
            continue
        for kind in ("net", "uts"):
            try:
                if os.stat("/proc/%s/ns/%s" % (d, kind)).st_ino in inodes:
                    pids.append(int(d))
                    break
            except OSError:
                pass
    return pids


def _kill_all(files, grace):
    """SIGTERM every process in these namespaces, SIGKILL what outlives grace.
    Looks again each round: a daemon may fork while it ends (slurmstepd)."""
    term_until = time.monotonic() + grace
    give_up = term_until + 5
    termed = set()
    while True:
        pids = [p for p in _ns_pids(files) if not _zombie(p)]
        now = time.monotonic()
        if not pids or now > give_up:
            return
        for p in pids:
            if now < term_until and p in termed:
                continue
            termed.add(p)
            try:
                os.kill(p, signal.SIGTERM if now < term_until else signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)


def _zombie(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def _list_netns(prefix):
    pat = re.compile(r"^%s-(ctl|host\d+)$" % re.escape(prefix))
    try:
        return sorted(n for n in os.listdir("/run/netns") if pat.match(n))
    except FileNotFoundError:
        return []


def sweep(prefix, grace=2.0, keep_workdir=False):
    """Remove all a run of this prefix left: processes, namespaces, mounts,
    hosts files, its record, and its workdir when the run made that itself
    (unless keep_workdir)."""
    if not _PREFIX_RE.match(prefix):
        raise ClusterError("bad prefix %r (a-z then a-z0-9, at most 12)" % prefix)
    state = os.path.join(STATE_ROOT, prefix)
    uts = os.path.join(state, "uts")
    names = _list_netns(prefix)
    files = ["/run/netns/" + n for n in names]
    if os.path.isdir(uts):
        files += [os.path.join(uts, f) for f in os.listdir(uts)]
    _kill_all(files, grace)
    for n in names:
        _sh(["ip", "netns", "del", n], check=False)
    for f in files:
        if f.startswith(uts):
            subprocess.run(["umount", "-l", f], capture_output=True)
    pat = re.compile(r"^%s-(ctl|host\d+)$" % re.escape(prefix))
    if os.path.isdir("/etc/netns"):
        for n in os.listdir("/etc/netns"):
            if pat.match(n):
                shutil.rmtree(os.path.join("/etc/netns", n), ignore_errors=True)
    record = _read_record(prefix)
    if record and record.get("own_workdir") and not keep_workdir:
        shutil.rmtree(record["workdir"], ignore_errors=True)
    shutil.rmtree(state, ignore_errors=True)


def _read_record(prefix):
    try:
        with open(os.path.join(STATE_ROOT, prefix, "cluster.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def sweep_orphans():
    """Sweep every run whose owning process has ended (a killed test)."""
    try:
        prefixes = os.listdir(STATE_ROOT)
    except FileNotFoundError:
        return
    for p in prefixes:
        if not _PREFIX_RE.match(p):
            continue
        rec = _read_record(p)
        if rec is None:
            # A record is written before anything else is made: none means a
            # start that died at once, or a run being set up right now.
            try:
                young = time.time() - os.stat(os.path.join(STATE_ROOT, p)).st_mtime < 60
            except OSError:
                continue
            if young:
                continue
        elif rec.get("owner") is None or _proc_start(rec["owner"]) == rec.get("owner_start"):
            continue
        sweep(p, grace=0.5)


def running():
    """Prefixes of the runs recorded on this machine."""
    try:
        return sorted(p for p in os.listdir(STATE_ROOT) if _read_record(p))
    except FileNotFoundError:
        return []


class Cluster:
    def __init__(self, workdir, hosts=3, cpus_per_host=4, prefix=None, extra_conf=(), own_workdir=False):
        if prefix is None:
            prefix = "tc" + secrets.token_hex(3)
        if not _PREFIX_RE.match(prefix):
            raise ClusterError("bad prefix %r (a-z then a-z0-9, at most 12)" % prefix)
        if not 1 <= hosts <= 1000:
            raise ClusterError("hosts must be 1..1000, not %d" % hosts)
        self.prefix = prefix
        self.workdir = os.path.abspath(workdir)
        self.cpus_per_host = cpus_per_host
        self.extra_conf = list(extra_conf)
        self.own_workdir = own_workdir
        self.controller = CONTROLLER
        self.controller_addr = NET + ".0.1"
        self.hosts = ["host%d" % i for i in range(1, hosts + 1)]
        self._addr = {h: _host_addr(i) for i, h in enumerate(self.hosts, 1)}
        self.conf = os.path.join(self.workdir, "etc", "slurm.conf")
        self.env = {"SLURM_CONF": self.conf}
        self._state = os.path.join(STATE_ROOT, prefix)
        self._daemons = []
        self.started = False

    # ---- where things run ----

    def host_addr(self, name):
        return self._addr[name]

    def netns(self, name):
        """The network namespace's name of the controller or a host."""
        return _ns(self.prefix, name)

    def _wrap(self, name, argv):
        if isinstance(argv, str):
            raise TypeError("argv must be a list, not a string")
        return ["ip", "netns", "exec", self.netns(name),
                "nsenter", "--uts=" + os.path.join(self._state, "uts", name), "--"] + list(argv)

    def _kw(self, kw):
        kw = dict(kw)
        if "env" in kw and kw["env"] is not None:
            env = dict(kw["env"])
        else:
            env = {k: v for k, v in os.environ.items() if not k.startswith("SLURM_")}
        env.update(self.env)
        kw["env"] = env
        return kw

    def run(self, argv, **kw):
        return subprocess.run(self._wrap(self.controller, argv), **self._kw(kw))

    def popen(self, argv, **kw):
        return subprocess.Popen(self._wrap(self.controller, argv), **self._kw(kw))

    def _host(self, host):
        if host not in self._addr:
            raise ClusterError("no host %r (hosts: %s...)" % (host, ", ".join(self.hosts[:3])))
        return host

    def exec_on(self, host, argv, **kw):
        return subprocess.run(self._wrap(self._host(host), argv), **self._kw(kw))

    def popen_on(self, host, argv, **kw):
        return subprocess.Popen(self._wrap(self._host(host), argv), **self._kw(kw))

    def link(self, host, up):
        """Cut (up=False) or restore the host's link to the bridge."""
        i = self.hosts.index(self._host(host)) + 1
        _sh(["ip", "-n", self.netns(self.controller), "link", "set", "v%d" % i, "up" if up else "down"])

    def wait_batch_ready(self, timeout=30):
        """Return once a batch job has run. A fresh controller schedules its
        first batch job about 3 s after it starts, and `sbatch --wait` polls
        after 2 s, then 8 s: an array sent at once would wait 10 s."""
        r = self.run(["sbatch", "--parsable", "-J", "ready", "-o", "/dev/null", "--wrap", "true"],
                     capture_output=True, text=True)
        if r.returncode != 0:
            raise ClusterError("sbatch: " + r.stderr.strip())
        job = r.stdout.strip().split(";")[0]
        deadline = time.monotonic() + timeout
        while True:
            st = self.run(["squeue", "-h", "-t", "all", "-j", job, "-o", "%T"],
                          capture_output=True, text=True).stdout.strip()
            if st == "COMPLETED":
                return
            if st not in ("", "PENDING", "CONFIGURING", "RUNNING", "COMPLETING"):
                raise ClusterError("probe job %s ended %s (logs in %s)" % (job, st, self._path("log")))
            if time.monotonic() > deadline:
                raise ClusterError("probe job %s still %s after %d s" % (job, st, timeout))
            time.sleep(0.05)

    def delay(self, host, ms, jitter_ms=0):
        """Delay the host's link both ways by ms (+- jitter_ms); 0 removes it.
        The kernel has no netem: the host's veth moves from br0 to a bridge
        of its own with tap A, vde_switch joins A to wirefilter, and
        wirefilter joins that to tap B on br0 (Debian's vde2)."""
        i = self.hosts.index(self._host(host)) + 1
        ctl = self.netns(self.controller)
        d = self._path("vde", host)
        if os.path.isdir(d):
            for f, kill in (("filter.pgid", os.killpg), ("switch.pid", os.kill)):
                try:
                    with open(os.path.join(d, f)) as fh:
                        kill(int(fh.read()), signal.SIGKILL)
                except (OSError, ValueError):
                    pass
            _sh(["ip", "-n", ctl, "-batch", "-"], input="link set v%d master br0\nlink del bd%d\n"
                "link del ta%d\nlink del tb%d\n" % (i, i, i, i), check=False)
            shutil.rmtree(d)
        if ms <= 0 and jitter_ms <= 0:
            return
        missing = [p for p in ("vde_switch", "wirefilter") if not shutil.which(p)]
        if missing:
            raise ClusterError("delay needs %s (Debian's vde2; scripts/bootstrap.sh --test)" % ", ".join(missing))
        os.makedirs(d)
        _sh(["ip", "-n", ctl, "-batch", "-"], input="tuntap add ta%d mode tap\ntuntap add tb%d mode tap\n"
            "link add bd%d type bridge\nlink set bd%d up\nlink set ta%d master bd%d up\n"
            "link set tb%d master br0 up\n" % (i, i, i, i, i, i, i))
        sw = os.path.join(d, "switch")
        with open(os.path.join(d, "switch.log"), "wb") as log:
            self.run(["vde_switch", "--daemon", "--hub", "--tap", "ta%d" % i, "--sock", sw,
                      "--pidfile", os.path.join(d, "switch.pid")],
                     stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, check=True)
        delay = "%g+%g" % (ms, jitter_ms) if jitter_ms else "%g" % ms
        # wirefilter ends when its standard input does; sleep keeps it open.
        # Through dpipe it would damage packets.
        with open(os.path.join(d, "filter.log"), "wb") as log:
            f = self.popen(["sh", "-c", "sleep infinity | wirefilter -v %s:tap://tb%d -d %s" % (sw, i, delay)],
                           stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, start_new_session=True)
        with open(os.path.join(d, "filter.pgid"), "w") as fh:
            fh.write(str(f.pid))
        self._daemons.append(f)
        deadline = time.monotonic() + 10
        while "LOWER_UP" not in _sh(["ip", "-n", ctl, "link", "show", "tb%d" % i]).stdout:
            if f.poll() is not None or time.monotonic() > deadline:
                raise ClusterError("wirefilter for %s did not start (%s)" % (host, os.path.join(d, "filter.log")))
            time.sleep(0.02)
        _sh(["ip", "-n", ctl, "link", "set", "v%d" % i, "master", "bd%d" % i])

    def kill_host(self, host, sig=signal.SIGKILL):
        """Signal every process of the host: a host lost, its tasks killed."""
        for p in _ns_pids(["/run/netns/" + self.netns(self._host(host))]):
            try:
                os.kill(p, sig)
            except ProcessLookupError:
                pass

    # ---- life ----

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self, owner=True, timeout=None):
        """Bring the cluster up and wait for every node to be idle. owner=False
        leaves it running past this process (test-cluster up)."""
        ok, why = available()
        if not ok:
            raise ClusterError(why)
        sweep_orphans()
        sweep(self.prefix)
        if timeout is None:
            timeout = 30 + 0.2 * len(self.hosts)
        try:
            self._record(owner)
            self._layout()
            self._network()
            self._start_daemons(timeout)
        except BaseException:
            sweep(self.prefix, keep_workdir=True)    # its logs tell why
            self._reap()
            raise
        self.started = True

    def stop(self):
        sweep(self.prefix)
        self._reap()

    def _reap(self):
        for p in self._daemons:
            try:
                p.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass
        self._daemons = []
        self.started = False

    @classmethod
    def attach(cls, prefix):
        rec = _read_record(prefix)
        if not rec:
            raise ClusterError("no cluster %r on this machine (running: %s)" % (prefix, ", ".join(running()) or "none"))
        c = cls(rec["workdir"], hosts=rec["hosts"], cpus_per_host=rec["cpus_per_host"], prefix=prefix,
                own_workdir=rec.get("own_workdir", False))
        c.started = True
        return c

    def _record(self, owner):
        os.makedirs(os.path.join(self._state, "uts"))
        me = os.getpid()
        rec = {"workdir": self.workdir, "hosts": len(self.hosts), "cpus_per_host": self.cpus_per_host,
               "own_workdir": self.own_workdir,
               "owner": me if owner else None, "owner_start": _proc_start(me) if owner else None}
        tmp = os.path.join(self._state, "cluster.json.tmp")
        with open(tmp, "w") as f:
            json.dump(rec, f)
        os.rename(tmp, os.path.join(self._state, "cluster.json"))

    def _path(self, *parts):
        return os.path.join(self.workdir, *parts)

    def _layout(self):
        shutil.rmtree(self._path("vde"), ignore_errors=True)   # made by delay()
        for d in ("etc", "munge", "state", "spool", "log", "run"):
            shutil.rmtree(self._path(d), ignore_errors=True)
            os.makedirs(self._path(d))
        os.chmod(self._path("munge"), 0o755)      # munged refuses a looser or tighter one
        for h in self.hosts:
            os.makedirs(self._path("spool", h))
        key = self._path("etc", "munge.key")
        fd = os.open(key, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o400)
        with os.fdopen(fd, "wb") as f:
            f.write(secrets.token_bytes(1024))
        # Ports are per namespace, so any pair is free; a fresh pair per run
        # still keeps two runs' logs and captures apart.
        rnd = secrets.randbelow(2000)
        self.ctld_port, self.slurmd_port = 20000 + 2 * rnd, 20001 + 2 * rnd
        with open(self._path("etc", "slurm.conf"), "w") as f:
            f.write(self._slurm_conf())
        with open(self._path("etc", "cgroup.conf"), "w") as f:
            # slurmd loads a cgroup plugin whatever else is set, and the /sys
            # that `ip netns exec` mounts has no cgroup tree: v1, never mounted.
            f.write("CgroupPlugin=cgroup/v1\nCgroupAutomount=no\n")
        open(self._path("etc", "plugstack.conf"), "w").close()
        hosts = "127.0.0.1\tlocalhost\n%s\t%s\n" % (self.controller_addr, self.controller)
        hosts += "".join("%s\t%s\n" % (self._addr[h], h) for h in self.hosts)
        with open(self._path("etc", "hosts"), "w") as f:
            f.write(hosts)
        for name in [self.controller] + self.hosts:
            d = os.path.join("/etc/netns", self.netns(name))
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, "hosts"), "w") as f:
                f.write(hosts)

    def _slurm_conf(self):
        p = self._path
        lines = [
            "ClusterName=%s" % self.prefix,
            "SlurmctldHost=%s(%s)" % (self.controller, self.controller_addr),
            "SlurmctldPort=%d" % self.ctld_port,
            "SlurmdPort=%d" % self.slurmd_port,
            "SlurmUser=root",
            "SlurmdUser=root",
            "AuthType=auth/munge",
            "CredType=cred/munge",
            "AuthInfo=socket=%s" % p("munge", "munge.socket"),
            "StateSaveLocation=%s" % p("state"),
            "SlurmdSpoolDir=%s" % p("spool", "%n"),
            "SlurmctldPidFile=%s" % p("run", "slurmctld.pid"),
            "SlurmdPidFile=%s" % p("run", "slurmd-%n.pid"),
            "SlurmctldLogFile=%s" % p("log", "slurmctld.log"),
            "SlurmdLogFile=%s" % p("log", "slurmd-%n.log"),
            "PlugStackConfig=%s" % p("etc", "plugstack.conf"),
            "MailProg=/bin/true",
            # Nodes with more CPUs than the machine has must be accepted.
            "ProctrackType=proctrack/linuxproc",
            "TaskPlugin=task/none",
            "SelectType=select/cons_tres",
            "SelectTypeParameters=CR_Core",
            "SlurmdParameters=config_overrides",
            "SchedulerParameters=batch_sched_delay=0",
            "JobAcctGatherType=jobacct_gather/none",
            "AccountingStorageType=accounting_storage/none",
            "JobCompType=jobcomp/none",
            "MpiDefault=none",
            "SwitchType=switch/none",
            "ReturnToService=2",
            "KillWait=5",
            "InactiveLimit=0",
            "SlurmctldDebug=info",
            "SlurmdDebug=info",
        ]
        lines += self.extra_conf
        lines += ["NodeName=%s NodeAddr=%s CPUs=%d State=UNKNOWN" % (h, self._addr[h], self.cpus_per_host)
                  for h in self.hosts]
        lines.append("PartitionName=all Nodes=ALL Default=YES MaxTime=INFINITE State=UP")
        return "\n".join(lines) + "\n"

    def _network(self):
        ctl = self.netns(self.controller)
        for name in [self.controller] + self.hosts:
            _sh(["ip", "netns", "add", self.netns(name)])
            uts = os.path.join(self._state, "uts", name)
            open(uts, "w").close()
            _sh(["unshare", "--uts=" + uts, "hostname", name])
        # A bridge takes the lowest address of its ports unless it has its
        # own: a port added later (a delayed host's tap) would change it under
        # the hosts' ARP caches.
        cmds = ["link set lo up", "link add br0 address %s type bridge" % BRIDGE_MAC,
                "addr add %s/16 dev br0" % self.controller_addr,
                "link set br0 up"]
        for i, h in enumerate(self.hosts, 1):
            cmds += ["link add v%d type veth peer name eth0 netns %s" % (i, self.netns(h)),
                     "link set v%d master br0 up" % i]
        _sh(["ip", "-n", ctl, "-batch", "-"], input="\n".join(cmds) + "\n")
        for h in self.hosts:
            _sh(["ip", "-n", self.netns(h), "-batch", "-"],
                input="link set lo up\naddr add %s/16 dev eth0\nlink set eth0 up\n" % self._addr[h])

    def _daemon(self, name, where, argv):
        out = open(self._path("log", name + ".out"), "wb")
        p = subprocess.Popen(self._wrap(where, argv), stdin=subprocess.DEVNULL, stdout=out,
                             stderr=subprocess.STDOUT, start_new_session=True,
                             env={"PATH": os.environ.get("PATH", "/usr/sbin:/usr/bin:/sbin:/bin"),
                                  "SLURM_CONF": self.conf})
        out.close()
        p.log_name = name
        self._daemons.append(p)
        return p

    def _fail(self, what, p=None):
        tail = ""
        if p is not None:
            try:
                with open(self._path("log", p.log_name + ".out"), errors="replace") as f:
                    tail = f.read()[-2000:]
            except OSError:
                pass
        raise ClusterError("%s (logs in %s)%s" % (what, self._path("log"), ("\n" + tail) if tail else ""))

    def _wait(self, what, ready, procs, deadline):
        while True:
            for p in procs:
                if p.poll() is not None:
                    self._fail("%s: %s exited with %d" % (what, p.log_name, p.returncode), p)
            if ready():
                return
            if time.monotonic() > deadline:
                self._fail(what + ": timed out")
            time.sleep(0.05)

    def _start_daemons(self, timeout):
        deadline = time.monotonic() + timeout
        sock = self._path("munge", "munge.socket")
        m = self._daemon("munged", self.controller, [
            "munged", "--foreground", "--force", "--socket=" + sock,
            "--key-file=" + self._path("etc", "munge.key"), "--pid-file=" + self._path("run", "munged.pid"),
            "--seed-file=" + self._path("munge", "seed")])
        self._wait("munged", lambda: os.path.exists(sock), [m], deadline)
        c = self._daemon("slurmctld", self.controller, ["slurmctld", "-D", "-c", "-i", "-f", self.conf])
        ping = lambda: self.run(["scontrol", "ping"], capture_output=True, text=True).stdout.find("UP") >= 0
        self._wait("slurmctld", ping, [m, c], deadline)
        ds = [self._daemon("slurmd-" + h, h, ["slurmd", "-D", "-f", self.conf, "-N", h]) for h in self.hosts]
        want = len(self.hosts)

        def all_idle():
            r = self.run(["sinfo", "-h", "-N", "-o", "%N %t"], capture_output=True, text=True)
            return sum(1 for l in r.stdout.splitlines() if l.split()[1:] == ["idle"]) == want
        self._wait("slurmd", all_idle, [m, c] + ds, deadline)
