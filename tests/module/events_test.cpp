// events_test.cpp - the host's events: texts delivered to a caller in the
// module, hang-ups in every substate, and the deletion of an account.
#include "module/messages.h"
#include "module/state.h"
#include "tests/module/module_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace tv {
namespace {

// Brings callers into the module of a RuntimeFixture host, moves them between substates with typed
// lines, then fires one event: a delivered text, a hang-up, a nightly run or the deletion of an
// account. The outcome is read from three places: the output taken from a channel, the working
// record in memory and the record stored in the file. Working and stored records may differ until
// a save, and several tests turn on that difference.
const std::string MESSAGE_AREA = "\x1b[18;1H\x1b[K\x1b[19;1H\x1b[K\x1b[20;1H\x1b[K\x1b[21;1H\x1b[K\x1b[18;1H";
// The percent signs would come out changed if the text were ever used as a format string.
const std::string TEXT = "BOB: 100% sure, %s %d %%\n";
const std::string TEXT_ON_SCREEN = "BOB: 100% sure, %s %d %%\r\n";

TEST(InjectedMessage, DeliveryPathByWhoIsPlaying) {
  // Only the recipient's own substate decides: the message area is expected while the board is
  // being played, and neither at the questions and help nor because the sender is playing.
  const struct {
    const char* name;
    std::vector<std::string> recipient_lines;
    bool sender_playing;
    bool message_area;
  } rows[] = {
      {"recipient at the menu", {}, false, false},
      {"recipient asked to pay", {"P"}, false, false},
      {"recipient asked to resign", {"P", "Y", "Q"}, false, false},
      {"recipient reading the help", {"P", "Y", "?"}, false, false},
      {"recipient playing", {"P", "Y"}, false, true},
      {"recipient at the menu, sender playing", {}, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RuntimeFixture host;
    use_markers(host);
    // With a price of 10, P asks for payment and Y starts the game; tests that set this option to
    // 0 are playing right after P.
    host.set_option(6, "10");
    host.start();
    host.login(0, "ALICE");
    host.login(1, "BOB");
    host.enter(0);
    for (const std::string& line : row.recipient_lines) host.type(0, line);
    if (row.sender_playing) {
      host.enter(1);
      host.type(1, "P");
      host.type(1, "Y");
    }
    // Empties both channels of what logging in and typing produced, so that the next take holds
    // the delivery alone.
    host.take(0);
    host.take(1);

    host.runtime().deliver(1, 0, TEXT);
    EXPECT_EQ(host.take(0), row.message_area ? MESSAGE_AREA + TEXT_ON_SCREEN : TEXT_ON_SCREEN);
    EXPECT_EQ(host.take(1), "");
    EXPECT_EQ((session_table[0].delivery_flags & 2) != 0, row.message_area);
  }
}

// During play the pending output holds the delivered text again after the
// routine, byte for byte, "%" and all.
TEST(InjectedMessage, PendingOutputIsGivenBackUnchanged) {
  RuntimeFixture host;
  use_markers(host);
  host.set_option(6, "0");
  host.start();
  host.login(0, "ALICE");
  host.enter(0);
  host.type(0, "P");
  ASSERT_EQ(host.runtime().session(0).substate, PLAYING);
  host.take(0);
  const std::string text = "%s%s%n %d 100% \r%%\x1b[1m\x7f";
  std::string after;
  // Calls the module's routine directly, after setting by hand the text buffer and the recipient
  // globals it works from. The buffer is copied inside the lambda, so the comparison sees it just
  // as the module left it.
  host.runtime().run_routine(-1, [&] {
    host_clear_output();
    std::strcpy(host_text_buffer, text.c_str());
    recipient_channel = 0;
    recipient_session = &host.runtime().session(0);
    EXPECT_EQ(module_injected_message(), 1);
    after = host_text_buffer;
  });
  EXPECT_EQ(after, text);
  // The lone carriage return goes out as a full line end, while the percent sequences, the escape
  // and the 7f byte pass unchanged.
  EXPECT_EQ(host.take(0), MESSAGE_AREA + "%s%s%n %d 100% \r\n%%\x1b[1m\x7f");
}

// A text too long to follow the 47-byte message area within the output
// buffer goes out cut to fit; the pending output still gets it whole.
TEST(InjectedMessage, LongTextIsCutToTheBuffer) {
  host::RuntimeOptions options;
  options.text_buffer_size = 64;
  RuntimeFixture host(options);
  use_markers(host);
  // Every text of the message file must fit the buffer: the whole cards too.
  host.set_message(66, "<66:%s%c%c%s%c%c>");
  host.set_message(69, "<69:%s%c%c%s%c%c>");
  host.set_option(6, "0");
  host.start();
  host.login(0, "ALICE");
  host.enter(0);
  host.type(0, "P");
  ASSERT_EQ(host.runtime().session(0).substate, PLAYING);
  host.take(0);
  // With its terminating zero the text takes 63 bytes, so it fits the 64-byte buffer alone but not
  // behind the message area.
  const std::string text = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";  // 62 bytes
  std::string after;
  host.runtime().run_routine(-1, [&] {
    host_clear_output();
    std::strcpy(host_text_buffer, text.c_str());
    recipient_channel = 0;
    recipient_session = &host.runtime().session(0);
    module_injected_message();
    after = host_text_buffer;
  });
  // The area is five cursor moves of 7 bytes and four erasures of 3, together 47. One byte of the
  // 64 goes to the terminating zero, so 63 - 47 = 16 characters are left, up to "f".
  EXPECT_EQ(host.take(0), MESSAGE_AREA + text.substr(0, 63 - 47));
  EXPECT_EQ(after, text);
}

// Whether the game reaches the file on a hang-up: a mark put into the
// working record after the last save shows it.
TEST(Hangup, GameIsSavedOnlyWhileOnTheBoard) {
  const struct {
    const char* name;
    std::vector<std::string> lines;
    bool saved;
  } rows[] = {
      {"at the menu", {}, false},
      {"asked to pay", {"P"}, false},
      {"left the module", {"X"}, false},
      {"playing", {"P", "Y"}, true},
      {"asked to resign", {"P", "Y", "Q"}, true},
      {"reading the help", {"P", "Y", "?"}, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RuntimeFixture host;
    use_markers(host);
    host.set_option(6, "10");
    host.start();
    host.login(0, "ALICE");
    host.runtime().account_record(0).terminal_setting = 5;
    host.runtime().apply_settings(0);
    host.enter(0);
    for (const std::string& line : row.lines) host.type(0, line);
    // Nothing has saved the record since this mark was made, so finding it in the file proves that
    // the hang-up itself wrote the record.
    working_record_of(0).reserved[0] = 0x5A;

    host.runtime().hangup(0);
    const auto stored = stored_record(host, "ALICE");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->reserved[0] == 0x5A, row.saved);
    if (row.saved) {
      EXPECT_EQ(stored->game_paid, 1);
      EXPECT_EQ(stored->game_started, 1);
    }
    // The caller's own terminal setting is what the host keeps.
    EXPECT_EQ(host.runtime().find_account("ALICE")->record.terminal_setting, 5);
  }
}

TEST(Hangup, GameSavedOnHangupResumesWithoutCharge) {
  RuntimeFixture host;
  use_markers(host);
  host.set_option(6, "10");
  host.start();
  host.login(0, "ALICE");
  host.enter(0);
  host.type(0, "P");
  host.type(0, "Y");
  host.type(0, "1 T");
  // A copy is needed, because the same channel's working record is filled again at the next login.
  const PlayerRecord played = working_record_of(0);
  host.runtime().hangup(0);

  host.login(0, "ALICE");
  host.enter(0);
  // No payment question appears among the messages: P leads straight back to the board, and the
  // credits below show that 10 was taken once, not twice.
  EXPECT_EQ(shown_messages(host.type(0, "P")), (Shown{MSG_PREPARE_SCREEN, MSG_PLAY_PROMPT}));
  EXPECT_EQ(std::memcmp(working_record_of(0).towers, played.towers, sizeof played.towers), 0);
  EXPECT_EQ(host.runtime().find_account("ALICE")->credits, 1000 - 10);
}

TEST(Hangup, RecordRemovedByTheAwardRunIsInsertedAnew) {
  RuntimeFixture host;
  use_markers(host);
  host.set_option(6, "0");
  host.start();
  host.login(0, "ALICE");
  host.enter(0);
  host.type(0, "P");
  host.type(0, "1 T");
  host.runtime().set_clock(std::chrono::sys_days(std::chrono::year{2024} / 3 / 1));
  host.runtime().nightly();
  // Makes sure the nightly run really removed the record while its player was still on the board;
  // otherwise the record found after the hang-up could be the old one.
  ASSERT_FALSE(stored_record(host, "ALICE"));

  host.runtime().hangup(0);
  const auto stored = stored_record(host, "ALICE");
  ASSERT_TRUE(stored);
  // The towers come from the working record, which outlived the removal of the stored one.
  EXPECT_EQ(std::memcmp(stored->towers, working_record_of(0).towers, sizeof stored->towers), 0);
}

TEST(DeleteAccount, RemovesExactlyThatRecord) {
  host::RuntimeOptions options;
  // Two callers log in and the third channel stays without one, so the comparison of working
  // records covers an unused channel as well.
  options.channels = 3;
  RuntimeFixture host(options);
  use_markers(host);
  host.start();
  for (int channel = 0; channel < 2; ++channel) {
    host.login(channel, channel == 0 ? "ALICE" : "BOB");
    host.enter(channel);
    host.runtime().hangup(channel);
  }
  // CAROL gets an account but never enters the module, so there is no record of hers to delete.
  host.runtime().create_account("CAROL", 0);
  std::vector<PlayerRecord> working;
  // Taken after the hang-ups and before the deletion, which may change the file but no channel's
  // working record.
  for (int channel = 0; channel < channel_count; ++channel) working.push_back(working_record_of(channel));

  ASSERT_TRUE(host.runtime().delete_account("ALICE"));
  EXPECT_FALSE(stored_record(host, "ALICE"));
  EXPECT_TRUE(stored_record(host, "BOB"));
  // The jackpot's record is kept in the same file as the players' and must survive each deletion.
  EXPECT_TRUE(stored_record(host, JACKPOT_USER_ID));
  for (int channel = 0; channel < channel_count; ++channel) {
    EXPECT_EQ(std::memcmp(&working_record_of(channel), &working[channel], sizeof(PlayerRecord)), 0) << channel;
  }

  // An account without a record: nothing of the file changes.
  ASSERT_TRUE(host.runtime().delete_account("CAROL"));
  EXPECT_TRUE(stored_record(host, "BOB"));
  EXPECT_TRUE(stored_record(host, JACKPOT_USER_ID));

  // Back again, the player starts afresh.
  host.login(0, "ALICE");
  host.enter(0);
  // Entering the module is enough to create the record; no game has to be started.
  EXPECT_TRUE(stored_record(host, "ALICE"));
}

}  // namespace
}  // namespace tv
