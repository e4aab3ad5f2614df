// The library's C interface: the station's registration and the chips in
// their slots, each run by the driver of its hub's clock.
#include "zorvic_sx1262.h"

#include "realtime_driver.h"
#include "station_link.h"
#include "virtual_time_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

// C linkage keeps the names unmangled for C callers, and default visibility exports them even when
// the library is built with hidden symbols.
#define ZORVIC_API extern "C" __attribute__((visibility("default")))

using namespace zsim;

struct zorvic {
  int slot = 0;
  std::unique_ptr<ChipDriver> driver;
  // Points into the object `driver` owns, so it must not outlive it; null with the real-time
  // driver.
  VirtualTimeDriver* vt = nullptr; // the driver, on a hub in virtual time
};

namespace {

constexpr int MAX_SLOTS = 16;

struct StationConfig {
  int id = 0;
  bool alone = true;
  sockaddr_in hub{};
  std::string bind;
  bool vt = false;                   // the hub runs virtual time
  bool keyed = false;                // QUORVEL_ETHER_KEY_FILE names the run key
  RunKey key;
  std::unique_ptr<StationLink> link; // registered, waiting for chip slot 0
};

// Guards g_station and g_slots, including the link slotLink hands out.
std::mutex g_mu;
StationConfig g_station;
zorvic_t* g_slots[MAX_SLOTS];

bool tcxoFitted() {
  const char* v = getenv("ZORVIC_TCXO");
  return !(v && strcmp(v, "0") == 0);
}

// Called with g_mu held. Slot 0 takes the station's own registration; the
// other slots (and slot 0 opened again) register as stations of their own.
std::unique_ptr<StationLink> slotLink(int slot, uint32_t station) {
  // The move empties g_station.link, so a later open of slot 0 falls through and registers afresh.
  if (slot == 0 && g_station.link) return std::move(g_station.link);
  auto link = std::make_unique<StationLink>();
  if (g_station.keyed) link->useKey(g_station.key);
  if (!link->open(g_station.bind, g_station.hub, station, g_station.vt)) return nullptr;
  return link;
}

// The lock covers only the lookup, so a blocking idle() does not hold up opening or closing other
// slots. The pointer is good only while slot 0 stays open, so the caller must not close it during
// the call.
VirtualTimeDriver* vtChip() {
  std::lock_guard<std::mutex> g(g_mu);
  zorvic_t* c = g_slots[0];
  return c ? c->vt : nullptr;
}

} // namespace

ZORVIC_API int zorvic_station_open(int station_id, const char* bind_addr, const char* ether) {
  std::lock_guard<std::mutex> g(g_mu);
  // Starting from a fresh config drops a registration no chip has taken and sets `alone` again
  // until the new registration succeeds. Chips already open own their links and keep them.
  g_station = StationConfig();
  g_station.id = station_id;
  g_station.bind = bind_addr ? bind_addr : "";
  if (!ether || !*ether) return 0; // alone on the air
  if (!parseEther(ether, g_station.hub)) return -1;
  // Only the key file's path travels in the environment.
  const char* key_file = getenv("QUORVEL_ETHER_KEY_FILE");
  if (key_file && *key_file) {
    std::string err;
    if (!loadRunKey(key_file, g_station.key, err)) {
      fprintf(stderr, "[zorvic] %s\n", err.c_str());
      return -1;
    }
    g_station.keyed = true;
  }
  auto link = std::make_unique<StationLink>();
  if (g_station.keyed) link->useKey(g_station.key);
  if (!link->open(g_station.bind, g_station.hub, (uint32_t)station_id)) return -1;
  g_station.alone = false;
  g_station.vt = link->virtualTime();
  g_station.link = std::move(link);
  return 0;
}

ZORVIC_API zorvic_t* zorvic_open(int slot, zorvic_pin_fn pin, void* ctx) {
  if (slot < 0 || slot >= MAX_SLOTS || !pin) return nullptr;
  std::lock_guard<std::mutex> g(g_mu);
  if (g_slots[slot]) return nullptr;
  ChipConfig cfg;
  cfg.tcxo_fitted = tcxoFitted();
  cfg.max_dbm = boardMaxDbm(getenv("QUORVEL_BOARD"));
  uint32_t station = (uint32_t)(g_station.id + slot);
  std::unique_ptr<StationLink> link;
  // `link` stays null only for a station alone on the air, which then gets the real-time driver; a
  // failed registration ends the open here.
  if (!g_station.alone && !(link = slotLink(slot, station))) return nullptr;
  auto c = std::make_unique<zorvic>();
  c->slot = slot;
  if (link && link->virtualTime()) {
    auto d = std::make_unique<VirtualTimeDriver>(cfg, station, std::move(link), pin, ctx);
    c->vt = d.get();
    c->driver = std::move(d);
  } else {
    c->driver = std::make_unique<RealTimeDriver>(cfg, station, std::move(link), pin, ctx);
  }
  // A failed start destroys the chip and leaves the slot free. If slot 0 had taken the station's
  // registration, that is gone too, and a retry registers again.
  if (!c->driver->start()) return nullptr;
  g_slots[slot] = c.get();
  return c.release();
}

ZORVIC_API int zorvic_pin(zorvic_t* c, int pin) { return c ? c->driver->pin(pin) : 0; }

ZORVIC_API void zorvic_transfer(zorvic_t* c, const uint8_t* out, size_t len, uint8_t* in) {
  if (c && in) c->driver->transfer(out, in, len);
}

ZORVIC_API void zorvic_reset(zorvic_t* c) {
  if (c) c->driver->reset();
}

ZORVIC_API void zorvic_close(zorvic_t* c) {
  if (!c) return;
  // Stopping comes before the slot is cleared, so the slot cannot be opened again while the old
  // chip is still being stopped.
  c->driver->stop();
  {
    std::lock_guard<std::mutex> g(g_mu);
    if (g_slots[c->slot] == c) g_slots[c->slot] = nullptr;
  }
  delete c;
}

// Stays 0 until slot 0 is open, even when the station has already registered with a hub in virtual
// time.
ZORVIC_API int zorvic_vt_active(void) { return vtChip() ? 1 : 0; }

ZORVIC_API uint64_t zorvic_vt_now(uint64_t step) {
  VirtualTimeDriver* c = vtChip();
  return c ? c->now(step) : 0;
}

ZORVIC_API uint64_t zorvic_vt_epoch(void) {
  VirtualTimeDriver* c = vtChip();
  return c ? c->epoch() : 0;
}

ZORVIC_API void zorvic_vt_poll(void) {
  VirtualTimeDriver* c = vtChip();
  if (c) c->poll();
}

ZORVIC_API void zorvic_vt_idle(uint64_t until, int wake_fd) {
  VirtualTimeDriver* c = vtChip();
  if (c) c->idle(until, wake_fd);
}
