// console_test.cpp - the built tarnvale program run as a separate process:
// one caller's visits on a pipe, from any directory and on any standard
// streams, a deletion during a visit, and the error exits of play and
// nightly.
#include "server/console.h"

#include "module/messages.h"
#include "testkit/program.h"
#include "testkit/runtime_fixture.h"
#include "testkit/screen.h"
#include "testkit/temp_dir.h"
#include "tests/support/markers.h"
#include "tests/support/records.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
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
    if (lines[i] == heading)
      found.emplace_back(lines.begin() + static_cast<long>(i - 4), lines.begin() + static_cast<long>(i + 17));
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
  const std::vector<std::string> play = {"play",      "--data-dir",    data_,    "--user", "NEWBIE",
                                         "--no-ansi", "--no-graphics", "--seed", "7"};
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

  const tv::ProgramRun second =
      tv::run_program({"play", "--data-dir", data_, "--user", "NEWBIE", "--no-ansi", "--no-graphics"}, "P\nX\nX\n");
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

// The character set of an ANSI console: --utf8 and --cp437 decide, and
// without them the locale's character set.
TEST_F(ConsoleTest, AnAnsiConsoleTakesUtf8AsTheLocaleOrTheFlagSays) {
  const struct {
    const char* locale;
    const char* flag;
    bool utf8;
  } cases[] = {{"C.UTF-8", nullptr, true}, {"C", nullptr, false}, {"C.UTF-8", "--cp437", false}, {"C", "--utf8", true}};
  const char* saved = std::getenv("LC_ALL");
  const std::string saved_value = saved ? saved : "";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + " " + (c.flag ? c.flag : ""));
    ::setenv("LC_ALL", c.locale, 1);
    std::vector<std::string> args = {"play", "--data-dir", data_, "--seed", "7"};
    if (c.flag) args.push_back(c.flag);
    const tv::ProgramRun run = tv::run_program(args, "P\nY\nR\nX\nX\n");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find("\xE2\x94\x8C") != std::string::npos, c.utf8) << "a box corner in UTF-8";
    EXPECT_EQ(run.out.find('\xDA') != std::string::npos, !c.utf8) << "a box corner in code page 437";
  }
  if (saved) ::setenv("LC_ALL", saved_value.c_str(), 1);
  else ::unsetenv("LC_ALL");
  const struct {
    std::optional<bool> flag;
    const char* codeset;
    bool utf8;
  } choices[] = {{std::nullopt, "UTF-8", true}, {std::nullopt, "utf8", true}, {std::nullopt, "ANSI_X3.4-1968", false},
                 {std::nullopt, "", false},     {false, "UTF-8", false},      {true, "ISO-8859-1", true}};
  for (const auto& c : choices) EXPECT_EQ(console_takes_utf8(c.flag, c.codeset), c.utf8) << c.codeset;
}

// The console's screen through the optimiser is the one the raw bytes
// draw, for fewer bytes; --raw-screen sends the module's bytes.
TEST_F(ConsoleTest, TheOptimisedConsoleShowsWhatTheRawBytesShow) {
  const std::string input = "P\nY\n1 T\n2 T\nU\nR\n?\n\nX\n";
  const std::vector<std::string> play = {"play", "--data-dir", data_, "--seed", "7", "--cp437"};
  const tv::ProgramRun optimised = tv::run_program(play, input);
  ASSERT_EQ(optimised.status, 0) << optimised.err;
  std::filesystem::remove_all(data_);
  std::vector<std::string> raw_play = play;
  raw_play.push_back("--raw-screen");
  const tv::ProgramRun raw = tv::run_program(raw_play, input);
  ASSERT_EQ(raw.status, 0) << raw.err;
  tv::Screen a, b;
  a.feed(optimised.out);
  b.feed(raw.out);
  std::string where;
  EXPECT_TRUE(tv::same_rows(a, b, 1, tv::Screen::ROWS, &where)) << where << "\n" << a.dump() << b.dump();
  EXPECT_NE(b.dump().find("Your game is kept"), std::string::npos) << b.dump();
  EXPECT_LT(optimised.out.size(), raw.out.size());
}

// tarnvale play on a terminal in its normal mode, which echoes each typed
// line itself, with what the terminal shows.
class TerminalPlay {
 public:
  explicit TerminalPlay(const std::vector<std::string>& args) {
    const std::string path = tv::tarnvale_program().string();
    winsize size{tv::Screen::ROWS, tv::Screen::COLUMNS, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      _exit(127);
    }
  }
  ~TerminalPlay() {
    if (master_ >= 0) ::close(master_);
    int status = 0;
    if (pid_ > 0) ::waitpid(pid_, &status, 0);
  }
  TerminalPlay(const TerminalPlay&) = delete;
  TerminalPlay& operator=(const TerminalPlay&) = delete;

  void type(const std::string& line) {
    const std::string typed = line + "\n";
    if (::write(master_, typed.data(), typed.size()) != static_cast<ssize_t>(typed.size())) ADD_FAILURE() << "write";
  }
  // Takes what the program wrote, waiting at most ms for it; whether
  // anything came.
  bool take(int ms) {
    char buffer[4096];
    pollfd p{master_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) {
      ended_ = true;  // the program has left: nothing more will come
      return false;
    }
    screen_.feed(std::string_view(buffer, static_cast<size_t>(n)));
    return true;
  }
  std::string dump() const { return screen_.dump(); }
  // Waits (a minute at most) until the program has answered what was typed:
  // all it wrote is taken and it waits for input again (its one thread is
  // in epoll_wait) or it has ended, which no pause of a busy machine can
  // pass for.
  bool answered() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (take(50)) continue;
      if (ended_ || (waiting_for_input() && !take(50))) return true;
    }
    return false;
  }

 private:
  bool waiting_for_input() const {
    std::ifstream wchan("/proc/" + std::to_string(pid_) + "/wchan");
    std::string where;
    std::getline(wchan, where);
    return where.find("epoll_wait") != std::string::npos;
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool ended_ = false;
  tv::Screen screen_;
};

TEST_F(ConsoleTest, OnATerminalTheOptimisedScreenFollowsTheTerminalsOwnEcho) {
  const std::vector<std::string> lines = {"P", "Y", "1 T", "2 T", "U", "junk typed here", "R", "X", "A", "X"};
  const std::vector<std::string> play = {"play", "--data-dir", data_, "--seed", "7", "--cp437"};
  // What the terminal shows once the program has answered each line.
  auto screens = [&](const std::vector<std::string>& args) {
    std::vector<std::string> shown;
    TerminalPlay terminal(args);
    EXPECT_TRUE(terminal.answered()) << terminal.dump();
    for (const std::string& line : lines) {
      terminal.type(line);
      EXPECT_TRUE(terminal.answered()) << "after typing " << line << ":\n" << terminal.dump();
      shown.push_back(terminal.dump());
    }
    return shown;
  };
  const std::vector<std::string> optimised = screens(play);
  std::filesystem::remove_all(data_);
  std::vector<std::string> raw_play = play;
  raw_play.push_back("--raw-screen");
  const std::vector<std::string> raw = screens(raw_play);
  ASSERT_EQ(optimised.size(), raw.size());
  for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(optimised[i], raw[i]) << "after typing " << lines[i];
}

TEST(ConsoleDate, HostDatesAreWholeExistingDays) {
  using namespace std::chrono;
  const struct {
    const char* text;
    bool ok;
  } cases[] = {{"2024-03-01", true},  {"2024-02-29", true},  {"1980-01-01", true},  {"2107-12-31", true},
               {"2023-02-29", false}, {"2024-13-01", false}, {"2024-00-10", false}, {"1979-12-31", false},
               {"2108-01-01", false}, {"2024-3-01", false},  {"2024/03/01", false}, {"2024-03-01x", false},
               {"", false},           {"+024-03-01", false}};
  for (const auto& c : cases) EXPECT_EQ(parse_host_date(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(*parse_host_date("2024-03-01"), sys_seconds(sys_days(year{2024} / 3 / 1)));
}

}  // namespace

namespace {

// Runs a shell command line in dir; its exit status.
int run_in(const std::filesystem::path& dir, const std::string& command) {
  const int status = std::system(("cd '" + dir.string() + "' && " + command).c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_all(const std::filesystem::path& file) {
  std::stringstream text;
  text << std::ifstream(file, std::ios::binary).rdbuf();
  return text.str();
}

}  // namespace

// From a fresh directory: the default data directory (var) and a relative
// --data-dir are found where they were named, however the program moves
// about; standard input and output may be /dev/null or files.
TEST_F(ConsoleTest, PlaysFromAnyDirectoryWithAnyStandardStreams) {
  const std::filesystem::path fresh = dir_.path() / "fresh";
  std::filesystem::create_directories(fresh / "deeper");
  const std::string program = "'" + tv::tarnvale_program().string() + "'";
  const std::filesystem::path errors = dir_.path() / "stderr.txt";
  const std::string to_errors = " 2> '" + errors.string() + "'";
  std::ofstream(fresh / "typing.txt") << "P\nY\n1 T\nX\nX\n";

  EXPECT_EQ(run_in(fresh, program + " play --user NAME < typing.txt > screen.txt" + to_errors), 0) << read_all(errors);
  EXPECT_TRUE(std::filesystem::exists(fresh / "var" / "tarnvale.toml"));
  EXPECT_TRUE(std::filesystem::exists(fresh / "var" / "host.db"));
  EXPECT_FALSE(std::filesystem::exists(fresh / "var" / "var")) << "the relative path was taken twice";
  EXPECT_NE(read_all(fresh / "screen.txt").find("A new game costs 10 credits"), std::string::npos);

  EXPECT_EQ(
      run_in(fresh / "deeper", program + " play --data-dir ../var --user NAME < ../typing.txt > /dev/null" + to_errors),
      0)
      << read_all(errors);
  EXPECT_FALSE(std::filesystem::exists(fresh / "deeper" / "var"));
  EXPECT_EQ(run_in(fresh, program + " play --user NAME < /dev/null > /dev/null" + to_errors), 0) << read_all(errors);
  EXPECT_EQ(run_in(fresh, program + " nightly --data-dir ./var > /dev/null" + to_errors), 0) << read_all(errors);

  // Both visits of NAME were in the one data directory: the second resumed
  // the first's paid game, without paying.
  const tv::ProgramRun list = tv::run_program({"account", "--data-dir", (fresh / "var").string(), "list"});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("990"), std::string::npos) << list.out;
}

// `tarnvale account delete` while the console's caller is in the game:
// nothing is written back for the account, the caller is told at the next
// line, and no standings place or award is left for the name.
TEST(ConsoleDeletion, AnAccountDeletedDuringTheVisitKeepsNothing) {
  tv::RuntimeFixture host;
  host.set_option(6, "10");  // paid games, with a choice of unpaid ones
  host.set_option(7, "1000");
  host.set_option(8, "yes");
  tv::mark_messages(host, {MSG_MENU_PROMPT, MSG_PAY_QUESTION, MSG_PLAY_PROMPT, MSG_LEAVING_GAME}, "\n");
  const std::string menu = tv::marker_text(MSG_MENU_PROMPT);
  const std::string play_prompt = tv::marker_text(MSG_PLAY_PROMPT);
  const std::string pay = "<" + std::to_string(MSG_PAY_QUESTION) + ":";
  const std::vector<std::string> args = {"play",   "--data-dir", host.dir().string(), "--user",
                                         "Doomed", "--no-ansi",  "--no-graphics",     "--raw-screen"};
  tv::ProcessOptions options;
  options.error_file = host.dir() / "stderr.txt";
  {
    tv::Process play(args, options);
    ASSERT_NE(play.read_until(menu, std::chrono::seconds(20)).find(menu), std::string::npos);
    ASSERT_TRUE(play.write("P\nY\n1 2\n"));
    // The play prompt twice: after the payment and after the move.
    std::string shown;
    for (int read = 0; read < 100 && shown.find(play_prompt, shown.find(play_prompt) + 1) == std::string::npos; ++read)
      shown += play.read_until(play_prompt, std::chrono::milliseconds(200));
    ASSERT_TRUE(tv::record_at_rest(host.dir(), "Doomed")) << shown;

    const tv::ProgramRun deleted = tv::run_program({"account", "--data-dir", host.dir().string(), "delete", "Doomed"});
    ASSERT_EQ(deleted.status, 0) << deleted.err;
    ASSERT_TRUE(play.write("X\n"));
    const std::string told = play.read_until("closed by the sysop", std::chrono::seconds(20));
    EXPECT_NE(told.find("Your account has been closed by the sysop."), std::string::npos) << told;
    EXPECT_EQ(told.find(tv::marker_text(MSG_LEAVING_GAME)), std::string::npos) << told;
    EXPECT_EQ(play.wait(std::chrono::seconds(20)), 0) << read_all(host.dir() / "stderr.txt");
  }
  EXPECT_FALSE(tv::record_at_rest(host.dir(), "Doomed")) << "the record came back";
  EXPECT_FALSE(host.runtime().find_account("Doomed"));

  // The month's award run has no place and no award for the name.
  const tv::ProgramRun nightly =
      tv::run_program({"nightly", "--data-dir", host.dir().string(), "--date", "2027-03-01"});
  EXPECT_EQ(nightly.status, 0) << nightly.err;
  EXPECT_EQ(read_all(host.dir() / "QUARNELL.TXT").find("Doomed"), std::string::npos);
  for (const auto& row : host.runtime().ledger())
    EXPECT_FALSE(row.kind.rfind("award", 0) == 0 && row.user_id == "Doomed") << row.kind;

  // The name again: a new player, asked to pay for a new game.
  const tv::ProgramRun again = tv::run_program(args, "P\n");
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find(pay), std::string::npos) << again.out;
  EXPECT_EQ(host.runtime().find_account("Doomed")->credits, 1000);
}
