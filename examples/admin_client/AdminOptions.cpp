/*
 * Turns the argument list into one AdminOptions, walking it once from left to right. Node defaults
 * are filled in first, then options overwrite them, and the first word that is not an option
 * becomes the action. Each value goes through a small parser that checks syntax and range
 * together, and the first error ends the walk with a message. What depends on the whole line, such
 * as a missing action or repeater, is checked after the loop.
 */
#include "AdminOptions.h"

#include <helpers/NodePrefs.h>
#include <helpers/RadioParams.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace admin {

const char* const ADMIN_USAGE =
    "usage: tessra-admin [options] ACTION\n"
    "\n"
    "Reaches a repeater over the air as a station of its own. Results go to standard\n"
    "output as one JSON object per line; messages go to standard error.\n"
    "\n"
    "Actions:\n"
    "  adverts             list the repeater adverts heard for --listen seconds, or\n"
    "                      until one from --repeater comes\n"
    "  login               log in and show the login reply\n"
    "  status | telemetry | acl | owner\n"
    "                      log in, then ask for that record\n"
    "  neighbours          log in, then list the repeater's neighbours\n"
    "  cmd TEXT...         log in as administrator and run TEXT as a command (the\n"
    "                      rest of the line; options go before the action)\n"
    "  console             log in as administrator; each line read from standard\n"
    "                      input runs as a command\n"
    "  regions | anon-owner | clock\n"
    "                      anonymous queries, no login (a direct route only)\n"
    "\n"
    "Options:\n"
    "  -r, --repeater KEY  the repeater's public key in hex, or a unique prefix of a\n"
    "                      key heard in an advert\n"
    "  --key-only          log in by key only (the repeater must know this client)\n"
    "  --password-file F   read the password from the first line of F\n"
    "                      (else TESSRA_ADMIN_PASSWORD, else a prompt on the terminal)\n"
    "  --state-dir DIR     identity and known repeaters (default ~/.tessra-admin)\n"
    "  --timeout SECS      bound of each action (default 60)\n"
    "  --listen SECS       how long \"adverts\" listens (default 30)\n"
    "  --freq MHZ, --bw KHZ, --sf N, --cr N, --tx-power DBM\n"
    "                      radio settings (default: the repeater's defaults)\n"
    "  --hash-size N       path hash size of floods, 1 to 3 (default 1)\n"
    "  --count N, --offset N, --order newest|oldest|strongest|weakest, --prefix-len N\n"
    "                      the neighbour listing (default 255, 0, newest, 6)\n"
    "  --ether HOST:PORT   the ether hub (default QUORVEL_ETHER)\n"
    "  --station N         station number on the ether (default QUORVEL_NODE_ID, else\n"
    "                      one made from this client's key)\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status: 0 done, 1 failure, 2 bad arguments, 3 no answer in time (a wrong\n"
    "password gets no answer either), 4 refused.\n";

namespace {

const char* const ACTIONS[] = {"adverts", "login", "status", "telemetry", "neighbours", "acl", "owner",
                               "cmd", "console", "regions", "anon-owner", "clock"};

// The whole string must be a number: "12x" stops strtol before the NUL and is refused. errno is
// cleared first because strtol sets it on overflow but never resets it. On failure `out` keeps its
// old value.
bool parseLong(const char* s, long lo, long hi, long& out) {
  if (!*s) return false;
  char* end;
  errno = 0;
  long v = strtol(s, &end, 10);
  if (*end || errno || v < lo || v > hi) return false;
  out = v;
  return true;
}

// Works like parseLong. The isfinite test is needed for "nan", which strtof accepts and which
// would slip through both range comparisons, since every comparison with NaN is false.
bool parseFloat(const char* s, float lo, float hi, float& out) {
  if (!*s) return false;
  char* end;
  errno = 0;
  float v = strtof(s, &end);
  if (*end || errno || !std::isfinite(v) || v < lo || v > hi) return false;
  out = v;
  return true;
}

// The modem's bandwidths, in kHz.
bool isBandwidth(float bw) {
  // Values are matched with a tolerance of 0.01, so 62.505 counts as 62.5 while 62.4 is refused.
  static const float known[] = {7.8f, 10.4f, 15.6f, 20.8f, 31.25f, 41.7f, 62.5f, 125.0f, 250.0f, 500.0f};
  for (float k : known)
    if (std::fabs(bw - k) < 0.01f) return true;
  return false;
}

// An odd number of digits is fine, because a prefix may end in the middle of a byte. Lower case
// gives one spelling for later comparison. The casts matter: isxdigit and tolower are undefined
// for negative char values.
bool parseKey(const char* s, std::string& out) {
  size_t n = strlen(s);
  if (n == 0 || n > 64) return false;
  out.clear();
  for (size_t i = 0; i < n; i++) {
    if (!isxdigit((unsigned char)s[i])) return false;
    out += (char)tolower((unsigned char)s[i]);
  }
  return true;
}

} // namespace

bool actionNeedsLogin(const std::string& a) {
  return a == "login" || a == "status" || a == "telemetry" || a == "neighbours" || a == "acl" || a == "owner" ||
         a == "cmd" || a == "console";
}

bool parseAdminOptions(int argc, char** argv, AdminOptions& o, std::string& err) {
  NodePrefs defaults;
  defaults.setDefaults();
  o.freq = defaults.freq;
  o.bw = defaults.bw;
  o.sf = defaults.sf;
  o.cr = defaults.cr;
  o.tx_power = defaults.tx_power_dbm;
  o.rx_boosted_gain = defaults.rx_boosted_gain != 0;

  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Help succeeds at once, before the checks for an action and a repeater, so the caller must
    // test `help` before it uses `action`.
    if (a == "-h" || a == "--help") {
      o.help = true;
      return true;
    }
    if (a.size() > 1 && a[0] == '-') {
      if (a == "--key-only") {
        o.key_only = true;
        continue;
      }
      // Caught before the general value check so that both spellings get this explanation. The
      // message leaves out the argument itself, which may contain the password.
      if (a == "--password" || a.rfind("--password=", 0) == 0) {
        err = "--password is not accepted: a password on the command line shows in the process list; "
              "use TESSRA_ADMIN_PASSWORD, --password-file or the prompt";
        return false;
      }
      if (i + 1 >= argc) {
        err = a + " needs a value";
        return false;
      }
      // The next argument is taken as the value even when it starts with a dash, which is what
      // makes "--tx-power -5" work.
      const char* v = argv[++i];
      long n = 0;
      float f = 0;
      bool ok = true;
      if (a == "-r" || a == "--repeater") {
        ok = parseKey(v, o.repeater);
        if (!ok) {
          err = std::string("malformed repeater key \"") + v + "\": 1 to 64 hex digits";
          return false;
        }
      } else if (a == "--state-dir") {
        o.state_dir = v;
        ok = *v != 0;
      } else if (a == "--password-file") {
        o.password_file = v;
        ok = *v != 0;
      } else if (a == "--timeout") {
        ok = parseFloat(v, 0.1f, 86400.0f, f);
        // Seconds become whole milliseconds: 2.5 gives 2500, and the upper bound gives 86400000,
        // which fits in 32 bits. After a failed parse f is still 0, and the !ok test below ends
        // the call.
        o.timeout_ms = (unsigned long)(f * 1000.0f);
      } else if (a == "--listen") {
        ok = parseFloat(v, 0.0f, 86400.0f, f);
        o.listen_ms = (unsigned long)(f * 1000.0f);
      } else if (a == "--freq") {
        ok = parseFloat(v, RadioParams::FREQ_MIN_MHZ, RadioParams::FREQ_MAX_MHZ, o.freq);
      } else if (a == "--bw") {
        ok = parseFloat(v, RadioParams::BW_MIN_KHZ, RadioParams::BW_MAX_KHZ, o.bw) && isBandwidth(o.bw);
      } else if (a == "--sf") {
        ok = parseLong(v, RadioParams::SF_MIN, RadioParams::SF_MAX, n);
        // The narrowing loses nothing, since an accepted n lies within the range just checked. The
        // same holds for the other casts from n.
        o.sf = (uint8_t)n;
      } else if (a == "--cr") {
        ok = parseLong(v, RadioParams::CR_MIN, RadioParams::CR_MAX, n);
        o.cr = (uint8_t)n;
      } else if (a == "--tx-power") {
        ok = parseLong(v, -9, 22, n);
        o.tx_power = (int8_t)n;
      } else if (a == "--hash-size") {
        ok = parseLong(v, 1, 3, n);
        o.hash_size = (uint8_t)n;
      } else if (a == "--ether") {
        o.ether = v;
        ok = strchr(v, ':') != nullptr;
      } else if (a == "--station") {
        // Negative numbers are refused, which keeps the default of -1 free to mean "not given".
        ok = parseLong(v, 0, 2147483647L, o.station);
      } else if (a == "--count") {
        ok = parseLong(v, 0, 255, n);
        o.count = (uint8_t)n;
      } else if (a == "--offset") {
        ok = parseLong(v, 0, 65535, n);
        o.offset = (uint16_t)n;
      } else if (a == "--prefix-len") {
        ok = parseLong(v, 0, 32, n);
        o.prefix_len = (uint8_t)n;
      } else if (a == "--order") {
        static const char* const orders[] = {"newest", "oldest", "strongest", "weakest"};
        ok = false;
        // The position in the table is the code sent in the request, so the table must stay in
        // step with the ORDER_ constants: "strongest" gives 2.
        for (uint8_t k = 0; k < 4; k++)
          if (strcmp(v, orders[k]) == 0) ok = true, o.order = k;
      } else {
        err = "unknown option " + a;
        return false;
      }
      if (!ok) {
        err = std::string("bad value for ") + a + ": \"" + v + "\"";
        return false;
      }
      continue;
    }
    // Options may still follow an action other than cmd, but a second plain word is an error.
    if (!o.action.empty()) {
      err = "unexpected argument \"" + a + "\"";
      return false;
    }
    bool known = false;
    for (const char* k : ACTIONS) known = known || a == k;
    if (!known) {
      err = "unknown action \"" + a + "\"";
      return false;
    }
    o.action = a;
    if (a == "cmd") {
      // Uses up all remaining arguments, joined by single spaces, so words with a leading dash
      // belong to the command: "cmd get -v" gives "get -v". This also ends the outer loop.
      for (i++; i < argc; i++) o.command += (o.command.empty() ? "" : " ") + std::string(argv[i]);
      if (o.command.empty()) {
        err = "cmd needs the command text";
        return false;
      }
    }
  }
  if (o.action.empty()) {
    err = "no action given";
    return false;
  }
  // Listing adverts works without a key; there a repeater only says when to stop early.
  if (o.action != "adverts" && o.repeater.empty()) {
    err = o.action + " needs --repeater";
    return false;
  }
  return true;
}

} // namespace admin
