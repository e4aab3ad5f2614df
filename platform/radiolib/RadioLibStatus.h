#pragma once
// Status codes of the radio driver library. Every operation that can fail
// returns one of these as int16_t; 0 is success, everything else is negative.
#include <cstdint>

#define RADIOLIB_ERR_NONE 0
#define RADIOLIB_ERR_UNKNOWN (-1)
// No chip answered the start-up handshake (it never reported a standby mode).
#define RADIOLIB_ERR_CHIP_NOT_FOUND (-2)
#define RADIOLIB_ERR_PACKET_TOO_LONG (-4)
#define RADIOLIB_ERR_TX_TIMEOUT (-5)
#define RADIOLIB_ERR_RX_TIMEOUT (-6)
#define RADIOLIB_ERR_CRC_MISMATCH (-7)
#define RADIOLIB_ERR_INVALID_BANDWIDTH (-8)
#define RADIOLIB_ERR_INVALID_SPREADING_FACTOR (-9)
#define RADIOLIB_ERR_INVALID_CODING_RATE (-10)
#define RADIOLIB_ERR_INVALID_FREQUENCY (-12)
#define RADIOLIB_ERR_INVALID_OUTPUT_POWER (-13)
// Channel activity detection saw LoRa activity.
#define RADIOLIB_LORA_DETECTED (-14)
// Channel activity detection saw nothing.
#define RADIOLIB_CHANNEL_FREE (-15)
#define RADIOLIB_ERR_INVALID_CURRENT_LIMIT (-17)
#define RADIOLIB_ERR_INVALID_PREAMBLE_LENGTH (-18)
#define RADIOLIB_ERR_INVALID_TCXO_VOLTAGE (-24)
// A reception was asked for but the chip reports no finished packet.
#define RADIOLIB_ERR_NO_PACKET (-25)
// A command frame does not fit the driver's frame buffer.
#define RADIOLIB_ERR_SPI_FRAME_TOO_LONG (-26)

// What the chip's status byte reports about the last command (SX126x command
// status field), or a BUSY line that did not fall in time.
#define RADIOLIB_ERR_SPI_CMD_TIMEOUT (-705)
#define RADIOLIB_ERR_SPI_CMD_INVALID (-706)
#define RADIOLIB_ERR_SPI_CMD_FAILED (-707)
