/*
 * Holds a whole node in memory for driving the command interpreter. A test passes a line to
 * TestNode::run; the interpreter works on the board, clock, sensors, access list and region map it
 * was built with, and calls back into the node, which mainly notes the call in public fields for
 * the test to check. Preferences and regions do go to disk, into a temporary directory that goes
 * away with the node. Failures are arranged beforehand through flags such as format_ok and
 * fem_apply.
 */
#pragma once
// Shared pieces of the administration tests: a throw-away file-system root,
// a node stand-in for the command interpreter, and small stream helpers.
#include <CommonCLI.h>
#include <Identity.h>
#include <PortduinoMeshFS.h>
#include <Stream.h>
#include <Tessra.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "StubBoard.h"

namespace admin_test {

// A fresh directory mounted as the node file system, removed afterwards.
class TempRoot {
public:
  // mkdtemp replaces the X's in place, so it needs a writable, zero-terminated buffer. The name is
  // unique, so several roots can exist side by side.
  TempRoot() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "admin-test-XXXXXX").string();
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back(0);
    dir = mkdtemp(buf.data());
    fs.mountpoint(dir.c_str());
  }
  ~TempRoot() {
    // The error_code overload puts a failed removal into ec, where a throw would escape the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  // Plain concatenation: path has to start with a slash, as in "/s_contacts", or it would run into
  // the directory name.
  std::string host(const std::string& path) const { return dir + path; }
  bool hostExists(const std::string& path) const { return std::filesystem::exists(host(path)); }
  // A file that cannot be opened reads as an empty string, just like an empty file; hostExists
  // tells them apart.
  std::string read(const std::string& path) const {
    std::ifstream in(host(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void write(const std::string& path, const std::string& bytes) const {
    // ofstream does not create directories, so the parents are made first.
    std::filesystem::create_directories(std::filesystem::path(host(path)).parent_path());
    std::ofstream out(host(path), std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
  }

  std::string dir;
  PortduinoMeshFS fs;
};

// A readable stream over a text.
class TextStream : public Stream {
public:
  explicit TextStream(std::string text) : _text(std::move(text)) {}
  size_t write(uint8_t) override { return 0; }
  int available() override { return (int)(_text.size() - _pos); }
  // The cast keeps bytes above 0x7F positive: 0xFF reads as 255 and is not mistaken for the -1
  // that marks the end.
  int read() override { return _pos < _text.size() ? (uint8_t)_text[_pos++] : -1; }
  int peek() override { return _pos < _text.size() ? (uint8_t)_text[_pos] : -1; }

private:
  std::string _text;
  size_t _pos = 0;
};

// A writable stream collecting everything.
class StringSink : public Stream {
public:
  // This override would hide the base's other write overloads; the using line below keeps them
  // visible.
  size_t write(uint8_t c) override {
    text += (char)c;
    return 1;
  }
  using Print::write;
  int available() override { return 0; }
  int read() override { return -1; }
  int peek() override { return -1; }
  std::string text;
};

// Yields consecutive byte values, running on from call to call and wrapping after 255. Seed 7
// gives 7, 8, 9, so generated keys are the same in each run.
class FixedRNG : public mesh::RNG {
public:
  explicit FixedRNG(uint8_t seed) : _next(seed) {}
  void random(uint8_t* dest, size_t sz) override {
    for (size_t i = 0; i < sz; i++) dest[i] = _next++;
  }

private:
  uint8_t _next;
};

class TestClock : public mesh::RTCClock {
public:
  uint32_t getCurrentTime() override { return now; }
  void setCurrentTime(uint32_t t) override { now = t; }
  uint32_t now = 1751551500; // 2025-07-03 14:05:00 UTC
};

// fem_control says whether the amplifier can be switched at all, fem_apply whether a switch
// succeeds. With fem_apply false the setters return false and leave lna and pa as they were.
class TestBoard : public test_support::StubBoard {
public:
  TestBoard() {
    batt_milli_volts = 4200;
    manufacturer = "Test Board";
  }
  bool canControlLoRaFemLna() const override { return fem_control; }
  bool isLoRaFemLnaEnabled() const override { return lna; }
  bool setLoRaFemLnaEnabled(bool on) override {
    if (!fem_apply) return false;
    lna = on;
    return true;
  }
  bool canControlLoRaFemPaGain() const override { return fem_control; }
  bool isLoRaFemPaGainEnabled() const override { return pa; }
  bool setLoRaFemPaGainEnabled(bool on) override {
    if (!fem_apply) return false;
    pa = on;
    return true;
  }
  bool setAdcMultiplier(float m) override {
    if (!adc_supported) return false;
    adc = m;
    return true;
  }
  float getAdcMultiplier() const override { return adc; }

  bool fem_control = false, fem_apply = true, lna = false, pa = false;
  bool adc_supported = false;
  float adc = 0;
};

// Settings "a", "b", ... with values "1", "2", ...
class TestSensors : public SensorManager {
public:
  int getNumSettings() const override { return count; }
  const char* getSettingName(int i) const override { return names[i].c_str(); }
  const char* getSettingValue(int i) const override { return values[i].c_str(); }
  bool setSettingValue(const char* name, const char* value) override {
    for (int i = 0; i < count; i++) {
      if (names[i] == name) {
        values[i] = value;
        return true;
      }
    }
    return false;
  }
  // Rebuilds the list, dropping values set earlier and invalidating pointers handed out by the
  // getters. setCount(2, "v") gives setting0=v0 and setting1=v1.
  void setCount(int n, const std::string& value_prefix = "") {
    count = n;
    names.clear();
    values.clear();
    for (int i = 0; i < n; i++) {
      names.push_back("setting" + std::to_string(i));
      values.push_back(value_prefix + std::to_string(i));
    }
  }
  int count = 0;
  std::vector<std::string> names, values;
};

// The node as the interpreter sees it: records calls, saves into a TempRoot.
class TestNode : public CommonCLICallbacks {
public:
  // Members are built in declaration order, not in the order written here: keys before map, rng
  // before self, which draws on it, and cli after the objects it is given.
  TestNode() : map(keys), self(&rng), cli(board, clock, sensors, map, acl, &prefs, this) {
    prefs.setDefaults();
  }

  void savePrefs() override {
    saves++;
    cli.savePrefs(&root.fs);
  }
  const char* getFirmwareVer() override { return "v1.17.1"; }
  const char* getBuildDate() override { return "14 Aug 2026"; }
  const char* getRole() override { return "repeater"; }
  bool formatFileSystem() override {
    formats++;
    return format_ok;
  }
  void sendSelfAdvertisement(int delay_millis, bool flood) override {
    advert_delay = delay_millis;
    advert_flood = flood;
    adverts++;
  }
  void updateAdvertTimer() override { advert_timer_updates++; }
  void updateFloodAdvertTimer() override { flood_timer_updates++; }
  void setLoggingOn(bool enable) override { logging = enable; }
  void eraseLogFile() override { log_erased = true; }
  void dumpLogFile() override { log_dumped = true; }
  void setTxPower(int8_t power_dbm) override { tx_power = power_dbm; }
  void formatNeighborsReply(char* reply) override { strcpy(reply, "neighbours!"); }
  void removeNeighbor(const uint8_t* pubkey, int key_len) override {
    removed.assign(pubkey, pubkey + key_len);
    remove_calls++;
  }
  void formatStatsReply(char* reply) override { strcpy(reply, "core stats"); }
  void formatRadioStatsReply(char* reply) override { strcpy(reply, "radio stats"); }
  void formatPacketStatsReply(char* reply) override { strcpy(reply, "packet stats"); }
  mesh::LocalIdentity& getSelfId() override { return self; }
  // self stays as it is, so a test can tell the stored identity from the running one.
  void saveIdentity(const mesh::LocalIdentity& id) override {
    saved_id = id;
    identity_saves++;
  }
  void clearStats() override { stats_cleared = true; }
  void applyTempRadioParams(float freq, float bw, uint8_t sf, uint8_t cr, int timeout_mins) override {
    temp_freq = freq;
    temp_bw = bw;
    temp_sf = sf;
    temp_cr = cr;
    temp_mins = timeout_mins;
    temp_calls++;
  }
  void startRegionsLoad() override { loads_started++; }
  bool saveRegions() override {
    region_saves++;
    return map.save(&root.fs);
  }
  void onDefaultRegionChanged(const RegionEntry* r) override {
    default_changes++;
    default_region = r;
  }
  bool setRxBoostedGain(bool) override { return rx_gain_ok; }

  // Runs one line as the given sender and returns the reply.
  std::string run(const std::string& line, uint32_t sender_timestamp = 0) {
    char command[CommonCLI::REPLY_SIZE + 64];
    // A line too long for the buffer is cut, and strncpy then writes no terminator, hence the next
    // line.
    strncpy(command, line.c_str(), sizeof(command) - 1);
    command[sizeof(command) - 1] = 0;
    char reply[CommonCLI::REPLY_SIZE];
    // The fill makes a reply without a terminator show trailing X's, while the zero in front lets
    // a command that writes nothing come back as an empty string.
    memset(reply, 'X', sizeof(reply));
    reply[0] = 0;
    cli.handleCommand(sender_timestamp, command, reply);
    return reply;
  }

  TempRoot root;
  TestBoard board;
  TestClock clock;
  TestSensors sensors;
  TransportKeyStore keys;
  RegionMap map;
  ClientACL acl;
  NodePrefs prefs;
  FixedRNG rng{7};
  mesh::LocalIdentity self;
  mesh::LocalIdentity saved_id;
  CommonCLI cli;

  int saves = 0, formats = 0, adverts = 0, advert_delay = 0, advert_timer_updates = 0, flood_timer_updates = 0;
  int identity_saves = 0, temp_calls = 0, temp_mins = 0, loads_started = 0, region_saves = 0, default_changes = 0;
  int remove_calls = 0;
  bool advert_flood = false, format_ok = true, logging = false, log_erased = false, log_dumped = false;
  bool stats_cleared = false, rx_gain_ok = false;
  int8_t tx_power = 0;
  float temp_freq = 0, temp_bw = 0;
  uint8_t temp_sf = 0, temp_cr = 0;
  std::vector<uint8_t> removed;
  const RegionEntry* default_region = nullptr;
};

} // namespace admin_test
