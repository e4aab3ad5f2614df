#pragma once
// The one-line JSON texts of the "stats-core", "stats-radio" and
// "stats-packets" commands. Each writes at most 152 characters and a NUL.
#include <CoreServices.h>
#include <Tessra.h>
#include <stdint.h>

class RadioLibWrapper;

class StatsFormatHelper {
public:
  static void formatCoreStats(char* reply, mesh::MainBoard& board, mesh::MillisecondClock& ms, uint16_t err_flags,
                              mesh::PacketManager* mgr);
  static void formatRadioStats(char* reply, mesh::Radio* radio, RadioLibWrapper& driver, uint32_t total_air_time_ms,
                               uint32_t total_rx_air_time_ms);
  static void formatPacketStats(char* reply, RadioLibWrapper& driver, uint32_t n_sent_flood, uint32_t n_sent_direct,
                                uint32_t n_recv_flood, uint32_t n_recv_direct);
};
