/*
 * Holds the node's settings, gives them starting values and names their keys in the file. The
 * values sit flat in NodePrefs; the section objects store none of them and reach them through
 * _parent, so the grouping in the file does not depend on the layout in memory. The constructor
 * only clears, setDefaults() fills in, and a later load overwrites just the members whose keys
 * occur, so defaults have to be set before loading.
 */
#include "NodePrefs.h"

#include <string.h>

#include "TxtDataHelpers.h"

// Build settings given to this unit alone (see cmake/AdminDefaults.cmake); never empty.
#ifndef TESSRA_DEFAULT_ADMIN_PASSWORD
#error "TESSRA_DEFAULT_ADMIN_PASSWORD must be defined by the build"
#endif
#ifndef TESSRA_DEFAULT_BRIDGE_SECRET
#error "TESSRA_DEFAULT_BRIDGE_SECRET must be defined by the build"
#endif

// Section does no more than store the pointer it is given, so `this` can be handed over before the
// object is complete.
NodePrefs::NodePrefs()
    : airtime_factor(0), node_lat(0), node_lon(0), freq(0), tx_power_dbm(0), disable_fwd(0),
      advert_interval(0), flood_advert_interval(0), rx_delay_base(0), tx_delay_factor(0),
      direct_tx_delay_factor(0), guard(0), sf(0), cr(0), allow_read_only(0), multi_acks(0), bw(0),
      flood_max(0), flood_max_unscoped(0), flood_max_advert(0), interference_threshold(0),
      agc_reset_interval(0), bridge_enabled(0), bridge_delay(0), bridge_pkt_src(0), bridge_baud(0),
      bridge_channel(0), powersaving_enabled(0), gps_enabled(0), gps_interval(0), advert_loc_policy(0),
      discovery_mod_timestamp(0), adc_multiplier(0), rx_boosted_gain(0), radio_fem_rxgain(0),
      radio_fem_txgain(0), path_hash_mode(0), loop_detect(0), cad_enabled(0), radio(this), bridge(this),
      gps(this), power(this), repeat(this), room(this) {
  node_name[0] = 0;
  password[0] = 0;
  guest_password[0] = 0;
  bridge_secret[0] = 0;
  owner_info[0] = 0;
  memset(extra_sf, 0, sizeof(extra_sf));
}

void NodePrefs::setDefaults() {
  airtime_factor = 1.0f;
  StrHelper::strncpy(node_name, "Repeater", sizeof(node_name));
  node_lat = 0;
  node_lon = 0;
  StrHelper::strncpy(password, TESSRA_DEFAULT_ADMIN_PASSWORD, sizeof(password));
  freq = 869.618f;
  tx_power_dbm = 22;
  disable_fwd = 0;
  // Counted in units of 2 minutes, so this is one advert every 2 minutes; the next value is in
  // hours.
  advert_interval = 1;
  flood_advert_interval = 47;
  rx_delay_base = 0.0f;
  tx_delay_factor = 0.5f;
  guest_password[0] = 0;
  direct_tx_delay_factor = 0.3f;
  sf = 8;
  cr = 5;
  allow_read_only = 0;
  multi_acks = 0;
  bw = 62.5f;
  flood_max = 64;
  flood_max_unscoped = 64;
  flood_max_advert = 8;
  interference_threshold = 0;
  agc_reset_interval = 0;
  bridge_enabled = 1;
  bridge_delay = 500;
  bridge_pkt_src = 0;
  bridge_baud = 115200;
  bridge_channel = 1;
  StrHelper::strncpy(bridge_secret, TESSRA_DEFAULT_BRIDGE_SECRET, sizeof(bridge_secret));
  powersaving_enabled = 0;
  gps_enabled = 0;
  gps_interval = 0;
  advert_loc_policy = 2;
  discovery_mod_timestamp = 0;
  adc_multiplier = 0.0f;
  owner_info[0] = 0;
  rx_boosted_gain = 1;
  radio_fem_rxgain = 1;
  radio_fem_txgain = 0;
  path_hash_mode = 0;
  loop_detect = 0;
  cad_enabled = 0;
}

// The keys are the file format: after a rename, a value under the old key is ignored and the
// member keeps what it had. The order matters only for writing. A key may have at most 15
// characters, and a text must stay within the reader's 127; owner_info, with 119 and its
// terminator, does.
void NodePrefs::structure() {
  def("name", node_name, sizeof(node_name));
  def("pass", password, sizeof(password));
  def("guest", guest_password, sizeof(guest_password));
  def("owner", owner_info, sizeof(owner_info));
  def("adv_int", advert_interval);
  def("f_adv_int", flood_advert_interval);
  def("lat", node_lat);
  def("lon", node_lon);
  def("radio", radio);
  def("bridge", bridge);
  def("gps", gps);
  def("repeat", repeat);
  def("room", room);
  def("power", power);
}

// These def() calls work on the section's own serializer state, one key level below
// NodePrefs::structure(), while the values belong to the parent.
void NodePrefs::RadioPrefs::structure() {
  NodePrefs* p = _parent;
  def("freq", p->freq);
  def("bw", p->bw);
  def("sf", p->sf);
  def("cr", p->cr);
  def("cad", p->cad_enabled);
  def("int_thr", p->interference_threshold);
  def("rxgain", p->rx_boosted_gain);
  def("fem_rxgain", p->radio_fem_rxgain);
  def("fem_txgain", p->radio_fem_txgain);
  def("tx", p->tx_power_dbm);
  def("af", p->airtime_factor);
  def("rxdelay", p->rx_delay_base);
  def("f_txdelay", p->tx_delay_factor);
  def("d_txdelay", p->direct_tx_delay_factor);
  def("agc_int", p->agc_reset_interval);
  def("hash_mode", p->path_hash_mode);
  def("multi_ack", p->multi_acks);
}

void NodePrefs::BridgePrefs::structure() {
  NodePrefs* p = _parent;
  // The GPS section uses "en" as well. The two stay apart because a section is entered only when
  // the key one level up matches.
  def("en", p->bridge_enabled);
  def("delay", p->bridge_delay);
  def("src", p->bridge_pkt_src);
  def("baud", p->bridge_baud);
  def("ch", p->bridge_channel);
  def("secret", p->bridge_secret, sizeof(p->bridge_secret));
}

void NodePrefs::GPSPrefs::structure() {
  NodePrefs* p = _parent;
  def("en", p->gps_enabled);
  def("int", p->gps_interval);
  def("adv_loc", p->advert_loc_policy);
}

void NodePrefs::RepeatPrefs::structure() {
  NodePrefs* p = _parent;
  def("disable", p->disable_fwd);
  def("f_max", p->flood_max);
  def("f_max_uns", p->flood_max_unscoped);
  def("f_max_adv", p->flood_max_advert);
  def("loop", p->loop_detect);
}

void NodePrefs::RoomPrefs::structure() { def("rd_only", _parent->allow_read_only); }

void NodePrefs::PowerPrefs::structure() {
  NodePrefs* p = _parent;
  def("adc_mult", p->adc_multiplier);
  def("pwr_sav_en", p->powersaving_enabled);
}
