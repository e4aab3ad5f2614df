#pragma once
// Every persisted node setting, and how it is laid out in "/prefs.json".
#include <stdint.h>

#include "ConfigSerializer.h"

class NodePrefs : public ConfigSerializer {
public:
  // A braced group of the file; its members live in the owning NodePrefs.
  class Section : public ConfigSerializer {
  public:
    explicit Section(NodePrefs* parent) : _parent(parent) {}
    NodePrefs* _parent;
  };
  struct RadioPrefs : Section {
    using Section::Section;
    void structure() override;
  };
  struct BridgePrefs : Section {
    using Section::Section;
    void structure() override;
  };
  struct GPSPrefs : Section {
    using Section::Section;
    void structure() override;
  };
  struct PowerPrefs : Section {
    using Section::Section;
    void structure() override;
  };
  struct RepeatPrefs : Section {
    using Section::Section;
    void structure() override;
  };
  struct RoomPrefs : Section {
    using Section::Section;
    void structure() override;
  };

  float airtime_factor;
  char node_name[32];
  double node_lat;
  double node_lon;
  char password[16];
  float freq;
  int8_t tx_power_dbm;
  uint8_t disable_fwd;
  uint8_t advert_interval;       // units of 2 minutes, 0 = off
  uint8_t flood_advert_interval; // hours, 0 = off
  float rx_delay_base;
  float tx_delay_factor;
  char guest_password[16];
  float direct_tx_delay_factor;
  uint32_t guard;
  uint8_t sf;
  uint8_t cr;
  uint8_t allow_read_only;
  uint8_t multi_acks;
  float bw;
  uint8_t flood_max;
  uint8_t flood_max_unscoped;
  uint8_t flood_max_advert;
  uint8_t interference_threshold;
  uint8_t agc_reset_interval; // units of 4 seconds
  uint8_t bridge_enabled;
  uint16_t bridge_delay;
  uint8_t bridge_pkt_src;
  uint32_t bridge_baud;
  uint8_t bridge_channel;
  char bridge_secret[16];
  uint8_t powersaving_enabled;
  uint8_t gps_enabled;
  uint32_t gps_interval;
  uint8_t advert_loc_policy;
  uint32_t discovery_mod_timestamp;
  float adc_multiplier;
  char owner_info[120];
  uint8_t rx_boosted_gain;
  uint8_t radio_fem_rxgain;
  uint8_t radio_fem_txgain;
  uint8_t path_hash_mode;
  uint8_t loop_detect;
  uint8_t cad_enabled;
  uint8_t extra_sf[4];

  RadioPrefs radio;
  BridgePrefs bridge;
  GPSPrefs gps;
  PowerPrefs power;
  RepeatPrefs repeat;
  RoomPrefs room;

  // Everything zero or empty; the node then stores its defaults (setDefaults).
  NodePrefs();
  // The sections point back at their owner, so a copy would write into the original.
  NodePrefs(const NodePrefs&) = delete;
  NodePrefs& operator=(const NodePrefs&) = delete;

  // The values a node starts with before its file is read.
  void setDefaults();

  void structure() override;
};
