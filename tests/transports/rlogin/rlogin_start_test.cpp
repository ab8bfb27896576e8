// rlogin_start_test.cpp - the RLogin start and the window-size control as
// bytes: both field orders, missing and over-long fields, starts split at
// every byte, door codes, and window-size controls among typed bytes.
#include "transports/rlogin/rlogin_start.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using transports::rlogin::ControlFilter;
using transports::rlogin::FieldOrder;
using transports::rlogin::StartReader;

struct StartCase {
  const char* what;
  std::string bytes;
  StartReader::Status status;
  std::string client_user, server_user, terminal;
  int speed;
  std::string rest;
  std::string problem;  // part of problem() when Bad
};

std::vector<StartCase> start_cases() {
  const std::string longest(transports::rlogin::MAX_START_FIELD, 'x');
  return {
      {"the protocol's order", "\0Alice\0s3cret\0ansi-bbs/38400\0"s, StartReader::Status::Complete, "Alice", "s3cret",
       "ansi-bbs", 38400, "", ""},
      {"the game servers' order", "\0s3cret\0Alice\0xtrn=tarnvale/9600\0"s, StartReader::Status::Complete, "s3cret",
       "Alice", "xtrn=tarnvale", 9600, "", ""},
      {"no speed", "\0a\0b\0xterm\0"s, StartReader::Status::Complete, "a", "b", "xterm", 0, "", ""},
      {"a speed that is no number", "\0a\0b\0xterm/fast\0"s, StartReader::Status::Complete, "a", "b", "xterm", 0, "",
       ""},
      {"empty fields", "\0\0\0\0"s, StartReader::Status::Complete, "", "", "", 0, "", ""},
      {"typed ahead", "\0a\0b\0ansi/2400\0hello"s, StartReader::Status::Complete, "a", "b", "ansi", 2400, "hello", ""},
      {"fields of the longest length", "\0"s + longest + "\0"s + longest + "\0"s + longest + "\0"s,
       StartReader::Status::Complete, longest, longest, longest, 0, "", ""},
      {"missing the terminal", "\0a\0b\0"s, StartReader::Status::Incomplete, "", "", "", 0, "", ""},
      {"missing every field", "\0"s, StartReader::Status::Incomplete, "", "", "", 0, "", ""},
      {"nothing yet", "", StartReader::Status::Incomplete, "", "", "", 0, "", ""},
      {"an over-long first field", "\0"s + longest + "x", StartReader::Status::Bad, "", "", "", 0, "", "field 1"},
      {"an over-long terminal", "\0a\0b\0"s + longest + "x/9600\0"s, StartReader::Status::Bad, "", "", "", 0, "",
       "field 3"},
      {"no leading NUL (a telnet client)", "\xFF\xFD\x18", StartReader::Status::Bad, "", "", "", 0, "",
       "not an RLogin start"},
      {"text instead of a start", "GET / HTTP/1.1\r\n", StartReader::Status::Bad, "", "", "", 0, "",
       "not an RLogin start"},
  };
}

void expect_case(const StartCase& c, StartReader& reader, StartReader::Status status, const std::string& how) {
  ASSERT_EQ(status, c.status) << c.what << how;
  if (status == StartReader::Status::Bad) {
    EXPECT_NE(reader.problem().find(c.problem), std::string::npos) << c.what << ": " << reader.problem();
    return;
  }
  if (status != StartReader::Status::Complete) return;
  EXPECT_EQ(reader.start().client_user, c.client_user) << c.what << how;
  EXPECT_EQ(reader.start().server_user, c.server_user) << c.what << how;
  EXPECT_EQ(reader.start().terminal, c.terminal) << c.what << how;
  EXPECT_EQ(reader.start().speed, c.speed) << c.what << how;
}

TEST(RloginStart, StartsReadWholeAndSplitAtEveryByte) {
  for (const StartCase& c : start_cases()) {
    {
      StartReader reader;
      expect_case(c, reader, reader.feed(c.bytes), " (whole)");
      if (reader.status() == StartReader::Status::Complete) {
        EXPECT_EQ(reader.take_rest(), c.rest) << c.what;
      }
    }
    // One byte a packet: the same start, and what came after it kept
    // whole however it was split.
    StartReader reader;
    StartReader::Status status = reader.feed({});
    std::string rest;
    for (char b : c.bytes) {
      const bool done = status == StartReader::Status::Complete;
      status = reader.feed(std::string(1, b));
      if (done) rest += b;  // after the start, the caller reads the bytes itself
    }
    expect_case(c, reader, status, " (a byte at a time)");
    if (status == StartReader::Status::Complete) {
      EXPECT_EQ(reader.take_rest() + rest, c.rest) << c.what;
    }
  }
}

TEST(RloginStart, AStartThatWentBadStaysBad) {
  StartReader reader;
  ASSERT_EQ(reader.feed("\0"s + std::string(transports::rlogin::MAX_START_FIELD + 1, 'x')), StartReader::Status::Bad);
  EXPECT_EQ(reader.feed("\0b\0ansi\0"s), StartReader::Status::Bad);
  EXPECT_TRUE(reader.start().client_user.empty());
}

TEST(RloginStart, TheOrderSaysWhichFieldIsTheSecret) {
  transports::rlogin::Start start{"first", "second", "ansi", 0};
  auto secret_first = transports::rlogin::identity_of(start, FieldOrder::SecretFirst);
  EXPECT_EQ(secret_first.secret, "first");
  EXPECT_EQ(secret_first.user, "second");
  auto user_first = transports::rlogin::identity_of(start, FieldOrder::UserFirst);
  EXPECT_EQ(user_first.secret, "second");
  EXPECT_EQ(user_first.user, "first");
}

TEST(RloginStart, DoorCodes) {
  struct Case {
    const char* terminal;
    std::optional<std::string> door;
  } cases[] = {
      {"xtrn=tarnvale", "tarnvale"},
      {"XTRN=Tarnvale", "Tarnvale"},
      {"xtrn=LORD", "LORD"},
      {"xtrn=", ""},
      {"ansi", std::nullopt},
      {"ansi-bbs", std::nullopt},
      {"xterm", std::nullopt},
      {"xtrn", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(transports::rlogin::door_code(c.terminal), c.door) << c.terminal;
}

// 0xFF 0xFF 's' 's', rows, columns, x pixels, y pixels.
std::string control(int rows, int columns) {
  std::string c = "\xFF\xFFss";
  for (int v : {rows, columns, 640, 480}) {
    c.push_back(static_cast<char>(v >> 8));
    c.push_back(static_cast<char>(v & 0xFF));
  }
  return c;
}

TEST(RloginStart, WindowSizeControlsAreTakenOutOfTheData) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string data;
    std::optional<std::pair<int, int>> size;  // rows, columns
  } cases[] = {
      {"no control", "hello\r", "hello\r", std::nullopt},
      {"a control alone", control(24, 80), "", std::pair{24, 80}},
      {"a control among keys", "ab" + control(50, 132) + "cd", "abcd", std::pair{50, 132}},
      {"the last of two", control(24, 80) + control(30, 100), "", std::pair{30, 100}},
      {"a lone 0xFF is data",
       "a\xFF"
       "b",
       "a\xFF"
       "b",
       std::nullopt},
      {"0xFF 0xFF and no 'ss'", "\xFF\xFFxy", "\xFF\xFFxy", std::nullopt},
      {"0xFF 0xFF 0xFF then a control", "\xFF" + control(25, 81), "\xFF", std::pair{25, 81}},
      {"half a 'ss'", "\xFF\xFFsx", "\xFF\xFFsx", std::nullopt},
  };
  for (const Case& c : cases) {
    for (size_t piece : {c.bytes.size() + 1, size_t{1}, size_t{3}}) {
      ControlFilter filter;
      std::string data;
      std::optional<transports::rlogin::WindowSize> last;
      for (size_t at = 0; at < c.bytes.size(); at += piece)
        if (auto size = filter.take(std::string_view(c.bytes).substr(at, piece), data)) last = size;
      EXPECT_EQ(data, c.data) << c.what << " in pieces of " << piece;
      ASSERT_EQ(last.has_value(), c.size.has_value()) << c.what << " in pieces of " << piece;
      if (last) {
        EXPECT_EQ(last->rows, c.size->first) << c.what;
        EXPECT_EQ(last->columns, c.size->second) << c.what;
      }
    }
  }
}

}  // namespace
