#pragma once
// tessra-admin as a station on the ether: the node's radio objects brought
// up with the client's own settings, and the main-loop turn that drives them.
#include <string>

#include "AdminApp.h"
#include "AdminMesh.h"
#include "AdminOptions.h"

namespace admin {

// Joins the ether as the station the options (or the environment, or the
// key) name. The chip link itself exits with status 1 when the ether cannot
// be reached.
void stationJoin(const AdminOptions& opts, const mesh::Identity& self);
// Tunes the modem to the options; after the mesh has begun, as the node does.
void stationRadioUp(const AdminOptions& opts);

class StationPump : public Pump {
public:
  explicit StationPump(AdminMesh& mesh) : _mesh(mesh) {}
  void turn(unsigned long max_wait_ms) override;

private:
  AdminMesh& _mesh;
};

// Standard input, a line at a time, with a prompt on a terminal.
class StdinLines : public LineInput {
public:
  explicit StdinLines(Pump& pump);
  bool next(std::string& line) override;

private:
  Pump& _pump;
  std::string _buf;
  bool _eof = false;
  bool _tty;
};

} // namespace admin
