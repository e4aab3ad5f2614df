#pragma once
// What the admin client says to a repeater and how it reads the answers: the
// plaintexts of logins, requests, text commands and anonymous queries, and
// the decoding of every reply into named fields. No radio, no state.
#include <cstddef>
#include <cstdint>

#include <ByteOrder.h>
#include <helpers/RepeaterProtocol.h>

#include "JsonLine.h"

namespace admin {

// The integers of the plaintexts and replies.
using mesh::readLE16;
using mesh::readLE32;
using mesh::writeLE32;

constexpr size_t STATUS_REPLY_LEN = 60;
constexpr size_t MAX_PASSWORD_LEN = 15;  // the node keeps 15 bytes; longer never matches
constexpr size_t MAX_DATAGRAM_PLAIN = 167;
constexpr size_t TEXT_HEAD_LEN = 5;      // timestamp, type and attempt
constexpr size_t MAX_COMMAND_LEN = MAX_DATAGRAM_PLAIN - TEXT_HEAD_LEN;
constexpr uint8_t MAX_ATTEMPT = 3;       // two bits of the text's type byte

// Neighbour listing orders as the request encodes them.
constexpr uint8_t ORDER_NEWEST = 0, ORDER_OLDEST = 1, ORDER_STRONGEST = 2, ORDER_WEAKEST = 3;

// Builders write into `out` (room for MAX_DATAGRAM_PLAIN bytes) and return
// the plaintext length, 0 when the content does not fit.

// A login: the password text (empty for a key-only login) and its NUL.
size_t buildLogin(uint8_t* out, uint32_t ts, const char* password);
// A request: code, then its parameters.
size_t buildRequest(uint8_t* out, uint32_t ts, uint8_t code, const uint8_t* params, size_t n);
// A text command of the plain type, with its attempt number in the low bits.
size_t buildText(uint8_t* out, uint32_t ts, uint8_t attempt, const char* text);
// The code the repeater acknowledges a text with: the first 4 bytes of
// SHA-256 over the text plaintext (without NUL) and the sender's key.
uint32_t textAckCode(const uint8_t* text_plain, size_t len, const uint8_t* sender_pub_key);
// An anonymous query carrying the path its answer is to take.
size_t buildAnonQuery(uint8_t* out, uint32_t ts, uint8_t code, uint8_t reply_path_len, const uint8_t* reply_path);

// Bytes of path a path-length byte names (hash count x hash size).
size_t pathBytes(uint8_t path_len);
// A path in the other direction: the hashes in reverse order, each kept whole.
void reversePath(uint8_t* dest, const uint8_t* src, uint8_t path_len);

// Decoders read a decrypted reply (len includes the zero fill of the last
// cipher block), add the decoded fields and the exact reply bytes as "raw" to
// `out`, and return false when the reply is too short for its layout.
bool isLoginReply(const uint8_t* data, size_t len);
bool decodeLogin(const uint8_t* data, size_t len, JsonLine& out, bool* is_admin);
bool decodeStatus(const uint8_t* data, size_t len, JsonLine& out);
bool decodeTelemetry(const uint8_t* data, size_t len, JsonLine& out);
bool decodeAcl(const uint8_t* data, size_t len, JsonLine& out);
bool decodeNeighbours(const uint8_t* data, size_t len, uint8_t prefix_len, JsonLine& out);
bool decodeOwner(const uint8_t* data, size_t len, JsonLine& out);
bool decodeAnon(uint8_t code, const uint8_t* data, size_t len, JsonLine& out);
// A text reply: its timestamp, type and text.
bool decodeTextReply(const uint8_t* data, size_t len, JsonLine& out);

} // namespace admin
