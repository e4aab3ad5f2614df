/*
 * Moves the settings between NodePrefs and the file system. Ordinary loads and saves use the text
 * format, while loadLegacy() copies a packed binary record field by field and then forces values
 * into range. load() picks the source and saves a converted record at once, so when that save
 * succeeds later starts take the text file.
 */
#include "PrefsFile.h"

#include "AtomicFile.h"
#include "NodePrefs.h"
#include "RadioParams.h"
#include "portduino/PortduinoMeshFS.h"

namespace {

// The three arguments must agree on one type for T to be deduced, hence the casts on literal
// limits at the calls.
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

} // namespace

// The presence of PATH alone decides: while it exists the legacy record is not looked at, even if
// PATH cannot be opened.
void PrefsFile::load(PortduinoMeshFS& fs, NodePrefs& prefs) {
  if (fs.exists(PATH)) {
    File f = fs.open(PATH, "r");
    if (f) {
      prefs.loadSerial(f);
      f.close();
    }
  } else if (fs.exists(LEGACY_PATH)) {
    loadLegacy(fs, LEGACY_PATH, prefs);
    // Converted as read: the interpreter's advert-interval reduction is a
    // rule for changes made now, not for the values the old node ran with.
    save(fs, prefs);
  }
}

bool PrefsFile::save(PortduinoMeshFS& fs, NodePrefs& prefs) {
  AtomicFile af(fs, PATH);
  if (!af.open()) return false;
  if (!prefs.saveSerial(af)) return false; // the previous file stays
  return af.commit();
}

void PrefsFile::loadLegacy(PortduinoMeshFS& fs, const char* filename, NodePrefs& prefs) {
  File f = fs.open(filename, "r");
  if (!f) return;
  NodePrefs* p = &prefs;
  uint8_t skip[4];
  auto rd = [&f](void* field, size_t size) { f.read((uint8_t*)field, size); };
  // The order and sizes of these reads are the record's layout, 295 bytes without alignment
  // padding: bridge_baud, for one, starts at byte 131. The gaps have to be read into `skip`, or
  // the fields after them would shift.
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
  f.close();

  // A stored text may fill its whole array, so the last byte is given up for the terminator: a
  // 32-character name keeps 31.
  p->node_name[sizeof(p->node_name) - 1] = 0;
  p->password[sizeof(p->password) - 1] = 0;
  p->guest_password[sizeof(p->guest_password) - 1] = 0;
  p->bridge_secret[sizeof(p->bridge_secret) - 1] = 0;
  p->owner_info[sizeof(p->owner_info) - 1] = 0;

  clampTo(p->rx_delay_base, 0.0f, 20.0f);
  clampTo(p->tx_delay_factor, 0.0f, 2.0f);
  clampTo(p->direct_tx_delay_factor, 0.0f, 2.0f);
  clampTo(p->airtime_factor, 0.0f, 9.0f);
  clampTo(p->freq, RadioParams::FREQ_MIN_MHZ, RadioParams::FREQ_MAX_MHZ);
  clampTo(p->bw, 7.8f, RadioParams::BW_MAX_KHZ); // the narrowest LoRa bandwidth, not the commands' 7
  clampTo(p->sf, RadioParams::SF_MIN, RadioParams::SF_MAX);
  clampTo(p->cr, RadioParams::CR_MIN, RadioParams::CR_MAX);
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
  // The record has no byte for this one, so it is the value from before the load that gets
  // normalised.
  toFlag(p->radio_fem_txgain);
  toFlag(p->cad_enabled);
}
