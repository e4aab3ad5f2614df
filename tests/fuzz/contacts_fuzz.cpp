// The access list "/s_contacts" as found on disk: loaded, looked up, saved
// and loaded again; the second load must give the same list.
#include <ClientACL.h>

#include <cstdlib>
#include <cstring>

#include "FuzzInput.h"
#include "FuzzRoot.h"

namespace {

const mesh::LocalIdentity& selfId() {
  static mesh::LocalIdentity id = [] {
    admin_test::FixedRNG rng(7);
    return mesh::LocalIdentity(&rng);
  }();
  return id;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clearRoot();
  fuzz::putFile(ClientACL::FILE_NAME, std::vector<uint8_t>(data, data + size));
  PortduinoMeshFS& fs = fuzz::root().fs;

  static ClientACL acl, again;
  acl.load(&fs, selfId());
  for (int i = 0; i < acl.getNumClients(); i++) {
    ClientInfo* c = acl.getClientByIdx(i);
    if (acl.getClient(c->id.pub_key, PUB_KEY_SIZE) == nullptr) abort();
  }
  acl.save(&fs);
  std::string first = fuzz::root().read(ClientACL::FILE_NAME);
  again.load(&fs, selfId());
  again.save(&fs);
  if (fuzz::root().read(ClientACL::FILE_NAME) != first) abort(); // read and write disagree
  return 0;
}
