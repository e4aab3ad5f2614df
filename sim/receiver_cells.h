#pragma once
// Which registered stations a frame may reach, without visiting them all: a
// uniform grid of cells over the positioned ones, each cell about the
// distance at which a frame still reaches the far-below bound. Stations
// without a position and those with a link or cut of their own from the
// sender are always among the candidates; partitions need nothing (they only
// ever cut a link). Rebuilt when the stations or the link model change.
#include "hub_registry.h"
#include "link_model.h"
#include "wire.h"

#include <cstdint>
#include <vector>

namespace zsim {

class ReceiverCells {
public:
  struct Candidate {
    uint32_t id;
    const StationRegistry::Station* st;
  };
  struct Found {
    std::vector<Candidate> list; // in id order, the sender left out
    uint32_t skipped_no_link = 0; // of the stations left out, those a partition cuts off from the sender
  };

  ReceiverCells(const StationRegistry& reg, const LinkModel& model) : _reg(reg), _model(model) {}

  // The stations other than `sender` whose verdict for a frame of `m` may be
  // anything but no_link or far below sensitivity. false: every station must
  // be visited (an unpositioned sender, or a lossy default).
  bool find(uint32_t sender, const Modulation& m, Found& out);

private:
  struct Placed {
    uint32_t id;
    int group;
    double x, y;
    const StationRegistry::Station* st;
  };

  void rebuild(double reach);
  size_t cellOf(double x, double y) const;

  const StationRegistry& _reg;
  const LinkModel& _model;
  uint64_t _reg_gen = UINT64_MAX, _model_gen = UINT64_MAX;
  std::vector<Candidate> _unplaced;
  std::vector<Placed> _placed;     // by cell, in id order within a cell
  std::vector<uint32_t> _first;    // cell -> its first index in _placed; one more for the end
  std::vector<uint32_t> _in_group; // partition group -> positioned stations in it
  uint32_t _grouped = 0;           // positioned stations in some group
  double _x0 = 0, _y0 = 0, _cell = 1;
  int64_t _cols = 1, _rows = 1;
};

} // namespace zsim
