#pragma once
// The packet record every layer passes around, and its on-air frame.
#include <cstddef>
#include <cstdint>

namespace mesh {

constexpr uint8_t MAX_PATH_BYTES = 64;      // capacity of Packet::path
constexpr uint8_t MAX_PAYLOAD_BYTES = 184;  // capacity of Packet::payload
constexpr uint8_t MAX_FRAME_BYTES = 255;    // largest frame to or from the radio
constexpr uint8_t PACKET_HASH_BYTES = 8;    // truncated packet hash

// Header byte: bits 0-1 route type, 2-5 payload type, 6-7 payload version.
constexpr uint8_t PH_ROUTE_MASK = 0x03;
constexpr uint8_t PH_TYPE_SHIFT = 2;
constexpr uint8_t PH_TYPE_MASK = 0x0F;
constexpr uint8_t PH_VER_SHIFT = 6;
constexpr uint8_t PH_VER_MASK = 0x03;

constexpr uint8_t ROUTE_SCOPED_FLOOD = 0x00;   // flood, transport codes on air
constexpr uint8_t ROUTE_FLOOD = 0x01;
constexpr uint8_t ROUTE_DIRECT = 0x02;
constexpr uint8_t ROUTE_SCOPED_DIRECT = 0x03;  // direct, transport codes on air

constexpr uint8_t PAYLOAD_REQUEST = 0x00;
constexpr uint8_t PAYLOAD_RESPONSE = 0x01;
constexpr uint8_t PAYLOAD_TEXT = 0x02;
constexpr uint8_t PAYLOAD_ACK = 0x03;
constexpr uint8_t PAYLOAD_ADVERT = 0x04;
constexpr uint8_t PAYLOAD_GROUP_TEXT = 0x05;
constexpr uint8_t PAYLOAD_GROUP_DATA = 0x06;
constexpr uint8_t PAYLOAD_ANON_REQUEST = 0x07;
constexpr uint8_t PAYLOAD_PATH = 0x08;
constexpr uint8_t PAYLOAD_TRACE = 0x09;
constexpr uint8_t PAYLOAD_MULTIPART = 0x0A;
constexpr uint8_t PAYLOAD_CONTROL = 0x0B;
constexpr uint8_t PAYLOAD_RAW = 0x0F;

constexpr uint8_t PAYLOAD_VER_1 = 0x00;  // the only version received or built

// Header value of a packet the node has consumed; never re-sent.
constexpr uint8_t HEADER_DO_NOT_RETRANSMIT = 0xFF;

// Plain value record; may be copied memberwise.
class Packet {
public:
  uint8_t header;
  uint16_t payload_len;
  uint16_t path_len;  // the path-length byte; upper 8 bits always 0
  uint16_t transport_codes[2];
  uint8_t path[MAX_PATH_BYTES];
  uint8_t payload[MAX_PAYLOAD_BYTES];
  int8_t _snr;  // SNR x 4 at reception, 0 when built locally

  Packet() : header(0), payload_len(0), path_len(0) {}

  uint8_t getRouteType() const { return header & PH_ROUTE_MASK; }
  bool isRouteFlood() const { return getRouteType() == ROUTE_SCOPED_FLOOD || getRouteType() == ROUTE_FLOOD; }
  bool isRouteDirect() const { return getRouteType() == ROUTE_DIRECT || getRouteType() == ROUTE_SCOPED_DIRECT; }
  bool hasTransportCodes() const {
    return getRouteType() == ROUTE_SCOPED_FLOOD || getRouteType() == ROUTE_SCOPED_DIRECT;
  }
  uint8_t getPayloadType() const { return (header >> PH_TYPE_SHIFT) & PH_TYPE_MASK; }
  uint8_t getPayloadVer() const { return (header >> PH_VER_SHIFT) & PH_VER_MASK; }

  // Decoders of a raw path-length byte: bits 6-7 size code (hash size - 1), 0-5 hash count.
  static uint8_t pathHashSize(uint8_t path_len) { return (uint8_t)((path_len >> 6) + 1); }
  static uint8_t pathHashCount(uint8_t path_len) { return (uint8_t)(path_len & 0x3F); }
  // count x size; at most 252, so also meaningful for the invalid size code 3.
  static uint8_t pathByteLen(uint8_t path_len) {
    return (uint8_t)(pathHashCount(path_len) * pathHashSize(path_len));
  }

  uint8_t getPathHashSize() const { return pathHashSize((uint8_t)path_len); }
  uint8_t getPathHashCount() const { return pathHashCount((uint8_t)path_len); }
  uint8_t getPathByteLen() const { return pathByteLen((uint8_t)path_len); }
  void setPathHashCount(uint8_t n) { path_len = (uint16_t)((path_len & 0xC0) | (n & 0x3F)); }
  void setPathHashSizeAndCount(uint8_t size, uint8_t count) {
    path_len = (uint16_t)((((size - 1) & 0x03) << 6) | (count & 0x3F));
  }

  // Size code not 3 and count x size within MAX_PATH_BYTES.
  static bool isValidPathLen(uint8_t path_len);
  // Copies count x size bytes and returns that number; 0, copying nothing, when over 64.
  static size_t writePath(uint8_t* dest, const uint8_t* src, uint8_t path_len);
  // As writePath; returns path_len for the caller to store with the copy.
  static uint8_t copyPath(uint8_t* dest, const uint8_t* src, uint8_t path_len);

  void markDoNotRetransmit() { header = HEADER_DO_NOT_RETRANSMIT; }
  bool isMarkedDoNotRetransmit() const { return header == HEADER_DO_NOT_RETRANSMIT; }

  float getSNR() const { return ((float)_snr) / 4.0f; }

  // On-air length of the frame writeTo would produce.
  int getRawLength() const;

  // Writes the PACKET_HASH_BYTES-byte hash that identifies this packet at every hop.
  void calculatePacketHash(uint8_t* hash) const;

  // Writes the on-air frame (at most MAX_FRAME_BYTES) and returns its length;
  // 0, writing nothing, when the record's path or payload length is out of range.
  uint8_t writeTo(uint8_t* dest) const;
  // Parses a received frame of len bytes; false when the frame is malformed
  // (the record's contents are then unspecified).
  bool readFrom(const uint8_t* src, uint8_t len);
};

}  // namespace mesh

// The protocol's names are used unqualified by the node helpers too.
using mesh::MAX_FRAME_BYTES;
using mesh::MAX_PATH_BYTES;
using mesh::MAX_PAYLOAD_BYTES;
using mesh::PACKET_HASH_BYTES;
using mesh::PAYLOAD_ACK;
using mesh::PAYLOAD_ADVERT;
using mesh::PAYLOAD_ANON_REQUEST;
using mesh::PAYLOAD_CONTROL;
using mesh::PAYLOAD_GROUP_DATA;
using mesh::PAYLOAD_GROUP_TEXT;
using mesh::PAYLOAD_MULTIPART;
using mesh::PAYLOAD_PATH;
using mesh::PAYLOAD_RAW;
using mesh::PAYLOAD_REQUEST;
using mesh::PAYLOAD_RESPONSE;
using mesh::PAYLOAD_TEXT;
using mesh::PAYLOAD_TRACE;
using mesh::PAYLOAD_VER_1;
using mesh::PH_ROUTE_MASK;
using mesh::PH_TYPE_MASK;
using mesh::PH_TYPE_SHIFT;
using mesh::PH_VER_MASK;
using mesh::PH_VER_SHIFT;
using mesh::ROUTE_DIRECT;
using mesh::ROUTE_FLOOD;
using mesh::ROUTE_SCOPED_DIRECT;
using mesh::ROUTE_SCOPED_FLOOD;
