// escapes_test.cpp - one escape-sequence scanner: the plain-terminal
// stripper and the sanitiser of texts shown to other callers remove the
// same sequences, whole, for every form a terminal knows, and the Screen,
// which follows a caller's output a write at a time, finds them too.
#include "text/escapes.h"
#include "callers/screen.h"
#include "testkit/capture_transport.h"
#include "text/caller_text.h"
#include "text/output.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using text::Charset;
using text::EscapeKind;

struct Row {
  const char* what;
  std::string input;  // code page 437 text, "a" SEQUENCE "b"
  std::string shown;  // what is left of it
};

const Row ROWS[] = {
    {"CSI colour", "a\x1b[0;1;31mb", "ab"},
    {"CSI private parameters", "a\x1b[?25lb", "ab"},
    {"CSI with an intermediate", "a\x1b[1 qb", "ab"},
    {"CSI with two intermediates", "a\x1b[0!\"pb", "ab"},
    {"CSI cut off at the end", "a\x1b[2;", "a"},
    {"CSI ended by a control",
     "a\x1b[2\x9b"
     "b",
     "a\x9b"
     "b"},
    {"OSC to BEL",
     "a\x1b]0;title\x07"
     "b",
     "ab"},
    {"OSC to ST", "a\x1b]8;;http://x\x1b\\b", "ab"},
    {"OSC never ended", "a\x1b]0;title", "a"},
    {"DCS to ST", "a\x1bP1$r\x1b\\b", "ab"},
    {"SOS, PM, APC", "a\x1bXsos\x1b\\\x1b^pm\x07\x1b_apc\x1b\\b", "ab"},
    {"charset designation", "a\x1b(0b", "ab"},
    {"charset designation, 96 set", "a\x1b-Ab", "ab"},
    {"line attribute", "a\x1b#8b", "ab"},
    {"ESC 7 / ESC 8",
     "a\x1b"
     "7b\x1b"
     "8",
     "ab"},
    {"keypad mode", "a\x1b=b", "ab"},
    {"7-bit C1: CSI, OSC, ST alone", "a\x1b[mb\x1b]\x07\x1b\\", "ab"},
    {"8-bit C1 bytes are code page 437 letters",
     "a\x9b"
     "31mb\x9d"
     "0",
     "a\x9b"
     "31mb\x9d"
     "0"},
    {"ESC before a letter above 0x7E",
     "a\x1b\x9b"
     "b",
     "a\x9b"
     "b"},
    {"ESC ESC [", "a\x1b\x1b[1mb", "ab"},
    {"ESC at the end", "ab\x1b", "ab"},
};

TEST(Escapes, StripperAndSanitiserRemoveTheSameSequencesWhole) {
  for (const Row& row : ROWS) {
    EXPECT_EQ(text::terminal_bytes(row.input, true), row.shown) << row.what;
    EXPECT_EQ(text::text_for_other_caller(row.input, Charset::utf8), row.shown) << row.what;
  }
}

// The scanner fed a byte at a time keeps the same text; the Screen, which
// keeps one across writes, takes the same text as the line the cursor is
// on, wherever the output is cut into two writes.
TEST(Escapes, AScannerFedInPiecesFindsTheSameSequences) {
  for (const Row& row : ROWS) {
    text::EscapeScanner scanner;
    std::string kept;
    for (char c : row.input)
      if (scanner.feed(c) == text::EscapeScanner::Step::text) kept += c;
    EXPECT_EQ(kept, row.shown) << row.what;
    for (size_t cut = 0; cut <= row.input.size(); ++cut) {
      tv::CaptureTransport transport;
      callers::Screen screen(transport);
      screen.set_terminal(true, false);
      screen.write(std::string_view(row.input).substr(0, cut));
      screen.write(std::string_view(row.input).substr(cut));
      EXPECT_EQ(screen.line_text(), row.shown) << row.what << ", cut after " << cut;
    }
  }
}

TEST(Escapes, ScanTellsTheKindAndWhetherTheSequenceEnded) {
  struct Case {
    std::string text;
    EscapeKind kind;
    size_t end;
    bool complete;
  };
  const Case cases[] = {
      {"\x1b[31mx", EscapeKind::control_sequence, 5, true},
      {"\x1b[31", EscapeKind::control_sequence, 4, false},
      {"\x1b]0;t\x07x", EscapeKind::control_string, 6, true},
      {"\x1bP1$r\x1b\\x", EscapeKind::control_string, 7, true},
      {"\x1b]0;t", EscapeKind::control_string, 5, false},
      {"\x1b(0x", EscapeKind::other, 3, true},
      {"\x1b"
       "7x",
       EscapeKind::other, 2, true},
      {"\x1b", EscapeKind::other, 1, false},
      {"\x1b\x01", EscapeKind::other, 1, false},
  };
  for (const Case& c : cases) {
    const text::EscapeSequence seq = text::scan_escape(c.text, 0);
    EXPECT_EQ(seq.kind, c.kind) << c.text;
    EXPECT_EQ(seq.end, c.end) << c.text;
    EXPECT_EQ(seq.complete, c.complete) << c.text;
    EXPECT_EQ(seq.id, c.text.substr(0, c.end));
  }
}

TEST(Escapes, ControlSequenceParametersAndTheirNumbers) {
  text::EscapeScanner scanner;
  for (char c : std::string_view("\x1b[?1;2 q")) scanner.feed(c);
  EXPECT_EQ(scanner.kind(), EscapeKind::control_sequence);
  EXPECT_EQ(scanner.final_byte(), 'q');
  EXPECT_EQ(scanner.parameters(), "?1;2");
  EXPECT_TRUE(scanner.has_intermediates());
  EXPECT_FALSE(scanner.inside());

  struct Case {
    std::string parameters;
    size_t index;
    int number;  // -1: missing
  };
  const Case cases[] = {
      {"18;1", 0, 18}, {"18;1", 1, 1}, {"18;1", 2, -1},          {";5", 0, -1},  {";5", 1, 5},
      {"", 0, -1},     {"?25", 0, -1}, {"99999999999", 0, 9999}, {"12x", 0, -1}, {"007", 0, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text::escape_parameter(c.parameters, c.index, -1), c.number) << c.parameters << " #" << c.index;
}

}  // namespace
