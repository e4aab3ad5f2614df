#include <cstdarg>
#include <cstdio>

#include "Arduino.h"

void portduinoLog(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  // One line at a time even when threads log together.
  flockfile(stdout);
  fputs(buf, stdout);
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
}
