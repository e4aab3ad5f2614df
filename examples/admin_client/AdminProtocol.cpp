#include "AdminProtocol.h"

#include <Utils.h>

#include <cstring>
#include <string>

namespace admin {

namespace {

// Length of a text field: up to its NUL or the end of the data.
size_t textLen(const uint8_t* p, size_t max) {
  const void* nul = memchr(p, 0, max);
  return nul ? (size_t)((const uint8_t*)nul - p) : max;
}

} // namespace

// The low six bits hold the number of hashes and the top two bits the hash size less one. 0x43
// means 3 hashes of 2 bytes, so 6 bytes.
size_t pathBytes(uint8_t path_len) { return (size_t)(path_len & 0x3F) * (size_t)((path_len >> 6) + 1); }

// "abc" takes 4 + 3 + 1 = 8 bytes and an empty password 5, so a result of 0 can only mean that the
// password is too long.
size_t buildLogin(uint8_t* out, uint32_t ts, const char* password) {
  size_t n = strlen(password);
  if (n > MAX_PASSWORD_LEN) return 0;
  writeLE32(out, ts);
  memcpy(&out[4], password, n);
  out[4 + n] = 0;
  return 4 + n + 1;
}

size_t buildRequest(uint8_t* out, uint32_t ts, uint8_t code, const uint8_t* params, size_t n) {
  if (5 + n > MAX_DATAGRAM_PLAIN) return 0;
  writeLE32(out, ts);
  out[4] = code;
  if (n) memcpy(&out[5], params, n);
  return 5 + n;
}

size_t buildText(uint8_t* out, uint32_t ts, uint8_t attempt, const char* text) {
  size_t n = strlen(text);
  if (n == 0 || n > MAX_COMMAND_LEN || attempt > MAX_ATTEMPT) return 0;
  writeLE32(out, ts);
  // The attempt number changes the plaintext, so each retry of the same text has its own
  // acknowledgement code.
  out[4] = (uint8_t)((TEXT_TYPE_PLAIN << 2) | attempt);
  // No NUL is added, as the acknowledgement hash is taken over exactly these bytes.
  memcpy(&out[5], text, n);
  return TEXT_HEAD_LEN + n;
}

uint32_t textAckCode(const uint8_t* text_plain, size_t len, const uint8_t* sender_pub_key) {
  uint8_t h[4];
  mesh::Utils::sha256(h, sizeof(h), text_plain, (int)len, sender_pub_key, 32);
  return readLE32(h);
}

size_t buildAnonQuery(uint8_t* out, uint32_t ts, uint8_t code, uint8_t reply_path_len, const uint8_t* reply_path) {
  size_t n = pathBytes(reply_path_len);
  if (6 + n > MAX_DATAGRAM_PLAIN) return 0;
  writeLE32(out, ts);
  out[4] = code;
  out[5] = reply_path_len;
  if (n) memcpy(&out[6], reply_path, n);
  return 6 + n;
}

// With path_len 0x43 the bytes A1 A2 B1 B2 C1 C2 become C1 C2 B1 B2 A1 A2. The buffers must not
// overlap, or hashes would be overwritten before they are copied.
void reversePath(uint8_t* dest, const uint8_t* src, uint8_t path_len) {
  size_t size = (size_t)(path_len >> 6) + 1, count = path_len & 0x3F;
  for (size_t i = 0; i < count; i++) memcpy(&dest[i * size], &src[(count - 1 - i) * size], size);
}

bool isLoginReply(const uint8_t* data, size_t len) { return len >= LOGIN_REPLY_LEN && data[12] == LOGIN_REPLY_LEVEL; }

bool decodeLogin(const uint8_t* data, size_t len, JsonLine& out, bool* is_admin) {
  if (!isLoginReply(data, len)) return false;
  static const char* const roles[] = {"guest", "role 1", "role 2", "admin"};
  // The role comes from the low two bits of the permissions, which keeps the index within the four
  // names: 0x83 gives "admin".
  out.num("clock", readLE32(data))
      .flag("admin", data[6] != 0)
      .num("permissions", data[7])
      .str("role", roles[data[7] & 3])
      .hex("raw", data, LOGIN_REPLY_LEN);
  if (is_admin) *is_admin = data[6] != 0;
  return true;
}

bool decodeStatus(const uint8_t* data, size_t len, JsonLine& out) {
  if (len < STATUS_REPLY_LEN) return false;
  // Offsets below count from behind the timestamp. The last field starts at s[52] and ends at byte
  // 60 of the reply, which is STATUS_REPLY_LEN.
  const uint8_t* s = &data[4];
  // Signed readings are cast to int16_t before they widen, so 0xFF9C is reported as -100 and not
  // as 65436.
  out.num("timestamp", readLE32(data))
      .num("batt_milli_volts", readLE16(&s[0]))
      .num("curr_tx_queue_len", readLE16(&s[2]))
      .num("noise_floor", (int16_t)readLE16(&s[4]))
      .num("last_rssi", (int16_t)readLE16(&s[6]))
      .num("n_packets_recv", readLE32(&s[8]))
      .num("n_packets_sent", readLE32(&s[12]))
      .num("total_air_time_secs", readLE32(&s[16]))
      .num("total_up_time_secs", readLE32(&s[20]))
      .num("n_sent_flood", readLE32(&s[24]))
      .num("n_sent_direct", readLE32(&s[28]))
      .num("n_recv_flood", readLE32(&s[32]))
      .num("n_recv_direct", readLE32(&s[36]))
      .num("err_events", readLE16(&s[40]))
      .num("last_snr", (int16_t)readLE16(&s[42]))
      .num("n_direct_dups", readLE16(&s[44]))
      .num("n_flood_dups", readLE16(&s[46]))
      .num("total_rx_air_time_secs", readLE32(&s[48]))
      .num("n_recv_errors", readLE32(&s[52]))
      .hex("raw", data, STATUS_REPLY_LEN);
  return true;
}

namespace {

// Value sizes of the Cayenne record types a sensor may report; 0 = unknown.
size_t lppValueSize(uint8_t type) {
  // A type without a size here ends the decoding of a reply, since the start of the next record
  // can't be found.
  switch (type) {
  case 0: case 1: case 102: case 104: case 120: case 142: return 1;  // digital, presence, humidity, %, switch
  case 2: case 3: case 101: case 103: case 115: case 116: case 117: case 121: case 125: case 128: return 2;
  case 135: return 3;                                                // colour
  case 100: case 118: case 130: case 131: case 133: return 4;
  case 113: case 134: return 6;                                      // accelerometer, gyrometer
  case 136: return 9;                                                // GPS
  default: return 0;
  }
}

bool allZero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++)
    if (p[i]) return false;
  return true;
}

} // namespace

bool decodeTelemetry(const uint8_t* data, size_t len, JsonLine& out) {
  if (len < 4) return false;
  std::string records = "[";
  size_t i = 4;
  // The zero fill of the last cipher block ends the records.
  while (i + 2 <= len && !allZero(&data[i], len - i)) {
    uint8_t ch = data[i], type = data[i + 1];
    size_t n = lppValueSize(type);
    // Records decoded so far are kept. The part that can't be read still reaches the caller
    // through "raw".
    if (n == 0 || i + 2 + n > len) break;
    const uint8_t* v = &data[i + 2];
    JsonLine r;
    r.num("channel", ch).num("type", type);
    // Sensor values are big-endian, unlike the timestamp. Bytes 01 9A are 410, so 4.10 V; FF F6 is
    // -10, so -1.0 degrees.
    if (type == 116) {
      r.str("name", "voltage").real("value", ((v[0] << 8) | v[1]) / 100.0);
    } else if (type == 103) {
      r.str("name", "temperature").real("value", (int16_t)((v[0] << 8) | v[1]) / 10.0);
    } else {
      r.hex("value_hex", v, n);
    }
    if (records.size() > 1) records += ',';
    records += r.done();
    i += 2 + n;
  }
  records += "]";
  size_t end = i;
  if (end < len && !allZero(&data[end], len - end)) end = len; // undecodable tail: keep it all
  out.num("timestamp", readLE32(data)).raw("records", records).hex("raw", data, end);
  return true;
}

bool decodeAcl(const uint8_t* data, size_t len, JsonLine& out) {
  if (len < 4) return false;
  std::string entries = "[";
  size_t i = 4;
  // Entries are 7 bytes, a 6-byte key prefix and the permissions. Zero permissions mark the fill
  // behind the last entry: with two entries i stops at 18, and "raw" ends there too.
  for (; i + 7 <= len && data[i + 6] != 0; i += 7) {
    JsonLine e;
    e.hex("key_prefix", &data[i], 6).num("permissions", data[i + 6]);
    if (entries.size() > 1) entries += ',';
    entries += e.done();
  }
  entries += "]";
  out.num("timestamp", readLE32(data)).raw("entries", entries).hex("raw", data, i);
  return true;
}

bool decodeNeighbours(const uint8_t* data, size_t len, uint8_t prefix_len, JsonLine& out) {
  if (len < 8) return false;
  if (prefix_len > 32) prefix_len = 32;
  int16_t known = (int16_t)readLE16(&data[4]);
  uint16_t n = readLE16(&data[6]);
  // An entry is the key prefix, 4 bytes of age and 1 byte of SNR. The reply doesn't state the
  // prefix length, so it must be the one sent in the request.
  size_t each = (size_t)prefix_len + 5;
  // Checking the full size once lets the loop read without further tests. Three results with
  // 6-byte prefixes need 8 + 3 * 11 = 41 bytes.
  if (8 + n * each > len) return false;
  std::string entries = "[";
  for (size_t k = 0; k < n; k++) {
    const uint8_t* e = &data[8 + k * each];
    JsonLine j;
    // The SNR is a signed count of quarters: 0xF6 is -10 and gives -2.5.
    j.hex("key_prefix", e, prefix_len)
        .num("secs_ago", readLE32(&e[prefix_len]))
        .real("snr", (int8_t)e[prefix_len + 4] / 4.0);
    if (k) entries += ',';
    entries += j.done();
  }
  entries += "]";
  out.num("timestamp", readLE32(data))
      .num("neighbours_count", known)
      .num("results_count", n)
      .raw("neighbours", entries)
      .hex("raw", data, 8 + n * each);
  return true;
}

namespace {

// Splits "a\nb\nrest" into the first `parts` - 1 lines and the rest.
void addLines(JsonLine& out, const uint8_t* text, size_t n, const char* const* names, int parts) {
  // The last name takes everything left, newlines included: "v1\nHill\nJo\nkm" gives "v1", "Hill"
  // and "Jo\nkm". When lines run out, start stays at n and the remaining fields come out empty.
  size_t start = 0;
  for (int k = 0; k < parts; k++) {
    size_t end = n;
    if (k < parts - 1) {
      const void* nl = memchr(&text[start], '\n', n - start);
      if (nl) end = (size_t)((const uint8_t*)nl - text);
    }
    out.text(names[k], &text[start], end - start);
    start = end < n ? end + 1 : n;
  }
}

} // namespace

bool decodeOwner(const uint8_t* data, size_t len, JsonLine& out) {
  if (len < 4) return false;
  size_t n = textLen(&data[4], len - 4);
  static const char* const names[] = {"version", "name", "owner"};
  out.num("timestamp", readLE32(data));
  addLines(out, &data[4], n, names, 3);
  out.hex("raw", data, 4 + n);
  return true;
}

bool decodeAnon(uint8_t code, const uint8_t* data, size_t len, JsonLine& out) {
  if (len < 8 || (code == ANON_CLOCK && len < 9)) return false;
  out.num("timestamp", readLE32(data)).num("clock", readLE32(&data[4]));
  const uint8_t* body = &data[8];
  if (code == ANON_CLOCK) {
    // The top bit means that forwarding is off, so flags of 0x80 give false.
    out.num("flags", body[0]).flag("forwarding", (body[0] & 0x80) == 0).hex("raw", data, 9);
    return true;
  }
  size_t n = textLen(body, len - 8);
  if (code == ANON_OWNER) {
    static const char* const names[] = {"name", "owner"};
    addLines(out, body, n, names, 2);
  } else {
    std::string regions = "[";
    size_t start = 0;
    // After the last name start is n + 1, which ends the loop. An empty text gives an empty list.
    while (start < n) {
      const void* comma = memchr(&body[start], ',', n - start);
      size_t end = comma ? (size_t)((const uint8_t*)comma - body) : n;
      if (regions.size() > 1) regions += ',';
      regions += JsonLine::quote(&body[start], end - start);
      start = end + 1;
    }
    regions += "]";
    out.raw("regions", regions);
  }
  out.hex("raw", data, 8 + n);
  return true;
}

// The type bits are not checked here; the caller must have picked out a text reply already.
bool decodeTextReply(const uint8_t* data, size_t len, JsonLine& out) {
  if (len < TEXT_HEAD_LEN) return false;
  size_t n = textLen(&data[5], len - 5);
  out.text("reply", &data[5], n).num("reply_timestamp", readLE32(data)).hex("raw", data, 5 + n);
  return true;
}

} // namespace admin
