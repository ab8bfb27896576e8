// common.h - what every sysop command shares: its refusals and bad
// arguments (status 1 and 2), the one number rule, opening the data
// directory, finding an account, asking the running server.
#pragma once

#include "host/runtime.h"
#include "server/control.h"
#include "sysop/sysop.h"

#include <sodium.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace sysop {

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

// The exit statuses of every command of the tarnvale program.
inline constexpr int DONE = 0, REFUSED = 1, BAD_ARGUMENT = 2;

// Runs a command body: a BadArgument becomes one line on standard error
// and status 2, a refusal or a failure of the host one line and status 1.
template <class Body>
int run(Body&& body);

// One line "tarnvale: TEXT" on standard error.
void say_refused(const std::string& text);

// A whole number from min to max as base::parse_whole_number takes it, or
// BadArgument naming the argument.
int64_t number_argument(const std::string& name, const std::string& text, int64_t min, int64_t max);

// A Runtime on the data directory. `create` makes the directory and its
// default files when missing (account add, account delete); otherwise a
// missing directory is refused rather than made empty.
std::unique_ptr<host::Runtime> open_data(const std::string& data_dir, bool create);

// The account, in any case of its user-id; a refusal when there is none.
host::Account existing_account(host::Runtime& runtime, const std::string& user_id);

// Refused when data_dir is no directory.
void require_data_dir(const std::string& data_dir);

// Where the sysop's commands meet a running server: nullopt when none runs
// on the data directory; a refusal when it answers with an error.
std::optional<server::ControlReply> ask_server(const std::string& data_dir, const std::string& request);

// Wipes a text that held a password before its memory is given back.
struct Wipe {
  std::string& text;
  ~Wipe() { sodium_memzero(text.data(), text.size()); }
};

template <class Body>
int run(Body&& body) {
  try {
    return body();
  } catch (const BadArgument& e) {
    say_refused(e.what());
    return BAD_ARGUMENT;
  } catch (const Refusal& e) {
    say_refused(e.what());
    return REFUSED;
  } catch (const std::exception& e) {
    say_refused(terminal_text(e.what()));
    return REFUSED;
  }
}

}  // namespace sysop
