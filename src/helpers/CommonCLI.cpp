// The interpreter's command table; "get"/"set" keys and "region" commands
// have files of their own.
#include "CommonCLI.h"

#include <Utils.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "AdvertDataHelpers.h"
#include "CommandText.h"
#include "PrefsFile.h"
#include "RadioParams.h"
#include "TxtDataHelpers.h"

using cli::isWord;
using cli::parseDecimal;
using cli::REPLY_MAX;
using cli::startsWith;

// Turns one text line into calls on the board, clock, sensors, region table and node callbacks,
// and writes the answer into the caller's reply buffer. handleCommand() walks a chain of mostly
// prefix tests from top to bottom and the first match wins, so a longer command has to stand
// before a shorter one it begins with. Commands that change _prefs edit the shared struct first
// and then call savePrefs(), which hands the write to the callbacks. splitArgs() works in the
// member buffer tmp, so the parts it yields last only until tmp is next written.
const char* const CommonCLI::PREFS_FILE = PrefsFile::PATH;
const char* const CommonCLI::LEGACY_PREFS_FILE = PrefsFile::LEGACY_PATH;

// ---- preferences ----------------------------------------------------------

void CommonCLI::loadPrefs(PortduinoMeshFS* fs) {
  // Without a file system the preferences keep the values they already hold.
  if (fs) PrefsFile::load(*fs, *_prefs);
}

bool CommonCLI::savePrefs(PortduinoMeshFS* fs) { return fs && PrefsFile::save(*fs, *_prefs); }

void CommonCLI::savePrefs() {
  // The field counts steps of two minutes: 29 means 58 minutes and becomes 0, while 30 means 60
  // and stays.
  if (_prefs->advert_interval * 2 < 60) _prefs->advert_interval = 0;
  _callbacks->savePrefs();
}

void CommonCLI::loadPrefsInt(PortduinoMeshFS* fs, const char* filename) {
  if (fs) PrefsFile::loadLegacy(*fs, filename, *_prefs);
}

uint8_t CommonCLI::buildAdvertData(uint8_t node_type, uint8_t* app_data) {
  // Policy 0 sends the name alone, 1 adds the position held by the sensor manager, and any other
  // value adds the one stored in the preferences.
  if (_prefs->advert_loc_policy == 0) {
    return AdvertDataBuilder(node_type, _prefs->node_name).encodeTo(app_data);
  }
  if (_prefs->advert_loc_policy == 1) {
    return AdvertDataBuilder(node_type, _prefs->node_name, _sensors->node_lat, _sensors->node_lon).encodeTo(app_data);
  }
  return AdvertDataBuilder(node_type, _prefs->node_name, _prefs->node_lat, _prefs->node_lon).encodeTo(app_data);
}

// ---- commands -------------------------------------------------------------

int CommonCLI::splitArgs(const char* text, const char* parts[], int max_parts, char separator) {
  StrHelper::strncpy(tmp, text, sizeof(tmp));
  return mesh::Utils::parseTextParts(tmp, parts, max_parts, separator);
}

void CommonCLI::formatClockReply(char* reply, const char* prefix) {
  time_t t = (time_t)_rtc->getCurrentTime();
  struct tm tm;
  gmtime_r(&t, &tm);
  // struct tm counts months from 0 and years from 1900, hence the two corrections: 1715770351
  // prints as "10:52 - 15/5/2024 UTC".
  snprintf(reply, REPLY_MAX, "%s%02d:%02d - %d/%d/%d UTC", prefix, tm.tm_hour, tm.tm_min, tm.tm_mday, tm.tm_mon + 1,
           tm.tm_year + 1900);
}

void CommonCLI::handleSensorList(char* command, char* reply) {
  int num = _sensors->getNumSettings();
  int start = 0;
  if (strlen(command) > strlen("sensor list")) start = (int)parseDecimal(command + 12);
  // A number of 2^31 or more turns negative in the cast above. An empty list ends here too, since
  // 0 >= 0.
  if (start < 0 || start >= num) {
    strcpy(reply, "no custom var");
    return;
  }
  int len = snprintf(reply, REPLY_MAX, "%d vars\n", num);
  int i = start;
  // An entry is begun only while at least 27 of the 160 bytes are free; the rest waits for a call
  // that starts at the index in the "next" note.
  for (; i < num && len <= 133; i++) {
    const char* name = _sensors->getSettingName(i);
    const char* value = _sensors->getSettingValue(i);
    int n = snprintf(reply + len, REPLY_MAX - len, "%s=%s\n", name ? name : "", value ? value : "");
    // snprintf returns the length it wanted, not what it wrote. With len at 130 and an entry of 50
    // characters, 50 is not below 30, so len becomes 159 and the remaining size stays positive.
    len = n < REPLY_MAX - len ? len + n : REPLY_MAX - 1;
  }
  if (i < num) {
    snprintf(reply + len, REPLY_MAX - len, "... next:%d", i);
  } else if (len > 0 && reply[len - 1] == '\n') {
    reply[len - 1] = 0;
  }
}

void CommonCLI::handleCommand(uint32_t sender_timestamp, char* command, char* reply) {
  // "erase", the plain "log" dump and the "stats-" commands also test this flag, so from a remote
  // sender they fall through to "Unknown command".
  const bool console = sender_timestamp == 0;

  if (startsWith(command, "poweroff") || startsWith(command, "shutdown")) {
    _board->powerOff();
  } else if (startsWith(command, "reboot")) {
    _board->reboot();
  } else if (startsWith(command, "clkreboot")) {
    // Sets the clock without comparing it to the current time, unlike "clock sync" and "time ",
    // which only move it forward.
    _rtc->setCurrentTime(1715770351); // 2024-05-15 10:52:31 UTC
    _board->reboot();
  } else if (isWord(command, "advert.zerohop")) {
    // Tested before "advert", whose prefix test would also accept this line and send a flood
    // advert.
    _callbacks->sendSelfAdvertisement(1500, false);
    strcpy(reply, "OK - zerohop advert sent");
  } else if (startsWith(command, "advert")) {
    _callbacks->sendSelfAdvertisement(1500, true);
    strcpy(reply, "OK - Advert sent");
  } else if (startsWith(command, "clock sync")) {
    uint32_t curr = _rtc->getCurrentTime();
    // The console's timestamp of 0 is never greater than the clock, so this command always fails
    // there; "time " takes the seconds from the text instead.
    if (sender_timestamp > curr) {
      _rtc->setCurrentTime(sender_timestamp + 1);
      formatClockReply(reply, "OK - clock set: ");
    } else {
      strcpy(reply, "ERR: clock cannot go backwards");
    }
  } else if (startsWith(command, "start ota")) {
    // The board gets the reply buffer for its own message; on failure "Error" replaces whatever it
    // wrote.
    if (!_board->startOTAUpdate(_prefs->node_name, reply)) strcpy(reply, "Error");
  } else if (startsWith(command, "clock")) {
    formatClockReply(reply, "");
  } else if (startsWith(command, "time ")) {
    uint32_t secs = parseDecimal(command + 5);
    uint32_t curr = _rtc->getCurrentTime();
    if (secs > curr) {
      _rtc->setCurrentTime(secs);
      formatClockReply(reply, "OK - clock set: ");
    } else {
      strcpy(reply, "(ERR: clock cannot go backwards)");
    }
  } else if (startsWith(command, "neighbors")) {
    _callbacks->formatNeighborsReply(reply);
  } else if (startsWith(command, "neighbor.remove ")) {
    const char* hex = command + 16;
    int hex_len = (int)strnlen(hex, 64);
    uint8_t key[PUB_KEY_SIZE];
    // Two digits make one byte, so "a1b2" gives a prefix of 2 bytes. The cap of 64 digits keeps
    // key_len at 32 or less.
    int key_len = hex_len / 2;
    if (mesh::Utils::fromHex(key, key_len, hex)) {
      _callbacks->removeNeighbor(key, key_len);
      strcpy(reply, "OK");
    } else {
      strcpy(reply, "ERR: bad pubkey");
    }
  } else if (startsWith(command, "tempradio ")) {
    const char* parts[5];
    int n = splitArgs(command + 10, parts, 5, ',');
    RadioParams r = RadioParams::fromParts(parts, n);
    // With fewer than five parts the duration becomes 0 and the command is refused. The values go
    // only to the callback; _prefs is not changed.
    int mins = n > 4 ? atoi(parts[4]) : 0;
    if (r.inRange() && mins > 0) {
      _callbacks->applyTempRadioParams(r.freq, r.bw, r.sf, r.cr, mins);
      snprintf(reply, REPLY_MAX, "OK - temp params for %d mins", mins);
    } else {
      strcpy(reply, "Error, invalid params");
    }
  } else if (startsWith(command, "password ")) {
    StrHelper::strncpy(_prefs->password, command + 9, sizeof(_prefs->password));
    savePrefs();
    // Printed from the stored field, so a password cut to the field's size shows as it was kept.
    snprintf(reply, REPLY_MAX, "password now: %s", _prefs->password);
  } else if (startsWith(command, "clear stats")) {
    _callbacks->clearStats();
    strcpy(reply, "(OK - stats reset)");
  } else if (startsWith(command, "get ")) {
    handleGetCmd(sender_timestamp, command, reply);
  } else if (startsWith(command, "set ")) {
    handleSetCmd(sender_timestamp, command, reply);
  } else if (console && strcmp(command, "erase") == 0) {
    snprintf(reply, REPLY_MAX, "File system erase: %s", _callbacks->formatFileSystem() ? "OK" : "Err");
  } else if (startsWith(command, "ver")) {
    snprintf(reply, REPLY_MAX, "%s (Build: %s)", _callbacks->getFirmwareVer(), _callbacks->getBuildDate());
  } else if (startsWith(command, "board")) {
    snprintf(reply, REPLY_MAX, "%s", _board->getManufacturerName());
  } else if (startsWith(command, "sensor get ")) {
    const char* val = _sensors->getSettingByKey(command + 11);
    snprintf(reply, REPLY_MAX, "> %s", val ? val : "null");
  } else if (startsWith(command, "sensor set ")) {
    const char* parts[2];
    int n = splitArgs(command + 11, parts, 2, ' ');
    const char* name = n > 0 ? parts[0] : "";
    const char* value = n > 1 ? parts[1] : "null";
    strcpy(reply, _sensors->setSettingValue(name, value) ? "ok" : "can't find custom var");
  } else if (startsWith(command, "sensor list")) {
    handleSensorList(command, reply);
  } else if (startsWith(command, "region")) {
    handleRegionCmd(command, reply);
  } else if (startsWith(command, "powersaving on")) {
    strcpy(reply, "Board not supported");
  } else if (startsWith(command, "powersaving off")) {
    _prefs->powersaving_enabled = 0;
    savePrefs();
    strcpy(reply, "off");
  } else if (startsWith(command, "powersaving")) {
    strcpy(reply, _prefs->powersaving_enabled ? "on" : "off");
  } else if (startsWith(command, "log start")) {
    _callbacks->setLoggingOn(true);
    strcpy(reply, "   logging on");
  } else if (startsWith(command, "log stop")) {
    _callbacks->setLoggingOn(false);
    strcpy(reply, "   logging off");
  } else if (startsWith(command, "log erase")) {
    _callbacks->eraseLogFile();
    strcpy(reply, "   log erased");
  } else if (console && startsWith(command, "log")) {
    // The longer "log" commands are ruled out above; otherwise this prefix would catch them on the
    // console.
    _callbacks->dumpLogFile();
    strcpy(reply, "   EOF");
  } else if (console && isWord(command, "stats-packets")) {
    _callbacks->formatPacketStatsReply(reply);
  } else if (console && isWord(command, "stats-radio")) {
    _callbacks->formatRadioStatsReply(reply);
  } else if (console && isWord(command, "stats-core")) {
    _callbacks->formatStatsReply(reply);
  } else {
    strcpy(reply, "Unknown command");
  }
}
