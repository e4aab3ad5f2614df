#pragma once
// The text command language of the console and of remote administrators:
// node commands, "get"/"set" configuration keys and the "region" commands.
#include <Identity.h>
#include <Tessra.h>
#include <stdint.h>

#include "ClientACL.h"
#include "NodePrefs.h"
#include "RegionMap.h"
#include "SensorManager.h"

class PortduinoMeshFS;

// How the interpreter reaches the node.
class CommonCLICallbacks {
public:
  virtual void savePrefs() = 0;
  virtual const char* getFirmwareVer() = 0;
  virtual const char* getBuildDate() = 0;
  virtual const char* getRole() = 0;
  virtual bool formatFileSystem() = 0;
  virtual void sendSelfAdvertisement(int delay_millis, bool flood) = 0;
  virtual void updateAdvertTimer() = 0;
  virtual void updateFloodAdvertTimer() = 0;
  virtual void setLoggingOn(bool enable) = 0;
  virtual void eraseLogFile() = 0;
  virtual void dumpLogFile() = 0;
  virtual void setTxPower(int8_t power_dbm) = 0;
  virtual void formatNeighborsReply(char* reply) = 0;
  virtual void removeNeighbor(const uint8_t* pubkey, int key_len) {
    (void)pubkey;
    (void)key_len;
  }
  virtual void formatStatsReply(char* reply) = 0;
  virtual void formatRadioStatsReply(char* reply) = 0;
  virtual void formatPacketStatsReply(char* reply) = 0;
  virtual mesh::LocalIdentity& getSelfId() = 0;
  virtual void saveIdentity(const mesh::LocalIdentity& id) = 0;
  virtual void clearStats() = 0;
  virtual void applyTempRadioParams(float freq, float bw, uint8_t sf, uint8_t cr, int timeout_mins) = 0;
  virtual void startRegionsLoad() {}
  virtual bool saveRegions() { return false; }
  virtual void onDefaultRegionChanged(const RegionEntry* region) { (void)region; }
  virtual void setBridgeState(bool enable) { (void)enable; }
  virtual void restartBridge() {}
  virtual bool setRxBoostedGain(bool enable) {
    (void)enable;
    return false;
  }

protected:
  ~CommonCLICallbacks() = default;
};

class CommonCLI {
public:
  static constexpr int REPLY_SIZE = 160; // a reply holds at most 159 characters
  static const char* const PREFS_FILE;       // "/prefs.json"
  static const char* const LEGACY_PREFS_FILE; // "/com_prefs"

  CommonCLI(mesh::MainBoard& board, mesh::RTCClock& rtc, SensorManager& sensors, RegionMap& region_map,
            ClientACL& acl, NodePrefs* prefs, CommonCLICallbacks* callbacks)
      : _rtc(&rtc), _prefs(prefs), _callbacks(callbacks), _board(&board), _sensors(&sensors),
        _region_map(&region_map), _acl(&acl) {
    tmp[0] = 0;
  }

  // "/prefs.json", or once the legacy "/com_prefs" converted into it.
  void loadPrefs(PortduinoMeshFS* fs);
  // Replaces "/prefs.json" as a whole; false when it could not be written.
  bool savePrefs(PortduinoMeshFS* fs);
  // The save behind every command: zero-hop advert intervals under an hour
  // are switched off first.
  void savePrefs();
  void loadPrefsInt(PortduinoMeshFS* fs, const char* filename);

  // `command` may be modified; `reply` (REPLY_SIZE bytes, cleared by the
  // caller) stays empty when there is nothing to answer. `sender_timestamp`
  // is 0 on the local console.
  void handleCommand(uint32_t sender_timestamp, char* command, char* reply);
  void handleGetCmd(uint32_t sender_timestamp, char* command, char* reply);
  void handleSetCmd(uint32_t sender_timestamp, char* command, char* reply);
  void handleRegionCmd(char* command, char* reply);

  // The node's advert app data: its name and, by advert_loc_policy, a position.
  uint8_t buildAdvertData(uint8_t node_type, uint8_t* app_data);

  mesh::RTCClock* getRTCClock() { return _rtc; }

private:
  // Copies `text` into tmp (cut to its size) and splits it there.
  int splitArgs(const char* text, const char* parts[], int max_parts, char separator);
  void formatClockReply(char* reply, const char* prefix);
  void handleRegionDef(char* text, char* reply);
  void handleSensorList(char* command, char* reply);

  mesh::RTCClock* _rtc;
  NodePrefs* _prefs;
  CommonCLICallbacks* _callbacks;
  mesh::MainBoard* _board;
  SensorManager* _sensors;
  RegionMap* _region_map;
  ClientACL* _acl;
  char tmp[132];
};
