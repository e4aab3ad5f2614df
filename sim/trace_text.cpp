#include "trace_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace zsim {

namespace {

constexpr double SCALE[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6};
constexpr uint64_t ISCALE[] = {1, 10, 100, 1000, 10000, 100000, 1000000};

size_t digits(uint64_t v, char* out) {
  char tmp[20];
  size_t n = 0;
  do {
    tmp[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t k = 0; k < n; k++) out[k] = tmp[n - 1 - k];
  return n;
}

} // namespace

size_t fixedText(double v, unsigned decimals, char* out) {
  if (decimals > 6) decimals = 6;
  double s = SCALE[decimals];
  double p = v * s;
  // Out of the exact range (or not a number): no trace figure comes here.
  if (!(std::fabs(p) < 4503599627370496.0)) return (size_t)snprintf(out, 32, "%.*f", (int)decimals, v);
  // printf rounds the double's exact value, ties to even. p = v·s rounded;
  // its error is exact through fma, and p - t is exact (Sterbenz), so only
  // a rounded p landing on a half needs the error to decide.
  long long t = std::llround(p);
  double d = p - (double)t;
  double err = std::fma(v, s, -p);
  if (d == 0.5) {
    if (err > 0 || (err == 0 && (t & 1))) t++;
  } else if (d == -0.5) {
    if (err < 0 || (err == 0 && (t & 1))) t--;
  }
  size_t n = 0;
  if (std::signbit(v)) out[n++] = '-';
  uint64_t mag = t < 0 ? (uint64_t)(-t) : (uint64_t)t;
  n += digits(mag / ISCALE[decimals], out + n);
  if (decimals) {
    out[n++] = '.';
    uint64_t frac = mag % ISCALE[decimals];
    for (unsigned k = decimals; k-- > 0;) {
      out[n + k] = (char)('0' + frac % 10);
      frac /= 10;
    }
    n += decimals;
  }
  out[n] = 0;
  return n;
}

TraceText& TraceText::u(uint64_t v) {
  char buf[24];
  _s.append(buf, digits(v, buf));
  return *this;
}

TraceText& TraceText::i(int64_t v) {
  if (v < 0) {
    _s += '-';
    return u(0 - (uint64_t)v);
  }
  return u((uint64_t)v);
}

TraceText& TraceText::fixed(double v, unsigned decimals) {
  char buf[32];
  _s.append(buf, fixedText(v, decimals, buf));
  return *this;
}

TraceText& TraceText::tenths(int v) {
  if (v < 0) _s += '-';
  unsigned m = v < 0 ? 0u - (unsigned)v : (unsigned)v;
  u(m / 10);
  _s += '.';
  _s += (char)('0' + m % 10);
  return *this;
}

} // namespace zsim
