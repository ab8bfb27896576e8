// public_keys.h - the public keys callers log in with by SSH: a key line
// as ssh-keygen writes it ("ssh-ed25519 AAAA... comment") read and checked
// by libssh, its SHA256 fingerprint, and an account's keys added, listed
// and removed through the Runtime.
//
// A key is kept as libssh writes it back (its type name and base64 blob),
// and the key a client offers is written the same way, so that the two
// compare as text.
#pragma once

#include "host/runtime.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssh_key_struct;

namespace keys {

struct KeyDeleter {
  void operator()(ssh_key_struct* key) const;
};
using KeyPtr = std::unique_ptr<ssh_key_struct, KeyDeleter>;

// Longest key line taken (a 16384-bit RSA key's line is under 3000).
inline constexpr size_t MAX_KEY_LINE = 4096;

// The key's "SHA256:..." fingerprint as ssh and ssh-keygen -l show it; "?"
// when libssh cannot hash it.
std::string fingerprint_of(ssh_key_struct* key);
// The same for a stored key; "?" for one libssh cannot read.
std::string fingerprint_of(const host::SshKey& key);

// A public key libssh can read: type name and base64 as libssh writes them.
struct OfferedKey {
  std::string type;
  std::string base64;
  std::string fingerprint;
};
std::optional<OfferedKey> offered_key(ssh_key_struct* key);

// Reads "TYPE BASE64 [COMMENT]". nullopt with `why` set (one line, for
// the person who gave it) for anything else: a line too long, of control
// characters, no blob, a type libssh does not know or cannot take for a
// login (certificates), a blob that is not a key of the type named.
std::optional<host::SshKey> parse_key_line(std::string_view line, std::string& why);

// Adds the key line to the account. Empty: added; otherwise why not, as
// one line (no such account, a bad line, a key held already, the limit).
std::string add_account_key(host::Runtime& runtime, const std::string& user_id, std::string_view line);

}  // namespace keys
