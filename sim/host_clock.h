#pragma once
// Clock and address helpers that the hub and the stations share.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <ctime>
#include <string>

namespace zsim {

// Monotonic microseconds: every deadline of the hub and the stations.
inline uint64_t monoUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

inline bool isLoopback(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

inline bool sameAddr(const sockaddr_in& a, const sockaddr_in& b) {
  return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port;
}

inline std::string addrText(const sockaddr_in& a) {
  char ip[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
  return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// A station that misses this many keep-alives in a row is gone.
constexpr uint64_t KEEPALIVES_MISSED = 5;

inline uint64_t keepaliveUs(uint16_t keepalive_ms) { return (uint64_t)keepalive_ms * 1000u; }
inline uint64_t silentAfterUs(uint16_t keepalive_ms) { return keepaliveUs(keepalive_ms) * KEEPALIVES_MISSED; }

} // namespace zsim
