#pragma once
// One throw-away file-system root per fuzzing process, emptied before each
// input so that no file of one input is seen by the next.
#include <filesystem>
#include <string>

#include "../unit/admin/AdminFixture.h"

namespace fuzz {

inline admin_test::TempRoot& root() {
  static admin_test::TempRoot r;
  return r;
}

inline void clearRoot() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(root().dir, ec)) std::filesystem::remove_all(e.path(), ec);
}

inline void putFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  root().write(path, std::string(bytes.begin(), bytes.end()));
}

} // namespace fuzz
