// record_test.cpp - the player record: counting results in its digit
// fields, reading them back (damaged ones too), a new player's record and
// saving.
#include "game/record.h"
#include "module/state.h"
#include "tests/module/module_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace tv {
namespace {

// Copies exactly ten bytes, so a digit field can be compared as a string without relying on a
// terminating zero after it.
std::string field(const char* bytes) { return std::string(bytes, 10); }

// Wins count up and losses count down: the losses field holds 9999999999 less the count, so the
// first loss turns "9999999999" into "9999999998". The rows cover carries ("0000000099" to
// "0000000100"), borrows ("9999999000" to "9999998999") and the wrap at both ends.
TEST(RecordCounts, ResultsCountInTheDigitFields) {
  const struct {
    int won;
    const char* before;
    const char* after;
  } cases[] = {
      {1, "0000000000", "0000000001"}, {1, "0000000099", "0000000100"}, {1, "0000000909", "0000000910"},
      {1, "9999999999", "0000000000"}, {0, "9999999999", "9999999998"}, {0, "9999999900", "9999999899"},
      {0, "9999999000", "9999998999"}, {0, "0000000000", "9999999999"},
  };
  PlayerRecord record{};
  working_record = &record;
  for (const auto& c : cases) {
    // Both fields start as all fives, so a result written to the wrong field is seen in the check
    // of the other count.
    std::memset(record.wins_digits, '5', 10);
    std::memset(record.losses_complement, '5', 10);
    char* counted = c.won ? record.wins_digits : record.losses_complement;
    std::memcpy(counted, c.before, 10);
    record_result(c.won);
    EXPECT_EQ(field(counted), c.after) << (c.won ? "win on " : "loss on ") << c.before;
    // The other count is untouched.
    EXPECT_EQ(field(c.won ? record.losses_complement : record.wins_digits), "5555555555") << c.before;
  }
  // record_result works through this global pointer; left set, it would point at a local that is
  // gone when the test returns.
  working_record = nullptr;
}

// Losses are read back as 9999999999 minus the field: "9999999899" gives 100. A non-digit must add
// nothing in either field: the '*' in "99999999*9" counts as no losses, where a plain digit 0 in
// that place would give 90.
TEST(RecordCounts, ReadingTakesNonDigitsAsZero) {
  const struct {
    const char* wins;
    const char* losses;
    uint32_t read_wins;
    uint32_t read_losses;
  } cases[] = {
      {"0000000000", "9999999999", 0, 0},
      {"0000000042", "9999999899", 42, 100},
      {"4294967295", "5705032704", 4294967295u, 4294967295u},
      {"00000000*7", "99999999*9", 7, 0},  // the '*' place counts 0
      {"**********", "**********", 0, 0},  // the jackpot record's bytes
      {"\xff\xff\xff\xff\xff\xff\xff\xff\xff"
       "1",
       "\x01\x01\x01\x01\x01\x01\x01\x01\x01"
       "8",
       1, 1},
  };
  for (const auto& c : cases) {
    PlayerRecord record{};
    std::memcpy(record.wins_digits, c.wins, 10);
    std::memcpy(record.losses_complement, c.losses, 10);
    EXPECT_EQ(read_wins(record), c.read_wins) << c.wins;
    EXPECT_EQ(read_losses(record), c.read_losses) << c.losses;
  }
}

using RecordTest = ModuleTest;

// Entering alone must deal and save, since no command is typed here. The 29-letter name must come
// back uncut.
TEST_F(RecordTest, NewPlayerRecordIsStoredWithItsDeal) {
  host.start();
  host.login(0, "A_NAME_OF_EXACTLY_29_LETTERS_");
  host.enter(0);

  const PlayerRecord& r = working_record_of(0);
  EXPECT_EQ(field(r.wins_digits), "0000000000");
  EXPECT_EQ(field(r.losses_complement), "9999999999");
  EXPECT_STREQ(r.user_id, "A_NAME_OF_EXACTLY_29_LETTERS_");
  EXPECT_EQ(r.auto_play, 1);
  EXPECT_EQ(r.suit_glyphs, 0);
  EXPECT_EQ(r.last_move_to.kind, 'X');
  EXPECT_EQ(r.game_paid, 0);
  EXPECT_EQ(r.game_started, 0);
  EXPECT_EQ(r.undo_valid, 0);
  for (int c = 0; c < COLUMN_COUNT; ++c) EXPECT_EQ(r.column_lengths[c], 5) << "column " << c;

  auto stored = stored_record(host, "A_NAME_OF_EXACTLY_29_LETTERS_");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::memcmp(&*stored, &r, sizeof r), 0);
}

TEST_F(RecordTest, SaveUpdatesTheStoredRecordOrReportsFailure) {
  host.start();
  host.login(0, "ALICE");
  host.login(1, "BOB");
  host.enter(0);
  // BOB's entry stores his record, which the failing save below needs as the one already there.
  host.enter(1);

  // A toggle saves: the stored record follows the working record.
  host.type(0, "C");
  EXPECT_EQ(stored_record(host, "ALICE")->suit_glyphs, 1);

  // A working record that is not the caller's cannot be inserted beside
  // the record it names; the caller is told.
  ASSERT_TRUE(delete_stored_record(host, "ALICE"));
  std::strcpy(working_record_of(0).user_id, "BOB");
  EXPECT_NE(host.type(0, "A").find("\r\nRecord update error, notify sysop"), std::string::npos);
  EXPECT_FALSE(stored_record(host, "ALICE"));
}

}  // namespace
}  // namespace tv
