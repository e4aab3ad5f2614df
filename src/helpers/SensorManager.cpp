/*
 * Looks a setting up by scanning the virtual index accessors; entries without a name are skipped
 * and the first exact match wins.
 */
#include "SensorManager.h"

#include <string.h>

const char* SensorManager::getSettingByKey(const char* key) {
  int n = getNumSettings();
  for (int i = 0; i < n; i++) {
    const char* name = getSettingName(i);
    if (name && strcmp(name, key) == 0) return getSettingValue(i);
  }
  return nullptr;
}
