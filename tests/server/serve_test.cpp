// serve_test.cpp - the telnet host: its settings file, the user-id rule, and
// the server itself driven in this process over loopback sockets (terminal
// detection, sign-up and login, paging, mail, time-outs, busy lines, a
// caller who stops reading, the nightly clean-up, stopping).
#include "callers/passwords.h"
#include "server/serve.h"
#include "transports/stream.h"
#include "host/text.h"
#include "server/settings.h"

#include "host/host.h"
#include "host/runtime.h"
#include "tests/support/runtime_fixture.h"
#include "tests/support/screen.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
namespace fs = std::filesystem;

// ---- settings ---------------------------------------------------------------

class SettingsTest : public ::testing::Test {
 protected:
  SettingsTest() {
    std::string pattern = (fs::temp_directory_path() / "tarnvale-settings-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~SettingsTest() override { fs::remove_all(dir_); }
  void write(const std::string& text) { std::ofstream(dir_ / server::SETTINGS_FILE_NAME) << text; }
  fs::path dir_;
};

TEST_F(SettingsTest, AMissingFileIsWrittenWithTheDefaults) {
  server::Settings s = server::load_settings(dir_);
  ASSERT_TRUE(fs::exists(dir_ / "tarnvale.toml"));
  EXPECT_EQ(s.listen, "127.0.0.1:2323");
  EXPECT_EQ(s.lines, 64);
  EXPECT_EQ(s.starting_credits, 1000);
  EXPECT_EQ(s.idle_timeout_minutes, 10);
  EXPECT_EQ(s.nightly_hour, 5);
  EXPECT_EQ(s.nightly_minute, 0);
  EXPECT_EQ(s.door_idle_timeout_minutes, 5);
  // The written file reads back as the same settings and names every key.
  std::ifstream in(dir_ / "tarnvale.toml");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  for (const char* key : {"listen", "lines", "starting_credits", "idle_timeout_minutes", "nightly_time",
                          "door_idle_timeout_minutes"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
}

TEST_F(SettingsTest, ValuesOfTheFileAreRead) {
  write("listen = \"0.0.0.0:23\"\nlines = 8\nstarting_credits = 0\nidle_timeout_minutes = 1\n"
        "nightly_time = \"23:59\"\ndoor_idle_timeout_minutes = 1440\n");
  server::Settings s = server::load_settings(dir_);
  EXPECT_EQ(s.listen, "0.0.0.0:23");
  EXPECT_EQ(s.lines, 8);
  EXPECT_EQ(s.starting_credits, 0);
  EXPECT_EQ(s.idle_timeout_minutes, 1);
  EXPECT_EQ(s.nightly_hour, 23);
  EXPECT_EQ(s.nightly_minute, 59);
  EXPECT_EQ(s.door_idle_timeout_minutes, 1440);
}

TEST_F(SettingsTest, ABadSettingIsAnErrorNamingIt) {
  struct Case {
    const char* text;
    const char* named;
  } cases[] = {
      {"lines = 0", "lines"},
      {"lines = 10001", "lines"},  // lines go up to 10,000
      {"lines = \"8\"", "lines"},
      {"lines = 8.5", "lines"},
      {"starting_credits = -1", "starting_credits"},
      {"idle_timeout_minutes = 0", "idle_timeout_minutes"},
      {"door_idle_timeout_minutes = 1441", "door_idle_timeout_minutes"},
      {"nightly_time = \"24:00\"", "nightly_time"},
      {"nightly_time = \"5:00\"", "nightly_time"},
      {"nightly_time = 05:00:00", "nightly_time"},  // a TOML time, not the text
      {"listen = \"127.0.0.1\"", "listen"},
      {"listen = \"127.0.0.1:65536\"", "listen"},
      {"listen = \"a b:23\"", "listen"},
      {"listn = \"127.0.0.1:23\"", "listn"},       // a misspelt key
      {"lines = ", "line 1"},                     // not TOML
  };
  for (const Case& c : cases) {
    write(c.text);
    try {
      server::load_settings(dir_);
      ADD_FAILURE() << c.text << ": no error";
    } catch (const server::SettingsError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.text << ": " << e.what();
      EXPECT_NE(std::string(e.what()).find("tarnvale.toml"), std::string::npos) << e.what();
    }
  }
}

TEST(ServeConfig, FlagsOverrideTheFile) {
  server::Settings s;
  s.listen = "0.0.0.0:23";
  s.lines = 8;
  std::string listen = "127.0.0.1:4000";
  int lines = 3;
  server::ServeConfig c = server::make_serve_config(s, &listen, &lines);
  EXPECT_EQ(c.listen.host, "127.0.0.1");
  EXPECT_EQ(c.listen.port, 4000);
  EXPECT_EQ(c.lines, 3);
  c = server::make_serve_config(s, nullptr, nullptr);
  EXPECT_EQ(c.listen.host, "0.0.0.0");
  EXPECT_EQ(c.lines, 8);
  std::string bad = "localhost";
  EXPECT_THROW(server::make_serve_config(s, &bad, nullptr), server::SettingsError);
  int none = 0;
  EXPECT_THROW(server::make_serve_config(s, nullptr, &none), server::SettingsError);
}

TEST(ServeScreen, PagedTextLosesControlsAndEscapes) {
  EXPECT_EQ(host::strip_controls("hi\x1b[2J\x07 there\x7f\r\n\x9b"), "hi[2J there\x9b");
  EXPECT_EQ(host::packed_date_text((44 << 9) | (3 << 5) | 14, (10 << 11) | (30 << 5)), "2024-03-14 10:30");
}

// ---- the server, in this process -------------------------------------------

// A loopback client that answers the host's cursor position requests as a
// terminal whose cursor is at `report` (and stays there, as on a UTF-8
// terminal, unless moves_on_probe).
class Client {
 public:
  struct Terminal {
    bool answers = true;          // answers ESC [ 6 n at all
    bool answers_probe = true;    // answers the second request too
    bool moves_on_probe = false;  // shows U+FEFF as three characters
    std::string telnet_reply;     // sent first (e.g. a terminal type)
  };

  Client(uint16_t port, Terminal terminal, int receive_buffer = 0) : terminal_(std::move(terminal)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    fcntl(fd_, F_SETFL, O_NONBLOCK);
    if (!terminal_.telnet_reply.empty()) send(terminal_.telnet_reply);
  }
  // The caller's end of a connection made otherwise (a socket pair).
  Client(int fd, Terminal terminal) : terminal_(std::move(terminal)), fd_(fd), connected_(true) {
    fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~Client() { ::close(fd_); }

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
  }
  void type(const std::string& line) { send(line + "\r\n"); }

  // Reads what has arrived and answers new cursor position requests.
  void poll() {
    if (!reading_) return;
    char buffer[8192];
    for (;;) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n > 0) {
        received_.append(buffer, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) closed_ = true;
      break;
    }
    for (size_t at; (at = received_.find("\x1b[6n", request_scan_)) != std::string::npos;) {
      request_scan_ = at + 4;
      ++requests_;
      if (!terminal_.answers || (requests_ > 1 && !terminal_.answers_probe)) continue;
      send(requests_ > 1 && terminal_.moves_on_probe ? "\x1b[5;4R" : "\x1b[5;1R");
    }
  }

  bool connected() const { return connected_; }
  bool closed() const { return closed_; }
  void stop_reading() { reading_ = false; }
  void hang_up() { ::shutdown(fd_, SHUT_RDWR); }
  const std::string& received() const { return received_; }
  // Output since the last found text; found moves past it.
  std::string_view unseen() const { return std::string_view(received_).substr(seen_); }
  bool find(std::string_view text) {
    size_t at = received_.find(text, seen_);
    if (at == std::string::npos) return false;
    seen_ = at + text.size();
    return true;
  }

 private:
  Terminal terminal_;
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
  bool reading_ = true;
  std::string received_;
  size_t seen_ = 0, request_scan_ = 0;
  int requests_ = 0;
};

class ServeTest : public ::testing::Test {
 protected:
  // A runtime with the module started, and a server on a free port.
  void start(server::ServeConfig config = {}) {
    host::RuntimeOptions options;
    options.channels = config.lines;
    host_ = std::make_unique<tvtest::RuntimeFixture>(options);
    if (clock_) host_->runtime().set_clock(*clock_);
    host_->start();
    config.listen = {"127.0.0.1", 0};
    config.negotiation_wait = 20ms;
    config.detect_wait = 300ms;
    config.close_wait = 500ms;
    config.clock = [this] { return std::chrono::steady_clock::now() + skew_; };
    config_ = config;
    server_ = std::make_unique<server::Server>(runtime(), config);
  }
  host::Runtime& runtime() { return host_->runtime(); }

  Client& connect(Client::Terminal terminal = {}, int receive_buffer = 0) {
    clients_.push_back(std::make_unique<Client>(server_->port(), std::move(terminal), receive_buffer));
    EXPECT_TRUE(clients_.back()->connected());
    return *clients_.back();
  }

  // Runs the server and reads every client until done() or 10 seconds.
  template <class Done>
  bool pump_until(Done done) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      server_->step(5ms);
      for (auto& c : clients_) c->poll();
      if (done()) return true;
    }
    return false;
  }
  bool wait_for(Client& c, std::string_view text) { return pump_until([&] { return c.find(text); }); }
  bool wait_closed(Client& c) { return pump_until([&] { return c.closed(); }); }

  void add_account(const std::string& id, const std::string& password) {
    ASSERT_TRUE(runtime().create_account(id, 500));
    ASSERT_TRUE(callers::set_password(runtime(), id, password));
  }
  // Logs in and waits for the host menu.
  void log_in(Client& c, const std::string& id, const std::string& password) {
    ASSERT_TRUE(wait_for(c, "User-id: ")) << c.received();
    c.type(id);
    ASSERT_TRUE(wait_for(c, "Password: ")) << testing::PrintToString(c.received());
    c.type(password);
    ASSERT_TRUE(wait_for(c, "Your choice: ")) << c.unseen();
  }

  std::optional<std::chrono::sys_seconds> clock_;
  std::chrono::steady_clock::duration skew_{};
  std::unique_ptr<tvtest::RuntimeFixture> host_;
  server::ServeConfig config_;
  std::unique_ptr<server::Server> server_;
  std::vector<std::unique_ptr<Client>> clients_;
};

std::chrono::sys_seconds local_time(int y, unsigned m, unsigned d, int hour, int minute, int second = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hour) + minutes(minute) + seconds(second);
}

TEST_F(ServeTest, SignUpStoresOnlyAHashAndTheNewAccountCanLogInAgain) {
  server::ServeConfig config;
  config.starting_credits = 777;
  start(config);
  Client& c = connect();
  ASSERT_TRUE(wait_for(c, "User-id: "));
  c.type("new");
  ASSERT_TRUE(wait_for(c, "New user-id: "));
  c.type("Alice Smith");
  ASSERT_TRUE(wait_for(c, "Choose a password"));
  c.type("short");  // against the rule: counts as a failed try
  ASSERT_TRUE(wait_for(c, "A password must be"));
  c.type("correct horse");
  ASSERT_TRUE(wait_for(c, "The same password again: "));
  c.type("correct horse");
  ASSERT_TRUE(wait_for(c, "Your choice: ")) << c.unseen();
  EXPECT_EQ(c.received().find("correct horse"), std::string::npos) << "the password was echoed";
  EXPECT_NE(c.received().find("777 credits"), std::string::npos);

  std::optional<host::Account> account = runtime().find_account("alice smith");
  ASSERT_TRUE(account);
  EXPECT_EQ(account->user_id, "Alice Smith");
  EXPECT_EQ(account->credits, 777);
  std::optional<std::string> hash = runtime().password_hash("Alice Smith");
  ASSERT_TRUE(hash);
  EXPECT_EQ(hash->rfind("$argon2id$", 0), 0u) << *hash;
  EXPECT_EQ(hash->find("correct horse"), std::string::npos);
  EXPECT_TRUE(runtime().connected(0));

  c.type("g");
  ASSERT_TRUE(wait_for(c, "Goodbye"));
  ASSERT_TRUE(wait_closed(c));
  EXPECT_FALSE(runtime().connected(0));

  // In another case, the same account; a second sign-up of it is refused.
  Client& again = connect();
  log_in(again, "ALICE SMITH", "correct horse");
  EXPECT_NE(again.received().find("Alice Smith on line 0"), std::string::npos);
  Client& other = connect();
  ASSERT_TRUE(wait_for(other, "User-id: "));
  other.type("NEW");
  ASSERT_TRUE(wait_for(other, "New user-id: "));
  for (const char* taken : {"alice SMITH", "New"}) {
    other.type(taken);
    EXPECT_TRUE(wait_for(other, "That user-id is taken")) << taken;
  }
  other.type("9lives");
  EXPECT_TRUE(wait_for(other, "A user-id must begin with a letter"));
  other.type("");
  EXPECT_TRUE(wait_for(other, "User-id: "));  // back at the welcome
  // The one already on cannot log in twice.
  other.type("alice smith");
  ASSERT_TRUE(wait_for(other, "Password: "));
  other.type("correct horse");
  EXPECT_TRUE(wait_for(other, "Alice Smith is on line 0 now."));
}

// The sign-up dialogue applies the user-id rule; blanks around what is typed
// are not part of the user-id.
TEST_F(ServeTest, SignUpAppliesTheUserIdRule) {
  start();
  struct Case {
    std::string typed;
    const char* answer;  // the start of the reply
  } cases[] = {
      {"Al", "A user-id must be 3 to 29 characters long"},
      {std::string(30, 'z'), "A user-id must be 3 to 29 characters long"},
      {"2R2D", "A user-id must begin with a letter"},
      {"Mary  Ann", "A user-id must not hold two blanks in a row"},
      {"Bob_1", "A user-id may hold only letters, digits and single blanks"},
      {"Zo\xC3\xAB", "A user-id may hold only letters, digits and single blanks"},  // ë, typed in UTF-8
      {"Bob", "Choose a password"},
      {std::string(29, 'z'), "Choose a password"},
      {"  Mary Ann ", "Choose a password"},
      {"R2 D2 x9", "Choose a password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    Client& client = connect();
    ASSERT_TRUE(wait_for(client, "User-id: "));
    client.type("new");
    ASSERT_TRUE(wait_for(client, "New user-id: "));
    client.type(c.typed);
    EXPECT_TRUE(wait_for(client, c.answer)) << client.unseen();
  }
}

TEST_F(ServeTest, ThreeFailedTriesEndTheCall) {
  start();
  add_account("Bob", "right password");
  Client& c = connect();
  ASSERT_TRUE(wait_for(c, "User-id: "));
  for (int i = 0; i < 3; ++i) {
    c.type(i == 1 ? "Nobody" : "Bob");  // an unknown user-id is a failed try as well
    ASSERT_TRUE(wait_for(c, "Password: "));
    c.type("wrong password");
    ASSERT_TRUE(wait_for(c, "Wrong user-id or password."));
  }
  EXPECT_TRUE(wait_for(c, "Too many failed tries."));
  EXPECT_TRUE(wait_closed(c));
  EXPECT_FALSE(runtime().connected(0));
  EXPECT_EQ(server_->lines_in_use(), 0u);
}

// Passwords are hashed and checked off the loop thread: while one caller's
// check waits (held in the worker), another caller is answered, and what the
// first typed meanwhile is handled once the check is done.
TEST_F(ServeTest, ACallerIsAnsweredWhileAnotherCallersPasswordIsChecked) {
  start();
  add_account("Ada", "ada's password");
  add_account("Ben", "ben's password");
  Client& ben = connect();
  log_in(ben, "Ben", "ben's password");
  Client& ada = connect();
  ASSERT_TRUE(wait_for(ada, "User-id: "));
  ada.type("Ada");
  ASSERT_TRUE(wait_for(ada, "Password: "));

  server_->passwords()->hold();
  ada.type("ada's password");
  ada.type("w");  // typed ahead, before the menu is shown
  ASSERT_TRUE(pump_until([&] { return server_->passwords()->jobs_waiting() == 1; }));
  ben.type("w");
  ASSERT_TRUE(wait_for(ben, "Callers online"));
  ASSERT_TRUE(wait_for(ben, "Enter for the menu"));
  EXPECT_EQ(ben.received().find("Ada"), std::string::npos) << "Ada was on before her password was checked";
  // Ada has seen nothing since her password but its line end.
  EXPECT_EQ(ada.unseen().find("Your choice"), std::string::npos);
  EXPECT_EQ(ada.unseen().find("Wrong"), std::string::npos);
  EXPECT_LT(server_->line_of("Ada"), 0);

  server_->passwords()->release();
  ASSERT_TRUE(wait_for(ada, "Your choice: ")) << ada.unseen();
  EXPECT_TRUE(wait_for(ada, "Callers online")) << ada.unseen();
  EXPECT_EQ(server_->line_of("Ada"), 1);
}

// A result whose caller hung up is dropped, even when a new caller is on the
// same line by then and waits for a check of their own.
TEST_F(ServeTest, APasswordResultOutlivingItsCallerIsDropped) {
  server::ServeConfig config;
  config.lines = 1;
  config.password_threads = 1;  // the results come in the order asked
  start(config);
  add_account("Cat", "cat's password");
  server_->passwords()->hold();

  Client& gone = connect();
  ASSERT_TRUE(wait_for(gone, "User-id: "));
  gone.type("Cat");
  ASSERT_TRUE(wait_for(gone, "Password: "));
  gone.type("cat's password");
  ASSERT_TRUE(pump_until([&] { return server_->passwords()->jobs_waiting() == 1; }));
  gone.hang_up();
  ASSERT_TRUE(pump_until([&] { return server_->lines_in_use() == 0; }));

  Client& next = connect();
  ASSERT_TRUE(wait_for(next, "User-id: "));
  next.type("Cat");
  ASSERT_TRUE(wait_for(next, "Password: "));
  next.type("not cat's password");
  ASSERT_TRUE(pump_until([&] { return server_->passwords()->jobs_waiting() == 2; }));
  server_->passwords()->release();
  ASSERT_TRUE(wait_for(next, "Wrong user-id or password.")) << next.unseen();
  EXPECT_FALSE(runtime().connected(0));
  EXPECT_LT(server_->line_of("Cat"), 0);
  log_in(next, "Cat", "cat's password");
  EXPECT_EQ(server_->line_of("Cat"), 0);
}

// A caller whose reading is paused (a full hold of type-ahead while the
// password is checked) and who hangs up is noticed at once: the line is
// freed without waiting for the check, and the loop does not spin on it.
TEST_F(ServeTest, ACallerWhoHangsUpWhileReadingIsPausedIsLetGo) {
  start();
  add_account("Dee", "dee's password");
  server_->passwords()->hold();
  Client& gone = connect();
  ASSERT_TRUE(wait_for(gone, "User-id: "));
  gone.type("Dee");
  ASSERT_TRUE(wait_for(gone, "Password: "));
  gone.type("dee's password");
  ASSERT_TRUE(pump_until([&] { return server_->passwords()->jobs_waiting() == 1; }));
  const std::string typed_ahead(100, 'w');
  for (int i = 0; i < 400; ++i) gone.type(typed_ahead);
  gone.hang_up();
  EXPECT_TRUE(pump_until([&] { return server_->lines_in_use() == 0; }));
  server_->passwords()->release();
}

// The account is made when its hash is ready: of two callers signing up the
// same user-id at once, one gets it and the other is asked for another.
TEST_F(ServeTest, OfTwoSignUpsOfOneUserIdAtOnceOneGetsIt) {
  start();
  server_->passwords()->hold();
  Client& first = connect();
  Client& second = connect();
  for (Client* c : {&first, &second}) {
    ASSERT_TRUE(wait_for(*c, "User-id: "));
    c->type("new");
    ASSERT_TRUE(wait_for(*c, "New user-id: "));
    c->type("Zed");
    ASSERT_TRUE(wait_for(*c, "Choose a password"));
    c->type(c == &first ? "first secret" : "second secret");
    ASSERT_TRUE(wait_for(*c, "The same password again: "));
    c->type(c == &first ? "first secret" : "second secret");
  }
  ASSERT_TRUE(pump_until([&] { return server_->passwords()->jobs_waiting() == 2; }));
  EXPECT_FALSE(runtime().find_account("Zed")) << "made before its hash";
  server_->passwords()->release();

  ASSERT_TRUE(pump_until([&] { return server_->line_of("Zed") >= 0; }));
  Client& winner = server_->line_of("Zed") == 0 ? first : second;
  Client& loser = &winner == &first ? second : first;
  EXPECT_TRUE(wait_for(winner, "Your choice: "));
  EXPECT_TRUE(wait_for(loser, "That user-id was taken just now"));
  EXPECT_TRUE(wait_for(loser, "New user-id: "));
  std::optional<std::string> hash = runtime().password_hash("Zed");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(callers::verify_password(*hash, &winner == &first ? "first secret" : "second secret"));
}

// What the detection makes of a terminal's answers.
TEST_F(ServeTest, DetectionSetsAnsiGraphicsAndEncoding) {
  start();
  struct Case {
    const char* what;
    Client::Terminal terminal;
    bool ansi;
    bool utf8;
  } cases[] = {
      {"UTF-8 ANSI terminal", {}, true, true},
      {"code page 437 ANSI terminal", {.moves_on_probe = true, .telnet_reply = ""}, true, false},
      {"plain terminal", {.answers = false, .telnet_reply = ""}, false, false},
      // No answer to the probe: the terminal type decides.
      {"xterm without a probe answer",
       {.answers_probe = false, .telnet_reply = "\xFF\xFB\x18\xFF\xFA\x18\x00xterm-256color\xFF\xF0"s}, true, true},
      {"ansi without a probe answer",
       {.answers_probe = false, .telnet_reply = "\xFF\xFB\x18\xFF\xFA\x18\x00" "ANSI\xFF\xF0"s}, true, false},
  };
  char account = 'a';
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // An account of its own each time: a choice made with T is kept for the
    // account's next calls.
    const std::string id = std::string("Carol") + account++;
    add_account(id, "carol's password");
    Client& c = connect(k.terminal);
    log_in(c, id, "carol's password");
    const AccountRecord& record = runtime().account_record(0);
    EXPECT_EQ((record.ansi_flags & ACCOUNT_ANSI) != 0, k.ansi);
    EXPECT_EQ(record.graphics, k.ansi ? 1 : 0);
    EXPECT_EQ(c.received().find("\x1b[2J") != std::string::npos, k.ansi);
    c.type("t");
    ASSERT_TRUE(wait_for(c, "Character encoding"));
    ASSERT_TRUE(wait_for(c, "\n"));
    std::string_view encoding_line = c.received();
    EXPECT_NE(encoding_line.find(k.utf8 ? "UTF-8" : "code page 437"), std::string::npos);
    // The caller changes the settings; the account record follows.
    c.type("a");
    ASSERT_TRUE(wait_for(c, "Character encoding"));
    EXPECT_EQ((runtime().account_record(0).ansi_flags & ACCOUNT_ANSI) != 0, !k.ansi);
    c.type("g");
    ASSERT_TRUE(wait_for(c, "Character encoding"));
    EXPECT_EQ(runtime().account_record(0).graphics, k.ansi ? 0 : 1);
    c.type("e");
    ASSERT_TRUE(wait_for(c, k.utf8 ? "code page 437" : "UTF-8"));
    c.type("q");
    ASSERT_TRUE(wait_for(c, "Your choice: "));
    c.type("g");
    ASSERT_TRUE(wait_closed(c));
  }
}

TEST_F(ServeTest, APageReachesACallerAtTheHostWithoutControls) {
  start();
  add_account("Dora", "dora's password");
  add_account("Eve", "eve's password");
  Client& dora = connect();
  log_in(dora, "Dora", "dora's password");
  Client& eve = connect();
  log_in(eve, "Eve", "eve's password");

  dora.type("w");
  ASSERT_TRUE(wait_for(dora, "Callers online"));
  ASSERT_TRUE(wait_for(dora, "Enter for the menu"));
  EXPECT_NE(dora.received().find("   1  Eve"), std::string::npos);
  dora.type("");
  ASSERT_TRUE(wait_for(dora, "Your choice: "));

  dora.type("s");
  ASSERT_TRUE(wait_for(dora, "Page whom"));
  dora.type("Nobody");
  ASSERT_TRUE(wait_for(dora, "No caller Nobody is on now."));
  dora.type("s");
  ASSERT_TRUE(wait_for(dora, "Page whom"));
  dora.type("eve");
  ASSERT_TRUE(wait_for(dora, "Your page to Eve: "));
  dora.type("hi \x1b[2J\x1b]0;owned\x07there\x01!");
  ASSERT_TRUE(wait_for(dora, "Your page went to Eve."));
  ASSERT_TRUE(wait_for(eve, "Page from Dora: "));
  ASSERT_TRUE(wait_for(eve, "Your choice: "));  // Eve's prompt again
  std::string page(eve.received().substr(eve.received().rfind("Page from")));
  EXPECT_EQ(page.find('\x1b', 0), page.find("\x1b[0;1;33;40mYour choice: ")) << page;
  EXPECT_NE(page.find("Page from Dora: hi 0;ownedthere!\r\n"), std::string::npos) << page;
}

TEST_F(ServeTest, MailIsShownWithSenderTopicAndDate) {
  clock_ = local_time(2024, 3, 14, 10, 30);
  start();
  add_account("Finn", "finn's password");
  runtime().run_routine(-1, [] {
    std::vector<char> record(sizeof(MailRecord) + 64);
    auto* mail = reinterpret_cast<MailRecord*>(record.data());
    host_copy_limited(mail->to, "Finn", sizeof mail->to);
    host_copy_limited(mail->from, "The Tarnvale", sizeof mail->from);
    host_copy_limited(mail->topic, "Your award", sizeof mail->topic);
    mail->date = host_today();
    mail->time = host_now();
    std::strcpy(record.data() + MAIL_TEXT_OFFSET, "You won 50 credits.\rWell played!");
    mail_send(record.data(), 0, 0);
  });
  ASSERT_EQ(runtime().mail_for("Finn").size(), 1u);
  Client& c = connect();
  log_in(c, "Finn", "finn's password");
  EXPECT_NE(c.received().find("Read mail (1)"), std::string::npos);
  c.type("m");
  ASSERT_TRUE(wait_for(c, "Enter for the menu"));
  std::string shown = c.received().substr(c.received().rfind("Message 1 of 1"));
  for (const char* want : {"From:  The Tarnvale", "Topic: Your award", "Date:  2024-03-14 10:30",
                           "You won 50 credits.\r\n", "Well played!"}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << " in " << shown;
  }
  c.type("");
  EXPECT_TRUE(wait_for(c, "Your choice: "));
}

TEST_F(ServeTest, AnIdleCallerIsHungUpAndTheGameSaved) {
  start();
  add_account("Gus", "gus's password");
  Client& c = connect();
  log_in(c, "Gus", "gus's password");
  c.type("p");  // into Tarnvale, then a paid game
  ASSERT_TRUE(wait_for(c, "(? for the menu)"));
  c.type("p");
  ASSERT_TRUE(wait_for(c, "A new game costs 10 credits"));
  c.type("y");
  ASSERT_TRUE(wait_for(c, "Your choice (? for help)"));

  skew_ = 9min + 59s;
  auto until = std::chrono::steady_clock::now() + 100ms;
  pump_until([&] { return std::chrono::steady_clock::now() > until; });
  EXPECT_TRUE(runtime().connected(0)) << "hung up before the idle time-out";
  skew_ = 10min;
  EXPECT_TRUE(wait_for(c, "idle too long"));
  EXPECT_TRUE(wait_closed(c));
  EXPECT_FALSE(runtime().connected(0));

  // The hang-up saved the paid game: P goes on with it without a question.
  skew_ = {};
  Client& back = connect();
  log_in(back, "Gus", "gus's password");
  back.type("p");
  ASSERT_TRUE(wait_for(back, "(? for the menu)"));
  back.type("p");
  ASSERT_TRUE(wait_for(back, "Your choice (? for help)"));
  EXPECT_EQ(back.received().find("A new game costs"), std::string::npos);
  EXPECT_EQ(runtime().find_account("Gus")->credits, 490);
}

TEST_F(ServeTest, ACallerBeyondTheLastLineIsTurnedAway) {
  server::ServeConfig config;
  config.lines = 1;
  start(config);
  Client& first = connect();
  ASSERT_TRUE(wait_for(first, "User-id: "));
  Client& second = connect();
  EXPECT_TRUE(wait_for(second, "All lines are busy"));
  EXPECT_TRUE(wait_closed(second));
  EXPECT_FALSE(first.closed());
}

TEST_F(ServeTest, ACallerWhoStopsReadingIsHungUpAndOthersGoOn) {
  server::ServeConfig config;
  config.max_pending_output = 16 * 1024;
  start(config);
  add_account("Hal", "hal's password");
  add_account("Ivy", "ivy's password");
  Client& hal = connect({}, 4096);
  log_in(hal, "Hal", "hal's password");
  hal.stop_reading();
  Client& ivy = connect();
  // Hal asks for screen after screen and reads none of them.
  bool gone = pump_until([&] {
    hal.send("w\r\n");
    return !runtime().connected(0);
  });
  EXPECT_TRUE(gone);
  log_in(ivy, "Ivy", "ivy's password");
  EXPECT_EQ(server_->lines_in_use(), 1u);
}

// Noise from callers, before and after login, leaves the host serving.
TEST_F(ServeTest, RandomBytesFromCallersLeaveTheHostServing) {
  start();
  add_account("Lee", "lee's password");
  std::mt19937 random(7);
  auto noise = [&](size_t size) {
    std::string bytes(size, '\0');
    for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
    return bytes;
  };
  Client& early = connect();  // noise while the terminal is detected
  early.send(noise(20000));
  Client& menu = connect();
  log_in(menu, "Lee", "lee's password");
  for (int i = 0; i < 10; ++i) {  // noise at the host menu and wherever it leads
    menu.send(noise(2000));
    pump_until([&] { return menu.closed() || !menu.unseen().empty(); });
    menu.find(menu.unseen());
  }
  Client& late = connect();
  ASSERT_TRUE(wait_for(late, "User-id: "));
  late.send(noise(20000) + "\r");
  pump_until([&] { return late.closed() || late.find("User-id: "); });

  menu.hang_up();  // wherever the noise took it, even into a game
  ASSERT_TRUE(pump_until([&] { return server_->line_of("Lee") < 0; }));
  Client& next = connect();
  ASSERT_TRUE(wait_for(next, "User-id: "));
  next.type("Lee");
  ASSERT_TRUE(wait_for(next, "Password: "));
  next.type("lee's password");
  EXPECT_TRUE(wait_for(next, "Your choice: ")) << next.unseen();
}

TEST_F(ServeTest, TheNightlyCleanUpHangsUpEveryoneAndRestartsTheModule) {
  clock_ = local_time(2024, 3, 14, 4, 59, 50);
  start();
  add_account("Jay", "jay's password");
  Client& c = connect();
  log_in(c, "Jay", "jay's password");
  c.type("p");
  ASSERT_TRUE(pump_until([&] { return runtime().in_module(0); }));
  EXPECT_FALSE(fs::exists(host_->dir() / "QUARNELL.TXT"));

  runtime().set_clock(local_time(2024, 3, 14, 5, 0, 0));
  ASSERT_TRUE(wait_for(c, "nightly clean-up"));
  EXPECT_TRUE(wait_closed(c));
  EXPECT_FALSE(runtime().connected(0));
  EXPECT_TRUE(fs::exists(host_->dir() / "QUARNELL.TXT")) << "the nightly routine did not run";
  EXPECT_TRUE(runtime().module_loaded());

  // Callers are taken again, and the game is there for them.
  runtime().set_clock(local_time(2024, 3, 14, 5, 1, 0));
  Client& next = connect();
  log_in(next, "Jay", "jay's password");
  next.type("p");
  EXPECT_TRUE(pump_until([&] { return runtime().in_module(0); }));
  // It runs once a day, not again at the next step.
  server_->step(5ms);
  EXPECT_TRUE(runtime().in_module(0));
}

TEST_F(ServeTest, StoppingHangsUpEveryCaller) {
  start();
  add_account("Kim", "kim's password");
  Client& c = connect();
  log_in(c, "Kim", "kim's password");
  server_->request_stop();
  server_->run();  // sees the stop at once, hangs up, lets the farewell out
  EXPECT_FALSE(runtime().connected(0));
  c.poll();
  EXPECT_TRUE(c.find("going down"));
  EXPECT_EQ(server_->lines_in_use(), 0u);
}


// A transport that logged the caller in itself (as SSH does): the host's
// login is skipped, or sign-up begins for the user-id "new".
TEST_F(ServeTest, ATransportsOwnLoginGoesStraightToTheMenuOrToSignUp) {
  start();
  add_account("Uma", "uma's password");
  auto call_as = [&](const std::string& user) -> Client& {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair), 0);
    transports::StreamTransport::Options options;
    options.input_fd = options.output_fd = pair[0];
    options.owned = transports::UniqueFd(pair[0]);
    options.peer = "test";
    options.traits.kind = "test";
    options.traits.authenticated_user = user;
    EXPECT_TRUE(server_->take_call(std::make_unique<transports::StreamTransport>(server_->loop(), std::move(options))));
    clients_.push_back(std::make_unique<Client>(pair[1], Client::Terminal{}));
    return *clients_.back();
  };
  Client& uma = call_as("Uma");
  ASSERT_TRUE(wait_for(uma, "Your choice: ")) << uma.received();
  EXPECT_EQ(uma.received().find("User-id: "), std::string::npos);
  EXPECT_EQ(server_->line_of("uma"), 0);
  EXPECT_NE(uma.received().find("\x1b[2J"), std::string::npos) << "the terminal was detected";

  Client& fresh = call_as("new");
  ASSERT_TRUE(wait_for(fresh, "New user-id: ")) << fresh.received();
  fresh.type("Vic");
  ASSERT_TRUE(wait_for(fresh, "Choose a password"));
}

// ---- pages, on a terminal emulator ------------------------------------------

// A caller at Tarnvale's board, on a code page 437 ANSI or a plain terminal.
class PageTest : public ServeTest {
 protected:
  Client& playing(const std::string& id, bool ansi) {
    add_account(id, id + "'s password");
    Client::Terminal terminal;
    terminal.moves_on_probe = true;  // code page 437, as the test screen shows it
    terminal.answers = ansi;
    Client& c = connect(terminal);
    log_in(c, id, id + "'s password");
    c.type("p");
    EXPECT_TRUE(wait_for(c, "(? for the menu)"));
    c.type("p");
    EXPECT_TRUE(wait_for(c, "A new game costs"));
    c.type("y");
    EXPECT_TRUE(wait_for(c, "Your choice (? for help)"));
    settle(c);
    return c;
  }
  // Waits until nothing more arrives for a moment.
  void settle(Client& c) {
    size_t size = c.received().size();
    auto quiet_since = std::chrono::steady_clock::now();
    pump_until([&] {
      if (c.received().size() != size) {
        size = c.received().size();
        quiet_since = std::chrono::steady_clock::now();
      }
      return std::chrono::steady_clock::now() - quiet_since > 150ms;
    });
  }
  void page(Client& from, const std::string& to, const std::string& text) {
    from.type("s");
    ASSERT_TRUE(wait_for(from, "Page whom"));
    from.type(to);
    ASSERT_TRUE(wait_for(from, "Your page to"));
    from.type(text);
    ASSERT_TRUE(wait_for(from, "Your page went to"));
  }
  // The bytes of the board's screen from its first clear on (the telnet
  // negotiation before it is no screen output).
  static std::string_view screen_bytes(const Client& c, size_t from = 0) {
    std::string_view all = c.received();
    return all.substr(std::max(from, std::min(all.find("\x1b[2J"), all.size())));
  }
};

TEST_F(PageTest, APageDuringPlayLeavesTheBoardAndTheTypingWhereTheyWere) {
  start();
  Client& pat = playing("Pat", true);
  add_account("Sam", "Sam's password");
  Client& sam = connect();
  log_in(sam, "Sam", "Sam's password");

  // What Pat's terminal shows, and what it would show without the page.
  tv::Screen shown, unpaged;
  const size_t before_page = pat.received().size();
  shown.feed(screen_bytes(pat));
  unpaged.feed(screen_bytes(pat));
  const int prompt_row = shown.cursor_row(), prompt_column = shown.cursor_column();

  page(sam, "pat", "hello there");
  ASSERT_TRUE(wait_for(pat, "Page from Sam: hello there"));
  settle(pat);
  const size_t after_page = pat.received().size();
  shown.feed(std::string_view(pat.received()).substr(before_page));
  EXPECT_NE(shown.dump(18, 21).find("Page from Sam: hello there"), std::string::npos) << shown.dump();
  // The cursor went back to Pat's prompt: what Pat types goes on there.
  EXPECT_EQ(shown.cursor_row(), prompt_row) << shown.dump();
  EXPECT_EQ(shown.cursor_column(), prompt_column) << shown.dump();
  pat.send("3");
  settle(pat);
  shown.feed(std::string_view(pat.received()).substr(after_page));
  EXPECT_EQ(shown.cell(prompt_row, prompt_column), U'3') << shown.dump();

  // After the next command the screen is what it would be had the page
  // never come: the board's cells under the page show the board again.
  const size_t typed = pat.received().size();
  pat.send(" T\r\n");
  settle(pat);
  shown.feed(std::string_view(pat.received()).substr(typed));
  unpaged.feed(std::string_view(pat.received()).substr(after_page));
  std::string where;
  EXPECT_TRUE(tv::same_rows(shown, unpaged, 1, tv::Screen::ROWS, &where)) << where << "\n" << shown.dump();
  EXPECT_EQ(shown.dump().find("Page from"), std::string::npos) << shown.dump();
}

TEST_F(PageTest, APlainCallerGetsThePageWithoutEscapesAndThePromptAgain) {
  start();
  Client& pat = playing("Pia", false);
  add_account("Sam", "Sam's password");
  Client& sam = connect();
  log_in(sam, "Sam", "Sam's password");
  pat.send("3");  // typed, not yet sent
  settle(pat);
  const size_t before_page = pat.received().size();
  page(sam, "pia", "hello there");
  ASSERT_TRUE(wait_for(pat, "Page from Sam: hello there"));
  settle(pat);
  const std::string got = pat.received().substr(before_page);
  EXPECT_EQ(got.find('\x1b'), std::string::npos) << testing::PrintToString(got);
  // A line of its own, then the module's prompt and the typed part again.
  EXPECT_NE(got.find("\r\nPage from Sam: hello there\r\n"), std::string::npos) << testing::PrintToString(got);
  EXPECT_NE(got.find("Your choice (? for help): 3"), std::string::npos) << testing::PrintToString(got);
}

TEST_F(PageTest, APageAtAMenuShowsThePromptAndTheTypedPartAgain) {
  start();
  add_account("Mel", "Mel's password");
  add_account("Sam", "Sam's password");
  Client::Terminal cp437;
  cp437.moves_on_probe = true;
  Client& mel = connect(cp437);
  log_in(mel, "Mel", "Mel's password");
  Client& sam = connect();
  log_in(sam, "Sam", "Sam's password");

  struct Case {
    const char* where;
    const char* prompt;
  } cases[] = {{"the host's menu", "Your choice: "}, {"Tarnvale's menu", "Your choice (? for the menu): "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where);
    if (std::string_view(c.where) == "Tarnvale's menu") {
      mel.type("p");
      ASSERT_TRUE(wait_for(mel, c.prompt));
    }
    mel.send("wx");  // typed, not yet sent
    settle(mel);
    tv::Screen shown;
    page(sam, "mel", std::string("hi at ") + c.where);
    ASSERT_TRUE(wait_for(mel, std::string("Page from Sam: hi at ") + c.where));
    settle(mel);
    shown.feed(screen_bytes(mel, mel.received().rfind("\x1b[2J")));
    const int row = shown.cursor_row();
    EXPECT_NE(shown.row_text(row - 1).find(std::string("Page from Sam: hi at ") + c.where), std::string::npos)
        << shown.dump();
    EXPECT_EQ(shown.row_text(row).rfind(std::string(c.prompt) + "wx", 0), 0u) << shown.dump();
    mel.send("\b\b\r\n");  // the line is taken back; Enter alone
    settle(mel);
  }
}

TEST_F(ServeTest, ATerminalChoiceIsKeptForTheNextCall) {
  start();
  add_account("Tess", "tess's password");
  Client& first = connect();  // an ANSI UTF-8 terminal
  log_in(first, "Tess", "tess's password");
  first.type("t");
  ASSERT_TRUE(wait_for(first, "Character encoding"));
  first.type("a");  // ANSI off
  ASSERT_TRUE(wait_for(first, "Character encoding"));
  first.type("e");  // code page 437
  ASSERT_TRUE(wait_for(first, "code page 437"));
  first.type("q");
  ASSERT_TRUE(wait_for(first, "Your choice: "));
  first.type("g");
  ASSERT_TRUE(wait_closed(first));

  // The same terminal calls again: detection finds ANSI and UTF-8, the
  // account's choice wins once Tess is logged in.
  Client& again = connect();
  log_in(again, "Tess", "tess's password");
  EXPECT_EQ(runtime().account_record(0).ansi_flags & ACCOUNT_ANSI, 0);
  const std::string after_login = again.received().substr(again.received().rfind("Tarnvale host"));
  EXPECT_EQ(after_login.find('\x1b'), std::string::npos) << testing::PrintToString(after_login);
  again.type("t");
  ASSERT_TRUE(wait_for(again, "Character encoding"));
  ASSERT_TRUE(wait_for(again, "code page 437"));
}

}  // namespace
