#include "SimConsole.h"

#include <cstring>

#include <Arduino.h>

namespace {
const char MARKER[] = "serial: framed rpc v1\r\n";
const char TOO_LONG[] = "rpc: command over 4096 bytes";
} // namespace

constexpr uint8_t SimConsole::MAGIC_BYTES[4];

SimConsole::SimConsole(int in, int out)
    : PosixSerial(in, out), _framed(false), _state(IDLE), _matched(0), _id(0), _len(0), _got(0), _last_byte(0), _client_gen(0) {}

void SimConsole::begin(unsigned long baud, uint32_t config) {
  if (_framed) return; // announced already
  PosixSerial::begin(baud, config);
  _framed = simConsoleCommand != nullptr;
  if (_framed) PosixSerial::write((const uint8_t*)MARKER, sizeof(MARKER) - 1);
}

int SimConsole::available() {
  if (!_framed) return PosixSerial::available();
  pump();
  return (int)_pass.size();
}

int SimConsole::peek() {
  if (!_framed) return PosixSerial::peek();
  pump();
  return _pass.empty() ? -1 : (uint8_t)_pass[0];
}

int SimConsole::read() {
  if (!_framed) return PosixSerial::read();
  pump();
  if (_pass.empty()) return -1;
  int c = (uint8_t)_pass[0];
  _pass.erase(0, 1);
  return c;
}

bool SimConsole::hasInput() {
  if (_framed && !_pass.empty()) return true;
  return PosixSerial::available() > 0;
}

// One call does a bounded amount of work: new input is taken only once the
// line reader has had all text before it, and only up to a few answered
// requests or a line's worth of text; the rest stays queued, in order.
void SimConsole::pump() {
  if (!_pass.empty()) {
    // Input left queued on purpose is no silence on the line.
    if (_state != IDLE && PosixSerial::available() > 0) _last_byte = millis();
    return;
  }
  if (_state != IDLE && millis() - _last_byte > STALL_MS) {
    if (_state == MAGIC) passHeld();
    _state = IDLE;
  }
  uint8_t answered = 0;
  while (answered < PUMP_FRAMES && _pass.size() < PASS_MAX) {
    int c = PosixSerial::read();
    if (c < 0) break;
    if (clientGeneration() != _client_gen) {
      // A new TCP client: the last one's half frame must not swallow its bytes.
      _client_gen = clientGeneration();
      _state = IDLE;
      _held.clear();
      _matched = 0;
    }
    if (take((uint8_t)c)) answered++;
    _last_byte = millis();
  }
}

void SimConsole::passHeld() {
  _pass += _held;
  _held.clear();
  _matched = 0;
}

bool SimConsole::take(uint8_t c) {
  switch (_state) {
  case IDLE:
    if (c == MAGIC_BYTES[0]) {
      _held.assign(1, (char)c);
      _matched = 1;
      _state = MAGIC;
    } else {
      _pass += (char)c;
    }
    break;
  case MAGIC:
    if (c == MAGIC_BYTES[_matched]) {
      _held += (char)c;
      if (++_matched == 4) {
        _held.clear();
        _matched = 0;
        _state = ID;
      }
    } else {
      passHeld();
      _state = IDLE;
      return take(c);
    }
    break;
  case ID:
    _id = c;
    _state = LEN_HI;
    break;
  case LEN_HI:
    _len = (uint16_t)(c << 8);
    _state = LEN_LO;
    break;
  case LEN_LO:
    _len = (uint16_t)(_len + c);
    _got = 0;
    _payload.clear();
    if (_len == 0) {
      run();
      return true;
    }
    _state = PAYLOAD;
    break;
  case PAYLOAD:
    if (_got < COMMAND_MAX) _payload += (char)c;
    _got++;
    if (_got == _len) {
      run();
      return true;
    }
    break;
  }
  return false;
}

void SimConsole::run() {
  static char line[COMMAND_MAX + 1];
  static char reply[REPLY_MAX];
  _state = IDLE;
  reply[0] = 0;
  if (_len > COMMAND_MAX) {
    strcpy(reply, TOO_LONG);
  } else {
    size_t n = _payload.size();
    while (n > 0 && (_payload[n - 1] == '\r' || _payload[n - 1] == '\n')) n--;
    memcpy(line, _payload.data(), n);
    line[n] = 0;
    simConsoleCommand(line, reply);
  }
  reply[REPLY_MAX - 1] = 0;
  size_t n = strlen(reply);

  static uint8_t frame[7 + REPLY_MAX - 1];
  memcpy(frame, MAGIC_BYTES, 4);
  frame[4] = _id;
  frame[5] = (uint8_t)(n >> 8);
  frame[6] = (uint8_t)(n & 0xFF);
  memcpy(frame + 7, reply, n);
  PosixSerial::write(frame, 7 + n);
}
