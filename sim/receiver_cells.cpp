#include "receiver_cells.h"

#include <algorithm>
#include <cmath>

namespace zsim {

namespace {
// Rounding in the reach and the distances must never leave a receiver out.
double withMargin(double metres) { return metres * (1 + 1e-9) + 1e-6; }
// A cell coordinate, kept within one cell off the grid (a sender placed far out).
int64_t cellCoord(double v, int64_t n) { return (int64_t)std::fmax(-1.0, std::fmin(std::floor(v), (double)n)); }
} // namespace

void ReceiverCells::rebuild(double reach) {
  _reg_gen = _reg.generation();
  _model_gen = _model.generation();
  _unplaced.clear();
  std::vector<Placed> placed;
  placed.reserve(_reg.size());
  for (const auto& [id, st] : _reg) {
    Placed p{id, _model.group(id), 0, 0, &st};
    if (_model.position(id, p.x, p.y)) placed.push_back(p);
    else _unplaced.push_back({id, &st});
  }
  _in_group.clear();
  _grouped = 0;
  _x0 = _y0 = 0;
  double x1 = 0, y1 = 0;
  for (size_t k = 0; k < placed.size(); k++) {
    const Placed& p = placed[k];
    if (p.group >= 0) {
      if ((size_t)p.group >= _in_group.size()) _in_group.resize((size_t)p.group + 1);
      _in_group[(size_t)p.group]++;
      _grouped++;
    }
    _x0 = k ? std::min(_x0, p.x) : p.x;
    _y0 = k ? std::min(_y0, p.y) : p.y;
    x1 = k ? std::max(x1, p.x) : p.x;
    y1 = k ? std::max(y1, p.y) : p.y;
  }
  // Cells of the first frame's reach, grown while the grid would have far
  // more cells than stations.
  double w = x1 - _x0, h = y1 - _y0;
  _cell = std::isfinite(reach) && reach > 0 ? reach : std::max(std::max(w, h), 1.0);
  double limit = 4.0 * (double)placed.size() + 16;
  if (!std::isfinite(w) || !std::isfinite(h)) {
    _cell = INFINITY; // stations further apart than a double holds: one cell
    _cols = _rows = 1;
  } else {
    for (;;) {
      double cols = std::floor(w / _cell) + 1, rows = std::floor(h / _cell) + 1;
      if (cols * rows <= limit) {
        _cols = (int64_t)cols;
        _rows = (int64_t)rows;
        break;
      }
      _cell *= 2;
    }
  }
  _first.assign((size_t)(_cols * _rows) + 1, 0);
  for (const Placed& p : placed) _first[cellOf(p.x, p.y) + 1]++;
  for (size_t c = 1; c < _first.size(); c++) _first[c] += _first[c - 1];
  _placed.resize(placed.size());
  std::vector<uint32_t> next(_first.begin(), _first.end() - 1);
  for (const Placed& p : placed) _placed[next[cellOf(p.x, p.y)]++] = p;
}

size_t ReceiverCells::cellOf(double x, double y) const {
  // A station's own cell: on the grid, whatever the rounding (or an infinite distance) made of it.
  auto onGrid = [](double v, int64_t n) { return v >= 0 ? std::min<int64_t>(cellCoord(v, n), n - 1) : 0; };
  return (size_t)(onGrid((y - _y0) / _cell, _rows) * _cols + onGrid((x - _x0) / _cell, _cols));
}

bool ReceiverCells::find(uint32_t sender, const Modulation& m, Found& out) {
  double sx, sy;
  if (_model.defaultLossy() || !_model.position(sender, sx, sy)) return false;
  double reach = _model.reach(m);
  if (_reg_gen != _reg.generation() || _model_gen != _model.generation()) rebuild(reach);
  out.list.clear();
  for (const Candidate& c : _unplaced)
    if (c.id != sender) out.list.push_back(c);
  _model.forEachLinkFrom(sender, [&](uint32_t to) {
    const StationRegistry::Station* st = _reg.find(to);
    if (st && to != sender) out.list.push_back({to, st});
  });
  int g = _model.group(sender);
  uint32_t cut_off = 0; // among the positioned
  if (g >= 0) cut_off = _grouped - ((size_t)g < _in_group.size() ? _in_group[(size_t)g] : 0);
  auto take = [&](const Placed& p) {
    if (p.id == sender) return;
    out.list.push_back({p.id, p.st});
  };
  if (reach >= 0) {
    double r = withMargin(reach);
    auto near = [&](const Placed& p) {
      double dx = p.x - sx, dy = p.y - sy;
      return std::fmax(std::hypot(dx, dy), 1.0) <= r || !std::isfinite(r);
    };
    double rings = std::ceil(r / _cell);
    int64_t cx = cellCoord((sx - _x0) / _cell, _cols), cy = cellCoord((sy - _y0) / _cell, _rows);
    if (!(rings < (double)(_cols + _rows))) {
      for (const Placed& p : _placed)
        if (near(p)) take(p);
    } else {
      int64_t k = (int64_t)rings;
      int64_t ax = std::max<int64_t>(cx - k, 0), bx = std::min<int64_t>(cx + k, _cols - 1);
      int64_t ay = std::max<int64_t>(cy - k, 0), by = std::min<int64_t>(cy + k, _rows - 1);
      for (int64_t y = ay; y <= by; y++)
        for (uint32_t i = _first[(size_t)(y * _cols + ax)]; i < _first[(size_t)(y * _cols + bx) + 1]; i++)
          if (near(_placed[i])) take(_placed[i]);
    }
  }
  std::sort(out.list.begin(), out.list.end(), [](const Candidate& a, const Candidate& b) { return a.id < b.id; });
  out.list.erase(std::unique(out.list.begin(), out.list.end(),
                             [](const Candidate& a, const Candidate& b) { return a.id == b.id; }),
                 out.list.end());
  // The positioned candidates a partition cuts off are visited; the rest of them are counted here.
  if (cut_off) {
    for (const Candidate& c : out.list) {
      int cg = _model.group(c.id);
      double x, y;
      if (cg >= 0 && cg != g && _model.position(c.id, x, y)) cut_off--;
    }
  }
  out.skipped_no_link = cut_off;
  return true;
}

} // namespace zsim
