#include "hub_socket.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace zsim {

HubSocket::HubSocket(HubCounters& c)
    : _c(c), _in(RX_BATCH), _in_len(RX_BATCH), _in_from(RX_BATCH), _out(TX_BATCH),
      _out_addr(TX_BATCH), _out_len(TX_BATCH) {}

HubSocket::~HubSocket() {
  if (_fd >= 0) close(_fd);
}

bool HubSocket::open(const std::string& bind_addr, uint16_t port, std::string& err) {
  _fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (_fd < 0) {
    err = strerror(errno);
    return false;
  }
  // No SO_REUSEADDR: on UDP it lets an ephemeral bind hand out a port another
  // hub holds, and a restarted hub needs none (UDP has no TIME_WAIT).
  int sz = 8 << 20;
  setsockopt(_fd, SOL_SOCKET, SO_RCVBUF, &sz, sizeof sz);
  setsockopt(_fd, SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (inet_pton(AF_INET, bind_addr.c_str(), &a.sin_addr) != 1) {
    err = "bad bind address " + bind_addr;
    return false;
  }
  if (bind(_fd, (sockaddr*)&a, sizeof a) != 0) {
    err = std::string("bind: ") + strerror(errno);
    return false;
  }
  socklen_t l = sizeof a;
  getsockname(_fd, (sockaddr*)&a, &l);
  _port = ntohs(a.sin_port);
  return true;
}

int HubSocket::receive() {
  mmsghdr msgs[RX_BATCH];
  iovec iov[RX_BATCH];
  for (int i = 0; i < RX_BATCH; i++) {
    iov[i] = {_in[i].data(), _in[i].size()};
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &_in_from[i];
    msgs[i].msg_hdr.msg_namelen = sizeof _in_from[i];
  }
  int n = recvmmsg(_fd, msgs, RX_BATCH, MSG_DONTWAIT, nullptr);
  if (n <= 0) return 0;
  for (int i = 0; i < n; i++) {
    _in_len[i] = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? AUTH_MAX + 1 : msgs[i].msg_len;
  }
  return n;
}

void HubSocket::send(const uint8_t* buf, size_t len, const sockaddr_in& to) {
  if (_out_n == TX_BATCH) flush();
  memcpy(_out[_out_n].data(), buf, len);
  _out_len[_out_n] = len;
  _out_addr[_out_n] = to;
  _out_n++;
}

void HubSocket::flush() {
  if (_out_n == 0) return;
  mmsghdr msgs[TX_BATCH];
  iovec iov[TX_BATCH];
  for (size_t i = 0; i < _out_n; i++) {
    iov[i] = {_out[i].data(), _out_len[i]};
    memset(&msgs[i], 0, sizeof msgs[i]);
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    msgs[i].msg_hdr.msg_name = &_out_addr[i];
    msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
  }
  size_t done = 0;
  while (done < _out_n) {
    int n = sendmmsg(_fd, msgs + done, (unsigned)(_out_n - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer or a vanished peer costs that datagram only.
      _c.send_errors++;
      done++;
      continue;
    }
    done += (size_t)n;
  }
  _out_n = 0;
}

void HubSocket::reply(const char* text, size_t len, const sockaddr_in& to) {
  sendto(_fd, text, len, 0, (const sockaddr*)&to, sizeof to);
}

} // namespace zsim
