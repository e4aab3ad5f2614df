#pragma once
// Where the hub's pieces put the datagrams they send: the socket's batch in
// the program, a recording fake in the tests.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

namespace zsim {

class Outbox {
public:
  virtual ~Outbox() = default;
  // Wire datagrams (at most WIRE_MAX bytes); they may wait for `flush`.
  virtual void send(const uint8_t* buf, size_t len, const sockaddr_in& to) = 0;
  virtual void flush() {}
  // Whether datagrams to `to` travel a channel that only this user's
  // processes reach (the local transport's rings): they need no envelope.
  virtual bool privateTo(const sockaddr_in&) const { return false; }
  // A control reply, of any length, sent at once.
  virtual void reply(const char* text, size_t len, const sockaddr_in& to) = 0;
};

} // namespace zsim
