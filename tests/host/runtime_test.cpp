// The runtime with a module of the tests' own: start-up, the routine
// calls and what each makes current, the output path, deliveries,
// hang-up, restart and the transaction around every routine.
#include "host/runtime.h"
#include "testkit/program.h"
#include "testkit/runtime_fixture.h"
#include "tests/host/tiny_module.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <vector>

namespace {

const MessageArguments TINY_TABLE[] = {{1, "s"}, {2, "d"}, {0, nullptr}};

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    tiny::reset();
    std::ofstream(host_.dir() / "tiny.mcv", std::ios::binary) << "option 1 level = 7\n"
                                                                 "message 1 = \"\\e[1mhello %s\\e[0m\\n\"\n"
                                                                 "message 1 plain = \"HELLO %s\\n\"\n"
                                                                 "message 2 = \"n=%d\"\n"
                                                                 "message 3 = \"\\e[2Jcleared\"\n"
                                                                 "message 4 = \"board\"\n"
                                                                 "message 4 menu = \"menu\"\n"
                                                                 "message 4 menu plain = \"MENU\"\n"
                                                                 "message 5 = \"\\e[23;1Hprompt\"\n"
                                                                 "message 5 quiet = \"\\e[23;1Hnothing moved\"\n"
                                                                 "message 5 quiet plain = \"NOTHING MOVED\"\n"
                                                                 "message 5 menu = \"menu prompt\"\n"
                                                                 "message 6 = \"\\e[0m\\e[24;1H\\e[K \\n\"\n";
  }
  ~RuntimeTest() override { tiny::reset(); }

  // Starts the tiny module with its message file open and selected.
  void start() {
    tiny::hooks().startup = [] { host_msg_select(host_msg_open("tiny.mcv", TINY_TABLE)); };
    host_.start(tiny::init);
  }
  // Runs body as the channel's input routine (the caller is entered first).
  std::string on_input(int channel, const std::function<void()>& body) {
    tiny::hooks().input = [&] {
      body();
      return 1;
    };
    host_.runtime().enter_module(channel);
    tiny::hooks().input = nullptr;
    return host_.take(channel);
  }

  tv::RuntimeFixture host_;
};

TEST_F(RuntimeTest, StartupRunsWithNoCallerAndRegisters) {
  int seen_channel = 99;
  const SessionRecord* seen_session = &host_.runtime().session(0);
  tiny::hooks().startup = [&] {
    seen_channel = current_channel;
    seen_session = current_session;
  };
  host_.start(tiny::init);
  EXPECT_EQ(seen_channel, -1);
  EXPECT_EQ(seen_session, nullptr);
  EXPECT_TRUE(host_.runtime().module_loaded());
  EXPECT_GE(tiny::number(), 1);
  EXPECT_EQ(host_.runtime().module_number(), tiny::number());
}

TEST_F(RuntimeTest, StartupErrorsReachTheCaller) {
  std::ofstream(host_.dir() / "bad.mcv") << "\nmessage 2 = \"%s\"\n";
  struct Case {
    std::function<void()> startup;
    std::string expected;
  } cases[] = {
      {[] { host_msg_open("bad.mcv", TINY_TABLE); }, "bad.mcv: message 2 (line 2)"},
      {[] { host_msg_open("missing.mcv", TINY_TABLE); }, "missing.mcv: cannot be opened"},
      {[] {
         host_msg_select(host_msg_open("tiny.mcv", TINY_TABLE));
         host_cfg_int(1, 0, 5);
       },
       "option 1 (level, line 1) must be a number from 0 to 5, found \"7\""},
      {[] {
         host_msg_select(host_msg_open("tiny.mcv", TINY_TABLE));
         host_cfg_yes_no(4);
       },
       "option 4 is missing"},
  };
  for (const auto& c : cases) {
    tiny::hooks().startup = c.startup;
    try {
      host_.start(tiny::init);
      ADD_FAILURE() << "started despite: " << c.expected;
    } catch (const host::StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_FALSE(host_.runtime().module_loaded());
  }
}

TEST_F(RuntimeTest, LoadingAModuleNamesWhatIsMissing) {
  struct Case {
    std::string library, entry, expected;
  } cases[] = {
      {"/nonexistent/quarnell.so", "_INIT__QUARNELL", "cannot load module /nonexistent/quarnell.so"},
      {"libc.so.6", "_INIT__QUARNELL", "module libc.so.6 has no entry _INIT__QUARNELL"},
  };
  for (const auto& c : cases) {
    try {
      host_.runtime().load_module(c.library, c.entry);
      ADD_FAILURE() << c.library;
    } catch (const host::StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << e.what();
    }
    EXPECT_FALSE(host_.runtime().module_loaded());
  }
}

TEST_F(RuntimeTest, SeedIsAppliedAfterTheModulesOwnSeeding) {
  tiny::hooks().startup = [] { std::srand(static_cast<unsigned>(time(nullptr))); };
  host_.start(tiny::init);
  std::vector<int> drawn;
  for (int i = 0; i < 8; ++i) drawn.push_back(host_random(0, 1000000));
  std::srand(12345);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(host_random(0, 1000000), drawn[static_cast<size_t>(i)]);
}

TEST_F(RuntimeTest, InputCallsSeeTheChannelAndTheWords) {
  start();
  host_.login(0, "ALICE");
  host_.login(2, "BOB");
  struct Seen {
    int channel;
    int16_t substate, module;
    std::string user;
    std::vector<std::string> words;
  };
  std::vector<Seen> seen;
  tiny::hooks().input = [&] {
    Seen s{current_channel, current_session->substate, current_session->module_number, current_account->user_id, {}};
    for (int i = 0; i < input_word_count; ++i) s.words.push_back(input_words[i]);
    EXPECT_EQ(input_words[input_word_count], nullptr);
    seen.push_back(s);
    current_session->substate = 31;
    return 1;
  };
  EXPECT_TRUE(host_.runtime().enter_module(2));
  EXPECT_TRUE(host_.runtime().input(2, "  p  big\tworld  "));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].channel, 2);
  EXPECT_EQ(seen[0].substate, 0);
  EXPECT_EQ(seen[0].module, tiny::number());
  EXPECT_EQ(seen[0].user, "BOB");
  EXPECT_TRUE(seen[0].words.empty());
  EXPECT_EQ(seen[1].substate, 31);
  EXPECT_EQ(seen[1].words, (std::vector<std::string>{"p", "big", "world"}));
  EXPECT_EQ(current_channel, -1);               // nobody is current between calls
  EXPECT_FALSE(host_.runtime().input(0, "x"));  // ALICE never entered
  EXPECT_EQ(seen.size(), 2u);

  // Long lines and many words are cut, never overflowed.
  host_.runtime().input(2, std::string(1000, 'a'));
  EXPECT_EQ(seen.back().words, std::vector<std::string>{std::string(host::MAX_INPUT_LINE, 'a')});
  std::string many;
  for (int i = 0; i < 60; ++i) many += "w" + std::to_string(i) + " ";
  host_.runtime().input(2, many);
  ASSERT_EQ(seen.back().words.size(), 40u);
  EXPECT_EQ(seen.back().words.back(), "w39");
}

TEST_F(RuntimeTest, ZeroFromInputPutsTheCallerBackAtTheHost) {
  start();
  host_.login(1, "ALICE");
  tiny::hooks().input = [] { return input_word_count == 0 ? 1 : 0; };
  EXPECT_TRUE(host_.runtime().enter_module(1));
  EXPECT_TRUE(host_.in_module(1));
  EXPECT_FALSE(host_.runtime().input(1, "x"));
  EXPECT_FALSE(host_.in_module(1));
  EXPECT_EQ(host_.runtime().session(1).module_number, 0);
}

TEST_F(RuntimeTest, OutputPathLineEndsAndAnsi) {
  start();
  host_.login(0, "COLOR", /*ansi=*/true);
  host_.login(1, "PLAIN", /*ansi=*/false);
  auto body = [] {
    host_printf(
        "a\nb\r%s\x1b[1;31mred\x1b[0m\x1b"
        "7|%d",
        "c", 5);
    host_send_output(current_channel);
  };
  EXPECT_EQ(on_input(0, body),
            "a\r\nb\r\nc\x1b[1;31mred\x1b[0m\x1b"
            "7|5");
  EXPECT_EQ(on_input(1, body), "a\r\nb\r\ncred|5");
  // Immediate transmission keeps the sequences for an ANSI caller only.
  EXPECT_EQ(on_input(0, [] { channel_transmit(0, "\x1b[18;1Hx\ry"); }), "\x1b[18;1Hx\r\ny");
  EXPECT_EQ(on_input(1, [] { channel_transmit(1, "\x1b[18;1Hx\ry"); }), "x\r\ny");
  // The plain form of a message serves the caller without ANSI.
  auto message = [] {
    host_print_message(1, "you");
    host_print_message(2, 42);
    host_print_message(3);
    host_send_output(current_channel);
  };
  EXPECT_EQ(on_input(0, message), "\x1b[1mhello you\x1b[0m\r\nn=42\x1b[2Jcleared");
  EXPECT_EQ(on_input(1, message), "HELLO you\r\nn=42cleared");
  // The menu forms serve a caller off the game board, that is whose
  // terminal setting the module has not forced for play.
  auto board_or_menu = [] {
    host_print_message(4);
    host_send_output(current_channel);
  };
  EXPECT_EQ(on_input(0, board_or_menu), "menu");
  EXPECT_EQ(on_input(1, board_or_menu), "MENU");
  for (int channel : {0, 1}) {
    host_.runtime().account_record(channel).terminal_setting = TERMINAL_SETTING_BOARD;
    host_.runtime().apply_settings(channel);
  }
  EXPECT_EQ(on_input(0, board_or_menu), "board");
  EXPECT_EQ(on_input(1, board_or_menu), "board");
}

// The quiet form serves a caller on the board whose typed command the
// routine has answered with nothing readable (screen controls, blanks and
// line ends only), sent or still pending; not an empty line, and not a
// caller off the board, who gets the menu form.
TEST_F(RuntimeTest, TheQuietFormFollowsACommandAnsweredWithNothingReadable) {
  start();
  host_.login(0, "COLOR", /*ansi=*/true);
  host_.login(1, "PLAIN", /*ansi=*/false);
  // The caller's line goes to an input routine that shows message 6 and
  // sends it, then shows what the case gives, then message 5.
  auto on_line = [&](int channel, const std::string& line, const char* between) {
    tiny::hooks().input = [] { return 1; };
    host_.runtime().enter_module(channel);
    host_.take(channel);
    tiny::hooks().input = [between] {
      host_print_message(6);
      host_send_output(current_channel);
      if (between) host_printf("%s", between);
      host_print_message(5);
      host_send_output(current_channel);
      return 1;
    };
    host_.runtime().input(channel, line);
    tiny::hooks().input = nullptr;
    return host_.take(channel);
  };
  for (int channel : {0, 1}) {
    host_.runtime().account_record(channel).terminal_setting = TERMINAL_SETTING_BOARD;
    host_.runtime().apply_settings(channel);
  }
  struct Case {
    int channel;
    const char* line;
    const char* between;  // shown between message 6 and message 5
    const char* expected;
  } cases[] = {
      {0, "a", nullptr, "\x1b[24;1H\x1b[K \r\n\x1b[23;1Hnothing moved"},
      {1, "auto", nullptr, " \r\nNOTHING MOVED"},
      {0, "a", "\x1b[5;1H\x1b[K\n\t", " \r\n\x1b[5;1H\x1b[K\r\n\t\x1b[23;1Hnothing moved"},  // nothing to read
      {0, "a", "\x1b[5;1HQ", " \r\n\x1b[5;1HQ\x1b[23;1Hprompt"},                             // a card drawn
      {1, "7 3", "\x1b[5;1H.", " \r\n.prompt"},
      {0, "", nullptr, "\x1b[K \r\n\x1b[23;1Hprompt"},    // an empty line is no command
      {0, "  ", nullptr, "\x1b[K \r\n\x1b[23;1Hprompt"},  // nor are blanks
  };
  for (const Case& c : cases) {
    const std::string out = on_line(c.channel, c.line, c.between);
    EXPECT_TRUE(out.ends_with(c.expected)) << testing::PrintToString(out) << " for \"" << c.line << "\"";
  }
  // Off the board the menu form stands, quiet or not.
  host_.runtime().account_record(0).terminal_setting = 0;
  host_.runtime().apply_settings(0);
  EXPECT_TRUE(on_line(0, "a", nullptr).ends_with("\x1b[K \r\nmenu prompt"));
}

TEST_F(RuntimeTest, PendingOutputIsCutAtTheBufferAndDiscardedWithoutACaller) {
  start();
  host_.login(0, "ALICE");
  std::string sent = on_input(0, [] {
    std::string big(static_cast<size_t>(host_text_buffer_size) * 2, 'x');
    host_printf("%s", big.c_str());
    host_printf("more");
    EXPECT_EQ(std::strlen(host_text_buffer), static_cast<size_t>(host_text_buffer_size - 1));
    host_send_output(current_channel);
    host_printf("for nobody");
    host_send_output(3);  // no caller on channel 3
    EXPECT_STREQ(host_text_buffer, "");
    host_printf("left over");  // not sent: dropped when the routine ends
  });
  EXPECT_EQ(sent, std::string(static_cast<size_t>(host_.runtime().options().text_buffer_size - 1), 'x'));
  EXPECT_EQ(on_input(0, [] { EXPECT_STREQ(host_text_buffer, ""); }), "");
}

TEST_F(RuntimeTest, MissingMessagePrintsNothingAndIsReportedOnce) {
  start();
  host_.login(0, "ALICE");
  EXPECT_EQ(on_input(0,
                     [] {
                       host_print_message(9);
                       host_print_message(9);
                       host_printf("end");
                       host_send_output(current_channel);
                     }),
            "end");
  int reports = 0;
  for (const auto& entry : host_.runtime().audit())
    if (entry.detail.find("message 9") != std::string::npos) ++reports;
  EXPECT_EQ(reports, 1);
}

TEST_F(RuntimeTest, DeliveryToACallerInTheModuleRunsItsRoutine) {
  start();
  host_.login(0, "SENDER");
  host_.login(1, "PLAYER", /*ansi=*/false);
  host_.runtime().enter_module(1);
  struct Seen {
    int current, recipient;
    bool recipient_session_ok;
    std::string pending;
  } seen{};
  tiny::hooks().injected = [&] {
    seen = {current_channel, recipient_channel, recipient_session == &host_.runtime().session(1), host_text_buffer};
    channel_transmit(recipient_channel, "\x1b[18;1H");
    host_default_injection();
    return 1;
  };
  host_.runtime().deliver(0, 1, "hi 100%\nthere\x1b[1m!");
  EXPECT_EQ(seen.current, 0);
  EXPECT_EQ(seen.recipient, 1);
  EXPECT_TRUE(seen.recipient_session_ok);
  EXPECT_EQ(seen.pending, "hi 100%\rthere\x1b[1m!");
  EXPECT_EQ(host_.take(1), "hi 100%\r\nthere!");  // a caller without ANSI: no escapes
  EXPECT_EQ(host_.take(0), "");
  EXPECT_EQ(recipient_channel, -1);
}

TEST_F(RuntimeTest, DeliveryToACallerOutsideTheModuleIsTheHostsOwn) {
  start();
  host_.login(0, "SENDER");
  host_.login(1, "IDLE");
  bool routine_called = false;
  tiny::hooks().injected = [&] {
    routine_called = true;
    return 1;
  };
  host_.runtime().deliver(0, 1, "hello\n");
  EXPECT_FALSE(routine_called);
  EXPECT_EQ(host_.take(1), "hello\r\n");
  host_.runtime().deliver(0, 3, "nobody there");  // no caller: nothing happens
  EXPECT_EQ(host_.take(3), "");
}

// The module's changes to the terminal setting are session state: the
// hang-up leaves host.db's record as it was.
TEST_F(RuntimeTest, HangupRunsTheRoutineAndFreesTheChannel) {
  start();
  host_.login(2, "ALICE");
  std::vector<std::pair<int, int16_t>> seen;  // channel current, module number
  tiny::hooks().hangup = [&] {
    seen.emplace_back(current_channel, current_session->module_number);
    current_account->terminal_setting = 2;
  };
  host_.runtime().hangup(2);  // outside the module: called all the same
  host_.login(2, "ALICE");
  host_.runtime().enter_module(2);
  host_.runtime().hangup(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (std::pair<int, int16_t>{2, 0}));
  EXPECT_EQ(seen[1].second, tiny::number());
  EXPECT_FALSE(host_.runtime().connected(2));
  EXPECT_EQ(host_.runtime().find_account("alice")->record.terminal_setting, 0);
}

TEST_F(RuntimeTest, NightlyAndDeletionRunWithNoCaller) {
  start();
  host_.runtime().create_account("Carol", 10);
  host_.login(0, "ALICE");
  int nightly_channel = 99;
  std::string deleted;
  tiny::hooks().nightly = [&] { nightly_channel = current_channel; };
  tiny::hooks().delete_account = [&](const char* id) {
    EXPECT_EQ(current_channel, -1);
    deleted = id;
  };
  host_.runtime().nightly();
  EXPECT_EQ(nightly_channel, -1);
  EXPECT_TRUE(host_.runtime().delete_account("CAROL"));
  EXPECT_EQ(deleted, "Carol");  // the id as the account has it
  EXPECT_FALSE(host_.runtime().find_account("carol"));
  EXPECT_FALSE(host_.runtime().delete_account("carol"));
  EXPECT_FALSE(host_.runtime().delete_account("ALICE"));  // still connected
  EXPECT_TRUE(host_.runtime().find_account("alice"));
}

TEST_F(RuntimeTest, RestartTakesCallersOutAndRunsStartupAgain) {
  int startups = 0;
  void* blocks = nullptr;
  tiny::hooks().startup = [&] {
    ++startups;
    blocks = host_alloc_channel_blocks(channel_count, 499);
    host_msg_select(host_msg_open("tiny.mcv", TINY_TABLE));
  };
  host_.start(tiny::init);
  host_.login(1, "ALICE");
  host_.runtime().enter_module(1);
  int hangups = 0;
  tiny::hooks().hangup = [&] { ++hangups; };
  host_.runtime().restart_module();
  EXPECT_EQ(startups, 2);
  EXPECT_EQ(hangups, 1);
  EXPECT_FALSE(host_.in_module(1));
  EXPECT_TRUE(host_.runtime().connected(1));
  // The new start-up's blocks are fresh and zeroed.
  auto* block = static_cast<unsigned char*>(host_channel_block(blocks, 1));
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(std::count(block, block + 499, 0), 499);
}

TEST_F(RuntimeTest, ChannelBlocksAndMemory) {
  void* blocks = nullptr;
  tiny::hooks().startup = [&] { blocks = host_alloc_channel_blocks(channel_count, 499); };
  host_.start(tiny::init);
  auto* first = static_cast<char*>(host_channel_block(blocks, 0));
  EXPECT_EQ(static_cast<char*>(host_channel_block(blocks, 3)), first + 3 * 499);
  EXPECT_EQ(host_channel_block(blocks, 4), nullptr);
  EXPECT_EQ(host_channel_block(blocks, -1), nullptr);
  EXPECT_EQ(host_channel_block(first + 1, 0), nullptr);
}

// A routine's host.db changes are one transaction: nobody sees them before
// the routine returns, and a routine that fails leaves none of them.
TEST_F(RuntimeTest, RoutineChangesCommitTogether) {
  start();
  host_.login(0, "ALICE");
  auto credits_seen_by_another_connection = [&] {
    sqlite3* db = nullptr;
    sqlite3_open_v2((host_.dir() / "host.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT credits FROM accounts WHERE user_id = 'ALICE'", -1, &stmt, nullptr);
    int64_t credits = sqlite3_step(stmt) == SQLITE_ROW ? sqlite3_column_int64(stmt, 0) : -1;
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return credits;
  };
  int64_t inside = 0;
  on_input(0, [&] {
    EXPECT_EQ(host_charge_credits(100, 0), 1);
    host_audit("TEST", "charged %d", 100);
    inside = credits_seen_by_another_connection();
  });
  EXPECT_EQ(inside, 1000);
  EXPECT_EQ(credits_seen_by_another_connection(), 900);

  tiny::hooks().input = [] {
    host_charge_credits(50, 0);
    host_audit("TEST", "lost");
    throw std::runtime_error("routine failed");
    return 1;
  };
  EXPECT_THROW(host_.runtime().input(0, "x"), std::runtime_error);
  EXPECT_EQ(host_.runtime().find_account("ALICE")->credits, 900);
  for (const auto& entry : host_.runtime().audit()) EXPECT_NE(entry.detail, "lost");
  EXPECT_EQ(current_channel, -1);
}

TEST_F(RuntimeTest, SmallFacilities) {
  start();
  char to[8];
  std::memset(to, '#', sizeof to);
  host_copy_limited(to, "abcdefghij", 5);
  EXPECT_STREQ(to, "abcd");
  host_copy_limited(to, nullptr, 5);
  EXPECT_STREQ(to, "");

  std::memset(to, '#', sizeof to);
  host_copy_text(to, "ab", 7);
  EXPECT_EQ(std::string(to, 4), std::string("ab\0#", 4));  // up to the terminator only
  host_copy_text(to, "abcdefgh", 3);
  EXPECT_EQ(std::string(to, 4), "abc#");

  EXPECT_EQ(host_compare_text("Bob", "Bob"), 0);
  EXPECT_NE(host_compare_text("Bob", "BOB"), 0);
  EXPECT_STREQ(host_long_text(4294967295u), "4294967295");
  EXPECT_STREQ(host_long_text(0), "0");

  EXPECT_STREQ(host_module_description("QUARNELL.MDF"), "Tarnvale Solitaire");
  EXPECT_STREQ(host_module_description("NONE.MDF"), "");

  using namespace std::chrono;
  host_.runtime().set_clock(sys_days{year{2024} / March / 1} + hours{13} + minutes{45} + seconds{31});
  EXPECT_EQ(host_today(), 1 | 3 << 5 | (2024 - 1980) << 9);
  EXPECT_EQ(host_now(), 15 | 45 << 5 | 13 << 11);
}

}  // namespace

// ---- damaged and missing files -------------------------------------------

namespace {

std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// An SQLite database of another program at path.
void foreign_database(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
}

}  // namespace

// A file that exists is the sysop's data: one that is empty, too short, of
// another kind or whose log is there without it stops start-up with the
// file named, and is left exactly as it was.
TEST(StoredFiles, DamagedOrForeignFilesStopStartUpAndAreKept) {
  struct Case {
    const char* name;
    const char* file;  // in the data directory
    std::function<void(const std::filesystem::path&)> make;
    const char* says;
  };
  const Case cases[] = {
      {"empty host.db", "host.db", [](const auto& p) { write_bytes(p, ""); }, "host.db: the file is empty"},
      {"short host.db", "host.db", [](const auto& p) { write_bytes(p, "SQLite format 3"); }, "host.db: damaged"},
      {"text as host.db", "host.db", [](const auto& p) { write_bytes(p, std::string(5000, 'x')); },
       "host.db: damaged or not a database"},
      {"foreign host.db", "host.db", foreign_database, "host.db: another program's database"},
      {"log without host.db", "host.db-wal", [](const auto& p) { write_bytes(p, std::string(4096, '\0')); },
       "host.db: missing, while its write-ahead log"},
      {"empty quarnell.dat", "quarnell.dat", [](const auto& p) { write_bytes(p, ""); },
       "quarnell.dat: an empty file where a data file was kept"},
      {"foreign quarnell.dat", "quarnell.dat", foreign_database, "quarnell.dat: not a data file of this host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path dir;
    {
      tv::RuntimeFixture fixture;  // the default files of a data directory
      dir = fixture.dir().string() + "-copy";
      std::filesystem::create_directories(dir);
      for (const char* name : {"quarnell.mcv", "QUARNELL.MDF"})
        std::filesystem::copy_file(fixture.dir() / name, dir / name);
    }
    c.make(dir / c.file);
    const std::string before = file_bytes(dir / c.file);
    host::RuntimeOptions options;
    options.data_dir = dir;
    options.channels = 1;
    try {
      host::Runtime runtime(options);
      runtime.start_module(_INIT__QUARNELL);
      ADD_FAILURE() << "started";
    } catch (const host::StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    EXPECT_TRUE(file_bytes(dir / c.file) == before) << "the file was changed";
    std::filesystem::remove_all(dir);
  }
}

// A data directory, or a host.db, the host cannot write stops start-up
// with the file named. The check runs as an unprivileged user (nobody) in
// a child process when the tests run as root, who may write anywhere.
TEST(StoredFiles, ADirectoryOrHostDbTheHostCannotWriteStopsStartUp) {
  struct Case {
    const char* name;
    mode_t directory_mode, database_mode;
    const char* says;
    mode_t log_mode = 0;  // of a host.db-wal beside it; 0: none
  };
  const Case cases[] = {
      {"read-only directory", 0555, 0666, "the host cannot write in this directory"},
      {"read-only host.db", 0777, 0444, "host.db: the host cannot write this file"},
      {"read-only host.db-wal", 0777, 0666, "host.db-wal: the host cannot write this file", 0444},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::path dir;
    {
      tv::RuntimeFixture fixture;
      fixture.start();  // a data directory with its host.db
      dir = fixture.dir().string() + "-unwritable";
      std::filesystem::create_directories(dir);
      for (const char* name : {"quarnell.mcv", "QUARNELL.MDF", "host.db"})
        std::filesystem::copy_file(fixture.dir() / name, dir / name);
    }
    if (c.log_mode) {
      write_bytes(dir / "host.db-wal", "");
      ASSERT_EQ(::chmod((dir / "host.db-wal").c_str(), c.log_mode), 0);
    }
    ASSERT_EQ(::chmod((dir / "host.db").c_str(), c.database_mode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.directory_mode), 0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(pipe_fds[0]);
      std::string said = "started";
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
        said = "could not become nobody";
      else {
        try {
          host::RuntimeOptions options;
          options.data_dir = dir;
          options.channels = 1;
          host::Runtime runtime(options);
        } catch (const std::exception& e) {
          said = e.what();
        }
      }
      [[maybe_unused]] ssize_t written = ::write(pipe_fds[1], said.data(), said.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string said;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_NE(said.find(dir.filename().string()), std::string::npos) << "the place is not named: " << said;
    ::chmod(dir.c_str(), 0755);
    std::filesystem::remove_all(dir);
  }
}

// A record that cannot be read is logged in the audit trail with its
// position; paying for a game that cannot be saved is refused once, and
// nothing is charged.
TEST(StoredFiles, AnUnreadableRecordIsAuditedAndItsGameNotCharged) {
  tv::RuntimeFixture host;
  host.set_option(6, "10");
  host.start();
  host.login(0, "ALICE");
  host.enter(0);
  host.runtime().hangup(0);
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((host.dir() / "host.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    ASSERT_EQ(sqlite3_exec(db, "UPDATE records_1 SET data = zeroblob(600) WHERE k1 = CAST('ALICE' AS BLOB)", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
  }
  host.login(0, "ALICE");
  host.enter(0);
  host.type(0, "P");
  const std::string shown = host.type(0, "Y");
  size_t errors = 0;
  for (size_t at = shown.find("Record update error"); at != std::string::npos;
       at = shown.find("Record update error", at + 1))
    ++errors;
  EXPECT_EQ(errors, 1u) << shown;
  EXPECT_EQ(host.runtime().find_account("ALICE")->credits, 1000);
  bool audited = false;
  for (const auto& entry : host.runtime().audit())
    audited = audited || entry.detail.find("quarnell.dat: damaged record at position") != std::string::npos;
  EXPECT_TRUE(audited);
}

// ---- group commit ------------------------------------------------------------

// With group commit the answer of a routine that changed stored data waits
// until the flusher has made its commit durable; output behind it waits
// too, and a routine that changed nothing answers at once.
TEST(GroupCommit, AnswersWaitForTheirFlushInOrder) {
  host::RuntimeOptions options;
  options.group_commit = true;
  tv::RuntimeFixture host(options);
  host.set_option(6, "10");
  host.start();
  host.login(0, "ALICE");
  host.runtime().flush_and_release();
  host.take(0);
  EXPECT_TRUE(host.enter(0).empty()) << "the first visit stores a record: its answer waits";
  host.runtime().flush_and_release();
  EXPECT_FALSE(host.take(0).empty());

  EXPECT_FALSE(host.type(0, "P").empty()) << "the pay question changes nothing and is answered at once";
  const uint64_t flushes = host.runtime().flushes();
  EXPECT_TRUE(host.type(0, "Y").empty()) << "the payment was answered before its flush";
  EXPECT_TRUE(host.runtime().output_held());
  host.runtime().deliver(-1, 0, "behind");  // a routine that changes nothing
  EXPECT_TRUE(host.take(0).empty()) << "output overtook a held answer";

  pollfd wake{host.runtime().durable_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&wake, 1, 5000), 1);
  host.runtime().release_durable_output();
  const std::string answer = host.take(0);
  EXPECT_GT(host.runtime().flushes(), flushes);
  EXPECT_FALSE(answer.empty());
  EXPECT_NE(answer.find("behind"), std::string::npos);
  EXPECT_LT(answer.find("\x1b"), answer.find("behind")) << "in order";
  EXPECT_FALSE(host.runtime().output_held());
}

// Each flush's time is taken once, for the host's flush-time histogram.
TEST(GroupCommit, EveryFlushHasItsTimeTakenOnce) {
  host::RuntimeOptions options;
  options.group_commit = true;
  tv::RuntimeFixture host(options);
  host::Runtime& rt = host.runtime();
  for (const char* id : {"ALICE", "BOB", "CAROL"}) {
    ASSERT_TRUE(rt.create_account(id, 100));
    rt.flush_and_release();
  }
  const std::vector<std::chrono::nanoseconds> times = rt.take_flush_times();
  EXPECT_GE(rt.flushes(), 3u);
  EXPECT_EQ(times.size(), rt.flushes());
  for (std::chrono::nanoseconds took : times) EXPECT_GT(took.count(), 0);
  EXPECT_TRUE(rt.take_flush_times().empty()) << "a time was handed out twice";
}

// Another process that opens host.db beside a running host (a door sharing
// the data directory, a sysop's tool) and closes again leaves the host's
// later commits in the one write-ahead log every process reads: the host
// still holds its locks on the file, so the closing process is not the last
// and neither checkpoints the log away nor deletes it.
TEST(GroupCommit, CommitsAfterAnotherProcessClosedHostDbAreSeenByOthers) {
  host::RuntimeOptions options;
  options.group_commit = true;
  tv::RuntimeFixture host(options);
  ASSERT_TRUE(host.runtime().create_account("ALICE", 100));
  const std::string db = (host.dir() / "host.db").string();
  auto accounts_elsewhere = [&] {
    const char* sql = "SELECT group_concat(user_id, ',') FROM (SELECT user_id FROM accounts ORDER BY user_id)";
    tv::ProgramRun run = tv::run_program({db, sql}, {}, std::chrono::seconds(20), "/usr/bin/sqlite3");
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out;
  };
  EXPECT_EQ(accounts_elsewhere(), "ALICE\n");
  ASSERT_TRUE(host.runtime().create_account("BOB", 100));
  host.runtime().flush_and_release();
  EXPECT_EQ(accounts_elsewhere(), "ALICE,BOB\n") << "a commit after the other process closed was lost";
  ASSERT_TRUE(host.runtime().delete_account("ALICE"));
  host.runtime().flush_and_release();
  EXPECT_EQ(accounts_elsewhere(), "BOB\n");
}

// The mail a caller sends, reads or deletes outside a routine is handed to
// the flusher like any other write of the host's own: made durable soon,
// not only when some later commit happens to be flushed.
TEST(GroupCommit, MailWrittenOutsideRoutinesIsFlushed) {
  host::RuntimeOptions options;
  options.group_commit = true;
  tv::RuntimeFixture host(options);
  host::Runtime& rt = host.runtime();
  ASSERT_TRUE(rt.create_account("ALICE", 100));
  ASSERT_TRUE(rt.create_account("BOB", 100));
  rt.flush_and_release();
  const std::vector<std::pair<const char*, std::function<bool()>>> writes = {
      {"send", [&] { return rt.send_mail("ALICE", "BOB", "Cards", "Your turn.") == host::MailResult::Sent; }},
      {"mark read", [&] { return rt.mark_mail_read("BOB", rt.mail_for("BOB").at(0).id); }},
      {"delete", [&] { return rt.delete_mail("BOB", rt.mail_for("BOB").at(0).id); }},
  };
  for (const auto& [what, write] : writes) {
    const uint64_t flushes = rt.flushes();
    ASSERT_TRUE(write()) << what;
    rt.flush_and_release();
    EXPECT_GT(rt.flushes(), flushes) << what << ": the write was never handed to the flusher";
  }
  EXPECT_TRUE(rt.mail_for("BOB").empty());
}

// One user-id is in the module on one line at a time; the second line is
// told, and gets in once the first has left.
TEST(OneGame, ASecondLineOfTheSameUserIsToldTheGameIsOpenElsewhere) {
  tv::RuntimeFixture host;
  host.start();
  host.login(0, "ALICE");
  host.login(1, "alice");
  EXPECT_FALSE(host.enter(0).empty());
  EXPECT_TRUE(host.in_module(0));
  EXPECT_NE(host.enter(1).find("Your game is open on another line."), std::string::npos);
  EXPECT_FALSE(host.in_module(1));
  host.runtime().hangup(0);
  host.enter(1);
  EXPECT_TRUE(host.in_module(1));
}
