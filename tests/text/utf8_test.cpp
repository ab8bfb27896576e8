// utf8_test.cpp - the one UTF-8 decoder: its answers for the sequences that
// matter, and the caller's typing (telnet and the line editor) and the
// message file giving those same answers.
#include "text/utf8.h"
#include "callers/line_editor.h"
#include "host/message_file.h"
#include "host/runtime.h"
#include "testkit/runtime_fixture.h"
#include "text/cp437.h"
#include "transports/telnet_protocol.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <vector>

namespace {

constexpr char32_t INVALID = 0xFFFD;  // how the table writes an invalid sequence

std::vector<char32_t> decoded(std::string_view bytes) {
  std::vector<char32_t> out;
  text::decode_utf8(
      bytes, [&](char32_t c) { out.push_back(c); }, [&] { out.push_back(INVALID); });
  return out;
}

const struct Case {
  const char* what;
  std::string bytes;
  std::vector<char32_t> answer;
} CASES[] = {
    {"overlong two bytes", "\xC0\xAF", {INVALID, INVALID}},
    {"overlong three bytes", "\xE0\x80\xAF", {INVALID, INVALID, INVALID}},
    {"overlong four bytes", "\xF0\x8F\xBF\xBF", {INVALID, INVALID, INVALID, INVALID}},
    {"surrogate", "\xED\xA0\x80", {INVALID, INVALID, INVALID}},
    {"above U+10FFFF", "\xF4\x90\x80\x80", {INVALID, INVALID, INVALID, INVALID}},
    {"no lead byte", "\xF5\x80", {INVALID, INVALID}},
    {"truncated, then a character",
     "\xE2\x94"
     "A",
     {INVALID, U'A'}},
    {"valid two bytes", "\xC3\xA9", {0xE9}},
    {"valid three bytes", "\xE2\x94\x80", {0x2500}},
    {"valid four bytes", "\xF0\x9F\x98\x80", {0x1F600}},
    {"highest valid", "\xF4\x8F\xBF\xBF", {0x10FFFF}},
};

TEST(Utf8Decoder, AnswersTheTable) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decoded(c.bytes), c.answer);
  }
  EXPECT_EQ(decoded("\xE2\x94"), std::vector<char32_t>{INVALID}) << "cut off at the end";
}

// What the caller types between "a" and "b": the answer's characters that
// code page 437 has, the rest dropped.
TEST(Utf8Decoder, TheTelnetPathGivesItsAnswers) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    std::string expected = "a";
    for (char32_t ch : c.answer) {
      auto byte = ch == INVALID ? std::nullopt : text::unicode_to_cp437(ch);
      if (byte && *byte >= 0x20) expected += static_cast<char>(*byte);
    }
    expected += "b";
    transports::TelnetProtocol telnet(false);
    callers::LineEditor editor;
    editor.set_utf8(true);
    std::string data;
    telnet.receive("a" + c.bytes + "b\r", data);
    editor.receive(data);
    std::optional<callers::InputEvent> line = editor.next_event();
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, expected);
  }
}

// A message file's text: read when every character is valid and has a code
// page 437 form; refused as invalid UTF-8 exactly where the answer holds an
// invalid sequence.
TEST(Utf8Decoder, TheMessageFilePathGivesItsAnswers) {
  tv::RuntimeFixture host;
  const MessageArguments table[] = {{6, ""}, {0, nullptr}};
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.what);
    const auto path = host.dir() / "utf8.mcv";
    std::ofstream(path, std::ios::binary) << "message 6 = \"a" << c.bytes << "b\"\n";
    bool invalid = false, unmapped = false;
    std::string expected = "a";
    for (char32_t ch : c.answer) {
      if (ch == INVALID) {
        invalid = true;
        continue;
      }
      auto byte = text::unicode_to_cp437(ch);
      if (!byte) unmapped = true;
      else expected += static_cast<char>(*byte);
    }
    expected += "b";
    try {
      host::MessageFile file(path, table);
      EXPECT_FALSE(invalid || unmapped) << "read";
      std::string text;
      auto show = [&](const host::MessageText& m, ...) {
        va_list args;
        va_start(args, m);
        host::format_message(m, args, text);
        va_end(args);
      };
      show(file.message(6)->normal);
      EXPECT_EQ(text, expected);
    } catch (const host::StartupError& e) {
      const std::string what = e.what();
      if (invalid) EXPECT_NE(what.find("invalid UTF-8"), std::string::npos) << what;
      else EXPECT_TRUE(unmapped && what.find("no code page 437 form") != std::string::npos) << what;
    }
  }
}

}  // namespace
