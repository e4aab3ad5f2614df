#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include <PosixSerial.h>
#include <idle.h>

#include "WaitFor.h"
#include "host_test_util.h"

using hosttest::readFor;
using hosttest::runInChild;
using test_support::waitFor;
using testing::HasSubstr;

namespace {

constexpr int WAIT_MS = 5000;

// The port's reader threads are detached and keep using it, so ports live
// until the process ends.
PosixSerial* newPort(int in, int out) { return hosttest::keepForever(new PosixSerial(in, out)); }

std::string drain(PosixSerial& s) {
  std::string r;
  int c;
  while ((c = s.read()) >= 0) r += (char)c;
  return r;
}

bool waitAvailable(PosixSerial& s, int n) {
  return waitFor(WAIT_MS, [&] { return s.available() >= n; });
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The server's end, in this process, of the connection whose client end is fd.
int servedSocketOf(int fd) {
  struct sockaddr_in mine = {}, peer = {};
  socklen_t len = sizeof(mine);
  if (getsockname(fd, (struct sockaddr*)&mine, &len) != 0) return -1;
  for (int s = 0; s < 1024; s++) {
    if (s == fd) continue;
    len = sizeof(peer);
    if (getpeername(s, (struct sockaddr*)&peer, &len) == 0 && peer.sin_family == AF_INET &&
        peer.sin_port == mine.sin_port && peer.sin_addr.s_addr == mine.sin_addr.s_addr)
      return s;
  }
  return -1;
}

void sendText(int fd, const std::string& s) { ASSERT_EQ(send(fd, s.data(), s.size(), 0), (ssize_t)s.size()); }

void writeText(PosixSerial& s, const std::string& t) {
  EXPECT_EQ(s.write((const uint8_t*)t.data(), t.size()), t.size());
}

} // namespace

class ListenerTest : public testing::Test {
protected:
  // A listener on an ephemeral loopback port.
  PosixSerial& listen(const char* value = "127.0.0.1:0") {
    setenv("TESSRA_SERIAL_LISTEN", value, 1);
    PosixSerial* s = newPort(-1, -1);
    testing::internal::CaptureStdout();
    s->begin(115200);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string("serial: listening on ") + value + "\n");
    port = s->listenPort();
    EXPECT_GT(port, 0);
    return *s;
  }
  // Connects and waits until the server serves this client.
  int connectServed(PosixSerial& s) {
    int fd = connectTo(port);
    EXPECT_GE(fd, 0);
    sendText(fd, "!");
    EXPECT_TRUE(waitFor(WAIT_MS, [&] { return s.peek() == '!'; }));
    s.read();
    return fd;
  }
  void TearDown() override { unsetenv("TESSRA_SERIAL_LISTEN"); }
  int port = -1;
};

TEST_F(ListenerTest, ExchangesBytesWithClientOnEachAcceptedAddress) {
  for (const char* value : {"127.0.0.1:0", "0.0.0.0:0"}) {
    PosixSerial& s = listen(value);
    int c = connectServed(s);
    sendText(c, "ping\r");
    ASSERT_TRUE(waitAvailable(s, 5));
    EXPECT_EQ(s.peek(), 'p');
    EXPECT_EQ(drain(s), "ping\r");
    EXPECT_EQ(s.peek(), -1);
    writeText(s, "pong");
    EXPECT_EQ(readFor(c, 4), "pong");
    close(c);
  }
}

TEST_F(ListenerTest, OutputWithoutClientIsDropped) {
  PosixSerial& s = listen();
  writeText(s, "before any client");
  int c = connectServed(s);
  writeText(s, "now");
  EXPECT_EQ(readFor(c, 3), "now");
  // A send that fails because the connection can no longer carry data must
  // not raise SIGPIPE, and still reports everything written. Shutting the
  // served socket for writing makes every later send fail so.
  int served = servedSocketOf(c);
  ASSERT_GE(served, 0);
  ASSERT_EQ(shutdown(served, SHUT_WR), 0);
  writeText(s, "lost");
  writeText(s, "lost too");
  close(c);
}

TEST_F(ListenerTest, OneClientAtATimeAndFreshQueueForNext) {
  PosixSerial& s = listen();
  int a = connectServed(s);
  int b = connectTo(port); // completes in the backlog, not yet served
  ASSERT_GE(b, 0);
  sendText(b, "B");
  sendText(a, "abc");
  ASSERT_TRUE(waitAvailable(s, 3));
  writeText(s, "to-a");
  EXPECT_EQ(readFor(a, 4), "to-a");
  EXPECT_EQ(readFor(b, 1, 100), ""); // b is still waiting

  // a leaves with its bytes unread; b is served and starts with only its own.
  close(a);
  std::string got;
  ASSERT_TRUE(waitFor(WAIT_MS, [&] {
    writeText(s, "y");
    got += readFor(b, 1, 20);
    return !got.empty();
  }));
  ASSERT_TRUE(waitAvailable(s, 1));
  EXPECT_EQ(drain(s), "B");
  close(b);
}

TEST_F(ListenerTest, LeftoverBytesStayWhenNoOtherClientComes) {
  PosixSerial& s = listen();
  int a = connectServed(s);
  sendText(a, "abc");
  close(a);
  ASSERT_TRUE(waitAvailable(s, 3));
  tvask_idle(100);
  EXPECT_EQ(drain(s), "abc");
}

TEST(ListenerConfig, MalformedOrUnusableValueEndsProcessWithOne) {
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"localhost:7000", "serial: TESSRA_SERIAL_LISTEN=localhost:7000 is not addr:port\n"},
      {"7000", "serial: TESSRA_SERIAL_LISTEN=7000 is not addr:port\n"},
      {":7000", "serial: TESSRA_SERIAL_LISTEN=:7000 is not addr:port\n"},
      {"::1:7000", "serial: TESSRA_SERIAL_LISTEN=::1:7000 is not addr:port\n"},
      {"[::1]:7000", "serial: TESSRA_SERIAL_LISTEN=[::1]:7000 is not addr:port\n"},
      {"127.0.0.256:7000", "serial: TESSRA_SERIAL_LISTEN=127.0.0.256:7000 is not addr:port\n"},
      // 192.0.2.1 is a documentation address that no interface here carries.
      {"192.0.2.1:0", "serial: cannot listen on 192.0.2.1:0: Cannot assign requested address\n"},
  };
  for (const Case& c : cases) {
    auto r = runInChild([&] {
      setenv("TESSRA_SERIAL_LISTEN", c.value, 1);
      newPort(-1, -1)->begin(115200);
    });
    EXPECT_TRUE(r.exited) << c.value;
    EXPECT_EQ(r.status, 1) << c.value;
    EXPECT_EQ(r.out, c.message);
  }
}

TEST(ListenerConfig, PortInUseEndsProcessWithOne) {
  int held = socket(AF_INET, SOCK_STREAM, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(held, (struct sockaddr*)&a, sizeof(a)), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  socklen_t len = sizeof(a);
  getsockname(held, (struct sockaddr*)&a, &len);
  std::string value = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto r = runInChild([&] {
    setenv("TESSRA_SERIAL_LISTEN", value.c_str(), 1);
    newPort(-1, -1)->begin(115200);
  });
  close(held);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "serial: cannot listen on " + value + ": Address already in use\n");
}

TEST(DescriptorMode, ReadsInputUntilEndAndKeepsWriting) {
  setenv("TESSRA_SERIAL_LISTEN", "", 1); // empty selects descriptor mode
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  PosixSerial& s = *newPort(in[0], out[1]);
  s.begin(115200);
  s.begin(115200); // a second begin starts nothing more
  ASSERT_EQ(write(in[1], "hi\n", 3), 3);
  ASSERT_TRUE(waitAvailable(s, 3));
  EXPECT_EQ(s.available(), 3);
  EXPECT_EQ(drain(s), "hi\n");
  EXPECT_EQ(s.read(), -1);

  close(in[1]); // end of input: the reader stops, output carries on
  writeText(s, "still here");
  EXPECT_EQ(readFor(out[0], 10), "still here");
  s.write('!');
  EXPECT_EQ(readFor(out[0], 1), "!");
  EXPECT_TRUE((bool)s);
  unsetenv("TESSRA_SERIAL_LISTEN");
}

TEST(DescriptorMode, TerminalInputBecomesRaw) {
  unsetenv("TESSRA_SERIAL_LISTEN");
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  struct termios before;
  ASSERT_EQ(tcgetattr(slave, &before), 0);

  PosixSerial& s = *newPort(slave, slave);
  s.begin(115200);
  struct termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_iflag & (IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON), 0u);
  EXPECT_EQ(t.c_lflag & (ECHO | ECHONL | ICANON | ISIG | IEXTEN), 0u);
  EXPECT_EQ(t.c_cc[VMIN], 1);
  EXPECT_EQ(t.c_cc[VTIME], 0);
  EXPECT_EQ(t.c_oflag, before.c_oflag);

  // Keys arrive one by one, untranslated: CR stays CR, ^C is a byte.
  ASSERT_EQ(write(master, "a\x03\r", 3), 3);
  ASSERT_TRUE(waitAvailable(s, 3));
  EXPECT_EQ(drain(s), std::string("a\x03\r"));
  EXPECT_EQ(readFor(master, 1, 100), ""); // no echo by the terminal
}
