#pragma once
// The node's serial port on the host: input from a descriptor (standard
// input, switched to raw mode when it is a terminal) or from one TCP client
// at a time when TESSRA_SERIAL_LISTEN names an IPv4 addr:port. A background
// thread queues the input and wakes the main loop; output goes to the
// matching descriptor or client.
#include <atomic>
#include <deque>
#include <mutex>
#include <string>

#include <HardwareSerial.h>

class PosixSerial : public HardwareSerial {
public:
  PosixSerial(int in, int out);

  size_t write(uint8_t c) override;
  size_t write(const uint8_t* buffer, size_t length) override;
  void flush() override {}
  int available() override;
  int read() override;
  int peek() override;
  void begin(unsigned long baud) override { begin(baud, SERIAL_8N1); }
  void begin(unsigned long baud, uint32_t config) override;
  void end() override {}
  explicit operator bool() override { return true; }

  using Print::write;

  // Queues bytes for the main thread and wakes it; the reader threads call it.
  void received(const uint8_t* buffer, size_t length);

  // The bound port of the listener (useful with port 0), or -1.
  int listenPort() const;

  // Counts the TCP clients taken so far. It changes together with the input
  // queue being emptied for a new client, so a reader that checks it after
  // each read() knows where one client's bytes end.
  uint32_t clientGeneration() const { return _client_gen.load(std::memory_order_relaxed); }

  // How long output may wait for a TCP client that does not read before the
  // client is disconnected.
  static constexpr long CLIENT_STALL_MS = 500;

private:
  void readDescriptor();
  void serveListener();
  void sendToClient(int fd, const uint8_t* buffer, size_t length);
  static long monotonicMillis();

  int _in;
  int _out;
  std::string _listen;
  int _listener;
  std::atomic<int> _client;
  bool _started;
  std::mutex _rx_mu;
  std::mutex _tx_mu;
  std::deque<uint8_t> _rx;
  std::atomic<uint32_t> _client_gen{0}; // changed under _rx_mu, with the queue
  long _full_since; // when the client's socket was first found full; 0 = it is not (under _tx_mu)
};
