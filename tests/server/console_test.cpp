// console_test.cpp - the built tarnvale program run as a separate process:
// one caller's visits on a pipe, and the error exits of play and nightly.
#include "server/console.h"
#include "tests/support/program.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  for (size_t end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2) {
    lines.push_back(text.substr(at, end - at));
  }
  lines.push_back(text.substr(at));
  return lines;
}

// Every board a plain caller was shown: the four lines of the top places,
// the column heading, a blank line and the fifteen lines of cards.
std::vector<std::vector<std::string>> boards(const std::string& output) {
  const std::string heading = "       1      2      3      4      5      6      7      8      9      0";
  const auto lines = lines_of(output);
  std::vector<std::vector<std::string>> found;
  for (size_t i = 4; i + 16 < lines.size(); ++i) {
    if (lines[i] == heading) found.emplace_back(lines.begin() + static_cast<long>(i - 4), lines.begin() + static_cast<long>(i + 17));
  }
  return found;
}

bool line_ends_are_cr_lf(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) return false;
  }
  return true;
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override { data_ = (dir_.path() / "var").string(); }

  tv::TempDir dir_{"tarnvale-console"};
  std::string data_;
};

TEST_F(ConsoleTest, GameLeftWithXResumesInTheNextRun) {
  const std::vector<std::string> play = {"play", "--data-dir", data_, "--user", "NEWBIE", "--no-ansi", "--no-graphics",
                                         "--seed", "7"};
  const tv::ProgramRun first = tv::run_program(play, "P\nY\n1 T\nR\nX\nX\n");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data_) / "quarnell.mcv"));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data_) / "QUARNELL.MDF"));
  EXPECT_NE(first.out.find("TARNVALE SOLITAIRE"), std::string::npos);
  EXPECT_NE(first.out.find("Jackpot: 1000 "), std::string::npos);
  EXPECT_NE(first.out.find("A new game costs 10 credits"), std::string::npos);
  EXPECT_EQ(first.out.find('\x1b'), std::string::npos) << "no escapes for a plain terminal";
  EXPECT_TRUE(line_ends_are_cr_lf(first.out));
  const auto first_boards = boards(first.out);
  ASSERT_GE(first_boards.size(), 2u) << first.out;
  EXPECT_NE(first_boards.front(), first_boards.back()) << "the move changed the layout";

  const tv::ProgramRun second = tv::run_program({"play", "--data-dir", data_, "--user", "NEWBIE", "--no-ansi", "--no-graphics"},
                                  "P\nX\nX\n");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out.find("A new game costs"), std::string::npos) << "a paid game resumes without a question";
  EXPECT_NE(second.out.find("Jackpot: 1010 "), std::string::npos);
  const auto second_boards = boards(second.out);
  ASSERT_EQ(second_boards.size(), 1u) << second.out;
  EXPECT_EQ(second_boards.front(), first_boards.back());
}

TEST_F(ConsoleTest, EndOfInputDuringPlayKeepsTheGame) {
  const std::vector<std::string> play = {"play", "--data-dir", data_, "--no-ansi", "--no-graphics"};
  const tv::ProgramRun first = tv::run_program(play, "P\nN\n1 T\n");
  ASSERT_EQ(first.status, 0) << first.err;
  const tv::ProgramRun second = tv::run_program(play, "P\n");
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_FALSE(boards(first.out).empty());
  ASSERT_EQ(boards(second.out).size(), 1u);
  EXPECT_EQ(boards(second.out).front(), boards(first.out).back());
}

TEST_F(ConsoleTest, ErrorsExitWithAClearMessage) {
  std::filesystem::create_directories(data_);
  std::ofstream(std::filesystem::path(data_) / "quarnell.mcv") << "option 6 game_price = lots\n";
  const tv::ProgramRun bad_file = tv::run_program({"play", "--data-dir", data_}, "");
  EXPECT_EQ(bad_file.status, 1);
  EXPECT_NE(bad_file.err.find("quarnell.mcv"), std::string::npos) << bad_file.err;

  const tv::ProgramRun bad_date = tv::run_program({"nightly", "--data-dir", data_, "--date", "2024-02-30"}, "");
  EXPECT_EQ(bad_date.status, 2);
  EXPECT_NE(bad_date.err.find("2024-02-30"), std::string::npos) << bad_date.err;
}

TEST(ConsoleDate, HostDatesAreWholeExistingDays) {
  using namespace std::chrono;
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"2024-03-01", true}, {"2024-02-29", true},  {"1980-01-01", true},  {"2107-12-31", true},
               {"2023-02-29", false}, {"2024-13-01", false}, {"2024-00-10", false}, {"1979-12-31", false},
               {"2108-01-01", false}, {"2024-3-01", false},  {"2024/03/01", false}, {"2024-03-01x", false},
               {"", false},           {"+024-03-01", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_host_date(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*parse_host_date("2024-03-01"), sys_seconds(sys_days(year{2024} / 3 / 1)));
}

}  // namespace
