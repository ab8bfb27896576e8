// caller_screen_test.cpp - the caller's Screen with the screen optimiser:
// an ANSI caller sees what the host drew and no more, in code page 437
// or UTF-8; a caller without ANSI, or with the optimiser off, gets the
// bytes as the host made them.
#include "callers/screen.h"

#include "host/cp437.h"
#include "host/output.h"
#include "host/utf8.h"
#include "tests/support/capture_transport.h"
#include "tests/support/screen.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A host screen, a board-like update of it twice, and an unchanged prompt.
const std::vector<std::string> SENDS = {
    "\x1b[0;37;40m\x1b[2J\x1b[H\x1b[1;36;40m  Tarnvale host\x1b[0;37;40m\n\n  P  Play Tarnvale\n",
    "\x1b[5;10H\x1b[0;30;47m\xDA\x1b[31m9\x03\x1b[30m\xC4\xC4\xBF\x1b[0m\x1b[23;1H\x1b[K\x1b[1;32;40mYour choice: ",
    "\x1b[5;10H\x1b[0;30;47m\xDA\x1b[31m9\x03\x1b[30m\xC4\xC4\xBF\x1b[0m\x1b[23;1H\x1b[K\x1b[1;32;40mYour choice: ",
};

// The unoptimised reference: the false passed here is what the optimiser-off ANSI case below also
// passes, so these are the bytes an ANSI caller would get without the optimiser.
std::string all_sends() {
  std::string raw;
  for (const std::string& s : SENDS) raw += host::terminal_bytes(s, false);
  return raw;
}

// Compares pictures, not bytes: the optimised and the raw output each go to an emulated terminal
// of their own, and rows and cursor must agree, however differently they were drawn.
TEST(CallerScreen, AnAnsiCallerSeesTheSameAndAnUnchangedUpdateCostsNothing) {
  for (const bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "code page 437");
    tv::CaptureTransport transport;
    callers::Screen screen(transport);
    screen.set_terminal(true, utf8);
    ASSERT_TRUE(screen.optimised());
    std::vector<size_t> sizes;
    for (const std::string& s : SENDS) {
      // The transport keeps adding to sent, so the growth in its length is the cost of this one
      // send.
      const size_t before = transport.sent.size();
      screen.write(s);
      sizes.push_back(transport.sent.size() - before);
    }
    std::string received = transport.sent;
    // The raw reference is in code page 437, so UTF-8 output is turned back into it before the
    // emulator takes it.
    if (utf8) {
      const std::optional<std::string> cp437 = tv::utf8_to_cp437(received);
      ASSERT_TRUE(cp437) << "the optimised bytes are sent as UTF-8";
      received = *cp437;
    }
    tv::Screen optimised, raw;
    optimised.feed(received);
    raw.feed(all_sends());
    std::string where;
    EXPECT_TRUE(tv::same_rows(optimised, raw, 1, tv::Screen::ROWS, &where)) << where << "\n" << optimised.dump();
    EXPECT_EQ(optimised.cursor_row(), raw.cursor_row());
    EXPECT_EQ(optimised.cursor_column(), raw.cursor_column());
    // The last two entries of SENDS are equal, and the first of them already left the cursor at
    // row 23, column 14, after the 13 characters of the prompt, so not even a cursor move is due.
    EXPECT_EQ(sizes.back(), 0u) << "the same update again sends nothing";
  }
}

TEST(CallerScreen, WithoutAnsiOrWithTheOptimiserOffTheBytesAreAsMade) {
  for (const bool ansi : {false, true}) {
    tv::CaptureTransport transport;
    callers::Screen screen(transport);
    screen.set_terminal(ansi, false);
    // Only the ANSI case needs the switch; without ANSI the optimiser must be off by itself.
    if (ansi) screen.set_optimiser(false);
    EXPECT_FALSE(screen.optimised());
    std::string expected;
    for (const std::string& s : SENDS) {
      screen.write(s);
      expected += host::terminal_bytes(s, !ansi);
    }
    EXPECT_EQ(transport.sent, expected) << (ansi ? "ANSI, optimiser off" : "no ANSI");
  }
}

TEST(CallerScreen, AResizedWindowIsRepaintedWhole) {
  tv::CaptureTransport transport;
  callers::Screen screen(transport);
  screen.set_terminal(true, false);
  for (const std::string& s : SENDS) screen.write(s);
  // The first send also held a clear and the title, so its bytes must go or the searches below
  // could match them.
  transport.sent.clear();
  screen.terminal_changed();
  // This write has neither a clear nor the title; both can come only from the repaint.
  screen.write("\x1b[24;1Hx");
  EXPECT_NE(transport.sent.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(transport.sent.find("Tarnvale host"), std::string::npos);
}

}  // namespace
