// Tests of the sysop's commands, run as the built tarnvale program on a
// temporary data directory: account add with the password on standard
// input or a terminal, the user-id rules, list, credit, key, delete (with
// the module's account-deletion routine), audit and mail, and the refusals.
#include "sysop/sysop.h"
#include "callers/passwords.h"
#include "game/record.h"
#include "host/host.h"
#include "host/runtime.h"
#include "loadgen/loadgen.h"
#include "testkit/files.h"
#include "testkit/program.h"
#include "testkit/ssh_client.h"
#include "testkit/temp_dir.h"
#include "tests/support/records.h"
#include "text/common.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

using tv::read_file;

// How a run of the program ended, and what it wrote.
using Result = tv::ProgramRun;

// Runs the built program from outside and then checks what it left behind. Each test gets its own
// temporary directory; account() and command() run the program there with --data-dir filled in,
// and open_runtime() opens the same data inside the test to read accounts, ledger and audit rows.
// Program runs and Runtimes take turns on the directory, so a Runtime sits in a block of its own
// or is opened after the last command. Near the end a real server holds the directory while
// nightly and a second serve are refused.
class SysopTest : public ::testing::Test {
 protected:
  // Only names the directory and does not create it: the first account add is expected to make it,
  // and a test that needs a file there beforehand has to create it itself.
  void SetUp() override { data_ = dir_.path() / "var"; }

  // tarnvale <command> --data-dir DATA <rest...>
  Result account(std::vector<std::string> rest, const std::string& input = {}) {
    // The option goes right behind the command's name, ahead of rest. A rest holding "--", as in
    // credit Heidi -- -30, would otherwise turn a later --data-dir into a plain argument.
    std::vector<std::string> args{"account", "--data-dir", data_.string()};
    args.insert(args.end(), rest.begin(), rest.end());
    return tv::run_program(args, input);
  }
  Result command(const std::string& name, std::vector<std::string> rest) {
    std::vector<std::string> args{name, "--data-dir", data_.string()};
    args.insert(args.end(), rest.begin(), rest.end());
    return tv::run_program(args);
  }
  // The password given here, "correct horse", is the one later checks expect for accounts made
  // this way. ASSERT_EQ leaves only this helper: after a failed add the calling test still goes
  // on, already marked as failed.
  void add(const std::string& id, std::vector<std::string> flags = {}) {
    std::vector<std::string> rest{"add", id};
    rest.insert(rest.end(), flags.begin(), flags.end());
    Result r = account(rest, "correct horse\n");
    ASSERT_EQ(r.status, 0) << id << ": " << r.err;
  }
  // A Runtime of the test's own on the data directory, after the program ran.
  std::unique_ptr<host::Runtime> open_runtime() {
    // The caller owns the Runtime through the pointer and ends it by leaving the scope; tests do
    // so before they run the program on the same directory again.
    host::RuntimeOptions options;
    options.data_dir = data_;
    options.channels = 2;
    return std::make_unique<host::Runtime>(options);
  }

  // Holds data_ as a subdirectory, so that files which are not host data, such as generated SSH
  // keys, the server's log or a path that must stay missing, can lie beside it.
  tv::TempDir dir_{"tarnvale-sysop"};
  fs::path data_;
};

// The password goes in on standard input, and is then looked for in both output streams and, once
// the Runtime's block has ended, in the files on disk.
TEST_F(SysopTest, AddStoresAnArgon2idHashThatVerifies) {
  const std::string password = "tarn and vale 42";
  Result r = account({"add", "Alice Smith", "--credits", "250"}, password + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(password), std::string::npos);
  EXPECT_EQ(r.err.find(password), std::string::npos);

  {
    auto runtime = open_runtime();
    // Looked up in another case than it was added in: the search ignores case, while user_id keeps
    // the spelling given to add.
    std::optional<host::Account> account = runtime->find_account("alice SMITH");
    ASSERT_TRUE(account);
    EXPECT_EQ(account->user_id, "Alice Smith");
    EXPECT_EQ(account->credits, 250);
    EXPECT_FALSE(account->is_operator);
    std::optional<std::string> hash = runtime->password_hash("Alice Smith");
    ASSERT_TRUE(hash);
    EXPECT_NE(*hash, password);
    // rfind with position 0 can match only at the very start, so this is a "begins with" test. The
    // encoded hash names its algorithm first.
    EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u) << *hash;
    EXPECT_TRUE(callers::verify_password(*hash, password));
    // One digit off, 43 for 42, must fail. The checks below go through the account: any case of
    // the id works, while an empty password and an unknown id are refused.
    EXPECT_FALSE(callers::verify_password(*hash, "tarn and vale 43"));
    EXPECT_TRUE(callers::check_password(*runtime, "ALICE SMITH", password));
    EXPECT_FALSE(callers::check_password(*runtime, "Alice Smith", ""));
    EXPECT_FALSE(callers::check_password(*runtime, "Nobody", password));
  }
  // Not a byte of the password reaches the data directory's files.
  for (const fs::directory_entry& file : fs::directory_iterator(data_)) {
    if (file.is_regular_file()) {
      EXPECT_EQ(read_file(file.path()).find(password), std::string::npos) << file.path();
    }
  }
}

TEST_F(SysopTest, AddTakesOperatorFlagAndStartingCreditsFromTheSettings) {
  // The settings must be in place before the first add, because the credits are set when the
  // account is made. The stream is a temporary, so the file is flushed and closed at the end of
  // its statement, before the program starts.
  fs::create_directories(data_);
  std::ofstream(data_ / "tarnvale.toml") << "starting_credits = 77\n";
  add("Op1", {"--operator"});
  add("Plain2");
  auto runtime = open_runtime();
  EXPECT_TRUE(runtime->find_account("Op1")->is_operator);
  // No --credits was given, so the 77 comes from the settings file.
  EXPECT_EQ(runtime->find_account("Op1")->credits, 77);
  EXPECT_FALSE(runtime->find_account("Plain2")->is_operator);
}

TEST_F(SysopTest, UserIdRules) {
  // The edges of the rule: 3 characters ("abc") and 29 are accepted, while 2 and 30 are in the
  // list below. Digits may follow the first letter, and single spaces may part the words.
  const std::vector<std::string> good = {
      "Bob", "abc", "A2Z", "Mary Ann", "R2 D2 x9", std::string(29, 'z'), "x y z",
  };
  // Refused for length, for a first character that is not a letter, for spaces at either end or
  // doubled, and for any character besides ASCII letters, digits and spaces. The last id carries a
  // terminal sequence that clears the screen.
  const std::vector<std::string> bad = {
      "",          "ab",   std::string(30, 'z'), "1Bob",    " Bob", "Bob ",       "Mary  Ann", "Bob_Smith",
      "Bob-Smith", "Bob.", "J\xc3\xb6rg",        "Tab\tId", "***",  "Bob\x1b[2J",
  };
  for (const std::string& id : good) {
    Result r = account({"add", id}, "correct horse\n");
    EXPECT_EQ(r.status, 0) << "[" << id << "] " << r.err;
  }
  for (const std::string& id : bad) {
    Result r = account({"add", id}, "correct horse\n");
    EXPECT_NE(r.status, 0) << "[" << id << "]";
    EXPECT_NE(r.err.find("user-id"), std::string::npos) << "[" << id << "] " << r.err;
    // The message names the id and is read on a terminal, so an escape character in the id must
    // not come through as it is.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "[" << id << "] echoed a control character";
  }
  // The same rule applies wherever an id is checked.
  for (const std::string& id : good) EXPECT_TRUE(callers::valid_user_id(id)) << id;
  // The function is asked directly as well, so the command and the shared check cannot drift apart
  // unnoticed.
  for (const std::string& id : bad) EXPECT_FALSE(callers::valid_user_id(id)) << id;

  // Seven good ids, seven accounts: a refused id left nothing behind.
  auto runtime = open_runtime();
  EXPECT_EQ(runtime->accounts().size(), good.size());
}

TEST_F(SysopTest, UserIdIsUniqueRegardlessOfCase) {
  add("Mary Ann");
  // These attempts carry another password. That "correct horse" still verifies at the end shows
  // that a refused add does not replace the stored hash.
  for (const char* id : {"Mary Ann", "MARY ANN", "mary ann"}) {
    Result r = account({"add", id}, "another one\n");
    EXPECT_NE(r.status, 0) << id;
    EXPECT_NE(r.err.find("taken"), std::string::npos) << r.err;
  }
  auto runtime = open_runtime();
  EXPECT_EQ(runtime->accounts().size(), 1u);
  EXPECT_TRUE(callers::check_password(*runtime, "Mary Ann", "correct horse"));
}

TEST_F(SysopTest, AddRefusesUnusablePasswords) {
  struct Case {
    const char* input;
    const char* why;
  };
  // End of input and an empty line are told apart: with no line at all there is no password, while
  // a bare newline is a password of length 0 and fails the length rule. The last input is long
  // enough, so that only the control character can be the reason.
  const Case cases[] = {
      {"", "no password"},              // end of input
      {"\n", "characters long"},        // empty line
      {"short\n", "characters long"},   // under the minimum
      {"has\x01control\n", "control"},  // control character
  };
  for (const Case& c : cases) {
    Result r = account({"add", "Carol"}, c.input);
    EXPECT_NE(r.status, 0) << c.why;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  auto runtime = open_runtime();
  // All four attempts used the same id, so one look is enough to show that none of them made an
  // account.
  EXPECT_FALSE(runtime->find_account("Carol"));
}

TEST_F(SysopTest, AddRefusesBadCredits) {
  // -1 lies just below the accepted range and 2147483648 just above its top of 2147483647; "ten"
  // is no number. The password is a good one, so the credits are the only reason to refuse.
  for (const char* credits : {"-1", "2147483648", "ten"}) {
    Result r = account({"add", "Dave", "--credits", credits}, "correct horse\n");
    EXPECT_NE(r.status, 0) << credits;
  }
  auto runtime = open_runtime();
  EXPECT_FALSE(runtime->find_account("Dave"));
}

// On a terminal the password is asked twice with echo off.
TEST_F(SysopTest, AddOnATerminalAsksTwiceWithoutEcho) {
  // Plays the sysop at the terminal and returns the exit status. Each password is written only
  // after its own prompt has been read, so the second answer cannot be taken for the first.
  // Everything shown is added to screen, where an echoed password would turn up.
  auto run_on_terminal = [&](const std::string& id, const std::string& first, const std::string& second,
                             std::string& screen) {
    tv::Process program({"account", "--data-dir", data_.string(), "add", id}, /*terminal=*/true);
    // Reads what the program shows until `want` appears or ten seconds pass.
    auto read_until = [&](const std::string& want) { screen += program.read_until(want, std::chrono::seconds(10)); };
    read_until("Password for");
    EXPECT_TRUE(program.write(first + "\n"));
    read_until("again");
    EXPECT_TRUE(program.write(second + "\n"));
    // The program is not expected to show this character, so the read goes on until the output
    // ends or ten seconds are over.
    read_until("\x04");  // to the end
    return program.wait(std::chrono::seconds(10));
  };

  std::string screen;
  // Two different passwords end with status 1. The second run below uses the same id and succeeds,
  // which shows that this one made no account; otherwise the id would be taken.
  EXPECT_EQ(run_on_terminal("Erin", "first secret", "other secret", screen), 1);
  EXPECT_NE(screen.find("differ"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("first secret"), std::string::npos) << screen;

  screen.clear();
  EXPECT_EQ(run_on_terminal("Erin", "first secret", "first secret", screen), 0) << screen;
  EXPECT_EQ(screen.find("first secret"), std::string::npos) << screen;
  auto runtime = open_runtime();
  EXPECT_TRUE(callers::check_password(*runtime, "Erin", "first secret"));
}

TEST_F(SysopTest, ListShowsCreditsOperatorAndKeys) {
  add("Frank", {"--credits", "12345"});
  add("Grace", {"--operator"});
  // The id is given in lower case here and as typed below; both keys must land on the one account.
  ASSERT_EQ(account({"key", "frank", "TARNVALE"}).status, 0);
  ASSERT_EQ(account({"key", "Frank", "VIP"}).status, 0);
  Result r = account({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Cuts the listing from the id to the end of its line, so that a value found belongs to that
  // account and not to another row. An id that is not listed gives an empty string, on which the
  // checks below fail.
  auto line_of = [&](const std::string& id) {
    size_t at = r.out.find(id);
    if (at == std::string::npos) return std::string();
    return r.out.substr(at, r.out.find('\n', at) - at);
  };
  std::string frank = line_of("Frank"), grace = line_of("Grace");
  EXPECT_NE(frank.find("12345"), std::string::npos) << r.out;
  // The spaces on both sides make this match a column of its own and not the letters inside some
  // word.
  EXPECT_NE(frank.find(" no "), std::string::npos) << r.out;
  EXPECT_NE(frank.find("TARNVALE"), std::string::npos) << r.out;
  EXPECT_NE(frank.find("VIP"), std::string::npos) << r.out;
  EXPECT_NE(grace.find("yes"), std::string::npos) << r.out;
}

TEST_F(SysopTest, CreditWritesASysopLedgerRow) {
  add("Heidi", {"--credits", "100"});
  ASSERT_EQ(account({"credit", "heidi", "40"}).status, 0);
  // The "--" ends the options, so that -30 is read as the amount and not as a flag.
  Result take = account({"credit", "Heidi", "--", "-30"});
  ASSERT_EQ(take.status, 0) << take.err;
  // The balance is 100 + 40 - 30 = 110, so taking 111 would leave -1. The command refuses, and its
  // message names the 110 there is.
  Result too_much = account({"credit", "Heidi", "--", "-111"});
  EXPECT_NE(too_much.status, 0);
  EXPECT_NE(too_much.err.find("110"), std::string::npos) << too_much.err;

  auto runtime = open_runtime();
  EXPECT_EQ(runtime->find_account("Heidi")->credits, 110);
  // The starting 100 has a ledger row of another kind and is left out. The refused -111 must have
  // no row at all, and the two good changes stand in the order they were made.
  std::vector<int64_t> sysop_rows;
  for (const host::LedgerRow& row : runtime->ledger("Heidi")) {
    if (row.kind == "sysop") sysop_rows.push_back(row.amount);
  }
  EXPECT_EQ(sysop_rows, (std::vector<int64_t>{40, -30}));
}

// Neither the id nor the key depends on case: TARNVALE for IVAN is the key that Ivan already holds
// as Tarnvale. The single key at the end shows that neither the repeat nor the malformed ones were
// stored.
TEST_F(SysopTest, KeyIsGivenOnceInAnyCase) {
  add("Ivan");
  ASSERT_EQ(account({"key", "Ivan", "Tarnvale"}).status, 0);
  Result again = account({"key", "IVAN", "TARNVALE"});
  EXPECT_NE(again.status, 0);
  EXPECT_NE(again.err.find("already"), std::string::npos) << again.err;
  for (const char* key : {"", "two words", "semi;colon", "x'--"}) {
    EXPECT_NE(account({"key", "Ivan", key}).status, 0) << key;
  }
  auto runtime = open_runtime();
  EXPECT_EQ(runtime->find_account("Ivan")->keys.size(), 1u);
}

// Each bad argument is one line on standard error naming what is wrong,
// with status 2; a well-formed command the data refuses has status 1.
TEST_F(SysopTest, BadArgumentsAndRefusalsGiveOneLineAndTheirStatus) {
  add("Judy");
  struct Case {
    std::vector<std::string> args;
    std::string message;
    int status;
  };
  const std::string number = " must be a whole number from ";
  // Messages are compared whole, so a change of wording has to be made here too. Arguments are
  // checked before the data: "credit X abc" has status 2 although there is no account X, while
  // "credit Nobody 10" gets as far as the lookup and has status 1. A number of twenty digits, too
  // big for 64 bits, gets the same range message as 2000000001. For disconnect, 10000 is a good
  // line that finds no server, and 10001 is a bad argument.
  const Case cases[] = {
      {{"account", "credit", "X", "abc"}, "N" + number + "-2000000000 to 2000000000, not \"abc\"", 2},
      {{"account", "credit", "Judy", "many"}, "N" + number + "-2000000000 to 2000000000, not \"many\"", 2},
      {{"account", "credit", "Judy", "12x"}, "N" + number + "-2000000000 to 2000000000, not \"12x\"", 2},
      {{"account", "credit", "Judy", "2000000001"}, "N" + number + "-2000000000 to 2000000000, not \"2000000001\"", 2},
      {{"account", "credit", "Judy", "99999999999999999999"},
       "N" + number + "-2000000000 to 2000000000, not \"99999999999999999999\"",
       2},
      {{"account", "credit", "Judy", "0"}, "N must not be 0", 2},
      {{"account", "credit", "Judy"}, "N is required (see tarnvale account credit --help)", 2},
      {{"account", "credit", "Judy", "5", "6"},
       "The following argument was not expected: 6 (see tarnvale account credit --help)",
       2},
      {{"account", "add", "Kim", "--credits", "lots"}, "--credits" + number + "0 to 2147483647, not \"lots\"", 2},
      {{"account", "add", "1abc"}, "user-id \"1abc\" must begin with a letter", 2},
      {{"account", "key", "Judy", "two words"}, "key \"two words\" may hold only letters, digits, '_' and '-'", 2},
      {{"account", "unkey", "Judy", "x;y"}, "key \"x;y\" may hold only letters, digits, '_' and '-'", 2},
      {{"account", "ssh-key", "add", "Judy", "ssh-foo AAAA"}, "\"ssh-foo\" is not a key type this host takes", 2},
      {{"account", "ssh-key", "add", "Judy", "ssh-ed25519 AAAA"}, "the key's base64 text is not a ssh-ed25519 key", 2},
      {{"account", "ssh-key", "remove", "Judy", "x"}, "NUMBER" + number + "1 to 16, not \"x\"", 2},
      {{"account", "ssh-key", "remove", "Judy", "1"}, "\"Judy\" has no SSH key number 1", 1},
      {{"account", "ssh-key", "list", "Nobody"}, "no account \"Nobody\"", 1},
      {{"account", "operator", "Judy", "maybe"}, "the operator flag must be yes or no, not \"maybe\"", 2},
      {{"account", "frobnicate"}, "there is no command \"frobnicate\" (see tarnvale account --help)", 2},
      {{"audit", "--tail", "0"}, "--tail" + number + "1 to 1000000000, not \"0\"", 2},
      {{"audit", "--tail", "ten"}, "--tail" + number + "1 to 1000000000, not \"ten\"", 2},
      {{"ledger", "--tail", "-3"}, "--tail" + number + "1 to 1000000000, not \"-3\"", 2},
      {{"disconnect", "first"}, "LINE" + number + "1 to 10000, not \"first\"", 2},
      {{"disconnect", "0"}, "LINE" + number + "1 to 10000, not \"0\"", 2},  // lines are counted from 1
      {{"disconnect", "10001"}, "LINE" + number + "1 to 10000, not \"10001\"", 2},
      {{"disconnect", "10000"}, "no server runs on " + data_.string(), 1},  // every line a server can have
      {{"account", "add", "new"}, "user-id \"new\" is reserved (sign-up word, the sysop or every caller)", 2},
      {{"account", "add", "SysOp"}, "user-id \"SysOp\" is reserved (sign-up word, the sysop or every caller)", 2},
      {{"account", "add", "ALL"}, "user-id \"ALL\" is reserved (sign-up word, the sysop or every caller)", 2},
      {{"broadcast", "  "}, "TEXT must not be empty", 2},
      {{"account", "credit", "Nobody", "10"}, "no account \"Nobody\"", 1},
      {{"account", "key", "Nobody", "K"}, "no account \"Nobody\"", 1},
      {{"account", "unkey", "Judy", "K"}, "\"Judy\" does not hold the key K", 1},
      {{"account", "operator", "Nobody", "yes"}, "no account \"Nobody\"", 1},
      {{"account", "password", "Nobody"}, "no account \"Nobody\"", 1},
      {{"account", "delete", "Nobody"}, "no account \"Nobody\"", 1},
      {{"ledger", "Nobody"}, "no account \"Nobody\"", 1},
      {{"mail", "Nobody"}, "no account \"Nobody\"", 1},
      {{"shutdown", "soon"}, "MINUTES" + number + "0 to 1440, not \"soon\"", 2},
      {{"serve", "--lines", "abc"}, "--lines must be a number, not \"abc\" (see tarnvale serve --help)", 2},
      {{"broadcast", "hello"}, "no server runs on " + data_.string(), 1},
      {{"shutdown", "5"}, "no server runs on " + data_.string(), 1},
      {{"disconnect", "1"}, "no server runs on " + data_.string(), 1},
  };
  for (const Case& c : cases) {
    // The first word picks the helper, since --data-dir has to follow it, and the rest is passed
    // on. The failure texts use args[1], so each case needs at least two words.
    std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
    Result r = c.args[0] == "account" ? account(rest) : command(c.args[0], rest);
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.err, "tarnvale: " + c.message + "\n") << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
  }
  // Read-only commands do not make a data directory where there was none.
  fs::path elsewhere = dir_.path() / "missing";
  // Run without the helper, which would put in data_.
  Result r = tv::run_program({"account", "--data-dir", elsewhere.string(), "list"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("no data directory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(elsewhere));
}

// Keys as ssh-keygen writes them: added from the argument or standard
// input, listed by number with the fingerprint ssh-keygen shows, removed
// by number, each change in the audit trail.
TEST_F(SysopTest, SshKeysAreAddedListedAndRemoved) {
  add("Lena");
  // ssh-keygen has to be on the path. It writes the private key under this name and the public
  // line beside it with .pub added; the comment lena@home is the last field of that line.
  const std::string key = (dir_.path() / "id_ed25519").string();
  const std::string shown = (dir_.path() / "fingerprint").string();
  ASSERT_EQ(std::system(("ssh-keygen -q -t ed25519 -N '' -C lena@home -f " + key).c_str()), 0);
  ASSERT_EQ(std::system(("ssh-keygen -l -E sha256 -f " + key + ".pub > " + shown).c_str()), 0);
  const std::string line = read_file(key + ".pub");
  std::string fingerprint = read_file(shown);
  // ssh-keygen -l prints the size, the fingerprint, the comment and the type, parted by spaces.
  // The first cut drops the size and the second everything after the fingerprint, so "256
  // SHA256:abc lena@home (ED25519)" becomes "SHA256:abc".
  fingerprint = fingerprint.substr(fingerprint.find(' ') + 1);
  fingerprint.resize(fingerprint.find(' '));
  ASSERT_EQ(fingerprint.rfind("SHA256:", 0), 0u) << fingerprint;
  const tv::TestKey ecdsa = tv::make_test_key("lena@work", 256);

  Result by_argument = account({"ssh-key", "add", "lena", line});
  ASSERT_EQ(by_argument.status, 0) << by_argument.err;
  EXPECT_NE(by_argument.out.find(fingerprint), std::string::npos) << by_argument.out;
  Result by_input = account({"ssh-key", "add", "Lena", "-"}, ecdsa.public_line + "\n");
  ASSERT_EQ(by_input.status, 0) << by_input.err;
  // The same key by the other way in, from standard input and with the id in capitals, is still
  // recognised. The data refuses it, hence status 1, whereas "-" with nothing on standard input is
  // a bad argument with status 2.
  Result again = account({"ssh-key", "add", "LENA", "-"}, line);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "tarnvale: \"Lena\": that key is registered already\n");
  EXPECT_EQ(account({"ssh-key", "add", "Lena", "-"}, "").status, 2);
  Result nobody = account({"ssh-key", "add", "Nobody", line});
  EXPECT_EQ(nobody.status, 1);
  EXPECT_EQ(nobody.err, "tarnvale: no account \"Nobody\"\n");

  // Finds the row whose line begins with the number. The newline in front keeps digits inside a
  // row from matching, and the space behind keeps 1 from matching 10. In "N\n1 ab\n" the match is
  // at 1 and the next newline at 6, so 6 - 1 - 1 = 4 characters are returned: "1 ab". A missing
  // row gives an empty string.
  auto row = [](const Result& r, const std::string& number) {
    size_t at = r.out.find("\n" + number + " ");
    return at == std::string::npos ? std::string() : r.out.substr(at + 1, r.out.find('\n', at + 1) - at - 1);
  };
  Result list = account({"ssh-key", "list", "LENA"});
  ASSERT_EQ(list.status, 0) << list.err;
  for (const char* part : {"ssh-ed25519", "lena@home"}) EXPECT_NE(row(list, "1").find(part), std::string::npos);
  EXPECT_NE(row(list, "1").find(fingerprint), std::string::npos) << list.out;
  for (const char* part : {"ecdsa-sha2-nistp256", "lena@work"})
    EXPECT_NE(row(list, "2").find(part), std::string::npos) << list.out;

  Result removed = account({"ssh-key", "remove", "Lena", "1"});
  ASSERT_EQ(removed.status, 0) << removed.err;
  list = account({"ssh-key", "list", "Lena"});
  EXPECT_EQ(list.out.find(fingerprint), std::string::npos) << list.out;
  // The numbers are places in the list, not lasting names: with key 1 gone, the second key moves
  // up to 1 and there is no 2. Whoever removes several keys has to list them again in between.
  EXPECT_NE(row(list, "1").find("lena@work"), std::string::npos) << list.out;
  EXPECT_EQ(row(list, "2"), "");

  std::vector<std::string> audited;
  for (const host::AuditEntry& entry : open_runtime()->audit())
    if (entry.summary.find("SSH key") != std::string::npos) audited.push_back(entry.summary + ": " + entry.detail);
  // Two additions and one removal. The repeated key, the empty input and the unknown account
  // changed nothing and left no entry.
  ASSERT_EQ(audited.size(), 3u);
  EXPECT_EQ(audited[0], "Sysop: SSH key added: Lena ssh-ed25519 " + fingerprint);
  EXPECT_EQ(audited[1].rfind("Sysop: SSH key added: Lena ecdsa-sha2-nistp256 SHA256:", 0), 0u) << audited[1];
  EXPECT_EQ(audited[2], "Sysop: SSH key removed: Lena ssh-ed25519 " + fingerprint);
}

// Delete runs the module's deletion routine: the player's record leaves
// quarnell.dat (kept in host.db), another player's record and the jackpot
// stay.
TEST_F(SysopTest, DeleteRemovesTheAccountAndItsPlayerRecord) {
  add("Kim");
  add("Lee");
  {
    auto runtime = open_runtime();
    runtime->load_module(tv::module_library().string());
    host::CaptureSink sink;
    for (const char* id : {"Kim", "Lee"}) {
      // Both callers use channel 0, one after the other, so the first has to hang up before the
      // second connects.
      runtime->connect(0, id, sink);
      ASSERT_TRUE(runtime->enter_module(0));  // the first visit creates the record
      runtime->hangup(0);
    }
  }
  // Sorted, so that the order of the records in the file does not matter. '*' comes before the
  // letters in ASCII, which puts the jackpot first in the expected lists.
  auto user_ids = [&] {
    std::vector<std::string> ids;
    for (const PlayerRecord& r : tv::records_at_rest(data_)) ids.push_back(tv::user_id_of(r));
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  // The jackpot's record is kept under 29 stars. A user-id must begin with a letter, so no account
  // can collide with it.
  const std::string jackpot_id(29, '*');
  ASSERT_EQ(user_ids(), (std::vector<std::string>{jackpot_id, "Kim", "Lee"}));

  Result r = account({"delete", "kim"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(user_ids(), (std::vector<std::string>{jackpot_id, "Lee"}));
  auto runtime = open_runtime();
  EXPECT_FALSE(runtime->find_account("Kim"));
  EXPECT_TRUE(runtime->find_account("Lee"));
  EXPECT_FALSE(callers::check_password(*runtime, "Kim", "correct horse"));
}

// The credit comes last and the adding of Niaj before it, so a tail of 2 must leave Mallory out.
// The audit has no header: two entries are exactly two lines.
TEST_F(SysopTest, AuditTailShowsTheLastEntries) {
  add("Mallory");
  add("Niaj");
  ASSERT_EQ(account({"credit", "Niaj", "5"}).status, 0);
  Result all = command("audit", {});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("Mallory"), std::string::npos) << all.out;
  Result tail = command("audit", {"--tail", "2"});
  ASSERT_EQ(tail.status, 0) << tail.err;
  EXPECT_EQ(std::count(tail.out.begin(), tail.out.end(), '\n'), 2) << tail.out;
  EXPECT_EQ(tail.out.find("Mallory"), std::string::npos) << tail.out;
  EXPECT_NE(tail.out.find("Niaj"), std::string::npos) << tail.out;
  EXPECT_NE(tail.out.find("+5"), std::string::npos) << tail.out;
}

TEST_F(SysopTest, MailIsShownWithItsLinesAndNoControlSequences) {
  add("Olivia");
  {
    auto runtime = open_runtime();
    // The text follows the fixed fields in the same buffer, so the record gets 256 bytes more. The
    // zero fill leaves the rest of every field and of the text empty.
    std::vector<char> record(sizeof(MailRecord) + 256, 0);
    auto* mail = reinterpret_cast<MailRecord*>(record.data());
    std::strcpy(mail->to, "Olivia");
    std::strcpy(mail->from, "Tarnvale");
    std::strcpy(mail->topic, "Award");
    // Mail ends its lines with a carriage return, which the command has to show as a newline. The
    // tail is the sequence that sets a terminal's title; neither its escape nor its closing bell
    // may reach the output.
    std::strcpy(record.data() + MAIL_TEXT_OFFSET, "You won 500 credits.\rWell played!\r\x1b]0;owned\x07");
    runtime->run_routine(-1, [&] { EXPECT_NE(mail_send(record.data(), 0, 0), 0); });
  }
  Result r = command("mail", {"olivia"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Topic: Award"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("You won 500 credits.\nWell played!\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x07'), std::string::npos) << r.out;

  add("Peggy");
  // An empty mail box is an answer and not a refusal, so the status is 0.
  Result none = command("mail", {"Peggy"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("No mail"), std::string::npos) << none.out;
}

TEST_F(SysopTest, PasswordUnkeyOperatorAndLedgerChangeAndShowTheAccount) {
  add("Mia", {"--credits", "100"});
  ASSERT_EQ(account({"key", "Mia", "VIP"}).status, 0);
  ASSERT_EQ(account({"credit", "Mia", "25"}).status, 0);

  Result password = account({"password", "mia"}, "a brand new secret\n");
  ASSERT_EQ(password.status, 0) << password.err;
  EXPECT_EQ(password.out, "The password of \"Mia\" is changed.\n");
  // A password comes from the input and not from an argument, so a bad one has status 1 and not 2.
  // The check further down that "a brand new secret" verifies shows that this refusal left the
  // password alone.
  Result short_one = account({"password", "Mia"}, "short\n");
  EXPECT_EQ(short_one.status, 1);
  EXPECT_NE(short_one.err.find("the password"), std::string::npos) << short_one.err;

  // The key was given as VIP and is taken as vip. The answer and the audit entry repeat the key as
  // typed here.
  Result unkey = account({"unkey", "Mia", "vip"});
  ASSERT_EQ(unkey.status, 0) << unkey.err;
  EXPECT_EQ(unkey.out, "\"Mia\" no longer holds the key vip.\n");
  Result yes = account({"operator", "Mia", "YES"});
  ASSERT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(yes.out, "\"Mia\" is an operator.\n");
  {
    auto runtime = open_runtime();
    EXPECT_TRUE(callers::check_password(*runtime, "Mia", "a brand new secret"));
    EXPECT_FALSE(callers::check_password(*runtime, "Mia", "correct horse"));
    EXPECT_TRUE(runtime->find_account("Mia")->keys.empty());
    EXPECT_TRUE(runtime->find_account("Mia")->is_operator);
  }
  EXPECT_EQ(account({"operator", "Mia", "no"}).out, "\"Mia\" is not an operator.\n");
  // This Runtime is a temporary and is gone at the end of the statement, before the next program
  // run.
  EXPECT_FALSE(open_runtime()->find_account("Mia")->is_operator);

  add("Ned");
  Result all = command("ledger", {});
  ASSERT_EQ(all.status, 0) << all.err;
  // A header and one row per change, oldest first: start, sysop, start.
  std::vector<std::string> lines;
  // Collects the complete lines. The condition sets end, and the loop stops when no newline is
  // left, so text after the last newline would not be counted.
  for (size_t at = 0, end; (end = all.out.find('\n', at)) != std::string::npos; at = end + 1)
    lines.push_back(all.out.substr(at, end - at));
  ASSERT_EQ(lines.size(), 4u) << all.out;
  EXPECT_EQ(lines[0].rfind("WHEN", 0), 0u);
  // Each row with the account's balance after it.
  auto row = [](const std::string& user, const std::string& amount, const std::string& balance,
                const std::string& kind) {
    // Builds a row as the ledger prints it: the id on the left in 29 columns, the longest id
    // allowed, then amount and balance on the right in 12 each. "+25" therefore has nine spaces of
    // padding in front. A row comes to 59 characters plus the kind, well within the 128.
    char text[128];
    std::snprintf(text, sizeof text, "  %-29s %12s %12s  %s", user.c_str(), amount.c_str(), balance.c_str(),
                  kind.c_str());
    return std::string(text);
  };
  EXPECT_NE(lines[1].find(row("Mia", "+100", "100", "start")), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(row("Mia", "+25", "125", "sysop")), std::string::npos) << lines[2];
  // With neither --credits nor a settings file, a new account starts with 1000.
  EXPECT_NE(lines[3].find(row("Ned", "+1000", "1000", "start")), std::string::npos) << lines[3];
  // The limit counts only the rows of the account asked for: Ned's row is the newest of all, yet
  // the one shown is Mia's +25.
  Result tail = command("ledger", {"mia", "--tail", "1"});
  ASSERT_EQ(tail.status, 0) << tail.err;
  EXPECT_EQ(tail.out.find("start"), std::string::npos) << tail.out;
  // The balance counts the rows --tail leaves out.
  EXPECT_NE(tail.out.find("+25          125  sysop"), std::string::npos) << tail.out;
  // Every change of an account is in the audit trail.
  Result audit = command("audit", {});
  for (const char* entry : {"Sysop: password set: Mia", "Sysop: key taken: Mia vip", "Sysop: operator: Mia yes",
                            "Sysop: operator: Mia no"}) {
    EXPECT_NE(audit.out.find(entry), std::string::npos) << entry << "\n" << audit.out;
  }
}

// The nightly command says what it did: nothing on an ordinary day; on the
// first of a month the month closed, the awards paid and the records
// cleared.
TEST_F(SysopTest, NightlySaysWhatItDid) {
  add("Ola");
  {
    auto runtime = open_runtime();
    runtime->load_module(tv::module_library().string());
    host::CaptureSink sink;
    runtime->connect(0, "Ola", sink);
    ASSERT_TRUE(runtime->enter_module(0));  // the first visit makes the record
    runtime->hangup(0);
  }
  // The --date option takes the place of today. The second of a month has nothing to close, and
  // this run does not stand in the way of the one for the first below, since the dates differ.
  Result ordinary = command("nightly", {"--date", "2026-12-02"});
  ASSERT_EQ(ordinary.status, 0) << ordinary.err;
  EXPECT_EQ(ordinary.out, "Nothing to do today.\n");

  Result monthly = command("nightly", {"--date", "2026-12-01"});
  ASSERT_EQ(monthly.status, 0) << monthly.err;
  // The amounts are not fixed in this test, so the expected sentence is worked out from the
  // ledger: every row whose kind begins with "award" counts. Rows of 500 and 250 would give
  // "Awards paid: 2, 750 credits in all."
  size_t awards = 0;
  int64_t credits = 0;
  for (const host::LedgerRow& row : open_runtime()->ledger()) {
    if (row.kind.rfind("award", 0) == 0) {
      ++awards;
      credits += row.amount;
    }
  }
  const std::string paid =
      awards == 0 ? "Awards paid: none.\n"
                  : "Awards paid: " + std::to_string(awards) + ", " + std::to_string(credits) + " credits in all.\n";
  // Ola's record and the jackpot's.
  EXPECT_EQ(monthly.out, "Monthly run for November 2026.\n" + paid + "Records cleared: 2.\n");
}

TEST(SysopText, PackedDateAndTime) {
  // The DOS packing: years since 1980 from bit 9 up, the month in bits 5 to 8, the day in the low
  // five. Here 44, 3 and 1 make 22528 + 96 + 1 = 22625.
  uint16_t date = static_cast<uint16_t>(((2024 - 1980) << 9) | (3 << 5) | 1);
  // The hour starts at bit 11 and the minute at bit 5. The low five bits count steps of two
  // seconds, so the 4 stored here must come out as 08.
  uint16_t time = static_cast<uint16_t>((5 << 11) | (7 << 5) | 4);
  EXPECT_EQ(text::packed_date_text(date, time, true), "2024-03-01 05:07:08");
}

}  // namespace

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
  // Counts matches that do not overlap, as each search starts behind the last match: "aa" is found
  // twice in "aaaa", at 0 and 2. The part must not be empty, or the search would not move on.
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

}  // namespace

// The server runs the clean-up itself: tarnvale nightly on its directory is
// refused and says so, and a second server is refused too. Without the
// server the run happens once a day: a second run the same day says so and
// does nothing.
TEST_F(SysopTest, NightlyRunsOnceADayAndNeverBesideAServer) {
  add("Winner");
  {
    // The block keeps the server running for just the two refusals. It has to be stopped before
    // the nightly runs below, which need the directory to themselves.
    loadgen::ServerProcess server;
    const uint16_t port = loadgen::free_loopback_port();
    ASSERT_TRUE(server.start(tv::tarnvale_program().string(),
                             {"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--data-dir", data_.string()},
                             dir_.path() / "serve.log", port));
    Result refused = command("nightly", {"--date", "2027-02-01"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("a server is running on"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("it runs the nightly clean-up itself at 05:00"), std::string::npos) << refused.err;

    // A port of its own, so that the refusal can come only from the shared data directory and not
    // from an address in use.
    const uint16_t other_port = loadgen::free_loopback_port();
    Result second =
        tv::run_program({"serve", "--listen", "127.0.0.1:" + std::to_string(other_port), "--data-dir", data_.string()});
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another server is running"), std::string::npos) << second.err;
    EXPECT_EQ(server.stop(), 0);
  }
  // Checked before the good run below, which writes this very file; afterwards nothing would tell
  // whose report it is.
  EXPECT_FALSE(fs::exists(data_ / "QUARNELL.TXT")) << "the refused run wrote the report";

  Result first = command("nightly", {"--date", "2027-02-01"});
  ASSERT_EQ(first.status, 0) << first.err;
  // A repeat on the same date is no error, so its status is 0. The report is the proof that
  // nothing was done twice: it still has one heading for January, the month closed on 1 February.
  Result again = command("nightly", {"--date", "2027-02-01"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("has run today already"), std::string::npos) << again.out;
  EXPECT_EQ(occurrences(read_file(data_ / "QUARNELL.TXT"), "Winners for January"), 1u);

  // Only the same date is held back: a day later the command runs again and does not say
  // "already".
  Result next_day = command("nightly", {"--date", "2027-02-02"});
  EXPECT_EQ(next_day.status, 0) << next_day.err;
  EXPECT_EQ(next_day.out.find("already"), std::string::npos) << next_day.out;
}
