#pragma once
// What the ether does to a frame between two stations: partitions, explicit
// links, positions with log-distance path loss, the default link and the
// noise floor (docs/ETHER.md, "Link model"), and the control commands that
// change them. No sockets: the hub asks it once per receiver and frame.
#include "wire.h"

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace zsim {

// The random stream that decides a lossy link; asked for only when the link is lossy.
class LossDraw {
public:
  virtual ~LossDraw() = default;
  virtual std::mt19937_64& rng() = 0;
};

class LinkModel {
public:
  // The hub's verdict on one receiver of a frame.
  struct Reception {
    bool deliver = false; // send the frame on with `rssi` and `snr`
    uint8_t outcome = OUTCOME_NO_LINK; // why not, when not delivered
    double rssi = 0, snr = 0;
  };

  // `draw` decides whether a lossy link drops the frame.
  Reception hear(uint32_t from, uint32_t to, const Modulation& m, LossDraw& draw) const;
  // The configured noise floor, or the thermal figure of the bandwidth.
  double noiseFloor(double bw_hz) const;
  bool hasNoiseFloor() const { return _has_noise_floor; }

  // What a spatial index of the receivers needs. Changes with every command.
  uint64_t generation() const { return _generation; }
  bool position(uint32_t id, double& x, double& y) const;
  // The station's partition group, or -1.
  int group(uint32_t id) const;
  // Whether positioned stations without a link of their own may lose frames.
  bool defaultLossy() const { return _default_loss > 0; }
  // The distance (m) up to which a frame of `m` between positioned stations
  // without a link of their own is not far below sensitivity; -1: at no distance.
  double reach(const Modulation& m) const;
  // The stations `from` has a link or cut towards, in id order.
  template <class F> void forEachLinkFrom(uint32_t from, F f) const {
    for (auto it = _links.lower_bound(key(from, 0)); it != _links.end() && it->first >> 32 == from; ++it)
      f((uint32_t)it->first);
  }

  // Runs one command of the model's part of the control language, already
  // split into words. false when the command is not the model's; otherwise
  // `reply` is "ok\n" or "error: ...\n".
  bool command(const std::vector<std::string>& words, std::string& reply);

private:
  // The optional figures of a link or of the default link.
  struct Figures {
    bool has_rssi = false, has_snr = false, has_loss = false;
    double rssi = 0, snr = 0, loss = 0;
  };
  struct LinkSetting {
    bool cut = false;
    Figures fig;
  };
  struct Pos {
    double x = 0, y = 0;
  };

  static uint64_t key(uint32_t a, uint32_t b) { return ((uint64_t)a << 32) | b; }
  // Between two placed stations; false unless both have positions.
  bool distance(uint32_t a, uint32_t b, double& metres) const;
  // "rssi X", "snr Y" and "loss P" pairs from words[first] on.
  static bool parseFigures(const std::vector<std::string>& w, size_t first, Figures& f, std::string& err);

  std::map<uint64_t, LinkSetting> _links; // ordered: a sender's links are one range
  std::unordered_map<uint32_t, Pos> _positions;
  std::unordered_map<uint32_t, int> _groups; // partition groups
  bool _has_noise_floor = false;
  double _noise_floor = 0;
  double _default_rssi = -80, _default_snr = 10, _default_loss = 0;
  double _pl_exponent = 2.7, _pl_1m = 31.2;
  uint64_t _generation = 0;
};

} // namespace zsim
