#pragma once
// One run of tessra-admin once the station is up: find the repeater, log in,
// carry out the action, print its results and return the exit status.
#include <cstdio>
#include <string>
#include <vector>

#include "AdminOptions.h"
#include "AdminSession.h"
#include "StateDir.h"

namespace admin {

// Lines typed for the console; the mesh keeps running while it waits.
class LineInput {
public:
  virtual ~LineInput() = default;
  // False at the end of the input.
  virtual bool next(std::string& line) = 0;
};

// A known repeater from a heard advert.
RepeaterInfo repeaterFromAdvert(const Heard& advert);

enum class Lookup { FOUND, NONE, AMBIGUOUS };
// The one entry of `known` whose key (in hex) starts with `prefix`.
Lookup findByPrefix(const std::vector<RepeaterInfo>& known, const std::string& prefix, RepeaterInfo& out);

class AdminApp {
public:
  AdminApp(const AdminOptions& opts, AdminSession& session, StateDir& state, FILE* out, FILE* err)
      : _o(opts), _s(session), _state(state), _out(out), _err(err) {}

  // `password` null: log in by key only. `input` serves the console.
  int run(const char* password, LineInput* input);

private:
  int runAction(const char* password, LineInput* input);
  int findRepeater();
  int report(const Outcome& o);
  int console(LineInput* input);

  const AdminOptions& _o;
  AdminSession& _s;
  StateDir& _state;
  FILE* _out;
  FILE* _err;
};

} // namespace admin
