#include "AtomicFile.h"

#include <stdio.h>

#include "portduino/PortduinoMeshFS.h"

AtomicFile::AtomicFile(PortduinoMeshFS& fs, const char* path) : _fs(fs), _path(path), _pending(false) {
  int n = snprintf(_tmp, sizeof(_tmp), "%s.tmp", path);
  if (n < 0 || (size_t)n >= sizeof(_tmp)) _tmp[0] = 0; // too long: open() refuses
}

AtomicFile::~AtomicFile() { discard(); }

bool AtomicFile::open() {
  if (!_tmp[0]) return false;
  _f = _fs.open(_tmp, "w", true);
  _pending = (bool)_f;
  return _pending;
}

bool AtomicFile::commit() {
  if (!_pending) return false;
  _f.flush();
  _f.close();
  _pending = false;
  if (_fs.rename(_tmp, _path)) return true;
  _fs.remove(_tmp);
  return false;
}

void AtomicFile::discard() {
  if (!_pending) return;
  _f.close();
  _fs.remove(_tmp);
  _pending = false;
}
