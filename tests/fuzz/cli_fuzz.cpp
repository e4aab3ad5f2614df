// The command interpreter of a whole repeater, as the console and as a
// remote administrator use it: lines of any content, a fresh node and
// file-system root per input. A reply never outgrows its buffer; each
// command line is held in a buffer of its channel's size, no larger.
#include <cstdlib>
#include <cstring>

#include "../unit/repeater/RepeaterFixture.h"
#include "FuzzInput.h"

namespace {
constexpr int MAX_LINES = 32;
constexpr size_t CONSOLE_LINE = 160;   // the console's line buffer
constexpr size_t FRAMED_LINE = 4097;   // a framed request's
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::FuzzInput in(data, size);
  repeater_test::Rig rig;
  rig.radio.air.auto_complete = true;
  rig.start();
  for (int i = 0; i < MAX_LINES && !in.empty(); i++) {
    uint8_t mode = in.byte();
    std::string line = in.line();
    // Remote commands carry the sender's timestamp; the console's is 0.
    uint32_t ts = (mode & 1) ? rig.rtc.t + (mode >> 2) : 0;
    size_t cap = (mode & 2) && !(mode & 1) ? FRAMED_LINE : CONSOLE_LINE;
    if (line.size() >= cap) line.resize(cap - 1);
    std::vector<char> command(cap, 0);
    memcpy(command.data(), line.data(), line.size());
    std::vector<char> reply(CommonCLI::REPLY_SIZE, 0);
    rig.node.handleCommand(ts, command.data(), reply.data());
    if (strnlen(reply.data(), reply.size()) == reply.size()) abort(); // no terminator
    rig.step(100 + 500u * (mode >> 5));
  }
  for (int i = 0; i < 4; i++) rig.step(3000);
  return 0;
}
