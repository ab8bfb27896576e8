// serve_ssh_test.cpp - SSH callers on an in-process host (Server, Runtime,
// module): they page each other, the idle time-out and the nightly
// clean-up hang them up as they do telnet callers, farewell first, and
// wrong SSH passwords are held back as telnet ones are. The
// host's loop runs in the test's thread; each SSH caller connects on a
// thread of its own, as its login needs the loop's answer.
#include "callers/passwords.h"
#include "keys/public_keys.h"
#include "server/serve.h"
#include "testkit/runtime_fixture.h"
#include "testkit/ssh_client.h"
#include "transports/ssh/host_keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::chrono::sys_seconds local_time(int hour, int minute, int second = 0) {
  using namespace std::chrono;
  return sys_days(year(2024) / month(3) / day(14)) + hours(hour) + minutes(minute) + seconds(second);
}

class ServeSshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host::RuntimeOptions options;
    options.channels = 4;
    host_ = std::make_unique<tv::RuntimeFixture>(options);
    host_->runtime().set_clock(local_time(4, 50));
    host_->start();
    // The keys of the fixture's own directory, made once for the program.
    static const fs::path keys = [] {
      std::string pattern = (fs::temp_directory_path() / "tarnvale-serve-ssh-keys-XXXXXX").string();
      if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
      transports::ssh::load_or_create_host_keys(pattern);
      return fs::path(pattern);
    }();
    server::ServeConfig config;
    config.lines = 4;
    config.listen = {"127.0.0.1", 0};
    config.ssh_listen = server::ListenAddress{"127.0.0.1", 0};
    config.ssh_key_dir = keys;
    config.close_wait = 500ms;
    config.clock = [this] { return std::chrono::steady_clock::now() + skew_; };
    config.gate = gate_;
    server_ = std::make_unique<server::Server>(host_->runtime(), config);
  }

  void add_account(const std::string& id, const std::string& password) {
    ASSERT_TRUE(host_->runtime().create_account(id, 500));
    ASSERT_TRUE(callers::set_password(host_->runtime(), id, password));
  }

  template <class Done>
  bool pump_until(Done done, std::chrono::milliseconds limit = 60s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      server_->step(5ms);
      if (done()) return true;
    }
    return false;
  }

  // An SSH caller logged in to the host's menu.
  std::unique_ptr<tv::SshClient> log_in(const std::string& id, const std::string& password) {
    auto connecting = std::async(std::launch::async, [&] {
      return std::make_unique<tv::SshClient>(server_->ssh_port(), tv::SshLogin(id, password));
    });
    EXPECT_TRUE(pump_until([&] { return connecting.wait_for(0ms) == std::future_status::ready; }));
    std::unique_ptr<tv::SshClient> client = connecting.get();
    EXPECT_TRUE(shows(*client, "Your choice: ")) << client->received();
    return client;
  }
  // A login on a thread of its own while the loop runs here: the caller,
  // or null with the client's reason.
  std::unique_ptr<tv::SshClient> connect(const tv::SshLogin& login, std::string& error) {
    auto connecting =
        std::async(std::launch::async, [&] { return std::make_unique<tv::SshClient>(server_->ssh_port(), login); });
    pump_until([&] { return connecting.wait_for(0ms) == std::future_status::ready; });
    try {
      return connecting.get();
    } catch (const std::exception& e) {
      error = e.what();
      return nullptr;
    }
  }
  static tv::SshLogin by_keys(const std::string& id, std::vector<const tv::TestKey*> keys, bool probe = true) {
    tv::SshLogin login(id);
    for (const tv::TestKey* key : keys) login.private_keys.push_back(key->private_key);
    login.probe_keys = probe;
    return login;
  }
  void register_key(const std::string& id, const tv::TestKey& key) {
    ASSERT_EQ(keys::add_account_key(host_->runtime(), id, key.public_line), "");
  }
  bool shows(tv::SshClient& c, std::string_view text) {
    return pump_until([&] {
      c.read_available();
      return c.received().find(text) != std::string::npos;
    });
  }
  bool ended(tv::SshClient& c) {
    return pump_until([&] { return c.ended(); });
  }
  // What the caller receives of a game's board: the game entered from the
  // host's menu (paying for it the first time), then left for the host's
  // menu again.
  std::string board_of(tv::SshClient& c, bool first_game) {
    c.clear_received();
    c.send("p\r");
    EXPECT_TRUE(shows(c, "(? for the menu)")) << c.received();
    c.send("p\r");
    if (first_game) {
      EXPECT_TRUE(shows(c, "A new game costs")) << c.received();
      c.send("y\r");
    }
    EXPECT_TRUE(shows(c, "(? for help)")) << c.received();
    std::string board = c.received();
    c.send("x\r");
    EXPECT_TRUE(shows(c, "(? for the menu)"));
    c.clear_received();
    c.send("x\r");
    EXPECT_TRUE(shows(c, "Your choice: "));
    return board;
  }

  std::chrono::steady_clock::duration skew_{};
  host::GatekeeperLimits gate_;
  std::unique_ptr<tv::RuntimeFixture> host_;
  std::unique_ptr<server::Server> server_;
};

TEST_F(ServeSshTest, SshCallersPageEachOther) {
  add_account("Jay", "jay's password");
  add_account("Kim", "kim's password");
  auto jay = log_in("Jay", "jay's password");
  auto kim = log_in("kim", "kim's password");
  EXPECT_NE(kim->received().find("Kim on line 2"), std::string::npos) << kim->received();
  kim->send("s\r");
  ASSERT_TRUE(shows(*kim, "Page whom"));
  kim->send("jay\r");
  ASSERT_TRUE(shows(*kim, "Your page to Jay: "));
  kim->send("hello by ssh\r");
  ASSERT_TRUE(shows(*kim, "Your page went to Jay."));
  EXPECT_TRUE(shows(*jay, "Page from Kim: hello by ssh")) << jay->received();
}

TEST_F(ServeSshTest, TheIdleTimeOutHangsUpAnSshCaller) {
  add_account("Jay", "jay's password");
  auto jay = log_in("Jay", "jay's password");
  skew_ = std::chrono::minutes(11);
  EXPECT_TRUE(shows(*jay, "You have been idle too long. Goodbye.")) << jay->received();
  EXPECT_TRUE(ended(*jay));
  EXPECT_TRUE(pump_until([&] { return server_->lines_in_use() == 0; }));
}

TEST_F(ServeSshTest, TheNightlyCleanUpHangsUpAnSshCallerInTheGame) {
  add_account("Jay", "jay's password");
  auto jay = log_in("Jay", "jay's password");
  jay->send("p\r");
  ASSERT_TRUE(pump_until([&] { return host_->runtime().in_module(0); }));
  host_->runtime().set_clock(local_time(5, 0));
  EXPECT_TRUE(shows(*jay, "nightly clean-up")) << jay->received();
  EXPECT_TRUE(ended(*jay));
  EXPECT_FALSE(host_->runtime().connected(0));
  // Callers are taken again by SSH.
  host_->runtime().set_clock(local_time(5, 1));
  auto again = log_in("Jay", "jay's password");
  EXPECT_NE(again->received().find("Jay on line"), std::string::npos);
}

TEST_F(ServeSshTest, AnSshCallerIsUtf8UnlessTheTerminalTypeOrTheirChoiceSaysOtherwise) {
  add_account("Jay", "jay's password");
  {
    // An xterm: UTF-8, the board's boxes in box lines.
    auto jay = log_in("Jay", "jay's password");
    std::string board = board_of(*jay, true);
    EXPECT_NE(board.find("\u2500"), std::string::npos) << board;
    // T: the encoding changed to code page 437, for this call and the next.
    jay->send("t\r");
    ASSERT_TRUE(shows(*jay, "UTF-8"));
    jay->send("e\r");
    ASSERT_TRUE(shows(*jay, "code page 437"));
    jay->send("q\r");
    ASSERT_TRUE(shows(*jay, "Your choice: "));
    jay->send("g\r");
    ASSERT_TRUE(shows(*jay, "(Y/N)? "));
    jay->send("y\r");
    ASSERT_TRUE(ended(*jay));
  }
  auto again = log_in("Jay", "jay's password");
  std::string board = board_of(*again, false);
  EXPECT_EQ(board.find("\u2500"), std::string::npos) << "still UTF-8";
  EXPECT_NE(board.find('\xC4'), std::string::npos) << "no code page 437 line";
}

TEST_F(ServeSshTest, ABbsTerminalTypeGetsCodePage437) {
  add_account("Kim", "kim's password");
  tv::SshLogin login("Kim", "kim's password");
  login.terminal = "syncterm";
  auto connecting =
      std::async(std::launch::async, [&] { return std::make_unique<tv::SshClient>(server_->ssh_port(), login); });
  ASSERT_TRUE(pump_until([&] { return connecting.wait_for(0ms) == std::future_status::ready; }));
  auto kim = connecting.get();
  ASSERT_TRUE(shows(*kim, "Your choice: ")) << kim->received();
  std::string board = board_of(*kim, true);
  EXPECT_EQ(board.find("\u2500"), std::string::npos);
  EXPECT_NE(board.find('\xC4'), std::string::npos) << board;
}

// A key registered for the account logs in as it, whether the client asks
// first whether the key would do or signs at once, under the same rule of
// one call per account as a password; a key removed logs in no more.
TEST_F(ServeSshTest, ARegisteredKeyLogsInAsItsAccountUntilItIsRemoved) {
  add_account("Kim", "kim's password");
  const tv::TestKey key = tv::make_test_key();
  register_key("kim", key);
  for (bool probe : {true, false}) {
    std::string error;
    auto kim = connect(by_keys("KIM", {&key}, probe), error);
    ASSERT_TRUE(kim) << error;
    ASSERT_TRUE(shows(*kim, "Your choice: ")) << kim->received();
    EXPECT_NE(kim->received().find("Kim on line"), std::string::npos) << kim->received();
    if (probe) {
      auto again = connect(by_keys("Kim", {&key}), error);
      ASSERT_TRUE(again) << error;
      EXPECT_TRUE(shows(*again, "Kim is on line 1 now.")) << again->received();
      EXPECT_TRUE(ended(*again));
    }
    kim->send("g\r");
    ASSERT_TRUE(shows(*kim, "(Y/N)? "));
    kim->send("y\r");
    ASSERT_TRUE(ended(*kim));
    ASSERT_TRUE(pump_until([&] { return server_->lines_in_use() == 0; }));
  }
  ASSERT_TRUE(host_->runtime().remove_ssh_key("Kim", 1));
  for (bool probe : {true, false}) {
    std::string error;
    EXPECT_FALSE(connect(by_keys("Kim", {&key}, probe), error)) << "probe " << probe;
    EXPECT_NE(error.find("login"), std::string::npos) << error;
  }
}

// Another account's key and a key of no account are refused, offered or
// signed; being no guesses, more of them than the wrong passwords allowed
// leave the password to work.
TEST_F(ServeSshTest, KeysNotTheAccountsAreRefusedAndThePasswordStillWorks) {
  add_account("Jay", "jay's password");
  add_account("Kim", "kim's password");
  const tv::TestKey jays = tv::make_test_key("jay"), stranger = tv::make_test_key("stranger");
  register_key("Jay", jays);
  for (const tv::TestKey* key : {&jays, &stranger}) {
    for (bool probe : {true, false}) {
      std::string error;
      EXPECT_FALSE(connect(by_keys("Kim", {key}, probe), error)) << key->public_line << " probe " << probe;
      EXPECT_NE(error.find("login"), std::string::npos) << error;
    }
  }
  for (bool probe : {true, false}) {
    tv::SshLogin login = by_keys("Kim", {&jays, &stranger, &jays, &stranger}, probe);
    login.password = "kim's password";
    std::string error;
    auto kim = connect(login, error);
    ASSERT_TRUE(kim) << error;
    EXPECT_TRUE(shows(*kim, "Your choice: ")) << kim->received();
    EXPECT_NE(kim->received().find("Kim on line"), std::string::npos) << kim->received();
    kim.reset();
    ASSERT_TRUE(pump_until([&] { return server_->lines_in_use() == 0; }));
  }
}

// A caller registers a key at the host's menu by pasting its line, logs in
// by it next time, and removes it there again.
TEST_F(ServeSshTest, ACallerAddsAndRemovesTheirOwnKeyAtTheMenu) {
  add_account("Kim", "kim's password");
  const tv::TestKey key = tv::make_test_key("kim@home");
  auto open_keys = [&](tv::SshClient& kim) {
    kim.clear_received();
    kim.send("k\r");
    return shows(kim, "Your choice: ");
  };
  {
    auto kim = log_in("Kim", "kim's password");
    ASSERT_TRUE(open_keys(*kim));
    EXPECT_NE(kim->received().find("You have no SSH keys"), std::string::npos) << kim->received();
    for (const std::string& bad : {std::string("ssh-ed25519 AAAA"), "ssh-rsa " + key.public_line.substr(12)}) {
      kim->clear_received();
      kim->send("a\r");
      ASSERT_TRUE(shows(*kim, "Key (Enter for none): ")) << kim->received();
      kim->send(bad + "\r");
      ASSERT_TRUE(shows(*kim, "Your choice: "));
      EXPECT_NE(kim->received().find("Not added: the key's base64 text is not a ssh-"), std::string::npos)
          << kim->received();
    }
    kim->clear_received();
    kim->send("a\r");
    ASSERT_TRUE(shows(*kim, "Key (Enter for none): "));
    kim->send(key.public_line + "\r");
    ASSERT_TRUE(shows(*kim, "Key added")) << kim->received();
    EXPECT_TRUE(shows(*kim, "Your choice: "));
    EXPECT_NE(kim->received().find("kim@home"), std::string::npos) << kim->received();
    ASSERT_EQ(host_->runtime().ssh_keys("Kim").size(), 1u);
    EXPECT_NE(kim->received().find(keys::fingerprint_of(host_->runtime().ssh_keys("Kim")[0])), std::string::npos)
        << kim->received();
    kim.reset();
    ASSERT_TRUE(pump_until([&] { return server_->lines_in_use() == 0; }));
  }
  std::string error;
  auto kim = connect(by_keys("Kim", {&key}), error);
  ASSERT_TRUE(kim) << error;
  ASSERT_TRUE(shows(*kim, "Your choice: ")) << kim->received();
  ASSERT_TRUE(open_keys(*kim));
  const std::pair<const char*, const char*> removals[] = {
      {"2", "There is no key of that number."},           {"x", "There is no key of that number."},
      {"1x", "There is no key of that number."},          {"-1", "There is no key of that number."},
      {"99999999999", "There is no key of that number."}, {"1", "Key 1 removed."}};
  for (const auto& [number, answer] : removals) {
    kim->clear_received();
    kim->send("r\r");
    ASSERT_TRUE(shows(*kim, "Remove key number (Enter for none): "));
    kim->send(std::string(number) + "\r");
    ASSERT_TRUE(shows(*kim, answer)) << number << ": " << kim->received();
  }
  EXPECT_TRUE(host_->runtime().ssh_keys("Kim").empty());
  std::vector<std::string> audited;
  for (const host::AuditEntry& entry : host_->runtime().audit())
    if (entry.summary.find("SSH key") != std::string::npos) audited.push_back(entry.summary);
  EXPECT_EQ(audited, (std::vector<std::string>{"Caller: SSH key added", "Caller: SSH key removed"}));
}

// The server's clock is moved on past each wait; the test's own time is far
// less than the 2-second margins.
class ServeSshBackOffTest : public ServeSshTest {
 protected:
  void SetUp() override {
    gate_.first_delay = 10s;
    gate_.max_delay = 60s;
    ServeSshTest::SetUp();
  }
  // An SSH login on a thread of its own; the host's loop answers it.
  std::future<std::unique_ptr<tv::SshClient>> start_login(tv::SshLogin login) {
    return std::async(std::launch::async,
                      [this, login] { return std::make_unique<tv::SshClient>(server_->ssh_port(), login); });
  }
  static bool answered(std::future<std::unique_ptr<tv::SshClient>>& login) {
    return login.wait_for(0ms) == std::future_status::ready;
  }
};

// The n-th wrong SSH password from an address holds its next check back
// first_delay * 2^(n-1), across connections, while the
// host answers everyone else; each failure is a lock-out in the audit
// trail, and a right password clears the account's count.
TEST_F(ServeSshBackOffTest, WrongSshPasswordsHoldTheNextCheckBackLongerEachTime) {
  add_account("Bob", "bob's password");
  add_account("Kim", "kim's password");
  auto kim = log_in("Kim", "kim's password");
  const std::chrono::milliseconds waits[] = {0ms, 10s, 20s};
  for (auto wait : waits) {
    SCOPED_TRACE(wait.count());
    auto from = skew_;
    auto guess = start_login(tv::SshLogin("bob", "guess"));
    if (wait > 0ms) {
      skew_ = from + wait - 2s;
      EXPECT_FALSE(pump_until([&] { return answered(guess); }, 200ms)) << "checked before its time";
      kim->clear_received();
      kim->send("w\r");  // another caller is answered meanwhile
      EXPECT_TRUE(shows(*kim, "Callers online")) << kim->received();
      kim->send("\r");
      EXPECT_TRUE(shows(*kim, "Your choice: "));
      EXPECT_FALSE(answered(guess));
      skew_ = from + wait;
    }
    ASSERT_TRUE(pump_until([&] { return answered(guess); }));
    EXPECT_THROW(guess.get(), std::runtime_error) << "a wrong password let in";
  }

  // The right password now waits the fourth failure's 40 s too.
  auto from = skew_;
  auto bob = start_login(tv::SshLogin("Bob", "bob's password"));
  skew_ = from + 38s;
  EXPECT_FALSE(pump_until([&] { return answered(bob); }, 200ms));
  skew_ = from + 40s;
  ASSERT_TRUE(pump_until([&] { return answered(bob); }));
  auto bob_in = bob.get();
  ASSERT_TRUE(shows(*bob_in, "Your choice: ")) << bob_in->received();

  const std::vector<std::string> lockouts = tv::audit_details(host_->runtime(), "Login lock-out");
  ASSERT_EQ(lockouts.size(), 3u);
  EXPECT_NE(lockouts[2].find("bob from 127.0.0.1: failure 3 of the account, 3 from the address; next check in "
                             "40000 ms"),
            std::string::npos)
      << lockouts[2];

  // The login cleared Bob's count: from another address Bob is checked at
  // once (this address's own count stays).
  bob_in->send("g\r");
  ASSERT_TRUE(shows(*bob_in, "(Y/N)? "));
  bob_in->send("y\r");
  ASSERT_TRUE(ended(*bob_in));
  tv::SshLogin elsewhere("Bob", "bob's password");
  elsewhere.bind_address = "127.0.0.3";
  auto again = start_login(elsewhere);
  ASSERT_TRUE(pump_until([&] { return answered(again); }));
  EXPECT_TRUE(shows(*again.get(), "Your choice: "));
}

// Guessers whose waits are far longer than the test takes on any machine.
class ServeSshGuessersTest : public ServeSshBackOffTest {
 protected:
  void SetUp() override {
    gate_.first_delay = 10min;
    gate_.max_delay = 10h;
    gate_.forget_after = 10h;
    ServeSshTest::SetUp();
  }
};

// One or eight addresses guess Bob's password, their next guesses held
// back; meanwhile Bob, from an address of his own, gets in at once with his
// password and with his key, and the guesses stay held. (The server's
// clock is moved on for the guessers' waits.)
TEST_F(ServeSshGuessersTest, GuessersElsewhereDoNotHoldTheOwnerBackByPasswordOrKey) {
  add_account("Bob", "bob's password");
  const tv::TestKey key = tv::make_test_key();
  register_key("Bob", key);
  for (int guessers : {1, 8}) {
    SCOPED_TRACE(guessers);
    std::vector<std::string> addresses;  // fresh ones each round
    for (int i = 0; i < guessers; ++i) addresses.push_back("127.0.0." + std::to_string(10 * guessers + i));
    auto guess_from = [&](const std::string& address) {
      tv::SshLogin login("bob", "guess");
      login.bind_address = address;
      login.time_limit = 10min;  // held while the owner logs in, however slowly
      return start_login(login);
    };
    // Two wrong guesses from each new address: the second after the
    // first's 10 minutes.
    for (std::chrono::minutes wait : {0min, 10min}) {
      skew_ += wait;
      std::vector<std::future<std::unique_ptr<tv::SshClient>>> guesses;
      for (const std::string& address : addresses) guesses.push_back(guess_from(address));
      for (auto& guess : guesses) {
        ASSERT_TRUE(pump_until([&] { return answered(guess); }));
        EXPECT_THROW(guess.get(), std::runtime_error) << "a wrong password let in";
      }
    }
    // Every guesser's third guess now waits 20 minutes, and Bob logs in.
    std::vector<std::future<std::unique_ptr<tv::SshClient>>> held;
    for (const std::string& address : addresses) held.push_back(guess_from(address));
    pump_until([] { return false; }, 200ms);
    tv::SshLogin by_password("Bob", "bob's password");
    by_password.bind_address = "127.0.0.2";
    auto owner = start_login(by_password);
    ASSERT_TRUE(pump_until([&] { return answered(owner); })) << "the owner was held back";
    auto bob = owner.get();
    ASSERT_TRUE(shows(*bob, "Your choice: ")) << bob->received();
    bob->send("g\r");
    ASSERT_TRUE(shows(*bob, "(Y/N)? "));
    bob->send("y\r");
    ASSERT_TRUE(ended(*bob));
    tv::SshLogin by_key = by_keys("Bob", {&key});
    by_key.bind_address = "127.0.0.3";
    auto owner_by_key = start_login(by_key);
    ASSERT_TRUE(pump_until([&] { return answered(owner_by_key); }));
    bob = owner_by_key.get();
    ASSERT_TRUE(shows(*bob, "Your choice: ")) << bob->received();
    bob->send("g\r");
    ASSERT_TRUE(shows(*bob, "(Y/N)? "));
    bob->send("y\r");
    ASSERT_TRUE(ended(*bob));
    for (auto& guess : held) EXPECT_FALSE(answered(guess)) << "a guesser was let through early";
    skew_ += 20min;
    for (auto& guess : held) {
      ASSERT_TRUE(pump_until([&] { return answered(guess); }));
      EXPECT_THROW(guess.get(), std::runtime_error);
    }
  }
}

// The sign-up name goes through the host's sign-up dialogue, and with it
// the limit of accounts per address per hour.
class ServeSshSignUpTest : public ServeSshTest {
 protected:
  void SetUp() override {
    gate_.signups_per_hour = 1;
    ServeSshTest::SetUp();
  }
  std::unique_ptr<tv::SshClient> sign_up_name() {
    auto connecting = std::async(std::launch::async, [this] {
      return std::make_unique<tv::SshClient>(server_->ssh_port(), tv::SshLogin("new"));
    });
    EXPECT_TRUE(pump_until([&] { return connecting.wait_for(0ms) == std::future_status::ready; }));
    return connecting.get();
  }
};

TEST_F(ServeSshSignUpTest, SignUpsAsNewCountTowardsTheAddresssHourlyLimit) {
  auto first = sign_up_name();
  ASSERT_TRUE(shows(*first, "New user-id: ")) << first->received();
  first->send("Farmer One\r");
  ASSERT_TRUE(shows(*first, "Choose a password"));
  first->send("a good password\r");
  ASSERT_TRUE(shows(*first, "The same password again: "));
  first->send("a good password\r");
  ASSERT_TRUE(shows(*first, "Your choice: ")) << first->received();
  EXPECT_TRUE(host_->runtime().find_account("Farmer One"));

  auto second = sign_up_name();
  EXPECT_TRUE(shows(*second, "No more accounts can be made from your address")) << second->received();
  EXPECT_EQ(second->received().find("New user-id: "), std::string::npos);
}

}  // namespace
