#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <Portduino.h>
#include <SimConsole.h>

#include "WaitFor.h"
#include "host_test_util.h"

// The command handler the console runs framed requests through.
namespace {
std::vector<std::string> g_lines;
int g_reply_fill = 0; // when set, the reply is this many 'r' bytes, unterminated
} // namespace

bool simConsoleCommand(const char* line, char* reply) {
  g_lines.emplace_back(line);
  if (g_reply_fill > 0) {
    memset(reply, 'r', (size_t)g_reply_fill);
  } else if (strcmp(line, "quiet") != 0) {
    snprintf(reply, 1024, "ok:%s", line);
  }
  return true;
}

namespace {

const std::string MAGIC("\xF5\x53\x47\x01", 4);

std::string frame(uint8_t id, const std::string& payload) {
  std::string f = MAGIC;
  f += (char)id;
  f += (char)(payload.size() >> 8);
  f += (char)(payload.size() & 0xFF);
  return f + payload;
}

} // namespace

class ConsoleTest : public testing::Test {
protected:
  void SetUp() override {
    unsetenv("TESSRA_SERIAL_LISTEN");
    g_lines.clear();
    g_reply_fill = 0;
    portduino::setTimeSource(&clock);
    int in[2];
    ASSERT_EQ(pipe(in), 0);
    close(in[1]); // input comes through feed(); the reader thread ends at once
    ASSERT_EQ(pipe(out), 0);
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    con = hosttest::keepForever(new SimConsole(in[0], out[1]));
    con->begin(115200);
  }
  void TearDown() override {
    portduino::setTimeSource(nullptr);
    close(out[0]);
  }

  void feed(const std::string& bytes) { con->received((const uint8_t*)bytes.data(), bytes.size()); }

  // Everything the line reader gets now.
  std::string text() {
    std::string r;
    while (con->available() > 0) r += (char)con->read();
    return r;
  }

  // Everything written to the console's output so far.
  std::string output() {
    std::string r;
    char buf[8192];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof(buf))) > 0) r.append(buf, (size_t)n);
    return r;
  }

  portduino::ManualTime clock;
  SimConsole* con = nullptr;
  int out[2] = {-1, -1};
};

TEST_F(ConsoleTest, AnnouncesFramedModeOnce) {
  EXPECT_TRUE(con->isFramed());
  con->begin(115200);
  EXPECT_EQ(output(), "serial: framed rpc v1\r\n");
}

struct FramingCase {
  const char* name;
  std::string input;
  std::string text;                // what the line reader gets
  std::vector<std::string> lines;  // commands run
  std::string replies;             // frames written back
};

TEST_F(ConsoleTest, SeparatesFramesFromText) {
  const std::string F5("\xF5", 1);
  const FramingCase cases[] = {
      {"command with CR LF", frame(7, "hello\r\n"), "", {"hello"}, frame(7, "ok:hello")},
      {"zero length", frame(9, ""), "", {""}, frame(9, "ok:")},
      {"LF only", frame(1, "ver\n"), "", {"ver"}, frame(1, "ok:ver")},
      {"several CR and LF", frame(1, "a\r\n\n\r"), "", {"a"}, frame(1, "ok:a")},
      {"CR and LF inside stay", frame(1, "a\rb\nc\r"), "", {"a\rb\nc"}, frame(1, "ok:a\rb\nc")},
      {"empty reply still answered", frame(3, "quiet"), "", {"quiet"}, frame(3, "")},
      {"lone F5 in text", "ab" + F5 + "cd\r", "ab" + F5 + "cd\r", {}, ""},
      {"magic broken at third byte", F5 + "\x53x", F5 + "\x53x", {}, ""},
      {"magic broken at fourth byte", F5 + "\x53\x47q", F5 + "\x53\x47q", {}, ""},
      {"restarted magic", F5 + "\x53" + frame(1, "p"), F5 + "\x53", {"p"}, frame(1, "ok:p")},
      {"F5 F5 starts over", F5 + frame(2, "q"), F5, {"q"}, frame(2, "ok:q")},
      {"text around a frame", "ab" + frame(4, "x") + "cd", "abcd", {"x"}, frame(4, "ok:x")},
      {"back to back", frame(1, "one") + frame(2, "two"), "", {"one", "two"}, frame(1, "ok:one") + frame(2, "ok:two")},
      {"magic bytes inside a payload", frame(5, MAGIC + "z"), "", {MAGIC + "z"}, frame(5, "ok:" + MAGIC + "z")},
  };
  for (const FramingCase& c : cases) {
    g_lines.clear();
    feed(c.input);
    EXPECT_EQ(text(), c.text) << c.name;
    EXPECT_EQ(g_lines, c.lines) << c.name;
    std::string got = output();
    if (got.rfind("serial: framed rpc v1\r\n", 0) == 0) got.erase(0, 23);
    EXPECT_EQ(got, c.replies) << c.name;
  }
}

TEST_F(ConsoleTest, FrameArrivingInPiecesIsAnsweredWhenComplete) {
  output();
  std::string f = frame(8, "status\r");
  for (char c : f) {
    EXPECT_EQ(con->available(), 0);
    feed(std::string(1, c));
    clock.advanceMillis(900); // slower than the whole stall, but never 1000 ms between bytes
  }
  EXPECT_EQ(con->peek(), -1);
  EXPECT_EQ(g_lines, std::vector<std::string>{"status"});
  EXPECT_EQ(output(), frame(8, "ok:status"));
}

TEST_F(ConsoleTest, RequestLengthLimit) {
  output();
  std::string exact(4096, 'a');
  feed(frame(1, exact));
  EXPECT_EQ(text(), "");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0], exact);
  std::string reply = output();
  ASSERT_EQ(reply.size(), 7u + 1023u); // "ok:" + 4096 bytes, cut
  EXPECT_EQ(reply.substr(5, 2), std::string("\x03\xFF", 2));

  g_lines.clear();
  feed(frame(2, std::string(4097, 'b')) + "after\r");
  EXPECT_EQ(text(), "after\r"); // read to its end, then text again
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(output(), frame(2, "rpc: command over 4096 bytes"));

  feed(frame(3, std::string(65535, 'c')));
  EXPECT_EQ(text(), "");
  EXPECT_EQ(output(), frame(3, "rpc: command over 4096 bytes"));
}

TEST_F(ConsoleTest, ReplyIsCutTo1023Bytes) {
  output();
  g_reply_fill = 1024; // fills the whole buffer, no terminator
  feed(frame(6, "big"));
  EXPECT_EQ(text(), "");
  EXPECT_EQ(output(), frame(6, std::string(1023, 'r')));
}

TEST_F(ConsoleTest, StalledMagicIsReleasedAsTextAfterOneSecond) {
  feed("\xF5\x53");
  EXPECT_EQ(con->available(), 0);
  clock.advanceMillis(1000);
  EXPECT_EQ(con->available(), 0); // not yet: more than 1000 ms must pass
  clock.advanceMillis(1);
  EXPECT_EQ(text(), "\xF5\x53");
  feed("ok\r");
  EXPECT_EQ(text(), "ok\r");
}

TEST_F(ConsoleTest, StalledFrameIsDroppedWithoutReply) {
  output();
  for (const std::string& partial : {frame(5, "abc").substr(0, 7), frame(5, "abc").substr(0, 8),
                                     frame(5, "abc").substr(0, 5)}) {
    feed(partial);
    EXPECT_EQ(con->available(), 0);
    clock.advanceMillis(1001);
    feed("hi\r");
    EXPECT_EQ(text(), "hi\r") << partial.size();
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(output(), "");
  }
  // The receiver is back in step: a whole frame runs normally.
  feed(frame(6, "x"));
  EXPECT_EQ(text(), "");
  EXPECT_EQ(output(), frame(6, "ok:x"));
}

TEST_F(ConsoleTest, TextIsReadBytewiseWithPeek) {
  feed("ab");
  EXPECT_EQ(con->peek(), 'a');
  EXPECT_EQ(con->available(), 2);
  EXPECT_EQ(con->read(), 'a');
  EXPECT_EQ(con->read(), 'b');
  EXPECT_EQ(con->read(), -1);
  EXPECT_EQ(con->peek(), -1);
  feed("\xFF");
  EXPECT_EQ(con->read(), 0xFF); // bytes come back as 0..255
}

// A controlling program that keeps the queue full must not hold the main
// loop in its console step: each poll answers a few requests at most, and
// what is left waits in the serial queue, in order, for the next turn.
TEST_F(ConsoleTest, BurstOfRequestsIsAnsweredOverSeveralTurns) {
  output();
  const size_t N = 10, PER = SimConsole::PUMP_FRAMES;
  std::string burst, replies;
  std::vector<std::string> all;
  for (size_t i = 1; i <= N; i++) {
    burst += frame((uint8_t)i, "c" + std::to_string(i));
    replies += frame((uint8_t)i, "ok:c" + std::to_string(i));
    all.push_back("c" + std::to_string(i));
  }
  feed(burst);
  std::string got;
  for (size_t turn = 1; g_lines.size() < N; turn++) {
    ASSERT_TRUE(con->hasInput()) << turn;
    ASSERT_LE(turn, (N + PER - 1) / PER);
    EXPECT_EQ(con->available(), 0);
    EXPECT_EQ(g_lines.size(), std::min(N, turn * PER)) << turn;
    got += output();
  }
  EXPECT_FALSE(con->hasInput());
  EXPECT_EQ(g_lines, all);
  EXPECT_EQ(got, replies);
}

TEST_F(ConsoleTest, TextIsTakenALineAtATimeAndKeepsItsPlaceAmongRequests) {
  output();
  const size_t PER = SimConsole::PUMP_FRAMES;
  std::string in = "ab", replies;
  for (size_t i = 1; i <= PER + 1; i++) {
    in += frame((uint8_t)i, "x");
    replies += frame((uint8_t)i, "ok:x");
  }
  feed(in + "cd\r");
  EXPECT_EQ(con->available(), 2); // "ab", then the requests fill the pump
  EXPECT_EQ(g_lines.size(), PER);
  EXPECT_EQ(text(), "abcd\r"); // the rest comes once "ab" is read
  EXPECT_EQ(g_lines.size(), PER + 1);
  EXPECT_FALSE(con->hasInput());
  EXPECT_EQ(output(), replies);

  // A text flood stays in the serial queue until the line reader gets to it.
  std::string flood(20000, 't');
  feed(flood + frame(9, "y"));
  EXPECT_LE((size_t)con->available(), SimConsole::PASS_MAX + 3);
  EXPECT_TRUE(con->hasInput());
  EXPECT_EQ(text(), flood);
  EXPECT_EQ(output(), frame(9, "ok:y"));
}

// A magic begun after a full share of text waits for the line reader; a
// long turn meanwhile is no stall, for its next bytes are already queued.
TEST_F(ConsoleTest, RequestQueuedBehindTextSurvivesALongTurn) {
  output();
  const std::string text_part(SimConsole::PASS_MAX - 1, 't');
  feed(text_part + "\xF5" + frame(3, "z")); // the first F5 is released by the second
  EXPECT_EQ((size_t)con->available(), SimConsole::PASS_MAX);
  EXPECT_TRUE(g_lines.empty());
  clock.advanceMillis(1500);
  EXPECT_EQ(text(), text_part + "\xF5");
  EXPECT_EQ(g_lines, std::vector<std::string>{"z"});
  EXPECT_EQ(output(), frame(3, "ok:z"));
}

namespace {

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (sockaddr*)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), (ssize_t)bytes.size());
}

void readAvailable(int fd, std::string& into) {
  char buf[1024];
  ssize_t n;
  while ((n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0) into.append(buf, (size_t)n);
}

} // namespace

// A TCP client that leaves in the middle of a frame: the next client's
// request is a frame of its own, not the rest of that one.
TEST(ConsoleClientsTest, NextClientStartsWithAFreshReceiver) {
  g_lines.clear();
  g_reply_fill = 0;
  setenv("TESSRA_SERIAL_LISTEN", "127.0.0.1:0", 1);
  SimConsole* con = hosttest::keepForever(new SimConsole(-1, -1));
  testing::internal::CaptureStdout();
  con->begin(115200);
  testing::internal::GetCapturedStdout();
  unsetenv("TESSRA_SERIAL_LISTEN");
  int port = con->listenPort();
  ASSERT_GT(port, 0);

  int a = connectTo(port);
  ASSERT_GE(a, 0);
  sendAll(a, MAGIC + std::string("\x07\x10", 2)); // waits for its length's low byte
  ASSERT_TRUE(test_support::waitFor(2000, [&] { return con->hasInput(); }));
  while (con->hasInput()) con->available();
  close(a);

  int b = connectTo(port);
  ASSERT_GE(b, 0);
  sendAll(b, frame(8, "ver"));
  std::string got;
  const std::string want = frame(8, "ok:ver");
  EXPECT_TRUE(test_support::waitFor(2000, [&] {
    con->available();
    readAvailable(b, got);
    return got.size() >= want.size();
  }));
  EXPECT_EQ(got, want);
  EXPECT_EQ(g_lines, std::vector<std::string>{"ver"});
  close(b);
}
