// Hub throughput with 100 stations, and the air's added latency end to end.
#include "HubProcess.h"
#include "ether_hub.h"
#include "sim_fixture.h"
#include "wire.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace {

int udpSocket(uint16_t* port = nullptr) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, (sockaddr*)&a, sizeof a);
  if (port) {
    socklen_t l = sizeof a;
    getsockname(fd, (sockaddr*)&a, &l);
    *port = ntohs(a.sin_port);
  }
  return fd;
}

// One hub on this thread; 100 plain wire-protocol stations whose sockets a
// second thread drains. Counts the RX datagrams the hub sends per second.
void BM_HubDeliveries100Stations(benchmark::State& state) {
  constexpr int N = 100;
  zsim::EtherHub hub;
  std::string err;
  if (!hub.open({}, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  sockaddr_in hubAddr{};
  hubAddr.sin_family = AF_INET;
  hubAddr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  hubAddr.sin_port = htons(hub.port());

  std::vector<int> socks;
  uint8_t buf[zsim::WIRE_MAX];
  for (int i = 0; i < N; i++) {
    socks.push_back(udpSocket());
    size_t n = zsim::encodeHello(buf, (uint32_t)i + 1);
    sendto(socks.back(), buf, n, 0, (sockaddr*)&hubAddr, sizeof hubAddr);
  }
  for (int i = 0; i < 5; i++) hub.serveOnce(10);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> drained{0};
  std::thread drain([&] {
    int ep = epoll_create1(0);
    for (int fd : socks) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    }
    epoll_event evs[64];
    uint8_t b[zsim::WIRE_MAX + 1];
    while (!stop.load()) {
      int n = epoll_wait(ep, evs, 64, 50);
      for (int i = 0; i < n; i++)
        while (recv(evs[i].data.fd, b, sizeof b, MSG_DONTWAIT) > 0) drained++;
    }
    close(ep);
  });

  zsim::TxFrame f;
  f.mod.freq_hz = 869618000;
  f.mod.bw_hz = 62500;
  f.mod.sf = 8;
  f.mod.cr = 5;
  f.mod.flags = zsim::MOD_CRC;
  f.mod.power_dbm = 22;
  f.mod.preamble = 32;
  f.mod.sync = 0x1424;
  f.mod.airtime_us = 100000;
  uint8_t payload[40] = {};
  f.data = payload;
  f.len = sizeof payload;

  constexpr int BURST = 32; // TX datagrams per round, within the socket buffer
  uint64_t sent = 0;
  int sender = 0;
  for (auto _ : state) {
    for (int i = 0; i < BURST; i++) {
      f.seq++;
      size_t n = zsim::encodeTx(buf, (uint32_t)sender + 1, f);
      sendto(socks[sender], buf, n, 0, (sockaddr*)&hubAddr, sizeof hubAddr);
      sender = (sender + 1) % N;
    }
    // Serve until this round's datagrams are all handled.
    sent += BURST;
    while (hub.transmissions() < sent) hub.serveOnce(100);
  }
  state.counters["deliveries_per_s"] = benchmark::Counter((double)hub.deliveries(), benchmark::Counter::kIsRate);
  state.counters["drained"] = (double)drained.load();
  stop = true;
  drain.join();
  for (int fd : socks) close(fd);
}
BENCHMARK(BM_HubDeliveries100Stations)->Unit(benchmark::kMillisecond)->UseRealTime();

// TxDone at the sender to RxDone at a receiver, minus nothing: both frames end
// after the same time on air, so this is what the hub and the chips add.
void BM_TxDoneToRxDoneLatency(benchmark::State& state) {
  test_support::HubProcess hubProc;
  if (!hubProc.start()) {
    state.SkipWithError("hub did not start");
    return;
  }
  if (zorvic_station_open(1, "127.0.0.1", hubProc.ether().c_str()) != 0) {
    state.SkipWithError("no station link");
    return;
  }
  simtest::TestChip tx, rx;
  tx.open(0);
  rx.open(1);
  tx.lora(869.618, 7, simtest::BW500);
  rx.lora(869.618, 7, simtest::BW500);
  double total_us = 0, worst_us = 0;
  int64_t n = 0;
  for (auto _ : state) {
    rx.listen();
    tx.clearIrq();
    tx.send(simtest::Bytes(16, 0x5A));
    if (!tx.waitDio1(500) || !rx.waitDio1(500)) {
      state.SkipWithError("frame lost");
      break;
    }
    double us = std::chrono::duration<double, std::micro>(rx.dio1_at - tx.dio1_at).count();
    state.SetIterationTime(std::max(us, 0.0) / 1e6);
    total_us += us;
    worst_us = std::max(worst_us, us);
    n++;
  }
  if (n) {
    state.counters["mean_us"] = total_us / (double)n;
    state.counters["worst_us"] = worst_us;
  }
}
BENCHMARK(BM_TxDoneToRxDoneLatency)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(200);

} // namespace
