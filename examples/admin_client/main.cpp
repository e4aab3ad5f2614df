// tessra-admin: an admin client station. Its own entry rather than the host
// framework's, so that standard output carries results only.
#include <StaticPoolPacketManager.h>
#include <SimpleMeshTables.h>
#include <target.h>

#include <ArduinoServices.h>

#include <cstdio>
#include <unistd.h>

#include "AdminApp.h"
#include "Password.h"
#include "Station.h"

using namespace admin;

namespace {

[[noreturn]] void finish(int status, FILE* out) {
  if (out) fflush(out);
  fflush(stderr);
  // The chip library's threads are still running: skip static destructors.
  _exit(status);
}

} // namespace

int main(int argc, char** argv) {
  AdminOptions opts;
  std::string err;
  if (!parseAdminOptions(argc, argv, opts, err)) {
    fprintf(stderr, "tessra-admin: %s\n(tessra-admin --help tells more)\n", err.c_str());
    return EXIT_USAGE;
  }
  if (opts.help) {
    fputs(ADMIN_USAGE, stdout);
    return EXIT_OK;
  }

  StateDir state;
  if (!state.open(opts.state_dir.empty() ? StateDir::defaultPath() : opts.state_dir, err)) {
    fprintf(stderr, "tessra-admin: %s\n", err.c_str());
    return EXIT_FAILED;
  }
  mesh::LocalIdentity self;
  if (!state.loadOrCreateIdentity(self, radio_new_identity, err)) {
    fprintf(stderr, "tessra-admin: %s\n", err.c_str());
    return EXIT_FAILED;
  }

  Password password;
  bool with_password = actionNeedsLogin(opts.action) && !opts.key_only;
  if (with_password && !readPassword(opts.password_file, password, err)) {
    fprintf(stderr, "tessra-admin: %s\n", err.c_str());
    return EXIT_USAGE;
  }
  if (!with_password) forgetPasswordEnv();

  // From here on everything the libraries print goes to standard error;
  // results go to the original standard output.
  fflush(stdout);
  FILE* out = fdopen(dup(1), "w");
  dup2(2, 1);
  if (!out) finish(EXIT_FAILED, nullptr);

  stationJoin(opts, self);
  if (!radio_init()) finish(EXIT_FAILED, out);

  // As the node does: delays and padding from a source seeded by the radio.
  ArduinoMillis clock;
  StdRNG rng;
  rng.begin(radio_driver.getRngSeed());
  StaticPoolPacketManager pool(32);
  SimpleMeshTables tables;
  AdminMesh mesh(radio_driver, clock, rng, rtc_clock, pool, tables);
  mesh.self_id = self;
  mesh.begin();
  stationRadioUp(opts);

  StationPump pump(mesh);
  StateTimestamps timestamps(state, rtc_clock);
  SessionConfig cfg;
  cfg.flood_hash_size = opts.hash_size;
  cfg.timeout_ms = opts.timeout_ms;
  AdminSession session(mesh, clock, pump, timestamps, cfg);
  AdminApp app(opts, session, state, out, stderr);

  int status;
  const char* pw = with_password ? password.c_str() : nullptr;
  if (opts.action == "console") {
    // Only the console watches standard input: input at its end would keep
    // waking the idle wait of every other action.
    StdinLines lines(pump);
    status = app.run(pw, &lines);
  } else {
    status = app.run(pw, nullptr);
  }
  password.wipe();
  finish(status, out);
}
