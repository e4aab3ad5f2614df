// Console answer latency: one framed request through SimConsole with a
// trivial handler, and the idle wake's latency from another thread.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include <SimConsole.h>
#include <idle.h>

bool simConsoleCommand(const char* line, char* reply) {
  strcpy(reply, "> ");
  strncat(reply, line, 100);
  return true;
}

namespace {

SimConsole* console() {
  static SimConsole* con = [] {
    unsetenv("TESSRA_SERIAL_LISTEN");
    int in[2];
    if (pipe(in) != 0) abort();
    close(in[1]);
    int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
    SimConsole* c = new SimConsole(in[0], out);
    c->begin(115200);
    return c;
  }();
  return con;
}

// Request in, reply frame written: everything the main loop does for it.
void BM_FramedRequest(benchmark::State& state) {
  SimConsole* con = console();
  const std::string cmd = "get name\r\n";
  std::string f("\xF5\x53\x47\x01\x07", 5);
  f += (char)0;
  f += (char)cmd.size();
  f += cmd;
  for (auto _ : state) {
    con->received((const uint8_t*)f.data(), f.size());
    benchmark::DoNotOptimize(con->available());
  }
  tvask_idle_radio(1); // drop the wakes the requests left
}
BENCHMARK(BM_FramedRequest);

// Plain console text passing through the receiver to the line reader.
void BM_TextLine(benchmark::State& state) {
  SimConsole* con = console();
  const std::string line = "neighbors\r";
  for (auto _ : state) {
    con->received((const uint8_t*)line.data(), line.size());
    while (con->available() > 0) benchmark::DoNotOptimize(con->read());
  }
  tvask_idle_radio(1);
}
BENCHMARK(BM_TextLine);

// One thread idles as the main loop does; the measured thread wakes it and
// spins until the idle has returned: the wake-to-return round trip.
void BM_WakeToReturn(benchmark::State& state) {
  std::atomic<uint64_t> returns{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> waiting{false};
  std::thread idler([&] {
    while (!stop.load()) {
      waiting.store(true);
      tvask_idle(5000);
      waiting.store(false);
      returns.fetch_add(1);
    }
  });
  for (auto _ : state) {
    state.PauseTiming();
    while (!waiting.load()) {
    }
    usleep(50); // let it settle in poll
    uint64_t before = returns.load();
    state.ResumeTiming();
    tvask_wake();
    while (returns.load() == before) {
    }
  }
  stop.store(true);
  tvask_wake();
  idler.join();
}
BENCHMARK(BM_WakeToReturn)->UseRealTime();

} // namespace
