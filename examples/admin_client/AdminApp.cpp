/*
 * Carries out one action against a repeater and turns the outcome into an exit status. A run first
 * installs hooks that store what is heard, then settles which repeater is meant, answers anonymous
 * queries without a login, and logs in for the rest. The session does the radio work, the state
 * directory remembers repeaters between runs, and results and errors go to separate streams. The
 * repeater must be set on the session before a query or login.
 */
#include "AdminApp.h"

#include <Utils.h>
#include <helpers/AdvertDataHelpers.h>

#include "AdminProtocol.h"

namespace admin {

namespace {

// Long enough for a delayed returned path to go out at any radio setting.
constexpr unsigned long FLUSH_MS = 5000;

// Hex digits are compared as text, so the prefix must use the letter case hexOf writes. An empty
// prefix matches every key.
bool keyStartsWith(const mesh::Identity& id, const std::string& prefix) {
  return JsonLine::hexOf(id.pub_key, 32).compare(0, prefix.size(), prefix) == 0;
}

// The low six bits of path_len are the hop count, so 0x43 means 3 hops; pathBytes derives the
// length in bytes. Without a position, lat and lon are left out.
std::string advertLine(const Heard& h) {
  AdvertDataParser parser(h.data.data(), (uint8_t)h.data.size());
  JsonLine j;
  j.str("action", "advert")
      .str("key", JsonLine::hexOf(h.from.pub_key, 32))
      .str("name", parser.getName())
      .str("route", h.flood ? "flood" : "direct")
      .num("hops", h.path_len & 0x3F)
      .hex("path", h.path, pathBytes(h.path_len));
  if (parser.hasLatLon()) j.real("lat", parser.getIntLat() / 1e6).real("lon", parser.getIntLon() / 1e6);
  return j.done();
}

} // namespace

RepeaterInfo repeaterFromAdvert(const Heard& h) {
  RepeaterInfo r;
  r.key = h.from;
  AdvertDataParser parser(h.data.data(), (uint8_t)h.data.size());
  r.name = parser.getName();
  r.advert_path.set(h.path_len, h.path);
  return r;
}

Lookup findByPrefix(const std::vector<RepeaterInfo>& known, const std::string& prefix, RepeaterInfo& out) {
  int found = 0;
  for (const auto& r : known) {
    if (!keyStartsWith(r.key, prefix)) continue;
    // A repeat of the same key is no second match: two entries for ab12 give FOUND, while ab12 and
    // ab99 under the prefix ab give AMBIGUOUS, with out holding just the last one counted.
    if (found && r.key.matches(out.key)) continue;
    out = r;
    found++;
  }
  return found == 0 ? Lookup::NONE : found == 1 ? Lookup::FOUND : Lookup::AMBIGUOUS;
}

int AdminApp::report(const Outcome& o) {
  if (o.ok()) {
    fprintf(_out, "%s\n", o.json.c_str());
    fflush(_out);
  } else {
    fprintf(_err, "tessra-admin: %s\n", o.error.c_str());
    fflush(_err);
  }
  return o.status;
}

int AdminApp::findRepeater() {
  std::vector<RepeaterInfo> known = _state.loadRepeaters();
  RepeaterInfo info;
  // 64 digits are a whole 32-byte key, so a repeater never heard can still be addressed, without
  // waiting for an advert.
  if (_o.repeater.size() == 64) {
    if (findByPrefix(known, _o.repeater, info) != Lookup::FOUND) {
      mesh::Utils::fromHex(info.key.pub_key, 32, _o.repeater.c_str());
    }
    _s.setRepeater(info);
    return EXIT_OK;
  }
  Lookup l = findByPrefix(known, _o.repeater, info);
  if (l == Lookup::AMBIGUOUS) {
    fprintf(_err, "tessra-admin: the prefix %s matches more than one known repeater; give more digits\n",
            _o.repeater.c_str());
    return EXIT_USAGE;
  }
  if (l == Lookup::NONE) {
    // Not heard yet: listen for its advert.
    bool heard = false;
    const std::string& prefix = _o.repeater;
    _s.listen(_o.timeout_ms, [&](const Heard& h) {
      if (!keyStartsWith(h.from, prefix)) return false;
      info = repeaterFromAdvert(h);
      heard = true;
      return true;
    });
    if (!heard) {
      fprintf(_err, "tessra-admin: no advert heard from a repeater whose key starts with %s\n", prefix.c_str());
      return EXIT_TIMEOUT;
    }
  }
  _s.setRepeater(info);
  return EXIT_OK;
}

// A failed command does not end the console. The last failure is returned even if later lines
// succeed, and a null input gives EXIT_OK at once.
int AdminApp::console(LineInput* input) {
  int status = EXIT_OK;
  std::string line;
  while (input && input->next(line)) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty()) continue;
    int s = report(_s.command(line.c_str()));
    if (s != EXIT_OK) status = s;
  }
  return status;
}

int AdminApp::run(const char* password, LineInput* input) {
  int status = runAction(password, input);
  // Runs after failures too; the status is already fixed by then.
  _s.flush(FLUSH_MS);
  return status;
}

int AdminApp::runAction(const char* password, LineInput* input) {
  // Whatever is heard along the way is kept for the next run.
  _s.on_advert = [this](const Heard& h) {
    RepeaterInfo r = repeaterFromAdvert(h);
    for (const auto& k : _state.loadRepeaters())
      if (k.key.matches(r.key)) r.out_path = k.out_path;
    _state.saveRepeater(r);
    if (_o.action == "adverts") {
      fprintf(_out, "%s\n", advertLine(h).c_str());
      fflush(_out);
    }
  };
  _s.on_learnt = [this](const RepeaterInfo& r) { _state.saveRepeater(r); };

  if (_o.action == "adverts") {
    // With a repeater named, listening ends as soon as its advert comes.
    const std::string& prefix = _o.repeater;
    bool heard = false;
    _s.listen(_o.listen_ms, [&](const Heard& h) {
      // Without a prefix this stays false, so listening lasts the full listen_ms, which counts as
      // success.
      heard = !prefix.empty() && keyStartsWith(h.from, prefix);
      return heard;
    });
    if (prefix.empty() || heard) return EXIT_OK;
    fprintf(_err, "tessra-admin: no advert heard from a repeater whose key starts with %s\n", prefix.c_str());
    return EXIT_TIMEOUT;
  }
  int st = findRepeater();
  if (st != EXIT_OK) return st;

  if (_o.action == "regions") return report(_s.anonQuery(ANON_REGIONS));
  if (_o.action == "anon-owner") return report(_s.anonQuery(ANON_OWNER));
  if (_o.action == "clock") return report(_s.anonQuery(ANON_CLOCK));

  Outcome login = _s.login(password ? password : "");
  // A successful login is printed only for login and console; other actions print just their own
  // result. A failed login is reported whatever the action.
  if (!login.ok() || _o.action == "login" || _o.action == "console") {
    st = report(login);
    if (st != EXIT_OK || _o.action == "login") return st;
  }
  if (_o.action == "status") return report(_s.status());
  if (_o.action == "telemetry") return report(_s.telemetry());
  if (_o.action == "acl") return report(_s.acl());
  if (_o.action == "owner") return report(_s.owner());
  if (_o.action == "neighbours") return report(_s.neighbours(_o.count, _o.offset, _o.order, _o.prefix_len));
  if (_o.action == "cmd") return report(_s.command(_o.command.c_str()));
  if (_o.action == "console") {
    if (!_s.isAdmin()) {
      fprintf(_err, "tessra-admin: the console is for administrators; logged in as guest\n");
      return EXIT_REFUSED;
    }
    return console(input);
  }
  fprintf(_err, "tessra-admin: unknown action %s\n", _o.action.c_str());
  return EXIT_USAGE;
}

} // namespace admin
