#pragma once
// The one reader of the board description (QUORVEL_BOARD, a flat JSON
// object): the simulated chip takes its power cap from it and the node's
// banner shows it, so both must read a field alike. Header-only, as the chip
// library links nothing of the node.
#include <string>

// The value of the quoted key's field, found by text search (not a JSON
// parser); "" when absent, malformed or json is null. Only spaces are skipped
// after the colon; a quoted value ends at the next quote (no escapes); an
// unquoted one at ',' or '}' or the end, trailing spaces removed.
inline std::string boardField(const char* json, const char* key) {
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
