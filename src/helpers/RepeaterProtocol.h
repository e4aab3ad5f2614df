#pragma once
// The codes a client and a repeater share: anonymous queries, requests of
// logged-in clients, text types and the login reply.
#include <stdint.h>

// Byte 4 of an anonymous request: 1-31 is a query, anything else a login.
// The three queries are answered on a direct route only.
constexpr uint8_t ANON_REGIONS = 1;
constexpr uint8_t ANON_OWNER = 2;
constexpr uint8_t ANON_CLOCK = 3;
constexpr uint8_t ANON_QUERY_MAX = 31;

// Request codes, byte 4 of a logged-in client's request.
constexpr uint8_t REQ_STATUS = 1;
constexpr uint8_t REQ_TELEMETRY = 3;
constexpr uint8_t REQ_ACL = 5;
constexpr uint8_t REQ_NEIGHBOURS = 6;
constexpr uint8_t REQ_OWNER = 7;

// Text types, the upper six bits of a text's type byte.
constexpr uint8_t TEXT_TYPE_PLAIN = 0;
constexpr uint8_t TEXT_TYPE_COMMAND_DATA = 1;

// The login reply: its length, and byte 12 that marks it as one.
constexpr uint8_t LOGIN_REPLY_LEN = 13;
constexpr uint8_t LOGIN_REPLY_LEVEL = 2;
