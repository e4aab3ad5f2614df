// The interpreter's "get" and "set" configuration keys.
#include <Dispatcher.h>
#include <Utils.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CommandText.h"
#include "CommonCLI.h"
#include "RadioParams.h"
#include "TxtDataHelpers.h"

using cli::isWord;
using cli::parseDecimal;
using cli::REPLY_MAX;
using cli::startsWith;

namespace {

const char* onOff(uint8_t flag) { return flag ? "on" : "off"; }

// Duty cycle percent of an airtime factor, one decimal: "50.0". Rounded as a
// whole, so 32.99999 shows as "33.0" rather than "32.10". The one the budget
// applies, which also keeps the figure within an int.
void formatDutyCycle(char* out, size_t size, float airtime_factor) {
  // Inverse of the conversion in "set dutycycle": a usable factor of 3 gives 100 / (3 + 1) = 25,
  // shown as "25.0%".
  float d = 100.0f / (mesh::Dispatcher::usableAirtimeFactor(airtime_factor) + 1.0f);
  // One rounding to tenths, then split by integer division: 12.34 becomes 123, so "12" and "3".
  // Rounding the two halves separately could carry a fraction up to 10.
  int tenths = (int)(d * 10.0f + 0.5f);
  snprintf(out, size, "%d.%d%%", tenths / 10, tenths % 10);
}

} // namespace

// Answers one key with "> value". Keys are compared as prefixes and the first hit wins, so a
// longer key has to stand before the shorter one it begins with: "radio.rxgain" before "radio",
// "flood.max.advert" before "flood.max". A new key needs a place in the chain chosen the same way.
void CommonCLI::handleGetCmd(uint32_t sender_timestamp, char* command, char* reply) {
  // Skips the four characters of "get ", so the caller must pass a command at least that long.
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
    // Stored in units of 4 seconds; a stored 7 is shown as 28.
    snprintf(reply, REPLY_MAX, "> %d", (int)p->agc_reset_interval * 4);
  } else if (is("multi.acks")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->multi_acks);
  } else if (is("allow.read.only")) {
    snprintf(reply, REPLY_MAX, "> %s", onOff(p->allow_read_only));
  } else if (is("flood.advert.interval")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->flood_advert_interval);
  } else if (is("advert.interval")) {
    // Stored in units of 2 minutes; a stored 30 is shown as 60.
    snprintf(reply, REPLY_MAX, "> %d", (int)p->advert_interval * 2);
  } else if (is("guest.password")) {
    snprintf(reply, REPLY_MAX, "> %s", p->guest_password);
  } else if (sender_timestamp == 0 && is("prv.key")) {
    uint8_t prv[PRV_KEY_SIZE];
    _callbacks->getSelfId().writeTo(prv, sizeof(prv));
    // tmp has 132 bytes and must hold two digits per key byte plus the terminator, so PRV_KEY_SIZE
    // may not grow past 65 without enlarging it.
    mesh::Utils::toHex(tmp, prv, sizeof(prv));
    snprintf(reply, REPLY_MAX, "> %s", tmp);
  } else if (is("name")) {
    snprintf(reply, REPLY_MAX, "> %s", p->node_name);
  } else if (is("repeat")) {
    // The field stores the opposite of the key: a nonzero disable_fwd means repeating is off.
    snprintf(reply, REPLY_MAX, "> %s", p->disable_fwd ? "off" : "on");
  } else if (is("lat")) {
    snprintf(reply, REPLY_MAX, "> %s", StrHelper::ftoa((float)p->node_lat));
  } else if (is("lon")) {
    snprintf(reply, REPLY_MAX, "> %s", StrHelper::ftoa((float)p->node_lon));
  } else if (is("radio.rxgain")) {
    snprintf(reply, REPLY_MAX, "> %s", onOff(p->rx_boosted_gain));
  } else if (is("radio.fem.rxgain")) {
    // The state shown comes from the board, not from the stored preference, so it tells what is in
    // effect now.
    if (!_board->canControlLoRaFemLna()) strcpy(reply, "Error: unsupported");
    else snprintf(reply, REPLY_MAX, "> %s", onOff(_board->isLoRaFemLnaEnabled()));
  } else if (is("radio.fem.txgain")) {
    if (!_board->canControlLoRaFemPaGain()) strcpy(reply, "Error: unsupported");
    else snprintf(reply, REPLY_MAX, "> %s", onOff(_board->isLoRaFemPaGainEnabled()));
  } else if (is("radio")) {
    char freq[24];
    // Each converted number is copied before the next conversion, so the reply does not depend on
    // how the helpers keep their result.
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
    // Line breaks are shown as '|' to keep the answer on one line; "set owner.info" turns them
    // back. The bound leaves room for the terminator.
    for (const char* s = p->owner_info; *s && len < REPLY_MAX - 1; s++) reply[len++] = *s == '\n' ? '|' : *s;
    reply[len] = 0;
  } else if (is("path.hash.mode")) {
    snprintf(reply, REPLY_MAX, "> %d", (int)p->path_hash_mode);
  } else if (is("loop.detect")) {
    static const char* const names[] = {"off", "minimal", "moderate"};
    // Any stored value of 3 or more reads as "strict", which also keeps the index inside the
    // table.
    snprintf(reply, REPLY_MAX, "> %s", p->loop_detect < 3 ? names[p->loop_detect] : "strict");
  } else if (isWord(config, "tx")) {
    // Matched as a whole word, unlike the other keys, so text that merely begins with "tx" is not
    // answered with the transmit power.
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
    // A multiplier of 0 is how the board reports here that it has none to offer.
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
    // The list ends at its first 0: {7, 9, 0} prints "7,9". At most three entries are shown, and
    // len is both the write position and the test for an empty list.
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
  // Skips "set ", again relying on the caller for those four characters.
  const char* config = command + 4;
  NodePrefs* p = _prefs;
  const char* value = nullptr;
  // matches `key` (with its trailing space) and points `value` past it
  auto is = [config, &value](const char* key) {
    // Keys are given with their trailing space, so "radio.rxgain on" cannot match "radio " and the
    // order of the branches matters less than in handleGetCmd. A key without a value matches no
    // branch and is reported as unknown. On a mismatch `value` is left alone.
    if (!startsWith(config, key)) return false;
    value = config + strlen(key);
    return true;
  };
  auto saveOK = [this, reply]() {
    // This is the class's own savePrefs(), which also switches off sub-hour advert intervals, not
    // the bare callback.
    savePrefs();
    strcpy(reply, "OK");
  };

  if (is("dutycycle ")) {
    float d = strtof(value, nullptr);
    // Text that is not a number parses as 0 and is refused here, which also keeps the division
    // below away from zero.
    if (d < 1.0f || d > 100.0f) {
      strcpy(reply, "ERROR: dutycycle must be 1-100");
    } else {
      // The airtime factor is silence per unit of sending: 25 percent gives 100 / 25 - 1 = 3, and
      // 100 percent gives 0.
      p->airtime_factor = 100.0f / d - 1.0f;
      savePrefs();
      char dc[16];
      // The reply is computed back from the stored factor through the usable limit, so it may
      // differ from the percentage asked for.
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
    // Whatever does not begin with "on" switches the feature off, with no error for other words.
    p->cad_enabled = startsWith(value, "on") ? 1 : 0;
    saveOK();
  } else if (is("agc.reset.interval ")) {
    // Integer division drops the remainder: 30 / 4 is stored as 7, and the reply reports 28 so the
    // administrator sees the effective interval.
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
    // 0 means off. The range is checked on the wide value, before narrowing to a byte, so 300 is
    // refused instead of turning into 44. Text without leading digits also reads as 0.
    if (h != 0 && (h < 3 || h > 168)) {
      strcpy(reply, "Error: interval range is 3-168 hours");
    } else {
      p->flood_advert_interval = (uint8_t)h;
      // The timer callback runs after the field is set, so that it can pick up the new interval.
      _callbacks->updateFloodAdvertTimer();
      saveOK();
    }
  } else if (is("advert.interval ")) {
    uint32_t m = parseDecimal(value);
    // The lower limit of 60 matches savePrefs(), which would switch a shorter interval off again.
    if (m != 0 && (m < 60 || m > 240)) {
      snprintf(reply, REPLY_MAX, "Error: interval range is %d-240 minutes", 60);
    } else {
      // Halved into 2-minute units, so odd values lose a minute: 61 is stored as 30, meaning 60.
      // The largest, 240, becomes 120 and fits the byte.
      p->advert_interval = (uint8_t)(m / 2);
      _callbacks->updateAdvertTimer();
      saveOK();
    }
  } else if (is("guest.password ")) {
    StrHelper::strncpy(p->guest_password, value, sizeof(p->guest_password));
    saveOK();
  } else if (is("prv.key ")) {
    uint8_t prv[PRV_KEY_SIZE];
    // The length is tested first, so only text of exactly the right size is decoded, and only a
    // fully decoded key is validated.
    if (strlen(value) == PRV_KEY_SIZE * 2 && mesh::Utils::fromHex(prv, PRV_KEY_SIZE, value) &&
        mesh::LocalIdentity::validatePrivateKey(prv)) {
      // The new identity is built apart from the running one and handed over for saving; the
      // node's current identity is not touched here, hence the reboot in the reply. The public key
      // shown belongs to the new identity.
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
    // Tested before anything is copied, so a refused name leaves the current one in place.
    if (strpbrk(value, "[]\\:,?*")) {
      strcpy(reply, "Error, bad chars");
    } else {
      StrHelper::strncpy(p->node_name, value, sizeof(p->node_name));
      saveOK();
    }
  } else if (is("repeat ")) {
    // Unlike the other switches, only "off" is looked for: any other word turns repeating on.
    p->disable_fwd = startsWith(value, "off") ? 1 : 0;
    savePrefs();
    strcpy(reply, p->disable_fwd ? "OK - repeat is now OFF" : "OK - repeat is now ON");
  } else if (is("radio.rxgain ")) {
    // The preference is stored before the radio is asked, so it stays stored even when the reply
    // says unsupported.
    p->rx_boosted_gain = startsWith(value, "on") ? 1 : 0;
    savePrefs();
    strcpy(reply, _callbacks->setRxBoostedGain(p->rx_boosted_gain != 0) ? "OK" : "Error: unsupported");
  } else if (is("radio.fem.rxgain ") || is("radio.fem.txgain ")) {
    // "radio.fem." is ten characters long, so index 10 holds the 'r' of rxgain or the 't' of
    // txgain.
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
      // Reached only once the board has accepted the change; a failed one leaves the preference as
      // it was.
      savePrefs();
      snprintf(reply, REPLY_MAX, "OK - LoRa FEM %s gain %s", which, on ? "on" : "off");
    } else {
      snprintf(reply, REPLY_MAX, "Error: failed to apply LoRa FEM %s gain", which);
    }
  } else if (is("radio ")) {
    const char* parts[4];
    // The parts point into tmp, so they must be parsed before anything else writes to that buffer.
    int n = splitArgs(value, parts, 4, ',');
    RadioParams r = RadioParams::fromParts(parts, n);
    // All four values are checked together before the first is stored, so a bad one cannot leave a
    // mixed radio setup. Missing values are 0 and fail here too.
    if (r.inRange()) {
      p->sf = r.sf;
      p->cr = r.cr;
      p->freq = r.freq;
      p->bw = r.bw;
      // Not savePrefs(): a radio change must not also switch off a stored sub-hour advert interval.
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
    // Written as a positive range test so that a NaN, for which both comparisons are false, falls
    // into the error branch.
    if (v >= 0.0f && v <= 20.0f) {
      p->rx_delay_base = v;
      saveOK();
    } else {
      strcpy(reply, "Error, must be 0-20");
    }
  } else if (is("txdelay ") || is("direct.txdelay ")) {
    // Shared by two keys; the first letter of the key, 'd' or 't', later picks the field.
    float v = strtof(value, nullptr);
    if (v >= 0.0f && v <= 2.0f) {
      (config[0] == 'd' ? p->direct_tx_delay_factor : p->tx_delay_factor) = v;
      saveOK();
    } else {
      strcpy(reply, "Error, must be 0-2");
    }
  } else if (is("flood.max.unscoped ") || is("flood.max.advert ") || is("flood.max ")) {
    int v = atoi(value);
    // Checked as an int, since a value such as 257 would become 1 once narrowed.
    if (v < 0 || v > 64) {
      strcpy(reply, "Error, max 64");
    } else {
      // `value` does not tell which of the three keys matched, so the key is tested again to
      // choose the field.
      uint8_t& field = startsWith(config, "flood.max.unscoped ") ? p->flood_max_unscoped
                       : startsWith(config, "flood.max.advert ") ? p->flood_max_advert
                                                                  : p->flood_max;
      field = (uint8_t)v;
      saveOK();
    }
  } else if (is("owner.info ")) {
    size_t i = 0;
    // '|' stands for a line break, so "a|b" is stored as two lines. Text past 119 characters is
    // dropped to leave room for the terminator.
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
      // The index in the table is the stored value, so the order of the names must agree with
      // handleGetCmd. The loop ends at the first hit.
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
    // Transmit power takes effect at once, unlike the frequency, which waits for a reboot.
    _callbacks->setTxPower(p->tx_power_dbm);
    strcpy(reply, "OK");
  } else if (sender_timestamp == 0 && is("freq ")) {
    // Local console only; from a remote sender the same text ends as an unknown key.
    p->freq = strtof(value, nullptr);
    savePrefs();
    strcpy(reply, "OK - reboot to apply");
  } else if (is("adc.multiplier ")) {
    float m = strtof(value, nullptr);
    p->adc_multiplier = m;
    // The board decides whether the factor is usable, and only an accepted one is saved. 0 is
    // accepted as a request for the board's default.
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
