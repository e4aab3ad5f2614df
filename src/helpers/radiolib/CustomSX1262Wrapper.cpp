/*
 * Answers the base class's chip-specific calls from the SX1262, and keeps the modem's reception
 * time limits in step with its radio settings.
 */
#include "CustomSX1262Wrapper.h"

#include "SX126xReset.h"

float CustomSX1262Wrapper::packetScore(float snr, int packet_len) {
  return packetScoreInt(snr, modem().getSpreadingFactor(), packet_len);
}

float CustomSX1262Wrapper::getLastRSSI() const { return modem().getRSSI(true); }
float CustomSX1262Wrapper::getLastSNR() const { return modem().getSNR(); }
bool CustomSX1262Wrapper::isReceivingPacket() { return modem().isReceiving(); }

// The gain setting is read as an argument, before the reset puts the chip to sleep and
// recalibrates it.
void CustomSX1262Wrapper::doResetAGC() { sx126xResetAGC(modem(), modem().getRxBoostedGainMode()); }

void CustomSX1262Wrapper::powerOff() { modem().sleep(false); }

void CustomSX1262Wrapper::setParams(float freq, float bw, uint8_t sf, uint8_t cr) {
  CustomSX1262& m = modem();
  m.setFrequency(freq);
  m.setSpreadingFactor(sf);
  m.setBandwidth(bw);
  m.setCodingRate(cr, false);
  updatePreamble(sf);
  // Must follow the setters above: the calculation asks the modem for its time on air, which
  // depends on the settings and preamble just applied. Stale limits would cut slow packets short
  // in isReceiving.
  PacketMillis pm = calcMaxPacketMillis(sf, bw, cr, preambleLengthForSF(sf));
  m.setPreambleMillis(pm.preambleMillis);
  m.setMaxPayloadMillis(pm.payloadMillis);
}

float CustomSX1262Wrapper::getCurrentRSSI() { return modem().getRSSI(false); }
uint8_t CustomSX1262Wrapper::getSpreadingFactor() const { return modem().getSpreadingFactor(); }

bool CustomSX1262Wrapper::setRxBoostedGainMode(bool enable) {
  return modem().setRxBoostedGainMode(enable, true) == RADIOLIB_ERR_NONE;
}

bool CustomSX1262Wrapper::getRxBoostedGainMode() const { return modem().getRxBoostedGainMode(); }
