/*
 * Prints the start-up banner to stdout, passes idle time to tvask_idle and ends the process on
 * reboot.
 */
#include "PortduinoBoard.h"

#include <unistd.h>

#include <cstdio>

#include "PortduinoMeshFS.h"
#include "build_info.h"
#include "idle.h"

void PortduinoBoard::reboot() {
  fflush(nullptr);
  // Skips exit handlers and static destructors, and flushes no stdio buffers itself, so the fflush
  // must come first.
  _exit(0);
}

void PortduinoBoard::idle(uint32_t max_ms) { tvask_idle(max_ms); }

void PortduinoBoard::begin() {
  printBanner();
  fflush(stdout);
}

void PortduinoBoard::printBanner() {
  const char* root = MeshFS.root();
  printf("Tessra: %s\n", build_info::firmwareVersion());
  printf("commit: %s\n", build_info::revision());
  printf("built: %s\n", build_info::builtAt());
  printf("board: %s\n", getManufacturerName());
  // Passing a null root to %s would be undefined behaviour.
  printf("filesystem: %s\n", root ? root : "(none)");
}
