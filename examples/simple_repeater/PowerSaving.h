#pragma once
// The main loop's power-saving step, apart from the program so it can be
// driven with a fake board and clock.
#include <Tessra.h>

// Uptime before the first power-saving sleep.
constexpr unsigned long POWERSAVING_FIRSTSLEEP_SECS = 120;

// With power saving on and nothing queued to send, sleeps the board for 30 s
// once the uptime limit has passed. Asking the dispatcher registers the limit
// as a due time while it lies ahead, so the idle wait ends for it.
template <typename Node> void powerSavingStep(Node& node, mesh::MainBoard& board) {
  if (node.getNodePrefs()->powersaving_enabled && !node.hasPendingWork() &&
      node.millisHasNowPassed(POWERSAVING_FIRSTSLEEP_SECS * 1000)) {
    board.sleep(30);
  }
}
