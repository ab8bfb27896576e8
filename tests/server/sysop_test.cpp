// Tests of the sysop's commands, run as the built tarnvale program on a
// temporary data directory: account add with the password on standard
// input or a terminal, the user-id rules, list, credit, key, delete (with
// the module's account-deletion routine), audit and mail, and the refusals.
#include "loadgen/loadgen.h"
#include "game/record.h"
#include "host/host.h"
#include "host/runtime.h"
#include "callers/passwords.h"
#include "sysop/sysop.h"
#include "host/text.h"

#include <gtest/gtest.h>
#include <pty.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string binary_dir() {
  // The environment variable wins over the path compiled in as the macro of the same name, so a
  // built test can be pointed at binaries in another place without a rebuild.
  const char* dir = std::getenv("TARNVALE_BINARY_DIR");
  return dir != nullptr ? dir : TARNVALE_BINARY_DIR;
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps each byte as stored, which the searches for passwords and control characters
  // rely on. A file that cannot be opened reads as an empty string, not as an error.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Result {
  // Stays -1 when the pipe cannot be made and nothing was run, so that case can't be mistaken for
  // a successful exit.
  int status = -1;
  std::string out, err;
};

// Runs tarnvale with args, `input` on standard input (a pipe, so not a
// terminal), and collects its output.
Result run_tarnvale(const std::vector<std::string>& args, const std::string& input, const fs::path& scratch) {
  std::string program = binary_dir() + "/server/tarnvale";
  // Output goes to files, not pipes. The parent reads nothing until the program has ended, and a
  // full output pipe would leave both sides waiting.
  fs::path out_file = scratch / "stdout.txt", err_file = scratch / "stderr.txt";
  int in_pipe[2];
  if (pipe(in_pipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    close(in_pipe[0]);
    // The child must drop its own copy of the write end. While that copy is open the pipe never
    // reports end of input, and a program reading to the end would hang.
    close(in_pipe[1]);
    // Successive runs in one test reuse these two names, so O_TRUNC is needed to keep the tail of
    // a longer earlier output out of this result.
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv{program.data()};
    // execv wants writable char pointers, and args is const. The pointers lead into the strings of
    // this copy, so it must not be resized or destroyed before the call.
    std::vector<std::string> copy = args;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    // Reached only when execv fails. _exit skips the exit handlers and buffered output inherited
    // from the test process, which would otherwise run or appear twice. 127 is the shell's status
    // for a command that could not be run.
    _exit(127);
  }
  close(in_pipe[0]);
  if (!input.empty() && write(in_pipe[1], input.data(), input.size()) < 0) ADD_FAILURE() << "write to stdin";
  // Closing the last write end is what gives the program end of input. It has to come before
  // waitpid, or a program still reading would never finish.
  close(in_pipe[1]);
  int status = 0;
  waitpid(pid, &status, 0);
  Result r;
  // Death by a signal maps to 128 plus its number, as in a shell, so a crash is never status 0:
  // signal 11 gives 139.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = read_file(out_file);
  r.err = read_file(err_file);
  return r;
}

// Each test gets a fresh root_ with the data directory below it at root_/var. The captured output
// and the server's log lie in root_ itself, so a scan of data_ sees only what the program stored
// there.
class SysopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/tarnvale-sysop-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Only the name is set here; the directory is not created. The first account add makes it, and
    // a test that needs a settings file beforehand creates it itself.
    data_ = root_ / "var";
  }
  void TearDown() override { fs::remove_all(root_); }

  // tarnvale <command> --data-dir DATA <rest...>
  Result account(std::vector<std::string> rest, const std::string& input = {}) {
    std::vector<std::string> args{"account", "--data-dir", data_.string()};
    args.insert(args.end(), rest.begin(), rest.end());
    return run_tarnvale(args, input, root_);
  }
  Result command(const std::string& name, std::vector<std::string> rest) {
    std::vector<std::string> args{name, "--data-dir", data_.string()};
    args.insert(args.end(), rest.begin(), rest.end());
    return run_tarnvale(args, {}, root_);
  }
  // Makes an account with the password "correct horse", which later checks rely on. A failed
  // ASSERT here records the failure but returns only from this helper, so the calling test carries
  // on.
  void add(const std::string& id, std::vector<std::string> flags = {}) {
    std::vector<std::string> rest{"add", id};
    rest.insert(rest.end(), flags.begin(), flags.end());
    Result r = account(rest, "correct horse\n");
    ASSERT_EQ(r.status, 0) << id << ": " << r.err;
  }
  // A Runtime of the test's own on the data directory, after the program ran.
  std::unique_ptr<host::Runtime> open_runtime() {
    host::RuntimeOptions options;
    options.data_dir = data_;
    // The tests connect callers on channel 0 only, one after another.
    options.channels = 2;
    return std::make_unique<host::Runtime>(options);
  }

  fs::path root_, data_;
};

TEST_F(SysopTest, AddStoresAnArgon2idHashThatVerifies) {
  const std::string password = "tarn and vale 42";
  Result r = account({"add", "Alice Smith", "--credits", "250"}, password + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find(password), std::string::npos);
  EXPECT_EQ(r.err.find(password), std::string::npos);

  {
    // The inner block destroys the runtime before the files of the data directory are scanned
    // below.
    auto runtime = open_runtime();
    std::optional<host::Account> account = runtime->find_account("alice SMITH");
    ASSERT_TRUE(account);
    // The lookup ignored case, but the account keeps the spelling it was created with.
    EXPECT_EQ(account->user_id, "Alice Smith");
    EXPECT_EQ(account->credits, 250);
    EXPECT_FALSE(account->is_operator);
    std::optional<std::string> hash = runtime->password_hash("Alice Smith");
    ASSERT_TRUE(hash);
    EXPECT_NE(*hash, password);
    // The stored text starts with the name of its algorithm, as encoded Argon2 hashes do.
    EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u) << *hash;
    EXPECT_TRUE(callers::verify_password(*hash, password));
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
  fs::create_directories(data_);
  // Neither add below passes --credits, so the 77 can only come from this file.
  std::ofstream(data_ / "tarnvale.toml") << "starting_credits = 77\n";
  add("Op1", {"--operator"});
  add("Plain2");
  auto runtime = open_runtime();
  EXPECT_TRUE(runtime->find_account("Op1")->is_operator);
  EXPECT_EQ(runtime->find_account("Op1")->credits, 77);
  EXPECT_FALSE(runtime->find_account("Plain2")->is_operator);
}

TEST_F(SysopTest, UserIdRules) {
  // These reach both ends of the length rule: "Bob" has 3 characters and the last but one has 29.
  // Digits are fine after the first letter, and single spaces may part the words. No two are equal
  // when case is ignored, which the account count at the end depends on.
  const std::vector<std::string> good = {
      "Bob", "abc", "A2Z", "Mary Ann", "R2 D2 x9", std::string(29, 'z'), "x y z",
  };
  // The lengths 2 and 30 lie just outside the range. The others break one rule or another: a digit
  // first, a space at either end or doubled, punctuation, a letter outside ASCII, a tab, or an
  // escape sequence.
  const std::vector<std::string> bad = {
      "",         "ab",         std::string(30, 'z'), "1Bob",      " Bob", "Bob ",     "Mary  Ann",
      "Bob_Smith", "Bob-Smith", "Bob.",               "J\xc3\xb6rg", "Tab\tId", "***", "Bob\x1b[2J",
  };
  for (const std::string& id : good) {
    Result r = account({"add", id}, "correct horse\n");
    EXPECT_EQ(r.status, 0) << "[" << id << "] " << r.err;
  }
  for (const std::string& id : bad) {
    Result r = account({"add", id}, "correct horse\n");
    EXPECT_NE(r.status, 0) << "[" << id << "]";
    // Looking for "user-id" in the message shows that the id was refused, and not the password or
    // something else.
    EXPECT_NE(r.err.find("user-id"), std::string::npos) << "[" << id << "] " << r.err;
    // The message may describe a refused id but must not pass its raw escape byte on to the
    // sysop's terminal.
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "[" << id << "] echoed a control character";
  }
  // The same rule applies wherever an id is checked.
  for (const std::string& id : good) EXPECT_TRUE(callers::valid_user_id(id)) << id;
  for (const std::string& id : bad) EXPECT_FALSE(callers::valid_user_id(id)) << id;

  auto runtime = open_runtime();
  // Exactly one account for each good id, so the refused ones left nothing behind.
  EXPECT_EQ(runtime->accounts().size(), good.size());
}

TEST_F(SysopTest, UserIdIsUniqueRegardlessOfCase) {
  add("Mary Ann");
  for (const char* id : {"Mary Ann", "MARY ANN", "mary ann"}) {
    // A different password is offered here, so the check at the end can tell that the refused adds
    // did not replace the first one.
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
  const Case cases[] = {
      {"", "no password"},               // end of input
      {"\n", "characters long"},         // empty line
      {"short\n", "characters long"},    // under the minimum
      {"has\x01control\n", "control"},   // control character
  };
  for (const Case& c : cases) {
    Result r = account({"add", "Carol"}, c.input);
    EXPECT_NE(r.status, 0) << c.why;
    EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
  }
  auto runtime = open_runtime();
  EXPECT_FALSE(runtime->find_account("Carol"));
}

TEST_F(SysopTest, AddRefusesBadCredits) {
  // A negative number, 2^31, which is one more than a signed 32-bit integer holds, and a word that
  // is no number. A refusal must also leave no account behind.
  for (const char* credits : {"-1", "2147483648", "ten"}) {
    Result r = account({"add", "Dave", "--credits", credits}, "correct horse\n");
    EXPECT_NE(r.status, 0) << credits;
  }
  auto runtime = open_runtime();
  EXPECT_FALSE(runtime->find_account("Dave"));
}

// On a terminal the password is asked twice with echo off.
TEST_F(SysopTest, AddOnATerminalAsksTwiceWithoutEcho) {
  auto run_on_terminal = [&](const std::string& id, const std::string& first, const std::string& second,
                             std::string& screen) {
    std::string program = binary_dir() + "/server/tarnvale";
    int master = -1;
    // The child starts with a new terminal as its standard input, output and error; the parent
    // types and reads through master.
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      std::string data = data_.string();
      execl(program.c_str(), program.c_str(), "account", "--data-dir", data.c_str(), "add", id.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    // Reads what the program shows until `want` appears or it goes quiet.
    auto read_until = [&](const std::string& want) {
      // Gives up after 100 rounds of at most 100 ms each, about ten seconds of silence. The search
      // covers all of screen, so text that arrived earlier counts too.
      for (int i = 0; i < 100 && screen.find(want) == std::string::npos; ++i) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        char buffer[512];
        ssize_t n = read(master, buffer, sizeof buffer);
        // On Linux, reading the master side fails once the program has closed its side of the
        // terminal, so this is also the normal end.
        if (n <= 0) break;
        screen.append(buffer, static_cast<size_t>(n));
      }
    };
    // Waiting for the prompt matters: a terminal echoes input as it arrives, so a line sent before
    // the program turned echo off would show up on the screen.
    read_until("Password for");
    std::string line = first + "\n";
    EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    read_until("again");
    line = second + "\n";
    EXPECT_EQ(write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    // This byte is not expected in the output, so the loop drains everything until the program
    // closes the terminal. That collects the last messages before waitpid.
    read_until("\x04");  // to the end
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };

  std::string screen;
  // Two different entries end with status 1 and make no account, which is why the same id can be
  // added again below.
  EXPECT_EQ(run_on_terminal("Erin", "first secret", "other secret", screen), 1);
  EXPECT_NE(screen.find("differ"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("first secret"), std::string::npos) << screen;

  // Without this, "Password for" and "again" from the first run would match at once and both lines
  // would be sent before their prompts.
  screen.clear();
  EXPECT_EQ(run_on_terminal("Erin", "first secret", "first secret", screen), 0) << screen;
  EXPECT_EQ(screen.find("first secret"), std::string::npos) << screen;
  auto runtime = open_runtime();
  EXPECT_TRUE(callers::check_password(*runtime, "Erin", "first secret"));
}

TEST_F(SysopTest, ListShowsCreditsOperatorAndKeys) {
  add("Frank", {"--credits", "12345"});
  add("Grace", {"--operator"});
  ASSERT_EQ(account({"key", "frank", "TARNVALE"}).status, 0);
  ASSERT_EQ(account({"key", "Frank", "VIP"}).status, 0);
  Result r = account({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  auto line_of = [&](const std::string& id) {
    size_t at = r.out.find(id);
    if (at == std::string::npos) return std::string();
    return r.out.substr(at, r.out.find('\n', at) - at);
  };
  std::string frank = line_of("Frank"), grace = line_of("Grace");
  EXPECT_NE(frank.find("12345"), std::string::npos) << r.out;
  // The spaces around "no" tie the match to a column of its own, so letters inside another word do
  // not count.
  EXPECT_NE(frank.find(" no "), std::string::npos) << r.out;
  EXPECT_NE(frank.find("TARNVALE"), std::string::npos) << r.out;
  EXPECT_NE(frank.find("VIP"), std::string::npos) << r.out;
  EXPECT_NE(grace.find("yes"), std::string::npos) << r.out;
}

TEST_F(SysopTest, CreditWritesASysopLedgerRow) {
  add("Heidi", {"--credits", "100"});
  ASSERT_EQ(account({"credit", "heidi", "40"}).status, 0);
  // The "--" ends the options, so -30 is taken as the amount and not as a flag.
  Result take = account({"credit", "Heidi", "--", "-30"});
  ASSERT_EQ(take.status, 0) << take.err;
  // The balance is now 100 + 40 - 30 = 110, so taking 111 would leave -1. The refusal has to name
  // the 110 that is there.
  Result too_much = account({"credit", "Heidi", "--", "-111"});
  EXPECT_NE(too_much.status, 0);
  EXPECT_NE(too_much.err.find("110"), std::string::npos) << too_much.err;

  auto runtime = open_runtime();
  EXPECT_EQ(runtime->find_account("Heidi")->credits, 110);
  std::vector<int64_t> sysop_rows;
  for (const host::LedgerRow& row : runtime->ledger("Heidi")) {
    if (row.kind == "sysop") sysop_rows.push_back(row.amount);
  }
  // The rows come in the order the credits were given, and the refused -111 wrote none.
  EXPECT_EQ(sysop_rows, (std::vector<int64_t>{40, -30}));
}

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
  // Still one key: neither the repeat in another case nor the malformed names added anything.
  EXPECT_EQ(runtime->find_account("Ivan")->keys.size(), 1u);
}

TEST_F(SysopTest, UnknownAccountsAndBadArgumentsAreRefused) {
  add("Judy");
  struct Case {
    std::vector<std::string> args;
    const char* why;
  };
  const Case cases[] = {
      {{"account", "credit", "Nobody", "10"}, "no account"},
      {{"account", "key", "Nobody", "K"}, "no account"},
      {{"account", "delete", "Nobody"}, "no account"},
      {{"mail", "Nobody"}, "no account"},
      {{"account", "credit", "Judy", "0"}, "amount"},
      {{"account", "credit", "Judy", "2000000001"}, "amount"},
      {{"account", "credit", "Judy", "many"}, ""},
      {{"audit", "--tail", "0"}, "--tail"},
  };
  for (const Case& c : cases) {
    // The first word picks the helper and the rest follows it, since both helpers put --data-dir
    // directly after the command name.
    std::vector<std::string> rest(c.args.begin() + 1, c.args.end());
    Result r = c.args[0] == "account" ? account(rest) : command(c.args[0], rest);
    EXPECT_NE(r.status, 0) << c.args[1];
    EXPECT_NE(r.err.find(c.why), std::string::npos) << c.args[1] << ": " << r.err;
  }
  // Read-only commands do not make a data directory where there was none.
  fs::path elsewhere = root_ / "missing";
  // Calls run_tarnvale directly because the helpers always pass data_, which exists by now.
  Result r = run_tarnvale({"account", "--data-dir", elsewhere.string(), "list"}, {}, root_);
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("no data directory"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(elsewhere));
}

// Delete runs the module's deletion routine: the player's record leaves
// quarnell.dat (kept in host.db), another player's record and the jackpot
// stay.
TEST_F(SysopTest, DeleteRemovesTheAccountAndItsPlayerRecord) {
  add("Kim");
  add("Lee");
  {
    auto runtime = open_runtime();
    runtime->load_module(binary_dir() + "/server/quarnell.so");
    host::CaptureSink sink;
    for (const char* id : {"Kim", "Lee"}) {
      runtime->connect(0, id, sink);
      ASSERT_TRUE(runtime->enter_module(0));  // the first visit creates the record
      // Both visits use channel 0, so the first caller has to be gone before the next one
      // connects.
      runtime->hangup(0);
    }
  }
  // Reads the record table straight from host.db, past the runtime, to see what is really stored.
  // It uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value.
  auto user_ids = [&] {
    std::vector<std::string> ids;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((data_ / "host.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT data FROM records_1", -1, &q, nullptr), SQLITE_OK);
    while (q != nullptr && sqlite3_step(q) == SQLITE_ROW) {
      PlayerRecord r{};
      // A row of another length is not copied. It leaves the zeroed record, whose empty id then
      // makes the comparison of the lists fail.
      if (sqlite3_column_bytes(q, 0) == RECORD_LENGTH) std::memcpy(&r, sqlite3_column_blob(q, 0), RECORD_LENGTH);
      // strnlen stops at the end of the field, so an id without a terminating zero is not read
      // past it.
      ids.emplace_back(r.user_id, strnlen(r.user_id, sizeof r.user_id));
    }
    sqlite3_finalize(q);
    sqlite3_close(db);
    // Sorting makes the result independent of row order. An asterisk sorts before letters in
    // ASCII, so the jackpot's id comes first in the expected lists.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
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

TEST_F(SysopTest, AuditTailShowsTheLastEntries) {
  add("Mallory");
  add("Niaj");
  ASSERT_EQ(account({"credit", "Niaj", "5"}).status, 0);
  Result all = command("audit", {});
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_NE(all.out.find("Mallory"), std::string::npos) << all.out;
  // The log ends with the adding of Mallory, the adding of Niaj and Niaj's credit. The last two
  // entries are both Niaj's, one line each, so Mallory must not appear.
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
    // The text follows the fixed part of the record, hence the 256 extra bytes. They start as
    // zeros, as do the fields that are not filled in.
    std::vector<char> record(sizeof(MailRecord) + 256, 0);
    auto* mail = reinterpret_cast<MailRecord*>(record.data());
    std::strcpy(mail->to, "Olivia");
    std::strcpy(mail->from, "Tarnvale");
    std::strcpy(mail->topic, "Award");
    // Carriage returns end the lines in the stored text, and the command must show them as
    // newlines. The tail is a terminal sequence that would set the window title; its escape and
    // bell bytes must not reach the output.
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
  Result none = command("mail", {"Peggy"});
  // An empty mailbox is a normal answer with status 0, unlike an unknown account.
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_NE(none.out.find("No mail"), std::string::npos) << none.out;
}

TEST(SysopText, PackedDateAndTime) {
  uint16_t date = static_cast<uint16_t>(((2024 - 1980) << 9) | (3 << 5) | 1);
  // The time field holds seconds in steps of two, so the 4 reads back as 08. The date field counts
  // years from 1980: 2024 is stored as 44, above 4 bits of month and 5 of day.
  uint16_t time = static_cast<uint16_t>((5 << 11) | (7 << 5) | 4);
  EXPECT_EQ(host::packed_date_text(date, time, true), "2024-03-01 05:07:08");
}

}  // namespace

namespace {

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  // Goes on after the end of each match, so overlapping matches count once: "aa" is found twice in
  // "aaaa". part must not be empty, or the search would never move forward.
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
    loadgen::ServerProcess server;
    const uint16_t port = loadgen::free_loopback_port();
    ASSERT_TRUE(server.start(binary_dir() + "/server/tarnvale",
                             {"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--data-dir", data_.string()},
                             root_ / "serve.log", port));
    // A fixed date keeps the result independent of the day on which the test runs.
    Result refused = command("nightly", {"--date", "2027-02-01"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("a server is running on"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("it runs the nightly clean-up itself at 05:00"), std::string::npos) << refused.err;

    // The second server gets a free port of its own, so its refusal comes from the shared data
    // directory and not from an address in use.
    const uint16_t other_port = loadgen::free_loopback_port();
    Result second = run_tarnvale(
        {"serve", "--listen", "127.0.0.1:" + std::to_string(other_port), "--data-dir", data_.string()}, {}, root_);
    EXPECT_EQ(second.status, 1);
    EXPECT_NE(second.err.find("another server is running"), std::string::npos) << second.err;
    // The server has to be gone before the runs below, which need the directory to themselves.
    EXPECT_EQ(server.stop(), 0);
  }
  EXPECT_FALSE(fs::exists(data_ / "QUARNELL.TXT")) << "the refused run wrote the report";

  Result first = command("nightly", {"--date", "2027-02-01"});
  ASSERT_EQ(first.status, 0) << first.err;
  Result again = command("nightly", {"--date", "2027-02-01"});
  // Running again on the same date is not an error: it exits with 0, so a scheduled job that
  // repeats it does not fail.
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("has run today already"), std::string::npos) << again.out;
  // A run on the first of February reports January's winners. Finding the heading once shows that
  // the second run did not add to the report.
  EXPECT_EQ(occurrences(read_file(data_ / "QUARNELL.TXT"), "Winners for January"), 1u);

  Result next_day = command("nightly", {"--date", "2027-02-02"});
  EXPECT_EQ(next_day.status, 0) << next_day.err;
  EXPECT_EQ(next_day.out.find("already"), std::string::npos) << next_day.out;
}
