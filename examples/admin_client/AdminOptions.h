#pragma once
// The command line of tessra-admin. Passwords are never taken from it.
#include <cstdint>
#include <string>

namespace admin {

struct AdminOptions {
  std::string action;
  std::string command;      // the text of "cmd"
  std::string repeater;     // lower-case hex: a full key or a prefix
  std::string state_dir;    // empty: the default under HOME
  std::string password_file;
  bool key_only = false;
  bool help = false;

  // Radio settings; the node's preference defaults unless given.
  float freq = 0, bw = 0;
  uint8_t sf = 0, cr = 0;
  int8_t tx_power = 0;
  bool rx_boosted_gain = true;
  uint8_t hash_size = 1;

  unsigned long timeout_ms = 60000;
  unsigned long listen_ms = 30000;

  std::string ether; // host:port; empty: QUORVEL_ETHER
  long station = -1; // -1: QUORVEL_NODE_ID, else one made from the key

  // neighbours
  uint8_t count = 255;
  uint16_t offset = 0;
  uint8_t order = 0;
  uint8_t prefix_len = 6;
};

// Fills `opts`; false with a message in `err` on anything it does not accept.
bool parseAdminOptions(int argc, char** argv, AdminOptions& opts, std::string& err);

// Whether the action talks to a repeater after logging in.
bool actionNeedsLogin(const std::string& action);

extern const char* const ADMIN_USAGE;

} // namespace admin
