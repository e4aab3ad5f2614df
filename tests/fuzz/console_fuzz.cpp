// The console byte stream as a controlling program sends it: framed
// requests and plain text lines mixed, through the framed console and the
// main loop's line assembly into a whole repeater. The program's entry file
// is compiled in here, with console_target/target.h in place of the board
// variant's, for its line assembly is file-local.
// The console is begun once: beginning one starts its reader thread, which
// must never meet a destroyed console. Between inputs its parser is put back
// to idle by hand, hence its private state is opened here (only here).
#include <HardwareSerial.h>
#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#define private public
#include <SimConsole.h>
#undef private

#include "../../examples/simple_repeater/main.cpp"

#include <new>

#include "FuzzInput.h"
#include "FuzzRoot.h"

ConsoleBoard board;
enginetest::FakeClock fake_clock;
repeater_test::FakePhy phy;
repeater_test::FakeDriver radio_driver(phy, board, fake_clock);
PortduinoRTCClock rtc_clock;

bool radio_init() { return true; }
mesh::LocalIdentity radio_new_identity() {
  enginetest::SeededRNG rng(5);
  return mesh::LocalIdentity(&rng);
}
void native_radio_backend_init() {}

namespace {

constexpr size_t MAX_CHUNKS = 64;

// No half-read frame or held byte carries over to the next input.
void freshConsole() {
  SimConsole& c = SimSerialPort;
  while (c.PosixSerial::read() >= 0) {
  }
  c._state = SimConsole::IDLE;
  c._matched = 0;
  c._id = 0;
  c._len = 0;
  c._got = 0;
  c._held.clear();
  c._payload.clear();
  c._pass.clear();
}

// A node as after start-up, without what earlier inputs set or stored.
void freshNode() {
  // The clock the program gave the_mesh, kept for each new one.
  struct ClockOf : MyMesh {
    static mesh::MillisecondClock& of(MyMesh& m) { return *(m.*(&ClockOf::_ms)); }
  };
  static mesh::MillisecondClock& ms = ClockOf::of(the_mesh);
  fuzz::clearRoot();
  the_mesh.MyMesh::~MyMesh();
  tables.SimpleMeshTables::~SimpleMeshTables();
  new (&tables) SimpleMeshTables();
  new (&the_mesh) MyMesh(board, radio_driver, ms, fast_rng, rtc_clock, tables);
  the_mesh.self_id = radio_new_identity();
  the_mesh.begin(&MeshFS);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  MeshFS.mountpoint(fuzz::root().dir.c_str());
  SimSerialPort.begin(115200);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  freshNode();
  freshConsole();
  command[0] = 0;
  // The stream arrives in chunks, each followed by one console service, as
  // the reader thread and the main loop would interleave.
  fuzz::FuzzInput in(data, size);
  for (size_t i = 0; i < MAX_CHUNKS && !in.empty(); i++) {
    std::vector<uint8_t> chunk = in.sized();
    SimSerialPort.received(chunk.data(), chunk.size());
    serviceConsole();
  }
  while (SimSerialPort.hasInput()) serviceConsole(); // a pump takes a share a turn
  return 0;
}
