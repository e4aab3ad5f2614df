/*
 * Binds the shared receive and transmit flow to one chip: the base class runs the sequence and
 * calls these overrides for signal readings, settings and resets.
 */
#pragma once
// The mesh radio for the node's SX1262.
#include "CustomSX1262.h"
#include "RadioLibWrappers.h"

class CustomSX1262Wrapper : public RadioLibWrapper {
public:
  CustomSX1262Wrapper(CustomSX1262& radio, mesh::MainBoard& board) : RadioLibWrapper(radio, board) {}

  float packetScore(float snr, int packet_len) override;
  float getLastRSSI() const override;
  float getLastSNR() const override;
  bool isReceivingPacket() override;
  void doResetAGC() override;
  void powerOff() override;
  void setParams(float freq, float bw, uint8_t sf, uint8_t cr) override;
  float getCurrentRSSI() override;
  uint8_t getSpreadingFactor() const override;
  bool setRxBoostedGainMode(bool enable) override;
  bool getRxBoostedGainMode() const override;

private:
  // The constructor accepts only a CustomSX1262, which is what makes this unchecked downcast
  // valid.
  CustomSX1262& modem() const { return *static_cast<CustomSX1262*>(_radio); }
};
