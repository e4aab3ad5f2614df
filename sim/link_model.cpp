/*
 * Works out whether a frame from one station reaches another and at what RSSI and SNR, and runs
 * the text commands that set the inputs. hear() goes from partition to cut link, then to the
 * signal figures, the loss draw and the sensitivity bound; a partition or cut ends it early.
 * reach() inverts the same path loss formula, so a change to one must be made in the other.
 * command() is the one writer: it parses before it stores, and moves the generation count that
 * tells holders of derived data to rebuild.
 */
#include "link_model.h"

#include "lora.h"

#include <cmath>
#include <cstdlib>

namespace zsim {

namespace {

// The whole word must be one number: "12x" stops at the x and fails, and 4294967296 is over the
// limit. strtoull negates after a minus sign, so "-18446744073709551615" would come out as 1
// without the sign test.
bool parseU32(const std::string& s, uint32_t& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  unsigned long long x = strtoull(s.c_str(), &end, 10);
  if (*end || x > 0xFFFFFFFFull || s[0] == '-') return false;
  v = (uint32_t)x;
  return true;
}

// Writes v even when it returns false, so callers use v only after true. strtod also reads "inf"
// and "nan", which isfinite turns away.
bool parseNum(const std::string& s, double& v) {
  if (s.empty()) return false;
  char* end = nullptr;
  v = strtod(s.c_str(), &end);
  return !*end && std::isfinite(v);
}

bool isProbability(double p) { return p >= 0 && p <= 1; }

std::string error(const std::string& m) { return "error: " + m + "\n"; }

const std::string OK = "ok\n";

} // namespace

double LinkModel::noiseFloor(double bw_hz) const {
  return _has_noise_floor ? _noise_floor : thermalNoiseDbm(bw_hz);
}

bool LinkModel::distance(uint32_t a, uint32_t b, double& metres) const {
  auto pa = _positions.find(a), pb = _positions.find(b);
  if (pa == _positions.end() || pb == _positions.end()) return false;
  metres = std::hypot(pa->second.x - pb->second.x, pa->second.y - pb->second.y);
  return true;
}

bool LinkModel::position(uint32_t id, double& x, double& y) const {
  auto it = _positions.find(id);
  if (it == _positions.end()) return false;
  x = it->second.x;
  y = it->second.y;
  return true;
}

int LinkModel::group(uint32_t id) const {
  auto it = _groups.find(id);
  return it == _groups.end() ? -1 : it->second;
}

// With the default path loss and thermal noise, 14 dBm at SF7 and 125 kHz leaves 14 + 117.03 +
// 17.5 - 31.2 = 117.33 dB, and 10^(117.33 / 27) is about 22 km.
double LinkModel::reach(const Modulation& m) const {
  // hear()'s path loss solved for the distance at the far-below bound.
  double budget = m.power_dbm - noiseFloor(m.bw_hz) - (snrThreshold(m.sf) - 10.0) - _pl_1m;
  // Negated so that a NaN budget also ends here. A budget of 0 gives 1 m, the distance below which
  // hear() stops telling stations apart.
  if (!(budget >= 0)) return -1;
  return std::pow(10.0, budget / (10.0 * _pl_exponent));
}

LinkModel::Reception LinkModel::hear(uint32_t from, uint32_t to, const Modulation& m, LossDraw& draw) const {
  Reception r;
  if (!_groups.empty()) {
    auto a = _groups.find(from), b = _groups.find(to);
    // Only two stations in different groups are parted; one that no group names still hears
    // everybody.
    if (a != _groups.end() && b != _groups.end() && a->second != b->second) return r;
  }
  const LinkSetting* conf = nullptr; // what was set for this direction, if anything
  if (!_links.empty()) {
    auto it = _links.find(key(from, to));
    if (it != _links.end()) conf = &it->second;
  }
  if (conf && conf->cut) return r;
  double nf = noiseFloor(m.bw_hz);
  double loss = conf && conf->fig.has_loss ? conf->fig.loss : _default_loss;
  double d = 0;
  // A link's own figures win over positions, and positions over the defaults. One figure alone
  // yields the other through the noise floor: RSSI -100 over a floor of -117 is SNR 17.
  if (conf && conf->fig.has_rssi) {
    r.rssi = conf->fig.rssi;
    r.snr = conf->fig.has_snr ? conf->fig.snr : conf->fig.rssi - nf;
  } else if (conf && conf->fig.has_snr) {
    r.snr = conf->fig.snr;
    r.rssi = nf + conf->fig.snr;
  } else if (distance(from, to, d)) {
    // The clamp to 1 m keeps log10 away from zero for stations at the same spot. At 100 m the
    // defaults lose 31.2 + 54 = 85.2 dB.
    r.rssi = m.power_dbm - (_pl_1m + 10.0 * _pl_exponent * std::log10(std::fmax(d, 1.0)));
    r.snr = r.rssi - nf;
  } else {
    r.rssi = _default_rssi;
    r.snr = _default_snr;
  }
  // Testing loss > 0 first leaves the random stream untouched on a lossless link. The draw comes
  // before the sensitivity test, so a weak frame on a lossy link uses a number too; swapping them
  // would shift later draws.
  if (loss > 0 && std::uniform_real_distribution<double>(0.0, 1.0)(draw.rng()) < loss) {
    r.outcome = OUTCOME_LOSS;
  } else if (r.snr < snrThreshold(m.sf) - 10.0) {
    // Far below the demodulation threshold a frame adds nothing to the receiver's RSSI either.
    r.outcome = OUTCOME_BELOW_SENSITIVITY;
  } else {
    r.deliver = true;
    r.outcome = OUTCOME_RECEIVED;
  }
  return r;
}

// May leave f partly filled on failure, so callers pass a local one. A last word without a partner
// is not read, which is why callers check the word count first.
bool LinkModel::parseFigures(const std::vector<std::string>& w, size_t first, Figures& f, std::string& err) {
  for (size_t i = first; i + 1 < w.size(); i += 2) {
    double v;
    if (!parseNum(w[i + 1], v)) {
      err = error("bad number " + w[i + 1]);
      return false;
    }
    if (w[i] == "rssi") {
      f.has_rssi = true;
      f.rssi = v;
    } else if (w[i] == "snr") {
      f.has_snr = true;
      f.snr = v;
    } else if (w[i] == "loss" && isProbability(v)) {
      f.has_loss = true;
      f.loss = v;
    } else {
      err = error("bad field " + w[i]);
      return false;
    }
  }
  return true;
}

bool LinkModel::command(const std::vector<std::string>& w, std::string& reply) {
  if (w.empty()) return false;
  const std::string& cmd = w[0];
  reply = OK;
  _generation++; // cheaper than telling which commands change what

  if (cmd == "noise_floor" && w.size() == 2) {
    double v;
    if (w[1] == "thermal") {
      _has_noise_floor = false;
    } else if (parseNum(w[1], v)) {
      _has_noise_floor = true;
      _noise_floor = v;
    } else {
      reply = error("bad noise floor");
    }
    return true;
  }
  if (cmd == "path_loss" && w.size() == 3) {
    double e, pl;
    // The exponent must be positive because reach() divides by it.
    if (!parseNum(w[1], e) || !parseNum(w[2], pl) || e <= 0) {
      reply = error("bad path loss");
      return true;
    }
    _pl_exponent = e;
    _pl_1m = pl;
    return true;
  }
  if (cmd == "station" && w.size() == 4) {
    uint32_t id;
    double x, y;
    if (!parseU32(w[1], id) || !parseNum(w[2], x) || !parseNum(w[3], y)) reply = error("bad station");
    else _positions[id] = {x, y};
    return true;
  }
  if (cmd == "default") {
    Figures f;
    if (w.size() < 3 || w.size() % 2 == 0) reply = error("usage: default [rssi X] [snr Y] [loss P]");
    else if (parseFigures(w, 1, f, reply)) {
      if (f.has_rssi) _default_rssi = f.rssi;
      if (f.has_snr) _default_snr = f.snr;
      if (f.has_loss) _default_loss = f.loss;
    }
    return true;
  }
  if ((cmd == "link" || cmd == "cut" || cmd == "restore" || cmd == "loss") && w.size() >= 3) {
    uint32_t a, b;
    if (!parseU32(w[1], a) || !parseU32(w[2], b)) {
      reply = error("bad station id");
    } else if ((cmd == "cut" && w.size() == 3) || (cmd == "link" && w.size() == 4 && w[3] == "cut")) {
      _links[key(a, b)].cut = true;
    } else if (cmd == "restore" && w.size() == 3) {
      _links.erase(key(a, b));
    } else if (cmd == "loss" && w.size() == 4) {
      double p;
      if (!parseNum(w[3], p) || !isProbability(p)) {
        reply = error("bad loss");
      } else {
        Figures& f = _links[key(a, b)].fig;
        f.has_loss = true;
        f.loss = p;
      }
    } else if (cmd == "link") {
      // Replaces the entry as a whole, which also lifts a cut, while "loss" above changes one
      // figure and keeps the rest.
      LinkSetting s;
      if (w.size() < 5 || w.size() % 2 == 0) reply = error("usage: link A B [rssi X] [snr Y] [loss P] | cut");
      else if (parseFigures(w, 3, s.fig, reply)) _links[key(a, b)] = s;
    } else {
      reply = error("bad arguments");
    }
    return true;
  }
  if (cmd == "partition" && w.size() >= 2) {
    if (w.size() == 2 && w[1] == "off") {
      _groups.clear();
      return true;
    }
    // Built aside so that a bad id leaves the current partition standing. "1 2 | 3" puts 1 and 2
    // in group 0 and 3 in group 1.
    std::unordered_map<uint32_t, int> groups;
    int g = 0;
    for (size_t i = 1; i < w.size(); i++) {
      uint32_t id;
      if (w[i] == "|") {
        g++;
      } else if (parseU32(w[i], id)) {
        groups[id] = g;
      } else {
        reply = error("bad station id " + w[i]);
        return true;
      }
    }
    if (g == 0) reply = error("usage: partition A B ... | C D ... | ...");
    else _groups = std::move(groups);
    return true;
  }
  return false;
}

} // namespace zsim
