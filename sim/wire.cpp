/*
 * Turns messages between a station and the hub into datagrams and back, as packed little-endian
 * bytes. Encoders write through a Writer into the caller's buffer and return the length; decoders
 * check the header, read the same fields in the same order through a Reader, and return false
 * unless the length fits exactly. The version byte picks the layout, with WIRE_VERSION_VT adding
 * sequences and instants. Optional fields come last and are recognised by the bytes left over, so
 * an encoder and its decoder must change together. Nothing is kept between calls.
 */
#include "wire.h"

#include <cstring>

namespace zsim {

namespace {

// Checks no bounds: the caller's buffer must have room for the whole datagram. Low bytes go first,
// so u32(0x01020304) is written as 04 03 02 01.
struct Writer {
  uint8_t* p;
  size_t n = 0;
  void u8(uint8_t v) { p[n++] = v; }
  void u16(uint16_t v) { u8(v & 0xFF); u8(v >> 8); }
  void u32(uint32_t v) { u16(v & 0xFFFF); u16(v >> 16); }
  void u64(uint64_t v) { u32((uint32_t)v); u32((uint32_t)(v >> 32)); }
  void bytes(const uint8_t* d, size_t len) {
    if (len) memcpy(p + n, d, len);
    n += len;
  }
};

// A read past the end returns 0 and clears `ok`, which stays false from then on. A decoder can
// therefore read a run of fields and test `ok` once, before it trusts any of them.
struct Reader {
  const uint8_t* p;
  size_t len;
  size_t n = 0;
  bool ok = true;
  uint8_t u8() {
    if (n + 1 > len) { ok = false; return 0; }
    return p[n++];
  }
  // The low half is read in a statement of its own because C++ does not fix the order in which the
  // operands of | are evaluated; in one expression the halves could swap.
  uint16_t u16() { uint16_t lo = u8(); return (uint16_t)(lo | (u8() << 8)); }
  uint32_t u32() { uint32_t lo = u16(); return lo | ((uint32_t)u16() << 16); }
  uint64_t u64() { uint64_t lo = u32(); return lo | ((uint64_t)u32() << 32); }
  // Reads the version byte without a length check, so it is valid only after start() has accepted
  // the header.
  bool vt() const { return p[2] == WIRE_VERSION_VT; }
};

void header(Writer& w, uint8_t type, uint32_t station, uint8_t version = WIRE_VERSION) {
  w.u8(WIRE_MAGIC0);
  w.u8(WIRE_MAGIC1);
  w.u8(version);
  w.u8(type);
  w.u32(station);
}

// Takes 20 bytes in either version; readMod() must keep the same order and widths.
void writeMod(Writer& w, const Modulation& m) {
  w.u32(m.freq_hz);
  w.u32(m.bw_hz);
  w.u8(m.sf);
  w.u8(m.cr);
  w.u8(m.flags);
  w.u8((uint8_t)m.power_dbm);
  w.u16(m.preamble);
  w.u16(m.sync);
  w.u32(m.airtime_us);
}

void readMod(Reader& r, Modulation& m) {
  m.freq_hz = r.u32();
  m.bw_hz = r.u32();
  m.sf = r.u8();
  m.cr = r.u8();
  m.flags = r.u8();
  m.power_dbm = (int8_t)r.u8();
  m.preamble = r.u16();
  m.sync = r.u16();
  m.airtime_us = r.u32();
  // A value out of range clears the same flag as a short read, so the whole datagram is refused.
  if (m.sf < 5 || m.sf > 12 || m.cr < 5 || m.cr > 8 || m.bw_hz == 0) r.ok = false;
}

// Accepts both versions and leaves the reader at the first byte after the header.
bool start(Reader& r, uint8_t type) {
  WireHeader h;
  if (!decodeHeaderAny(r.p, r.len, h) || h.type != type) return false;
  r.n = WIRE_HEADER;
  return true;
}

} // namespace

const char* outcomeName(uint8_t outcome) {
  // Indexed by the outcome's number, so the order matters. An entry missing at the end would be a
  // null pointer, not "unknown".
  static const char* const names[OUTCOME_COUNT] = {"received", "collision", "below_sensitivity",
                                                   "other_channel", "not_listening", "transmitting",
                                                   "no_link", "loss"};
  return outcome < OUTCOME_COUNT ? names[outcome] : "unknown";
}

size_t encodeHello(uint8_t* buf, uint32_t station, uint8_t version, const Hello& body) {
  Writer w{buf};
  header(w, WIRE_HELLO, station, version);
  if (body.body) {
    w.u32(body.features);
    w.u64(body.wall_ns);
  }
  return w.n;
}

bool decodeHello(const uint8_t* buf, size_t len, Hello& h) {
  Reader r{buf, len};
  if (!start(r, WIRE_HELLO)) return false;
  h = Hello{};
  // A bare header is a complete hello without a body. Anything longer must hold exactly the 12
  // bytes of features and wall time.
  if (len == WIRE_HEADER) return true;
  h.body = true;
  h.features = r.u32();
  h.wall_ns = r.u64();
  return r.ok && r.n == len;
}

size_t encodeWelcome(uint8_t* buf, uint32_t station, const Welcome& wl, uint8_t version) {
  Writer w{buf};
  header(w, WIRE_WELCOME, station, version);
  w.u16((uint16_t)wl.noise_floor_dd);
  w.u16(wl.keepalive_ms);
  if (version == WIRE_VERSION_VT) {
    w.u64(wl.now);
    w.u64(wl.chip_seed);
    w.u64(wl.epoch);
  }
  if (wl.has_features) {
    w.u32(wl.features);
    if (wl.features & FEATURE_LOCAL) {
      // The path travels as a length byte and its characters, without the terminating zero;
      // decodeWelcome() puts that back.
      size_t n = strnlen(wl.local_path, LOCAL_PATH_MAX);
      w.u64(wl.local_token);
      w.u8((uint8_t)n);
      w.bytes((const uint8_t*)wl.local_path, n);
    }
  }
  return w.n;
}

size_t encodeTx(uint8_t* buf, uint32_t station, const TxFrame& f, uint8_t version) {
  Writer w{buf};
  header(w, WIRE_TX, station, version);
  w.u32(f.seq);
  if (version == WIRE_VERSION_VT) w.u64(f.instant);
  writeMod(w, f.mod);
  w.u8(f.len);
  w.bytes(f.data, f.len);
  // Zero means "not ahead" and is left out; decodeTx() gives 0 when the field is absent.
  if (version == WIRE_VERSION_VT && f.ahead) w.u64(f.ahead);
  return w.n;
}

size_t encodeRx(uint8_t* buf, uint32_t station, const RxFrame& f, uint8_t version) {
  Writer w{buf};
  header(w, WIRE_RX, station, version);
  if (version == WIRE_VERSION_VT) {
    w.u32(f.seq);
    w.u64(f.instant);
  }
  w.u32(f.tx_id);
  w.u32(f.from);
  w.u16((uint16_t)f.rssi_dd);
  w.u16((uint16_t)f.snr_dd);
  writeMod(w, f.mod);
  w.u8(f.len);
  w.bytes(f.data, f.len);
  return w.n;
}

size_t encodeOutcome(uint8_t* buf, uint32_t station, const OutcomeReport& o, uint8_t version) {
  Writer w{buf};
  header(w, WIRE_OUTCOME, station, version);
  if (version == WIRE_VERSION_VT) w.u32(o.seq);
  w.u32(o.tx_id);
  w.u8(o.outcome);
  w.u16((uint16_t)o.rssi_dd);
  w.u16((uint16_t)o.snr_dd);
  if (version == WIRE_VERSION_VT && o.instant) w.u64(o.instant);
  return w.n;
}

size_t encodeIdle(uint8_t* buf, uint32_t station, const IdleReport& r) {
  Writer w{buf};
  header(w, WIRE_IDLE, station, WIRE_VERSION_VT);
  w.u32(r.number);
  w.u32(r.up_sent);
  w.u32(r.down_done);
  w.u64(r.local);
  w.u64(r.until);
  w.u8(r.cause);
  return w.n;
}

const char* wakeCauseName(uint8_t cause) {
  static const char* const names[WAKE_CAUSES] = {"unknown",  "timer",    "delay",  "console",
                                                 "tx_done",  "tx_timeout", "preamble", "header",
                                                 "rx_done",  "rx_timeout", "cad",    "busy"};
  return cause < WAKE_CAUSES ? names[cause] : "unknown";
}

size_t encodeGrant(uint8_t* buf, uint32_t station, const Grant& g) {
  Writer w{buf};
  header(w, WIRE_GRANT, station, WIRE_VERSION_VT);
  w.u32(g.seq);
  w.u64(g.instant);
  // A horizon not past the instant allows nothing, so it is left out and decodes as 0. With
  // instant 5000, horizon 6000 adds 8 bytes and horizon 5000 adds none.
  if (g.horizon > g.instant) w.u64(g.horizon);
  return w.n;
}

size_t encodeSync(uint8_t* buf, uint32_t station, const SyncReport& s) {
  Writer w{buf};
  header(w, WIRE_SYNC, station, WIRE_VERSION_VT);
  w.u32(s.down_sent);
  w.u32(s.up_received);
  w.u64(s.instant);
  return w.n;
}

size_t encodeRefused(uint8_t* buf, uint32_t station, const char* text) {
  Writer w{buf};
  header(w, WIRE_REFUSED, station, WIRE_VERSION_VT);
  size_t n = strlen(text);
  // Longer text is cut, since decodeHeaderAny() refuses a datagram above WIRE_MAX.
  if (n > WIRE_MAX - WIRE_HEADER) n = WIRE_MAX - WIRE_HEADER;
  w.bytes((const uint8_t*)text, n);
  return w.n;
}

bool decodeHeaderAny(const uint8_t* buf, size_t len, WireHeader& h) {
  // The upper bound also catches oversized datagrams: a receiver reading into WIRE_MAX + 1 bytes
  // sees a length above the limit instead of a silently cut message.
  if (len < WIRE_HEADER || len > WIRE_MAX) return false;
  if (buf[0] != WIRE_MAGIC0 || buf[1] != WIRE_MAGIC1) return false;
  if (buf[2] != WIRE_VERSION && buf[2] != WIRE_VERSION_VT) return false;
  h.version = buf[2];
  h.type = buf[3];
  h.station = getLE32(buf + 4);
  // These are range tests, so the numbering of the types matters. Those from WIRE_IDLE to
  // WIRE_REFUSED pass only with the virtual-time version.
  if (h.type >= WIRE_HELLO && h.type <= WIRE_OUTCOME) return true;
  return h.version == WIRE_VERSION_VT && h.type >= WIRE_IDLE && h.type <= WIRE_REFUSED;
}

bool decodeIdle(const uint8_t* buf, size_t len, IdleReport& ir) {
  Reader r{buf, len};
  if (!start(r, WIRE_IDLE)) return false;
  ir.number = r.u32();
  ir.up_sent = r.u32();
  ir.down_done = r.u32();
  ir.local = r.u64();
  ir.until = r.u64();
  ir.cause = WAKE_UNKNOWN;
  if (r.ok && r.n < len) ir.cause = r.u8();
  // An unfamiliar cause becomes WAKE_UNKNOWN and the report still counts, whereas decodeOutcome()
  // refuses an unfamiliar outcome.
  if (ir.cause >= WAKE_CAUSES) ir.cause = WAKE_UNKNOWN;
  return r.ok && r.n == len;
}

bool decodeGrant(const uint8_t* buf, size_t len, Grant& g) {
  Reader r{buf, len};
  if (!start(r, WIRE_GRANT)) return false;
  g.seq = r.u32();
  g.instant = r.u64();
  g.horizon = 0;
  // A tail of 1 to 7 bytes makes this read fail, so a cut horizon refuses the grant.
  if (r.ok && r.n < len) g.horizon = r.u64();
  return r.ok && r.n == len;
}

bool decodeSync(const uint8_t* buf, size_t len, SyncReport& s) {
  Reader r{buf, len};
  if (!start(r, WIRE_SYNC)) return false;
  s.down_sent = r.u32();
  s.up_received = r.u32();
  s.instant = r.u64();
  return r.ok && r.n == len;
}

// Stricter than decodeHeaderAny(): virtual-time datagrams are refused whatever their type.
bool decodeHeader(const uint8_t* buf, size_t len, WireHeader& h) {
  if (len < WIRE_HEADER || len > WIRE_MAX) return false;
  if (buf[0] != WIRE_MAGIC0 || buf[1] != WIRE_MAGIC1 || buf[2] != WIRE_VERSION) return false;
  h.type = buf[3];
  h.station = getLE32(buf + 4);
  return h.type >= WIRE_HELLO && h.type <= WIRE_OUTCOME;
}

bool decodeWelcome(const uint8_t* buf, size_t len, Welcome& wl) {
  Reader r{buf, len};
  if (!start(r, WIRE_WELCOME)) return false;
  wl.noise_floor_dd = (int16_t)r.u16();
  wl.keepalive_ms = r.u16();
  if (r.vt()) {
    wl.now = r.u64();
    wl.chip_seed = r.u64();
    wl.epoch = r.u64();
  }
  // Cleared first, so a reused Welcome keeps no features or path from an earlier one.
  wl.has_features = false;
  wl.features = 0;
  wl.local_token = 0;
  wl.local_path[0] = 0;
  if (r.ok && r.n < len) {
    wl.has_features = true;
    wl.features = r.u32();
    if (wl.features & FEATURE_LOCAL) {
      wl.local_token = r.u64();
      size_t n = r.u8();
      // Both limits must hold before the copy: the path has to fit its field and lie wholly inside
      // the datagram.
      if (!r.ok || n > LOCAL_PATH_MAX || r.n + n > len) return false;
      memcpy(wl.local_path, buf + r.n, n);
      wl.local_path[n] = 0;
      r.n += n;
    }
  }
  return r.ok && r.n == len;
}

bool decodeTx(const uint8_t* buf, size_t len, TxFrame& f) {
  Reader r{buf, len};
  if (!start(r, WIRE_TX)) return false;
  f.seq = r.u32();
  if (r.vt()) f.instant = r.u64();
  readMod(r, f.mod);
  f.len = r.u8();
  f.ahead = 0;
  if (!r.ok) return false;
  // Points into `buf` without copying, so the buffer must outlive the frame's use.
  f.data = buf + r.n;
  // Only the total length tells whether `ahead` follows the payload. In virtual time the payload
  // starts at byte 41 (8 header, 4 sequence, 8 instant, 20 modulation, 1 length), so 10 bytes of
  // data make 51 without it and 59 with it; other lengths are refused.
  if (r.vt() && r.n + f.len + 8 == len) {
    r.n += f.len;
    f.ahead = r.u64();
    return r.ok;
  }
  return r.n + f.len == len;
}

bool decodeRx(const uint8_t* buf, size_t len, RxFrame& f) {
  Reader r{buf, len};
  if (!start(r, WIRE_RX)) return false;
  if (r.vt()) {
    f.seq = r.u32();
    f.instant = r.u64();
  }
  f.tx_id = r.u32();
  f.from = r.u32();
  f.rssi_dd = (int16_t)r.u16();
  f.snr_dd = (int16_t)r.u16();
  readMod(r, f.mod);
  f.len = r.u8();
  // No optional field follows the payload here, so it must end exactly at the datagram's end.
  if (!r.ok || r.n + f.len != len) return false;
  f.data = buf + r.n;
  return true;
}

bool decodeOutcome(const uint8_t* buf, size_t len, OutcomeReport& o) {
  Reader r{buf, len};
  if (!start(r, WIRE_OUTCOME)) return false;
  if (r.vt()) o.seq = r.u32();
  o.tx_id = r.u32();
  o.outcome = r.u8();
  o.rssi_dd = (int16_t)r.u16();
  o.snr_dd = (int16_t)r.u16();
  o.instant = 0;
  if (r.vt() && r.ok && r.n < len) o.instant = r.u64();
  return r.ok && r.n == len && o.outcome < OUTCOME_COUNT;
}

} // namespace zsim
