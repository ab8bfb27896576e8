// A record read from the data file may hold anything: random bytes in every
// field and random command lines never make an operation read or write
// outside a field (the sanitizer build checks the reads), and no move puts
// a sixteenth card into a column.
#include "module/state.h"
#include "tests/support/play_fixture.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <random>
#include <string>

namespace {

std::string random_word(std::mt19937& rng) {
  static const std::vector<std::string> words = {"0",  "1", "5", "9", "T", "T1", "T4", "T0",   "T9",
                                                 "t2", "A", "a", "U", "R", "Z",  "%s", "\x7f", "12"};
  if (rng() % 8 == 0) return std::string(1, static_cast<char>(33 + rng() % 94));
  return words[rng() % words.size()];
}

std::string random_line(std::mt19937& rng) {
  if (rng() % 40 == 0) return "X";
  if (rng() % 40 == 0) return "Q";
  if (rng() % 40 == 0) return "?";
  std::string line = random_word(rng);
  if (rng() % 5 != 0) line += " " + random_word(rng);
  return line;
}

// Every field but the user-id, which the lookup by key guarantees, gets
// random bytes; the ends of the last move are often of a real kind, so that
// Undo gets past its first tests.
void damage(PlayerRecord& r, std::mt19937& rng) {
  auto* bytes = reinterpret_cast<uint8_t*>(&r);
  for (size_t at = 0; at < sizeof r; ++at)
    if (at < offsetof(PlayerRecord, user_id) || at >= offsetof(PlayerRecord, columns))
      bytes[at] = static_cast<uint8_t>(rng());
  if (rng() % 2) {
    r.last_move_to.kind = "CTAX"[rng() % 4];
    r.last_move_from.kind = "CTA"[rng() % 3];
  }
  if (rng() % 3 == 0) std::memset(r.reserved, 0, sizeof r.reserved);
}

// Back to the board after a command that left it.
void back_to_play(tv::PlayFixture& play) {
  if (play.substate() == RESIGN_QUESTION) play.type("N");
  if (play.substate() == HELP_SHOWN) play.type("");
  if (play.substate() == MAIN_MENU) play.type("P");
}

TEST(DamagedRecord, RandomRecordsAndCommandLines) {
  for (bool ansi : {true, false}) {
    SCOPED_TRACE(ansi ? "ANSI" : "line mode");
    tv::PlayFixture play({.ansi = ansi, .markers = false});
    std::mt19937 rng(ansi ? 17 : 29);
    for (int round = 0; round < 300; ++round) {
      PlayerRecord& r = play.record();
      damage(r, rng);
      for (int k = 0; k < 12; ++k) {
        const PlayerRecord before = r;
        std::string line = random_line(rng);
        play.type(line);
        back_to_play(play);
        ASSERT_EQ(play.substate(), PLAYING) << "round " << round << ", line \"" << line << "\"";
        bool restored = std::toupper(static_cast<unsigned char>(line[0])) == 'U' && before.undo_valid != 0;
        if (restored) {
          // Undo puts back the copy as it was read, lengths and all.
          ASSERT_EQ(std::memcmp(r.column_lengths, before.undo_column_lengths, sizeof r.column_lengths), 0);
          ASSERT_EQ(std::memcmp(r.columns, before.undo_columns, sizeof r.columns), 0);
        } else {
          for (int c = 0; c < COLUMN_COUNT; ++c) {
            if (r.column_lengths[c] != before.column_lengths[c]) {
              ASSERT_LE(r.column_lengths[c], COLUMN_SLOTS) << "round " << round << ", line \"" << line << "\"";
            }
          }
        }
        ASSERT_EQ(std::memcmp(r.reserved, before.reserved, sizeof r.reserved), 0) << "round " << round;
        ASSERT_EQ(std::memcmp(r.user_id, before.user_id, sizeof r.user_id), 0) << "round " << round;
      }
    }
  }
}

}  // namespace
