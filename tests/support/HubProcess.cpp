/*
 * Forks and execs the hub binary, learns its port from the file named on its command line, then
 * talks to it through a new loopback UDP socket per request. Both start() and restart() go through
 * launch(): the first passes port 0, the second the port kept from before. A positive _pid marks a
 * child that stop() must still kill and reap.
 */
#include "HubProcess.h"

#include "WaitFor.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace test_support {

namespace {

constexpr int READY_MS = 5000; // sanitizer builds start slowly

} // namespace

HubProcess::HubProcess() {
  const char* tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvic-ether-test-XXXXXX";
  // mkdtemp fills in the X's in place; if it fails, _dir stays empty and launch() refuses to run.
  if (mkdtemp(&tmpl[0])) _dir = tmpl;
}

HubProcess::~HubProcess() {
  stop();
  if (!_dir.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(_dir, ec);
  }
}

bool HubProcess::start(const std::vector<std::string>& options) {
  stop();
  _options = options;
  // Cleared so that restart() refuses after a failed start; a failed restart keeps the port and
  // can be tried again.
  _port = 0;
  return launch(0);
}

bool HubProcess::restart() {
  stop();
  return _port != 0 && launch(_port);
}

bool HubProcess::launch(uint16_t port) {
  if (_dir.empty()) return false;
  std::string port_file = path("port");
  // A file left by the previous launch would be read at once and pass for the new hub being ready.
  unlink(port_file.c_str());
  std::vector<std::string> args{ZORVIC_ETHER_BIN, "--port", std::to_string(port), "--port-file", port_file};
  args.insert(args.end(), _options.begin(), _options.end());
  // These pointers reach into the strings of args, which must stay unchanged until exec.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);

  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only async-signal-safe calls until exec: the test may run threads.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127); // the test died before prctl took effect
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 1); // the "listening" line; errors stay on stderr
    execv(argv[0], argv.data());
    _exit(127);
  }
  _pid = pid;
  bool exited = false;
  bool ready = waitFor(READY_MS, [&] {
    std::ifstream in(port_file);
    unsigned v = 0;
    // A missing or still empty file fails the read and is polled again; the range check keeps the
    // cast exact, as 70000 would become 4464.
    if (in >> v && v > 0 && v <= 65535) {
      _port = (uint16_t)v;
      return true;
    }
    // A hub that exited (bad options, port taken) will never write the file.
    exited = waitpid(_pid, nullptr, WNOHANG) == _pid;
    return exited;
  });
  // The child is already reaped here, so its pid may be reused and must not reach kill().
  if (exited) _pid = -1;
  else if (!ready) stop();
  return ready && !exited;
}

void HubProcess::stop() {
  if (_pid > 0) {
    kill(_pid, SIGKILL);
    waitpid(_pid, nullptr, 0);
  }
  _pid = -1;
}

std::string HubProcess::ether() const { return "127.0.0.1:" + std::to_string(_port); }

std::string HubProcess::path(const std::string& name) const { return _dir + "/" + name; }

std::string HubProcess::request(const std::vector<uint8_t>& datagram, int wait_ms) const {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (sendto(fd, datagram.data(), datagram.size(), 0, (sockaddr*)&a, sizeof a) >= 0) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) > 0) {
      reply.resize(65536);
      ssize_t n = recv(fd, &reply[0], reply.size(), 0);
      reply.resize(n > 0 ? (size_t)n : 0);
    }
  }
  close(fd);
  return reply;
}

std::string HubProcess::control(const std::string& command) const {
  return request(std::vector<uint8_t>(command.begin(), command.end()));
}

HubProcess::Counters HubProcess::counters() const {
  Counters out;
  // The closing "ok" is taken as a name with no number after it, which ends the loop without
  // adding an entry.
  std::istringstream in(control("counters"));
  std::string name;
  long value;
  while (in >> name >> value) out[name] = value;
  return out;
}

long HubProcess::counter(const std::string& name) const {
  auto all = counters();
  auto it = all.find(name);
  return it == all.end() ? -1 : it->second;
}

bool HubProcess::waitCounters(const std::function<bool(const Counters&)>& done, int wait_ms) const {
  return waitFor(wait_ms, [&] { return done(counters()); });
}

bool HubProcess::waitCounter(const std::string& name, long at_least, int wait_ms) const {
  return waitCounters(
      [&](const Counters& c) {
        auto it = c.find(name);
        return it != c.end() && it->second >= at_least;
      },
      wait_ms);
}

bool HubProcess::waitListed(const std::vector<uint32_t>& stations, int wait_ms) const {
  return waitFor(wait_ms, [&] {
    // The added newline lets the first line match too, and the space after the number keeps
    // station 1 from matching station 12.
    std::string list = "\n" + control("list");
    for (uint32_t s : stations)
      if (list.find("\nstation " + std::to_string(s) + " ") == std::string::npos) return false;
    return true;
  });
}

} // namespace test_support
