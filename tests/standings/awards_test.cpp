// The nightly award run: who is paid what, the audit trail, the winners
// report, the mails, and the data file emptied afterwards.
#include "standings/awards.h"
#include "module/messages.h"
#include "tests/standings/standings_fixture.h"
#include "tests/support/markers.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tv {
namespace {

using namespace std::chrono;

// Each run here starts a test runtime on chosen options, stores player records with known wins and
// losses, moves the clock to a chosen day and calls the nightly routine. The results are then read
// back from the ledger, audit trail, report file, mail and data file, which must agree on the same
// amounts. Options are set before the module starts or restarts, and accounts and records are
// added once it runs. A run on the first of a month pays and empties the file; one on the 2nd pays
// nobody. The last two tests use a small mail size to see how long texts are cut.
const std::string SEPARATOR = "\n\n" + std::string(79, '-');
const char* AWARDED = "Tarnvale Jackpot Awarded";

// Jackpot 1000; positions 1 to 3 get 50, 50 and 10 percent; the best
// player's bonus is 50 + 10 percent + 2 per point of ratio; 10 games make
// a player eligible. The mails show as markers.
void worked_options(RuntimeFixture& host) {
  // Option 10 is the flat part of the best player's bonus, 11 the credits per point of ratio and
  // 13 the percent of the jackpot. Options 14 to 23 are the shares of positions 1 to 10, so 17 at
  // 0 leaves fourth place unpaid. Option 24 selects the ledger kind and 25 the mails.
  const std::pair<int, const char*> options[] = {{7, "1000"}, {10, "50"},  {11, "2"},       {12, "10"}, {13, "10"},
                                                 {14, "50"},  {15, "50"},  {16, "10"},      {17, "0"},  {18, "0"},
                                                 {19, "0"},   {20, "0"},   {21, "0"},       {22, "0"},  {23, "0"},
                                                 {24, "no"},  {25, "yes"}, {26, "Tarnvale"}};
  for (const auto& [number, value] : options) host.set_option(number, value);
  mark_messages(host, {MSG_BEST_PLAYER_MAIL, MSG_POSITION_MAIL});
}

// USER1 is best (75 percent of 12 games) and first; USER4's position
// has no share.
const std::vector<Counts> WORKED_PLAYERS = {{"USER1", 9, 3}, {"USER2", 6, 4}, {"USER3", 3, 7}, {"USER4", 1, 0}};

// A failed ASSERT returns from this helper only; the test that called it goes on, with the later
// accounts not created.
void add_accounts(RuntimeFixture& host, const std::vector<Counts>& players) {
  for (const Counts& p : players) ASSERT_TRUE(host.runtime().create_account(p.user_id, 0)) << p.user_id;
}

// The clock goes to 03:00 on the day before the nightly routine is called, because the date
// decides whether awards are paid and which month the report names.
void run_nightly_on(RuntimeFixture& host, year_month_day day) {
  host.runtime().set_clock(sys_seconds{sys_days{day}} + hours{3});
  host.runtime().nightly();
}

// Read as binary so that line ends are compared byte for byte. A missing file also gives an empty
// string, so a test that needs the file to exist has to check that separately.
std::string report(RuntimeFixture& host) {
  std::ifstream in(host.dir() / "QUARNELL.TXT", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Takes both ledger kinds, so the amounts can be compared whatever option 24 says. An award of 0
// stays in the list, which tells {0}, paid nothing, from {}, not paid at all.
std::vector<int64_t> awards_of(RuntimeFixture& host, const std::string& user_id) {
  std::vector<int64_t> amounts;
  for (const auto& row : host.runtime().ledger(user_id))
    if (row.kind == "award" || row.kind == "award-paid") amounts.push_back(row.amount);
  return amounts;
}

class AwardRun : public ::testing::Test {
 protected:
  // Runs before the module is started, so a test can still override single options ahead of
  // start_with.
  void SetUp() override { worked_options(host); }
  void start_with(const std::vector<Counts>& players) {
    host.start();
    add_accounts(host, players);
    insert(host, players);
  }
  RuntimeFixture host;
};

// USER1 won 9 of 12 games, a ratio of 75: 50 + 10 percent of 1000 + 2 x 75 = 300 as best player,
// then 50 percent of 1000 = 500 for first place. USER2 gets 500 and USER3 10 percent, 100.
TEST_F(AwardRun, WorkedExamplePaysLogsReportsAndMailsEachAward) {
  start_with(WORKED_PLAYERS);
  // Mail numbers continue from the host's counter, so the expected numbers are counted from its
  // value before the run.
  const uint32_t mail_before = host_system_record->mail_number;
  run_nightly_on(host, 2024y / March / 1);

  EXPECT_EQ(awards_of(host, "USER1"), (std::vector<int64_t>{300, 500}));
  EXPECT_EQ(awards_of(host, "USER2"), (std::vector<int64_t>{500}));
  EXPECT_EQ(awards_of(host, "USER3"), (std::vector<int64_t>{100}));
  EXPECT_EQ(awards_of(host, "USER4"), (std::vector<int64_t>{}));
  for (const auto& row : host.runtime().ledger()) {
    // Tests for the prefix, so that a row of kind award-paid is caught here and fails the
    // comparison.
    if (row.kind.rfind("award", 0) == 0) {
      EXPECT_EQ(row.kind, "award") << "option 24 is no";
    }
  }

  // The order matters too: the best player's award is logged first, then the positions from 1 up.
  // USER4 leaves no line because a share of 0 is skipped.
  EXPECT_EQ(audit_details(host.runtime(), AWARDED), (std::vector<std::string>{
                                                        "Best Player: USER1  Award:           300",
                                                        "Winner # 1  User: USER1  Award:           500",
                                                        "Winner # 2  User: USER2  Award:           500",
                                                        "Winner # 3  User: USER3  Award:           100",
                                                    }));

  EXPECT_EQ(report(host), SEPARATOR +
                              "\nTarnvale Solitaire Winners for February"
                              "\n\nBest Win Ratio: USER1                           Award: 300\n"
                              "\nPosition #  1  Player: USER1                           Award: 500"
                              "\nPosition #  2  Player: USER2                           Award: 500"
                              "\nPosition #  3  Player: USER3                           Award: 100");

  struct Mail {
    const char* to;
    uint32_t number;
    const char* topic;
    const char* text;
  };
  const Mail mails[] = {
      {"USER1", mail_before + 1, "Tarnvale best player award", "<61:300>"},
      {"USER1", mail_before + 2, "Tarnvale standings award", "<62:1|500>"},
      {"USER2", mail_before + 3, "Tarnvale standings award", "<62:2|500>"},
      {"USER3", mail_before + 4, "Tarnvale standings award", "<62:3|100>"},
  };
  std::vector<host::MailMessage> got;
  // Collecting by user still gives rising mail numbers, since USER1's two mails are sent first.
  // USER4 is asked as well, so that an unwanted mail would upset the count.
  for (const char* id : {"USER1", "USER2", "USER3", "USER4"})
    for (const auto& m : host.runtime().mail_for(id)) got.push_back(m);
  ASSERT_EQ(got.size(), std::size(mails));
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].to, mails[i].to) << i;
    EXPECT_EQ(got[i].number, mails[i].number) << i;
    EXPECT_EQ(got[i].from, "Tarnvale") << i;
    EXPECT_EQ(got[i].topic, mails[i].topic) << i;
    EXPECT_EQ(got[i].text, mails[i].text) << i;
  }
  // The unary plus hands the macro a copy of the value instead of a reference to the record's
  // field.
  EXPECT_EQ(+host_system_record->mail_number, mail_before + 4);

  // The record in memory keeps its amount although the stored jackpot record is gone, as the next
  // check shows.
  EXPECT_EQ(+jackpot_record->jackpot_amount, 1000u) << "paying does not lower the jackpot";
  EXPECT_EQ(record_count(host), 0) << "every record is deleted, the jackpot record too";
}

TEST_F(AwardRun, NextStartUpCreatesTheJackpotRecordAgain) {
  start_with(WORKED_PLAYERS);
  run_nightly_on(host, 2024y / March / 1);
  ASSERT_EQ(record_count(host), 0);
  // The host is told of the run and of the jackpot that went with it.
  EXPECT_EQ(host.runtime().module_counts().award_runs, 1u);
  EXPECT_EQ(host.runtime().module_counts().jackpot, 0u);
  // Changed between the run and the restart, so 2500 shows that the new record is made from the
  // option and not from the old amount of 1000.
  host.set_option(7, "2500");
  host.runtime().restart_module();
  EXPECT_EQ(record_count(host), 1);
  EXPECT_EQ(+jackpot_record->jackpot_amount, 2500u);
  EXPECT_EQ(host.runtime().module_counts().jackpot, 2500u);
}

TEST_F(AwardRun, AnotherDayOnlyCreatesTheReportFile) {
  start_with(WORKED_PLAYERS);
  // Counted before the run, because entries may already be there from the start; only the
  // difference matters.
  const size_t audits = host.runtime().audit().size();
  run_nightly_on(host, 2024y / March / 2);
  EXPECT_EQ(host.runtime().module_counts().award_runs, 0u);
  // Needed beside the next check, since report() gives an empty string for a missing file as well.
  EXPECT_TRUE(std::filesystem::is_regular_file(host.dir() / "QUARNELL.TXT"));
  EXPECT_EQ(report(host), "");
  EXPECT_EQ(host.runtime().audit().size(), audits);
  for (const Counts& p : WORKED_PLAYERS) {
    EXPECT_EQ(awards_of(host, p.user_id), (std::vector<int64_t>{})) << p.user_id;
    EXPECT_TRUE(host.runtime().mail_for(p.user_id).empty()) << p.user_id;
  }
  // Four players and the jackpot record, all left in place.
  EXPECT_EQ(record_count(host), 5);
}

TEST_F(AwardRun, ReportNamesTheMonthBefore) {
  // January is the edge case: the month before it is December.
  const std::pair<year_month_day, const char*> months[] = {
      {2024y / January / 1, "December"}, {2024y / March / 1, "February"}, {2025y / December / 1, "November"}};
  host.start();
  for (const auto& [day, name] : months) {
    // Runs append to the report, so the last month's block has to go before the whole file can be
    // compared.
    std::filesystem::remove(host.dir() / "QUARNELL.TXT");
    run_nightly_on(host, day);
    // No players: the block is the separator and the heading only.
    EXPECT_EQ(report(host), SEPARATOR + "\nTarnvale Solitaire Winners for " + name) << name;
    EXPECT_EQ(record_count(host), 0) << name;
  }
  EXPECT_TRUE(audit_details(host.runtime(), AWARDED).empty());
}

TEST(AwardMonths, NamesAndTheMonthBefore) {
  EXPECT_STREQ(month_name(1), "January");
  EXPECT_STREQ(month_name(12), "December");
  // Months outside 1 to 12 give an empty name, not a null pointer or a read past the table.
  EXPECT_STREQ(month_name(0), "");
  EXPECT_STREQ(month_name(13), "");
  // The month sits above the five day bits of the packed date: 1 there wraps to 12, and 8 gives 7.
  EXPECT_EQ(report_month(1 | 1 << 5 | 44 << 9), 12);
  EXPECT_EQ(report_month(1 | 8 << 5 | 44 << 9), 7);
}

TEST_F(AwardRun, ZeroBestAwardIsPaidButZeroSharesAreNot) {
  // Option 12 stays at 10 games, so USER1 is still best player, with a bonus of 0 + 0 + 0 x 75 =
  // 0. That award is logged, reported, credited and mailed, while positions with a share of 0
  // leave no trace.
  for (int option : {10, 11, 13, 14, 15, 16}) host.set_option(option, "0");
  start_with(WORKED_PLAYERS);
  run_nightly_on(host, 2024y / March / 1);
  EXPECT_EQ(audit_details(host.runtime(), AWARDED),
            (std::vector<std::string>{"Best Player: USER1  Award:             0"}));
  EXPECT_EQ(report(host), SEPARATOR +
                              "\nTarnvale Solitaire Winners for February"
                              "\n\nBest Win Ratio: USER1                           Award: 0\n");
  EXPECT_EQ(awards_of(host, "USER1"), (std::vector<int64_t>{0}));
  EXPECT_EQ(awards_of(host, "USER2"), (std::vector<int64_t>{}));
  ASSERT_EQ(host.runtime().mail_for("USER1").size(), 1u);
  EXPECT_EQ(host.runtime().mail_for("USER1")[0].text, "<61:0>");
  EXPECT_TRUE(host.runtime().mail_for("USER2").empty());
}

TEST_F(AwardRun, BestPlayerAloneAndWithoutMail) {
  host.set_option(25, "no");
  host.set_option(24, "yes");
  // Ten games are exactly the minimum of option 12, so SOLO is eligible, with a ratio of 100.
  start_with({{"SOLO", 10, 0}});
  run_nightly_on(host, 2024y / March / 1);
  // Best (50 + 100 + 2 x 100) and position 1 (500), credited as paid-for.
  EXPECT_EQ(awards_of(host, "SOLO"), (std::vector<int64_t>{350, 500}));
  // awards_of accepts either kind, so the kind is checked here, on the rows with the two award
  // amounts.
  for (const auto& row : host.runtime().ledger("SOLO")) {
    if (row.amount == 350 || row.amount == 500) {
      EXPECT_EQ(row.kind, "award-paid");
    }
  }
  EXPECT_TRUE(host.runtime().mail_for("SOLO").empty());
}

TEST_F(AwardRun, SecondRunTheSameDayFindsOnlyNewRecords) {
  start_with(WORKED_PLAYERS);
  run_nightly_on(host, 2024y / March / 1);
  // The first run emptied the file, so LATE is the only player record the second run can find.
  insert(host, {{"LATE", 0, 0}});
  run_nightly_on(host, 2024y / March / 1);
  const std::string text = report(host);
  const std::string second = SEPARATOR + "\nTarnvale Solitaire Winners for February";
  // Keeps the subtraction below from wrapping around when the report is too short.
  ASSERT_GE(text.size(), second.size());
  // Only the tail is compared: a winner's line after the second heading would make it fail.
  EXPECT_EQ(text.substr(text.size() - second.size()), second);
  EXPECT_EQ(audit_details(host.runtime(), AWARDED).size(), 4u);
  EXPECT_EQ(record_count(host), 0);
}

TEST_F(AwardRun, UserIdIsNeverTakenAsAFormat) {
  // Four games would be too few under the usual minimum of 10. With a ratio of 100 the bonus is 50
  // + 100 + 200 = 350.
  host.set_option(12, "0");
  start_with({{"%s%n%s", 4, 0}});
  run_nightly_on(host, 2024y / March / 1);
  const auto details = audit_details(host.runtime(), AWARDED);
  ASSERT_EQ(details.size(), 2u);
  EXPECT_EQ(details[0], "Best Player: %s%n%s  Award:           350");
  EXPECT_EQ(details[1], "Winner # 1  User: %s%n%s  Award:           500");
  // Six characters of user-id and 26 spaces fill 32 columns; an id expanded as a format would
  // change that text.
  EXPECT_NE(report(host).find("Player: %s%n%s" + std::string(26, ' ') + "Award: 500"), std::string::npos);
}

TEST_F(AwardRun, ReportThatCannotBeOpenedIsLoggedAndAwardsStillPaid) {
  start_with(WORKED_PLAYERS);
  // A directory of the same name makes opening the report for writing fail.
  std::filesystem::create_directory(host.dir() / "QUARNELL.TXT");
  // The 2nd is run first, while the records are still stored: it logs the failure and pays nobody.
  // The 1st logs it again and pays, so the four award entries below all come from that run.
  for (auto day : {2024y / March / 2, 2024y / March / 1}) run_nightly_on(host, day);
  EXPECT_EQ(
      audit_details(host.runtime(), "ERROR:QTX Tarnvale"),
      (std::vector<std::string>{"COULD NOT OPEN QUARNELL.TXT FOR WRITE!", "COULD NOT OPEN QUARNELL.TXT FOR WRITE!"}));
  EXPECT_EQ(awards_of(host, "USER1"), (std::vector<int64_t>{300, 500}));
  EXPECT_EQ(audit_details(host.runtime(), AWARDED).size(), 4u);
  EXPECT_EQ(host.runtime().mail_for("USER3").size(), 1u);
  EXPECT_EQ(record_count(host), 0);
}

// A mail text longer than the host's mail text is cut in place, and its
// line feeds become carriage returns.
TEST(AwardMail, TextIsCutToTheMailSizeAndGetsCarriageReturns) {
  host::RuntimeOptions options;
  // The size includes the terminator, so 39 characters of text fit.
  options.mail_text_size = 40;
  RuntimeFixture host(options);
  host.start();
  ASSERT_TRUE(host.runtime().create_account("USER1", 0));
  host.runtime().set_clock(sys_seconds{sys_days{2024y / March / 1}} + hours{3} + minutes{4});
  const std::string base = "First\nSecond\n" + std::string(100, 'x');
  // The lengths lie on both sides of the limit: 38 and 39 pass whole, 40 loses one character and
  // 100 is cut to 39.
  for (size_t length : {38u, 39u, 40u, 100u}) {
    std::string text = base.substr(0, length);
    std::string expected = text.substr(0, std::min<size_t>(length, 39));
    for (char& c : expected)
      if (c == '\n') c = '\r';
    // A writable copy with its own terminator, because send_award_mail changes the text it is
    // given.
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    uint16_t today = 0, now = 0;
    // Runs with no caller current. Date and time are read inside the same routine, so they come
    // from the same host clock as the mail's stamps.
    host.runtime().run_routine(-1, [&] {
      send_award_mail("Sender", "USER1", "Topic", buffer.data());
      today = host_today();
      now = host_now();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(mail_record) + MAIL_TEXT_OFFSET), expected);
      EXPECT_EQ(+mail_record->number, +host_system_record->mail_number);
      EXPECT_EQ(+mail_record->date, today);
      EXPECT_EQ(+mail_record->time, now);
    });
    EXPECT_EQ(std::string(buffer.data()), expected) << "cut in place, length " << length;
    const auto mails = host.runtime().mail_for("USER1");
    ASSERT_FALSE(mails.empty());
    // Mails from the earlier lengths are still in the box, so the newest one is checked.
    EXPECT_EQ(mails.back().text, expected) << length;
    EXPECT_EQ(mails.back().from, "Sender");
    EXPECT_EQ(mails.back().topic, "Topic");
    EXPECT_EQ(mails.back().date, today);
  }
}

TEST(AwardMail, AwardRunMailIsCut) {
  host::RuntimeOptions options;
  options.mail_text_size = 40;
  RuntimeFixture host(options);
  worked_options(host);
  // Set after worked_options, which would otherwise put its marker over this text.
  host.set_message(MSG_BEST_PLAYER_MAIL, "Line one\nYour award: %s\n" + std::string(60, 'x'));
  host.start();
  add_accounts(host, {{"USER1", 9, 3}});
  insert(host, {{"USER1", 9, 3}});
  run_nightly_on(host, 2024y / March / 1);
  const auto mails = host.runtime().mail_for("USER1");
  ASSERT_EQ(mails.size(), 2u);
  // "Line one" and the award line take 9 + 16 = 25 characters with their carriage returns, so 14
  // of the 60 x's remain. The cut is made after the amount is filled in.
  EXPECT_EQ(mails[0].text, ("Line one\rYour award: 300\r" + std::string(60, 'x')).substr(0, 39));
}

}  // namespace
}  // namespace tv
