/*
 * Two abstract services that a platform implements: pure virtual methods must be supplied, while
 * the others have defaults that do nothing or report a feature as absent. The clock adds logic of
 * its own, a unique timestamp drawn from the virtual getCurrentTime and the last value it handed
 * out.
 */
#pragma once
// Board and wall-clock services the node runs on.
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace mesh {

class Packet;

class MainBoard {
public:
  virtual uint16_t getBattMilliVolts() = 0;
  // NAN marks a missing sensor, so 0.0 stays a real reading. Test for it with isnan, since NAN
  // compares unequal even to itself.
  virtual float getMCUTemperature() { return NAN; }
  virtual bool setAdcMultiplier(float multiplier) { (void)multiplier; return false; }
  virtual float getAdcMultiplier() const { return 0.0f; }
  virtual const char* getManufacturerName() const = 0;
  virtual void onBeforeTransmit() {}
  virtual void onAfterTransmit() {}
  virtual void reboot() = 0;
  virtual void powerOff() {}
  virtual void onBootComplete() {}
  virtual uint32_t getIRQGpio() { return 0xFFFFFFFF; }
  virtual void sleep(uint32_t secs) { (void)secs; }
  virtual void idle(uint32_t max_ms) = 0;
  virtual uint32_t getGpio() { return 0; }
  virtual void setGpio(uint32_t values) { (void)values; }
  virtual uint8_t getStartupReason() const = 0;
  // A false return here leaves out untouched, so a caller must not read the buffer without
  // checking the result.
  virtual bool getBootloaderVersion(char* out, size_t max_len) { (void)out; (void)max_len; return false; }
  virtual bool startOTAUpdate(const char* id, char reply[]) { (void)id; (void)reply; return false; }
  virtual bool setLoRaFemLnaEnabled(bool enable) { (void)enable; return false; }
  virtual bool canControlLoRaFemLna() const { return false; }
  virtual bool isLoRaFemLnaEnabled() const { return false; }
  virtual bool setLoRaFemPaGainEnabled(bool enable) { (void)enable; return false; }
  virtual bool canControlLoRaFemPaGain() const { return false; }
  virtual bool isLoRaFemPaGainEnabled() const { return false; }
  virtual bool isExternalPowered() { return false; }
  virtual uint16_t getBootVoltage() { return 0; }
  virtual uint32_t getResetReason() const { return 0; }
  virtual const char* getResetReasonString(uint32_t reason) { (void)reason; return "Not available"; }
  virtual uint8_t getShutdownReason() const { return 0; }
  virtual const char* getShutdownReasonString(uint8_t reason) { (void)reason; return "Not available"; }
};

// Wall clock, seconds since 1970 UTC.
class RTCClock {
public:
  virtual uint32_t getCurrentTime() = 0;
  virtual void setCurrentTime(uint32_t time) = 0;
  virtual void tick() {}

  // Strictly increasing, running ahead of the clock when asked more than once a second.
  uint32_t getCurrentTimeUnique() {
    uint32_t t = getCurrentTime();
    // With the clock at 100, three calls give 100, 101 and 102; once the clock reads 103 the
    // result follows it again. After the clock is set back, values keep counting up from the last
    // one.
    if (t > last_unique) last_unique = t;
    else last_unique = last_unique + 1;
    return last_unique;
  }

protected:
  // Held in memory only, so the ordering covers the life of this object.
  uint32_t last_unique = 0;
};

} // namespace mesh
