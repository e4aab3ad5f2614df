// Construction, start, the main-loop timers, adverts, temporary radio
// settings and the node side of the command interpreter.
#include "MyMesh.h"

#include <Utils.h>
#include <build_info.h>
#include <helpers/IdentityStore.h>
#include <helpers/StaticPoolPacketManager.h>
#include <helpers/TxtDataHelpers.h>
#include <string.h>
#include <target.h>

namespace {

// The longest timeout whose revert delay (minutes x 60000 + 2000 ms) still
// fits a signed 32-bit millisecond count.
constexpr int MAX_TEMP_RADIO_MINS = (INT32_MAX - 2000) / 60000;

// Plain prefix match, so the word itself decides where it ends. "setperm " carries its space,
// while "discover.neighbors" does not and also matches when more text follows directly.
bool startsWith(const char* s, const char* word) { return strncmp(s, word, strlen(word)) == 0; }

// The node's pool; final, so it can be deleted through its own type.
class NodePacketPool final : public StaticPoolPacketManager {
public:
  NodePacketPool() : StaticPoolPacketManager(MyMesh::POOL_SIZE) {}
};

} // namespace

// The base class needs the packet pool before any member here exists, so it is allocated in the
// initialiser list and freed by the destructor. Members are built in the order the class declares
// them: _cli receives references to acl, already built, and to region_map, which is not yet.
// CommonCLI's constructor may therefore keep that reference but must not use the map.
MyMesh::MyMesh(mesh::MainBoard& board, RadioLibWrapper& radio, mesh::MillisecondClock& ms, mesh::RNG& rng,
               mesh::RTCClock& rtc, SimpleMeshTables& tables)
    : mesh::Mesh(radio, ms, rng, rtc, *new NodePacketPool(), tables), _fs(nullptr),
      last_millis(0), uptime_millis(0), next_local_advert(0), next_flood_advert(0), _logging(false), _prefs(), acl(),
      _cli(board, rtc, sensors, region_map, acl, &_prefs, this), reply_path_len(0xFF), key_store(),
      region_map(key_store), temp_map(key_store), recv_pkt_region(nullptr), discover_limiter(4, 120),
      anon_limiter(4, 180), pending_discover_tag(0), pending_discover_until(0), region_load_active(false),
      dirty_contacts_expiry(0), neighbours(), set_radio_at(0), revert_radio_at(0), pending_freq(0), pending_bw(0),
      pending_sf(0), pending_cr(0), _board(&board) {
  memset(reply_data, 0, sizeof(reply_data));
  memset(reply_path, 0, sizeof(reply_path));
  for (int i = 0; i < RegionMap::LOAD_STACK_SIZE; i++) load_stack[i] = nullptr;
  memset(default_scope.key, 0, sizeof(default_scope.key));
  for (int i = 0; i < ClientACL::MAX_CLIENTS; i++) matching_peer_indexes[i] = 0;
  _prefs.setDefaults();
}

// Frees the pool allocated in the constructor. This runs before the base destructor, which
// therefore must not use the pool any more.
MyMesh::~MyMesh() { delete static_cast<NodePacketPool*>(_mgr); }

// The order matters: _fs is set before anything is loaded, and the preferences are loaded before
// the radio, the amplifiers and the advert timers are set from them.
void MyMesh::begin(PortduinoMeshFS* fs) {
  mesh::Mesh::begin();
  _fs = fs;
  _cli.loadPrefs(_fs);
  acl.load(_fs, self_id);
  region_map.load(_fs);
  // Derives default_scope from the regions just loaded, so it must follow region_map.load; flood
  // adverts are sent in that scope.
  onDefaultRegionChanged(region_map.getDefaultRegion());

  driver().setParams(_prefs.freq, _prefs.bw, _prefs.sf, _prefs.cr);
  driver().setTxPower(_prefs.tx_power_dbm);
  driver().setRxBoostedGainMode(_prefs.rx_boosted_gain != 0);
  _board->setLoRaFemLnaEnabled(_prefs.radio_fem_rxgain != 0);
  _board->setLoRaFemPaGainEnabled(_prefs.radio_fem_txgain != 0);

  updateAdvertTimer();
  updateFloodAdvertTimer();
  _board->setAdcMultiplier(_prefs.adc_multiplier);
}

// Runs the protocol core first, then the node's own timers. Each timer field holds a deadline in
// milliseconds, with 0 for "off", which is why each test checks for non-zero before comparing.
void MyMesh::loop() {
  mesh::Mesh::loop();

  // At most one advert per pass; a flood advert also restarts the local interval.
  if (next_flood_advert && millisHasNowPassed(next_flood_advert)) {
    mesh::Packet* pkt = createSelfAdvert();
    // The stored mode counts from 0 and the hash size from 1, so mode 0 is passed on as size 1.
    if (pkt) sendFloodScoped(default_scope, pkt, 0, _prefs.path_hash_mode + 1);
    // Both timers restart even when no packet could be made: a failed advert is skipped until the
    // next interval, not retried on each pass.
    updateFloodAdvertTimer();
    updateAdvertTimer();
  } else if (next_local_advert && millisHasNowPassed(next_local_advert)) {
    mesh::Packet* pkt = createSelfAdvert();
    if (pkt) sendZeroHop(pkt, 0);
    updateAdvertTimer();
  }

  // The switch is handled before the revert, so if both are due in the same pass the radio ends up
  // on the saved settings.
  if (set_radio_at && millisHasNowPassed(set_radio_at)) {
    set_radio_at = 0;
    driver().setParams(pending_freq, pending_bw, pending_sf, pending_cr);
  }
  if (revert_radio_at && millisHasNowPassed(revert_radio_at)) {
    revert_radio_at = 0;
    // The preferences are read now, not copied when the temporary settings began, so values
    // changed in the meantime are the ones that take effect.
    driver().setParams(_prefs.freq, _prefs.bw, _prefs.sf, _prefs.cr);
  }

  // Each access-list change sets this deadline anew, so a burst of changes ends in a single write
  // after the last one.
  if (dirty_contacts_expiry && millisHasNowPassed(dirty_contacts_expiry)) {
    acl.save(_fs);
    dirty_contacts_expiry = 0;
  }

  // The 32-bit difference absorbs a wrap of the millisecond clock.
  uint32_t now = (uint32_t)_ms->getMillis();
  // With last_millis at 0xFFFFFF00 and now at 0x100, the difference is 0x200, or 512 ms. The sum
  // is kept in 64 bits and does not wrap with the clock, provided a pass comes at least once in
  // each 49 days.
  uptime_millis += (uint32_t)(now - last_millis);
  last_millis = now;
}

bool MyMesh::hasPendingWork() const { return _mgr->getOutboundTotal() > 0; }

// ---- adverts ---------------------------------------------------------------

mesh::Packet* MyMesh::createSelfAdvert() {
  uint8_t app_data[32];
  uint8_t len = _cli.buildAdvertData(ADV_TYPE_REPEATER, app_data);
  return createAdvert(self_id, app_data, len);
}

void MyMesh::sendSelfAdvertisement(int delay_millis, bool flood) {
  mesh::Packet* pkt = createSelfAdvert();
  if (!pkt) return;
  if (flood) sendFloodScoped(default_scope, pkt, (uint32_t)delay_millis, _prefs.path_hash_mode + 1);
  else sendZeroHop(pkt, (uint32_t)delay_millis);
}

void MyMesh::updateAdvertTimer() {
  // The interval is stored in units of two minutes: 30 gives 30 x 2 x 60 x 1000 = 3,600,000 ms,
  // one hour. Zero turns the local advert off.
  next_local_advert = _prefs.advert_interval ? futureMillis((int)_prefs.advert_interval * 2 * 60 * 1000) : 0;
}

void MyMesh::updateFloodAdvertTimer() {
  // This interval is in hours: 12 gives 43,200,000 ms. The product is an int, which holds up to
  // 596 hours.
  next_flood_advert = _prefs.flood_advert_interval ? futureMillis((int)_prefs.flood_advert_interval * 60 * 60 * 1000) : 0;
}

// ---- radio -------------------------------------------------------------------

void MyMesh::setTxPower(int8_t power_dbm) { driver().setTxPower(power_dbm); }

bool MyMesh::setRxBoostedGain(bool enable) { return driver().setRxBoostedGainMode(enable); }

void MyMesh::applyTempRadioParams(float freq, float bw, uint8_t sf, uint8_t cr, int timeout_mins) {
  // The limit works out at 35791 minutes: 35791 x 60000 + 2000 = 2,147,462,000, just inside the
  // signed 32-bit range.
  if (timeout_mins > MAX_TEMP_RADIO_MINS) timeout_mins = MAX_TEMP_RADIO_MINS;
  // The switch waits two seconds, so a command reply queued with the 600 ms text delay falls due
  // while the old settings still hold. The same two seconds are added to the revert: for 10
  // minutes the switch comes at 2000 ms and the revert at 602000 ms, leaving the full 10 minutes.
  // A second call replaces both deadlines.
  set_radio_at = futureMillis(2000);
  pending_freq = freq;
  pending_bw = bw;
  pending_sf = sf;
  pending_cr = cr;
  revert_radio_at = futureMillis(timeout_mins * 60000 + 2000);
}

// ---- policy hooks --------------------------------------------------------------

float MyMesh::getAirtimeBudgetFactor() const { return _prefs.airtime_factor; }
int MyMesh::getInterferenceThreshold() const { return _prefs.interference_threshold; }
bool MyMesh::getCADEnabled() const { return _prefs.cad_enabled != 0; }
// Stored in steps of four seconds: 5 gives 20000 ms.
int MyMesh::getAGCResetInterval() const { return (int)_prefs.agc_reset_interval * 4000; }
uint8_t MyMesh::getExtraAckTransmitCount() const { return _prefs.multi_acks; }

// ---- command interpreter callbacks ----------------------------------------------

void MyMesh::savePrefs() { _cli.savePrefs(_fs); }
const char* MyMesh::getFirmwareVer() { return build_info::firmwareVersion(); }
const char* MyMesh::getBuildDate() { return build_info::buildDate(); }

bool MyMesh::formatFileSystem() { return _fs && _fs->format(); }

// Writes the key to storage only. self_id is not changed here, and nothing is written before begin
// has set the file system.
void MyMesh::saveIdentity(const mesh::LocalIdentity& new_id) {
  if (!_fs) return;
  IdentityStore store(*_fs, "/identity");
  store.save("_main", new_id);
}

// The counters live in three places, the radio driver, the protocol core and the duplicate table,
// and writeStats reads from all of them. Uptime and neighbours are kept.
void MyMesh::clearStats() {
  driver().resetStats();
  resetStats();
  seenTable().resetStats();
}

void MyMesh::startRegionsLoad() {
  // The lines are collected with temp_map and load_stack. Once the flag is set, handleCommand
  // passes each line to the load until loadLine reports the end.
  RegionMap::beginLoad(temp_map, region_map, load_stack);
  region_load_active = true;
}

bool MyMesh::saveRegions() { return region_map.save(_fs); }

void MyMesh::onDefaultRegionChanged(const RegionEntry* region) {
  // Cleared first: a region without a key must not leave the previous scope behind.
  memset(default_scope.key, 0, sizeof(default_scope.key));
  if (region) region_map.getTransportKeysFor(*region, &default_scope, 1);
}

// ---- command front end ------------------------------------------------------------

void MyMesh::handleCommand(uint32_t sender_timestamp, char* command, char* reply) {
  // An active region load sees the line first and untouched, with its leading spaces and without
  // any tag handling.
  if (handleRegionLoadLine(command, reply)) return;

  while (*command == ' ') command++;

  // "xy|command": the reply starts with the same tag. The command's own reply
  // is cut so that tag and text stay within the reply buffer.
  if (strlen(command) > 4 && command[2] == '|') {
    // For "01|ver" the reply starts with "01|" and the interpreter sees only "ver". The separate
    // buffer gives the command its full reply size, and starting it empty means a command without
    // a reply yields just the tag.
    memcpy(reply, command, 3);
    reply[3] = 0;
    char inner[CommonCLI::REPLY_SIZE];
    inner[0] = 0;
    runCommand(sender_timestamp, command + 3, inner);
    StrHelper::strncpy(reply + 3, inner, CommonCLI::REPLY_SIZE - 3);
    return;
  }
  runCommand(sender_timestamp, command, reply);
}

bool MyMesh::handleRegionLoadLine(const char* command, char* reply) {
  if (!region_load_active) return false;
  // The line that ends the load is still reported as taken, so it is not run as a command as well.
  if (RegionMap::loadLine(region_map, temp_map, load_stack, command, reply)) region_load_active = false;
  return true;
}

void MyMesh::runCommand(uint32_t sender_timestamp, char* command, char* reply) {
  if (startsWith(command, "setperm ")) {
    handleSetPerm(command + 8, reply);
  } else if (sender_timestamp == 0 && strcmp(command, "get acl") == 0) {
    // The list goes to the serial port and reply is left as it was, so only the console, with
    // timestamp 0, gets this branch. From a remote sender the same text goes on to the
    // interpreter.
    printAcl();
  } else if (startsWith(command, "discover.neighbors")) {
    const char* rest = command + strlen("discover.neighbors");
    while (*rest == ' ') rest++;
    if (*rest) {
      strcpy(reply, "Err - discover.neighbors has no options");
    } else {
      sendNodeDiscoverReq();
      strcpy(reply, "OK - Discover sent");
    }
  } else {
    _cli.handleCommand(sender_timestamp, command, reply);
  }
}

// "<hex key or prefix> <permissions>"
void MyMesh::handleSetPerm(char* args, char* reply) {
  // The arguments are split in place: the space becomes a terminator, so the caller's command text
  // is shorter afterwards.
  char* sp = strchr(args, ' ');
  if (!sp) {
    strcpy(reply, "Err - bad params");
    return;
  }
  *sp = 0;
  // At most 64 digits are counted, which keeps key_len within 32 bytes; 8 digits give a 4-byte
  // prefix.
  int hex_len = (int)strnlen(args, 64);
  uint8_t pubkey[PUB_KEY_SIZE];
  int key_len = hex_len / 2;
  if (!mesh::Utils::fromHex(pubkey, key_len, args)) {
    strcpy(reply, "Err - bad pubkey");
    return;
  }
  uint8_t perms = (uint8_t)atoi(sp + 1);
  if (acl.applyPermissions(self_id, pubkey, key_len, perms)) {
    // The change applies in memory at once; loop writes it to storage when this deadline passes.
    dirty_contacts_expiry = futureMillis(5000);
    strcpy(reply, "OK");
  } else {
    strcpy(reply, "Err - invalid params");
  }
}

void MyMesh::printAcl() {
  SimSerialPort.println("ACL:");
  for (int i = 0; i < acl.getNumClients(); i++) {
    ClientInfo* c = acl.getClientByIdx(i);
    // Entries without any permission bits are left out, as they are in the access-list reply to
    // remote admins.
    if (c->permissions == 0) continue;
    SimSerialPort.printf("%02X ", c->permissions);
    mesh::Utils::printHex(SimSerialPort, c->id.pub_key, PUB_KEY_SIZE);
    SimSerialPort.println();
  }
}
