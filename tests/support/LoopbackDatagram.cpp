/*
 * Sends from a socket opened for this one call, so a closed receiving port does not show in the
 * result.
 */
#include "LoopbackDatagram.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

namespace test_support {

bool sendLoopbackDatagram(uint16_t port, const void* data, size_t len) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The count is kept because the socket is closed before the comparison.
  ssize_t n = sendto(fd, data, len, 0, (const sockaddr*)&to, sizeof to);
  close(fd);
  return n == (ssize_t)len;
}

} // namespace test_support
