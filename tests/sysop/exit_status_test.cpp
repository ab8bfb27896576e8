// exit_status_test.cpp - the one exit-status rule of the tarnvale command,
// as a table over every command: 0 done, 1 refused by the data or the
// running state, 2 a bad argument (with one line naming it); --version
// with the build's commit; and tarnvale mail numbering messages as the
// caller's mail box does.
#include "host/runtime.h"
#include "server/settings.h"
#include "testkit/files.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

class ExitStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(tv::run_program({"account", "--data-dir", data_.string(), "add", "Judy"}, "judy's secret\n").status, 0);
  }
  tv::TempDir temp_{"tarnvale-exit"};
  const fs::path dir_ = temp_.path();
  const fs::path data_ = dir_ / "var";
};

TEST_F(ExitStatus, OneRuleForEveryCommand) {
  const std::string d = data_.string();
  const std::string missing = (dir_ / "missing").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_starts;  // the one line on standard error, when not 0
  } cases[] = {
      {{"--version"}, 0, ""},
      {{"account", "list", "--data-dir", d}, 0, ""},
      {{"audit", "--data-dir", d}, 0, ""},
      {{"ledger", "--data-dir", d}, 0, ""},
      {{"mail", "Judy", "--data-dir", d}, 0, ""},
      {{"who", "--data-dir", d}, 0, ""},
      {{"backup", "--data-dir", d, (dir_ / "b1").string()}, 0, ""},
      {{"nightly", "--data-dir", d}, 0, ""},
      // Refused: status 1.
      {{"account", "list", "--data-dir", missing}, 1, "tarnvale: no data directory"},
      {{"mail", "Nobody", "--data-dir", d}, 1, "tarnvale: no account"},
      {{"disconnect", "1", "--data-dir", d}, 1, "tarnvale: no server runs"},
      {{"shutdown", "--data-dir", d}, 1, "tarnvale: no server runs"},
      {{"backup", "--data-dir", d, (dir_ / "b1").string()}, 1, "tarnvale: the backup directory"},
      {{"backup", "--data-dir", missing, (dir_ / "b2").string()}, 1, "tarnvale: no data directory"},
      {{"restore", missing, "--data-dir", (dir_ / "r1").string()}, 1, "tarnvale: no backup directory"},
      {{"restore", d, "--data-dir", d}, 1, "tarnvale: the data directory"},
      {{"door", (dir_ / "no-such-drop-file").string(), "--data-dir", d}, 1, ""},
      // A bad argument: status 2, serve as every other command.
      {{"serve", "--lines", "0", "--data-dir", d}, 2, "tarnvale: --lines must be a whole number from 1 to 10000"},
      {{"serve", "--lines", "10001", "--data-dir", d}, 2, "tarnvale: --lines must be a whole number"},
      {{"serve", "--lines", "many", "--data-dir", d}, 2, "tarnvale: --lines must be a number"},
      {{"serve", "--listen", "bogus", "--data-dir", d}, 2, "tarnvale: --listen must be ADDR:PORT"},
      {{"serve", "--ssh", "bogus", "--data-dir", d}, 2, "tarnvale: --ssh must be ADDR:PORT"},
      {{"serve", "--web", "1.2.3.4:99999", "--data-dir", d}, 2, "tarnvale: --web must be ADDR:PORT"},
      {{"serve", "--frobnicate"}, 2, "tarnvale: "},
      {{"disconnect", "0", "--data-dir", d}, 2, "tarnvale: LINE must be a whole number from 1 to 10000"},
      {{"disconnect", "+1x", "--data-dir", d}, 2, "tarnvale: LINE must be a whole number"},
      {{"shutdown", "1441", "--data-dir", d}, 2, "tarnvale: MINUTES must be a whole number from 0 to 1440"},
      {{"account", "credit", "Judy", "+-5", "--data-dir", d}, 2, "tarnvale: N must be a whole number"},
      {{"account", "add", "New", "--data-dir", d}, 2, "tarnvale: user-id \"New\" is reserved"},
      {{"backup", "--data-dir", d}, 2, "tarnvale: DIR is required"},
      {{"restore", d}, 2, "tarnvale: --data-dir is required"},
      {{"nightly", "--date", "tomorrow", "--data-dir", d}, 2, ""},
      {{"frobnicate"}, 2, "tarnvale: there is no command \"frobnicate\""},
      {{}, 2, "tarnvale: a command is missing"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += " " + a;
    tv::ProgramRun r = tv::run_program(c.args);
    EXPECT_EQ(r.status, c.status) << "tarnvale" << shown << "\n" << r.err;
    if (c.status != 0) {
      EXPECT_EQ(r.err.rfind(c.err_starts, 0), 0u) << "tarnvale" << shown << "\n" << r.err;
      if (c.status == 2) {
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << shown << "\n" << r.err;
      }
    }
  }
  // A refused serve made no data directory for its bad flag.
  tv::ProgramRun r = tv::run_program({"serve", "--listen", "bogus", "--data-dir", missing});
  EXPECT_EQ(r.status, 2);
  EXPECT_FALSE(fs::exists(missing));
}

// The server's start and stop are lines of its one log on standard error,
// timestamped like every other; standard output stays empty.
TEST_F(ExitStatus, TheServersStartAndStopAreLogLines) {
  tv::ProcessOptions options;
  options.link = tv::ProcessOptions::Link::log;
  options.log_file = dir_ / "serve.out";
  options.error_file = dir_ / "serve.err";
  tv::Process server({"serve", "--listen", "127.0.0.1:0", "--lines", "2", "--data-dir", data_.string()}, options);
  ASSERT_TRUE(tv::wait_until([&] { return tv::read_file(dir_ / "serve.err").find("listening") != std::string::npos; },
                             [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); },
                             std::chrono::seconds(30)))
      << tv::read_file(dir_ / "serve.err");
  EXPECT_EQ(server.stop(), 0);
  const std::string log = tv::read_file(dir_ / "serve.err");
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d tarnvale serve: )";
  EXPECT_TRUE(std::regex_search(
      log, std::regex(stamp + R"(2 lines listening on 127\.0\.0\.1:\d+; connect with: telnet 127\.0\.0\.1 \d+\n)")))
      << log;
  EXPECT_TRUE(std::regex_search(log, std::regex(stamp + "stopped\n$"))) << log;
  EXPECT_EQ(tv::read_file(dir_ / "serve.out"), "");
}

// A server with the most lines there may be: disconnect reaches its last
// line, and says which lines it has for one beyond them.
TEST_F(ExitStatus, DisconnectTakesEveryLineTheServerCanHave) {
  const std::string lines = std::to_string(server::MAX_LINES);
  tv::ProcessOptions options;
  options.link = tv::ProcessOptions::Link::log;
  options.log_file = dir_ / "serve.log";
  tv::Process server({"serve", "--listen", "127.0.0.1:0", "--lines", lines, "--data-dir", data_.string()}, options);
  ASSERT_TRUE(tv::wait_until([&] { return tv::read_file(dir_ / "serve.log").find("listening") != std::string::npos; },
                             [] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); },
                             std::chrono::seconds(60)))
      << tv::read_file(dir_ / "serve.log");
  struct Case {
    std::string line;
    int status;
    std::string err;
  } cases[] = {
      {"1", 1, "tarnvale: nobody is on line 1\n"},
      {lines, 1, "tarnvale: nobody is on line " + lines + "\n"},
      {"+" + lines, 1, "tarnvale: nobody is on line " + lines + "\n"},
      {std::to_string(server::MAX_LINES + 1), 2,
       "tarnvale: LINE must be a whole number from 1 to " + lines + ", not \"" + std::to_string(server::MAX_LINES + 1) +
           "\"\n"},
  };
  for (const Case& c : cases) {
    tv::ProgramRun r = tv::run_program({"disconnect", "--data-dir", data_.string(), c.line});
    EXPECT_EQ(r.status, c.status) << c.line << ": " << r.err;
    EXPECT_EQ(r.err, c.err) << c.line;
  }
  EXPECT_EQ(server.stop(), 0);
}

TEST(Version, NamesTheVersionAndTheCommit) {
  tv::ProgramRun r = tv::run_program({"--version"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The commit as git gives it where the build was configured in a
  // checkout, "unknown" otherwise.
  EXPECT_TRUE(std::regex_match(
      r.out, std::regex(R"(tarnvale \d+\.\d+\.\d+ \(commit ([0-9a-f]{7,40}(-modified)?|unknown)\)\n)")))
      << r.out;
}

// The caller's mail box numbers the messages 1, 2, ... oldest first, what
// the host's own running numbers are: tarnvale mail shows the same.
TEST_F(ExitStatus, MailIsNumberedAsTheCallerSeesIt) {
  ASSERT_EQ(tv::run_program({"account", "--data-dir", data_.string(), "add", "Kim"}, "kim's secret\n").status, 0);
  {
    host::RuntimeOptions options;
    options.data_dir = data_;
    options.channels = 1;
    host::Runtime runtime(options);
    for (const char* topic : {"First", "Second", "Third"})
      ASSERT_EQ(runtime.send_mail("Kim", "Judy", topic, "Hello.\r"), host::MailResult::Sent);
    // The first is deleted: the host's running numbers now start at 2.
    ASSERT_TRUE(runtime.delete_mail("Judy", runtime.mail_for("Judy").front().id));
  }
  tv::ProgramRun r = tv::run_program({"mail", "--data-dir", data_.string(), "Judy"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Message 1 of 2 [^\n]*\nFrom:  Kim\nTo:    Judy\nTopic: Second\n")))
      << r.out;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("Message 2 of 2 [^\n]*\nFrom:  Kim\nTo:    Judy\nTopic: Third\n")))
      << r.out;
}

}  // namespace
