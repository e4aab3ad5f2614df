// The region table: "/regions2" as found on disk (loaded, saved, loaded
// again to the same table) and the lines of a region load as a console or
// administrator sends them, followed by the listings the table feeds.
#include <CommonCLI.h>
#include <RegionMap.h>
#include <TransportKeyStore.h>

#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"
#include "FuzzRoot.h"

namespace {

void exercise(RegionMap& map) {
  char text[CommonCLI::REPLY_SIZE];
  map.exportTo(text, sizeof(text));
  map.exportNamesTo(text, sizeof(text), REGION_DENY_FLOOD, false);
  map.exportNamesTo(text, sizeof(text), REGION_DENY_FLOOD, true);
  admin_test::StringSink sink;
  map.exportTo(sink);
  TransportKey keys[4];
  for (int i = 0; i < map.getCount(); i++) map.getTransportKeysFor(*map.getByIdx(i), keys, 4);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  fuzz::clearRoot();
  PortduinoMeshFS& fs = fuzz::root().fs;
  TransportKeyStore store;
  RegionMap live(store), loading(store), again(store);

  if (in.byte() & 1) {
    // A region load: lines up to the NUL that ends each.
    RegionEntry* stack[RegionMap::LOAD_STACK_SIZE];
    RegionMap::beginLoad(loading, live, stack);
    while (!in.empty()) {
      std::string line = in.line();
      char reply[CommonCLI::REPLY_SIZE];
      reply[0] = 0;
      if (RegionMap::loadLine(live, loading, stack, line.c_str(), reply)) break;
      if (strlen(reply) >= sizeof(reply)) abort();
    }
    exercise(live);
    live.save(&fs);
    return 0;
  }

  fuzz::putFile(RegionMap::DEFAULT_FILE, in.rest());
  live.load(&fs);
  exercise(live);
  if (!live.save(&fs)) return 0;
  std::string first = fuzz::root().read(RegionMap::DEFAULT_FILE);
  if (!again.load(&fs)) abort(); // what was saved must load
  again.save(&fs);
  if (fuzz::root().read(RegionMap::DEFAULT_FILE) != first) abort(); // read and write disagree
  return 0;
}
