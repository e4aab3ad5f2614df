"""CPU time and memory of a running process, from /proc."""
import glob


def cpu_ns(pid):
    """CPU time of every thread of `pid` so far, in ns (schedstat: run time)."""
    total = 0
    for path in glob.glob("/proc/%d/task/*/schedstat" % pid):
        try:
            with open(path) as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that just ended
    return total


def status_kib(pid, field):
    """A "kB" field of /proc/<pid>/status (e.g. RssAnon), in KiB."""
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)
