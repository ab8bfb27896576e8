// sysop.cpp - the sysop's commands: tarnvale account add/list/credit/key/
// unkey/ssh-key/operator/password/delete, audit, ledger, mail, who, broadcast,
// disconnect and shutdown. Each opens the data directory's host database
// with a Runtime of its own, so it may run beside a serving host (SQLite's
// locking and the busy timeout share the files), or asks the running
// server through its control socket where only the server can do the job
// (the callers on line). A refusal is one line on standard error with exit
// status 1, a bad argument one line with status 2.
#include "sysop/sysop.h"

#include "callers/passwords.h"
#include "host/runtime.h"
#include "keys/public_keys.h"
#include "server/control.h"
#include "server/data_dir.h"
#include "server/settings.h"
#include "sysop/commands.h"
#include "text/common.h"
#include "text/cp437.h"
#include "text/shown_text.h"
#include "text/utf8.h"

#include <sodium.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <charconv>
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
// The bound is inclusive: key_problem() accepts a key of 30 characters and refuses one of 31.
constexpr size_t MAX_KEY_LENGTH = 30;
}  // namespace
// Longest broadcast: one line of a caller's screen after its prefix.
constexpr size_t MAX_BROADCAST = 54;
namespace {

// The terminal's settings while echo is off, restored by the guard below or,
// when a signal ends the process first, by the handler.
struct termios saved_terminal;
// The signal handler reads this, hence volatile sig_atomic_t. A value of -1 means there is nothing
// to put back; a value of 0 or more promises that saved_terminal holds that descriptor's settings.
// Both are single globals, so two EchoOff guards must not be alive at once.
volatile sig_atomic_t terminal_fd = -1;

// Puts the terminal back, then lets the signal take its normal course, so the process still ends
// by that signal and its parent sees it as such, not as an ordinary exit.
extern "C" void restore_terminal_and_reraise(int signal_number) {
  if (terminal_fd >= 0) tcsetattr(terminal_fd, TCSAFLUSH, &saved_terminal);
  // The default action has to be in place before the raise; with this handler still installed, the
  // raised signal would only come back here.
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

// Turns terminal echo off for its lifetime; a signal that ends the process
// meanwhile (^C, hang-up) puts echo back first.
class EchoOff {
 public:
  // The order matters: the settings are saved first, then terminal_fd is published, then the
  // handlers go in, and only then is echo switched off. A signal at any point after echo goes off
  // therefore finds a handler that can restore it. If the settings cannot be read, terminal_fd
  // stays as it was and echo is left alone.
  explicit EchoOff(int fd) {
    if (tcgetattr(fd, &saved_terminal) != 0) return;
    struct termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // With ECHO off the Enter key would show nothing either; ECHONL still echoes the line end, so
    // the next prompt starts on a new line.
    quiet.c_lflag |= ECHONL;
    terminal_fd = fd;
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
      old_handlers_[index(s)] = std::signal(s, restore_terminal_and_reraise);
    // TCSAFLUSH also drops input typed but not yet read, so keys pressed before the prompt do not
    // become part of the password. If the change fails, the handlers just installed are taken out
    // again at once.
    if (tcsetattr(fd, TCSAFLUSH, &quiet) != 0) restore();
  }
  ~EchoOff() { restore(); }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  // Maps each of the four signals the guard handles to its slot in old_handlers_; SIGQUIT takes
  // the last slot by falling through, so a signal added to the two loops needs a slot of its own
  // here.
  static int index(int s) { return s == SIGINT ? 0 : s == SIGTERM ? 1 : s == SIGHUP ? 2 : 3; }
  // May run twice, once from a failed constructor and again from the destructor; the -1 left by
  // the first run turns the second into a no-op. The terminal is restored before the old handlers
  // return, so a signal in between still meets echo put back or about to be.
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
  // Only a reference: the guard must be declared after the string it wipes, so that it is
  // destroyed first, and the string must not be moved away or shortened while the guard lives,
  // since just the size() bytes it has at the end are cleared.
  std::string& text;
  ~Wipe() { sodium_memzero(text.data(), text.size()); }
};

// One line of `in` without its line end; nullopt at end of input before any
// character. Lines longer than the limit come back cut to limit + 1 bytes so
// that the caller sees them as too long.
std::optional<std::string> read_line(std::FILE* in) {
  std::string line;
  int c;
  // Tells an empty line from the end of input: a lone line end gives an empty string, while end of
  // input before any character gives nullopt.
  bool any = false;
  while ((c = std::fgetc(in)) != EOF) {
    any = true;
    if (c == '\n') break;
    // Appends while the size is at most 1024, so the text stops growing at 1025 bytes. The rest of
    // an overlong line is still read and dropped up to its line end, so the next call starts on
    // the next line and not in the middle of this one.
    if (line.size() <= PASSWORD_LINE_LIMIT) line.push_back(static_cast<char>(c));
  }
  if (!any) return std::nullopt;
  // Input with CR LF line ends would otherwise leave a CR as the last character of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Declared apart from its definition to carry the printf attribute, which lets the compiler check
// the arguments against the format.
int refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Returns 1, the status of a refusal, so a caller can write "return refuse(...)". Text that comes
// from elsewhere goes in as an argument to "%s", never as the format, because a percent sign in it
// would be read as a conversion.
int refuse(const char* format, ...) {
  std::fputs("tarnvale: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  return 1;
}

// A refusal found while opening or working on the data; run() prints it
// and the status is 1.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An argument that cannot be used as given; status 2.
class BadArgument : public Refusal {
 public:
  using Refusal::Refusal;
};

// A whole number from min to max written as typed (an optional sign, then
// digits), or BadArgument naming the argument.
int64_t number_argument(const std::string& name, const std::string& text, int64_t min, int64_t max) {
  int64_t value = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  // std::from_chars takes a minus sign but no plus sign, so "+500" is read from its second
  // character and gives 500. A lone "+" leaves nothing to read and fails below.
  if (first != last && *first == '+') ++first;
  auto [end, error] = std::from_chars(first, last, value);
  // The whole text must be used up: "12x" parses as 12 but stops before the x, so end differs from
  // last and it is refused. A number too large for 64 bits comes back as an error and not as a
  // wrapped value. Both limits are themselves allowed.
  if (text.empty() || error != std::errc() || end != last || value < min || value > max) {
    throw BadArgument(name + " must be a whole number from " + std::to_string(min) + " to " + std::to_string(max) +
                      ", not \"" + terminal_text(text) + "\"");
  }
  return value;
}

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
  // Made absolute so that the Runtime's path does not depend on the working directory.
  options.data_dir = std::filesystem::absolute(dir);
  options.channels = 1;
  return std::make_unique<host::Runtime>(options);
}

// Returns a copy of the account. Callers go on with its user_id, the spelling the host holds,
// instead of what the sysop typed, so that messages and audit lines show one form of the name.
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
  } catch (const BadArgument& e) {
    refuse("%s", e.what());
    return 2;
  } catch (const Refusal& e) {
    return refuse("%s", e.what());
  } catch (const std::exception& e) {
    return refuse("%s", terminal_text(e.what()).c_str());
  }
}

// One blank between keys and none at either end; no keys give an empty text. The result stays
// readable as a list because key_problem() allows no blank within a key.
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
  // The returned text is the second half of a sentence: check_key() puts the key in front of it,
  // as in: key "A B" may hold only letters, digits, '_' and '-'.
  if (key.empty() || key.size() > MAX_KEY_LENGTH) {
    return "must be 1 to " + std::to_string(MAX_KEY_LENGTH) + " characters long";
  }
  for (char c : key) {
    // The ranges are spelled out instead of using isalnum(), whose answer depends on the locale
    // and which must not be given a negative char.
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return "may hold only letters, digits, '_' and '-'";
  }
  return std::nullopt;
}

}  // namespace

// Chooses between two ways of asking by whether `in` is a terminal, then holds the result to
// callers::password_problem() in both cases. On success the caller receives the clear password and
// has to wipe it, as the account commands do with Wipe.
std::optional<std::string> read_new_password(const std::string& user_id, std::FILE* in, std::string& error) {
  int fd = fileno(in);
  std::optional<std::string> first;
  if (fd >= 0 && isatty(fd)) {
    std::optional<std::string> second;
    {
      // The inner block limits how long echo is off: it is back on before the entries are compared
      // or an error is reported. The prompts go to standard error, which keeps standard output
      // free for the command's result.
      EchoOff quiet(fd);
      std::fprintf(stderr, "Password for %s: ", user_id.c_str());
      std::fflush(stderr);
      first = read_line(in);
      // The second entry is asked for only when the first arrived; at end of input both stay empty
      // and the check below reports that no password was given.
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
    // Placed after the check that both entries exist, since it refers to the string inside the
    // optional. It clears the repeated entry on both the matching and the differing path.
    Wipe wipe_second{*second};
    if (*first != *second) {
      Wipe wipe_first{*first};
      error = "the two passwords differ";
      return std::nullopt;
    }
  } else {
    // A pipe or file has nobody to mistype, so there is no prompt and no second entry: one line is
    // taken and whatever follows it is left unused.
    first = read_line(in);
    if (!first) {
      error = "no password on standard input";
      return std::nullopt;
    }
  }
  // The problem text lacks its subject, which is added here, so the rule has to be worded to
  // follow "the password".
  if (std::optional<std::string> problem = callers::password_problem(*first)) {
    Wipe wipe_first{*first};
    error = "the password " + *problem;
    return std::nullopt;
  }
  return first;
}

// Works in two passes: line ends are unified on the code page 437 bytes, then the text is
// converted to UTF-8 and its control characters are replaced. For example, "a", CR, LF, "b", CR,
// "c" becomes three lines: a, b and c.
std::string terminal_text(std::string_view cp437) {
  std::string lines;
  lines.reserve(cp437.size());
  for (size_t i = 0; i < cp437.size(); ++i) {
    if (cp437[i] == '\r') {
      lines.push_back('\n');
      // Skips the LF of a CR LF pair so that the pair gives one line end. A CR as the last byte
      // has no successor to look at, hence the bound; an LF without a CR before it is copied as it
      // is.
      if (i + 1 < cp437.size() && cp437[i + 1] == '\n') ++i;
    } else {
      lines.push_back(cp437[i]);
    }
  }
  std::string text = text::cp437_to_utf8(lines);
  // Going byte by byte is sound on UTF-8, because every byte of a multi-byte character is 0x80 or
  // above and so is never taken for a control character. An escape byte that survives the
  // conversion becomes '?', which breaks the terminal sequence it would have begun.
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) c = '?';
  }
  return text;
}

}  // namespace sysop

using sysop::BadArgument;
using sysop::Refusal;

namespace {

// Where the sysop's commands meet a running server: nullopt when none runs
// on the data directory; a refusal when it answers with an error.
std::optional<server::ControlReply> ask_server(const std::string& data_dir, const std::string& request) {
  // Three outcomes have to be kept apart: an empty result means no server runs, so the caller does
  // the work itself or refuses; a returned reply means the server has carried out the request; a
  // failed connection or an error answer leaves by exception. Callers therefore never need to look
  // at reply->ok.
  std::optional<server::ControlReply> reply;
  try {
    reply = server::control_request(data_dir, request);
  } catch (const std::exception& e) {
    throw Refusal(std::string("the server's control socket: ") + e.what());
  }
  if (reply && !reply->ok) throw Refusal(sysop::terminal_text(reply->error));
  return reply;
}

// Throws BadArgument, so it must be called inside run(). The key commands call it before opening
// the database, which gives an unusable key status 2 even when the data directory is missing.
void check_key(const std::string& key) {
  if (std::optional<std::string> problem = sysop::key_problem(key)) {
    throw BadArgument("key \"" + sysop::terminal_text(key) + "\" " + *problem);
  }
}

// No option gives nullopt. Since the smallest accepted number is 1, a caller may use 0 for "not
// given" without confusing it with something the sysop typed.
std::optional<size_t> tail_argument(const std::optional<std::string>& tail) {
  if (!tail) return std::nullopt;
  return static_cast<size_t>(sysop::number_argument("--tail", *tail, 1, 1'000'000'000));
}

}  // namespace

// The checks run from cheap to costly: the arguments, the data directory and settings, whether the
// name is taken, and only then the password prompt. Nothing is stored before the password has been
// accepted.
int run_account_add(const std::string& data_dir, const std::string& user_id, bool is_operator,
                    const std::optional<std::string>& credits_text) {
  return sysop::run([&] {
    if (std::optional<std::string> problem = callers::user_id_problem(user_id)) {
      throw BadArgument("user-id \"" + sysop::terminal_text(user_id) + "\" " + *problem);
    }
    std::optional<int64_t> credits;
    if (credits_text) credits = sysop::number_argument("--credits", *credits_text, 0, INT32_MAX);
    // The directory and its settings first: a bad settings file is reported
    // before the sysop types a password.
    prepare_data_dir(data_dir);
    // The --credits value wins, and the settings file is loaded here only when the option is
    // absent. Note that 0 given explicitly counts as given: the optional is tested, not the
    // number.
    int64_t starting = credits ? *credits : server::load_settings(data_dir).starting_credits;
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    // Refuses a taken name before the sysop types a password. The test of create_account() below
    // is still needed, because another process may add the same name while the prompt waits.
    if (std::optional<host::Account> other = runtime->find_account(user_id)) {
      throw Refusal("user-id \"" + user_id + "\" is taken (by \"" + other->user_id + "\")");
    }

    std::string error;
    std::optional<std::string> password = sysop::read_new_password(user_id, stdin, error);
    if (!password) throw Refusal(error);
    // Declared after the password it refers to, so it is destroyed first and clears the text on
    // every way out from here, including the refusals below.
    sysop::Wipe wipe{*password};

    if (!runtime->create_account(user_id, starting, is_operator)) {
      throw Refusal("user-id \"" + user_id + "\" is taken");
    }
    if (!callers::set_password(*runtime, user_id, *password)) {
      // Without a password nobody could log in to it: take the account back.
      runtime->delete_account(user_id);
      throw Refusal("the password of \"" + user_id + "\" could not be stored; the account was not added");
    }
    // Written only once both the account and its password are stored, so the audit trail holds no
    // entry for an account that was taken back.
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

// The sign of the amount decides between giving and taking. The range check also keeps the
// negation in the refusal message well within 64 bits.
int run_account_credit(const std::string& data_dir, const std::string& user_id, const std::string& amount_text) {
  return sysop::run([&] {
    int64_t amount = sysop::number_argument("N", amount_text, -sysop::MAX_CREDIT_CHANGE, sysop::MAX_CREDIT_CHANGE);
    if (amount == 0) throw BadArgument("N must not be 0");
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // A balance may reach 0 but not go below it: with 50 credits, -50 is accepted and leaves 0,
    // while -80 would give -30 and is refused with the message that 80 cannot be taken.
    if (account.credits + amount < 0) {
      throw Refusal("\"" + account.user_id + "\" has " + std::to_string(account.credits) + " credits; " +
                    std::to_string(-amount) + " cannot be taken");
    }
    if (!runtime->add_credits(account.user_id, amount, "sysop")) {
      throw Refusal("the credits of \"" + account.user_id + "\" could not be changed");
    }
    // std::to_string() writes a minus sign but no plus sign, so the plus is added by hand: 500 is
    // recorded as "+500" and -80 as "-80".
    runtime->write_audit("Sysop: credits", account.user_id + " " + (amount > 0 ? "+" : "") + std::to_string(amount));
    std::printf("\"%s\" now has %lld credits.\n", account.user_id.c_str(),
                static_cast<long long>(account.credits + amount));
    return 0;
  });
}

int run_account_key(const std::string& data_dir, const std::string& user_id, const std::string& key) {
  return sysop::run([&] {
    check_key(key);
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // Compared without regard to case, so a key already held as "VIP" is also refused as "vip" and
    // the account does not collect two spellings of one key.
    for (const std::string& held : account.keys) {
      if (text::equal_ignoring_case(held, key))
        throw Refusal("\"" + account.user_id + "\" already holds the key " + key);
    }
    if (!runtime->grant_key(account.user_id, key)) {
      throw Refusal("the key could not be given to \"" + account.user_id + "\"");
    }
    runtime->write_audit("Sysop: key given", account.user_id + " " + key);
    std::printf("\"%s\" now holds the key %s.\n", account.user_id.c_str(), key.c_str());
    return 0;
  });
}

int run_account_unkey(const std::string& data_dir, const std::string& user_id, const std::string& key) {
  return sysop::run([&] {
    check_key(key);
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // No search through account.keys is made first: a false result from revoke_key() is itself
    // reported as the key not being held.
    if (!runtime->revoke_key(account.user_id, key)) {
      throw Refusal("\"" + account.user_id + "\" does not hold the key " + key);
    }
    runtime->write_audit("Sysop: key taken", account.user_id + " " + key);
    std::printf("\"%s\" no longer holds the key %s.\n", account.user_id.c_str(), key.c_str());
    return 0;
  });
}

// The line is parsed here before the data is opened, so a malformed key is a bad argument with
// status 2; a key that add_account_key() turns down is a refusal with status 1. The parsed copy
// also supplies the type and fingerprint for the audit line and the message.
int run_account_ssh_key_add(const std::string& data_dir, const std::string& user_id, const std::string& line_given) {
  return sysop::run([&] {
    std::string line = line_given;
    if (line == "-") {
      // One line; a longer one than any key's is refused whole.
      line.clear();
      for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) {
        // The length is tested before each character is added, so the text can reach one character
        // more than MAX_KEY_LINE before reading stops. That extra character is what marks the line
        // as too long for the parser.
        if (line.size() > keys::MAX_KEY_LINE) break;
        line += static_cast<char>(c);
      }
    }
    std::string why;
    std::optional<host::SshKey> key = keys::parse_key_line(line, why);
    if (!key) throw BadArgument(why);
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // An empty string means success here; anything else is the reason the key was not added.
    std::string refused = keys::add_account_key(*runtime, account.user_id, line);
    if (!refused.empty()) throw Refusal("\"" + account.user_id + "\": " + refused);
    const std::string fingerprint = keys::fingerprint_of(*key);
    runtime->write_audit("Sysop: SSH key added", account.user_id + " " + key->type + " " + fingerprint);
    std::printf("\"%s\" may log in by SSH with the key %s.\n", account.user_id.c_str(), fingerprint.c_str());
    return 0;
  });
}

int run_account_ssh_key_list(const std::string& data_dir, const std::string& user_id) {
  return sysop::run([&] {
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // This variable shares its name with the keys namespace. The calls to keys::fingerprint_of()
    // below still work, because a name in front of :: is looked up only among namespaces and
    // types.
    std::vector<host::SshKey> keys = runtime->ssh_keys(account.user_id);
    if (keys.empty()) {
      std::printf("\"%s\" has no SSH keys.\n", account.user_id.c_str());
      return 0;
    }
    std::printf("%-3s %-20s %-50s %-10s %s\n", "NO", "TYPE", "FINGERPRINT", "ADDED", "COMMENT");
    for (size_t i = 0; i < keys.size(); ++i) {
      const host::SshKey& key = keys[i];
      // Numbers are shown from 1, the lowest NUMBER that the remove command accepts. Only the
      // first ten characters of the stored time are shown, and a shorter text is printed whole.
      std::printf("%-3zu %-20s %-50s %-10s %s\n", i + 1, key.type.c_str(), keys::fingerprint_of(key).c_str(),
                  key.added.substr(0, 10).c_str(), sysop::terminal_text(key.comment).c_str());
    }
    return 0;
  });
}

int run_account_ssh_key_remove(const std::string& data_dir, const std::string& user_id, const std::string& number) {
  return sysop::run([&] {
    const int64_t n = sysop::number_argument("NUMBER", number, 1, static_cast<int64_t>(host::MAX_SSH_KEYS));
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // The removed key is handed back, so its type and fingerprint can still be recorded and shown
    // although it is gone from the account.
    std::optional<host::SshKey> removed = runtime->remove_ssh_key(account.user_id, static_cast<size_t>(n));
    if (!removed) throw Refusal("\"" + account.user_id + "\" has no SSH key number " + std::to_string(n));
    const std::string fingerprint = keys::fingerprint_of(*removed);
    runtime->write_audit("Sysop: SSH key removed", account.user_id + " " + removed->type + " " + fingerprint);
    std::printf("\"%s\" no longer logs in with the key %s.\n", account.user_id.c_str(), fingerprint.c_str());
    return 0;
  });
}

// The flag is changed in one of two places: by the server if one runs, otherwise directly in the
// database. Whichever did it, the final message is the same, since a server that declines makes
// ask_server() throw.
int run_account_operator(const std::string& data_dir, const std::string& user_id, const std::string& yes_no) {
  return sysop::run([&] {
    bool make_operator;
    if (text::equal_ignoring_case(yes_no, "yes")) {
      make_operator = true;
    } else if (text::equal_ignoring_case(yes_no, "no")) {
      make_operator = false;
    } else {
      throw BadArgument("the operator flag must be yes or no, not \"" + sysop::terminal_text(yes_no) + "\"");
    }
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // A running server changes it itself: a caller on line is an operator
    // (or not) at once.
    if (!ask_server(data_dir, std::string("operator ") + (make_operator ? "yes " : "no ") + account.user_id)) {
      if (!runtime->set_operator(account.user_id, make_operator)) {
        throw Refusal("the operator flag of \"" + account.user_id + "\" could not be changed");
      }
      // Inside the branch for no running server, so this command writes an audit line only for a
      // change it made itself.
      runtime->write_audit("Sysop: operator", account.user_id + (make_operator ? " yes" : " no"));
    }
    std::printf("\"%s\" is %s.\n", account.user_id.c_str(), make_operator ? "an operator" : "not an operator");
    return 0;
  });
}

int run_account_password(const std::string& data_dir, const std::string& user_id) {
  return sysop::run([&] {
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    // A missing account is refused before the prompt, and the prompt then shows the user-id as
    // stored.
    host::Account account = sysop::existing_account(*runtime, user_id);
    std::string error;
    std::optional<std::string> password = sysop::read_new_password(account.user_id, stdin, error);
    if (!password) throw Refusal(error);
    sysop::Wipe wipe{*password};
    if (!callers::set_password(*runtime, account.user_id, *password)) {
      throw Refusal("the password of \"" + account.user_id + "\" could not be stored");
    }
    runtime->write_audit("Sysop: password set", account.user_id);
    std::printf("The password of \"%s\" is changed.\n", account.user_id.c_str());
    return 0;
  });
}

// The server is asked before this process opens a Runtime; only when none runs does the command
// load the module and delete the account itself. Exactly one of the two paths performs the
// deletion.
int run_account_delete(const std::string& data_dir, const std::string& user_id) {
  return sysop::run([&] {
    if (!std::filesystem::is_directory(data_dir)) throw Refusal("no data directory " + data_dir);
    // A running server ends the caller's call first and deletes the
    // account itself, so that the caller cannot go on meanwhile.
    if (std::optional<server::ControlReply> reply = ask_server(data_dir, "delete " + user_id)) {
      // The answer: the account's user-id, then the line whose call ended.
      const std::string stored = reply->lines.empty() ? user_id : reply->lines[0];
      if (reply->lines.size() > 1) std::printf("The call on line %s ended.\n", reply->lines[1].c_str());
      std::printf("Account \"%s\" deleted.\n", sysop::terminal_text(stored).c_str());
      return 0;
    }
    // The directory is known to exist by now, so asking for creation only supplies default files
    // that are missing from it.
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

int run_audit(const std::string& data_dir, const std::optional<std::string>& tail_text) {
  return sysop::run([&] {
    std::optional<size_t> tail = tail_argument(tail_text);
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    // Here 0 stands for a missing --tail, a value tail_argument() cannot return for one that was
    // typed.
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

int run_ledger(const std::string& data_dir, const std::optional<std::string>& user_id,
               const std::optional<std::string>& tail_text) {
  return sysop::run([&] {
    std::optional<size_t> tail = tail_argument(tail_text);
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    std::string id;
    // The user-id is resolved through the account, so a mistyped name is refused instead of
    // showing an empty ledger. Without a name, id stays empty.
    if (user_id) id = sysop::existing_account(*runtime, *user_id).user_id;
    std::vector<host::LedgerRow> rows = runtime->ledger(id);
    // Keeps the end of the list: with 10 rows and a tail of 3, the first 7 are erased. The size
    // test is needed because stepping back further than the vector is long would be undefined; a
    // tail as large as the list or larger leaves it whole.
    if (tail && rows.size() > *tail) rows.erase(rows.begin(), rows.end() - static_cast<std::ptrdiff_t>(*tail));
    if (rows.empty()) {
      std::printf("The ledger is empty.\n");
      return 0;
    }
    std::printf("%-19s  %-29s %12s  %s\n", "WHEN", "USER-ID", "AMOUNT", "KIND");
    for (const host::LedgerRow& row : rows) {
      std::printf("%-19s  %-29s %+12lld  %s\n", sysop::terminal_text(row.when).c_str(),
                  sysop::terminal_text(row.user_id).c_str(), static_cast<long long>(row.amount),
                  sysop::terminal_text(row.kind).c_str());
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
      std::printf("Message %u  %s%s\nFrom:  %s\nTo:    %s\nTopic: %s\n\n", m.number,
                  text::packed_date_text(m.date, m.time, true).c_str(), m.read ? "" : "  (unread)",
                  sysop::terminal_text(m.from).c_str(), sysop::terminal_text(m.to).c_str(),
                  sysop::terminal_text(m.topic).c_str());
      std::string text = sysop::terminal_text(m.text);
      // Ends each message with a line end, so the blank line printed before the next one really
      // separates them. An empty text is left empty, since back() may not be called on it.
      if (!text.empty() && text.back() != '\n') text += '\n';
      std::fputs(text.c_str(), stdout);
    }
    return 0;
  });
}

int run_who(const std::string& data_dir) {
  return sysop::run([&] {
    // Checked here because this command opens no Runtime, whose opening would otherwise refuse a
    // missing directory; without the check a mistyped path would be reported as a host with nobody
    // on line.
    if (!std::filesystem::is_directory(data_dir)) throw Refusal("no data directory " + data_dir);
    std::optional<server::ControlReply> reply = ask_server(data_dir, "who");
    if (!reply) {
      std::printf("No server runs on %s: nobody is on line.\n", data_dir.c_str());
      return 0;
    }
    if (reply->lines.empty()) {
      std::printf("Nobody is on line.\n");
      return 0;
    }
    std::printf("%4s  %-29s  %s\n", "LINE", "USER-ID", "DOING");
    for (const std::string& row : reply->lines) {
      // A row is three fields parted by tabs. In "3", tab, "Anna", tab, "Reading", the tabs are at
      // 1 and 6, so the name starts at 2 and is 6 - 1 - 1 = 4 characters long. If there is no
      // first tab, the second search starts at npos and also finds none, and the row is skipped.
      // Further tabs stay in the last field.
      size_t first = row.find('\t'), second = row.find('\t', first == std::string::npos ? first : first + 1);
      if (first == std::string::npos || second == std::string::npos) continue;
      std::printf("%4s  %-29s  %s\n", row.substr(0, first).c_str(),
                  sysop::terminal_text(row.substr(first + 1, second - first - 1)).c_str(),
                  sysop::terminal_text(row.substr(second + 1)).c_str());
    }
    return 0;
  });
}

int run_broadcast(const std::string& data_dir, const std::string& text) {
  return sysop::run([&] {
    // The sysop's terminal speaks UTF-8, callers are sent code page 437: a
    // character it does not have (or a broken sequence) is shown as '?'.
    std::string cp437;
    // The conversion comes before both checks because code page 437 uses one byte for each
    // character: an é counts once towards the limit of 54, although it takes two bytes in UTF-8.
    text::decode_utf8(
        text,
        [&](char32_t c) {
          std::optional<uint8_t> b = text::unicode_to_cp437(c);
          cp437.push_back(b ? static_cast<char>(*b) : '?');
        },
        [&] { cp437.push_back('?'); });
    if (text::trim_blanks(text::text_for_others(cp437)).empty()) throw BadArgument("TEXT must not be empty");
    if (cp437.size() > sysop::MAX_BROADCAST) {
      throw BadArgument("TEXT must be at most " + std::to_string(sysop::MAX_BROADCAST) + " characters long");
    }
    if (!std::filesystem::is_directory(data_dir)) throw Refusal("no data directory " + data_dir);
    std::optional<server::ControlReply> reply = ask_server(data_dir, "broadcast " + cp437);
    if (!reply) throw Refusal("no server runs on " + data_dir);
    // The first line of the answer is the number of callers reached; an answer without lines is
    // shown as 0.
    std::printf("The notice reached %s callers.\n", reply->lines.empty() ? "0" : reply->lines.front().c_str());
    return 0;
  });
}

int run_disconnect(const std::string& data_dir, const std::string& line_text) {
  return sysop::run([&] {
    int64_t line = sysop::number_argument("LINE", line_text, 0, 1023);
    if (!std::filesystem::is_directory(data_dir)) throw Refusal("no data directory " + data_dir);
    // The reply's lines are not used. An empty result means that no server runs, while a line the
    // server cannot disconnect comes back as an error and is thrown by ask_server().
    if (!ask_server(data_dir, "disconnect " + std::to_string(line))) throw Refusal("no server runs on " + data_dir);
    std::printf("The call on line %lld ended.\n", static_cast<long long>(line));
    return 0;
  });
}

int run_shutdown(const std::string& data_dir, const std::string& minutes_text) {
  return sysop::run([&] {
    // At most 24 * 60 = 1440 minutes, one day; 0 is allowed and asks for an immediate stop.
    int64_t minutes = sysop::number_argument("MINUTES", minutes_text, 0, 24 * 60);
    if (!std::filesystem::is_directory(data_dir)) throw Refusal("no data directory " + data_dir);
    if (!ask_server(data_dir, "shutdown " + std::to_string(minutes))) throw Refusal("no server runs on " + data_dir);
    if (minutes == 0) {
      std::printf("The server stops now.\n");
    } else {
      std::printf("The server stops in %lld minute%s; the callers are told.\n", static_cast<long long>(minutes),
                  minutes == 1 ? "" : "s");
    }
    return 0;
  });
}
