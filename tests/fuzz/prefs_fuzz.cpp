// "/prefs.json" and the legacy "/com_prefs" record, as found on a node's
// disk. Whatever was read must save, and once saved the file must read back
// to the same preferences (the first save may round numbers to the file's
// fixed decimals; after that nothing may change).
#include <NodePrefs.h>
#include <PrefsFile.h>

#include <cstdio>
#include <cstdlib>

#include "FuzzInput.h"
#include "FuzzRoot.h"

namespace {

std::string loadAndSave(PortduinoMeshFS& fs) {
  NodePrefs prefs;
  prefs.setDefaults();
  PrefsFile::load(fs, prefs);
  if (!PrefsFile::save(fs, prefs)) abort();
  return fuzz::root().read(PrefsFile::PATH);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  fuzz::clearRoot();
  PortduinoMeshFS& fs = fuzz::root().fs;
  bool legacy = in.byte() & 1;
  fuzz::putFile(legacy ? PrefsFile::LEGACY_PATH : PrefsFile::PATH, in.rest());

  loadAndSave(fs);
  std::string first = loadAndSave(fs);
  std::string second = loadAndSave(fs);
  if (second != first) { // read and write disagree
    fprintf(stderr, "saved:\n%s\nsaved again:\n%s\n", first.c_str(), second.c_str());
    abort();
  }
  return 0;
}
