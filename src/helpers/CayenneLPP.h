#pragma once
// Telemetry in Cayenne Low Power Payload form: records of channel, type and a
// big-endian value. Only the two record types this node reports are encoded.
#include <stdint.h>
#include <string.h>

#define LPP_VOLTAGE 116     // 0.01 V, unsigned
#define LPP_TEMPERATURE 103 // 0.1 degC, signed

class CayenneLPP {
public:
  static constexpr uint8_t MAX_SIZE = 180;

  // `size` caps the payload; the buffer itself is fixed.
  explicit CayenneLPP(uint8_t size) : _max(size < MAX_SIZE ? size : MAX_SIZE), _cursor(0) {
    memset(_buffer, 0, sizeof(_buffer));
  }

  void reset() { _cursor = 0; }
  uint8_t getSize() const { return _cursor; }
  const uint8_t* getBuffer() const { return _buffer; }

  // Each add returns the new size, or 0 (nothing written) when the record
  // does not fit.
  uint8_t addVoltage(uint8_t channel, float volts) {
    // single precision, truncated: 4.2 V goes out as 419
    return addRecord(channel, LPP_VOLTAGE, (uint16_t)toWhole(volts * 100.0f, 0.0f, 65535.0f));
  }
  uint8_t addTemperature(uint8_t channel, float celsius) {
    return addRecord(channel, LPP_TEMPERATURE,
                     (uint16_t)(int16_t)toWhole(celsius * 10.0f, -32768.0f, 32767.0f));
  }

private:
  // Out-of-range values saturate rather than being undefined conversions.
  static int32_t toWhole(float v, float lo, float hi) {
    if (!(v >= lo)) return (int32_t)lo; // also NaN
    if (v > hi) return (int32_t)hi;
    return (int32_t)v;
  }
  uint8_t addRecord(uint8_t channel, uint8_t type, uint16_t value) {
    if (_cursor + 4 > _max) return 0;
    _buffer[_cursor++] = channel;
    _buffer[_cursor++] = type;
    _buffer[_cursor++] = (uint8_t)(value >> 8);
    _buffer[_cursor++] = (uint8_t)value;
    return _cursor;
  }

  uint8_t _buffer[MAX_SIZE];
  uint8_t _max;
  uint8_t _cursor;
};
