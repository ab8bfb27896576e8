// startup_test.cpp - the start-up entry: the jackpot record on a new and an
// existing data file, the options, the display name and the zeroed state.
#include "module/state.h"
#include "tests/module/module_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

namespace tv {
namespace {

using StartupTest = ModuleTest;

// The first 49 bytes are '*', closed by a zero byte, and the amount comes from option 7. The
// record must be zero elsewhere, so that no stray memory reaches the file.
TEST_F(StartupTest, NewDataFileGetsJackpotRecordOfOption7) {
  host.set_option(7, "777");
  host.start();

  std::optional<PlayerRecord> stored = stored_record(host, JACKPOT_USER_ID);
  ASSERT_TRUE(stored);
  const auto* bytes = reinterpret_cast<const unsigned char*>(&*stored);
  for (int i = 0; i < 49; ++i) EXPECT_EQ(bytes[i], '*') << "byte " << i;
  EXPECT_EQ(bytes[49], 0);
  const uint32_t amount = stored->jackpot_amount;
  EXPECT_EQ(amount, 777u);
  for (size_t i = 50; i < sizeof(PlayerRecord); ++i) {
    // Leaves out the four bytes of the amount, which were checked above as a number.
    if (i >= offsetof(PlayerRecord, jackpot_amount) && i < offsetof(PlayerRecord, jackpot_amount) + 4) continue;
    EXPECT_EQ(bytes[i], 0) << "byte " << i;
  }
  EXPECT_EQ(std::memcmp(jackpot_record, &*stored, sizeof(PlayerRecord)), 0);

  const auto audit = host.runtime().audit();
  ASSERT_FALSE(audit.empty());
  EXPECT_EQ(audit.front().summary, "QTX - Tarnvale Solitaire");
  EXPECT_EQ(audit.front().detail, "Tarnvale Vers 2.00");
}

// 500 at the first start plus the price of 10 is 510. The second start must take that from the
// file and not go back to option 7.
TEST_F(StartupTest, ExistingJackpotRecordIsKeptAndOption7NotRead) {
  host.set_option(6, "10");
  host.set_option(7, "500");
  host.start();
  host.login(0, "ALICE");
  host.enter(0);
  host.type(0, "P");
  host.type(0, "Y");  // a paid game: 510 in the jackpot
  host.runtime().hangup(0);

  // An option 7 out of its range would stop a start-up that read it.
  host.set_option(7, "3000000000");
  host.reopen();
  ASSERT_NO_THROW(host.start());
  const uint32_t amount = jackpot_record->jackpot_amount;
  EXPECT_EQ(amount, 510u);
}

// A jackpot of 0 is shown as the word "None" and not as a number, padded so that the menu's
// columns keep their places.
TEST_F(StartupTest, Option7OfZeroShowsNoJackpot) {
  host.set_option(7, "0");
  host.start();
  host.login(0, "ALICE");
  EXPECT_NE(host.enter(0).find("<31:None         |SHCD|ON >"), std::string::npos);
}

// Options 6 and 12 stand at the top of their ranges, which must still be accepted. The yes/no
// options next to each other get opposite values (8 and 9, 24 and 25), so two mixed up would show.
TEST_F(StartupTest, OptionsReachTheirFields) {
  host.set_option(3, "PLAYKEY");
  host.set_option(6, "2000000000");
  host.set_option(8, "no");
  host.set_option(9, "yes");
  host.set_option(10, "1000");
  host.set_option(11, "1100");
  host.set_option(12, "1000");
  host.set_option(13, "13");
  // Option n holds n + 50, so position p, counted from 0, must be 64 + p: option 14 gives 64 and
  // option 23 gives 73.
  for (int n = 14; n <= 23; ++n) host.set_option(n, std::to_string(n + 50));
  host.set_option(24, "yes");
  host.set_option(25, "no");
  host.set_option(26, "Sender");
  host.set_option(27, "Best topic");
  host.set_option(28, "Position topic");
  host.start();

  const ModuleConfig& c = module_config;
  EXPECT_STREQ(c.access_key, "PLAYKEY");
  EXPECT_EQ(c.game_price, 2000000000u);
  EXPECT_EQ(c.free_games, 0);
  EXPECT_EQ(c.alternate_charge, 1);
  EXPECT_EQ(c.best_award_base, 1000u);
  EXPECT_EQ(c.best_award_per_percent, 1100u);
  EXPECT_EQ(c.min_games, 1000);
  EXPECT_EQ(c.best_jackpot_percent, 13);
  for (int p = 0; p < 10; ++p) EXPECT_EQ(c.position_percent[p], 64 + p) << "position " << p + 1;
  EXPECT_EQ(c.award_credit_flag, 1);
  EXPECT_EQ(c.mail_winners, 0);
  EXPECT_STREQ(c.mail_sender, "Sender");
  EXPECT_STREQ(c.best_mail_topic, "Best topic");
  EXPECT_STREQ(c.position_mail_topic, "Position topic");
}

// Each option is read with its own range: one past the top stops the start.
TEST(StartupRanges, OptionOnePastItsRangeStopsTheStart) {
  // Options 14 and 23 are the first and the last of the position percents. The row with -1 tries
  // the other end of a range, below 0.
  const struct {
    int option;
    const char* value;
  } cases[] = {{6, "2000000001"}, {10, "2000000001"}, {11, "2000000001"}, {12, "1001"},
               {13, "101"},       {14, "101"},        {23, "101"},        {6, "-1"}};
  for (const auto& c : cases) {
    // A new host per case, so that a failure comes from the one option changed.
    RuntimeFixture host;
    host.set_option(c.option, c.value);
    EXPECT_THROW(host.start(), host::StartupError) << "option " << c.option << " = " << c.value;
  }
}

TEST_F(StartupTest, DisplayNameIsCutTo24Characters) {
  std::ifstream in(host.dir() / "QUARNELL.MDF");
  std::string text, line;
  while (std::getline(in, line)) {
    // The new name has 30 characters, A to Z and 0123; the first 24, A to X, must remain. The file
    // is changed before the start, which reads it.
    if (line.rfind("name", 0) == 0) line = "name = ABCDEFGHIJKLMNOPQRSTUVWXYZ0123";
    text += line + "\n";
  }
  in.close();
  std::ofstream(host.dir() / "QUARNELL.MDF") << text;
  host.start();
  EXPECT_STREQ(module_block.description, "ABCDEFGHIJKLMNOPQRSTUVWX");
}

TEST_F(StartupTest, WorkingRecordsAndScanRecordStartZero) {
  host.start();
  const PlayerRecord zero{};
  // No caller has logged in, so the zero bytes are what the start-up itself leaves.
  for (int channel = 0; channel < channel_count; ++channel) {
    EXPECT_EQ(std::memcmp(&working_record_of(channel), &zero, sizeof zero), 0) << "channel " << channel;
  }
  EXPECT_EQ(std::memcmp(scan_record, &zero, sizeof zero), 0);
  EXPECT_EQ(module_block.input, &module_input);
  // The status entry is the host's own default routine and slot_1 stays null; the other entries
  // tested here are the module's.
  EXPECT_EQ(module_block.status, &host_default_status);
  EXPECT_EQ(module_block.injected_message, &module_injected_message);
  EXPECT_EQ(module_block.hangup, &module_hangup);
  EXPECT_EQ(module_block.nightly, &module_nightly);
  EXPECT_EQ(module_block.delete_account, &module_delete_account);
  EXPECT_EQ(module_block.slot_1, nullptr);
  EXPECT_EQ(module_block.report_standings, &module_report_standings);
  EXPECT_EQ(module_block.report_player, &module_report_player);
}

}  // namespace
}  // namespace tv
