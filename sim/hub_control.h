#pragma once
// The hub's control language: `list`, `counters`, the clock's commands in
// virtual time and the link model's commands; a topology file is a list of them.
#include "hub_counters.h"
#include "hub_registry.h"
#include "link_model.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zsim {

class HubTrace;
class VirtualClock;

class HubControl {
public:
  using MonoClock = uint64_t (*)();

  HubControl(const StationRegistry& reg, LinkModel& model, const HubCounters& c, MonoClock mono)
      : _reg(reg), _model(model), _c(c), _mono(mono) {}

  // Virtual time: the clock's commands and counters join the language;
  // `traced` tells how far the trace is on file.
  void setClock(VirtualClock* clock, const HubTrace* trace) {
    _clock = clock;
    _trace = trace;
  }
  // A keyed hub reports what its checks dropped.
  void setKeyed() { _keyed = true; }
  // One command; the reply ends with "ok\n" or is "error: ...\n".
  std::string command(const std::string& line);
  // Runs the commands of a topology file, one a line, `#` starting a comment.
  bool loadTopology(const std::string& path, std::string& err);

private:
  std::string counters() const;
  // The clock's commands; false when the command is not one of them.
  bool clockCommand(const std::vector<std::string>& w, std::string& reply);

  const StationRegistry& _reg;
  LinkModel& _model;
  const HubCounters& _c;
  MonoClock _mono;
  VirtualClock* _clock = nullptr;
  const HubTrace* _trace = nullptr;
  bool _keyed = false;
};

} // namespace zsim
