/*
 * Packs a node's type, position, feature words and name into advert app data, and unpacks it
 * again. The first byte holds the type in its low four bits and a flag for each optional field
 * that follows, so encodeTo and the parser's constructor must walk the fields in the same order.
 * Positions travel as signed millionths of a degree, and the name comes last, in whatever room is
 * left.
 */
#include "AdvertDataHelpers.h"

#include <cstdint>
#include <cstring>

#include <ByteOrder.h>

#include "UTF8Helpers.h"

namespace {
using mesh::readLE16;
using mesh::readLE32;
using mesh::writeLE16;
using mesh::writeLE32;

// Degrees to millionths, truncated toward zero. The position comes from an
// unchecked setting: a value outside the int32 range saturates (NaN gives 0)
// instead of being an undefined conversion.
int32_t toMillionths(double degrees) {
  double v = degrees * 1000000.0;
  if (v != v) return 0;
  if (v >= (double)INT32_MAX) return INT32_MAX;
  if (v <= (double)INT32_MIN) return INT32_MIN;
  return (int32_t)v;
}
} // namespace

AdvertDataBuilder::AdvertDataBuilder(uint8_t adv_type, const char* name)
    : _type(adv_type), _has_loc(false), _name(name), _lat(0), _lon(0), _extra1(0), _extra2(0) {}

AdvertDataBuilder::AdvertDataBuilder(uint8_t adv_type, const char* name, double lat, double lon)
    : _type(adv_type), _has_loc(true), _name(name), _lat(toMillionths(lat)),
      _lon(toMillionths(lon)), _extra1(0), _extra2(0) {}

uint8_t AdvertDataBuilder::encodeTo(uint8_t* app_data) const {
  // Bits 4 to 7 are the field flags, so a type above 0x0F would announce fields that aren't there.
  app_data[0] = _type;
  size_t i = 1;
  if (_has_loc) {
    app_data[0] |= ADV_LATLON_MASK;
    writeLE32(&app_data[i], (uint32_t)_lat);
    writeLE32(&app_data[i + 4], (uint32_t)_lon);
    i += 8;
  }
  if (_extra1) {
    app_data[0] |= ADV_FEAT1_MASK;
    writeLE16(&app_data[i], _extra1);
    i += 2;
  }
  if (_extra2) {
    app_data[0] |= ADV_FEAT2_MASK;
    writeLE16(&app_data[i], _extra2);
    i += 2;
  }
  // With a position and both feature words i is 13 here, leaving the name at most 19 bytes.
  if (_name && _name[0]) {
    // Cut at a character boundary so a long name never ends mid-character.
    size_t n = mesh::validUtf8PrefixLength(_name, MAX_ADVERT_DATA_SIZE - i);
    if (n > 0) {
      app_data[0] |= ADV_NAME_MASK;
      memcpy(&app_data[i], _name, n);
      i += n;
    }
  }
  return (uint8_t)i;
}

AdvertDataParser::AdvertDataParser(const uint8_t* app_data, uint8_t app_data_len)
    : _flags(0), _valid(false), _name{}, _lat(0), _lon(0), _extra1(0), _extra2(0) {
  if (app_data_len < 1) return;
  _flags = app_data[0];
  size_t i = 1;
  // The name has no fixed length and isn't counted: flags 0x91 need 1 + 8 = 9 bytes. On failure
  // _flags stays set, so hasLatLon can be true while isValid is false.
  size_t need = 1 + ((_flags & ADV_LATLON_MASK) ? 8 : 0) + ((_flags & ADV_FEAT1_MASK) ? 2 : 0) +
                ((_flags & ADV_FEAT2_MASK) ? 2 : 0);
  if (app_data_len < need) return; // shorter than its flags announce: nothing counts
  if (_flags & ADV_LATLON_MASK) {
    _lat = (int32_t)readLE32(&app_data[i]);
    _lon = (int32_t)readLE32(&app_data[i + 4]);
    i += 8;
  }
  if (_flags & ADV_FEAT1_MASK) {
    _extra1 = readLE16(&app_data[i]);
    i += 2;
  }
  if (_flags & ADV_FEAT2_MASK) {
    _extra2 = readLE16(&app_data[i]);
    i += 2;
  }
  if ((_flags & ADV_NAME_MASK) && app_data_len > i) {
    size_t n = app_data_len - i;
    if (n > sizeof(_name) - 1) n = sizeof(_name) - 1;
    memcpy(_name, &app_data[i], n);
    _name[n] = 0;
  }
  _valid = true;
}
