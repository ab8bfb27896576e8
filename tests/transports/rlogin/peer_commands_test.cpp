// peer_commands_test.cpp - `tarnvale peer` on a data directory with no
// server: a peer added with its secret hashed, listed, given a new secret
// and removed; bad arguments and refusals are one line with status 2 or 1,
// and leave host.db as it was.
#include "testkit/program.h"
#include "testkit/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class RloginPeerCommands : public ::testing::Test {
 protected:
  tv::ProgramRun peer(std::vector<std::string> args, std::string_view input = {}) {
    args.insert(args.begin(), "peer");
    args.push_back("--data-dir");
    args.push_back((temp_.path() / "var").string());
    return tv::run_program(args, input);
  }
  tv::TempDir temp_{"tarnvale-peer-commands"};
};

TEST_F(RloginPeerCommands, AddListSecretRemove) {
  tv::ProgramRun added = peer({"add", "DSK", "--name", "Dark Side BBS", "--address", "192.0.2.0/24", "--address",
                               "2001:db8::/32", "--max-calls", "5", "--order", "user-first", "--credits", "sysop"},
                              "a long secret\n");
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out, "Peer DSK (Dark Side BBS) added; its callers are Name@DSK here.\n");
  tv::ProgramRun list = peer({"list"});
  EXPECT_NE(list.out.find("DSK      Dark Side BBS                  5         user-first   sysop        0  "
                          "192.0.2.0/24 2001:db8::/32"),
            std::string::npos)
      << list.out;
  // The secret is nowhere in host.db's text.
  tv::ProgramRun dump = tv::run_program({(temp_.path() / "var" / "host.db").string(), ".dump"}, {},
                                        std::chrono::seconds(60), "/usr/bin/sqlite3");
  EXPECT_EQ(dump.out.find("a long secret"), std::string::npos);
  EXPECT_NE(dump.out.find("$argon2id$"), std::string::npos);

  EXPECT_EQ(peer({"secret", "dsk"}, "another secret\n").status, 0);
  EXPECT_EQ(peer({"remove", "DSK"}).status, 0);
  EXPECT_EQ(peer({"list"}).out, "No peers.\n");
}

TEST_F(RloginPeerCommands, BadArgumentsAndRefusalsChangeNothing) {
  ASSERT_EQ(peer({"add", "DSK", "--name", "Dark Side BBS"}, "a long secret\n").status, 0);
  struct Case {
    std::vector<std::string> args;
    const char* input;
    int status;
    const char* says;
  } cases[] = {
      {{"add", "D-K", "--name", "X"}, "a long secret\n", 2, "tag \"D-K\" may hold only letters and digits"},
      {{"add", "TOOLONGTAG", "--name", "X"}, "a long secret\n", 2, "must be 1 to 8 characters long"},
      {{"add", "NEW", "--name", "X", "--address", "192.0.2.0/33"}, "a long secret\n", 2, "--address \"192.0.2.0/33\""},
      {{"add", "NEW", "--name", "X", "--address", "bbs.example.org"}, "a long secret\n", 2, "--address"},
      {{"add", "NEW", "--name", "X", "--max-calls", "0"}, "a long secret\n", 2, "--max-calls must be"},
      {{"add", "NEW", "--name", "X", "--order", "both"}, "a long secret\n", 2, "--order must be"},
      {{"add", "NEW", "--name", "X", "--credits", "free"}, "a long secret\n", 2, "--credits must be"},
      {{"add", "NEW", "--name", ""}, "a long secret\n", 2, "--name must be"},
      {{"add", "NEW", "--name", "X"}, "abc\n", 1, "the password must be"},
      {{"add", "NEW", "--name", "X"}, "", 1, "no password on standard input"},
      {{"add", "dsk", "--name", "X"}, "a long secret\n", 1, "the tag \"dsk\" is taken"},
      {{"remove", "NONE"}, "", 1, "no peer \"NONE\""},
      {{"secret", "NONE"}, "a long secret\n", 1, "no peer \"NONE\""},
  };
  for (const Case& c : cases) {
    tv::ProgramRun run = peer(c.args, c.input);
    EXPECT_EQ(run.status, c.status) << c.args[1] << ": " << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << c.args[1] << ": " << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
  tv::ProgramRun list = peer({"list"});
  EXPECT_NE(list.out.find("DSK "), std::string::npos) << list.out;
  EXPECT_EQ(list.out.find("NEW"), std::string::npos) << list.out;
}

}  // namespace
