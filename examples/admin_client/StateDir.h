#pragma once
// The client's own state in a directory of its own (0700, files 0600): its
// identity, the last sender timestamp it used, and the repeaters it knows.
#include <Identity.h>

#include <functional>
#include <string>
#include <vector>

#include "AdminSession.h"

namespace admin {

class StateDir {
public:
  // "$HOME/.tessra-admin"; empty when HOME is unset.
  static std::string defaultPath();

  // Creates the directory when missing. False with a message when unusable.
  bool open(const std::string& dir, std::string& err);
  const std::string& path() const { return _dir; }

  // The key pair in "identity", or a new one from `make` stored there.
  bool loadOrCreateIdentity(mesh::LocalIdentity& id, const std::function<mesh::LocalIdentity()>& make,
                            std::string& err);

  // Repeaters in "repeaters", one a line; lines that do not parse are skipped.
  std::vector<RepeaterInfo> loadRepeaters() const;
  // Adds or replaces the entry with the same key.
  bool saveRepeater(const RepeaterInfo& info);

  // The next sender timestamp: above both `now` and every one used before,
  // kept in "clock" under a lock so parallel runs never share one.
  uint32_t nextTimestamp(uint32_t now);

  // The text forms of a known repeater, one line of the "repeaters" file.
  static std::string formatRepeater(const RepeaterInfo& info);
  static bool parseRepeater(const std::string& line, RepeaterInfo& info);

private:
  std::string file(const char* name) const { return _dir + "/" + name; }
  bool writeWhole(const char* name, const void* data, size_t len) const;
  int lock() const;

  std::string _dir;
};

// Timestamps from a state directory and a wall clock.
class StateTimestamps : public TimestampSource {
public:
  StateTimestamps(StateDir& dir, mesh::RTCClock& rtc) : _dir(dir), _rtc(rtc) {}
  uint32_t next() override { return _dir.nextTimestamp(_rtc.getCurrentTime()); }

private:
  StateDir& _dir;
  mesh::RTCClock& _rtc;
};

} // namespace admin
