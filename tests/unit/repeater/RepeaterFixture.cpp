// The program globals MyMesh reaches (see target.h), and fixture helpers.
#include "RepeaterFixture.h"

#include <SensorManager.h>
#include <SimConsole.h>

#include <cstring>

SensorManager sensors;
// Output on standard output, so tests can capture it; no input.
SimConsole SimSerialPort(-1, 1);

namespace repeater_test {

mesh::Packet makeAdvert(const mesh::LocalIdentity& id, uint32_t timestamp, const std::vector<uint8_t>& app,
                        uint8_t route, uint8_t path_len) {
  std::vector<uint8_t> payload(id.pub_key, id.pub_key + mesh::PUB_KEY_SIZE);
  for (int i = 0; i < 4; i++) payload.push_back((uint8_t)(timestamp >> (8 * i)));
  std::vector<uint8_t> message = payload;
  message.insert(message.end(), app.begin(), app.end());
  uint8_t sig[mesh::SIGNATURE_SIZE];
  id.sign(sig, message.data(), (int)message.size());
  payload.insert(payload.end(), sig, sig + sizeof(sig));
  payload.insert(payload.end(), app.begin(), app.end());
  std::vector<uint8_t> path(mesh::Packet::pathByteLen(path_len), 0x42);
  return enginetest::makePacket(enginetest::hdr(route, PAYLOAD_ADVERT), path_len, path, payload);
}

} // namespace repeater_test
