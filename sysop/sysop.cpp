// sysop.cpp - the sysop's commands: tarnvale account add/list/credit/key/
// delete, tarnvale audit and tarnvale mail. Each opens the data directory's
// host database with a Runtime of its own, so it may run beside a serving
// host (SQLite's locking and the busy timeout share the files), does its
// one job, and reports a refusal on standard error with exit status 1.
#include "sysop/sysop.h"

#include "host/cp437.h"
#include "host/runtime.h"
#include "host/text.h"
#include "server/commands.h"
#include "server/data_dir.h"
#include "callers/passwords.h"
#include "server/settings.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdarg>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

namespace sysop {

namespace {

// Longest line read for a password; a longer one is refused whole, so a
// runaway input cannot grow memory without bound.
constexpr size_t PASSWORD_LINE_LIMIT = 1024;

// Credits one command may add or take.
constexpr int64_t MAX_CREDIT_CHANGE = 2'000'000'000;
constexpr size_t MAX_KEY_LENGTH = 30;

// The terminal's settings while echo is off, restored by the guard below or,
// when a signal ends the process first, by the handler.
struct termios saved_terminal;
volatile sig_atomic_t terminal_fd = -1;

extern "C" void restore_terminal_and_reraise(int signal_number) {
  if (terminal_fd >= 0) tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Turns terminal echo off for its lifetime; a signal that ends the process
// meanwhile (^C, hang-up) puts echo back first.
class EchoOff {
 public:
  explicit EchoOff(int fd) {
    if (tcgetattr(fd, &saved_terminal) != 0) return;
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    quiet.c_lflag |= ECHONL;
    terminal_fd = fd;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) old_handlers_[index(s)] = std::signal(s, restore_terminal_and_reraise);
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) restore();
  }
  ~EchoOff() { restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static int index(int s) { return s == SIGINT ? 0 : s == SIGTERM ? 1 : s == SIGHUP ? 2 : 3; }
  void restore() {
    if (terminal_fd < 0) return;
    tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
    terminal_fd = -1;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) std::signal(s, old_handlers_[index(s)]);
  }
  void (*old_handlers_[4])(int) = {SIG_DFL, SIG_DFL, SIG_DFL, SIG_DFL};
};

// Wipes a text that held a password before its memory is given back.
struct Wipe {
  std::string& text;
  ~Wipe() { sodium_memzero(text.data(), text.size()); }
};

// One line of `in` without its line end; nullopt at end of input before any
// character. Lines longer than the limit come back cut to limit + 1 bytes so
// that the caller sees them as too long.
std::optional<std::string> read_line(std::FILE* in) {
  std::string line;
  int c;
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    if (line.size() <= PASSWORD_LINE_LIMIT) line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

int refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
int refuse(const char* format, ...) {
  std::fputs("tarnvale: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return 1;
}

// A refusal found while opening or working on the data; run() prints it.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A Runtime on the data directory. `create` makes the directory and its
// default files when missing (account add, account delete); otherwise a
// missing directory is refused rather than made empty.
std::unique_ptr<host::Runtime> open_data(const std::string& data_dir, bool create) {
  std::filesystem::path dir(data_dir);
  if (create) {
    prepare_data_dir(data_dir);
  } else if (!std::filesystem::is_directory(dir)) {
    throw Refusal("no data directory " + data_dir);
  }
  host::RuntimeOptions options;
  options.data_dir = std::filesystem::absolute(dir);
  options.channels = 1;
  return std::make_unique<host::Runtime>(options);
}

host::Account existing_account(host::Runtime& runtime, const std::string& user_id) {
  std::optional<host::Account> account = runtime.find_account(user_id);
  if (!account) throw Refusal("no account \"" + terminal_text(user_id) + "\"");
  return *account;
}

// Runs a command body; refusals and failures of the host become a message
// on standard error and status 1.
template <class Body>
int run(Body&& body) {
  try {
    return body();
  } catch (const Refusal& e) {
    return refuse("%s", e.what());
  } catch (const std::exception& e) {
    return refuse("%s", terminal_text(e.what()).c_str());
  }
}

std::string join_keys(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& key : keys) {
    if (!text.empty()) text += ' ';
    text += key;
  }
  return text;
}

// Keys, like user-ids, are the same in any case.
std::optional<std::string> key_problem(std::string_view key) {
  if (key.empty() || key.size() > MAX_KEY_LENGTH) {
    return "must be 1 to " + std::to_string(MAX_KEY_LENGTH) + " characters long";
  }
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return "may hold only letters, digits, '_' and '-'";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_new_password(const std::string& user_id, std::FILE* in, std::string& error) {
  int fd = fileno(in);
  std::optional<std::string> first;
  if (fd >= 0 && isatty(fd)) {
    std::optional<std::string> second;
    {
      EchoOff quiet(fd);
      std::fprintf(stderr, "Password for %s: ", user_id.c_str());
      std::fflush(stderr);
      first = read_line(in);
      if (first) {
        std::fprintf(stderr, "Password again: ");
        std::fflush(stderr);
        second = read_line(in);
      }
    }
    if (!first || !second) {
      error = "no password given";
      return std::nullopt;
    }
    Wipe wipe_second{*second};
    if (*first != *second) {
      Wipe wipe_first{*first};
      error = "the two passwords differ";
      return std::nullopt;
    }
  } else {
    first = read_line(in);
    if (!first) {
      error = "no password on standard input";
      return std::nullopt;
    }
  }
  if (std::optional<std::string> problem = callers::password_problem(*first)) {
    Wipe wipe_first{*first};
    error = "the password " + *problem;
    return std::nullopt;
  }
  return first;
}

std::string terminal_text(std::string_view cp437) {
  std::string lines;
  lines.reserve(cp437.size());
  for (size_t i = 0; i < cp437.size(); ++i) {
    if (cp437[i] == '\r') {
      lines.push_back('\n');
      if (i + 1 < cp437.size() && cp437[i + 1] == '\n') ++i;
    } else {
      lines.push_back(cp437[i]);
    }
  }
  std::string text = host::cp437_to_utf8(lines);
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) c = '?';
  }
  return text;
}

}  // namespace sysop

using sysop::Refusal;

int run_account_add(const std::string& data_dir, const std::string& user_id, bool is_operator,
                    std::optional<int64_t> credits) {
  return sysop::run([&] {
    if (std::optional<std::string> problem = callers::user_id_problem(user_id)) {
      throw Refusal("user-id \"" + sysop::terminal_text(user_id) + "\" " + *problem);
    }
    if (credits && (*credits < 0 || *credits > INT32_MAX)) {
      throw Refusal("--credits must be from 0 to " + std::to_string(INT32_MAX));
    }
    // The directory and its settings first: a bad settings file is reported
    // before the sysop types a password.
    prepare_data_dir(data_dir);
    int64_t starting = credits ? *credits : server::load_settings(data_dir).starting_credits;
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    if (std::optional<host::Account> other = runtime->find_account(user_id)) {
      throw Refusal("user-id \"" + user_id + "\" is taken (by \"" + other->user_id + "\")");
    }

    std::string error;
    std::optional<std::string> password = sysop::read_new_password(user_id, stdin, error);
    if (!password) throw Refusal(error);
    sysop::Wipe wipe{*password};

    if (!runtime->create_account(user_id, starting, is_operator)) {
      throw Refusal("user-id \"" + user_id + "\" is taken");
    }
    if (!callers::set_password(*runtime, user_id, *password)) {
      // Without a password nobody could log in to it: take the account back.
      runtime->delete_account(user_id);
      throw Refusal("the password of \"" + user_id + "\" could not be stored; the account was not added");
    }
    runtime->write_audit("Sysop: account added",
                         user_id + (is_operator ? ", operator" : "") + ", " + std::to_string(starting) + " credits");
    std::printf("Account \"%s\" added%s with %lld credits.\n", user_id.c_str(), is_operator ? " as an operator" : "",
                static_cast<long long>(starting));
    return 0;
  });
}

int run_account_list(const std::string& data_dir) {
  return sysop::run([&] {
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    std::vector<host::Account> accounts = runtime->accounts();
    if (accounts.empty()) {
      std::printf("No accounts.\n");
      return 0;
    }
    std::printf("%-29s %12s %-8s %s\n", "USER-ID", "CREDITS", "OPERATOR", "KEYS");
    for (const host::Account& account : accounts) {
      std::printf("%-29s %12lld %-8s %s\n", sysop::terminal_text(account.user_id).c_str(),
                  static_cast<long long>(account.credits), account.is_operator ? "yes" : "no",
                  sysop::terminal_text(sysop::join_keys(account.keys)).c_str());
    }
    return 0;
  });
}

int run_account_credit(const std::string& data_dir, const std::string& user_id, int64_t amount) {
  return sysop::run([&] {
    if (amount == 0 || amount < -sysop::MAX_CREDIT_CHANGE || amount > sysop::MAX_CREDIT_CHANGE) {
      throw Refusal("the amount must be from -" + std::to_string(sysop::MAX_CREDIT_CHANGE) + " to " +
                    std::to_string(sysop::MAX_CREDIT_CHANGE) + ", and not 0");
    }
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    if (account.credits + amount < 0) {
      throw Refusal("\"" + account.user_id + "\" has " + std::to_string(account.credits) + " credits; " +
                    std::to_string(-amount) + " cannot be taken");
    }
    if (!runtime->add_credits(account.user_id, amount, "sysop")) {
      throw Refusal("the credits of \"" + account.user_id + "\" could not be changed");
    }
    runtime->write_audit("Sysop: credits", account.user_id + " " + (amount > 0 ? "+" : "") + std::to_string(amount));
    std::printf("\"%s\" now has %lld credits.\n", account.user_id.c_str(),
                static_cast<long long>(account.credits + amount));
    return 0;
  });
}

int run_account_key(const std::string& data_dir, const std::string& user_id, const std::string& key) {
  return sysop::run([&] {
    if (std::optional<std::string> problem = sysop::key_problem(key)) {
      throw Refusal("key \"" + sysop::terminal_text(key) + "\" " + *problem);
    }
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    for (const std::string& held : account.keys) {
      if (host::equal_ignoring_case(held, key)) throw Refusal("\"" + account.user_id + "\" already holds the key " + key);
    }
    if (!runtime->grant_key(account.user_id, key)) {
      throw Refusal("the key could not be given to \"" + account.user_id + "\"");
    }
    runtime->write_audit("Sysop: key given", account.user_id + " " + key);
    std::printf("\"%s\" now holds the key %s.\n", account.user_id.c_str(), key.c_str());
    return 0;
  });
}

int run_account_delete(const std::string& data_dir, const std::string& user_id) {
  return sysop::run([&] {
    if (!std::filesystem::is_directory(data_dir)) throw Refusal("no data directory " + data_dir);
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, true);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // The module removes the player's record from its data file in its
    // account-deletion routine, so it must be loaded first.
    runtime->load_module(module_library_path());
    if (!runtime->delete_account(account.user_id)) {
      throw Refusal("the account \"" + account.user_id + "\" could not be deleted");
    }
    runtime->write_audit("Sysop: account deleted", account.user_id);
    std::printf("Account \"%s\" deleted.\n", account.user_id.c_str());
    return 0;
  });
}

int run_audit(const std::string& data_dir, std::optional<size_t> tail) {
  return sysop::run([&] {
    if (tail && *tail == 0) throw Refusal("--tail must be at least 1");
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    std::vector<host::AuditEntry> entries = runtime->audit(tail.value_or(0));
    if (entries.empty()) {
      std::printf("The audit trail is empty.\n");
      return 0;
    }
    for (const host::AuditEntry& entry : entries) {
      std::printf("%s  %s: %s\n", sysop::terminal_text(entry.when).c_str(), sysop::terminal_text(entry.summary).c_str(),
                  sysop::terminal_text(entry.detail).c_str());
    }
    return 0;
  });
}

int run_mail(const std::string& data_dir, const std::string& user_id) {
  return sysop::run([&] {
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    std::vector<host::MailMessage> mail = runtime->mail_for(account.user_id);
    if (mail.empty()) {
      std::printf("No mail for \"%s\".\n", account.user_id.c_str());
      return 0;
    }
    for (size_t i = 0; i < mail.size(); ++i) {
      const host::MailMessage& m = mail[i];
      if (i > 0) std::printf("\n");
      std::printf("Message %u  %s\nFrom:  %s\nTo:    %s\nTopic: %s\n\n", m.number,
                  host::packed_date_text(m.date, m.time, true).c_str(), sysop::terminal_text(m.from).c_str(),
                  sysop::terminal_text(m.to).c_str(), sysop::terminal_text(m.topic).c_str());
      std::string text = sysop::terminal_text(m.text);
      if (!text.empty() && text.back() != '\n') text += '\n';
      std::fputs(text.c_str(), stdout);
    }
    return 0;
  });
}
