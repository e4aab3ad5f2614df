#pragma once
// Helpers shared by the framework tests.
#include <fstream>
#include <sstream>
#include <string>

namespace platformtest {

// The whole content of a host file ("" when it cannot be read).
inline std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

} // namespace platformtest
