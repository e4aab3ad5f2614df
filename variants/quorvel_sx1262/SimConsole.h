#pragma once
// The console with framed request/reply commands for a controlling program.
// Input frames (magic, id, big-endian length, command text) are taken out of
// the byte stream, run through simConsoleCommand and answered with a frame of
// the same id; every other byte passes through to the line reader.
#include <cstdint>
#include <string>

#include <PosixSerial.h>

// The console-command hook: runs one command line, writing the reply text
// into `reply` (1024 bytes). Framed mode is on only when the program defines
// it; the definition must be linked in as an object, not left in an archive.
bool simConsoleCommand(const char* line, char* reply) __attribute__((weak));

class SimConsole : public PosixSerial {
public:
  enum State : uint8_t { IDLE = 0, MAGIC = 1, ID = 2, LEN_HI = 3, LEN_LO = 4, PAYLOAD = 5 };

  static constexpr uint8_t MAGIC_BYTES[4] = {0xF5, 0x53, 0x47, 0x01};
  static constexpr uint16_t COMMAND_MAX = 4096;
  static constexpr unsigned long STALL_MS = 1000;
  static constexpr size_t REPLY_MAX = 1024;
  // Work of one pump: a few request frames and about a console line of
  // text, so a busy console cannot hold the main loop in its console step.
  static constexpr uint8_t PUMP_FRAMES = 4;
  static constexpr size_t PASS_MAX = 160;

  // The console is standard input and output; other descriptors are for tests.
  explicit SimConsole(int in = 0, int out = 1);

  void begin(unsigned long baud) override { begin(baud, SERIAL_8N1); }
  void begin(unsigned long baud, uint32_t config) override;
  int available() override;
  int peek() override;
  int read() override;

  bool isFramed() const { return _framed; }
  // Input is waiting, taken or not, without taking any; the main loop must
  // not idle on it, for its wake was already spent.
  bool hasInput();

private:
  void pump();
  bool take(uint8_t c); // true when a request frame was answered
  void passHeld();
  void run();

  bool _framed;
  State _state;
  uint8_t _matched;
  uint8_t _id;
  uint16_t _len;
  uint16_t _got;
  unsigned long _last_byte;
  uint32_t _client_gen; // the serial port's client whose bytes the receiver holds
  std::string _held;
  std::string _payload;
  std::string _pass;
};
