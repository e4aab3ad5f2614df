// The optional packet log "/packet_log" and the statistics texts.
#include <helpers/StatsFormatHelper.h>
#include <stdio.h>
#include <target.h>
#include <time.h>

#include "MyMesh.h"

namespace {

// "D" stands for a packet whose route is direct and "F" for one whose route is not, so the log
// column stays one character wide.
const char* routeName(const mesh::Packet* pkt) { return pkt->isRouteDirect() ? "D" : "F"; }

// Peer datagrams name their source and destination in the first two bytes.
bool hasHashes(const mesh::Packet* pkt) {
  uint8_t t = pkt->getPayloadType();
  // The length test is what lets formatSuffix read payload[0] and payload[1]; a shorter payload of
  // these types gets a plain line end.
  return (t == PAYLOAD_PATH || t == PAYLOAD_REQUEST || t == PAYLOAD_RESPONSE || t == PAYLOAD_TEXT) &&
         pkt->payload_len >= 2;
}

// The end of a received or sent line.
int formatSuffix(char* dest, size_t size, const mesh::Packet* pkt) {
  // The source is the second payload byte and the destination the first, so a payload starting 3A
  // 7F is shown as " [7F -> 3A]".
  if (hasHashes(pkt)) return snprintf(dest, size, " [%02X -> %02X]\n", pkt->payload[1], pkt->payload[0]);
  return snprintf(dest, size, "\n");
}

} // namespace

void MyMesh::logRxRaw(float snr, float rssi, const uint8_t raw[], int len) {
  (void)snr;
  (void)rssi;
  (void)raw;
  (void)len;
}

const char* MyMesh::getLogDateTime() {
  // The text sits in one static buffer, so the pointer stays valid after the return but the next
  // call overwrites what it points to.
  static char text[32];
  time_t t = (time_t)getRTCClock()->getCurrentTime();
  struct tm tm;
  // UTC, whatever the host's time zone. A clock at 0 gives "00:00:00 - 1/1/1970 U", as tm_mon
  // counts from 0 and tm_year from 1900.
  gmtime_r(&t, &tm);
  // Narrowed so the compiler sees the text fits (a 32-bit clock ends in 2106).
  snprintf(text, sizeof(text), "%02d:%02d:%02d - %d/%d/%d U", (uint8_t)tm.tm_hour, (uint8_t)tm.tm_min,
           (uint8_t)tm.tm_sec, (uint8_t)tm.tm_mday, (uint8_t)(tm.tm_mon + 1), (uint16_t)(tm.tm_year + 1900));
  return text;
}

// The text must bring its own leading ": " and its newline, because only the date is put in front.
// The file is opened and closed for every line, so no handle stays open between lines.
void MyMesh::appendLogLine(const char* text) {
  fs::File f = openAppend(PACKET_LOG_FILE);
  if (!f) return;
  f.print(getLogDateTime());
  f.print(text);
  f.close();
}

void MyMesh::logRx(mesh::Packet* pkt, int len, float score) {
  if (!_logging) return;
  char line[160];
  // Even with every number at its full 11 characters this part takes 125, and the suffix at most
  // 12 more, so n stays below the buffer size and the remaining size passed on cannot wrap. The
  // score is cut to whole thousandths: 0.5 is logged as 500.
  int n = snprintf(line, sizeof(line), ": RX, len=%d (type=%d, route=%s, payload_len=%d) SNR=%d RSSI=%d score=%d",
                   len, pkt->getPayloadType(), routeName(pkt), pkt->payload_len, (int)_radio->getLastSNR(),
                   (int)_radio->getLastRSSI(), (int)(score * 1000));
  formatSuffix(line + n, sizeof(line) - n, pkt);
  appendLogLine(line);
}

void MyMesh::logTx(mesh::Packet* pkt, int len) {
  if (!_logging) return;
  char line[160];
  int n = snprintf(line, sizeof(line), ": TX, len=%d (type=%d, route=%s, payload_len=%d)", len,
                   pkt->getPayloadType(), routeName(pkt), pkt->payload_len);
  formatSuffix(line + n, sizeof(line) - n, pkt);
  appendLogLine(line);
}

void MyMesh::logTxFail(mesh::Packet* pkt, int len) {
  if (!_logging) return;
  char line[160];
  // Carries its own newline, as no hash suffix follows on a failure line.
  snprintf(line, sizeof(line), ": TX FAIL!, len=%d (type=%d, route=%s, payload_len=%d)\n", len,
           pkt->getPayloadType(), routeName(pkt), pkt->payload_len);
  appendLogLine(line);
}

fs::File MyMesh::openAppend(const char* fname) {
  // Without a file system this gives an invalid handle, which appendLogLine tests before printing.
  if (!_fs) return fs::File();
  return _fs->open(fname, "a", true);
}

void MyMesh::eraseLogFile() {
  if (_fs) _fs->remove(PACKET_LOG_FILE);
}

void MyMesh::dumpLogFile() {
  if (!_fs) return;
  fs::File f = _fs->open(PACKET_LOG_FILE, "r");
  if (!f) return;
  // Whole chunks, so the console is not written one byte per call.
  uint8_t buf[256];
  while (f.available() > 0) {
    size_t n = f.read(buf, sizeof(buf));
    // Ends the loop when a read yields nothing although bytes are still reported as available;
    // otherwise it would spin forever.
    if (n == 0) break;
    SimSerialPort.write(buf, n);
  }
  f.close();
}

void MyMesh::formatStatsReply(char* reply) {
  StatsFormatHelper::formatCoreStats(reply, *_board, *_ms, _err_flags, _mgr);
}

void MyMesh::formatRadioStatsReply(char* reply) {
  StatsFormatHelper::formatRadioStats(reply, _radio, driver(), (uint32_t)getTotalAirTime(),
                                      (uint32_t)getReceiveAirTime());
}

void MyMesh::formatPacketStatsReply(char* reply) {
  StatsFormatHelper::formatPacketStats(reply, driver(), getNumSentFlood(), getNumSentDirect(), getNumRecvFlood(),
                                       getNumRecvDirect());
}
