#pragma once
// Text of the hub's trace lines, written with integer arithmetic: the
// trace's numbers come by the thousand per frame, and printf's
// floating-point path was a sixth of the hub's time.
#include <cstddef>
#include <cstdint>
#include <string>

namespace zsim {

// Writes `v` as printf's "%.<decimals>f" does (decimals 0..6), NUL-terminated;
// returns its length. `out` holds at least 32 bytes.
size_t fixedText(double v, unsigned decimals, char* out);

// One line being built; keeps its capacity from line to line.
class TraceText {
public:
  void clear() { _s.clear(); }
  TraceText& raw(const char* text) {
    _s += text;
    return *this;
  }
  TraceText& ch(char c) {
    _s += c;
    return *this;
  }
  TraceText& u(uint64_t v);
  TraceText& i(int64_t v);
  TraceText& fixed(double v, unsigned decimals);
  // A figure carried in tenths (-925: -92.5), as "%.1f" of its value.
  TraceText& tenths(int v);
  const std::string& str() const { return _s; }

private:
  std::string _s;
};

} // namespace zsim
