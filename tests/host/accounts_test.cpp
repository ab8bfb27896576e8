// Accounts, credits and the ledger, keys, settings, the audit trail and
// the mail store of host.db, through the facilities a module calls.
#include "host/runtime.h"
#include "testkit/runtime_fixture.h"
#include "tests/host/tiny_module.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

// Gives the account tests a runtime of their own with the tiny module started in it. A test sets
// up accounts through the runtime, makes its host_ calls inside as_caller so that they act for the
// caller on that channel (-1 for none), and then reads the outcome back from the runtime's
// accounts, ledger, audit trail or mail.
class AccountsTest : public ::testing::Test {
 protected:
  // The module's state lives outside the fixture, so it is reset before the start and not left as
  // an earlier test had it.
  AccountsTest() {
    tiny::reset();
    host_.start(tiny::init);
  }
  // A destructor's body runs before the members are destroyed, so the module is reset while host_
  // still exists.
  ~AccountsTest() override { tiny::reset(); }

  // Runs body with the channel's caller current.
  void as_caller(int channel, const std::function<void()>& body) { host_.runtime().run_routine(channel, body); }

  tv::RuntimeFixture host_;
};

// The spelling given at creation is the one kept, and a refused duplicate leaves the balance
// alone: Alice still has 5, not 7.
TEST_F(AccountsTest, UserIdsAreUniqueRegardlessOfCase) {
  host::Runtime& rt = host_.runtime();
  EXPECT_TRUE(rt.create_account("Alice", 5));
  EXPECT_FALSE(rt.create_account("ALICE", 7));
  EXPECT_FALSE(rt.create_account("alice", 7));
  ASSERT_TRUE(rt.find_account("aLiCe"));
  EXPECT_EQ(rt.find_account("aLiCe")->user_id, "Alice");
  EXPECT_EQ(rt.find_account("ALICE")->credits, 5);
  // The length limit lies between the last id here, 30 characters, which is refused, and the one
  // of 29 below, which is accepted.
  for (const char* bad : {"", " Lead", "Trail ", "tab\tid", "a-user-id-of-thirty-characters"})
    EXPECT_FALSE(rt.create_account(bad, 0)) << '"' << bad << '"';
  EXPECT_TRUE(rt.create_account("a user id of 29 characters ok", 0));
  EXPECT_FALSE(rt.create_account("Bob", -1));
  // Only Alice and the id of 29 characters were created; the refused calls left no account behind.
  EXPECT_EQ(rt.accounts().size(), 2u);
}

// With as_much set, a charge above the balance takes what is there but still returns 0: 150 from
// 100 leaves 0. Without it the balance stays at 100. The amount of 4000000000 does not fit a
// signed 32-bit integer, where it would turn negative and raise the balance instead of emptying
// it.
TEST_F(AccountsTest, ChargesTakeFromTheOneBalance) {
  struct Case {
    int64_t balance;
    uint32_t amount;
    int as_much;
    bool real;
    int result;
    int64_t after;
  } cases[] = {
      {100, 40, 0, false, 1, 60}, {100, 100, 0, true, 1, 0},        {100, 150, 0, false, 0, 100},
      {100, 150, 1, false, 0, 0}, {100, 150, 1, true, 0, 0},        {0, 10, 1, false, 0, 0},
      {50, 0, 0, false, 1, 50},   {5, 4000000000u, 1, false, 0, 0},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string id = "USER" + std::to_string(n++);
    host_.runtime().create_account(id, c.balance);
    host_.login(0, id);
    int result = -1;
    as_caller(0, [&] {
      result = c.real ? host_charge_credits_real(c.amount, c.as_much) : host_charge_credits(c.amount, c.as_much);
    });
    // Channel 0 is used again by the next case, so its caller is hung up first.
    host_.runtime().hangup(0);
    EXPECT_EQ(result, c.result) << id;
    EXPECT_EQ(host_.runtime().find_account(id)->credits, c.after) << id;
    auto rows = host_.runtime().ledger(id);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.front().kind, "start");
    EXPECT_EQ(rows.front().amount, c.balance);
    // A ledger row is expected when the balance moved or the charge succeeded. Charging 0 from 50
    // therefore adds a row of 0, while charging 10 from an empty balance with as_much adds none.
    // Charges are negative amounts: 40 from 100 is a row of -40.
    if (c.after != c.balance || c.result == 1) {
      ASSERT_EQ(rows.size(), 2u) << id;
      EXPECT_EQ(rows[1].amount, c.after - c.balance) << id;
      EXPECT_EQ(rows[1].kind, c.real ? "charge-real" : "charge") << id;
      EXPECT_EQ(rows[1].user_id, id);
    } else {
      EXPECT_EQ(rows.size(), 1u) << id;
    }
  }
}

// The charges of each day, as the standings' chart reads them: only the
// game charges, from the day asked on, with what was charged since the
// last asking added.
TEST_F(AccountsTest, ChargesAreSummedByDay) {
  using namespace std::chrono;
  host::Runtime& rt = host_.runtime();
  rt.create_account("Payer", 100);
  // The clock is set to 23:59, so a charge counted under the wrong side of midnight would show up
  // on another day.
  auto charge_on = [&](sys_days day, uint32_t amount, bool real) {
    rt.set_clock(sys_seconds(day) + hours{23} + minutes{59});
    host_.login(0, "Payer");
    as_caller(0, [&] { real ? host_charge_credits_real(amount, 0) : host_charge_credits(amount, 0); });
    rt.hangup(0);
  };
  charge_on(year{2025} / May / 31, 7, false);
  charge_on(year{2025} / June / 1, 5, false);
  charge_on(year{2025} / June / 1, 3, true);
  // An award also enters the ledger but must not count as a charge: June 1 stays at two charges, 5
  // + 3 = 8.
  rt.add_credits("Payer", 50, "award");
  auto days = rt.charges_by_day("2025-06-01");
  ASSERT_EQ(days.size(), 1u);
  EXPECT_EQ(days[0].day, "2025-06-01");
  EXPECT_EQ(days[0].charges, 2);
  EXPECT_EQ(days[0].credits, 8);
  // These two come after the first reading and out of date order. June 1 must grow from 8 to 9
  // credits and June 3 must appear with 10, without the earlier charges being counted twice.
  charge_on(year{2025} / June / 3, 10, false);
  charge_on(year{2025} / June / 1, 1, false);
  days = rt.charges_by_day("2025-06-01");
  ASSERT_EQ(days.size(), 2u);
  EXPECT_EQ(days[0].charges, 3);
  EXPECT_EQ(days[0].credits, 9);
  EXPECT_EQ(days[1].day, "2025-06-03");
  EXPECT_EQ(days[1].credits, 10);
  // From May 1 on there are three days with charges: May 31, June 1 and June 3. Days without
  // charges get no entry.
  EXPECT_EQ(rt.charges_by_day("2025-05-01").size(), 3u);
  EXPECT_TRUE(rt.charges_by_day("2025-07-01").empty());

  // A charge read inside its routine and undone with it is not kept, and
  // the next charge (written in the same row's place) counts once.
  rt.set_clock(sys_seconds(sys_days(year{2025} / June / 3)) + hours{12});
  host_.login(0, "Payer");
  // Inside the routine the day reads 10 + 4 = 14. The exception undoes the charge and still
  // reaches the test, after which the day must read 10 again, and 12 once 2 more are charged.
  EXPECT_THROW(as_caller(0,
                         [&] {
                           host_charge_credits(4, 0);
                           EXPECT_EQ(rt.charges_by_day("2025-06-03").at(0).credits, 14);
                           throw std::runtime_error("undone");
                         }),
               std::runtime_error);
  rt.hangup(0);
  EXPECT_EQ(rt.charges_by_day("2025-06-03").at(0).credits, 10);
  charge_on(year{2025} / June / 3, 2, false);
  EXPECT_EQ(rt.charges_by_day("2025-06-03").at(0).credits, 12);
}

TEST_F(AccountsTest, CanAffordAndNoCaller) {
  host_.runtime().create_account("ALICE", 30);
  host_.login(1, "ALICE");
  // The starting values are the opposite of what is expected, so the test also fails if a routine
  // does not run.
  int yes = 0, no = 1, nobody = 1;
  as_caller(1, [&] {
    yes = host_can_afford(30);
    no = host_can_afford(31);
  });
  // With no caller even an amount of 0 is not affordable. The sum is checked as one value for all
  // three calls.
  as_caller(-1, [&] { nobody = host_can_afford(0) + host_charge_credits(1, 1) + host_user_has_key("X"); });
  EXPECT_EQ(yes, 1);
  EXPECT_EQ(no, 0);
  EXPECT_EQ(nobody, 0);
}

// An accepted amount is digits only and at most 4294967295, the largest unsigned 32-bit value; one
// more is refused. An amount of 0 is accepted and still adds a ledger row.
TEST_F(AccountsTest, AddCreditsParsesTheAmountStrictly) {
  host_.runtime().create_account("Winner", 0);
  struct Case {
    const char* id;
    const char* amount;
    int flag;
    int result;
  } cases[] = {
      {"Winner", "250", 0, 1},        {"WINNER", "4294967295", 1, 1},
      {"Winner", "0", 0, 1},          {"Winner", "", 0, 0},
      {"Winner", "12a", 0, 0},        {"Winner", "-5", 0, 0},
      {"Winner", " 5", 0, 0},         {"Winner", "+5", 0, 0},
      {"Winner", "4294967296", 0, 0}, {"Winner", "99999999999999999999999", 0, 0},
      {"Nobody", "10", 0, 0},
  };
  int64_t expected = 0;
  size_t rows = 1;  // the starting balance
  for (const auto& c : cases) {
    int result = -1;
    as_caller(-1, [&] { result = host_add_credits(c.id, c.amount, c.flag); });
    EXPECT_EQ(result, c.result) << c.id << " " << c.amount;
    if (result == 1) {
      // Only accepted amounts are converted here, so std::stoll never meets the malformed ones.
      // The total, 250 + 4294967295, no longer fits 32 bits, hence the 64-bit sum.
      expected += std::stoll(c.amount);
      ++rows;
      EXPECT_EQ(host_.runtime().ledger("Winner").back().kind, c.flag ? "award-paid" : "award");
    }
  }
  EXPECT_EQ(host_.runtime().find_account("Winner")->credits, expected);
  EXPECT_EQ(host_.runtime().ledger("winner").size(), rows);
}

// Keys match regardless of case, and an operator holds a key that was never granted.
TEST_F(AccountsTest, KeysOperatorsAndTheEmptyKey) {
  host::Runtime& rt = host_.runtime();
  rt.create_account("Holder", 0);
  rt.create_account("Other", 0);
  rt.create_account("Sysop", 0, true);
  rt.grant_key("Holder", "PLAYER");
  struct Case {
    const char* user;
    const char* key;
    int held;
  } cases[] = {
      {"Holder", "PLAYER", 1}, {"Holder", "player", 1}, {"Holder", "ADMIN", 0},   {"Holder", "", 1},
      {"Other", "PLAYER", 0},  {"Other", "", 1},        {"Sysop", "ANYTHING", 1},
  };
  for (const auto& c : cases) {
    host_.login(0, c.user, true, true, std::string(c.user) == "Sysop");
    int held = -1;
    as_caller(0, [&] { held = host_user_has_key(c.key); });
    rt.hangup(0);
    EXPECT_EQ(held, c.held) << c.user << " " << c.key;
  }
  // The lookups that failed added nothing to the holder's keys.
  EXPECT_EQ(rt.find_account("holder")->keys, std::vector<std::string>{"PLAYER"});
  EXPECT_FALSE(rt.grant_key("Nobody", "PLAYER"));
}

// The host stores a caller's own choice of settings when it changes; the
// module's switch of the terminal setting for play is session state and
// never reaches host.db, not even when the caller hangs up during play.
TEST_F(AccountsTest, SettingsAreStoredPerAccountOnlyWhenTheHostChangesThem) {
  host_.login(0, "ALICE", /*ansi=*/true, /*graphics=*/false);
  EXPECT_EQ(host_.runtime().account_record(0).ansi_flags & ACCOUNT_ANSI, ACCOUNT_ANSI);
  EXPECT_EQ(host_.runtime().account_record(0).graphics, 0);
  // The host's own change: apply_settings stores the 3. The module's 5 below goes into the same
  // live record but must not replace the stored value.
  host_.runtime().account_record(0).terminal_setting = 3;
  host_.runtime().apply_settings(0);
  as_caller(0, [] {
    current_account->terminal_setting = 5;
    host_apply_user_settings();
  });
  EXPECT_EQ(host_.runtime().account_record(0).terminal_setting, 5);
  host_.runtime().hangup(0);
  // Only what reached host.db survives the reopening, so the next login shows 3 and not 5.
  host_.reopen();
  host_.login(0, "alice", true, false);
  EXPECT_EQ(host_.runtime().account_record(0).terminal_setting, 3);
  EXPECT_STREQ(host_.runtime().account_record(0).user_id, "ALICE");
  EXPECT_EQ(host_.runtime().account_record(0).operator_flags, 0);
}

TEST_F(AccountsTest, AuditTrailKeepsFormattedEntriesInOrder) {
  using namespace std::chrono;
  host_.runtime().set_clock(sys_days{year{2025} / June / 3} + hours{4} + minutes{5} + seconds{6});
  as_caller(-1, [] {
    // The width of 13 pads 500 with ten spaces on the left, which the expected detail spells out.
    host_audit("Tarnvale Jackpot Awarded", "Winner # %d  User: %s  Award: %13u", 2, "BOB", 500u);
    host_audit("Plain", "%s", "a %s in a user-id stays text");
  });
  host_.runtime().write_audit("HOST", "third");
  auto all = host_.runtime().audit();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].summary, "Tarnvale Jackpot Awarded");
  EXPECT_EQ(all[0].detail, "Winner # 2  User: BOB  Award:           500");
  EXPECT_EQ(all[0].when, "2025-06-03 04:05:06");
  EXPECT_EQ(all[1].detail, "a %s in a user-id stays text");
  // A count asks for the latest entries, still oldest first: the second and third of three.
  auto tail = host_.runtime().audit(2);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0].detail, all[1].detail);
  EXPECT_EQ(tail[1].detail, "third");
}

// A mail record as the module builds one: header, then the text.
std::vector<char> mail_record(uint32_t number, const char* to, const std::string& text) {
  // The record is zero-filled, so a name or text shorter than its field is already terminated.
  std::vector<char> record(static_cast<size_t>(mail_text_size) + 216, '\0');
  MailRecord header{};
  header.number = number;
  std::strncpy(header.to, to, sizeof header.to - 1);
  std::strcpy(header.from, "Tarnvale");
  std::strcpy(header.topic, "Award");
  header.date = 0x1234;
  header.time = 0x5678;
  std::memcpy(record.data(), &header, sizeof header);
  // The copy is cut at the end of the record; a text that fills the space leaves no NUL after it.
  std::memcpy(record.data() + MAIL_TEXT_OFFSET, text.data(), std::min(text.size(), record.size() - MAIL_TEXT_OFFSET));
  return record;
}

TEST_F(AccountsTest, MailIsStoredAndItsNumberKeptAcrossRuntimes) {
  host_.runtime().create_account("Winner", 0);
  int sent = -1, refused = -1;
  as_caller(-1, [&] {
    const uint32_t before = host_system_record->mail_number;  // packed: copied out
    EXPECT_EQ(before, 0u);
    // The sender advances the shared mail number itself before building each record; mail_send
    // takes the number from the record.
    host_system_record->mail_number += 1;
    auto record = mail_record(host_system_record->mail_number, "WINNER", "You won\r500 credits");
    sent = mail_send(record.data(), 0, 0);
    host_system_record->mail_number += 1;
    auto unknown = mail_record(host_system_record->mail_number, "Stranger", "x");
    // No account has this id, so the mail is refused, though the number has already moved on to 2.
    refused = mail_send(unknown.data(), 0, 0);
  });
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(refused, 0);
  auto mail = host_.runtime().mail_for("winner");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].number, 1u);
  // The recipient is stored in the account's spelling, not as WINNER, the way the record had it.
  EXPECT_EQ(mail[0].to, "Winner");
  EXPECT_EQ(mail[0].from, "Tarnvale");
  EXPECT_EQ(mail[0].topic, "Award");
  EXPECT_EQ(mail[0].text, "You won\r500 credits");
  EXPECT_EQ(mail[0].date, 0x1234);
  EXPECT_EQ(mail[0].time, 0x5678);

  host_.reopen();
  tiny::reset();
  host_.start(tiny::init);
  uint32_t number_after_reopen = 0;
  as_caller(-1, [&] { number_after_reopen = host_system_record->mail_number; });
  // The number counts the refused mail too, so it is 2 while only one mail is stored.
  EXPECT_EQ(number_after_reopen, 2u);
  EXPECT_EQ(host_.runtime().mail_for("Winner").size(), 1u);
}

TEST_F(AccountsTest, MailTextIsReadNoFurtherThanItsField) {
  host_.runtime().create_account("Winner", 0);
  as_caller(-1, [&] {
    auto record = mail_record(1, "Winner", "");
    // A text without a terminator: only mail_text_size - 1 characters count.
    std::memset(record.data() + MAIL_TEXT_OFFSET, 'y', record.size() - MAIL_TEXT_OFFSET);
    std::memset(record.data() + 4, 'W', 30);  // recipient without a terminator
    // Seven bytes are the name and its NUL, after the four of the number. The 23 W's left behind
    // the NUL must not be read as part of the recipient.
    std::memcpy(record.data() + 4, "Winner\0", 7);
    mail_send(record.data(), 0, 0);
  });
  auto mail = host_.runtime().mail_for("Winner");
  ASSERT_EQ(mail.size(), 1u);
  EXPECT_EQ(mail[0].text, std::string(static_cast<size_t>(host_.runtime().options().mail_text_size - 1), 'y'));
}

}  // namespace
