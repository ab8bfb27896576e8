// serve_test.cpp - the telnet host: its settings file, the user-id rule, and
// the server itself driven in this process over loopback sockets (terminal
// detection, sign-up and login, paging, mail, time-outs, busy lines, a
// caller who stops reading, the nightly clean-up, stopping).
#include "server/serve.h"
#include "callers/passwords.h"
#include "server/settings.h"
#include "text/common.h"
#include "transports/stream.h"

#include "host/host.h"
#include "host/runtime.h"
#include "loadgen/loopback.h"
#include "testkit/layout.h"
#include "testkit/runtime_fixture.h"
#include "testkit/screen.h"
#include "testkit/temp_dir.h"
#include "tests/support/records.h"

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
  void write(const std::string& text) { std::ofstream(dir_ / server::SETTINGS_FILE_NAME) << text; }
  tv::TempDir temp_{"tarnvale-settings"};
  const fs::path dir_ = temp_.path();
};

TEST_F(SettingsTest, AMissingFileIsWrittenWithTheDefaults) {
  server::Settings s = server::load_settings(dir_);
  ASSERT_TRUE(fs::exists(dir_ / "tarnvale.toml"));
  EXPECT_EQ(s.listen, "127.0.0.1:2323");
  EXPECT_EQ(s.ssh_listen, "");  // SSH is off until the sysop gives an address
  EXPECT_EQ(s.lines, 64);
  EXPECT_EQ(s.starting_credits, 1000);
  EXPECT_EQ(s.idle_timeout_minutes, 10);
  EXPECT_EQ(s.nightly_hour, 5);
  EXPECT_EQ(s.nightly_minute, 0);
  EXPECT_EQ(s.door_idle_timeout_minutes, 5);
  EXPECT_EQ(s.login_deadline_seconds, 120);
  EXPECT_EQ(s.connections_per_address, 4);
  EXPECT_EQ(s.signups_per_address_per_hour, 3);
  EXPECT_TRUE(s.screen_optimiser);
  EXPECT_EQ(s.idle_warning_seconds, 60);
  EXPECT_EQ(s.page_rate_per_minute, 5);
  EXPECT_EQ(s.page_burst, 3);
  // The written file reads back as the same settings and names every key.
  std::ifstream in(dir_ / "tarnvale.toml");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  for (const char* key : {"listen", "ssh_listen", "lines", "starting_credits", "idle_timeout_minutes", "nightly_time",
                          "door_idle_timeout_minutes", "login_deadline_seconds", "connections_per_address",
                          "signups_per_address_per_hour", "screen_optimiser", "idle_warning_seconds",
                          "page_rate_per_minute", "page_burst"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key;
  }
}

TEST_F(SettingsTest, ValuesOfTheFileAreRead) {
  write(
      "listen = \"0.0.0.0:23\"\nssh_listen = \"[::1]:2222\"\nlines = 8\nstarting_credits = 0\nidle_timeout_minutes = "
      "1\n"
      "nightly_time = \"23:59\"\ndoor_idle_timeout_minutes = 1440\nlogin_deadline_seconds = 30\n"
      "connections_per_address = 1\nsignups_per_address_per_hour = 0\nscreen_optimiser = false\n");
  server::Settings s = server::load_settings(dir_);
  EXPECT_EQ(s.listen, "0.0.0.0:23");
  EXPECT_EQ(s.ssh_listen, "[::1]:2222");
  EXPECT_EQ(s.lines, 8);
  EXPECT_EQ(s.starting_credits, 0);
  EXPECT_EQ(s.idle_timeout_minutes, 1);
  EXPECT_EQ(s.nightly_hour, 23);
  EXPECT_EQ(s.nightly_minute, 59);
  EXPECT_EQ(s.door_idle_timeout_minutes, 1440);
  EXPECT_EQ(s.login_deadline_seconds, 30);
  EXPECT_EQ(s.connections_per_address, 1);
  EXPECT_EQ(s.signups_per_address_per_hour, 0);
  EXPECT_FALSE(s.screen_optimiser);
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
      {"login_deadline_seconds = 4", "login_deadline_seconds"},
      {"connections_per_address = 0", "connections_per_address"},
      {"signups_per_address_per_hour = -1", "signups_per_address_per_hour"},
      {"nightly_time = \"24:00\"", "nightly_time"},
      {"screen_optimiser = \"no\"", "screen_optimiser"},
      {"screen_optimiser = 0", "screen_optimiser"},
      {"nightly_time = \"5:00\"", "nightly_time"},
      {"nightly_time = 05:00:00", "nightly_time"},  // a TOML time, not the text
      {"listen = \"127.0.0.1\"", "listen"},
      {"listen = \"127.0.0.1:65536\"", "listen"},
      {"listen = \"a b:23\"", "listen"},
      {"ssh_listen = \"2222\"", "ssh_listen"},
      {"ssh_listen = 2222", "ssh_listen"},
      {"listn = \"127.0.0.1:23\"", "listn"},  // a misspelt key
      {"lines = ", "line 1"},                 // not TOML
      {"idle_warning_seconds = -1", "idle_warning_seconds"},
      {"idle_warning_seconds = 3601", "idle_warning_seconds"},
      {"page_rate_per_minute = 0", "page_rate_per_minute"},
      {"page_burst = 101", "page_burst"},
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

  // SSH: off unless the file or --ssh gives an address; the flag wins.
  EXPECT_FALSE(c.ssh_listen.has_value());
  s.ssh_listen = "127.0.0.1:2222";
  c = server::make_serve_config(s, nullptr, nullptr);
  ASSERT_TRUE(c.ssh_listen.has_value());
  EXPECT_EQ(c.ssh_listen->port, 2222);
  std::string ssh = "[::1]:0";
  c = server::make_serve_config(s, nullptr, nullptr, &ssh);
  ASSERT_TRUE(c.ssh_listen.has_value());
  EXPECT_EQ(c.ssh_listen->host, "::1");
  EXPECT_THROW(server::make_serve_config(s, nullptr, nullptr, &bad), server::SettingsError);
}

TEST(ServeScreen, PackedDateText) {
  EXPECT_EQ(text::packed_date_text((44 << 9) | (3 << 5) | 14, (10 << 11) | (30 << 5)), "2024-03-14 10:30");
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
    std::string telnet_reply{};   // sent first (e.g. a terminal type)
    const char* from = nullptr;   // a loopback source address other than 127.0.0.1
    bool ipv6 = false;            // from ::1 to a server listening there
  };

  Client(uint16_t port, Terminal terminal, int receive_buffer = 0) : terminal_(std::move(terminal)) {
    fd_ = terminal_.ipv6 ? loadgen::dial_loopback6(port) : loadgen::dial_loopback(port, terminal_.from, receive_buffer);
    connected_ = fd_ >= 0;
    if (connected_) fcntl(fd_, F_SETFL, O_NONBLOCK);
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
  // Cursor position requests seen, and the first this terminal leaves
  // unanswered (0: none).
  int requests() const { return requests_; }
  int first_unanswered_request() const { return !terminal_.answers ? 1 : !terminal_.answers_probe ? 2 : 0; }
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
    host_ = std::make_unique<tv::RuntimeFixture>(options);
    if (clock_) host_->runtime().set_clock(*clock_);
    host_->start();
    config.listen = {listen_host_, 0};
    config.negotiation_wait = 20ms;
    // Long enough that a terminal's answer always comes first, however
    // slow the machine; a test whose terminal does not answer moves the
    // clock on past it (let_detection_time_out).
    config.detect_wait = 60s;
    config.close_wait = 500ms;
    config.clock = [this] { return std::chrono::steady_clock::now() + skew_; };
    if (threads_ > 0) config.threads = threads_;
    config_ = config;
    server_ = std::make_unique<server::Server>(runtime(), config);
  }
  host::Runtime& runtime() { return host_->runtime(); }
  // A server that sends the host's bytes as it makes them, for tests that
  // read those bytes rather than the screen they make.
  static server::ServeConfig raw_screen() {
    server::ServeConfig config;
    config.screen_optimiser = false;
    return config;
  }

  Client& connect(Client::Terminal terminal = {}, int receive_buffer = 0) {
    clients_.push_back(std::make_unique<Client>(server_->port(), std::move(terminal), receive_buffer));
    EXPECT_TRUE(clients_.back()->connected());
    return *clients_.back();
  }

  // Runs the server and reads every client until done() or 60 seconds (a
  // limit only for a failing test: nothing waits for it).
  template <class Done>
  bool pump_until(Done done) {
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      server_->step(5ms);
      for (auto& c : clients_) c->poll();
      if (done()) return true;
    }
    return false;
  }
  // For a terminal that leaves a request of the detection unanswered: once
  // it has had that request, the server's clock passes the detection's
  // wait, so the answer the host goes on without is not raced by the clock.
  void let_detection_time_out(Client& c) {
    const int unanswered = c.first_unanswered_request();
    if (unanswered == 0) return;
    ASSERT_TRUE(pump_until([&] { return c.requests() >= unanswered; })) << c.received();
    skew_ += config_.detect_wait;
  }
  bool wait_for(Client& c, std::string_view text) {
    return pump_until([&] { return c.find(text); });
  }
  bool wait_closed(Client& c) {
    return pump_until([&] { return c.closed(); });
  }
  // Runs the server for a while whatever happens (to show what does not).
  void pump_for(std::chrono::milliseconds time) {
    auto until = std::chrono::steady_clock::now() + time;
    pump_until([&] { return std::chrono::steady_clock::now() >= until; });
  }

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
  int threads_ = 0;  // the server's threads; 0: the default
  std::string listen_host_ = "127.0.0.1";
  std::chrono::steady_clock::duration skew_{};
  std::unique_ptr<tv::RuntimeFixture> host_;
  server::ServeConfig config_;
  std::unique_ptr<server::Server> server_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// The telnet callers' way through the host, on the loop thread alone and
// with I/O threads beside it.
class ServeThreadsTest : public ServeTest, public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { threads_ = GetParam(); }
};
INSTANTIATE_TEST_SUITE_P(Threads, ServeThreadsTest, ::testing::Values(1, 3),
                         [](const ::testing::TestParamInfo<int>& param) { return "of" + std::to_string(param.param); });

std::chrono::sys_seconds local_time(int y, unsigned m, unsigned d, int hour, int minute, int second = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(m) / day(d)) + hours(hour) + minutes(minute) + seconds(second);
}

TEST_P(ServeThreadsTest, SignUpStoresOnlyAHashAndTheNewAccountCanLogInAgain) {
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
  ASSERT_TRUE(wait_for(c, "Log off now (Y/N)? "));
  c.type("y");
  ASSERT_TRUE(wait_for(c, "Goodbye, and thank you for calling. Your call lasted less than a minute."));
  ASSERT_TRUE(wait_closed(c));
  EXPECT_FALSE(runtime().connected(0));

  // In another case, the same account; a second sign-up of it is refused.
  Client& again = connect();
  log_in(again, "ALICE SMITH", "correct horse");
  EXPECT_NE(again.received().find("Alice Smith on line 1"), std::string::npos);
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
  EXPECT_TRUE(wait_for(other, "Alice Smith is on line 1 now."));
}

// The sign-up dialogue applies the user-id rule; blanks around what is typed
// are not part of the user-id.
TEST_F(ServeTest, SignUpAppliesTheUserIdRule) {
  server::ServeConfig config;
  config.gate.connections_per_address = 16;  // a call for each case
  start(config);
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

// The sign-up dialogue forgives: each mistake at each step is told and
// asked again (the user-id kept), Enter alone goes back one step, and only
// wrong passwords of an existing account count towards ending the call.
TEST_F(ServeTest, SignUpMistakesAreAskedAgainAndOnlyFailedLoginsEndTheCall) {
  server::ServeConfig config;
  config.gate.connections_per_address = 16;  // a call for each case
  config.gate.signups_per_hour = 16;
  start(config);
  add_account("Bob", "bob's password");
  const std::string ask_id = "New user-id: ";
  const std::string ask_password = "Choose a password for Neva";
  struct Step {
    std::string typed;
    std::string answer;  // shown next
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;  // after NEW
    bool hung_up = false;     // at the end
  };
  const std::string short_password = "A password must be 6 to 128 characters long; please choose another.";
  const std::string differ = "The two passwords differ; please choose a password again.";
  const std::vector<Case> cases = {
      {"Enter at the user-id goes back to the welcome", {{"", "Enter your user-id to log in, or NEW"}}},
      {"a bad user-id is asked again", {{"9lives", "A user-id must begin with a letter"}, {"", "User-id: "}}},
      {"a reserved name, in any case, is refused",
       {{"SYSOP", "That user-id is taken"}, {"all", "That user-id is taken"}, {"nEw", "That user-id is taken"}}},
      {"Enter at the password goes back to the user-id",
       {{"Neva", ask_password}, {"", ask_id}, {"Neva", ask_password}}},
      {"short passwords, again and again, keep the user-id and the call",
       {{"Neva", ask_password},
        {"short", short_password},
        {"tiny", short_password},
        {"", ask_id},
        {"Neva", ask_password},
        {"abc", short_password},
        {"a good password", "The same password again: "},
        {"a good password", "Your choice: "}}},
      {"differing confirmations ask for the password again",
       {{"Nevb", "Choose a password for Nevb"},
        {"first password", "The same password again: "},
        {"other password", differ},
        {"first password", "The same password again: "},
        {"first passwore", differ},
        {"first password", "The same password again: "},
        {"", "Choose a password for Nevb"},
        {"first password", "The same password again: "},
        {"first password", "Your choice: "}}},
      {"sign-up mistakes do not count towards the failed logins",
       {{"Nevc", "Choose a password for Nevc"},
        {"x", "A password must be"},
        {"y", "A password must be"},
        {"", ask_id},
        {"", "User-id: "},
        {"Bob", "Password: "},
        {"wrong password", "Wrong user-id or password."},
        {"Bob", "Password: "},
        {"", "User-id: "},  // Enter alone at the password goes back, uncounted
        {"Bob", "Password: "},
        {"wrong again", "Wrong user-id or password."},
        {"Bob", "Password: "},
        {"wrong thrice", "Too many failed tries."}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Client& client = connect();
    ASSERT_TRUE(wait_for(client, "User-id: "));
    client.type("new");
    ASSERT_TRUE(wait_for(client, ask_id));
    for (const Step& step : c.steps) {
      SCOPED_TRACE("typed [" + step.typed + "]");
      client.type(step.typed);
      ASSERT_TRUE(wait_for(client, step.answer)) << client.unseen();
    }
    if (c.hung_up) {
      EXPECT_TRUE(wait_closed(client));
    } else {
      pump_for(100ms);
      EXPECT_FALSE(client.closed());
    }
  }
  EXPECT_TRUE(runtime().find_account("Neva"));
  EXPECT_TRUE(runtime().find_account("Nevb"));
  EXPECT_FALSE(runtime().find_account("Nevc"));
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
TEST_P(ServeThreadsTest, ACallerWhoHangsUpWhileReadingIsPausedIsLetGo) {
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
TEST_P(ServeThreadsTest, DetectionSetsAnsiGraphicsAndEncoding) {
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
       {.answers_probe = false, .telnet_reply = "\xFF\xFB\x18\xFF\xFA\x18\x00xterm-256color\xFF\xF0"s},
       true,
       true},
      {"ansi without a probe answer",
       {.answers_probe = false,
        .telnet_reply = "\xFF\xFB\x18\xFF\xFA\x18\x00"
                        "ANSI\xFF\xF0"s},
       true,
       false},
  };
  char account = 'a';
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // An account of its own each time: a choice made with T is kept for the
    // account's next calls.
    const std::string id = std::string("Carol") + account++;
    add_account(id, "carol's password");
    Client& c = connect(k.terminal);
    let_detection_time_out(c);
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
    ASSERT_TRUE(wait_for(c, "(Y/N)? "));
    c.type("y");
    ASSERT_TRUE(wait_closed(c));
  }
}

TEST_F(ServeTest, APageReachesACallerAtTheHostWithoutControls) {
  server::ServeConfig config;
  config.screen_optimiser = false;  // the bytes of the page and the prompt, as the host makes them
  start(config);
  add_account("Dora", "dora's password");
  add_account("Eve", "eve's password");
  Client& dora = connect();
  log_in(dora, "Dora", "dora's password");
  Client& eve = connect();
  log_in(eve, "Eve", "eve's password");

  dora.type("w");
  ASSERT_TRUE(wait_for(dora, "Callers online"));
  ASSERT_TRUE(wait_for(dora, "Enter for the menu"));
  // Lines from 1: Dora took the first.
  EXPECT_NE(dora.received().find("   1  Dora"), std::string::npos) << dora.received();
  EXPECT_NE(dora.received().find("   2  Eve"), std::string::npos) << dora.received();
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

// 0x9B and 0x9D are letters to code page 437 but CSI and OSC to a terminal
// in an 8-bit character set: a code page 437 recipient gets ASCII for them,
// a UTF-8 one the letters; a UTF-8 sender's cent sign is 0x9B inside the
// host.
TEST_F(ServeTest, APageHoldsNoC1ControlForACodePage437Caller) {
  start();
  add_account("Ulla", "ulla's password");
  add_account("Carl", "carl's password");
  Client& ulla = connect();                          // UTF-8
  Client& carl = connect({.moves_on_probe = true});  // code page 437
  log_in(ulla, "Ulla", "ulla's password");
  log_in(carl, "Carl", "carl's password");
  auto page = [&](Client& from, const char* to, const std::string& text, Client& recipient) {
    from.type("s");
    ASSERT_TRUE(wait_for(from, "Page whom"));
    from.type(to);
    ASSERT_TRUE(wait_for(from, "Your page to "));
    from.type(text);
    ASSERT_TRUE(wait_for(from, "Your page went to "));
    ASSERT_TRUE(wait_for(recipient, "Page from "));
    ASSERT_TRUE(wait_for(recipient, "Your choice: "));
  };
  page(ulla, "carl", "5\xc2\xa2 \xc2\x9b[2J!", carl);
  std::string shown = carl.received().substr(carl.received().rfind("Page from"));
  EXPECT_NE(shown.find("Page from Ulla: 5c [2J!\r\n"), std::string::npos) << testing::PrintToString(shown);
  // Nothing Carl was sent so far holds a C1 byte (later his own typing is
  // echoed to him as he typed it).
  for (unsigned char b : carl.received()) EXPECT_FALSE(b >= 0x80 && b <= 0x9F) << "byte " << int(b);
  page(carl, "ulla",
       "\x9b"
       "2J\x9d"
       "0;x",
       ulla);
  shown = ulla.received().substr(ulla.received().rfind("Page from"));
  EXPECT_NE(shown.find("Page from Carl: \xc2\xa2"
                       "2J\xc2\xa5"
                       "0;x\r\n"),
            std::string::npos)
      << testing::PrintToString(shown);
}

TEST_F(ServeTest, MailIsShownWithSenderTopicAndDate) {
  clock_ = local_time(2024, 3, 14, 10, 30);
  start(raw_screen());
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
  EXPECT_NE(c.received().find("You have 1 new message: M reads it."), std::string::npos);
  EXPECT_NE(c.received().find("Mail (1, 1 new)"), std::string::npos);
  c.type("m");
  ASSERT_TRUE(wait_for(c, "Mail (#"));
  c.type("1");
  ASSERT_TRUE(wait_for(c, "Mail (#"));
  std::string shown = c.received().substr(c.received().rfind("Message 1 of 1"));
  for (const char* want : {"From:    The Tarnvale", "Subject: Your award", "Date:    2024-03-14 10:30",
                           "You won 50 credits.\r\n", "Well played!"}) {
    EXPECT_NE(shown.find(want), std::string::npos) << want << " in " << shown;
  }
  c.type("q");
  EXPECT_TRUE(wait_for(c, "Mail (1, 0 new)"));
  EXPECT_TRUE(wait_for(c, "Your choice: "));
}

TEST_P(ServeThreadsTest, AnIdleCallerIsHungUpAndTheGameSaved) {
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

  skew_ = 9min + 30s;  // the half minute leaves room for a slow machine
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

TEST_P(ServeThreadsTest, ACallerBeyondTheLastLineIsTurnedAway) {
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

// The socket buffers on both ends and the output cap are small, and every
// screen is sent whole (no optimiser to send only what changed), so that a
// bounded number of screens fills them whatever the machine's speed.
TEST_P(ServeThreadsTest, ACallerWhoStopsReadingIsHungUpAndOthersGoOn) {
  server::ServeConfig config = raw_screen();
  config.max_pending_output = 16 * 1024;
  config.send_buffer = 4096;
  start(config);
  add_account("Hal", "hal's password");
  add_account("Ivy", "ivy's password");
  Client& hal = connect({}, 4096);
  log_in(hal, "Hal", "hal's password");
  hal.stop_reading();
  Client& ivy = connect();
  // Hal asks for screen after screen and reads none of them, a batch at a
  // time, until the host hangs up.
  std::string batch;
  for (int i = 0; i < 32; ++i) batch += "w\r\n";
  bool gone = pump_until([&] {
    hal.send(batch);
    return !runtime().connected(0);
  });
  EXPECT_TRUE(gone);
  log_in(ivy, "Ivy", "ivy's password");
  EXPECT_EQ(server_->lines_in_use(), 1u);
}

// Noise from callers, before and after login, leaves the host serving.
TEST_P(ServeThreadsTest, RandomBytesFromCallersLeaveTheHostServing) {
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

TEST_P(ServeThreadsTest, TheNightlyCleanUpHangsUpEveryoneAndRestartsTheModule) {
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

TEST_P(ServeThreadsTest, StoppingHangsUpEveryCaller) {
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

// ---- callers who keep to the protocol but not to its purpose ----------------

TEST_F(ServeTest, CallsFromOneAddressAreCappedAndOthersStillGetIn) {
  server::ServeConfig config;
  config.gate.connections_per_address = 2;
  start(config);
  Client& first = connect();
  Client& second = connect();
  ASSERT_TRUE(wait_for(first, "User-id: "));
  ASSERT_TRUE(wait_for(second, "User-id: "));
  Client& third = connect();
  // Lines are free: told what holds the call back, not that lines are busy.
  EXPECT_TRUE(wait_for(third, "Your address has 2 calls on already, the most it may have at once."));
  EXPECT_TRUE(wait_closed(third));
  EXPECT_EQ(third.received().find("busy"), std::string::npos) << third.received();
  Client& elsewhere = connect({.from = "127.0.0.2"});
  EXPECT_TRUE(wait_for(elsewhere, "User-id: ")) << "another address has calls of its own";
  EXPECT_EQ(server_->lines_in_use(), 3u);
  // Once a call from the address ends, the address may call again.
  first.hang_up();
  ASSERT_TRUE(pump_until([&] { return server_->lines_in_use() == 2; }));
  Client& again = connect();
  EXPECT_TRUE(wait_for(again, "User-id: "));
}

// From connect to a completed login or sign-up there is the login deadline,
// whatever the caller does meanwhile; a caller who logged in is not held to
// it. (The server's clock is moved on; the test's own time is far less than
// the margins.)
TEST_F(ServeTest, ACallerWhoDoesNotLogInInTimeIsHungUp) {
  server::ServeConfig config;
  config.login_deadline = 10s;
  start(config);
  add_account("Ada", "ada's password");
  Client& ada = connect();
  log_in(ada, "Ada", "ada's password");
  Client& silent = connect({.answers = false});  // not even terminal detection
  Client& typing = connect();
  ASSERT_TRUE(wait_for(typing, "User-id: "));
  typing.type("new");
  ASSERT_TRUE(wait_for(typing, "New user-id: "));
  skew_ = 8s;
  typing.type("Slow Poke");  // typing does not move the deadline
  ASSERT_TRUE(wait_for(typing, "Choose a password"));
  pump_for(100ms);
  EXPECT_FALSE(silent.closed());
  EXPECT_EQ(server_->lines_in_use(), 3u);
  skew_ = 10s;
  EXPECT_TRUE(wait_for(typing, "The time to log in is up."));
  EXPECT_TRUE(wait_closed(silent));
  EXPECT_TRUE(wait_closed(typing));
  EXPECT_FALSE(runtime().find_account("Slow Poke"));
  EXPECT_FALSE(ada.closed());
  ada.type("w");
  EXPECT_TRUE(wait_for(ada, "Callers online"));
  EXPECT_EQ(server_->lines_in_use(), 1u);
}

// The n-th failed login from an address holds its next check back
// first_delay * 2^(n-1), across calls, while the server answers
// everyone else; every failure is a lock-out in the audit trail. (The
// server's clock is moved on; the test's own time is far less than the
// 2-second margins.)
TEST_F(ServeTest, FailedLoginsHoldTheNextCheckBackLongerEachTime) {
  server::ServeConfig config;
  config.gate.first_delay = 10s;
  config.gate.max_delay = 60s;
  start(config);
  add_account("Bob", "bob's password");
  add_account("Cy", "cy's password");
  Client& cy = connect({.from = "127.0.0.2"});
  log_in(cy, "Cy", "cy's password");
  Client& guesser = connect();
  ASSERT_TRUE(wait_for(guesser, "User-id: "));
  auto wrong_try = [&](Client& c) {
    c.type("bob");
    ASSERT_TRUE(wait_for(c, "Password: "));
    c.type("guess");
  };
  // The n-th try waits for the (n-1)-th failure's delay: 0, 10 s, 20 s.
  const std::chrono::milliseconds waits[] = {0ms, 10s, 20s};
  for (auto wait : waits) {
    SCOPED_TRACE(wait.count());
    auto from = skew_;
    wrong_try(guesser);
    if (wait > 0ms) {
      skew_ = from + wait - 2s;
      pump_for(150ms);
      EXPECT_EQ(guesser.unseen().find("Wrong"), std::string::npos) << "checked before its time";
      cy.type("w");  // another caller is answered meanwhile
      EXPECT_TRUE(wait_for(cy, "Callers online"));
      cy.type("");
      EXPECT_TRUE(wait_for(cy, "Your choice: "));
      skew_ = from + wait;
    }
    ASSERT_TRUE(wait_for(guesser, "Wrong user-id or password.")) << guesser.unseen();
  }
  EXPECT_TRUE(wait_closed(guesser)) << "three failures end the call";

  // A new call from the address counts on: the fourth try waits 40 s, and
  // the caller is told so.
  Client& back = connect();
  ASSERT_TRUE(wait_for(back, "User-id: "));
  auto from = skew_;
  back.type("Bob");
  ASSERT_TRUE(wait_for(back, "Password: "));
  back.type("bob's password");
  EXPECT_TRUE(wait_for(back, "After failed logins the check waits 40 seconds.")) << back.unseen();
  skew_ = from + 38s;
  pump_for(100ms);
  EXPECT_EQ(back.unseen().find("Your choice"), std::string::npos);
  skew_ = from + 40s;
  ASSERT_TRUE(wait_for(back, "Your choice: ")) << back.unseen();

  const std::vector<std::string> lockouts = tv::audit_details(runtime(), "Login lock-out");
  ASSERT_EQ(lockouts.size(), 3u);
  EXPECT_NE(lockouts[2].find("bob from 127.0.0.1: failure 3 of the account, 3 from the address; next check in "
                             "40000 ms"),
            std::string::npos)
      << lockouts[2];
  // The login cleared Bob's count: another address checks Bob at once.
  back.type("g");
  ASSERT_TRUE(wait_for(back, "(Y/N)? "));
  back.type("y");
  ASSERT_TRUE(wait_closed(back));
  Client& other = connect({.from = "127.0.0.3"});
  log_in(other, "Bob", "bob's password");
}

TEST_F(ServeTest, SignUpsFromOneAddressAreLimitedPerHour) {
  server::ServeConfig config;
  config.gate.signups_per_hour = 1;
  config.starting_credits = 0;  // the sysop credits new accounts by hand
  start(config);
  auto sign_up = [&](Client& c, const std::string& id) {
    ASSERT_TRUE(wait_for(c, "User-id: "));
    c.type("new");
    ASSERT_TRUE(wait_for(c, "New user-id: "));
    c.type(id);
    ASSERT_TRUE(wait_for(c, "Choose a password"));
    c.type("a good password");
    ASSERT_TRUE(wait_for(c, "The same password again: "));
    c.type("a good password");
  };
  // Two calls from one address sign up at once: whichever hash is done
  // second finds the hour's account made, and is refused then.
  Client& first = connect();
  Client& second = connect();
  sign_up(first, "Farmer One");
  sign_up(second, "Farmer Two");
  const std::string refused = "No more accounts can be made from your address";
  auto outcome = [&](Client& c) {
    return c.received().find("Your choice: ") != std::string::npos ? 1
           : c.received().find(refused) != std::string::npos       ? 2
                                                                   : 0;
  };
  ASSERT_TRUE(pump_until([&] { return outcome(first) != 0 && outcome(second) != 0; }));
  ASSERT_EQ(outcome(first) + outcome(second), 3) << first.unseen() << second.unseen();
  Client& made = outcome(first) == 1 ? first : second;
  Client& turned = outcome(first) == 1 ? second : first;
  EXPECT_NE(made.received().find("0 credits"), std::string::npos);
  EXPECT_EQ(runtime().find_account("Farmer One").has_value(), &made == &first);
  EXPECT_EQ(runtime().find_account("Farmer Two").has_value(), &made == &second);
  ASSERT_TRUE(turned.find(refused));
  EXPECT_TRUE(wait_for(turned, "User-id: "));
  turned.type("NEW");
  EXPECT_TRUE(wait_for(turned, refused));
  // Another address may; and an hour later this one may again.
  Client& elsewhere = connect({.from = "127.0.0.2"});
  sign_up(elsewhere, "Farmer Three");
  EXPECT_TRUE(wait_for(elsewhere, "Your choice: "));
  skew_ = 1h;
  Client& later = connect();
  sign_up(later, "Farmer Four");
  EXPECT_TRUE(wait_for(later, "Your choice: ")) << later.unseen();
}

// A telnet caller from ::1 is counted by its network, as an IPv4 caller is
// by its address: its calls at once, its sign-ups and its failed logins
// add up across its calls, whatever port each comes from.
TEST_F(ServeTest, AnIpv6CallerIsCountedByItsNetworkAcrossCalls) {
  listen_host_ = "::1";
  server::ServeConfig config;
  config.gate.connections_per_address = 2;
  config.gate.signups_per_hour = 1;
  config.gate.first_delay = 10s;
  start(config);
  add_account("Bob", "bob's password");
  const Client::Terminal v6{.ipv6 = true};
  Client& first = connect(v6);
  Client& second = connect(v6);
  ASSERT_TRUE(wait_for(first, "User-id: "));
  ASSERT_TRUE(wait_for(second, "User-id: "));
  Client& third = connect(v6);
  EXPECT_TRUE(wait_for(third, "Your address has 2 calls on already")) << "the address has its two calls on";
  EXPECT_TRUE(wait_closed(third));
  EXPECT_EQ(server_->lines_in_use(), 2u);

  first.type("new");
  ASSERT_TRUE(wait_for(first, "New user-id: "));
  first.type("Farmer Six");
  ASSERT_TRUE(wait_for(first, "Choose a password"));
  first.type("a good password");
  ASSERT_TRUE(wait_for(first, "The same password again: "));
  first.type("a good password");
  ASSERT_TRUE(wait_for(first, "Your choice: ")) << first.unseen();
  second.type("new");
  EXPECT_TRUE(wait_for(second, "No more accounts can be made from your address")) << second.unseen();

  ASSERT_TRUE(wait_for(second, "User-id: "));
  second.type("Bob");
  ASSERT_TRUE(wait_for(second, "Password: "));
  second.type("guess");
  ASSERT_TRUE(wait_for(second, "Wrong user-id or password."));
  second.hang_up();
  ASSERT_TRUE(pump_until([&] { return server_->lines_in_use() == 1; }));
  // A new call from ::1 waits for that failure.
  Client& back = connect(v6);
  ASSERT_TRUE(wait_for(back, "User-id: "));
  back.type("Bob");
  ASSERT_TRUE(wait_for(back, "Password: "));
  back.type("bob's password");
  EXPECT_TRUE(wait_for(back, "After failed logins the check waits 10 seconds.")) << back.unseen();
  skew_ = 10s;
  EXPECT_TRUE(wait_for(back, "Your choice: ")) << back.unseen();
}

// One or eight addresses guess Bob's password, each held back after its
// failures; meanwhile Bob, from an address of his own, logs in at once, and
// the guesses stay held. (The server's clock is moved on for the guessers'
// waits, which are far longer than the test takes on any machine.)
TEST_F(ServeTest, GuessersElsewhereDoNotHoldTheOwnerBack) {
  server::ServeConfig config;
  config.gate.first_delay = 10min;
  config.gate.max_delay = 10h;
  config.gate.forget_after = 10h;
  config.login_deadline = 10h;
  config.idle_timeout = std::chrono::hours(10);
  start(config);
  add_account("Bob", "bob's password");
  for (int guessers : {1, 8}) {
    SCOPED_TRACE(guessers);
    std::vector<std::string> addresses;  // fresh ones each round
    for (int i = 0; i < guessers; ++i) addresses.push_back("127.0.0." + std::to_string(10 * guessers + i));
    std::vector<Client*> callers;
    for (const std::string& address : addresses) callers.push_back(&connect({.from = address.c_str()}));
    for (Client* c : callers) ASSERT_TRUE(wait_for(*c, "User-id: "));
    auto guess = [&](Client& c) {
      c.type("bob");
      ASSERT_TRUE(wait_for(c, "Password: "));
      c.type("guess");
    };
    // Two wrong guesses from each: the second after the first's 10 minutes.
    for (std::chrono::minutes wait : {0min, 10min}) {
      skew_ += wait;
      for (Client* c : callers) guess(*c);
      for (Client* c : callers) ASSERT_TRUE(wait_for(*c, "Wrong user-id or password.")) << c->unseen();
    }
    // Every guesser's third guess now waits 20 minutes, and Bob logs in.
    for (Client* c : callers) guess(*c);
    for (Client* c : callers) ASSERT_TRUE(wait_for(*c, "After failed logins the check waits ")) << c->unseen();
    Client& owner = connect({.from = "127.0.0.2"});
    log_in(owner, "Bob", "bob's password");
    EXPECT_EQ(owner.received().find("After failed logins"), std::string::npos) << owner.received();
    for (Client* c : callers) EXPECT_EQ(c->unseen().find("Wrong"), std::string::npos) << "a guess let through early";
    skew_ += 20min;
    for (Client* c : callers) {
      EXPECT_TRUE(wait_for(*c, "Wrong user-id or password.")) << c->unseen();
      EXPECT_TRUE(wait_closed(*c)) << "three failures end the call";
    }
    owner.type("g");
    ASSERT_TRUE(wait_for(owner, "(Y/N)? "));
    owner.type("y");
    ASSERT_TRUE(wait_closed(owner));
  }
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
    options.owned = base::UniqueFd(pair[0]);
    options.peer = base::PeerAddress("test");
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
    let_detection_time_out(c);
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

// Beside a column long enough to reach the message area, a page covers the
// column's playable card: it takes the fewest rows, breaks at blanks, and
// the board comes back by itself after a while, without a command.
TEST_F(PageTest, APageBesideALongColumnBreaksAtBlanksAndGivesTheBoardBack) {
  start();
  Client& pat = playing("Pat", true);
  add_account("Sam", "Sam's password");
  Client& sam = connect();
  log_in(sam, "Sam", "Sam's password");
  // Column 1 down in suit from the king: its top card, the two, is drawn
  // on rows 18 to 21, the message area's.
  tv::set_layout(tv::working_record_of(0), "C1:KS,QS,JS,TS,9S,8S,7S,6S,5S,4S,3S,2S C2:KH C3:KD C4:KC F:AS");
  pat.type("r");
  settle(pat);
  tv::Screen shown;
  shown.feed(screen_bytes(pat));
  const std::string board = shown.rows(1, tv::Screen::ROWS);
  ASSERT_NE(shown.rows(18, 21, 5, 10).find("2S"), std::string::npos) << shown.dump();
  const size_t before_page = pat.received().size();

  const std::string text =
      "the cards tonight are at eight at the inn by the square, bring your luck and your best patience face";
  page(sam, "pat", text);
  ASSERT_TRUE(wait_for(pat, "Page from Sam: "));
  settle(pat);
  shown.feed(std::string_view(pat.received()).substr(before_page));
  // The page's rows, put together with blanks, are the page as sent: no
  // word was cut at a row's end.
  std::string rows;
  for (int row = 18; row <= 21; ++row) {
    std::string r = shown.row_text(row);
    r.erase(r.find_last_not_of(' ') + 1);
    if (!r.empty()) rows += (rows.empty() ? "" : " ") + r;
  }
  EXPECT_EQ(rows, "Page from Sam: " + text) << shown.dump();
  // Pat types nothing: the column's card shows again.
  const size_t after_page = pat.received().size();
  bool back = false;  // within 30 s, generous beside the seconds a page shows
  for (int tries = 0; tries < 3 && !back; ++tries) {
    back = pump_until([&] {
      tv::Screen now;
      now.feed(screen_bytes(pat));
      return now.rows(1, tv::Screen::ROWS) == board;
    });
  }
  EXPECT_TRUE(back) << "the page still covers the board";
  EXPECT_GT(pat.received().size(), after_page);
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
      // Up to its last blank: the screen optimiser may move the cursor over
      // a blank the screen holds already rather than send it.
      ASSERT_TRUE(wait_for(mel, std::string_view(c.prompt).substr(0, std::strlen(c.prompt) - 1)));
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
  ASSERT_TRUE(wait_for(first, "(Y/N)? "));
  first.type("y");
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

// ---- warnings, paging, logoff, the balance, operators -----------------------

// Lets the server run for a moment of real time.
#define PUMP_FOR(ms)                                                       \
  do {                                                                     \
    auto until_ = std::chrono::steady_clock::now() + (ms);                 \
    pump_until([&] { return std::chrono::steady_clock::now() > until_; }); \
  } while (false)

TEST_F(ServeTest, AnIdleCallerIsWarnedAMinuteBeforeAndTypingKeepsTheCall) {
  start();
  add_account("Ida", "ida's password");
  Client& c = connect();
  log_in(c, "Ida", "ida's password");

  skew_ = 8min + 30s;  // the half minute leaves room for a slow machine
  PUMP_FOR(100ms);
  EXPECT_EQ(c.received().find("You have been idle"), std::string::npos) << "warned too early";
  skew_ = 9min;
  ASSERT_TRUE(wait_for(c, "You have been idle: the call ends in 1 minute unless you type something."));
  // The notice is a line of its own, and the prompt is shown again.
  ASSERT_TRUE(wait_for(c, "Your choice: "));
  c.type("");  // anything typed keeps the call
  ASSERT_TRUE(wait_for(c, "Your choice: "));
  skew_ = 10min + 30s;  // past the first time-out
  PUMP_FOR(100ms);
  EXPECT_TRUE(runtime().connected(0)) << "hung up although the caller typed after the warning";
  EXPECT_FALSE(c.closed());
  skew_ = 19min;  // warned again a minute before the new time-out
  ASSERT_TRUE(wait_for(c, "You have been idle"));
  skew_ = 20min;
  EXPECT_TRUE(wait_for(c, "idle too long"));
  EXPECT_TRUE(wait_closed(c));
}

TEST_F(ServeTest, CallersAreWarnedFiveAndOneMinuteBeforeTheNightlyCleanUp) {
  clock_ = local_time(2024, 3, 14, 4, 50, 0);
  start();
  add_account("Ned", "ned's password");
  Client& c = connect();
  log_in(c, "Ned", "ned's password");
  runtime().set_clock(local_time(2024, 3, 14, 4, 55, 0));
  ASSERT_TRUE(wait_for(c, "The system closes for its nightly clean-up in 5 minutes."));
  runtime().set_clock(local_time(2024, 3, 14, 4, 56, 0));
  PUMP_FOR(1200ms);
  EXPECT_EQ(c.unseen().find("nightly clean-up in"), std::string::npos) << "warned twice";
  runtime().set_clock(local_time(2024, 3, 14, 4, 59, 0));
  ASSERT_TRUE(wait_for(c, "The system closes for its nightly clean-up in 1 minute."));
  EXPECT_TRUE(runtime().connected(0));
  runtime().set_clock(local_time(2024, 3, 14, 5, 0, 0));
  EXPECT_TRUE(wait_for(c, "closes now for its nightly clean-up"));
  EXPECT_TRUE(wait_closed(c));
}

TEST_F(ServeTest, PagesByUserIdOrLineNeverToOneselfAndOffButForOperators) {
  start();
  add_account("Alice", "alice's password");
  add_account("Bob", "bob's password");
  add_account("Oscar", "oscar's password");
  ASSERT_TRUE(runtime().set_operator("Oscar", true));
  Client& alice = connect();
  log_in(alice, "Alice", "alice's password");  // line 1 (index 0)
  Client& bob = connect();
  log_in(bob, "Bob", "bob's password");  // line 2
  Client& oscar = connect();
  log_in(oscar, "Oscar", "oscar's password");  // line 3

  struct Case {
    Client* from;
    const char* whom;
    const char* told;           // the sender's notice
    Client* reaches = nullptr;  // who reads the page
  } cases[] = {
      {&alice, "2", "Your page went to Bob.", &bob},
      {&alice, "bob", "Your page went to Bob.", &bob},
      {&alice, "1", "You cannot page yourself."},
      {&alice, "ALICE", "You cannot page yourself."},
      {&alice, "0", "Nobody is logged in on line 0."},  // lines are numbered from 1
      {&alice, "4", "Nobody is logged in on line 4."},
      {&alice, "99999999999", "Nobody is logged in on line 99999999999."},
      {&alice, "-1", "No caller -1 is on now."},
      {&alice, "Carol", "No caller Carol is on now."},
      {&bob, "q", nullptr},  // Bob turns pages off
      {&alice, "2", "Bob has pages turned off."},
      {&oscar, "2", "Your page went to Bob.", &bob},  // an operator still reaches him
      {&bob, "q", nullptr},                           // on again
      {&alice, "2", "Your page went to Bob.", &bob},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.whom);
    if (c.told == nullptr) {
      c.from->type(c.whom);
      ASSERT_TRUE(wait_for(*c.from, "Pages are "));
      ASSERT_TRUE(wait_for(*c.from, "Your choice: "));
      continue;
    }
    const std::string text = "hello number " + std::to_string(++n);
    c.from->type("s");
    ASSERT_TRUE(wait_for(*c.from, "Page whom"));
    c.from->type(c.whom);
    if (c.reaches != nullptr) {
      ASSERT_TRUE(wait_for(*c.from, "Your page to "));
      c.from->type(text);
    }
    ASSERT_TRUE(wait_for(*c.from, c.told)) << c.from->unseen();
    if (c.reaches != nullptr) {
      EXPECT_TRUE(wait_for(*c.reaches, ": " + text)) << c.reaches->unseen();
    }
  }
  PUMP_FOR(100ms);
  EXPECT_EQ(alice.received().find("Page from Alice"), std::string::npos) << "a page reached its own sender";
}

// The host menu's conventions: ? (or HELP) shows help, S takes its user-id
// on the same line, and the page limit is told before the page is typed.
TEST_F(ServeTest, TheMenuTakesHelpAndAPagesArgumentAndTellsTheLimitFirst) {
  server::ServeConfig config;
  config.page_limits = {.per_minute = 1, .burst = 1, .recipient_backlog = 8 * 1024};
  start(config);
  add_account("Ann", "ann's password");
  add_account("Ben", "ben's password");
  Client& ann = connect();
  log_in(ann, "Ann", "ann's password");
  Client& ben = connect();
  log_in(ben, "Ben", "ben's password");
  // At the user-id prompt too, and nothing counts as a failed login.
  Client& guest = connect();
  ASSERT_TRUE(wait_for(guest, "User-id: "));
  for (int i = 0; i < 4; ++i) {
    guest.type("?");
    ASSERT_TRUE(wait_for(guest, "or NEW to make an account.")) << guest.unseen();
    ASSERT_TRUE(wait_for(guest, "User-id: "));
  }
  EXPECT_FALSE(guest.closed());
  for (const char* help : {"?", "HELP", " help "}) {
    ann.type(help);
    EXPECT_TRUE(wait_for(ann, "S with a user-id or line pages at once")) << help << ann.unseen();
    EXPECT_EQ(std::string(ann.unseen()).find("Please choose one of the letters"), std::string::npos);
  }
  ann.type("s ben");
  ASSERT_TRUE(wait_for(ann, "Your page to Ben: ")) << ann.unseen();
  ann.type("hello");
  ASSERT_TRUE(wait_for(ann, "Your page went to Ben."));
  EXPECT_TRUE(wait_for(ben, "Page from Ann: hello"));
  ann.type("S 2");  // by line, and now past the limit: told before typing
  ASSERT_TRUE(wait_for(ann, "You are sending pages too fast; please wait a little.")) << ann.unseen();
  EXPECT_EQ(ann.received().find("Your page to Ben: ", ann.received().find("went to Ben")), std::string::npos);
}

TEST_F(ServeTest, APageFloodIsRefusedToTheSenderAndTheRecipientStays) {
  server::ServeConfig config;
  config.page_limits = {.per_minute = 5, .burst = 3, .recipient_backlog = 8 * 1024};
  start(config);
  add_account("Flo", "flo's password");
  add_account("Vic", "vic's password");
  Client& victim = connect({}, 4096);
  log_in(victim, "Vic", "vic's password");
  Client& flooder = connect();
  log_in(flooder, "Flo", "flo's password");
  victim.stop_reading();

  int sent = 0, refused = 0;
  for (int i = 0; i < 12; ++i) {
    flooder.type("s");
    flooder.type("vic");
    flooder.type("flood " + std::to_string(i) + std::string(150, 'x'));
    ASSERT_TRUE(pump_until([&] {
      std::string_view seen = flooder.unseen();
      return seen.find("Your page went to Vic.") != std::string_view::npos ||
             seen.find("too fast") != std::string_view::npos;
    })) << flooder.unseen();
    if (flooder.unseen().find("Your page went to Vic.") != std::string_view::npos) {
      ++sent;
      flooder.find("Your page went to Vic.");
    } else {
      ++refused;
      flooder.find("You are sending pages too fast; please wait a little.");
    }
  }
  EXPECT_EQ(sent, 3);
  EXPECT_EQ(refused, 9);
  EXPECT_TRUE(runtime().connected(0)) << "the recipient was hung up";
  // After twelve seconds one more page may go.
  skew_ = 12s;
  flooder.type("s");
  flooder.type("vic");
  flooder.type("one more");
  EXPECT_TRUE(wait_for(flooder, "Your page went to Vic."));
  EXPECT_TRUE(runtime().connected(0));
}

// A caller's connection that takes every byte but never gets it out: the
// terminal of a caller who does not read. Its user is logged in by the
// transport, as SSH does.
class StalledTransport : public transports::Transport {
 public:
  explicit StalledTransport(std::string user) {
    traits_.kind = "test";
    traits_.probe_terminal = false;
    traits_.authenticated_user = std::move(user);
  }
  const transports::TransportTraits& traits() const override { return traits_; }
  const base::PeerAddress& peer() const override { return peer_; }
  const transports::TerminalInfo& terminal() const override { return terminal_; }
  void start(transports::TransportListener& listener) override { listener.transport_ready(); }
  void send(std::string_view bytes) override { *queued_ += bytes.size(); }
  size_t queued_output() const override { return *queued_; }
  void pause_input(bool) override {}
  void close(std::chrono::steady_clock::time_point) override { closed_ = true; }
  bool closed() const override { return closed_; }
  std::shared_ptr<size_t> queued_ = std::make_shared<size_t>(0);  // the test watches it

 private:
  transports::TransportTraits traits_;
  base::PeerAddress peer_{"stalled"};
  transports::TerminalInfo terminal_;
  bool closed_ = false;
};

TEST_F(ServeTest, PagesStopAtTheBacklogOfARecipientWhoDoesNotRead) {
  server::ServeConfig config;
  config.page_limits = {.per_minute = 600, .burst = 1000, .recipient_backlog = 4096};
  start(config);
  add_account("Vic", "vic's password");
  add_account("Flo", "flo's password");
  auto stalled = std::make_unique<StalledTransport>("Vic");
  std::shared_ptr<size_t> queued = stalled->queued_;
  ASSERT_TRUE(server_->take_call(std::move(stalled)));  // the first line, index 0
  ASSERT_TRUE(pump_until([&] { return runtime().connected(0); }));
  Client& flooder = connect();
  log_in(flooder, "Flo", "flo's password");

  int sent = 0;
  bool held_back = false;
  for (int i = 0; i < 200 && !held_back; ++i) {
    flooder.type("s");
    flooder.type("1");  // Vic's line
    flooder.type("page " + std::to_string(i) + " " + std::string(100, 'x'));
    ASSERT_TRUE(pump_until([&] {
      return flooder.unseen().find("Your page went to Vic.") != std::string_view::npos ||
             flooder.unseen().find("not sent.") != std::string_view::npos;
    }));
    held_back = flooder.unseen().find("Vic is not reading just now; your page was not sent.") != std::string_view::npos;
    flooder.find(held_back ? "not sent." : "Your page went to Vic.");
    if (!held_back) ++sent;
  }
  EXPECT_TRUE(held_back) << "pages went on piling up: " << *queued << " bytes";
  EXPECT_GT(sent, 0);
  EXPECT_LT(*queued, 4096u + 1024u) << "more than one page past the backlog";
  EXPECT_TRUE(runtime().connected(0)) << "the recipient was hung up";
}

TEST_F(ServeTest, NewMailIsToldLikeAPageAndKeptEvenWhenNotTold) {
  start(raw_screen());
  add_account("Amy", "amy's password");
  add_account("Ben", "ben's password");
  Client& amy = connect();
  log_in(amy, "Amy", "amy's password");
  Client& ben = connect();
  log_in(ben, "Ben", "ben's password");
  auto send_mail = [&](const std::string& subject) {
    amy.type("m");
    ASSERT_TRUE(wait_for(amy, "Mail (#"));
    amy.type("s ben");
    ASSERT_TRUE(wait_for(amy, "Subject"));
    amy.type(subject);
    ASSERT_TRUE(wait_for(amy, " 1: "));
    amy.type("hello");
    amy.type(".");
    ASSERT_TRUE(wait_for(amy, "Your message went to Ben."));
    amy.type("q");
    ASSERT_TRUE(wait_for(amy, "Your choice: "));
  };
  send_mail("first");
  EXPECT_TRUE(wait_for(ben, "New mail from Amy: M at the host menu reads it."));
  ben.type("q");  // pages off: no more notices
  ASSERT_TRUE(wait_for(ben, "Pages are off"));
  send_mail("second");
  PUMP_FOR(100ms);
  EXPECT_EQ(ben.unseen().find("New mail"), std::string_view::npos);
  EXPECT_EQ(runtime().mail_for("Ben").size(), 2u);
  EXPECT_EQ(runtime().unread_mail("Ben"), 2u);
}

TEST_F(ServeTest, GoodbyeAsksAndTellsHowLongTheCallLasted) {
  // The clock jumps past the default idle time-out: whether the jump or
  // the next typed line reaches the loop first, only the goodbye ends the
  // call.
  server::ServeConfig config;
  config.idle_timeout = std::chrono::hours(2);
  start(config);
  add_account("Gil", "gil's password");
  Client& c = connect();
  log_in(c, "Gil", "gil's password");
  c.type("g");
  ASSERT_TRUE(wait_for(c, "Log off now (Y/N)? "));
  c.type("n");  // not yet
  ASSERT_TRUE(wait_for(c, "Your choice: "));
  EXPECT_TRUE(runtime().connected(0));
  skew_ = 65min;
  c.type("g");
  ASSERT_TRUE(wait_for(c, "(Y/N)? "));
  c.type("y");
  EXPECT_TRUE(wait_for(c, "Goodbye, and thank you for calling. Your call lasted 1 hour 5 minutes."));
  EXPECT_TRUE(wait_closed(c));
}

TEST_F(ServeTest, ThePaymentQuestionShowsTheBalance) {
  start(raw_screen());
  for (bool ansi : {true, false}) {
    SCOPED_TRACE(ansi ? "ANSI" : "plain");
    const std::string id = ansi ? "Pat" : "Pam";
    add_account(id, "a password");
    Client::Terminal terminal;
    terminal.answers = ansi;
    Client& c = connect(terminal);
    let_detection_time_out(c);
    log_in(c, id, "a password");
    c.type("p");
    ASSERT_TRUE(wait_for(c, "(? for the menu)"));
    c.type("p");
    ASSERT_TRUE(wait_for(c, "A new game costs 10 credits")) << c.unseen();
    ASSERT_TRUE(wait_for(c, "Your balance: 500 credits."));
    // On ANSI the bottom line, the cursor back at the question; plain, the
    // question again under it.
    if (ansi) {
      EXPECT_NE(c.received().find("\x1b"
                                  "7\x1b[24;1H"),
                std::string::npos);
    } else {
      EXPECT_TRUE(wait_for(c, ")\r\nthe sysop allows it.  X: back to the menu.  Your answer (Y, N or X): "))
          << c.unseen();
    }
    c.type("y");
    ASSERT_TRUE(wait_for(c, "(? for help)")) << c.unseen();
    EXPECT_EQ(runtime().find_account(id)->credits, 490);
    c.type("x");
    ASSERT_TRUE(wait_for(c, "(? for the menu)"));
    c.type("x");
    ASSERT_TRUE(wait_for(c, "Your choice: "));
  }
}

TEST_F(ServeTest, OperatorsSeeWhoDoesWhatBroadcastAndEndCalls) {
  start(raw_screen());
  add_account("Oscar", "oscar's password");
  add_account("Una", "una's password");
  ASSERT_TRUE(runtime().set_operator("Oscar", true));
  Client& una = connect();
  log_in(una, "Una", "una's password");
  EXPECT_EQ(una.received().find("Operator tools"), std::string::npos) << "shown to a caller";
  una.type("o");
  ASSERT_TRUE(wait_for(una, "Please choose one of the letters above."));
  Client& oscar = connect();
  log_in(oscar, "Oscar", "oscar's password");
  oscar.type("o");
  ASSERT_TRUE(wait_for(oscar, "Operator tools"));
  ASSERT_TRUE(wait_for(oscar, "     1  Una                            at the host menu"));
  ASSERT_TRUE(wait_for(oscar, "     2  Oscar                          operator tools"));
  oscar.type("b");
  ASSERT_TRUE(wait_for(oscar, "Notice to every caller"));
  oscar.type("Back at noon\x1b[2J");
  ASSERT_TRUE(wait_for(oscar, "The notice reached 2 callers."));
  EXPECT_TRUE(wait_for(una, "Notice from Oscar: Back at noon\r\n")) << una.unseen();
  EXPECT_EQ(una.received().find("\x1b[2J", una.received().find("Notice from")), std::string::npos);
  oscar.type("d");
  ASSERT_TRUE(wait_for(oscar, "End the call on line"));
  oscar.type("2");
  ASSERT_TRUE(wait_for(oscar, "That is your own line"));
  // Lines are numbered from 1, as the table shows them.
  for (const char* no_line : {"0", "65", "99999999999"}) {
    oscar.type("d");
    oscar.type(no_line);
    ASSERT_TRUE(wait_for(oscar, "There is no line " + std::string(no_line) + " (lines 1-64)."));
  }
  for (const char* typed : {"1x", "-1"}) {
    oscar.type("d");
    oscar.type(typed);
    ASSERT_TRUE(wait_for(oscar, "Please give a line number.")) << typed;
  }
  oscar.type("d");
  oscar.type("3");
  ASSERT_TRUE(wait_for(oscar, "Line 3 is free."));
  oscar.type("d");
  oscar.type("1");
  // Asked first: N leaves the call, Y ends it.
  ASSERT_TRUE(wait_for(oscar, "End Una's call on line 1 (Y/N)? "));
  oscar.type("n");
  ASSERT_TRUE(wait_for(oscar, "Nothing was done."));
  EXPECT_FALSE(una.closed());
  oscar.type("d");
  oscar.type("1");
  ASSERT_TRUE(wait_for(oscar, "(Y/N)? "));
  oscar.type("y");
  ASSERT_TRUE(wait_for(oscar, "The call on line 1 ended."));
  EXPECT_TRUE(wait_for(una, "The sysop has ended your call."));
  EXPECT_TRUE(wait_closed(una));
}

}  // namespace
