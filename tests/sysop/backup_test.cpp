// backup_test.cpp - tarnvale backup and tarnvale restore as a sysop uses
// them: a backup taken while the server serves, restored into a new data
// directory, serves the same board. The real OpenSSH client, which knew
// the first server's host key, logs in to the restored one with strict
// host-key checking; the sysop's settings are in force; every account,
// ledger row, mail and game is there. A data directory whose host keys are
// lost says so in its log. Every wait is bounded.
#include "host/runtime.h"
#include "loadgen/loadgen.h"
#include "testkit/files.h"
#include "testkit/program.h"
#include "testkit/pty_program.h"
#include "testkit/temp_dir.h"
#include "testkit/wait.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tv::read_file;

// Every row of every table of a database, as text, by table.
std::map<std::string, std::vector<std::string>> database_rows(const fs::path& file) {
  std::map<std::string, std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    ADD_FAILURE() << "cannot open " << file;
    return rows;
  }
  std::vector<std::string> tables;
  sqlite3_exec(
      db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name",
      [](void* out, int, char** values, char**) {
        static_cast<std::vector<std::string>*>(out)->push_back(values[0]);
        return 0;
      },
      &tables, nullptr);
  for (const std::string& table : tables) {
    std::vector<std::string>& out = rows[table];
    sqlite3_exec(
        db, ("SELECT * FROM \"" + table + "\" ORDER BY rowid").c_str(),
        [](void* list, int n, char** values, char**) {
          std::string row;
          for (int i = 0; i < n; ++i) row += std::string(values[i] ? values[i] : "NULL") + "|";
          static_cast<std::vector<std::string>*>(list)->push_back(row);
          return 0;
        },
        &out, nullptr);
  }
  sqlite3_close(db);
  return rows;
}

class BackupRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(system("command -v ssh >/dev/null"), 0) << "ssh is missing: run scripts/install-deps";
    telnet_port_ = loadgen::free_loopback_port();
    ssh_port_ = loadgen::free_loopback_port();
    fs::path askpass = dir_ / "askpass";
    std::ofstream(askpass) << "#!/bin/sh\nprintf '%s\\n' \"$TARNVALE_TEST_PASSWORD\"\n";
    fs::permissions(askpass, fs::perms::owner_all);
  }

  tv::ProgramRun tarnvale(const std::vector<std::string>& args, const std::string& input = {}) {
    return tv::run_program(args, input);
  }

  // The sysop's own settings: the ways in on the test's ports, SSH on, a
  // starting balance and line count of their own.
  std::string settings_text() const {
    return "listen = \"127.0.0.1:" + std::to_string(telnet_port_) +
           "\"\nssh_listen = \"127.0.0.1:" + std::to_string(ssh_port_) + "\"\nlines = 3\nstarting_credits = 777\n";
  }

  // ssh alice@ the board on a pty, checking the host key against the
  // test's known_hosts file under one name for both servers: the first
  // call writes the key there, later ones insist on it.
  std::unique_ptr<tv::PtyProgram> ssh(const std::string& user, const std::string& password, bool first) {
    std::vector<std::string> args{"ssh",
                                  "-F",
                                  "/dev/null",
                                  "-tt",
                                  "-p",
                                  std::to_string(ssh_port_),
                                  "-o",
                                  first ? "StrictHostKeyChecking=accept-new" : "StrictHostKeyChecking=yes",
                                  "-o",
                                  "UserKnownHostsFile=" + (dir_ / "known_hosts").string(),
                                  "-o",
                                  "HostKeyAlias=tarnvale-board",
                                  "-o",
                                  "ConnectTimeout=10",
                                  "-o",
                                  "PubkeyAuthentication=no",
                                  user + "@127.0.0.1"};
    return std::make_unique<tv::PtyProgram>(
        std::move(args), std::vector<std::pair<std::string, std::string>>{{"TERM", "xterm-256color"},
                                                                          {"SSH_ASKPASS", (dir_ / "askpass").string()},
                                                                          {"SSH_ASKPASS_REQUIRE", "force"},
                                                                          {"DISPLAY", ":0"},
                                                                          {"TARNVALE_TEST_PASSWORD", password}});
  }

  bool serve(const fs::path& data, const fs::path& log) {
    return server_.start(tv::tarnvale_program().string(), {"serve", "--data-dir", data.string()}, log, ssh_port_, 60s);
  }

  tv::TempDir temp_{"tarnvale-backup"};
  const fs::path dir_ = temp_.path();
  const fs::path data_ = dir_ / "var", backup_ = dir_ / "backup", restored_ = dir_ / "restored";
  uint16_t telnet_port_ = 0, ssh_port_ = 0;
  loadgen::ServerProcess server_;
};

TEST_F(BackupRestore, TheRestoredBoardIsTheSameBoardToCallersAndTheSysop) {
  ASSERT_EQ(tarnvale({"account", "--data-dir", data_.string(), "add", "Alice"}, "alice's secret\n").status, 0);
  ASSERT_EQ(tarnvale({"account", "--data-dir", data_.string(), "add", "Bob", "--operator"}, "bob's secret\n").status,
            0);
  ASSERT_EQ(tarnvale({"account", "--data-dir", data_.string(), "credit", "Alice", "25"}).status, 0);
  { std::ofstream(data_ / "tarnvale.toml") << settings_text(); }
  std::ofstream(data_ / "QUARNELL.TXT") << "Winners of November 2026\n";
  {
    host::RuntimeOptions options;
    options.data_dir = data_;
    options.channels = 1;
    host::Runtime runtime(options);
    ASSERT_EQ(runtime.send_mail("Bob", "Alice", "Welcome", "Good luck at the tables.\r"), host::MailResult::Sent);
  }

  // Alice calls by SSH (her client learns the host key), pays a game and
  // leaves it on the board.
  ASSERT_TRUE(serve(data_, dir_ / "serve.log")) << read_file(dir_ / "serve.log");
  {
    auto t = ssh("alice", "alice's secret", true);
    ASSERT_TRUE(t->wait_for("Your choice: ", 30s)) << t->screen();
    t->type("p\r");  // into Tarnvale
    ASSERT_TRUE(t->wait_for("Automatic play: ")) << t->screen();
    t->type("p\r");  // a new game
    ASSERT_TRUE(t->wait_for("A new game costs")) << t->screen();
    t->type("y\r");
    ASSERT_TRUE(t->wait_for("Your choice (? for help)")) << t->screen();
  }
  ASSERT_TRUE(tv::wait_until(
      [&] { return read_file(dir_ / "serve.log").find("Alice: call ended") != std::string::npos; }, [] {}, 30s))
      << read_file(dir_ / "serve.log");

  // The log names the account on the lines of its call, and the line as
  // people count it.
  EXPECT_TRUE(std::regex_search(read_file(dir_ / "serve.log"),
                                std::regex(R"(line 1 \(127\.0\.0\.1:\d+\): Alice: logged in\n)")))
      << read_file(dir_ / "serve.log");

  // The backup is taken while the server serves.
  tv::ProgramRun backup = tarnvale({"backup", "--data-dir", data_.string(), backup_.string()});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_NE(backup.out.find("ssh_host_ed25519_key"), std::string::npos) << backup.out;
  struct stat info {};
  ASSERT_EQ(stat(backup_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u) << "a backup holds password hashes and private keys";
  server_.stop();

  tv::ProgramRun restore = tarnvale({"restore", backup_.string(), "--data-dir", restored_.string()});
  ASSERT_EQ(restore.status, 0) << restore.err;
  // A second restore over it is refused, and changes nothing.
  tv::ProgramRun again = tarnvale({"restore", backup_.string(), "--data-dir", restored_.string()});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("is not empty"), std::string::npos) << again.err;

  // The sysop's settings and files, the keys private as the server makes them.
  EXPECT_EQ(read_file(restored_ / "tarnvale.toml"), settings_text());
  EXPECT_EQ(read_file(restored_ / "QUARNELL.TXT"), "Winners of November 2026\n");
  EXPECT_EQ(read_file(restored_ / "quarnell.mcv"), read_file(data_ / "quarnell.mcv"));
  for (const char* key : {"ssh_host_ed25519_key", "ssh_host_rsa_key"}) {
    EXPECT_EQ(read_file(restored_ / key), read_file(data_ / key)) << key;
    ASSERT_EQ(stat((restored_ / key).c_str(), &info), 0) << key;
    EXPECT_EQ(info.st_mode & 0777, 0600u) << key;
  }
  // Every account, ledger row, mail and game, row for row.
  const auto before = database_rows(data_ / "host.db"), after = database_rows(restored_ / "host.db");
  EXPECT_EQ(after, before);
  for (const char* table : {"accounts", "ledger", "mail", "records_1"}) {
    ASSERT_TRUE(after.count(table)) << table;
    EXPECT_FALSE(after.at(table).empty()) << table;
  }
  tv::ProgramRun ledger = tarnvale({"ledger", "--data-dir", restored_.string(), "alice"});
  EXPECT_NE(ledger.out.find("charge"), std::string::npos) << ledger.out;

  // The restored board: the known host to Alice's client, no warning.
  ASSERT_TRUE(serve(restored_, dir_ / "restored.log")) << read_file(dir_ / "restored.log");
  auto t = ssh("alice", "alice's secret", false);
  ASSERT_TRUE(t->wait_for("Your choice: ", 30s)) << t->output();
  EXPECT_EQ(t->output().find("IDENTIFICATION HAS CHANGED"), std::string::npos) << t->output();
  EXPECT_EQ(t->output().find("WARNING"), std::string::npos) << t->output();
  const std::string log = read_file(dir_ / "restored.log");
  EXPECT_EQ(log.find("WARNING"), std::string::npos) << log;
  // The settings are the sysop's: three lines, the telnet port of the file.
  EXPECT_NE(log.find("3 lines listening on 127.0.0.1:" + std::to_string(telnet_port_)), std::string::npos) << log;
}

// host.db with accounts but no host keys: the log says so loudly; new keys
// are made only where SSH is on.
TEST_F(BackupRestore, LostHostKeysAreToldInTheLog) {
  ASSERT_EQ(tarnvale({"account", "--data-dir", data_.string(), "add", "Carol"}, "carol's secret\n").status, 0);
  std::ofstream(data_ / "tarnvale.toml") << "listen = \"127.0.0.1:" << telnet_port_ << "\"\n";  // SSH off
  ASSERT_TRUE(server_.start(tv::tarnvale_program().string(), {"serve", "--data-dir", data_.string()}, dir_ / "off.log",
                            telnet_port_, 60s))
      << read_file(dir_ / "off.log");
  server_.stop();
  std::string log = read_file(dir_ / "off.log");
  EXPECT_NE(log.find("WARNING: host.db holds accounts but"), std::string::npos) << log;
  EXPECT_NE(log.find("SSH is off"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(data_ / "ssh_host_ed25519_key"));

  std::ofstream(data_ / "tarnvale.toml") << settings_text();  // SSH on
  ASSERT_TRUE(serve(data_, dir_ / "on.log")) << read_file(dir_ / "on.log");
  server_.stop();
  log = read_file(dir_ / "on.log");
  EXPECT_NE(log.find("WARNING: host.db holds accounts but"), std::string::npos) << log;
  EXPECT_NE(log.find("New keys are made now"), std::string::npos) << log;
  EXPECT_TRUE(fs::exists(data_ / "ssh_host_ed25519_key"));

  // With the keys there, no warning.
  ASSERT_TRUE(serve(data_, dir_ / "again.log")) << read_file(dir_ / "again.log");
  server_.stop();
  EXPECT_EQ(read_file(dir_ / "again.log").find("WARNING"), std::string::npos) << read_file(dir_ / "again.log");
}

}  // namespace
