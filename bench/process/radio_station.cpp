// A radio-only station: the node's radio objects and main-loop shape without
// the mesh, so the cost of the radio stack alone can be measured per process.
//
// Environment (besides the chip link's QUORVEL_ETHER, QUORVEL_NODE_ID, ...):
//   STATION_FREQ, STATION_BW, STATION_SF, STATION_CR  modem settings
//     (default 869.618 MHz, 250 kHz, SF7, 4/5: short frames)
//   STATION_TX_MS     send a frame every this many ms (0: never)
//   STATION_TX_BYTES  frame length, 1..255 (default 32)
// SIGUSR1 toggles sending (with STATION_TX_MS, or 1000 ms when unset).
// SIGTERM or SIGINT prints the counters and exits with status 0.
#include <Arduino.h>
#include <Portduino.h>
#include <idle.h>
#include <target.h>
#include <zorvic_portduino.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>

namespace {

volatile sig_atomic_t s_stop = 0;
volatile sig_atomic_t s_toggle = 0;

struct Counters {
  unsigned long turns = 0; // loop turns: each one is a wake of the main thread
  unsigned long rx = 0, rx_bytes = 0;
  unsigned long tx = 0, tx_failed = 0;
} c;

uint32_t tx_every = 0;
uint32_t tx_period = 1000;
int tx_bytes = 32;
bool sending = false;
uint32_t next_tx = 0;
uint8_t frame[255];

float envFloat(const char* name, float fallback) {
  const char* v = getenv(name);
  return v && *v ? (float)atof(v) : fallback;
}

void onStop(int) {
  s_stop = 1;
  tvask_wake();
}

void onToggle(int) {
  s_toggle = 1;
  tvask_wake();
}

[[noreturn]] void finish() {
  printf("counters turns %lu rx %lu rx_bytes %lu tx %lu tx_failed %lu noise_floor %d\n", c.turns, c.rx, c.rx_bytes,
         c.tx, c.tx_failed, radio_driver.getNoiseFloor());
  fflush(stdout);
  exit(0);
}

// True when the frame went on the air; its end comes back as a DIO1 wake.
bool sendFrame() {
  for (int i = 0; i < tx_bytes; i++) frame[i] = (uint8_t)(c.tx + i);
  if (radio_driver.startSendRaw(frame, tx_bytes)) {
    c.tx++;
    return true;
  }
  c.tx_failed++;
  return false;
}

} // namespace

void portduinoSetup() {
  // The chip library's threads inherit this mask, so the stop signal always
  // lands on the main thread and ends its idle wait.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  native_radio_backend_init();
  struct sigaction sa = {};
  sa.sa_handler = onStop;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  sa.sa_handler = onToggle;
  sigaction(SIGUSR1, &sa, nullptr);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void setup() {
  if (!radio_init()) exit(1);
  radio_driver.setParams(envFloat("STATION_FREQ", 869.618f), envFloat("STATION_BW", 250.0f),
                         (uint8_t)envInt("STATION_SF", 7), (uint8_t)envInt("STATION_CR", 5));
  radio_driver.begin();
  tx_every = (uint32_t)envInt("STATION_TX_MS", 0);
  if (tx_every) tx_period = tx_every;
  tx_bytes = envInt("STATION_TX_BYTES", 32);
  if (tx_bytes < 1) tx_bytes = 1;
  if (tx_bytes > 255) tx_bytes = 255;
  sending = tx_every != 0;
  next_tx = millis() + tx_period;
  printf("ready station %d\n", envInt("QUORVEL_NODE_ID", 0));
  fflush(stdout);
}

void loop() {
  c.turns++;
  if (s_stop) finish();
  if (s_toggle) {
    s_toggle = 0;
    sending = !sending;
    next_tx = millis();
  }

  radio_driver.loop();
  static bool in_tx = false;
  if (in_tx) {
    if (radio_driver.isSendComplete()) {
      radio_driver.onSendFinished();
      in_tx = false;
    }
  }
  if (!in_tx) {
    uint8_t buf[256];
    int len = radio_driver.recvRaw(buf, sizeof(buf));
    if (len > 0) {
      c.rx++;
      c.rx_bytes += (unsigned long)len;
    }
  }

  uint32_t wait = 5000;
  if (sending && !in_tx) {
    uint32_t now = millis();
    if ((int32_t)(now - next_tx) >= 0) {
      in_tx = sendFrame();
      next_tx += tx_period;
      if ((int32_t)(now - next_tx) >= 0) next_tx = now + tx_period; // fell behind: do not burst
    }
    uint32_t until = next_tx - millis();
    if ((int32_t)until < 0) until = 0;
    if (until < wait) wait = until;
  }
  int poll = radio_driver.pollMillis();
  if (poll >= 0 && (uint32_t)poll < wait) wait = (uint32_t)poll;
  tvask_idle(wait);
}
