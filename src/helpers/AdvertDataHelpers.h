#pragma once
// The app data at the end of every advert: node type, optional position,
// two optional feature words and the node name, at most 32 bytes.
#include <cstddef>
#include <cstdint>

constexpr uint8_t ADV_TYPE_NONE = 0;
constexpr uint8_t ADV_TYPE_CHAT = 1;
constexpr uint8_t ADV_TYPE_REPEATER = 2;

constexpr uint8_t ADV_TYPE_MASK = 0x0F;
constexpr uint8_t ADV_LATLON_MASK = 0x10;
constexpr uint8_t ADV_FEAT1_MASK = 0x20;
constexpr uint8_t ADV_FEAT2_MASK = 0x40;
constexpr uint8_t ADV_NAME_MASK = 0x80;

constexpr size_t MAX_ADVERT_DATA_SIZE = 32;

class AdvertDataBuilder {
public:
  AdvertDataBuilder(uint8_t adv_type, const char* name);
  AdvertDataBuilder(uint8_t adv_type, const char* name, double lat, double lon);

  void setFeat1(uint16_t extra) { _extra1 = extra; }
  void setFeat2(uint16_t extra) { _extra2 = extra; }

  // app_data must have room for MAX_ADVERT_DATA_SIZE bytes; returns 1 to 32.
  uint8_t encodeTo(uint8_t* app_data) const;

private:
  uint8_t _type;
  bool _has_loc;
  const char* _name;
  int32_t _lat, _lon;
  uint16_t _extra1, _extra2;
};

class AdvertDataParser {
public:
  AdvertDataParser(const uint8_t* app_data, uint8_t app_data_len);

  bool isValid() const { return _valid; }
  uint8_t getType() const { return _flags & ADV_TYPE_MASK; }
  bool hasName() const { return _name[0] != 0; }
  const char* getName() const { return _name; }
  bool hasLatLon() const { return (_flags & ADV_LATLON_MASK) != 0; }
  int32_t getIntLat() const { return _lat; }
  int32_t getIntLon() const { return _lon; }
  uint16_t getFeat1() const { return _extra1; }
  uint16_t getFeat2() const { return _extra2; }

private:
  uint8_t _flags;
  bool _valid;
  char _name[32];
  int32_t _lat, _lon;
  uint16_t _extra1, _extra2;
};
