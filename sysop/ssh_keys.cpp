// ssh_keys.cpp - the sysop's commands for an account's SSH public keys:
// tarnvale account ssh-key add, list and remove.
#include "host/runtime.h"
#include "keys/public_keys.h"
#include "sysop/commands.h"
#include "sysop/common.h"

#include <cstdio>

using sysop::BadArgument;
using sysop::Refusal;

// Adds, lists and removes the SSH public keys of one account, which is looked up first so that the
// stored spelling of its user-id is used from then on. A key to add is parsed before the data is
// opened, so a bad line ends with status 2 and leaves the data alone. Changes go through the
// Runtime, and the audit entry with the key's type and fingerprint follows only after they
// succeed.
int run_account_ssh_key_add(const std::string& data_dir, const std::string& user_id, const std::string& line_given) {
  return sysop::run([&] {
    std::string line = line_given;
    if (line == "-") {
      // One line; a longer one than any key's is refused whole.
      line.clear();
      for (int c; (c = std::fgetc(stdin)) != EOF && c != '\n';) {
        // Tested before appending, so the text stops at MAX_KEY_LINE + 1 characters, just enough
        // for it to count as too long.
        if (line.size() > keys::MAX_KEY_LINE) break;
        line += static_cast<char>(c);
      }
    }
    std::string why;
    std::optional<host::SshKey> key = keys::parse_key_line(line, why);
    if (!key) throw BadArgument(why);
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // Takes the line itself, not the parsed key, which serves here only for the type and
    // fingerprint. An empty result means the key was added; otherwise it is the reason for the
    // refusal.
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
    // The vector shares its name with the namespace; keys::fingerprint_of below still works
    // because a name before :: is not looked up among variables.
    std::vector<host::SshKey> keys = runtime->ssh_keys(account.user_id);
    if (keys.empty()) {
      std::printf("\"%s\" has no SSH keys.\n", account.user_id.c_str());
      return 0;
    }
    std::printf("%-3s %-20s %-50s %-10s %s\n", "NO", "TYPE", "FINGERPRINT", "ADDED", "COMMENT");
    for (size_t i = 0; i < keys.size(); ++i) {
      const host::SshKey& key = keys[i];
      // NO counts from 1 in the order ssh_keys returns. An added text shorter than ten characters
      // is shown whole, as substr from 0 does not throw.
      std::printf("%-3zu %-20s %-50s %-10s %s\n", i + 1, key.type.c_str(), keys::fingerprint_of(key).c_str(),
                  key.added.substr(0, 10).c_str(), sysop::terminal_text(key.comment).c_str());
    }
    return 0;
  });
}

int run_account_ssh_key_remove(const std::string& data_dir, const std::string& user_id, const std::string& number) {
  return sysop::run([&] {
    // The lower bound of 1 keeps zero and negative numbers away from the cast to size_t below.
    const int64_t n = sysop::number_argument("NUMBER", number, 1, static_cast<int64_t>(host::MAX_SSH_KEYS));
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    // Hands back the key it removed, so its type and fingerprint can still be named once it is
    // gone; nullopt means no key has that number.
    std::optional<host::SshKey> removed = runtime->remove_ssh_key(account.user_id, static_cast<size_t>(n));
    if (!removed) throw Refusal("\"" + account.user_id + "\" has no SSH key number " + std::to_string(n));
    const std::string fingerprint = keys::fingerprint_of(*removed);
    runtime->write_audit("Sysop: SSH key removed", account.user_id + " " + removed->type + " " + fingerprint);
    std::printf("\"%s\" no longer logs in with the key %s.\n", account.user_id.c_str(), fingerprint.c_str());
    return 0;
  });
}
