// The chip link glue: environment, pin edge delivery, reset and SPI through the framework.
#include "zorvic_portduino.h"

#include <Arduino.h>
#include <PortduinoGPIO.h>
#include <SPI.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

// The idle module is not linked here: count the wakes instead.
static std::atomic<int> g_wakes{0};
void tvask_wake() { g_wakes++; }

namespace {

const char* const LINK_VARS[] = {"QUORVEL_NODE_ID", "QUORVEL_BIND_ADDR", "QUORVEL_ETHER", "ZORVIC_PIN_NSS",
                                 "ZORVIC_PIN_RESET", "ZORVIC_PIN_BUSY", "ZORVIC_PIN_DIO1", "ZORVIC_TCXO"};

void clearEnv() {
  for (const char* v : LINK_VARS) unsetenv(v);
}

TEST(GlueEnv, LinkSettingsAndTheirFallbacks) {
  struct Case {
    const char* id;
    const char* bind;
    const char* ether;
    int want_id;
    const char* want_bind;
    const char* want_ether;
    bool want_set;
  } cases[] = {
      {nullptr, nullptr, nullptr, 0, "127.0.0.1", "", false},
      {"", "", "", 0, "", "", true}, // empty id falls back; empty texts pass unchanged
      {"12", "10.0.0.5", "127.0.0.1:7400", 12, "10.0.0.5", "127.0.0.1:7400", true},
      {"7x", nullptr, nullptr, 7, "127.0.0.1", "", false},
  };
  for (const Case& c : cases) {
    clearEnv();
    if (c.id) setenv("QUORVEL_NODE_ID", c.id, 1);
    if (c.bind) setenv("QUORVEL_BIND_ADDR", c.bind, 1);
    if (c.ether) setenv("QUORVEL_ETHER", c.ether, 1);
    ZorvicLinkConfig cfg = zorvicLinkConfigFromEnv();
    EXPECT_EQ(cfg.station, c.want_id);
    EXPECT_EQ(cfg.bind, c.want_bind);
    EXPECT_EQ(cfg.ether, c.want_ether);
    EXPECT_EQ(cfg.ether_set, c.want_set);
  }
  clearEnv();
  EXPECT_EQ(envInt("ZORVIC_PIN_DIO1", 4), 4);
  setenv("ZORVIC_PIN_DIO1", "", 1);
  EXPECT_EQ(envInt("ZORVIC_PIN_DIO1", 4), 4);
  setenv("ZORVIC_PIN_DIO1", "9", 1);
  EXPECT_EQ(envInt("ZORVIC_PIN_DIO1", 4), 9);
  clearEnv();
}

int g_isr = 0;
void isr() { g_isr++; }

TEST(GlueDio1, EveryReportedRiseBecomesOneInterrupt) {
  onPin(nullptr, ZORVIC_PIN_DIO1, 0);
  Dio1Pin pin(40);
  pin.readPinHardware(); // deliver whatever earlier tests left pending
  pin.readPinHardware();
  pin.attachInterrupt(isr, RISING);
  pin.refreshIfNeeded();
  g_isr = 0;

  // A report of the level already stored is no edge and wakes nobody.
  int wakes = g_wakes;
  onPin(nullptr, ZORVIC_PIN_DIO1, 0);
  EXPECT_EQ(g_wakes, wakes);

  // A rise wakes the idle wait once and fires once.
  onPin(nullptr, ZORVIC_PIN_DIO1, 1);
  EXPECT_EQ(g_wakes, wakes + 1);
  onPin(nullptr, ZORVIC_PIN_DIO1, 1);
  EXPECT_EQ(g_wakes, wakes + 1);
  pin.refreshIfNeeded();
  EXPECT_EQ(g_isr, 1);
  pin.refreshIfNeeded();
  EXPECT_EQ(g_isr, 1);

  // A new rise while the pin was last read HIGH: LOW first (with a wake), then HIGH.
  onPin(nullptr, ZORVIC_PIN_DIO1, 0);
  onPin(nullptr, ZORVIC_PIN_DIO1, 1);
  wakes = g_wakes;
  EXPECT_EQ(pin.readPinHardware(), LOW);
  EXPECT_EQ(g_wakes, wakes + 1);
  EXPECT_EQ(pin.readPinHardware(), HIGH);
  EXPECT_EQ(pin.readPinHardware(), HIGH);

  // Two rises between two polls give one interrupt.
  pin.refreshIfNeeded();
  g_isr = 0;
  onPin(nullptr, ZORVIC_PIN_DIO1, 0);
  onPin(nullptr, ZORVIC_PIN_DIO1, 1);
  onPin(nullptr, ZORVIC_PIN_DIO1, 0);
  onPin(nullptr, ZORVIC_PIN_DIO1, 1);
  for (int i = 0; i < 4; i++) pin.refreshIfNeeded();
  EXPECT_EQ(g_isr, 1);

  // A rise the framework never saw low (the line fell again before it looked).
  onPin(nullptr, ZORVIC_PIN_DIO1, 0);
  pin.refreshIfNeeded(); // reads LOW
  g_isr = 0;
  onPin(nullptr, ZORVIC_PIN_DIO1, 1);
  onPin(nullptr, ZORVIC_PIN_DIO1, 0);
  pin.refreshIfNeeded();
  EXPECT_EQ(g_isr, 1);
  pin.refreshIfNeeded();
  EXPECT_EQ(g_isr, 1);
  EXPECT_EQ(pin.readPinHardware(), LOW);
}

void initOnce() {
  static bool done = false;
  if (done) return;
  clearEnv();
  native_radio_backend_init();
  done = true;
}

std::vector<uint8_t> spiFrame(std::vector<uint8_t> f) {
  SPI.beginTransaction(SPISettings(2000000, MSBFIRST, SPI_MODE0));
  SPI.transfer(f.data(), f.size());
  SPI.endTransaction();
  return f;
}

TEST(GlueInit, BindsTheFourPinsAndPutsTheChipBehindSpi) {
  initOnce();
  struct {
    pin_size_t num;
    const char* name;
  } pins[] = {{1, "NSS"}, {2, "RESET"}, {3, "BUSY"}, {4, "DIO1"}};
  for (auto& p : pins) {
    GPIOPin* g = gpioPin(p.num);
    ASSERT_NE(g, nullptr) << p.name;
    EXPECT_STREQ(g->getName(), p.name);
    EXPECT_TRUE(g->isSilent());
  }
  std::vector<uint8_t> st = spiFrame({0xC0, 0x00});
  EXPECT_EQ((st[1] >> 4) & 7, 2); // STDBY_RC
  EXPECT_EQ(digitalRead(3), LOW);

  // Calibration holds BUSY high for a while, as the BUSY pin shows (unless
  // this thread was descheduled for longer than the calibration).
  auto t0 = std::chrono::steady_clock::now();
  spiFrame({0x89, 0x7F});
  if (digitalRead(3) != HIGH) {
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::microseconds(3500));
  }
  for (int i = 0; i < 500 && digitalRead(3) == HIGH; i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(digitalRead(3), LOW);
}

TEST(GlueInit, ResetLineResetsTheChipOnItsRisingEdgeOnly) {
  initOnce();
  auto syncMsb = [] { return spiFrame({0x1D, 0x07, 0x40, 0x00, 0x00})[4]; };
  spiFrame({0x0D, 0x07, 0x40, 0x34});
  digitalWrite(2, HIGH);
  digitalWrite(2, HIGH);
  EXPECT_EQ(syncMsb(), 0x34); // high twice: no reset
  digitalWrite(2, LOW);
  EXPECT_EQ(syncMsb(), 0x34);
  digitalWrite(2, HIGH);
  EXPECT_EQ(syncMsb(), 0x14);
}

TEST(GlueInit, FinishedTransmissionReachesTheAttachedInterrupt) {
  initOnce();
  spiFrame({0x80, 0x00});
  spiFrame({0x8A, 0x01});
  spiFrame({0x8B, 0x07, 0x06, 0x01, 0x00});
  spiFrame({0x8C, 0x00, 0x08, 0x00, 0x04, 0x01, 0x00});
  spiFrame({0x08, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00});
  spiFrame({0x02, 0x03, 0xFF});
  attachInterrupt(4, isr, RISING);
  for (int i = 0; i < 3; i++) gpioPollInterrupts(); // edges other tests reported by hand
  g_isr = 0;
  int wakes = g_wakes;
  spiFrame({0x83, 0x00, 0x00, 0x00});
  // The chip thread marks the edge before it wakes the idle wait, so the
  // interrupt can run before the wake lands: wait for both.
  for (int i = 0; i < 500 && (g_isr == 0 || g_wakes.load() == wakes); i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gpioPollInterrupts();
  }
  EXPECT_EQ(g_isr, 1);
  EXPECT_GT(g_wakes.load(), wakes);
  detachInterrupt(4);
}

class GlueFailure : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(GlueFailure, UnreachableEtherEndsTheProcess) {
  clearEnv();
  setenv("QUORVEL_ETHER", "127.0.0.1:1", 1);
  EXPECT_EXIT(native_radio_backend_init(), testing::ExitedWithCode(1),
              "^\\[zorvic\\] could not open the link to the ether at 127\\.0\\.0\\.1:1\n$");
  setenv("QUORVEL_BIND_ADDR", "not-an-address", 1);
  EXPECT_EXIT(native_radio_backend_init(), testing::ExitedWithCode(1), "could not open the link to the ether");
  clearEnv();
}

void noPin(void*, int, int) {}

TEST_F(GlueFailure, TakenChipSlotEndsTheProcess) {
  clearEnv();
  EXPECT_EXIT(
      {
        zorvic_open(0, noPin, nullptr);
        native_radio_backend_init();
      },
      testing::ExitedWithCode(1), "^\\[zorvic\\] could not open chip slot 0\n$");
}

TEST_F(GlueFailure, PinOutsideThePinTableEndsTheProcess) {
  clearEnv();
  setenv("ZORVIC_PIN_DIO1", "70", 1);
  EXPECT_EXIT(native_radio_backend_init(), testing::ExitedWithCode(1), "could not bind the DIO1 pin");
  clearEnv();
}

} // namespace
