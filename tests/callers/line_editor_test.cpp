// line_editor_test.cpp - the line editor as a table: keys in, the line and
// the echo out, editing keys, and the echo kept within the prompt's line.
#include "callers/line_editor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using callers::Echo;
using callers::InputEvent;
using callers::LineEditor;

struct Typed {
  std::vector<std::string> lines;
  std::string line;  // what is typed of the line still open
  std::string echo;
};

Typed type(std::string_view keys, int start_column = 0, Echo echo = Echo::On) {
  LineEditor editor;
  editor.set_echo(echo);
  editor.set_start_column(start_column);
  editor.receive(keys);
  Typed out;
  while (auto event = editor.next_event()) {
    if (event->kind == InputEvent::Kind::Line) out.lines.push_back(event->text);
  }
  out.line = editor.line();
  out.echo = editor.take_echo();
  return out;
}

TEST(LineEditor, KeysGiveTheLineAndItsEcho) {
  struct Case {
    const char* what;
    std::string keys;
    std::vector<std::string> lines;
    std::string echo;
  } cases[] = {
      {"plain typing", "3 T\r", {"3 T"}, "3 T\r\n"},
      {"backspace and DEL",
       "ab\bc\x7F"
       "d\r",
       {"ad"},
       "ab\b \bc\b \bd\r\n"},
      {"more backspaces than characters", "a\b\b\bz\r", {"z"}, "a\b \bz\r\n"},
      {"^U erases the line", "9 A X Y Z\x15U\r", {"U"}, "9 A X Y Z\b\b\b\b\b\b\b\b\b         \b\b\b\b\b\b\b\b\bU\r\n"},
      {"^X erases the line too", "abc\x18x\r", {"x"}, "abc\b\b\b   \b\b\bx\r\n"},
      {"^W erases the last word", "9 A X\x17Y\r", {"9 A Y"}, "9 A X\b \bY\r\n"},
      {"^W takes the blanks after a word with it",
       "T2 5  \x17"
       "6\r",
       {"T2 6"},
       "T2 5  \b\b\b   \b\b\b6\r\n"},
      {"^W on one word", "hello\x17\r", {""}, "hello\b\b\b\b\b     \b\b\b\b\b\r\n"},
      {"arrow keys are dropped whole", "a\x1b[Ab\x1b[Dc\r", {"abc"}, "abc\r\n"},
      {"function keys too", "a\x1bOP\x1b[15~b\r", {"ab"}, "ab\r\n"},
      {"other controls are dropped", "a\x01\x07\tb\r", {"ab"}, "ab\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Typed got = type(c.keys);
    EXPECT_EQ(got.lines, c.lines);
    EXPECT_EQ(got.echo, c.echo) << testing::PrintToString(got.echo);
  }
}

// A prompt at column 70 leaves 9 columns: the line's tail is shown in 8 of
// them, and no character ever reaches column 80, so the line never wraps
// and the board never scrolls.
TEST(LineEditor, ALongLineScrollsWithinThePromptsLine) {
  struct Case {
    const char* what;
    int start_column;
    std::string keys;
    std::string line;
    std::string echo;
  } cases[] = {
      {"fits", 70, "12345678", "12345678", "12345678"},
      {"one more scrolls by one", 70, "123456789", "123456789", "12345678\b\b\b\b\b\b\b\b23456789"},
      {"backspace scrolls back", 70, "123456789\b", "12345678",
       "12345678\b\b\b\b\b\b\b\b23456789\b\b\b\b\b\b\b\b12345678"},
      {"^U clears the window", 74, "abcdefgh\x15", "",
       "abcd\b\b\b\bbcde\b\b\b\bcdef\b\b\b\bdefg\b\b\b\befgh\b\b\b\b    \b\b\b\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Typed got = type(c.keys, c.start_column);
    EXPECT_EQ(got.line, c.line);
    EXPECT_EQ(got.echo, c.echo) << testing::PrintToString(got.echo);
    // Follow the echo: the cursor never passes column 79 (1-based).
    int column = c.start_column, rightmost = column;
    for (char e : got.echo) {
      column += e == '\b' ? -1 : 1;
      rightmost = std::max(rightmost, column);
    }
    EXPECT_LE(rightmost, 79);
    EXPECT_GE(column, c.start_column);
  }
}

TEST(LineEditor, HiddenAndOffEchoAndTheOneLineCap) {
  Typed hidden = type("secret\b!\r", 0, Echo::Hidden);
  EXPECT_EQ(hidden.lines, std::vector<std::string>{"secre!"});
  EXPECT_EQ(hidden.echo, "\r\n");
  Typed off = type("abc\r\n", 0, Echo::Off);
  EXPECT_EQ(off.lines, std::vector<std::string>{"abc"});
  EXPECT_EQ(off.echo, "");
  Typed capped = type(std::string(500, 'x') + "\r", 0, Echo::Off);
  EXPECT_EQ(capped.lines, std::vector<std::string>{std::string(callers::MAX_LINE_LENGTH, 'x')});
}

}  // namespace

namespace {

// A field's limit: typing stops there (nothing beyond is taken or shown),
// and a limit of 0 is a whole line's again.
TEST(LineEditorLimit, TypingStopsAtTheFieldsLimit) {
  callers::LineEditor editor;
  editor.set_echo(callers::Echo::On);
  editor.set_limit(5);
  editor.receive("abcdefgh");
  EXPECT_FALSE(editor.next_event());
  EXPECT_EQ(editor.line(), "abcde");
  EXPECT_EQ(editor.take_echo(), "abcde");
  editor.receive(
      "\x7f"
      "Z\r");
  auto event = editor.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->text, "abcdZ");
  editor.set_limit(0);
  editor.receive(std::string(200, 'x') + "\r");
  event = editor.next_event();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->text.size(), callers::MAX_LINE_LENGTH);
}

}  // namespace
