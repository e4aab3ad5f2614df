/*
 * Answers text commands, one line in and one reply out. command() splits the line into words and
 * offers them to its own commands, then the clock's, then the link model's, until one takes them.
 * loadTopology() sends a file's lines down the same path and can tell failure only by the reply's
 * opening word, so the "error" prefix is part of the contract between them.
 */
#include "hub_control.h"

#include "hub_trace.h"
#include "vclock.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zsim {

namespace {

std::string error(const std::string& m) { return "error: " + m + "\n"; }

} // namespace

std::string HubControl::command(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string t; in >> t;) w.push_back(t);
  if (w.empty()) return error("empty command");
  const std::string& cmd = w[0];
  // The word count is part of the match: `list x` is not taken here but passed on, and ends as
  // unknown if nothing else claims it.
  if (cmd == "list" && w.size() == 1) return _reg.list(_mono()) + "ok\n";
  if (cmd == "counters" && w.size() == 1) return counters();
  std::string reply;
  // Without a clock these words go straight on to the link model.
  if (_clock && clockCommand(w, reply)) return reply;
  if (_model.command(w, reply)) return reply;
  return error("unknown command " + cmd);
}

std::string HubControl::counters() const {
  std::ostringstream out;
  out << "stations " << _reg.size() << "\n"
      << "datagrams " << _c.datagrams << "\nmalformed " << _c.malformed << "\nunregistered " << _c.unregistered
      << "\ncontrol " << _c.control << "\ncontrol_refused " << _c.control_refused << "\nhellos " << _c.hellos
      << "\nregistered " << _c.registered << "\nmoved " << _c.moved << "\nforgotten " << _c.forgotten << "\ntx "
      << _c.tx << "\ndeliveries " << _c.deliveries << "\nsend_errors " << _c.send_errors << "\n";
  for (int i = 0; i < OUTCOME_COUNT; i++) out << outcomeName((uint8_t)i) << " " << _c.outcome[i] << "\n";
  // The sections from here on depend on how the hub runs, so a reader should look counters up by
  // name and not by position.
  if (_keyed) out << "auth_failed " << _c.auth_failed << "\nreplayed " << _c.replayed << "\n";
  if (_clock)
    out << "refused " << _c.refused << "\ndropped " << _c.dropped << "\ngrants " << _c.grants << "\nsteps "
        << _c.steps << "\nresends " << _c.resends << "\nlocal_attached " << _c.local_attached << "\ncpu_latency_holds " << _c.cpu_latency_holds << "\nvirtual_us "
        << _clock->now() << "\n";
  if (_clock)
    for (int i = 0; i < WAKE_CAUSES; i++) out << "grants_" << wakeCauseName((uint8_t)i) << " " << _c.grant_cause[i] << "\n";
  out << "ok\n";
  return out.str();
}

// False means only that the word or its number of arguments did not match. A known command with a
// bad argument returns true with an error in `reply`, which keeps command() from offering it to
// the link model.
bool HubControl::clockCommand(const std::vector<std::string>& w, std::string& reply) {
  const std::string& cmd = w[0];
  if (cmd == "clock" && w.size() == 1) {
    std::ostringstream out;
    // A running clock at 2500 that is being held answers "clock 2500 held".
    out << "clock " << _clock->now() << (_clock->started() ? "" : " paused") << (_clock->held() ? " held" : "")
        << "\nok\n";
    reply = out.str();
  } else if (cmd == "traced" && w.size() == 1 && _trace) {
    reply = "traced " + std::to_string(_trace->tracedBefore()) + "\nok\n";
  } else if (cmd == "idle" && w.size() == 2) {
    char* end = nullptr;
    unsigned long id = strtoul(w[1].c_str(), &end, 10);
    // `end` must have reached the end of the word, so "12x" is refused although strtoul reads 12
    // from it.
    if (w[1].empty() || *end || !_clock->known((uint32_t)id))
      reply = error("no station " + w[1]);
    else
      reply = "idle " + w[1] + (_clock->isIdle((uint32_t)id) ? " yes" : " no") + "\nok\n";
  } else if (cmd == "hold" && w.size() == 1) {
    _clock->hold();
    reply = "ok\n";
  } else if (cmd == "release" && w.size() == 1) {
    _clock->release();
    reply = "ok\n";
  } else if (cmd == "at" && w.size() == 2) {
    char* end = nullptr;
    unsigned long long t = strtoull(w[1].c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the value, turning "-5" into an instant near 2^64,
    // so the sign is refused by hand.
    if (w[1].empty() || *end || w[1][0] == '-') {
      reply = error("at needs an instant in us");
    } else {
      _clock->at(t);
      reply = "ok\n";
    }
  } else {
    return false;
  }
  return true;
}

// Stops at the first command that fails; those before it have already taken effect and are not
// undone.
bool HubControl::loadTopology(const std::string& path, std::string& err) {
  std::ifstream in(path);
  if (!in) {
    err = "cannot read " + path;
    return false;
  }
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // Counted before anything is skipped, so the number in an error is the line's true place in
    // the file.
    n++;
    size_t hash = line.find('#');
    if (hash != std::string::npos) line.erase(hash);
    // Blank lines and lone comments must be skipped here, since command() answers an empty line
    // with an error and that would end the load. The "\r" covers files with CRLF line ends.
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::string reply = command(line);
    if (reply.rfind("error", 0) == 0) {
      // The reply's final newline is cut off: a bad third line gives "path:3: error: unknown
      // command foo".
      err = path + ":" + std::to_string(n) + ": " + reply.substr(0, reply.size() - 1);
      return false;
    }
  }
  return true;
}

} // namespace zsim
