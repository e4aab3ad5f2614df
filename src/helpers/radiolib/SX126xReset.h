#pragma once
// Re-initialises an SX126x receiver chain (sleep, wake, full calibration)
// and restores the given boosted-gain setting.
#include <SX126x.h>

void sx126xResetAGC(SX126x& radio, bool rxBoostGain);
