#include "QuorvelBoard.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

std::string boardField(const char* json, const char* key) {
  if (!json || !key) return "";
  std::string text(json);
  std::string quoted = std::string("\"") + key + "\"";
  size_t at = text.find(quoted);
  if (at == std::string::npos) return "";
  size_t colon = text.find(':', at + quoted.size());
  if (colon == std::string::npos) return "";
  size_t p = colon + 1;
  while (p < text.size() && text[p] == ' ') p++;
  if (p < text.size() && text[p] == '"') {
    size_t close = text.find('"', p + 1);
    if (close == std::string::npos) return "";
    return text.substr(p + 1, close - p - 1);
  }
  size_t end = text.find_first_of(",}", p);
  if (end == std::string::npos) end = text.size();
  while (end > p && text[end - 1] == ' ') end--;
  return text.substr(p, end - p);
}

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
  std::string chip = boardField(json, "chip");
  std::string max_dbm = boardField(json, "max_dbm");
  std::string fem = boardField(json, "fem_part");
  printf("radio: %s, max %s dBm at the connector, front end %s\n", chip.empty() ? "sx1262" : chip.c_str(),
         max_dbm.empty() ? "?" : max_dbm.c_str(), fem.empty() ? "none" : fem.c_str());
}
