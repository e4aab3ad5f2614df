/*
 * Runs each exchange with the repeater as a blocking loop: build a plaintext with a timestamp,
 * wrap it in a packet, send it direct or as a flood, then turn the pump until a matching item
 * reaches the inbox or the deadline passes. Items taken from the inbox go through absorb first, so
 * paths and adverts update the repeater record whatever the current action is waiting for. The
 * item that ends a wait stays in _got, to be decoded before the next wait overwrites it. Requests
 * and text commands need an earlier login; anonymous queries do not. Where an action retries, an
 * unanswered direct attempt is followed by floods.
 */
#include "AdminSession.h"

#include <Packet.h>
#include <Utils.h>
#include <helpers/AdvertDataHelpers.h>

#include <cstring>

#include "AdminProtocol.h"

namespace admin {

namespace {

// Hops assumed for a flood when no path is known yet.
constexpr int FLOOD_HOPS_GUESS = 3;
// A typical frame of these conversations, for the air-time estimates.
constexpr int TYPICAL_FRAME = 120;
// The repeater answers after 300 ms (replies) to 600 ms (text replies).
constexpr unsigned long NODE_REPLY_DELAY = 600;

} // namespace

void Route::set(uint8_t path_len, const uint8_t* p) {
  len = path_len;
  // Clearing first keeps hashes of a longer old path from lingering behind a shorter new one. With
  // 0xFF the source is not read at all.
  memset(path, 0, sizeof(path));
  if (path_len != 0xFF) mesh::Packet::writePath(path, p, path_len);
}

AdminSession::AdminSession(AdminMesh& mesh, mesh::MillisecondClock& ms, Pump& pump, TimestampSource& ts,
                           const SessionConfig& cfg)
    : _mesh(mesh), _ms(ms), _pump(pump), _ts(ts), _cfg(cfg) {}

void AdminSession::setRepeater(const RepeaterInfo& info) {
  _rep = info;
  _mesh.setTarget(info.key);
  // Login state belongs to one repeater, so a new target has to be logged in to before requests or
  // commands are sent.
  _logged_in = _admin = false;
}

// A direct attempt without a known path is timed like a flood. With an air time of 100 ms, a flood
// gives 1600 + 4 * 2 * 350 = 4400 ms, and a known path of zero hops gives 1600 + 1 * 2 * 350 =
// 2300 ms.
unsigned long AdminSession::attemptWaitMs(bool flood) const {
  int hops = flood || !_rep.out_path.known() ? FLOOD_HOPS_GUESS : _rep.out_path.hops();
  unsigned long air = _mesh.airtimeFor(TYPICAL_FRAME);
  // Each hop, both ways: the frame's air time plus a relay's random wait of
  // up to 2.5 air times; then the repeater's own delay.
  return 1000 + NODE_REPLY_DELAY + (unsigned long)(hops + 1) * 2 * (air * 7 / 2);
}

unsigned long AdminSession::attemptEnd(bool flood, unsigned long deadline) {
  unsigned long until = now() + attemptWaitMs(flood);
  return passed(until, deadline) ? deadline : until;
}

Outcome AdminSession::done(const JsonLine& j) {
  Outcome o;
  o.json = j.done();
  return o;
}

Outcome AdminSession::fail(int status, const std::string& msg) const {
  Outcome o;
  o.status = status;
  o.error = msg;
  return o;
}

JsonLine AdminSession::head(const char* action) const {
  JsonLine j;
  j.str("action", action).str("repeater", JsonLine::hexOf(_rep.key.pub_key, 32));
  return j;
}

void AdminSession::absorb(const Heard& h) {
  if (h.kind == Heard::PATH) {
    _path_pending = false;
    _rep.out_path.set(h.path_len, h.path);
    if (on_learnt) on_learnt(_rep);
  } else if (h.kind == Heard::ADVERT) {
    // Adverts from other repeaters skip this block and reach on_advert alone. For the target the
    // record is updated first, so an on_advert handler already sees the new path and name; an
    // advert without a name keeps the old one.
    if (h.from.matches(_rep.key)) {
      _rep.advert_path.set(h.path_len, h.path);
      AdvertDataParser parser(h.data.data(), (uint8_t)h.data.size());
      if (parser.hasName()) _rep.name = parser.getName();
      if (on_learnt) on_learnt(_rep);
    }
    if (on_advert) on_advert(h);
  }
}

// The inbox is emptied before the clock is checked, so an item already queued counts even when the
// deadline has passed. Items that are not wanted are dropped after absorb, and those behind a
// match stay queued for the next wait.
bool AdminSession::waitFor(unsigned long deadline, const std::function<bool(const Heard&)>& want) {
  for (;;) {
    while (!_mesh.inbox.empty()) {
      Heard h = std::move(_mesh.inbox.front());
      _mesh.inbox.pop_front();
      absorb(h);
      if (want && want(h)) {
        _got = std::move(h);
        return true;
      }
    }
    unsigned long t = now();
    if (passed(t, deadline)) return false;
    _pump.turn(deadline - t);
  }
}

void AdminSession::waitSendQueue(unsigned long deadline) {
  // A returned path of ours may still wait to go out: let it go first, so the
  // repeater knows how to answer what follows.
  while (!_mesh.sendQueueEmpty() && !passed(now(), deadline)) {
    // A deadline of now and no predicate make this a plain drain of the inbox. StationPump returns
    // without idling while the inbox holds anything, so leaving items there would turn this loop
    // into a busy one.
    waitFor(now(), nullptr);
    _pump.turn(deadline - now());
  }
}

// False means that no packet was created. A direct send falls back to a flood when no path is
// known, and only the flood branch marks a returned path as pending for flush to wait for.
bool AdminSession::sendToRepeater(mesh::Packet* pkt, bool direct) {
  if (!pkt) return false;
  if (direct && _rep.out_path.known()) _mesh.sendDirect(pkt, _rep.out_path.path, _rep.out_path.len, 0);
  else {
    _mesh.sendFlood(pkt, 0, _cfg.flood_hash_size);
    _path_pending = true;
    _path_due = now() + attemptWaitMs(true);
  }
  return true;
}

// The path wait comes first because hearing the flood's answer can put our own returned path in
// the send queue, which must then go out. With 5000 ms given and the path due in 2000, at least
// 3000 remain for the queue.
void AdminSession::flush(unsigned long ms) {
  unsigned long end = now() + ms;
  if (_path_pending) {
    unsigned long until = passed(_path_due, end) ? end : _path_due;
    waitFor(until, [](const Heard& h) { return h.kind == Heard::PATH; });
  }
  waitSendQueue(end);
}

Outcome AdminSession::login(const char* password) {
  unsigned long deadline = now() + _cfg.timeout_ms;
  bool direct = _rep.out_path.known();
  // A login or its answer that meets another frame on the way is ordinary on
  // a mesh, so the login goes again until the deadline. Each wait is
  // stretched by a random part, so that our attempts and the traffic they met
  // do not fall into step; an answer to any earlier attempt still counts.
  while (!passed(now(), deadline)) {
    waitSendQueue(deadline);
    uint8_t data[MAX_DATAGRAM_PLAIN];
    size_t n = buildLogin(data, _ts.next(), password);
    if (n == 0) return fail(EXIT_USAGE, "the password is longer than 15 bytes");
    mesh::Packet* pkt = _mesh.createAnonDatagram(PAYLOAD_ANON_REQUEST, _mesh.self_id, _rep.key, _mesh.secret(), data, n);
    if (!sendToRepeater(pkt, direct)) return fail(EXIT_FAILED, "no packet free to send the login");
    unsigned long until = attemptEnd(!direct, deadline);
    // The random part reaches about half the attempt's wait: 4400 ms becomes something between
    // 4400 and about 6600, still cut off at the deadline.
    unsigned long jitter = _mesh.getRNG()->nextInt(0, attemptWaitMs(!direct) / 2 + 1);
    until = passed(until + jitter, deadline) ? deadline : until + jitter;
    // Answers to requests and anonymous queries begin with the timestamp they were sent with, so a
    // late one is recognised here and not taken for a login reply. Zero means nothing has been
    // sent yet and turns the check off.
    uint32_t stale = _last_request_ts;
    bool got = waitFor(until, [stale](const Heard& h) {
      return h.kind == Heard::RESPONSE && isLoginReply(h.data.data(), h.data.size()) &&
             !(stale && readLE32(h.data.data()) == stale);
    });
    if (got) {
      JsonLine j = head("login");
      j.str("route", _got.flood ? "flood" : "direct");
      // This also fills _admin, which acl and command test before they send anything.
      decodeLogin(_got.data.data(), _got.data.size(), j, &_admin);
      _logged_in = true;
      return done(j);
    }
    direct = false; // the learnt path may be stale: flood the next try
  }
  return fail(EXIT_TIMEOUT, "no answer to the login: wrong password, a replayed timestamp, "
                            "or the repeater is out of reach");
}

Outcome AdminSession::request(const char* action, uint8_t code, const uint8_t* params, size_t n,
                              const Decoder& decode) {
  if (!_logged_in) return fail(EXIT_FAILED, "not logged in");
  unsigned long deadline = now() + _cfg.timeout_ms;
  bool direct = _rep.out_path.known();
  // At most two tries, each with its own timestamp, and the wait accepts only the timestamp of the
  // current try. A reply that does not decode ends the request without another try.
  for (int attempt = 0; attempt < 2 && !passed(now(), deadline); attempt++) {
    waitSendQueue(deadline);
    uint8_t data[MAX_DATAGRAM_PLAIN];
    uint32_t ts = _ts.next();
    size_t len = buildRequest(data, ts, code, params, n);
    mesh::Packet* pkt = _mesh.createDatagram(PAYLOAD_REQUEST, _rep.key, _mesh.secret(), data, len);
    if (!sendToRepeater(pkt, direct)) return fail(EXIT_FAILED, "no packet free to send the request");
    _last_request_ts = ts;
    unsigned long until = attemptEnd(!direct, deadline);
    bool got = waitFor(until, [ts](const Heard& h) {
      return h.kind == Heard::RESPONSE && h.data.size() >= 4 && readLE32(h.data.data()) == ts;
    });
    if (got) {
      JsonLine j = head(action);
      j.str("route", _got.flood ? "flood" : "direct");
      if (!decode(_got.data.data(), _got.data.size(), j)) return fail(EXIT_FAILED, "malformed reply");
      return done(j);
    }
    direct = false;
  }
  return fail(EXIT_TIMEOUT, std::string("no answer to the ") + action + " request");
}

Outcome AdminSession::status() { return request("status", REQ_STATUS, nullptr, 0, decodeStatus); }

Outcome AdminSession::telemetry() {
  // A clear mask withholds nothing: every reading the login allows.
  uint8_t mask_complement = 0;
  return request("telemetry", REQ_TELEMETRY, &mask_complement, 1, decodeTelemetry);
}

Outcome AdminSession::acl() {
  // A guest is refused here without using air time. Without any login the call goes on to request,
  // which reports that instead.
  if (_logged_in && !_admin) return fail(EXIT_REFUSED, "the access list is for administrators; logged in as guest");
  uint8_t params[2] = {0, 0};
  return request("acl", REQ_ACL, params, sizeof(params), decodeAcl);
}

Outcome AdminSession::owner() { return request("owner", REQ_OWNER, nullptr, 0, decodeOwner); }

Outcome AdminSession::neighbours(uint8_t count, uint16_t offset, uint8_t order, uint8_t prefix_len) {
  // The offset goes low byte first: 300 is sent as 0x2C, 0x01. The prefix length is also captured
  // for the decoder, which needs it to split the reply into entries.
  uint8_t p[6] = {0, count, (uint8_t)offset, (uint8_t)(offset >> 8), order, prefix_len};
  return request("neighbours", REQ_NEIGHBOURS, p, sizeof(p), [prefix_len](const uint8_t* d, size_t n, JsonLine& j) {
    return decodeNeighbours(d, n, prefix_len, j);
  });
}

Outcome AdminSession::command(const char* text) {
  if (!_logged_in) return fail(EXIT_FAILED, "not logged in");
  if (!_admin) return fail(EXIT_REFUSED, "text commands are for administrators; logged in as guest");
  size_t tlen = strlen(text);
  if (tlen == 0 || tlen > MAX_COMMAND_LEN) return fail(EXIT_USAGE, "a command holds 1 to 162 bytes");

  unsigned long deadline = now() + _cfg.timeout_ms;
  // One timestamp serves all attempts, unlike in login and request. Only the attempt number
  // changes, which marks a repeat as the same command yet gives each attempt its own
  // acknowledgement code.
  uint32_t ts = _ts.next();
  uint32_t acks[MAX_ATTEMPT + 1] = {};
  int acked = -1, attempt = 0;
  bool replied = false, direct = _rep.out_path.known();
  auto isReply = [](const Heard& h) {
    // The low two bits of this byte carry the attempt number, so the shift leaves the text type
    // alone. The length test must come first, as it guards the read.
    return h.kind == Heard::TEXT && h.data.size() >= TEXT_HEAD_LEN && (h.data[4] >> 2) == TEXT_TYPE_COMMAND_DATA;
  };
  // The increment also runs after a successful pass, so on leaving the loop attempt equals the
  // number of sends: a first try that is acknowledged gives acked 0 and attempt 1.
  for (; attempt <= MAX_ATTEMPT && acked < 0 && !replied && !passed(now(), deadline); attempt++) {
    waitSendQueue(deadline);
    uint8_t data[MAX_DATAGRAM_PLAIN];
    size_t n = buildText(data, ts, (uint8_t)attempt, text);
    acks[attempt] = textAckCode(data, n, _mesh.self_id.pub_key);
    mesh::Packet* pkt = _mesh.createDatagram(PAYLOAD_TEXT, _rep.key, _mesh.secret(), data, n);
    if (!sendToRepeater(pkt, direct)) return fail(EXIT_FAILED, "no packet free to send the command");
    unsigned long until = attemptEnd(!direct, deadline);
    int sent = attempt;
    if (waitFor(until, [&](const Heard& h) {
          if (isReply(h)) return true;
          if (h.kind != Heard::ACK) return false;
          for (int k = 0; k <= sent; k++)
            if (h.ack == acks[k]) return true;
          return false;
        })) {
      if (_got.kind == Heard::TEXT) {
        replied = true;
        // A reply proves that the command arrived, so it stands in for an acknowledgement that was
        // lost or is still on its way.
        acked = attempt;
      } else {
        // Finds which attempt the code belongs to, since a late acknowledgement of an earlier one
        // counts too. If the first try is lost and the second acknowledged, acked is 1.
        for (int k = 0; k <= sent; k++)
          if (_got.ack == acks[k]) acked = k;
      }
    } else {
      direct = false;
    }
  }
  if (acked < 0) return fail(EXIT_TIMEOUT, "no acknowledgement of the command after " + std::to_string(attempt) +
                                               " attempts");
  if (!replied) {
    // The acknowledgement came without the text, so one more attempt's time is allowed for it.
    // Running out is no failure: the result then carries a null reply.
    unsigned long until = attemptEnd(!direct, deadline);
    replied = waitFor(until, isReply);
  }

  JsonLine j = head("cmd");
  j.str("command", text).num("timestamp", ts).num("attempts", attempt).flag("acknowledged", true);
  if (replied) {
    j.str("result", "replied");
    decodeTextReply(_got.data.data(), _got.data.size(), j);
  } else {
    // A retry is never run twice and its reply is empty, so when only a retry
    // was acknowledged the reply of the first run is what got lost.
    j.str("result", acked > 0 ? "acknowledged, reply lost" : "acknowledged, no reply").null("reply");
  }
  return done(j);
}

Outcome AdminSession::anonQuery(uint8_t code) {
  static const char* const names[] = {"", "regions", "anon-owner", "clock"};
  // The code indexes the names table, so this check has to precede its use; a new query needs both
  // a name there and a wider range here.
  if (code < ANON_REGIONS || code > ANON_CLOCK) return fail(EXIT_USAGE, "unknown query");
  unsigned long deadline = now() + _cfg.timeout_ms;
  // Only a direct route is answered: back along the way the repeater's
  // advert came, else along a path learnt at login, else as a direct neighbour.
  Route to;
  if (_rep.advert_path.known()) {
    to.len = _rep.advert_path.len;
    // The advert's path runs from the repeater to us, so sending needs it reversed: relays A, B, C
    // become C, B, A. The reversal below restores A, B, C for the answer.
    reversePath(to.path, _rep.advert_path.path, to.len);
  } else if (_rep.out_path.known()) {
    to = _rep.out_path;
  } else {
    to.len = 0;
  }
  Route back;
  back.len = to.len;
  reversePath(back.path, to.path, to.len);

  waitSendQueue(deadline);
  uint8_t data[MAX_DATAGRAM_PLAIN];
  uint32_t ts = _ts.next();
  size_t n = buildAnonQuery(data, ts, code, back.len, back.path);
  mesh::Packet* pkt = _mesh.createAnonDatagram(PAYLOAD_ANON_REQUEST, _mesh.self_id, _rep.key, _mesh.secret(), data, n);
  if (!pkt) return fail(EXIT_FAILED, "no packet free to send the query");
  // Bypasses sendToRepeater, whose flood fallback would be no use here. There is a single attempt.
  _mesh.sendDirect(pkt, to.path, to.len, 0);
  _last_request_ts = ts;
  if (!waitFor(attemptEnd(false, deadline), [ts](const Heard& h) {
        return h.kind == Heard::RESPONSE && h.data.size() >= 8 && readLE32(h.data.data()) == ts;
      })) {
    return fail(EXIT_TIMEOUT, std::string("no answer to the ") + names[code] +
                                  " query (the repeater answers at most 4 such queries in 180 s, and only by a "
                                  "direct route)");
  }
  JsonLine j = head(names[code]);
  j.num("hops", to.hops());
  if (!decodeAnon(code, _got.data.data(), _got.data.size(), j)) return fail(EXIT_FAILED, "malformed reply");
  return done(j);
}

void AdminSession::listen(unsigned long ms, const std::function<bool(const Heard&)>& stop) {
  // Adverts reach on_advert through absorb before stop sees them. With an empty stop nothing
  // matches and the full time runs.
  waitFor(now() + ms, [&](const Heard& h) { return h.kind == Heard::ADVERT && stop && stop(h); });
}

} // namespace admin
