#pragma once
// The zorvic-ether hub as a child process of the test, on an ephemeral
// loopback port, with a temporary directory of its own for the files it is
// given (topology, trace). The child is killed when the test process dies,
// so a crashed test leaves no hub behind.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

class HubProcess {
public:
  HubProcess();
  HubProcess(const HubProcess&) = delete;
  HubProcess& operator=(const HubProcess&) = delete;
  ~HubProcess(); // stops the hub and removes its directory

  // Starts the hub on a free port with further command-line options (e.g.
  // {"--keepalive", "50"}) and waits, with a bound, until it listens.
  bool start(const std::vector<std::string>& options = {});
  // Kills the hub at once, as a crash would.
  void stop();
  // Starts it again on the same port with the same options, as a restarted
  // hub that the stations still know.
  bool restart();
  bool running() const { return _pid > 0; }

  uint16_t port() const { return _port; }
  // What a station is given as its ether: "127.0.0.1:<port>".
  std::string ether() const;
  // A file in the hub's directory, e.g. for --topology or --trace.
  std::string path(const std::string& name) const;

  // One datagram to the hub and its answer; empty when none comes within
  // `wait_ms`.
  std::string request(const std::vector<uint8_t>& datagram, int wait_ms = 1000) const;
  // One control command; the answer ends with "ok\n" or is "error: ...\n".
  std::string control(const std::string& command) const;
  using Counters = std::map<std::string, long>;
  // The "counters" answer as name -> value; empty when the hub does not answer.
  Counters counters() const;
  // One of them, -1 when absent.
  long counter(const std::string& name) const;
  // Polls the counters until `done` holds for them, at most `wait_ms`.
  bool waitCounters(const std::function<bool(const Counters&)>& done, int wait_ms = 2000) const;
  // Polls until the counter reaches `at_least`, at most `wait_ms`.
  bool waitCounter(const std::string& name, long at_least, int wait_ms = 2000) const;
  // Polls until "list" names every one of `stations`, at most `wait_ms`.
  bool waitListed(const std::vector<uint32_t>& stations, int wait_ms = 5000) const;

private:
  bool launch(uint16_t port);

  std::string _dir;
  std::vector<std::string> _options;
  pid_t _pid = -1;
  uint16_t _port = 0;
};

} // namespace test_support
