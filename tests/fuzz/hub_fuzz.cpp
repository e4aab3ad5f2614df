// The ether hub as any process on the host can reach it: datagrams from two
// loopback sockets (wire messages and control text mixed), and topology
// files of control lines. A fresh hub per input. Each datagram is also
// decoded as a station's port would decode it.
#include <arpa/inet.h>
#include <ether_hub.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "FuzzInput.h"
#include "FuzzRoot.h"

namespace {

constexpr int MAX_DATAGRAMS = 32;

int station_socket() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, (const sockaddr*)&a, sizeof a) != 0) abort();
  return fd;
}

void drain(int fd) {
  uint8_t buf[65536];
  while (recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int socks[2] = {station_socket(), station_socket()};
  fuzz::FuzzInput in(data, size);
  zsim::EtherHub hub;
  zsim::EtherHub::Options opts;
  std::string err;
  if (!hub.open(opts, err)) abort();

  if (in.byte() & 1) {
    // A topology file.
    fuzz::clearRoot();
    fuzz::putFile("/topology", in.rest());
    hub.loadTopology(fuzz::root().host("/topology"), err);
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(hub.port());
  for (int i = 0; i < MAX_DATAGRAMS && !in.empty(); i++) {
    uint8_t sel = in.byte();
    std::vector<uint8_t> d = in.bytes(in.u16() % 600);
    // What a station's port makes of the same bytes.
    zsim::WireHeader h;
    zsim::Welcome w;
    zsim::RxFrame rx;
    if (zsim::decodeHeader(d.data(), d.size(), h)) {
      zsim::decodeWelcome(d.data(), d.size(), w);
      if (zsim::decodeRx(d.data(), d.size(), rx) && rx.len > 0 && rx.data[rx.len - 1] == 0xFF) h.type = 0;
    }
    if (sel & 0x80) {
      hub.control(std::string(d.begin(), d.end()));
    } else {
      sendto(socks[sel & 1], d.data(), d.size(), 0, (const sockaddr*)&to, sizeof to);
      hub.serveOnce(0);
    }
  }
  hub.serveOnce(0);
  hub.control("counters");
  drain(socks[0]);
  drain(socks[1]);
  return 0;
}
