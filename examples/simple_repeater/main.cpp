// The repeater's entry: its global objects, start-up and the main loop.
#include <Arduino.h>
#include <IdentityStore.h>
#include <Portduino.h>
#include <PortduinoMeshFS.h>
#include <SimpleMeshTables.h>
#include <Utils.h>
#include <target.h>
#include <zorvic_portduino.h>

#include <unistd.h>

#include <cstring>

#include "ArduinoServices.h"
#include "MyMesh.h"
#include "PowerSaving.h"

StdRNG fast_rng;
SimpleMeshTables tables;
// The dispatcher reads the clock while it is constructed, so the clock is
// created in the_mesh's own initialiser, ahead of it. Never freed.
MyMesh the_mesh(board, radio_driver, *new ArduinoMillis(), fast_rng, rtc_clock, tables);

static char command[160];

namespace {

constexpr int MAX_LINE = (int)sizeof(command) - 1;

[[noreturn]] void halt() {
  for (;;) pause();
}

// Generated keys starting with 0x00 or 0xFF are avoided (those hash bytes
// are reserved); after ten retries the key is kept anyway.
void loadOrCreateIdentity() {
  IdentityStore store(MeshFS, "/identity");
  if (store.load("_main", the_mesh.self_id)) return;
  the_mesh.self_id = radio_new_identity();
  for (int retries = 0; retries < 10 && (the_mesh.self_id.pub_key[0] == 0x00 || the_mesh.self_id.pub_key[0] == 0xFF);
       retries++) {
    the_mesh.self_id = radio_new_identity();
  }
  store.save("_main", the_mesh.self_id);
}

// Gathers console characters into `command` (a partial line survives between
// turns) and runs a complete line.
void serviceConsole() {
  int len = (int)strlen(command);
  while (SimSerialPort.available() > 0 && len < MAX_LINE) {
    char c = (char)SimSerialPort.read();
    if (c != '\n') {
      command[len++] = c;
      command[len] = 0;
      SimSerialPort.write((uint8_t)c);
    }
    if (c == '\r') break;
  }
  if (len == MAX_LINE) command[MAX_LINE - 1] = '\r'; // a full buffer always ends the line

  if (len > 0 && command[len - 1] == '\r') {
    SimSerialPort.write((uint8_t)'\n');
    command[len - 1] = 0;
    char reply[160];
    reply[0] = 0;
    the_mesh.handleCommand(0, command, reply);
    if (reply[0]) {
      SimSerialPort.print("  -> ");
      SimSerialPort.print(reply);
      SimSerialPort.print("\r\n");
    }
    command[0] = 0;
  }
}

} // namespace

void portduinoSetup() { native_radio_backend_init(); }

void setup() {
  SimSerialPort.begin(115200);
  delay(1000);
  board.begin();
  if (!radio_init()) halt();
  fast_rng.begin(radio_driver.getRngSeed());
  MeshFS.begin();
  loadOrCreateIdentity();

  SimSerialPort.print("Repeater ID: ");
  mesh::Utils::printHex(SimSerialPort, the_mesh.self_id.pub_key, PUB_KEY_SIZE);
  SimSerialPort.print("\r\n");

  command[0] = 0;
  sensors.begin();
  the_mesh.begin(&MeshFS);
  the_mesh.sendSelfAdvertisement(16000, false);
  board.onBootComplete();
}

void loop() {
  serviceConsole();
  the_mesh.loop();
  sensors.loop();
  rtc_clock.tick();
  powerSavingStep(the_mesh, board);
  uint32_t wait = the_mesh.millisUntilDue(5000);
  // Line assembly stops at a CR or a full buffer and the console takes a
  // bounded share of its input per turn; what is left was already
  // signalled, so it must not wait for the next wake.
  if (SimSerialPort.hasInput()) wait = 0;
  board.idle(wait);
}
