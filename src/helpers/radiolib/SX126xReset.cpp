/*
 * Calibrates all blocks from RC standby, then recalibrates the image and reapplies the switch and
 * gain settings.
 */
#include "SX126xReset.h"

void sx126xResetAGC(SX126x& radio, bool rxBoostGain) {
  Module* mod = radio.getMod();
  ArduinoHal* hal = mod->hal;
  radio.sleep(true);
  radio.standby(RADIOLIB_SX126X_STANDBY_RC, true);
  uint8_t blocks = RADIOLIB_SX126X_CALIBRATE_ALL;
  mod->SPIwriteStream(RADIOLIB_SX126X_CMD_CALIBRATE, &blocks, 1, true, false);
  hal->delay(5);
  unsigned long start = hal->millis();
  while (hal->digitalRead(mod->getGpio()) == hal->GpioLevelHigh) {
    // The pin stays high while the chip is busy; the limit keeps a stuck pin from hanging the
    // caller.
    if (hal->millis() - start > 50) break;
    hal->yield();
  }
  radio.calibrateImage(radio.getFrequency());
  radio.setDio2AsRfSwitch(true);
  radio.setRxBoostedGainMode(rxBoostGain, true);
}
