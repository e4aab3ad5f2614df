/*
 * Prints current values as JSON into the caller's reply buffer. Each method reads its sources at
 * the moment of the call and keeps nothing. The buffer's size is not passed in, so the caller has
 * to provide the room.
 */
#include "StatsFormatHelper.h"

#include <RadioLibWrappers.h>
#include <stdio.h>

void StatsFormatHelper::formatCoreStats(char* reply, mesh::MainBoard& board, mesh::MillisecondClock& ms,
                                        uint16_t err_flags, mesh::PacketManager* mgr) {
  // The uptime is divided before it is narrowed to 32 bits. The casts make each argument match its
  // %u, since variadic arguments are not converted to suit the format.
  sprintf(reply, "{\"battery_mv\":%u,\"uptime_secs\":%u,\"errors\":%u,\"queue_len\":%u}",
          (unsigned)board.getBattMilliVolts(), (unsigned)(uint32_t)(ms.getMillis() / 1000), (unsigned)err_flags,
          (unsigned)mgr->getOutboundTotal());
}

void StatsFormatHelper::formatRadioStats(char* reply, mesh::Radio* radio, RadioLibWrapper& driver,
                                         uint32_t total_air_time_ms, uint32_t total_rx_air_time_ms) {
  // Air times are cut to whole seconds, so 1999 ms prints as 1. The cast to int likewise drops any
  // fraction of the RSSI, while the SNR keeps two decimals.
  sprintf(reply,
          "{\"noise_floor\":%d,\"last_rssi\":%d,\"last_snr\":%.2f,\"tx_air_secs\":%u,\"rx_air_secs\":%u}",
          (int)(int16_t)radio->getNoiseFloor(), (int)(int16_t)(int)driver.getLastRSSI(), (double)driver.getLastSNR(),
          (unsigned)(total_air_time_ms / 1000), (unsigned)(total_rx_air_time_ms / 1000));
}

void StatsFormatHelper::formatPacketStats(char* reply, RadioLibWrapper& driver, uint32_t n_sent_flood,
                                          uint32_t n_sent_direct, uint32_t n_recv_flood, uint32_t n_recv_direct) {
  // The totals and errors come from the driver but the flood and direct counts from the caller;
  // nothing here makes them add up.
  sprintf(reply,
          "{\"recv\":%u,\"sent\":%u,\"flood_tx\":%u,\"direct_tx\":%u,\"flood_rx\":%u,\"direct_rx\":%u,"
          "\"recv_errors\":%u}",
          (unsigned)driver.getPacketsRecv(), (unsigned)driver.getPacketsSent(), (unsigned)n_sent_flood,
          (unsigned)n_sent_direct, (unsigned)n_recv_flood, (unsigned)n_recv_direct,
          (unsigned)driver.getPacketsRecvErrors());
}
