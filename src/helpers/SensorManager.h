#pragma once
// Sensor readings and their settings. This host has no sensors: nothing is
// read and there are no settings; the node's position fields stay at 0.
#include <stdint.h>

class CayenneLPP;
class LocationProvider;

class SensorManager {
public:
  double node_lat = 0;
  double node_lon = 0;
  double node_altitude = 0;

  SensorManager() = default;
  virtual bool begin() { return false; }
  // Adds the readings the permission mask allows.
  virtual bool querySensors(uint8_t requester_permissions, CayenneLPP& telemetry) {
    (void)requester_permissions;
    (void)telemetry;
    return false;
  }
  virtual void loop() {}
  virtual int getNumSettings() const { return 0; }
  virtual const char* getSettingName(int i) const { (void)i; return nullptr; }
  virtual const char* getSettingValue(int i) const { (void)i; return nullptr; }
  virtual bool setSettingValue(const char* name, const char* value) { (void)name; (void)value; return false; }
  virtual LocationProvider* getLocationProvider() { return nullptr; }

  // The value of the setting named `key`, or null.
  const char* getSettingByKey(const char* key);
};
