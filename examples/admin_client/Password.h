#pragma once
// Where the login password comes from: the environment variable
// TESSRA_ADMIN_PASSWORD (wiped from the environment once read), the first
// line of a file, or a prompt on the controlling terminal. Never from the
// command line, and never echoed, printed or logged.
#include <cstddef>
#include <string>

namespace admin {

// Holds the text and wipes it when done.
class Password {
public:
  Password() = default;
  ~Password() { wipe(); }
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;

  const char* c_str() const { return _text; }
  void wipe();
  // Copies at most n bytes; false when too long or holding control bytes.
  bool set(const char* text, size_t n);

private:
  char _text[64] = {};
};

extern const char* const PASSWORD_ENV;

// False with a message when there is no usable password. The environment
// variable is wiped whichever source is used.
bool readPassword(const std::string& file, Password& out, std::string& err);

// Wipes the environment variable (in place, so /proc/<pid>/environ does not
// show it either) when a run does not need it.
void forgetPasswordEnv();

} // namespace admin
