#include "CommonCLI.h"

#include <Utils.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "AdvertDataHelpers.h"
#include "AtomicFile.h"
#include "TxtDataHelpers.h"
#include "portduino/PortduinoMeshFS.h"

const char* const CommonCLI::PREFS_FILE = "/prefs.json";
const char* const CommonCLI::LEGACY_PREFS_FILE = "/com_prefs";

namespace {

const int REPLY_MAX = CommonCLI::REPLY_SIZE;

bool startsWith(const char* s, const char* word) { return strncmp(s, word, strlen(word)) == 0; }

// The word alone, or followed by a space.
bool isWord(const char* s, const char* word) {
  size_t n = strlen(word);
  return strncmp(s, word, n) == 0 && (s[n] == 0 || s[n] == ' ');
}

// Leading decimal digits only; no sign, wraps modulo 2^32.
uint32_t parseDecimal(const char* s) {
  uint32_t v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (uint32_t)(*s++ - '0');
  return v;
}

const char* onOff(uint8_t flag) { return flag ? "on" : "off"; }

template <typename T> void clampTo(T& v, T lo, T hi) {
  if (v < lo) v = lo;
  else if (v > hi) v = hi;
}

template <typename T> void atMost(T& v, T hi) {
  if (v > hi) v = hi;
}

void toFlag(uint8_t& v) {
  if (v) v = 1;
}

// Duty cycle percent of an airtime factor, one decimal: "50.0". Rounded as a
// whole, so 32.99999 shows as "33.0" rather than "32.10".
void formatDutyCycle(char* out, size_t size, float airtime_factor) {
  float d = 100.0f / (airtime_factor + 1.0f);
  int tenths = (int)(d * 10.0f + 0.5f);
  snprintf(out, size, "%d.%d%%", tenths / 10, tenths % 10);
}

} // namespace

// ---- preferences ----------------------------------------------------------

void CommonCLI::loadPrefs(PortduinoMeshFS* fs) {
  if (!fs) return;
  if (fs->exists(PREFS_FILE)) {
    File f = fs->open(PREFS_FILE, "r");
    if (f) {
      _prefs->loadSerial(f);
      f.close();
    }
  } else if (fs->exists(LEGACY_PREFS_FILE)) {
    loadPrefsInt(fs, LEGACY_PREFS_FILE);
    savePrefs(fs);
  }
}

bool CommonCLI::savePrefs(PortduinoMeshFS* fs) {
  if (!fs) return false;
  AtomicFile af(*fs, PREFS_FILE);
  if (!af.open()) return false;
  if (!_prefs->saveSerial(af)) return false; // the previous file stays
  return af.commit();
}

void CommonCLI::savePrefs() {
  if (_prefs->advert_interval * 2 < 60) _prefs->advert_interval = 0;
  _callbacks->savePrefs();
}

void CommonCLI::loadPrefsInt(PortduinoMeshFS* fs, const char* filename) {
  if (!fs) return;
  File f = fs->open(filename, "r");
  if (!f) return;
  NodePrefs* p = _prefs;
  uint8_t skip[4];
  auto rd = [&f](void* field, size_t size) { f.read((uint8_t*)field, size); };
  rd(&p->airtime_factor, 4);
  rd(p->node_name, 32);
  rd(skip, 4);
  rd(&p->node_lat, 8);
  rd(&p->node_lon, 8);
  rd(p->password, 16);
  rd(&p->freq, 4);
  rd(&p->tx_power_dbm, 1);
  rd(&p->disable_fwd, 1);
  rd(&p->advert_interval, 1);
  rd(skip, 1);
  rd(&p->rx_delay_base, 4);
  rd(&p->tx_delay_factor, 4);
  rd(p->guest_password, 16);
  rd(&p->direct_tx_delay_factor, 4);
  rd(skip, 4);
  rd(&p->sf, 1);
  rd(&p->cr, 1);
  rd(&p->allow_read_only, 1);
  rd(&p->multi_acks, 1);
  rd(&p->bw, 4);
  rd(&p->agc_reset_interval, 1);
  rd(&p->path_hash_mode, 1);
  rd(&p->loop_detect, 1);
  rd(skip, 1);
  rd(&p->flood_max, 1);
  rd(&p->flood_advert_interval, 1);
  rd(&p->interference_threshold, 1);
  rd(&p->bridge_enabled, 1);
  rd(&p->bridge_delay, 2);
  rd(&p->bridge_pkt_src, 1);
  rd(&p->bridge_baud, 4);
  rd(&p->bridge_channel, 1);
  rd(p->bridge_secret, 16);
  rd(&p->powersaving_enabled, 1);
  rd(skip, 3);
  rd(&p->gps_enabled, 1);
  rd(&p->gps_interval, 4);
  rd(&p->advert_loc_policy, 1);
  rd(&p->discovery_mod_timestamp, 4);
  rd(&p->adc_multiplier, 4);
  rd(p->owner_info, 120);
  rd(&p->rx_boosted_gain, 1);
  rd(&p->flood_max_unscoped, 1);
  rd(&p->flood_max_advert, 1);
  rd(&p->radio_fem_rxgain, 1);
  rd(&p->cad_enabled, 1);

  p->node_name[sizeof(p->node_name) - 1] = 0;
  p->password[sizeof(p->password) - 1] = 0;
  p->guest_password[sizeof(p->guest_password) - 1] = 0;
  p->bridge_secret[sizeof(p->bridge_secret) - 1] = 0;
  p->owner_info[sizeof(p->owner_info) - 1] = 0;

  clampTo(p->rx_delay_base, 0.0f, 20.0f);
  clampTo(p->tx_delay_factor, 0.0f, 2.0f);
  clampTo(p->direct_tx_delay_factor, 0.0f, 2.0f);
  clampTo(p->airtime_factor, 0.0f, 9.0f);
  clampTo(p->freq, 150.0f, 2500.0f);
  clampTo(p->bw, 7.8f, 500.0f);
  clampTo(p->sf, (uint8_t)5, (uint8_t)12);
  clampTo(p->cr, (uint8_t)5, (uint8_t)8);
  clampTo(p->tx_power_dbm, (int8_t)-9, (int8_t)30);
  toFlag(p->multi_acks);
  clampTo(p->adc_multiplier, 0.0f, 10.0f);
  atMost(p->path_hash_mode, (uint8_t)2);
  toFlag(p->bridge_enabled);
  atMost(p->bridge_delay, (uint16_t)10000);
  toFlag(p->bridge_pkt_src);
  clampTo(p->bridge_baud, (uint32_t)9600, (uint32_t)115200);
  atMost(p->bridge_channel, (uint8_t)14);
  toFlag(p->powersaving_enabled);
  toFlag(p->gps_enabled);
  atMost(p->advert_loc_policy, (uint8_t)2);
  toFlag(p->rx_boosted_gain);
  toFlag(p->radio_fem_rxgain);
  toFlag(p->radio_fem_txgain);
  toFlag(p->cad_enabled);

  f.close();
}

uint8_t CommonCLI::buildAdvertData(uint8_t node_type, uint8_t* app_data) {
  if (_prefs->advert_loc_policy == 0) {
    return AdvertDataBuilder(node_type, _prefs->node_name).encodeTo(app_data);
  }
  if (_prefs->advert_loc_policy == 1) {
    return AdvertDataBuilder(node_type, _prefs->node_name, _sensors->node_lat, _sensors->node_lon).encodeTo(app_data);
  }
  return AdvertDataBuilder(node_type, _prefs->node_name, _prefs->node_lat, _prefs->node_lon).encodeTo(app_data);
}

// ---- commands -------------------------------------------------------------

void CommonCLI::formatClockReply(char* reply, const char* prefix) {
  time_t t = (time_t)_rtc->getCurrentTime();
  struct tm tm;
  gmtime_r(&t, &tm);
  snprintf(reply, REPLY_MAX, "%s%02d:%02d - %d/%d/%d UTC", prefix, tm.tm_hour, tm.tm_min, tm.tm_mday, tm.tm_mon + 1,
           tm.tm_year + 1900);
}

void CommonCLI::handleSensorList(char* command, char* reply) {
  int num = _sensors->getNumSettings();
  int start = 0;
  if (strlen(command) > strlen("sensor list")) start = (int)parseDecimal(command + 12);
  if (start < 0 || start >= num) {
    strcpy(reply, "no custom var");
    return;
  }
  int len = snprintf(reply, REPLY_MAX, "%d vars\n", num);
  int i = start;
  for (; i < num && len <= 133; i++) {
    const char* name = _sensors->getSettingName(i);
    const char* value = _sensors->getSettingValue(i);
    int n = snprintf(reply + len, REPLY_MAX - len, "%s=%s\n", name ? name : "", value ? value : "");
    len = n < REPLY_MAX - len ? len + n : REPLY_MAX - 1;
  }
  if (i < num) {
    snprintf(reply + len, REPLY_MAX - len, "... next:%d", i);
  } else if (len > 0 && reply[len - 1] == '\n') {
    reply[len - 1] = 0;
  }
}

void CommonCLI::handleCommand(uint32_t sender_timestamp, char* command, char* reply) {
  const bool console = sender_timestamp == 0;

  if (startsWith(command, "poweroff") || startsWith(command, "shutdown")) {
    _board->powerOff();
  } else if (startsWith(command, "reboot")) {
    _board->reboot();
  } else if (startsWith(command, "clkreboot")) {
    _rtc->setCurrentTime(1715770351); // 2024-05-15 10:52:31 UTC
    _board->reboot();
  } else if (isWord(command, "advert.zerohop")) {
    _callbacks->sendSelfAdvertisement(1500, false);
    strcpy(reply, "OK - zerohop advert sent");
  } else if (startsWith(command, "advert")) {
    _callbacks->sendSelfAdvertisement(1500, true);
    strcpy(reply, "OK - Advert sent");
  } else if (startsWith(command, "clock sync")) {
    uint32_t curr = _rtc->getCurrentTime();
    if (sender_timestamp > curr) {
      _rtc->setCurrentTime(sender_timestamp + 1);
      formatClockReply(reply, "OK - clock set: ");
    } else {
      strcpy(reply, "ERR: clock cannot go backwards");
    }
  } else if (startsWith(command, "start ota")) {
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
    int key_len = hex_len / 2;
    if (mesh::Utils::fromHex(key, key_len, hex)) {
      _callbacks->removeNeighbor(key, key_len);
      strcpy(reply, "OK");
    } else {
      strcpy(reply, "ERR: bad pubkey");
    }
  } else if (startsWith(command, "tempradio ")) {
    StrHelper::strncpy(tmp, command + 10, sizeof(tmp));
    const char* parts[5];
    int n = mesh::Utils::parseTextParts(tmp, parts, 5, ',');
    float freq = n > 0 ? strtof(parts[0], nullptr) : 0.0f;
    float bw = n > 1 ? strtof(parts[1], nullptr) : 0.0f;
    uint8_t sf = n > 2 ? (uint8_t)atoi(parts[2]) : 0;
    uint8_t cr = n > 3 ? (uint8_t)atoi(parts[3]) : 0;
    int mins = n > 4 ? atoi(parts[4]) : 0;
    if (freq >= 150.0f && freq <= 2500.0f && sf >= 5 && sf <= 12 && cr >= 5 && cr <= 8 && bw >= 7.0f &&
        bw <= 500.0f && mins > 0) {
      _callbacks->applyTempRadioParams(freq, bw, sf, cr, mins);
      snprintf(reply, REPLY_MAX, "OK - temp params for %d mins", mins);
    } else {
      strcpy(reply, "Error, invalid params");
    }
  } else if (startsWith(command, "password ")) {
    StrHelper::strncpy(_prefs->password, command + 9, sizeof(_prefs->password));
    savePrefs();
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
    StrHelper::strncpy(tmp, command + 11, sizeof(tmp));
    const char* parts[2];
    int n = mesh::Utils::parseTextParts(tmp, parts, 2, ' ');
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

// ---- "get" ----------------------------------------------------------------

void CommonCLI::handleGetCmd(uint32_t sender_timestamp, char* command, char* reply) {
  const char* config = command + 4;
  NodePrefs* p = _prefs;
  auto is = [config](const char* key) { return startsWith(config, key); };

  if (is("dutycycle")) {
    char d[16];
    formatDutyCycle(d, sizeof(d), p->airtime_factor);
    snprintf(reply, REPLY_MAX, "> %s", d);
  } else if (is("af")) {
    snprintf(reply, REPLY_MAX, "> %s", StrHelper::ftoa(p->airtime_factor));
  } else if (is("int.thresh")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->interference_threshold);
  } else if (is("cad")) {
    snprintf(reply, REPLY_MAX, "> %s", onOff(p->cad_enabled));
  } else if (is("agc.reset.interval")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->agc_reset_interval * 4);
  } else if (is("multi.acks")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->multi_acks);
  } else if (is("allow.read.only")) {
    snprintf(reply, REPLY_MAX, "> %s", onOff(p->allow_read_only));
  } else if (is("flood.advert.interval")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->flood_advert_interval);
  } else if (is("advert.interval")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->advert_interval * 2);
  } else if (is("guest.password")) {
    snprintf(reply, REPLY_MAX, "> %s", p->guest_password);
  } else if (sender_timestamp == 0 && is("prv.key")) {
    uint8_t prv[PRV_KEY_SIZE];
    _callbacks->getSelfId().writeTo(prv, sizeof(prv));
    mesh::Utils::toHex(tmp, prv, sizeof(prv));
    snprintf(reply, REPLY_MAX, "> %s", tmp);
  } else if (is("name")) {
    snprintf(reply, REPLY_MAX, "> %s", p->node_name);
  } else if (is("repeat")) {
    snprintf(reply, REPLY_MAX, "> %s", p->disable_fwd ? "off" : "on");
  } else if (is("lat")) {
    snprintf(reply, REPLY_MAX, "> %s", StrHelper::ftoa((float)p->node_lat));
  } else if (is("lon")) {
    snprintf(reply, REPLY_MAX, "> %s", StrHelper::ftoa((float)p->node_lon));
  } else if (is("radio.rxgain")) {
    snprintf(reply, REPLY_MAX, "> %s", onOff(p->rx_boosted_gain));
  } else if (is("radio.fem.rxgain")) {
    if (!_board->canControlLoRaFemLna()) strcpy(reply, "Error: unsupported");
    else snprintf(reply, REPLY_MAX, "> %s", onOff(_board->isLoRaFemLnaEnabled()));
  } else if (is("radio.fem.txgain")) {
    if (!_board->canControlLoRaFemPaGain()) strcpy(reply, "Error: unsupported");
    else snprintf(reply, REPLY_MAX, "> %s", onOff(_board->isLoRaFemPaGainEnabled()));
  } else if (is("radio")) {
    char freq[24];
    StrHelper::strncpy(freq, StrHelper::ftoa(p->freq), sizeof(freq));
    char bw[24];
    StrHelper::strncpy(bw, StrHelper::ftoa3(p->bw), sizeof(bw));
    snprintf(reply, REPLY_MAX, "> %s,%s,%d,%d", freq, bw, (int)p->sf, (int)p->cr);
  } else if (is("rxdelay")) {
    snprintf(reply, REPLY_MAX, "> %s", StrHelper::ftoa(p->rx_delay_base));
  } else if (is("txdelay")) {
    snprintf(reply, REPLY_MAX, "> %s", StrHelper::ftoa(p->tx_delay_factor));
  } else if (is("flood.max.advert")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->flood_max_advert);
  } else if (is("flood.max.unscoped")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->flood_max_unscoped);
  } else if (is("flood.max")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->flood_max);
  } else if (is("direct.txdelay")) {
    snprintf(reply, REPLY_MAX, "> %s", StrHelper::ftoa(p->direct_tx_delay_factor));
  } else if (is("owner.info")) {
    int len = 0;
    reply[len++] = '>';
    reply[len++] = ' ';
    for (const char* s = p->owner_info; *s && len < REPLY_MAX - 1; s++) reply[len++] = *s == '\n' ? '|' : *s;
    reply[len] = 0;
  } else if (is("path.hash.mode")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->path_hash_mode);
  } else if (is("loop.detect")) {
    static const char* const names[] = {"off", "minimal", "moderate"};
    snprintf(reply, REPLY_MAX, "> %s", p->loop_detect < 3 ? names[p->loop_detect] : "strict");
  } else if (isWord(config, "tx")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->tx_power_dbm);
  } else if (is("freq")) {
    snprintf(reply, REPLY_MAX, "> %s", StrHelper::ftoa(p->freq));
  } else if (is("public.key")) {
    char hex[PUB_KEY_SIZE * 2 + 1];
    mesh::Utils::toHex(hex, _callbacks->getSelfId().pub_key, PUB_KEY_SIZE);
    snprintf(reply, REPLY_MAX, "> %s", hex);
  } else if (is("role")) {
    snprintf(reply, REPLY_MAX, "> %s", _callbacks->getRole());
  } else if (is("bridge.type")) {
    strcpy(reply, "> none");
  } else if (is("bootloader.ver")) {
    strcpy(reply, "Error: unsupported");
  } else if (is("adc.multiplier")) {
    float m = _board->getAdcMultiplier();
    if (m == 0.0f) strcpy(reply, "Error: unsupported");
    else snprintf(reply, REPLY_MAX, "> %.3f", (double)m);
  } else if (is("pwrmgt.support")) {
    strcpy(reply, "> unsupported");
  } else if (is("pwrmgt.source")) {
    strcpy(reply, "ERROR: Power management not supported");
  } else if (is("pwrmgt.bootreason")) {
    char reset[64];
    StrHelper::strncpy(reset, _board->getResetReasonString(_board->getResetReason()), sizeof(reset));
    snprintf(reply, REPLY_MAX, "> Reset: %s; Shutdown: %s", reset,
             _board->getShutdownReasonString(_board->getShutdownReason()));
  } else if (is("pwrmgt.bootmv")) {
    strcpy(reply, "ERROR: Power management not supported");
  } else if (is("extra.sf")) {
    int len = 0;
    for (int i = 0; i < 3 && p->extra_sf[i] != 0; i++) {
      len += snprintf(reply + len, REPLY_MAX - len, "%s%d", i ? "," : "", (int)p->extra_sf[i]);
    }
    if (len == 0) strcpy(reply, "No extra SF configured");
  } else {
    snprintf(reply, REPLY_MAX, "??: %s", config);
  }
}

// ---- "set" ----------------------------------------------------------------

void CommonCLI::handleSetCmd(uint32_t sender_timestamp, char* command, char* reply) {
  const char* config = command + 4;
  NodePrefs* p = _prefs;
  const char* value = nullptr;
  // matches `key` (with its trailing space) and points `value` past it
  auto is = [config, &value](const char* key) {
    if (!startsWith(config, key)) return false;
    value = config + strlen(key);
    return true;
  };
  auto saveOK = [this, reply]() {
    savePrefs();
    strcpy(reply, "OK");
  };

  if (is("dutycycle ")) {
    float d = strtof(value, nullptr);
    if (d < 1.0f || d > 100.0f) {
      strcpy(reply, "ERROR: dutycycle must be 1-100");
    } else {
      p->airtime_factor = 100.0f / d - 1.0f;
      savePrefs();
      char dc[16];
      formatDutyCycle(dc, sizeof(dc), p->airtime_factor);
      snprintf(reply, REPLY_MAX, "OK - %s", dc);
    }
  } else if (is("af ")) {
    p->airtime_factor = strtof(value, nullptr);
    saveOK();
  } else if (is("int.thresh ")) {
    p->interference_threshold = (uint8_t)atoi(value);
    saveOK();
  } else if (is("cad ")) {
    p->cad_enabled = startsWith(value, "on") ? 1 : 0;
    saveOK();
  } else if (is("agc.reset.interval ")) {
    p->agc_reset_interval = (uint8_t)(atoi(value) / 4);
    savePrefs();
    snprintf(reply, REPLY_MAX, "OK - interval rounded to %d", (int)p->agc_reset_interval * 4);
  } else if (is("multi.acks ")) {
    p->multi_acks = (uint8_t)atoi(value);
    saveOK();
  } else if (is("allow.read.only ")) {
    p->allow_read_only = startsWith(value, "on") ? 1 : 0;
    saveOK();
  } else if (is("flood.advert.interval ")) {
    uint32_t h = parseDecimal(value);
    if (h != 0 && (h < 3 || h > 168)) {
      strcpy(reply, "Error: interval range is 3-168 hours");
    } else {
      p->flood_advert_interval = (uint8_t)h;
      _callbacks->updateFloodAdvertTimer();
      saveOK();
    }
  } else if (is("advert.interval ")) {
    uint32_t m = parseDecimal(value);
    if (m != 0 && (m < 60 || m > 240)) {
      snprintf(reply, REPLY_MAX, "Error: interval range is %d-240 minutes", 60);
    } else {
      p->advert_interval = (uint8_t)(m / 2);
      _callbacks->updateAdvertTimer();
      saveOK();
    }
  } else if (is("guest.password ")) {
    StrHelper::strncpy(p->guest_password, value, sizeof(p->guest_password));
    saveOK();
  } else if (is("prv.key ")) {
    uint8_t prv[PRV_KEY_SIZE];
    if (strlen(value) == PRV_KEY_SIZE * 2 && mesh::Utils::fromHex(prv, PRV_KEY_SIZE, value) &&
        mesh::LocalIdentity::validatePrivateKey(prv)) {
      mesh::LocalIdentity id;
      id.readFrom(prv, PRV_KEY_SIZE);
      _callbacks->saveIdentity(id);
      char hex[PUB_KEY_SIZE * 2 + 1];
      mesh::Utils::toHex(hex, id.pub_key, PUB_KEY_SIZE);
      snprintf(reply, REPLY_MAX, "OK, reboot to apply! New pubkey: %s", hex);
    } else {
      strcpy(reply, "Error, bad key");
    }
  } else if (is("name ")) {
    if (strpbrk(value, "[]\\:,?*")) {
      strcpy(reply, "Error, bad chars");
    } else {
      StrHelper::strncpy(p->node_name, value, sizeof(p->node_name));
      saveOK();
    }
  } else if (is("repeat ")) {
    p->disable_fwd = startsWith(value, "off") ? 1 : 0;
    savePrefs();
    strcpy(reply, p->disable_fwd ? "OK - repeat is now OFF" : "OK - repeat is now ON");
  } else if (is("radio.rxgain ")) {
    p->rx_boosted_gain = startsWith(value, "on") ? 1 : 0;
    savePrefs();
    strcpy(reply, _callbacks->setRxBoostedGain(p->rx_boosted_gain != 0) ? "OK" : "Error: unsupported");
  } else if (is("radio.fem.rxgain ") || is("radio.fem.txgain ")) {
    const bool rx = config[10] == 'r';
    const bool can = rx ? _board->canControlLoRaFemLna() : _board->canControlLoRaFemPaGain();
    const bool on = startsWith(value, "on");
    const char* which = rx ? "RX" : "TX";
    if (!can) {
      strcpy(reply, "Error: unsupported");
    } else if (!on && !startsWith(value, "off")) {
      strcpy(reply, "Error: state must be on or off");
    } else if (rx ? _board->setLoRaFemLnaEnabled(on) : _board->setLoRaFemPaGainEnabled(on)) {
      (rx ? p->radio_fem_rxgain : p->radio_fem_txgain) = on ? 1 : 0;
      savePrefs();
      snprintf(reply, REPLY_MAX, "OK - LoRa FEM %s gain %s", which, on ? "on" : "off");
    } else {
      snprintf(reply, REPLY_MAX, "Error: failed to apply LoRa FEM %s gain", which);
    }
  } else if (is("radio ")) {
    StrHelper::strncpy(tmp, value, sizeof(tmp));
    const char* parts[4];
    int n = mesh::Utils::parseTextParts(tmp, parts, 4, ',');
    float freq = n > 0 ? strtof(parts[0], nullptr) : 0.0f;
    float bw = n > 1 ? strtof(parts[1], nullptr) : 0.0f;
    uint8_t sf = n > 2 ? (uint8_t)atoi(parts[2]) : 0;
    uint8_t cr = n > 3 ? (uint8_t)atoi(parts[3]) : 0;
    if (freq >= 150.0f && freq <= 2500.0f && sf >= 5 && sf <= 12 && cr >= 5 && cr <= 8 && bw >= 7.0f &&
        bw <= 500.0f) {
      p->sf = sf;
      p->cr = cr;
      p->freq = freq;
      p->bw = bw;
      _callbacks->savePrefs();
      strcpy(reply, "OK - reboot to apply");
    } else {
      strcpy(reply, "Error, invalid radio params");
    }
  } else if (is("lat ")) {
    p->node_lat = atof(value);
    saveOK();
  } else if (is("lon ")) {
    p->node_lon = atof(value);
    saveOK();
  } else if (is("rxdelay ")) {
    float v = strtof(value, nullptr);
    if (v >= 0.0f && v <= 20.0f) {
      p->rx_delay_base = v;
      saveOK();
    } else {
      strcpy(reply, "Error, must be 0-20");
    }
  } else if (is("txdelay ") || is("direct.txdelay ")) {
    float v = strtof(value, nullptr);
    if (v >= 0.0f && v <= 2.0f) {
      (config[0] == 'd' ? p->direct_tx_delay_factor : p->tx_delay_factor) = v;
      saveOK();
    } else {
      strcpy(reply, "Error, must be 0-2");
    }
  } else if (is("flood.max.unscoped ") || is("flood.max.advert ") || is("flood.max ")) {
    int v = atoi(value);
    if (v < 0 || v > 64) {
      strcpy(reply, "Error, max 64");
    } else {
      uint8_t& field = startsWith(config, "flood.max.unscoped ") ? p->flood_max_unscoped
                       : startsWith(config, "flood.max.advert ") ? p->flood_max_advert
                                                                  : p->flood_max;
      field = (uint8_t)v;
      saveOK();
    }
  } else if (is("owner.info ")) {
    size_t i = 0;
    for (; value[i] && i < sizeof(p->owner_info) - 1; i++) p->owner_info[i] = value[i] == '|' ? '\n' : value[i];
    p->owner_info[i] = 0;
    saveOK();
  } else if (is("path.hash.mode ")) {
    int v = atoi(value);
    if (v < 0 || v > 2) {
      strcpy(reply, "Error, must be 0,1, or 2");
    } else {
      p->path_hash_mode = (uint8_t)v;
      saveOK();
    }
  } else if (is("loop.detect ")) {
    static const char* const names[] = {"off", "minimal", "moderate", "strict"};
    int mode = -1;
    for (int i = 0; i < 4 && mode < 0; i++) {
      if (startsWith(value, names[i])) mode = i;
    }
    if (mode < 0) {
      strcpy(reply, "Error, must be: off, minimal, moderate, or strict");
    } else {
      p->loop_detect = (uint8_t)mode;
      saveOK();
    }
  } else if (is("tx ")) {
    p->tx_power_dbm = (int8_t)atoi(value);
    savePrefs();
    _callbacks->setTxPower(p->tx_power_dbm);
    strcpy(reply, "OK");
  } else if (sender_timestamp == 0 && is("freq ")) {
    p->freq = strtof(value, nullptr);
    savePrefs();
    strcpy(reply, "OK - reboot to apply");
  } else if (is("adc.multiplier ")) {
    float m = strtof(value, nullptr);
    p->adc_multiplier = m;
    if (_board->setAdcMultiplier(m)) {
      savePrefs();
      if (m == 0.0f) strcpy(reply, "OK - using default board multiplier");
      else snprintf(reply, REPLY_MAX, "OK - multiplier set to %.3f", (double)m);
    } else {
      p->adc_multiplier = 0.0f;
      strcpy(reply, "Error: unsupported");
    }
  } else {
    snprintf(reply, REPLY_MAX, "unknown config: %s", config);
  }
}

// ---- "region" -------------------------------------------------------------

void CommonCLI::handleRegionDef(char* text, char* reply) {
  while (*text == ' ') text++;
  size_t len = strlen(text);
  while (len > 0 && text[len - 1] == ' ') text[--len] = 0;
  if (len == 0) {
    strcpy(reply, "Err - empty def");
    return;
  }
  RegionMap& map = *_region_map;
  RegionEntry* cursor = map.getWildcard();
  char* seg = text;
  while (*seg) {
    char* end = strchr(seg, ' ');
    if (end) *end = 0;
    if (*seg) {
      char* name = seg;
      char* target = nullptr;
      char* mark = strpbrk(seg, "|,");
      if (mark) {
        *mark = 0;
        target = mark + 1;
      }
      if (!*name) {
        strcpy(reply, "Err - empty name");
        return;
      }
      if (target && !*target) {
        strcpy(reply, "Err - empty jump");
        return;
      }
      RegionEntry* r = map.putRegion(name, cursor->id, 0);
      if (!r) {
        snprintf(reply, REPLY_MAX, "Err - put failed: %s", name);
        return;
      }
      r->flags = 0;
      if (target) {
        cursor = map.findByNamePrefix(target);
        if (!cursor) {
          snprintf(reply, REPLY_MAX, "Err - unknown jump: %s", target);
          return;
        }
      } else {
        cursor = r;
      }
    }
    if (!end) break;
    seg = end + 1;
  }
  map.exportTo(reply, REPLY_MAX);
}

void CommonCLI::handleRegionCmd(char* command, char* reply) {
  reply[0] = 0;
  while (*command == ' ') command++;
  if (isWord(command, "region def")) {
    handleRegionDef(command + 10, reply);
    return;
  }
  RegionMap& map = *_region_map;
  const char* parts[4];
  int n = mesh::Utils::parseTextParts(command, parts, 4, ' ');
  const char* sub = n >= 2 ? parts[1] : "";
  const char* name = n >= 3 ? parts[2] : "";

  if (n == 1) {
    map.exportTo(reply, REPLY_MAX);
  } else if (n >= 2 && strcmp(sub, "load") == 0) {
    _callbacks->startRegionsLoad();
  } else if (n >= 2 && strcmp(sub, "save") == 0) {
    _prefs->discovery_mod_timestamp = _rtc->getCurrentTime();
    savePrefs();
    strcpy(reply, _callbacks->saveRegions() ? "OK" : "Err - save failed");
  } else if (n >= 3 && (strcmp(sub, "allowf") == 0 || strcmp(sub, "denyf") == 0)) {
    RegionEntry* r = map.findByNamePrefix(name);
    if (!r) {
      strcpy(reply, "Err - unknown region");
    } else {
      if (sub[0] == 'a') r->flags &= (uint8_t)~REGION_DENY_FLOOD;
      else r->flags |= REGION_DENY_FLOOD;
      strcpy(reply, "OK");
    }
  } else if (n >= 3 && strcmp(sub, "get") == 0) {
    RegionEntry* r = map.findByNamePrefix(name);
    if (!r) {
      strcpy(reply, "Err - unknown region");
    } else {
      const char* f = (r->flags & REGION_DENY_FLOOD) ? "" : "F";
      RegionEntry* parent = map.findById(r->parent);
      if (parent && parent->id != 0) snprintf(reply, REPLY_MAX, " %s (%s) %s", r->name, parent->name, f);
      else snprintf(reply, REPLY_MAX, " %s %s", r->name, f);
    }
  } else if (n >= 3 && strcmp(sub, "home") == 0) {
    RegionEntry* r = map.findByNamePrefix(name);
    if (!r) {
      strcpy(reply, "Err - unknown region");
    } else {
      map.setHomeRegion(r);
      snprintf(reply, REPLY_MAX, " home is now %s", r->name);
    }
  } else if (n == 2 && strcmp(sub, "home") == 0) {
    RegionEntry* r = map.getHomeRegion();
    snprintf(reply, REPLY_MAX, " home is %s", r ? r->name : "*");
  } else if (n >= 3 && strcmp(sub, "default") == 0 && strcmp(name, "<null>") == 0) {
    map.setDefaultRegion(nullptr);
    _callbacks->onDefaultRegionChanged(nullptr);
    _callbacks->saveRegions();
    strcpy(reply, " default scope is now <null>");
  } else if (n >= 3 && strcmp(sub, "default") == 0) {
    RegionEntry* r = map.findByNamePrefix(name);
    if (!r) r = map.putRegion(name, 0, 0);
    if (!r) {
      strcpy(reply, "Err - region table full");
    } else {
      r->flags = 0;
      map.setDefaultRegion(r);
      _callbacks->onDefaultRegionChanged(r);
      _callbacks->saveRegions();
      snprintf(reply, REPLY_MAX, " default scope is now %s", r->name);
    }
  } else if (n == 2 && strcmp(sub, "default") == 0) {
    RegionEntry* r = map.getDefaultRegion();
    snprintf(reply, REPLY_MAX, " default scope is %s", r ? r->name : "<null>");
  } else if (n >= 3 && strcmp(sub, "put") == 0) {
    RegionEntry* parent = n >= 4 ? map.findByNamePrefix(parts[3]) : map.getWildcard();
    if (!parent) {
      strcpy(reply, "Err - unknown parent");
    } else {
      RegionEntry* r = map.putRegion(name, parent->id, 0);
      if (!r) {
        strcpy(reply, "Err - unable to put");
      } else {
        r->flags = 0;
        strcpy(reply, "OK - (flood allowed)");
      }
    }
  } else if (n >= 3 && strcmp(sub, "remove") == 0) {
    RegionEntry* r = map.findByName(name);
    if (!r) strcpy(reply, "Err - not found");
    else strcpy(reply, map.removeRegion(*r) ? "OK" : "Err - not empty");
  } else if (n >= 3 && strcmp(sub, "list") == 0) {
    bool allowed = strcmp(name, "allowed") == 0;
    if (!allowed && strcmp(name, "denied") != 0) {
      strcpy(reply, "Err - use 'allowed' or 'denied'");
    } else if (map.exportNamesTo(reply, REPLY_MAX, REGION_DENY_FLOOD, !allowed) == 0) {
      strcpy(reply, "-none-");
    }
  } else {
    strcpy(reply, "Err - ??");
  }
}
