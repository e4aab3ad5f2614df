#pragma once
// The conversations of the admin client with one repeater: login, requests,
// text commands with their acknowledgement and retries, anonymous queries and
// listening for adverts. Each runs the mesh through a Pump until its answer
// comes or its deadline passes, on the mesh's own millisecond clock.
#include <cstdint>
#include <functional>
#include <string>

#include "AdminMesh.h"
#include "JsonLine.h"

namespace admin {

// Exit statuses of the program, one per kind of outcome.
enum ExitStatus { EXIT_OK = 0, EXIT_FAILED = 1, EXIT_USAGE = 2, EXIT_TIMEOUT = 3, EXIT_REFUSED = 4 };

// A path-length byte and its hashes; 0xFF = no path known.
struct Route {
  uint8_t len = 0xFF;
  uint8_t path[64] = {};
  bool known() const { return len != 0xFF; }
  void set(uint8_t path_len, const uint8_t* p);
  int hops() const { return known() ? (len & 0x3F) : -1; }
};

// What the client knows of a repeater.
struct RepeaterInfo {
  mesh::Identity key;
  std::string name;
  Route advert_path; // as its last advert came: from the repeater towards us
  Route out_path;    // learnt from a returned path: from us to the repeater
};

// One turn of the node's main loop, waiting at most max_wait_ms for an event.
class Pump {
public:
  virtual ~Pump() = default;
  virtual void turn(unsigned long max_wait_ms) = 0;
};

// Sender timestamps, strictly increasing across runs.
class TimestampSource {
public:
  virtual ~TimestampSource() = default;
  virtual uint32_t next() = 0;
};

struct SessionConfig {
  uint8_t flood_hash_size = 1;     // path hash size of the floods we send
  unsigned long timeout_ms = 60000; // bound of one action
};

// A result line for standard output, or a failure with its message.
struct Outcome {
  int status = EXIT_OK;
  std::string json;
  std::string error;
  bool ok() const { return status == EXIT_OK; }
};

class AdminSession {
public:
  AdminSession(AdminMesh& mesh, mesh::MillisecondClock& ms, Pump& pump, TimestampSource& ts,
               const SessionConfig& cfg);

  void setRepeater(const RepeaterInfo& info);
  const RepeaterInfo& repeater() const { return _rep; }

  // An empty password asks for a login by key only.
  Outcome login(const char* password);
  bool loggedIn() const { return _logged_in; }
  bool isAdmin() const { return _admin; }

  Outcome status();
  Outcome telemetry();
  Outcome acl();
  Outcome owner();
  Outcome neighbours(uint8_t count, uint16_t offset, uint8_t order, uint8_t prefix_len);
  Outcome command(const char* text);
  Outcome anonQuery(uint8_t code);

  // Lets what still waits to go out (our returned path) reach the air, at
  // most `ms`: a run that ends earlier would leave the repeater without it.
  // A flood attempt still unanswered (an earlier direct one was answered
  // late) is waited for too: the repeater forgets our path on a flood login
  // and learns it again only from the path we return to its answer.
  void flush(unsigned long ms);

  // Runs the mesh for `ms`, or until `stop` accepts an advert.
  void listen(unsigned long ms, const std::function<bool(const Heard&)>& stop);

  // Every repeater advert heard, and every change of what is known of the
  // target (a learnt path), for the caller to keep.
  std::function<void(const Heard&)> on_advert;
  std::function<void(const RepeaterInfo&)> on_learnt;

  // How long one attempt waits for its answer.
  unsigned long attemptWaitMs(bool flood) const;

private:
  typedef std::function<bool(const uint8_t*, size_t, JsonLine&)> Decoder;
  Outcome request(const char* action, uint8_t code, const uint8_t* params, size_t n, const Decoder& decode);
  // Runs the mesh until `want` takes a heard item (kept in _got) or the deadline passes.
  bool waitFor(unsigned long deadline, const std::function<bool(const Heard&)>& want);
  void absorb(const Heard& h);
  void waitSendQueue(unsigned long deadline);
  // Direct along the learnt path when asked and known, else a flood.
  bool sendToRepeater(mesh::Packet* pkt, bool direct);
  JsonLine head(const char* action) const;
  unsigned long now() { return _ms.getMillis(); }
  static bool passed(unsigned long now, unsigned long t) { return (long)(now - t) >= 0; }
  // The end of one attempt's wait, within the action's deadline.
  unsigned long attemptEnd(bool flood, unsigned long deadline);
  static Outcome done(const JsonLine& j);
  Outcome fail(int status, const std::string& msg) const;

  AdminMesh& _mesh;
  mesh::MillisecondClock& _ms;
  Pump& _pump;
  TimestampSource& _ts;
  SessionConfig _cfg;
  RepeaterInfo _rep;
  bool _logged_in = false;
  bool _admin = false;
  uint32_t _last_request_ts = 0; // a late answer to it is no login reply
  bool _path_pending = false;     // a flood went out; its returned path not yet heard
  unsigned long _path_due = 0;    // when that flood's answer is no longer expected
  Heard _got;
};

} // namespace admin
