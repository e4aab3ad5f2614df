// zorvic-ether: the hub of the simulated radio medium.
#include "ether_hub.h"
#include "host_clock.h"

#include <arpa/inet.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Set by the signal handler and read by hub.run() between rounds.
std::atomic<bool> g_stop{false};

// Only stores a flag: little else is allowed inside a signal handler, and the flush and close are
// left to main().
void onSignal(int) { g_stop.store(true); }

const char* const USAGE =
    "usage: zorvic-ether [--bind ADDR] [--port N] [--port-file PATH] [--topology PATH]\n"
    "                    [--trace PATH|-] [--trace-detail compact|full] [--control-any] [--keepalive MS]\n"
    "                    [--key-file PATH]\n"
    "                    [--virtual-time --seed N [--speed X|max] [--expect N] [--lookahead US] [--run-ahead on|off]\n"
    "                     [--epoch S] [--local PATH|off] [--cpu-latency on|off]]\n"
    "  --bind ADDR       address to listen on (default 127.0.0.1; without a key, loopback only)\n"
    "  --port N          UDP port (default 7400; 0 picks a free one)\n"
    "  --port-file PATH  write the port in use to PATH once listening\n"
    "  --topology PATH   link model: commands of the control language, one a line\n"
    "  --trace PATH      one JSON line per transmission and per receiver outcome ('-': stdout)\n"
    "  --trace-detail D  compact (default): the stations a frame did not reach are only counted;\n"
    "                    full: a line for each of them too\n"
    "  --control-any     accept control commands from non-loopback senders\n"
    "  --keepalive MS    how often stations must say HELLO (default 1000; forgotten after 5 missed)\n"
    "  --key-file PATH   the run key (64 hex digits, mode 0600): every datagram must carry its MAC\n"
    "  --virtual-time    run the mesh on the hub's virtual clock (wire protocol 2)\n"
    "  --seed N          seed of every random draw below the nodes (needed with --virtual-time)\n"
    "  --speed X|max     at most X virtual seconds per real second (default max)\n"
    "  --expect N        keep the clock at 0 until N stations registered (default 1; 0: start at once)\n"
    "  --lookahead US    let stations due within US of the earliest go on together (default 1000)\n"
    "  --run-ahead on|off  let a granted station run its own events up to the earliest instant another\n"
    "                    station could reach it, without asking (default on)\n"
    "  --epoch S         the nodes' clock at virtual instant 0, seconds since 1970 (default 1767225600)\n"
    "  --local PATH|off  Unix socket of the local transport for stations on this machine\n"
    "                    (default: the port file's path with .sock, or one in $TMPDIR); off: UDP only\n"
    "  --cpu-latency on|off  at speed max, ask the kernel to keep idle CPUs awake while the clock\n"
    "                    moves (/dev/cpu_dma_latency, if writable; default on)\n";

// An option's value, one of two words: sets `second` to whether it was the
// second one; prints the error otherwise.
bool eitherWord(const std::string& v, const char* first, const char* other, const char* what, bool& second) {
  if (v != first && v != other) {
    fprintf(stderr, "zorvic-ether: bad %s %s (%s or %s)\n", what, v.c_str(), first, other);
    return false;
  }
  second = v == other;
  return true;
}

// The whole text must be a decimal number: "80x" stops at 'x' and is refused. A number too large
// for long is clamped by strtol and then fails the upper limit, so errno need not be read. `out`
// is written even when the result is false.
bool wholeNumberIn(const std::string& text, long lo, long hi, long& out) {
  char* end = nullptr;
  out = strtol(text.c_str(), &end, 10);
  return !text.empty() && !*end && out >= lo && out <= hi;
}

// An unkeyed hub is the open air: only this host may reach it.
bool loopback(const std::string& addr) {
  in_addr a{};
  // inet_pton takes dotted IPv4 only, so a host name such as "localhost" is not accepted here.
  return inet_pton(AF_INET, addr.c_str(), &a) == 1 && zsim::isLoopback(a);
}

// Written beside the target and then renamed, so a reader waiting for the file finds either no new
// file or the complete number. fclose is checked because buffered output may fail only there, on a
// full disk for example.
bool writePortFile(const std::string& path, uint16_t port) {
  std::string tmp = path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "w");
  if (!f) return false;
  fprintf(f, "%u\n", port);
  if (fclose(f) != 0) return false;
  return rename(tmp.c_str(), path.c_str()) == 0;
}

} // namespace

// Exit status 2 means a bad command line or key file, 1 that the topology, trace, socket or port
// file failed, and 0 a run ended by a signal or a call for help.
int main(int argc, char** argv) {
  zsim::EtherHub::Options opts;
  opts.port = 7400;
  std::string port_file, topology, trace, key_file;
  bool have_seed = false, have_vt_option = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the next argument and moves the loop's own `i` past it. Whatever follows is the value,
    // even if it looks like an option: "--trace --bind" traces to a file named "--bind".
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) {
        fprintf(stderr, "zorvic-ether: %s needs a value\n%s", a.c_str(), USAGE);
        exit(2);
      }
      out = argv[++i];
    };
    std::string v;
    if (a == "--bind") value(opts.bind);
    else if (a == "--port") {
      value(v);
      long p;
      if (!wholeNumberIn(v, 0, 65535, p)) {
        fprintf(stderr, "zorvic-ether: bad port %s\n", v.c_str());
        return 2;
      }
      opts.port = (uint16_t)p;
    } else if (a == "--port-file") value(port_file);
    else if (a == "--topology") value(topology);
    else if (a == "--trace") value(trace);
    else if (a == "--trace-detail") {
      value(v);
      if (!eitherWord(v, "compact", "full", "trace detail", opts.trace_full)) return 2;
    }
    else if (a == "--control-any") opts.control_any = true;
    else if (a == "--key-file") value(key_file);
    else if (a == "--keepalive") {
      value(v);
      long ms;
      if (!wholeNumberIn(v, 50, 60000, ms)) {
        fprintf(stderr, "zorvic-ether: bad keep-alive %s (50..60000 ms)\n", v.c_str());
        return 2;
      }
      opts.keepalive_ms = (uint16_t)ms;
    }
    else if (a == "--virtual-time") opts.virtual_time = true;
    else if (a == "--seed") {
      value(v);
      char* end = nullptr;
      // strtoull reports overflow only through errno and never clears it, so an older error would
      // otherwise count.
      errno = 0;
      opts.seed = strtoull(v.c_str(), &end, 10);
      // strtoull accepts a minus sign and wraps, turning "-1" into 18446744073709551615, hence the
      // look at the first character.
      if (v.empty() || *end || v[0] == '-' || errno == ERANGE) {
        fprintf(stderr, "zorvic-ether: bad seed %s\n", v.c_str());
        return 2;
      }
      have_seed = true;
    } else if (a == "--speed") {
      value(v);
      if (v == "max") {
        // 0 stands for no limit inside the hub, which is why a typed 0 is refused below.
        opts.speed = 0;
      } else {
        char* end = nullptr;
        double x = strtod(v.c_str(), &end);
        // Written as !(x > 0) so that "nan" is refused too; the upper limit catches "inf".
        if (v.empty() || *end || !(x > 0) || x > 1e9) {
          fprintf(stderr, "zorvic-ether: bad speed %s (a number above 0, or max)\n", v.c_str());
          return 2;
        }
        opts.speed = x;
      }
      // Remembered so that the option can be refused after the loop if --virtual-time never came;
      // the order of options does not matter.
      have_vt_option = true;
    } else if (a == "--expect") {
      value(v);
      long n;
      if (!wholeNumberIn(v, 0, 100000, n)) {
        fprintf(stderr, "zorvic-ether: bad expect %s (0..100000)\n", v.c_str());
        return 2;
      }
      opts.expect = (uint32_t)n;
      have_vt_option = true;
    }
    else if (a == "--lookahead") {
      value(v);
      long n;
      if (!wholeNumberIn(v, 0, 1000000, n)) {
        fprintf(stderr, "zorvic-ether: bad lookahead %s (0..1000000 us)\n", v.c_str());
        return 2;
      }
      opts.lookahead_us = (uint64_t)n;
      have_vt_option = true;
    }
    else if (a == "--run-ahead" || a == "--cpu-latency") {
      value(v);
      bool off;
      // The + 2 drops the dashes, so the error reads "bad run-ahead". `off` is true for the second
      // word, hence the negation below.
      if (!eitherWord(v, "on", "off", a.c_str() + 2, off)) return 2;
      (a == "--run-ahead" ? opts.run_ahead : opts.cpu_latency) = !off;
      have_vt_option = true;
    }
    else if (a == "--local") {
      value(opts.local);
      // An empty path already means "choose one" to the hub, so it cannot be given by hand.
      if (opts.local.empty()) {
        fprintf(stderr, "zorvic-ether: --local needs a path or off\n");
        return 2;
      }
      have_vt_option = true;
    }
    else if (a == "--epoch") {
      value(v);
      char* end = nullptr;
      errno = 0;
      unsigned long long e = strtoull(v.c_str(), &end, 10);
      // The value must also fit 32 bits: 4294967295 is the last one accepted.
      if (v.empty() || *end || v[0] == '-' || errno == ERANGE || e > 0xFFFFFFFFull) {
        fprintf(stderr, "zorvic-ether: bad epoch %s (seconds since 1970, 32 bits)\n", v.c_str());
        return 2;
      }
      opts.epoch = e;
      have_vt_option = true;
    }
    else if (a == "--help" || a == "-h") {
      fputs(USAGE, stdout);
      return 0;
    } else {
      fprintf(stderr, "zorvic-ether: unknown option %s\n%s", a.c_str(), USAGE);
      return 2;
    }
  }

  // No seed is made up, since a run could not be repeated without knowing it.
  if (opts.virtual_time && !have_seed) {
    fprintf(stderr, "zorvic-ether: --virtual-time needs --seed N\n");
    return 2;
  }
  if (!opts.virtual_time && (have_seed || have_vt_option)) {
    fprintf(stderr, "zorvic-ether: --seed, --speed, --expect, --lookahead, --run-ahead, --epoch, --local and --cpu-latency need --virtual-time\n");
    return 2;
  }

  // The hub only derives its local socket's path from this: "/run/e.port" gives
  // "/run/e.port.sock". The file itself is written further down.
  opts.port_file = port_file;
  std::string err;
  // An address that cannot be parsed ends here as well, since loopback() is false for it.
  if (key_file.empty() && !loopback(opts.bind)) {
    fprintf(stderr, "zorvic-ether: without --key-file the hub binds to loopback only, not %s\n", opts.bind.c_str());
    return 2;
  }
  if (!key_file.empty()) {
    if (!zsim::loadRunKey(key_file.c_str(), opts.key, err)) {
      fprintf(stderr, "zorvic-ether: %s\n", err.c_str());
      return 2;
    }
    opts.keyed = true;
  }
  zsim::EtherHub hub;
  // Loaded before the socket is bound, so no station can register ahead of the links.
  if (!topology.empty() && !hub.loadTopology(topology, err)) {
    fprintf(stderr, "zorvic-ether: %s\n", err.c_str());
    return 1;
  }
  FILE* trace_file = nullptr;
  if (!trace.empty()) {
    // Opened for appending: lines of earlier runs stay in the file.
    trace_file = trace == "-" ? stdout : fopen(trace.c_str(), "a");
    if (!trace_file) {
      fprintf(stderr, "zorvic-ether: cannot open trace %s: %s\n", trace.c_str(), strerror(errno));
      return 1;
    }
    // Must come before open(), which starts the core and with it the trace.
    hub.setTrace(trace_file);
  }
  if (!hub.open(opts, err)) {
    fprintf(stderr, "zorvic-ether: %s\n", err.c_str());
    return 1;
  }
  struct sigaction sa {};
  // The flags stay zero, without SA_RESTART, so a signal can break off a blocking call. Even if it
  // does not, run() waits at most 1000 ms before it looks at the flag again.
  sa.sa_handler = onSignal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A reader that closes the pipe of a trace on stdout then causes a write error instead of ending
  // the hub.
  signal(SIGPIPE, SIG_IGN);

  printf("zorvic-ether listening on %s:%u\n", opts.bind.c_str(), hub.port());
  if (opts.virtual_time) printf("zorvic-ether: virtual time, seed %llu\n", (unsigned long long)opts.seed);
  // Output to a pipe is held in a buffer; without the flush a parent process would not see the
  // port until much later.
  fflush(stdout);
  // Comes after open() because with --port 0 the number is known only then, and so that the file's
  // appearance means the hub is listening.
  if (!port_file.empty() && !writePortFile(port_file, hub.port())) {
    fprintf(stderr, "zorvic-ether: cannot write %s\n", port_file.c_str());
    return 1;
  }
  hub.run(g_stop);
  // Virtual time holds trace lines back, so the rest must be written before the file is closed.
  hub.flushTrace();
  if (trace_file && trace_file != stdout) fclose(trace_file);
  return 0;
}
