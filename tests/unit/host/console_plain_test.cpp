/*
 * Checks that a console without a command hook stays unframed: the bytes of a complete request
 * come back unchanged through read(), and nothing is written to the output pipe.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include <SimConsole.h>

#include "host_test_util.h"

// This program defines no simConsoleCommand: the console stays plain text.
TEST(PlainConsole, WithoutCommandHookPassesEveryByte) {
  unsetenv("TESSRA_SERIAL_LISTEN");
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  close(in[1]);
  // Nothing is expected on this pipe, so a blocking read at the end would hang.
  fcntl(out[0], F_SETFL, O_NONBLOCK);
  SimConsole* con = hosttest::keepForever(new SimConsole(in[0], out[1]));
  con->begin(115200);
  EXPECT_FALSE(con->isFramed());

  const std::string frame("\xF5\x53\x47\x01\x01\x00\x02hi", 9);
  con->received((const uint8_t*)frame.data(), frame.size());
  std::string got;
  while (con->available() > 0) got += (char)con->read();
  EXPECT_EQ(got, frame);

  char buf[64];
  EXPECT_LT(::read(out[0], buf, sizeof(buf)), 1); // no marker, no reply
}
