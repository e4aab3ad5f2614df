// The identity file "/identity/_main": any content either loads as a key
// pair that signs, or is refused.
#include <IdentityStore.h>

#include "FuzzInput.h"
#include "FuzzRoot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::clearRoot();
  fuzz::putFile("/identity/_main", std::vector<uint8_t>(data, data + size));
  IdentityStore store(fuzz::root().fs, "/identity");
  mesh::LocalIdentity id;
  if (store.load("_main", id)) {
    uint8_t sig[mesh::SIGNATURE_SIZE];
    const uint8_t msg[] = "advert";
    id.sign(sig, msg, sizeof(msg));
    uint8_t secret[32];
    id.calcSharedSecret(secret, id);
    store.save("_main", id);
  }
  return 0;
}
