/*
 * Gathers output in a temporary file between a successful open() and the commit() or discard()
 * that ends it, with _pending marking that span; outside it, writes are refused and both ending
 * calls do nothing.
 */
#include "AtomicFile.h"

#include <stdio.h>

#include "portduino/PortduinoMeshFS.h"

AtomicFile::AtomicFile(PortduinoMeshFS& fs, const char* path) : _fs(fs), _path(path), _written(0), _pending(false) {
  // The 72-byte buffer fits a path of up to 67 characters plus ".tmp" and the NUL. The path
  // pointer itself is kept and must outlive this object.
  int n = snprintf(_tmp, sizeof(_tmp), "%s.tmp", path);
  if (n < 0 || (size_t)n >= sizeof(_tmp)) _tmp[0] = 0; // too long: open() refuses
}

AtomicFile::~AtomicFile() { discard(); }

bool AtomicFile::open() {
  if (!_tmp[0]) return false;
  _f = _fs.open(_tmp, "w", true);
  _written = 0;
  _pending = (bool)_f;
  return _pending;
}

size_t AtomicFile::write(uint8_t c) { return write(&c, 1); }

size_t AtomicFile::write(const uint8_t* buffer, size_t size) {
  if (!_pending) return 0;
  size_t n = _f.write(buffer, size);
  _written += n;
  return n;
}

bool AtomicFile::commit() {
  if (!_pending) return false;
  // Writes are buffered: one the disk refuses only shows as a file shorter
  // than what was accepted.
  _f.flush();
  bool whole = _f.size() == _written;
  _f.close();
  _pending = false;
  if (whole && _fs.rename(_tmp, _path)) return true;
  _fs.remove(_tmp);
  return false;
}

void AtomicFile::discard() {
  if (!_pending) return;
  _f.close();
  _fs.remove(_tmp);
  _pending = false;
}
