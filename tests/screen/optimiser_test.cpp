// optimiser_test.cpp - the screen optimiser: a caller's terminal fed the
// optimised bytes shows, cell for cell, what the unoptimised bytes show.
#include "screen/optimiser.h"

#include "module/state.h"
#include "testkit/layout.h"
#include "testkit/screen.h"
#include "tests/support/play_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

// Where a caller would see a difference between the two terminals, or
// "" for none: every character and background, the foreground and the
// attributes of every written cell, and the cursor. The bottom-right cell
// is not compared: the optimiser never writes it, whatever the module does.
std::string difference(const tv::Screen& raw, const tv::Screen& optimised) {
  for (int row = 1; row <= tv::Screen::ROWS; ++row) {
    for (int column = 1; column <= tv::Screen::COLUMNS; ++column) {
      if (row == tv::Screen::ROWS && column == tv::Screen::COLUMNS) continue;
      const char32_t ch = raw.cell(row, column);
      const bool reversed = (raw.attributes(row, column) & 16) != 0;
      const char* what = nullptr;
      if (ch != optimised.cell(row, column)) what = "character";
      else if (raw.background(row, column) != optimised.background(row, column)) what = "background";
      else if ((ch != U' ' || reversed) && raw.foreground(row, column) != optimised.foreground(row, column))
        what = "foreground";
      else if ((ch != U' ' || reversed) && raw.attributes(row, column) != optimised.attributes(row, column))
        what = "attributes";
      else if (ch == U' ' && reversed != ((optimised.attributes(row, column) & 16) != 0)) what = "reverse";
      if (what != nullptr)
        return std::string(what) + " differs at row " + std::to_string(row) + ", column " + std::to_string(column) +
               "\nunoptimised:\n" + raw.dump() + "optimised:\n" + optimised.dump();
    }
  }
  if (raw.cursor_row() != optimised.cursor_row() || raw.cursor_column() != optimised.cursor_column())
    return "cursor at " + std::to_string(optimised.cursor_row()) + ";" + std::to_string(optimised.cursor_column()) +
           " instead of " + std::to_string(raw.cursor_row()) + ";" + std::to_string(raw.cursor_column());
  return {};
}

// A caller's terminal twice: one fed the host's bytes as they are, one fed
// what the optimiser makes of them.
struct Receiver {
  explicit Receiver(screen::OptimiserOptions options = {}) : optimiser(options) {}

  // One send of the host; what went on the wire.
  std::string send(std::string_view bytes) {
    raw.feed(bytes);
    raw_bytes += bytes.size();
    optimiser.feed(bytes);
    std::string out = optimiser.flush();
    optimised.feed(out);
    optimised_bytes += out.size();
    return out;
  }

  screen::Optimiser optimiser;
  tv::Screen raw, optimised;
  size_t raw_bytes = 0, optimised_bytes = 0;
};

const std::string CLEAR = "\x1b[0;37;40m\x1b[2J\x1b[H";

// The cases: sends in order; the last send's output is checked.
struct Case {
  const char* name;
  std::vector<std::string> sends;
  // What the last output must contain / must not contain / must be.
  std::vector<std::string> contains;
  std::vector<std::string> lacks;
  std::optional<std::string> exactly;
};

TEST(Optimiser, SendsWhatMakesTheScreenEqual) {
  const std::vector<Case> cases = {
      {"before the first clear the bytes pass unchanged", {"hello\r\n\x1b[1mthere"}, {}, {}, "hello\r\n\x1b[1mthere"},
      {"a clear is a compact repaint",
       {CLEAR + "\x1b[1;33;44mTITLE\x1b[0;37;40m\r\n\r\n  menu"},
       {"\x1b[2J", "TITLE", "menu"},
       {"\r\n\r\n"},
       {}},
      {"the same screen again sends nothing",
       {CLEAR + "\x1b[5;10Hone\x1b[7;10Htwo", "\x1b[5;10Hone\x1b[7;10Htwo"},
       {},
       {},
       ""},
      {"text drawn and overwritten in one send goes out once",
       {CLEAR, "\x1b[3;1HAAAAAAAAAA\x1b[3;1HBBBBBBBBBB"},
       {"BBBBBBBBBB"},
       {"A"},
       {}},
      {"a blank tail is erased to the end of the line",
       {CLEAR + "\x1b[24;1H\x1b[1;31;40mThat does not fit: columns build down in suit.\x1b[0;37;40m",
        "\x1b[0;37;40m\x1b[24;1H\x1b[K"},
       {"\x1b[K"},
       {"does not fit"},
       {}},
      {"an empty line cleared again sends nothing",
       {CLEAR, "\x1b[0;37;40m\x1b[24;1H\x1b[K\x1b[23;1H"},
       {},
       {"\x1b[K"},
       {}},
      {"colour changes go from the known pen",
       {CLEAR + "\x1b[0;30;47mX", "\x1b[0;31;47mY"},
       {"\x1b[31mY"},
       {"\x1b[0;31;47m"},
       {}},
      {"turning bold off resets and names the colours",
       {CLEAR + "\x1b[1;32;40mA", "\x1b[0;32;40mB"},
       {"\x1b[0;32;40mB"},
       {},
       {}},
      {"the bottom-right cell is never written", {CLEAR, "\x1b[24;79HYZ"}, {"Y"}, {"Z"}, {}},
      {"a scroll of the whole screen is followed, not repainted",
       {CLEAR + "top\x1b[10;1Hmiddle\x1b[24;1Hbottom", "\r\n\r\nnew"},
       {"\n\n", "new"},
       {"middle", "\x1b[2J"},
       {}},
      {"a sequence it does not follow goes out and the screen is repainted",
       {CLEAR + "\x1b[5;5Hkept", "\x1b[?1049h"},
       {"\x1b[?1049h", "\x1b[2J", "kept"},
       {},
       {}},
      {"a page saved and restored around is sent as its cells",
       {CLEAR + "\x1b[23;1HYour choice: ",
        "\x1b"
        "7\x1b[18;1H\x1b[KPAGER: hello\x1b"
        "8"},
       {"PAGER: hello"},
       {"\x1b"
        "7",
        "\x1b"
        "8",
        "\x1b[2J"},
       {}},
      {"a bell goes out as it is", {CLEAR + "x", "\x07"}, {"\x07"}, {"\x1b[2J"}, {}},
      {"a sequence split over two sends is whole in the second",
       {CLEAR + "\x1b[3;3Habc\x1b[", "?1049hx"},
       {"\x1b[?1049h", "\x1b[2J", "abc"},
       {},
       {}},
      {"form feed, which some terminals take as a clear, repaints",
       {CLEAR + "\x1b[3;3Habc", "\x0c"},
       {"\x0c", "\x1b[2J", "abc"},
       {},
       {}},
      {"a wrapped line is written without relying on the wrap",
       {CLEAR + "\x1b[23;75H0123456789"},
       {"\x1b[24H"},
       {},
       {}},
      {"default colours after a plain reset are kept apart from white on black",
       {CLEAR + "\x1b[0m\x1b[5;1H       1      2"},
       {"\x1b[0m"},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Receiver r;
    std::string out;
    for (const std::string& send : c.sends) {
      out = r.send(send);
      EXPECT_EQ(difference(r.raw, r.optimised), "") << "after sending " << testing::PrintToString(send);
      if (r.optimiser.synchronised()) {
        EXPECT_EQ(r.optimiser.cursor_row(), r.raw.cursor_row());
        EXPECT_EQ(r.optimiser.cursor_column(), r.raw.cursor_column());
      }
    }
    for (const std::string& s : c.contains) EXPECT_NE(out.find(s), std::string::npos) << testing::PrintToString(out);
    for (const std::string& s : c.lacks) EXPECT_EQ(out.find(s), std::string::npos) << testing::PrintToString(out);
    if (c.exactly) {
      EXPECT_EQ(out, *c.exactly);
    }
  }
}

TEST(Optimiser, RepaintsWhenTheScreenIsNoLongerKnown) {
  Receiver r;
  r.send(CLEAR + "\x1b[4;4Hboard");
  r.optimised.feed("\x1b[2J garbled");  // the caller's screen changed behind the host's back
  r.optimiser.invalidate();
  const std::string out = r.optimiser.flush();
  r.optimised.feed(out);
  EXPECT_NE(out.find("\x1b[2J"), std::string::npos);
  EXPECT_EQ(difference(r.raw, r.optimised), "");
}

TEST(Optimiser, FollowsWhatTheTerminalEchoedByItself) {
  Receiver r;
  r.send(CLEAR + "\x1b[23;1HYour choice: ");
  const std::string echo = "7 3\r\n";
  r.raw.feed(echo);
  r.optimised.feed(echo);
  EXPECT_EQ(r.optimiser.shown(echo), "");
  r.send("\x1b[23;1H\x1b[KYour choice: \x1b[24;1H\x1b[Kok");
  EXPECT_EQ(difference(r.raw, r.optimised), "");
}

TEST(Optimiser, NeverRelyOnTheWrapNorWriteTheLastCell) {
  // After any send the output holds no write that lands on the bottom-right
  // cell: replay with a terminal that tracks where each character goes.
  Receiver r;
  r.send(CLEAR);
  const std::string out = r.send("\x1b[24;70H0123456789\x1b[24;1Habc");
  tv::Screen probe;
  probe.feed(CLEAR);
  for (char c : out) {
    const bool at_last = probe.cursor_row() == 24 && probe.cursor_column() == 80;
    probe.feed(std::string(1, c));
    if (at_last) {
      EXPECT_FALSE(static_cast<unsigned char>(c) >= 0x20 && c != 0x1b && probe.cell(24, 80) != U' ')
          << testing::PrintToString(out);
    }
  }
}

// Random output of the kinds the optimiser follows (cursor addresses and
// moves, colours and attributes of every sort, erases, text, line ends,
// backspaces and tabs), in sends of random length: the screens agree
// after every send.
TEST(Optimiser, RandomOutputOfTheSequencesItFollows) {
  std::mt19937 rng(2026);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (const bool utf8 : {false, true}) {
    Receiver r(screen::OptimiserOptions{.utf8 = utf8});
    r.send(CLEAR);
    for (int send = 0; send < 3000 && !testing::Test::HasFailure(); ++send) {
      std::string bytes;
      for (int piece = pick(12); piece >= 0; --piece) {
        switch (pick(12)) {
          case 0: bytes += "\x1b[" + std::to_string(pick(26)) + ";" + std::to_string(pick(82)) + "H"; break;
          case 1: bytes += "\x1b[" + std::to_string(pick(5)) + "ABCD"[pick(4)]; break;
          case 2: {
            static const char* codes[] = {"0",  "1",  "4",  "5",  "7",  "22", "24", "27",  "30",       "31",
                                          "37", "39", "40", "43", "47", "49", "90", "101", "38;5;200", "48;5;17"};
            std::string sgr = "\x1b[";
            for (int k = pick(4); k >= 0; --k) sgr += std::string(codes[pick(20)]) + (k ? ";" : "");
            bytes += sgr + "m";
            break;
          }
          case 3: bytes += std::string("\x1b[") + (pick(2) ? "" : std::to_string(pick(3))) + "K"; break;
          case 4: bytes += std::string("\x1b[") + std::to_string(pick(2)) + "J"; break;
          case 5: bytes += "\r\n"; break;
          case 6: bytes += "\b"; break;
          case 7: bytes += "\t"; break;
          case 8: bytes += std::string(static_cast<size_t>(1 + pick(90)), static_cast<char>('A' + pick(26))); break;
          case 9: bytes += std::string(static_cast<size_t>(1 + pick(30)), ' '); break;
          case 10:
            bytes += static_cast<char>(0x80 + pick(0x7F));
            bytes += "\x03\x06";
            break;
          default:
            if (pick(40) == 0) bytes += CLEAR;
            break;
        }
      }
      r.send(bytes);
      ASSERT_EQ(difference(r.raw, r.optimised), "") << "after sending " << testing::PrintToString(bytes);
    }
  }
}

// Any bytes at all: nothing breaks, and what goes out stays bounded (the
// sequences passed on, at most a repaint of the whole screen beside them).
TEST(Optimiser, AnyBytesAtAllAreSafe) {
  std::mt19937 rng(11);
  screen::Optimiser optimiser;
  optimiser.feed(CLEAR);
  optimiser.flush();
  for (int send = 0; send < 2000; ++send) {
    std::string bytes(static_cast<size_t>(rng() % 200), '\0');
    for (char& c : bytes) {
      const unsigned r = rng() % 8;
      c = r == 0 ? '\x1b' : r == 1 ? "[;?0123456789"[rng() % 13] : static_cast<char>(rng() % 256);
    }
    optimiser.feed(bytes);
    const std::string out = optimiser.flush();
    ASSERT_LE(out.size(), bytes.size() + 8 * tv::Screen::ROWS * tv::Screen::COLUMNS) << testing::PrintToString(bytes);
  }
}

// ---------------------------------------------------------------------------
// Random games through the module, both ways.

class RandomPlay : public testing::TestWithParam<bool> {};

TEST_P(RandomPlay, OptimisedScreenEqualsTheUnoptimisedOne) {
  const bool utf8 = GetParam();
  tv::PlayFixture play({.ansi = true, .markers = false});
  play.host().login(1, "PAGER", true, true);
  Receiver r(screen::OptimiserOptions{.utf8 = utf8});
  r.send(play.host().take(0) + CLEAR);  // what the caller had before play: a known screen
  play.type("R");
  std::mt19937 rng(utf8 ? 99 : 7);
  auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };

  // The host echoes what is typed, a character at a time, then CR LF.
  auto type = [&](const std::string& line) {
    for (char c : line) {
      r.send(std::string(1, c));
      ASSERT_EQ(difference(r.raw, r.optimised), "") << "echoing " << testing::PrintToString(line);
    }
    r.send("\r\n");
    for (const std::string& sent : play.type_sends(line)) r.send(sent);
    ASSERT_EQ(difference(r.raw, r.optimised), "") << "after typing " << testing::PrintToString(line);
  };

  const int commands = 1500;
  for (int i = 0; i < commands && !testing::Test::HasFatalFailure(); ++i) {
    const int16_t substate = play.substate();
    if (substate != PLAYING) {
      static const char* menu_keys[] = {"?", "A", "C", "Y", "T", "I", "L", "P", "P", "P"};
      type(menu_keys[rng() % 10]);
      continue;
    }
    if (chance(3)) {
      play.host().runtime().deliver(1, 0, "PAGER: a page for you, player, from the next line");
      r.send(play.host().take(0));
      ASSERT_EQ(difference(r.raw, r.optimised), "") << "after a page";
      continue;
    }
    if (chance(2)) {
      // A game one move from its win: the cascade, the win notice, the menu.
      play.lay_out("C1:KH C2:KS,QS F:JS,QH,KC,KD", 1);
      type("R");
      type("1 A");
      EXPECT_EQ(play.substate(), MAIN_MENU) << "the game was won";
      continue;
    }
    std::vector<std::string> moves = tv::legal_moves(play.record());
    if (moves.empty() || chance(2)) {
      play.deal(static_cast<unsigned>(rng()), static_cast<int>(rng() % 2));
      type("R");
    } else if (chance(55)) {
      type(moves[rng() % moves.size()]);
    } else if (chance(15)) {
      type(std::to_string(rng() % 10) + " " + std::to_string(rng() % 10));
    } else if (chance(15)) {
      type("U");
    } else if (chance(15)) {
      type("A");
    } else if (chance(15)) {
      type("R");
    } else if (chance(25)) {
      type("?");
      type(chance(50) ? "" : "back");
    } else if (chance(25)) {
      type("X");
    } else if (chance(25)) {
      type("Q");
      type(chance(70) ? "N" : "Y");
    } else {
      // A long typed line: it wraps past the prompt's row and scrolls.
      std::string line;
      const size_t length = 60 + rng() % 101;
      while (line.size() < length) line += static_cast<char>(0x20 + rng() % 0xDF);
      type(line);
    }
  }
  EXPECT_LT(r.optimised_bytes, r.raw_bytes);
}

INSTANTIATE_TEST_SUITE_P(Cp437AndUtf8Costs, RandomPlay, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& costs) { return costs.param ? "Utf8" : "Cp437"; });

}  // namespace
