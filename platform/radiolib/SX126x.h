#pragma once
// Driver of the Semtech SX126x LoRa transceivers over their SPI command set.
#include <cstddef>
#include <cstdint>

#include "LoRaTimeOnAir.h"
#include "Module.h"
#include "PhysicalLayer.h"

// Opcodes.
#define RADIOLIB_SX126X_CMD_NOP 0x00
#define RADIOLIB_SX126X_CMD_SET_SLEEP 0x84
#define RADIOLIB_SX126X_CMD_SET_STANDBY 0x80
#define RADIOLIB_SX126X_CMD_SET_FS 0xC1
#define RADIOLIB_SX126X_CMD_SET_TX 0x83
#define RADIOLIB_SX126X_CMD_SET_RX 0x82
#define RADIOLIB_SX126X_CMD_SET_CAD 0xC5
#define RADIOLIB_SX126X_CMD_SET_REGULATOR_MODE 0x96
#define RADIOLIB_SX126X_CMD_CALIBRATE 0x89
#define RADIOLIB_SX126X_CMD_CALIBRATE_IMAGE 0x98
#define RADIOLIB_SX126X_CMD_SET_PA_CONFIG 0x95
#define RADIOLIB_SX126X_CMD_SET_RX_TX_FALLBACK_MODE 0x93
#define RADIOLIB_SX126X_CMD_WRITE_REGISTER 0x0D
#define RADIOLIB_SX126X_CMD_READ_REGISTER 0x1D
#define RADIOLIB_SX126X_CMD_WRITE_BUFFER 0x0E
#define RADIOLIB_SX126X_CMD_READ_BUFFER 0x1E
#define RADIOLIB_SX126X_CMD_SET_DIO_IRQ_PARAMS 0x08
#define RADIOLIB_SX126X_CMD_GET_IRQ_STATUS 0x12
#define RADIOLIB_SX126X_CMD_CLEAR_IRQ_STATUS 0x02
#define RADIOLIB_SX126X_CMD_SET_DIO2_AS_RF_SWITCH_CTRL 0x9D
#define RADIOLIB_SX126X_CMD_SET_DIO3_AS_TCXO_CTRL 0x97
#define RADIOLIB_SX126X_CMD_SET_RF_FREQUENCY 0x86
#define RADIOLIB_SX126X_CMD_SET_PACKET_TYPE 0x8A
#define RADIOLIB_SX126X_CMD_GET_PACKET_TYPE 0x11
#define RADIOLIB_SX126X_CMD_SET_TX_PARAMS 0x8E
#define RADIOLIB_SX126X_CMD_SET_MODULATION_PARAMS 0x8B
#define RADIOLIB_SX126X_CMD_SET_PACKET_PARAMS 0x8C
#define RADIOLIB_SX126X_CMD_SET_CAD_PARAMS 0x88
#define RADIOLIB_SX126X_CMD_SET_BUFFER_BASE_ADDRESS 0x8F
#define RADIOLIB_SX126X_CMD_GET_STATUS 0xC0
#define RADIOLIB_SX126X_CMD_GET_RSSI_INST 0x15
#define RADIOLIB_SX126X_CMD_GET_RX_BUFFER_STATUS 0x13
#define RADIOLIB_SX126X_CMD_GET_PACKET_STATUS 0x14
#define RADIOLIB_SX126X_CMD_GET_DEVICE_ERRORS 0x17
#define RADIOLIB_SX126X_CMD_CLEAR_DEVICE_ERRORS 0x07

// Registers.
#define RADIOLIB_SX126X_REG_SYNC_WORD_MSB 0x0740
#define RADIOLIB_SX126X_REG_SYNC_WORD_LSB 0x0741
#define RADIOLIB_SX126X_REG_RANDOM_NUMBER_0 0x0819
#define RADIOLIB_SX126X_REG_RX_GAIN 0x08AC
#define RADIOLIB_SX126X_REG_OCP_CONFIGURATION 0x08E7
// Retention list: count, then register addresses kept in warm sleep.
#define RADIOLIB_SX126X_REG_RX_GAIN_RETENTION_0 0x029F

// IRQ bits of the chip.
#define RADIOLIB_SX126X_IRQ_TX_DONE 0x0001
#define RADIOLIB_SX126X_IRQ_RX_DONE 0x0002
#define RADIOLIB_SX126X_IRQ_PREAMBLE_DETECTED 0x0004
#define RADIOLIB_SX126X_IRQ_SYNC_WORD_VALID 0x0008
#define RADIOLIB_SX126X_IRQ_HEADER_VALID 0x0010
#define RADIOLIB_SX126X_IRQ_HEADER_ERR 0x0020
#define RADIOLIB_SX126X_IRQ_CRC_ERR 0x0040
#define RADIOLIB_SX126X_IRQ_CAD_DONE 0x0080
#define RADIOLIB_SX126X_IRQ_CAD_DETECTED 0x0100
#define RADIOLIB_SX126X_IRQ_TIMEOUT 0x0200
#define RADIOLIB_SX126X_IRQ_ALL 0x43FF
#define RADIOLIB_SX126X_IRQ_NONE 0x0000

// Parameter values.
#define RADIOLIB_SX126X_STANDBY_RC 0x00
#define RADIOLIB_SX126X_STANDBY_XOSC 0x01
#define RADIOLIB_SX126X_SLEEP_START_WARM 0x04
#define RADIOLIB_SX126X_SLEEP_START_COLD 0x00
#define RADIOLIB_SX126X_PACKET_TYPE_GFSK 0x00
#define RADIOLIB_SX126X_PACKET_TYPE_LORA 0x01
#define RADIOLIB_SX126X_REGULATOR_LDO 0x00
#define RADIOLIB_SX126X_REGULATOR_DC_DC 0x01
#define RADIOLIB_SX126X_CALIBRATE_ALL 0x7F
#define RADIOLIB_SX126X_RX_TIMEOUT_INF 0xFFFFFF
#define RADIOLIB_SX126X_TX_TIMEOUT_NONE 0x000000
#define RADIOLIB_SX126X_LORA_HEADER_EXPLICIT 0x00
#define RADIOLIB_SX126X_LORA_HEADER_IMPLICIT 0x01
#define RADIOLIB_SX126X_LORA_CRC_OFF 0x00
#define RADIOLIB_SX126X_LORA_CRC_ON 0x01
#define RADIOLIB_SX126X_LORA_IQ_STANDARD 0x00
#define RADIOLIB_SX126X_PA_RAMP_200U 0x04
#define RADIOLIB_SX126X_CAD_ON_2_SYMB 0x01
#define RADIOLIB_SX126X_CAD_ON_4_SYMB 0x02
#define RADIOLIB_SX126X_CAD_GOTO_STDBY 0x00
#define RADIOLIB_SX126X_RX_GAIN_BOOSTED 0x96
#define RADIOLIB_SX126X_RX_GAIN_POWER_SAVING 0x94
// Device errors (GetDeviceErrors).
#define RADIOLIB_SX126X_XOSC_START_ERR 0x0020
#define RADIOLIB_SX126X_CALIB_ERRS 0x003F

// Chip modes in bits 6:4 of the status byte.
#define RADIOLIB_SX126X_STATUS_MODE_STDBY_RC 0x2
#define RADIOLIB_SX126X_STATUS_MODE_STDBY_XOSC 0x3
#define RADIOLIB_SX126X_STATUS_MODE_FS 0x4
#define RADIOLIB_SX126X_STATUS_MODE_RX 0x5
#define RADIOLIB_SX126X_STATUS_MODE_TX 0x6

class SX126x : public PhysicalLayer {
public:
  explicit SX126x(Module* mod);

  Module* getMod() { return _mod; }

  // Resets the chip, checks that it answers, sets up the TCXO (voltage 0:
  // none fitted), calibrates, selects LoRa and applies these settings.
  int16_t begin(uint8_t cr, uint8_t syncWord, uint16_t preambleLength, float tcxoVoltage, bool useRegulatorLDO);

  // Pulses the reset line and waits until the chip reports standby.
  int16_t reset(bool verify = true);

  // Modes.
  int16_t standby() override;
  // `wakeup` first pulls chip select low, which wakes a sleeping chip.
  int16_t standby(uint8_t mode, bool wakeup = true);
  int16_t sleep() override;
  int16_t sleep(bool retainConfig);

  // Transmission and reception.
  int16_t startTransmit(const uint8_t* data, size_t len, uint8_t addr = 0) override;
  int16_t finishTransmit() override;
  int16_t startReceive() override;
  // `timeout` in units of 15.625 us (0xFFFFFF: continuous); `irqFlags` the
  // events to latch and `irqMask` those that drive DIO1, both in the
  // library's numbering; `len` the payload length for an implicit header.
  int16_t startReceive(uint32_t timeout, RadioLibIrqFlags_t irqFlags, RadioLibIrqFlags_t irqMask, size_t len);
  int16_t readData(uint8_t* data, size_t len) override;
  size_t getPacketLength(bool update = true) override;
  int16_t scanChannel() override;
  int16_t startChannelScan();
  int16_t getChannelScanResult();

  // Settings.
  int16_t setFrequency(float freq) override;
  int16_t setBandwidth(float bw);
  int16_t setSpreadingFactor(uint8_t sf);
  // `cr` the denominator 5..8 of the coding rate.
  int16_t setCodingRate(uint8_t cr, bool longInterleave = false);
  int16_t setSyncWord(uint8_t syncWord, uint8_t controlBits = 0x44);
  int16_t setPreambleLength(size_t len) override;
  // LoRa has a fixed CRC: `len` 0 switches it off, anything else on.
  int16_t setCRC(uint8_t len, uint16_t initial = 0x1D0F, uint16_t polynomial = 0x1021, bool inverted = true);
  int16_t setCurrentLimit(float currentLimit);
  float getCurrentLimit();
  int16_t setDio2AsRfSwitch(bool enable = true);
  int16_t setTCXO(float voltage, uint32_t delayMicros = 5000);
  int16_t setRegulatorLDO();
  int16_t setRegulatorDCDC();
  int16_t setRxBoostedGainMode(bool rxbgm, bool persist = true);
  int16_t forceLDRO(bool enable);
  int16_t autoLDRO();
  int16_t calibrateImage(float freq);

  float getFrequency() const { return _freqMHz; }
  float getBandwidth() const { return (float)_bwKhz; }
  uint8_t getSpreadingFactor() const { return _sf; }
  uint8_t getCodingRate() const { return _crDen; }
  uint16_t getPreambleLength() const { return _preambleLength; }
  bool getLdro() const { return _ldro; }

  // Chip status.
  uint8_t getStatus();
  uint16_t getIrqFlags();
  int16_t clearIrqFlags(uint16_t mask);
  uint16_t getDeviceErrors();
  int16_t clearDeviceErrors();
  float getRSSI() override;
  // `packet` false: the instantaneous RSSI of the channel.
  float getRSSI(bool packet);
  float getSNR() override;
  float getSignalRSSI();

  uint32_t getTimeOnAir(size_t len) override;
  LoRaFrameShape frameShape() const;

  void setDio1Action(void (*func)(void));
  void clearDio1Action();
  void setPacketReceivedAction(void (*func)(void)) override;
  void clearPacketReceivedAction() override;

  uint32_t randomBits() override;

  int16_t readRegister(uint16_t addr, uint8_t* data, size_t len);
  int16_t writeRegister(uint16_t addr, const uint8_t* data, size_t len);
  int16_t readBuffer(uint8_t* data, size_t len, uint8_t offset);
  int16_t writeBuffer(const uint8_t* data, size_t len, uint8_t offset);

  // The chip's IRQ bits for a mask in the library's numbering.
  static uint16_t mapIrqFlags(RadioLibIrqFlags_t flags);

protected:
  int16_t setStandbyCmd(uint8_t mode, bool waitForGpio);
  int16_t setTx(uint32_t timeout);
  int16_t setRx(uint32_t timeout);
  int16_t setCad();
  int16_t setCadParams();
  int16_t setPacketType(uint8_t type);
  int16_t setBufferBaseAddress(uint8_t txBase, uint8_t rxBase);
  int16_t setRegulatorMode(uint8_t mode);
  int16_t calibrate(uint8_t blocks);
  int16_t setModulationParams();
  int16_t setPacketParams(uint8_t payloadLen);
  int16_t setDioIrqParams(uint16_t irqMask, uint16_t dio1Mask, uint16_t dio2Mask = 0, uint16_t dio3Mask = 0);
  int16_t setRfFrequency(float freq);
  int16_t setPaConfig(uint8_t paDutyCycle, uint8_t hpMax, uint8_t deviceSel, uint8_t paLut = 0x01);
  int16_t setTxParams(int8_t power, uint8_t rampTime);
  int16_t getRxBufferStatus(uint8_t& len, uint8_t& start);
  int16_t getPacketStatus(uint8_t& rssiPkt, int8_t& snrPkt, uint8_t& signalRssiPkt);
  int16_t command(uint8_t opcode, const uint8_t* params, size_t len, bool waitForGpio = true, bool verify = true);

  // Output power limits of the concrete chip.
  virtual int16_t checkOutputPower(int8_t power) = 0;

  Module* _mod;

  float _freqMHz = 0.0f;
  float _imageCalFreqMHz = 0.0f;
  double _bwKhz = 125.0;
  uint8_t _bwCode = 0x04;
  uint8_t _sf = 9;
  uint8_t _crDen = 7;
  bool _ldro = false;
  int8_t _ldroForced = -1; // -1: chosen from the symbol time
  uint16_t _preambleLength = 8;
  uint8_t _headerType = RADIOLIB_SX126X_LORA_HEADER_EXPLICIT;
  uint8_t _crcType = RADIOLIB_SX126X_LORA_CRC_ON;
  uint8_t _invertIQ = RADIOLIB_SX126X_LORA_IQ_STANDARD;
  uint8_t _payloadLen = 0xFF; // as last sent in SetPacketParams
  uint8_t _implicitLen = 0xFF;
  uint8_t _txBase = 0;
  uint8_t _rxLen = 0;
  uint8_t _rxStart = 0;
  float _tcxoVoltage = 0.0f;
};
