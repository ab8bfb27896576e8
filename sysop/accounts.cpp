// accounts.cpp - the sysop's account commands: tarnvale account add, list,
// credit, key, unkey, operator, password and delete. Each opens the data
// directory's host database with a Runtime of its own, so it may run beside
// a serving host (SQLite's locking and the busy timeout share the files);
// operator and delete go through the running server when there is one, so
// that a caller on line is changed (or hung up) at once.
#include "callers/passwords.h"
#include "host/peers.h"
#include "host/reserved_names.h"
#include "server/data_dir.h"
#include "server/settings.h"
#include "sysop/commands.h"
#include "sysop/common.h"
#include "text/common.h"

#include <cstdio>
#include <filesystem>

using sysop::BadArgument;
using sysop::Refusal;

namespace {

// Credits one command may add or take.
constexpr int64_t MAX_CREDIT_CHANGE = 2'000'000'000;
// The length is counted in bytes and the limit is inclusive: a key of 30 passes check_key, one of
// 31 is refused.
constexpr size_t MAX_KEY_LENGTH = 30;

// Writes the keys on one line for the account list. The space goes in front of a key once text
// holds something, so there is none at either end: "A" and "B" give "A B", and no keys give an
// empty string.
std::string join_keys(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& key : keys) {
    if (!text.empty()) text += ' ';
    text += key;
  }
  return text;
}

// Keys, like user-ids, are the same in any case.
void check_key(const std::string& key) {
  // Holds the first complaint only. The length is judged before the characters, so a key that is
  // both too long and oddly spelt is reported as too long, and an empty key, for which the loop
  // below never runs, is still refused.
  std::string problem;
  if (key.empty() || key.size() > MAX_KEY_LENGTH)
    problem = "must be 1 to " + std::to_string(MAX_KEY_LENGTH) + " characters long";
  for (char c : key) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok && problem.empty()) problem = "may hold only letters, digits, '_' and '-'";
  }
  // The refused key may hold control characters, so it goes through terminal_text before it is put
  // into the message.
  if (!problem.empty()) throw BadArgument("key \"" + sysop::terminal_text(key) + "\" " + problem);
}

}  // namespace

// Works from the cheapest check to the lasting change: arguments first, then the directory and the
// database, then the password prompt, and only then the new account. Account and password are
// stored by two separate calls, so a failure of the second is undone by deleting what the first
// made.
int run_account_add(const std::string& data_dir, const std::string& user_id, bool is_operator,
                    const std::optional<std::string>& credits_text) {
  // The number the lambda returns is the exit status. Failures leave it as exceptions instead:
  // BadArgument for what was typed wrongly, Refusal for what could not be done.
  return sysop::run([&] {
    if (std::optional<std::string> problem = callers::user_id_problem(user_id)) {
      throw BadArgument("user-id \"" + sysop::terminal_text(user_id) + "\" " + *problem);
    }
    if (host::is_reserved_user_id(user_id))
      throw BadArgument("user-id \"" + user_id + "\" is reserved (sign-up word, the sysop or every caller)");
    // Stays empty when the option was not given, which keeps that case apart from a typed 0.
    std::optional<int64_t> credits;
    if (credits_text) credits = sysop::number_argument("--credits", *credits_text, 0, INT32_MAX);
    // The directory and its settings first: a bad settings file is reported
    // before the sysop types a password.
    prepare_data_dir(data_dir);
    // Tests for presence, not value: "--credits 0" opens the account with 0 credits, while leaving
    // the option out takes the starting credits of the settings.
    int64_t starting = credits ? *credits : server::load_settings(data_dir).starting_credits;
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    // Looked up before the prompt so that nobody types a password for a taken name. The message
    // shows the stored spelling too, as it may differ from the typed one.
    if (std::optional<host::Account> other = runtime->find_account(user_id)) {
      throw Refusal("user-id \"" + user_id + "\" is taken (by \"" + other->user_id + "\")");
    }

    std::string error;
    std::optional<std::string> password = sysop::read_new_password(user_id, stdin, error);
    if (!password) throw Refusal(error);
    // Declared after password, so it is destroyed before it on every way out of the lambda, the
    // throws below included. Keep this order.
    sysop::Wipe wipe{*password};

    // This call has the last word on the name: another process may have added the same user-id
    // while the password was being typed.
    if (!runtime->create_account(user_id, starting, is_operator)) {
      throw Refusal("user-id \"" + user_id + "\" is taken");
    }
    if (!callers::set_password(*runtime, user_id, *password)) {
      // Without a password nobody could log in to it: take the account back.
      runtime->delete_account(user_id);
      throw Refusal("the password of \"" + user_id + "\" could not be stored; the account was not added");
    }
    // Written only once both the account and its password are stored, so an add that was taken
    // back leaves no "account added" entry.
    runtime->write_audit("Sysop: account added",
                         user_id + (is_operator ? ", operator" : "") + ", " + std::to_string(starting) + " credits");
    std::printf("Account \"%s\" added%s with %lld credits.\n", user_id.c_str(), is_operator ? " as an operator" : "",
                static_cast<long long>(starting));
    return 0;
  });
}

// Having no accounts is a normal answer with status 0. The column widths are minimums: a longer
// value pushes its row to the right and is not cut.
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
                  sysop::terminal_text(join_keys(account.keys)).c_str());
    }
    return 0;
  });
}

int run_account_credit(const std::string& data_dir, const std::string& user_id, const std::string& amount_text) {
  return sysop::run([&] {
    // A signed number: a positive one gives credits, a negative one takes them, up to
    // 2,000,000,000 either way.
    int64_t amount = sysop::number_argument("N", amount_text, -MAX_CREDIT_CHANGE, MAX_CREDIT_CHANGE);
    if (amount == 0) throw BadArgument("N must not be 0");
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // The balance may reach 0 but not pass it: with 500 credits, -500 is accepted and -600 is
    // refused as "600 cannot be taken". The 64-bit amount makes the sum 64-bit as well.
    if (account.credits + amount < 0) {
      throw Refusal("\"" + account.user_id + "\" has " + std::to_string(account.credits) + " credits; " +
                    std::to_string(-amount) + " cannot be taken");
    }
    if (!runtime->add_credits(account.user_id, amount, "sysop")) {
      throw Refusal("the credits of \"" + account.user_id + "\" could not be changed");
    }
    // std::to_string writes a sign only for negative numbers, so the plus is added by hand: "+250"
    // or "-250".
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
    // Compared without regard to case, so an account that holds "VIP" is refused "vip" instead of
    // getting the same key twice.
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
    // The same rule as for giving a key, so a malformed one is reported as a bad argument and not
    // as a key the account lacks.
    check_key(key);
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // The held keys are not searched here first; a false result is taken to mean that the account
    // does not hold the key.
    if (!runtime->revoke_key(account.user_id, key)) {
      throw Refusal("\"" + account.user_id + "\" does not hold the key " + key);
    }
    runtime->write_audit("Sysop: key taken", account.user_id + " " + key);
    std::printf("\"%s\" no longer holds the key %s.\n", account.user_id.c_str(), key.c_str());
    return 0;
  });
}

int run_account_operator(const std::string& data_dir, const std::string& user_id, const std::string& yes_no) {
  return sysop::run([&] {
    // Has no starting value because each branch below either sets it or throws. "YES" and "No" are
    // accepted, "y" is not.
    bool make_operator;
    if (text::equal_ignoring_case(yes_no, "yes")) {
      make_operator = true;
    } else if (text::equal_ignoring_case(yes_no, "no")) {
      make_operator = false;
    } else {
      throw BadArgument("the operator flag must be yes or no, not \"" + sysop::terminal_text(yes_no) + "\"");
    }
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    // Looked up even when a server will make the change: an unknown user-id is refused here, and
    // the server is sent the stored spelling.
    host::Account account = sysop::existing_account(*runtime, user_id);
    // A running server changes it itself: a caller on line is an operator
    // (or not) at once.
    if (!sysop::ask_server(data_dir, std::string("operator ") + (make_operator ? "yes " : "no ") + account.user_id)) {
      // Reached only when ask_server brought no reply. The flag and its audit entry are then
      // written here; after a reply this command writes neither.
      if (!runtime->set_operator(account.user_id, make_operator)) {
        throw Refusal("the operator flag of \"" + account.user_id + "\" could not be changed");
      }
      runtime->write_audit("Sysop: operator", account.user_id + (make_operator ? " yes" : " no"));
    }
    std::printf("\"%s\" is %s.\n", account.user_id.c_str(), make_operator ? "an operator" : "not an operator");
    return 0;
  });
}

int run_account_password(const std::string& data_dir, const std::string& user_id) {
  return sysop::run([&] {
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // Checked before the prompt, so the sysop is not asked for a password that such a player
    // cannot have.
    if (std::optional<host::RemotePlayer> remote = host::PeerStore(*runtime).remote_player(account.user_id))
      throw Refusal("\"" + account.user_id + "\" is a player of the peer " + remote->peer +
                    " and comes only by its calls; it has no password");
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

int run_account_delete(const std::string& data_dir, const std::string& user_id) {
  return sysop::run([&] {
    // Comes before the server is asked. The database is opened further down, only when no reply
    // came, so the request carries the user-id as typed.
    sysop::require_data_dir(data_dir);
    // A running server ends the caller's call first and deletes the
    // account itself, so that the caller cannot go on meanwhile.
    if (std::optional<server::ControlReply> reply = sysop::ask_server(data_dir, "delete " + user_id)) {
      // The answer: the account's user-id, then the line whose call ended.
      const std::string stored = reply->lines.empty() ? user_id : reply->lines[0];
      // A second line is there only if a call was ended; a reply of one line prints just the
      // deletion.
      if (reply->lines.size() > 1) std::printf("The call on line %s ended.\n", reply->lines[1].c_str());
      std::printf("Account \"%s\" deleted.\n", sysop::terminal_text(stored).c_str());
      return 0;
    }
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, true);
    // Found before the module is loaded, so an unknown user-id is refused without loading it.
    host::Account account = sysop::existing_account(*runtime, user_id);
    // The module removes the player's record from its data file in its
    // account-deletion routine, so it must be loaded first.
    runtime->load_module(module_library_path());
    if (!runtime->delete_account(account.user_id)) {
      throw Refusal("the account \"" + account.user_id + "\" could not be deleted");
    }
    // account is a copy made before the deletion, so its user-id can still be used here and in the
    // message below.
    runtime->write_audit("Sysop: account deleted", account.user_id);
    std::printf("Account \"%s\" deleted.\n", account.user_id.c_str());
    return 0;
  });
}
