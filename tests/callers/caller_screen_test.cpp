// caller_screen_test.cpp - the caller's Screen with the screen optimiser:
// an ANSI caller sees what the host drew and no more, in code page 437
// or UTF-8; a caller without ANSI, or with the optimiser off, gets the
// bytes as the host made them.
#include "callers/screen.h"

#include "testkit/capture_transport.h"
#include "testkit/layout.h"
#include "testkit/screen.h"
#include "tests/support/play_fixture.h"
#include "text/cp437.h"
#include "text/output.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

// A host screen, a board-like update of it twice, and an unchanged prompt.
const std::vector<std::string> SENDS = {
    "\x1b[0;37;40m\x1b[2J\x1b[H\x1b[1;36;40m  Tarnvale host\x1b[0;37;40m\n\n  P  Play Tarnvale\n",
    "\x1b[5;10H\x1b[0;30;47m\xDA\x1b[31m9\x03\x1b[30m\xC4\xC4\xBF\x1b[0m\x1b[23;1H\x1b[K\x1b[1;32;40mYour choice: ",
    "\x1b[5;10H\x1b[0;30;47m\xDA\x1b[31m9\x03\x1b[30m\xC4\xC4\xBF\x1b[0m\x1b[23;1H\x1b[K\x1b[1;32;40mYour choice: ",
};

std::string all_sends() {
  std::string raw;
  for (const std::string& s : SENDS) raw += text::terminal_bytes(s, false);
  return raw;
}

TEST(CallerScreen, AnAnsiCallerSeesTheSameAndAnUnchangedUpdateCostsNothing) {
  for (const bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "UTF-8" : "code page 437");
    tv::CaptureTransport transport;
    callers::Screen screen(transport);
    screen.set_terminal(true, utf8);
    ASSERT_TRUE(screen.optimised());
    std::vector<size_t> sizes;
    for (const std::string& s : SENDS) {
      const size_t before = transport.sent.size();
      screen.write(s);
      sizes.push_back(transport.sent.size() - before);
    }
    std::string received = transport.sent;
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
    EXPECT_EQ(sizes.back(), 0u) << "the same update again sends nothing";
  }
}

TEST(CallerScreen, WithoutAnsiOrWithTheOptimiserOffTheBytesAreAsMade) {
  for (const bool ansi : {false, true}) {
    tv::CaptureTransport transport;
    callers::Screen screen(transport);
    screen.set_terminal(ansi, false);
    if (ansi) screen.set_optimiser(false);
    EXPECT_FALSE(screen.optimised());
    std::string expected;
    for (const std::string& s : SENDS) {
      screen.write(s);
      expected += text::terminal_bytes(s, !ansi);
    }
    EXPECT_EQ(transport.sent, expected) << (ansi ? "ANSI, optimiser off" : "no ANSI");
  }
}

TEST(CallerScreen, AResizedWindowIsRepaintedWhole) {
  tv::CaptureTransport transport;
  callers::Screen screen(transport);
  screen.set_terminal(true, false);
  for (const std::string& s : SENDS) screen.write(s);
  transport.sent.clear();
  screen.terminal_changed();
  screen.write("\x1b[24;1Hx");
  EXPECT_NE(transport.sent.find("\x1b[2J"), std::string::npos);
  EXPECT_NE(transport.sent.find("Tarnvale host"), std::string::npos);
}

// Random play through two Screens, one with the optimiser and one
// without: pages put in the message area and on the bottom line (as the
// balance is) during play, the rows they covered drawn again after the next
// command. After every step both callers see the same screen, cell for
// cell, and the cursor in the same place.
TEST(CallerScreen, PagesInPlaceAndTheirRestoreLookTheSameWithAndWithoutTheOptimiser) {
  tv::PlayFixture play({.ansi = true, .markers = false});
  tv::CaptureTransport optimised_wire, raw_wire;
  callers::Screen optimised(optimised_wire), raw(raw_wire);
  optimised.set_terminal(true, false);
  raw.set_terminal(true, false);
  raw.set_optimiser(false);
  ASSERT_TRUE(optimised.optimised());
  optimised.keep_shadow(true);
  raw.keep_shadow(true);
  tv::Screen seen_optimised, seen_raw;
  auto compare = [&](const std::string& step) {
    seen_optimised.feed(std::exchange(optimised_wire.sent, {}));
    seen_raw.feed(std::exchange(raw_wire.sent, {}));
    std::string where;
    ASSERT_TRUE(tv::same_rows(seen_optimised, seen_raw, 1, tv::Screen::ROWS, &where))
        << step << ": " << where << "\noptimised:\n"
        << seen_optimised.dump() << "unoptimised:\n"
        << seen_raw.dump();
    ASSERT_EQ(seen_optimised.cursor_row(), seen_raw.cursor_row()) << step;
    ASSERT_EQ(seen_optimised.cursor_column(), seen_raw.cursor_column()) << step;
  };
  auto write = [&](const std::string& text) {
    optimised.write(text);
    raw.write(text);
  };
  // The caller types a line: its echo, then the module's answer send by
  // send, then the covered rows drawn again.
  auto type = [&](const std::string& line) {
    for (char c : line) write(std::string(1, c));
    write("\r\n");
    for (const std::string& sent : play.type_sends(line)) write(sent);
    optimised.restore_covered();
    raw.restore_covered();
    compare("after typing \"" + line + "\"");
  };
  const std::vector<std::string> pages = {
      "\x1b[18;1H\x1b[K\x1b[1;33mPage from Bob: hello there\x1b[0m",
      "\x1b[18;1H\x1b[K\x1b[1;33mPage from Cy: a longer page that runs on past the end of the row, "
      "so that it wraps\x1b[0m",
      "\x1b[24;1H\x1b[1;36m Your balance: 990 credits.\x1b[0m\x1b[K",
  };
  write(play.host().take(0));
  type("R");
  std::mt19937 rng(23);
  for (int i = 0; i < 400 && !testing::Test::HasFatalFailure(); ++i) {
    if (rng() % 4 == 0) {
      const std::string& page = pages[rng() % pages.size()];
      optimised.write_page_in_place(page);
      raw.write_page_in_place(page);
      compare("after a page");
      if (rng() % 3 == 0) {
        // Typing starts under the page: the echo leaves it alone.
        write("1");
        compare("after an echo under a page");
        write("\b \b");
      }
    }
    std::vector<std::string> moves = tv::legal_moves(play.record());
    const unsigned pick = rng() % 10;
    if (moves.empty() || pick == 0) {
      play.deal(rng(), static_cast<int>(rng() % 2));
      type("R");
    } else if (pick < 7) {
      type(moves[rng() % moves.size()]);
    } else {
      type(pick == 7 ? "U" : pick == 8 ? "A" : "R");
    }
  }
}

// An answer held for its commit keeps everything behind it back, a page as
// well as another answer that changed nothing, while the Screen follows
// each as it is made; the release sends all of it in the order it was made.
TEST(CallerScreen, HeldOutputGoesOutInOrderOnceItsCommitIsDurable) {
  tv::CaptureTransport transport;
  callers::Screen screen(transport);
  screen.hold_output();
  screen.write("saved");
  screen.hold_for(4);
  EXPECT_EQ(screen.column(), 5) << "followed as it was made";
  screen.write_page_in_place(" page");
  screen.hold_output();
  screen.write(" more");
  screen.hold_for(0);
  EXPECT_EQ(transport.sent, "");
  EXPECT_EQ(screen.held_bytes(), std::string("saved page more").size());
  screen.release(3);
  EXPECT_EQ(transport.sent, "") << "released before its commit was durable";
  screen.release(4);
  EXPECT_EQ(transport.sent, "saved page more");
  EXPECT_EQ(screen.held_bytes(), 0u);
  screen.write("!");
  EXPECT_EQ(transport.sent, "saved page more!") << "nothing held: sent at once";

  // A call that ends: what is on disk goes, and the last words; an answer
  // telling of a change not yet on disk does not.
  transport.sent.clear();
  for (const auto& [text, commit] : {std::pair{"kept ", 5}, std::pair{"unsaved ", 6}}) {
    screen.hold_output();
    screen.write(text);
    screen.hold_for(commit);
  }
  screen.hold_output();
  screen.write("bye");
  screen.release_output(5);
  EXPECT_EQ(transport.sent, "kept bye");
  EXPECT_EQ(screen.held_bytes(), 0u);
}

}  // namespace
