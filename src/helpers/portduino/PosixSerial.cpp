#include "PosixSerial.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <poll.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <Arduino.h>

#include "idle.h"

namespace {

// A bad listener setting ends start-up. The chip and console threads may be
// running already, so no exit handlers or static destructors run under them.
[[noreturn]] void failStartup() {
  fflush(nullptr);
  _exit(1);
}

} // namespace

PosixSerial::PosixSerial(int in, int out) : _in(in), _out(out), _listener(-1), _client(-1), _started(false), _full_since(0) {}

void PosixSerial::begin(unsigned long baud, uint32_t config) {
  (void)baud;
  (void)config;
  if (_started) return;
  _started = true;

  const char* listen_env = getenv("TESSRA_SERIAL_LISTEN");
  if (listen_env && *listen_env) {
    _listen = listen_env;
    size_t colon = _listen.rfind(':');
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    std::string host = colon == std::string::npos ? "" : _listen.substr(0, colon);
    if (colon == std::string::npos || inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
      portduinoLog("serial: TESSRA_SERIAL_LISTEN=%s is not addr:port", _listen.c_str());
      failStartup();
    }
    addr.sin_port = htons((uint16_t)atoi(_listen.c_str() + colon + 1));

    _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (_listener < 0 || setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(_listener, (struct sockaddr*)&addr, sizeof(addr)) != 0 || ::listen(_listener, 1) != 0) {
      portduinoLog("serial: cannot listen on %s: %s", _listen.c_str(), strerror(errno));
      failStartup();
    }
    portduinoLog("serial: listening on %s", _listen.c_str());
    std::thread(&PosixSerial::serveListener, this).detach();
    return;
  }

  struct termios t;
  if (isatty(_in) && tcgetattr(_in, &t) == 0) {
    t.c_iflag &= ~(tcflag_t)(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    t.c_lflag &= ~(tcflag_t)(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(_in, TCSANOW, &t);
  }
  std::thread(&PosixSerial::readDescriptor, this).detach();
}

int PosixSerial::listenPort() const {
  if (_listener < 0) return -1;
  struct sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (getsockname(_listener, (struct sockaddr*)&addr, &len) != 0) return -1;
  return ntohs(addr.sin_port);
}

void PosixSerial::readDescriptor() {
  uint8_t buf[256];
  for (;;) {
    ssize_t n = ::read(_in, buf, sizeof(buf));
    if (n > 0) {
      received(buf, (size_t)n);
    } else if (n == 0) {
      return;
    } else if (errno != EINTR) {
      return;
    }
  }
}

void PosixSerial::serveListener() {
  uint8_t buf[256];
  for (;;) {
    int c = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      portduinoLog("serial: accept on %s: %s", _listen.c_str(), strerror(errno));
      return;
    }
    int one = 1;
    setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    {
      std::lock_guard<std::mutex> lock(_rx_mu);
      _rx.clear();
      _client_gen.fetch_add(1, std::memory_order_relaxed);
    }
    // Published without a lock: a write racing with it drops its bytes or
    // reaches this client.
    _client.store(c, std::memory_order_release);
    for (;;) {
      ssize_t n = recv(c, buf, sizeof(buf), 0);
      if (n > 0) {
        received(buf, (size_t)n);
      } else if (n == 0 || errno != EINTR) {
        break;
      }
    }
    std::lock_guard<std::mutex> lock(_tx_mu);
    _client.store(-1, std::memory_order_release);
    _full_since = 0;
    close(c);
  }
}

void PosixSerial::received(const uint8_t* buffer, size_t length) {
  {
    std::lock_guard<std::mutex> lock(_rx_mu);
    _rx.insert(_rx.end(), buffer, buffer + length);
  }
  tvask_wake();
}

int PosixSerial::available() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  return (int)_rx.size();
}

int PosixSerial::peek() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  return _rx.empty() ? -1 : _rx.front();
}

int PosixSerial::read() {
  std::lock_guard<std::mutex> lock(_rx_mu);
  if (_rx.empty()) return -1;
  int c = _rx.front();
  _rx.pop_front();
  return c;
}

size_t PosixSerial::write(uint8_t c) { return write(&c, 1); }

size_t PosixSerial::write(const uint8_t* buffer, size_t length) {
  std::lock_guard<std::mutex> lock(_tx_mu);
  if (!_listen.empty()) {
    int fd = _client.load(std::memory_order_acquire);
    if (fd >= 0) sendToClient(fd, buffer, length);
    return length;
  }
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::write(_out, buffer + done, length - done);
    if (n >= 0) {
      done += (size_t)n;
    } else if (errno != EINTR) {
      break;
    }
  }
  return length;
}

// The main loop writes here and must not wait on a client that stopped
// reading: once its socket is full, the client has CLIENT_STALL_MS in all to
// make room (a client that reads a trickle uses it up too), or it is
// disconnected and the rest dropped; the server thread then closes it and
// serves the next one. Nothing is dropped while the client stays connected,
// so its frames arrive whole.
void PosixSerial::sendToClient(int fd, const uint8_t* buffer, size_t length) {
  size_t done = 0;
  bool blocked = false;
  while (done < length) {
    ssize_t n = send(fd, buffer + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) {
      done += (size_t)n;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return; // gone: the server thread closes it
    long now = monotonicMillis();
    if (!_full_since) _full_since = now;
    blocked = true;
    long left = CLIENT_STALL_MS - (now - _full_since);
    struct pollfd p = {fd, POLLOUT, 0};
    if (left <= 0 || poll(&p, 1, (int)left) == 0) {
      shutdown(fd, SHUT_RDWR);
      _full_since = 0;
      return;
    }
  }
  if (!blocked) _full_since = 0;
}

long PosixSerial::monotonicMillis() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  // never 0, which marks "not full"
  return (long)t.tv_sec * 1000L + t.tv_nsec / 1000000L + 1;
}
