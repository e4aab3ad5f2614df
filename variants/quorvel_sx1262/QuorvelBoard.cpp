/*
 * Adds three lines to the host board's banner, for firmware, station and radio, reading the
 * environment afresh on each call and printing a substitute text for a missing value.
 */
#include "QuorvelBoard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

const char* envOr(const char* name, const char* fallback) {
  const char* v = getenv(name);
  return (v && *v) ? v : fallback;
}

void QuorvelBoard::printBanner() {
  PortduinoBoard::printBanner();
  printf("firmware: %s\n", envOr("TESSRA_SIM_FIRMWARE", "(unpackaged)"));
  printf("node: %s at %s, ether %s\n", envOr("QUORVEL_NODE_ID", "?"), envOr("QUORVEL_BIND_ADDR", "?"),
         envOr("QUORVEL_ETHER", "?"));
  const char* json = getenv("QUORVEL_BOARD");
  // The fields stay in named strings because the last printf takes pointers into them, which must
  // remain valid until it returns.
  std::string chip = boardField(json, "chip");
  std::string max_dbm = boardField(json, "max_dbm");
  std::string fem = boardField(json, "fem_part");
  printf("radio: %s, max %s dBm at the connector, front end %s\n", chip.empty() ? "sx1262" : chip.c_str(),
         max_dbm.empty() ? "?" : max_dbm.c_str(), fem.empty() ? "none" : fem.c_str());
}
