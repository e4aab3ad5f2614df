#!/usr/bin/python3
"""How fast the test cluster (scripts/cluster/testcluster.py) is, for each
size asked: up (namespaces, munged, slurmctld, every slurmd idle), `srun -N<all>
hostname`, a 4-task array job with `sbatch --wait`, the UDP round trip from
the last host to the controller's address, and down. Needs root and the Slurm
packages (scripts/bootstrap.sh --test).

    bench/cluster/cluster_bench.py 3 50 250
"""
import os
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "cluster"))
import testcluster  # noqa: E402

# Answers ROUNDS datagrams, then ends.
ECHO = "import socket,sys\ns=socket.socket(2,2); s.bind((sys.argv[1],0)); print(s.getsockname()[1],flush=True)\n" \
       "for _ in range(int(sys.argv[2])):\n    d,p=s.recvfrom(64); s.sendto(d,p)\n"
PING = textwrap.dedent("""
    import socket, sys, time
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(5)
    s.connect((sys.argv[1], int(sys.argv[2])))
    for _ in range(int(sys.argv[3])):
        t = time.perf_counter(); s.send(b"x"); s.recv(64); print(time.perf_counter() - t)
""")
ROUNDS = 200


def timed(f):
    t = time.monotonic()
    r = f()
    return time.monotonic() - t, r


def round_trips(c, rounds):
    """UDP round trips (s) from the last host to the controller's address."""
    echo = c.popen([sys.executable, "-c", ECHO, c.controller_addr, str(rounds)], stdout=subprocess.PIPE, text=True)
    port = echo.stdout.readline().strip()
    r = c.exec_on(c.hosts[-1], [sys.executable, "-c", PING, c.controller_addr, port, str(rounds)],
                  capture_output=True, text=True, check=True)
    echo.wait(timeout=10)
    echo.stdout.close()
    return [float(x) for x in r.stdout.split()]


def bench(n, tmp):
    c = testcluster.Cluster(os.path.join(tmp, "c%d" % n), hosts=n)
    up, _ = timed(c.start)
    try:
        srun, r = timed(lambda: c.run(["srun", "-N%d" % n, "hostname"], capture_output=True, text=True))
        assert sorted(r.stdout.split()) == sorted(c.hosts), r
        array, r = timed(lambda: c.run(["sbatch", "--array=1-4", "--wait", "-o", "/dev/null", "--wrap", "true"],
                                       capture_output=True, text=True))
        assert r.returncode == 0, r
        rtts = sorted(x * 1e3 for x in round_trips(c, ROUNDS))
    finally:
        down, _ = timed(c.stop)
    print("%5d hosts: up %6.2f s  srun -N%d hostname %5.2f s  array of 4 %5.2f s  down %5.2f s  "
          "UDP round trip median %.3f ms (p90 %.3f)" % (
              n, up, n, srun, array, down, statistics.median(rtts), rtts[int(len(rtts) * 0.9)]), flush=True)


def main():
    ok, why = testcluster.available()
    if not ok:
        sys.exit("cluster_bench: " + why)
    sizes = [int(a) for a in sys.argv[1:]] or [3, 50]
    with tempfile.TemporaryDirectory(prefix="cluster-bench-") as tmp:
        for n in sizes:
            bench(n, tmp)


if __name__ == "__main__":
    main()
