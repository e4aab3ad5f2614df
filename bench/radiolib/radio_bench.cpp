// The radio stack over the simulated chip library, a station alone on the air:
// what one SPI command costs and how late TxDone reaches the wrapper after
// the frame's time on air.
#include <benchmark/benchmark.h>
#include <zorvic_portduino.h>

#include <chrono>
#include <cstdlib>

#include "RadioStack.h"

namespace {

test_support::RadioStack s_node;
CustomSX1262& s_radio = s_node.radio;
CustomSX1262Wrapper& s_wrapper = s_node.wrapper;

bool up() {
  static bool done = false;
  if (!done) {
    setenv("QUORVEL_ETHER", "", 1); // alone on the air
    unsetenv("ZORVIC_TCXO");
    native_radio_backend_init();
    if (!s_radio.std_init()) return false;
    s_wrapper.begin();
    done = true;
  }
  return true;
}

// One command round trip into the chip (GetIrqStatus).
void BM_SpiCommand(benchmark::State& state) {
  if (!up()) {
    state.SkipWithError("radio did not start");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(s_radio.getIrqFlags());
}
BENCHMARK(BM_SpiCommand);

// The dispatcher's idle receive poll: recvRaw with nothing waiting, plus the
// reception-in-progress test.
void BM_IdleReceivePoll(benchmark::State& state) {
  if (!up()) {
    state.SkipWithError("radio did not start");
    return;
  }
  uint8_t buf[255];
  for (auto _ : state) {
    benchmark::DoNotOptimize(s_wrapper.recvRaw(buf, sizeof(buf)));
    benchmark::DoNotOptimize(s_wrapper.isReceiving());
  }
}
BENCHMARK(BM_IdleReceivePoll);

// From startSendRaw to isSendComplete through the pin poll, less the time on
// air: the chip's timer, the pin callback and the framework's edge delivery.
void BM_TxDoneLatencyBeyondTimeOnAir(benchmark::State& state) {
  if (!up()) {
    state.SkipWithError("radio did not start");
    return;
  }
  s_wrapper.setParams(869.618f, 500.0f, 7, 5);
  uint8_t frame[16] = {};
  const double toaUs = s_radio.getTimeOnAir(sizeof(frame));
  double lateSum = 0, lateMax = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!s_wrapper.startSendRaw(frame, sizeof(frame))) {
      state.SkipWithError("transmit refused");
      return;
    }
    for (;;) {
      gpioPollInterrupts();
      if (s_wrapper.isSendComplete()) break;
      if (std::chrono::steady_clock::now() - start > std::chrono::seconds(2)) {
        state.SkipWithError("no TxDone");
        return;
      }
    }
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    s_wrapper.onSendFinished();
    double late = us - toaUs;
    lateSum += late;
    if (late > lateMax) lateMax = late;
    n++;
  }
  state.counters["toa_us"] = toaUs;
  state.counters["late_us_mean"] = n ? lateSum / (double)n : 0;
  state.counters["late_us_max"] = lateMax;
}
BENCHMARK(BM_TxDoneLatencyBeyondTimeOnAir)->Iterations(200)->UseRealTime();

} // namespace
