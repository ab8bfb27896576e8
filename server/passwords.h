// passwords.h - callers' credentials: the rules for a user-id and a
// password, and the passwords themselves, kept in host.db only as Argon2id
// hashes (libsodium's crypto_pwhash_str text, salt and cost included).
//
// Shared by the sysop's `account add` and the telnet host's sign-up and
// login, so that both apply one rule and one hash format. The hashing
// functions touch no Runtime and may run on any thread; the others use the
// Runtime and belong to its thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace host {
class Runtime;
}

namespace server {

inline constexpr size_t USER_ID_MIN_LENGTH = 3;
inline constexpr size_t USER_ID_MAX_LENGTH = 29;  // the account record's 30 bytes hold 29 and a NUL
inline constexpr size_t PASSWORD_MIN_LENGTH = 6;
inline constexpr size_t PASSWORD_MAX_LENGTH = 128;

// Why a user-id cannot be used, or nullopt when it can: 3 to 29
// characters, beginning with a letter, then letters, digits and single
// blanks between them (no blank at the end, none doubled). Letters are the
// ASCII ones. Uniqueness regardless of case is the account store's check.
std::optional<std::string> user_id_problem(std::string_view user_id);
inline bool valid_user_id(std::string_view user_id) { return !user_id_problem(user_id); }

// Why a password cannot be used, or nullopt: PASSWORD_MIN_LENGTH to
// PASSWORD_MAX_LENGTH bytes, no control characters.
std::optional<std::string> password_problem(std::string_view password);

// The crypto_pwhash_str text of a password at libsodium's interactive cost
// (Argon2id, 64 MiB, about 70 ms); nullopt when libsodium fails (out of
// memory). Thread-safe.
std::optional<std::string> hash_password(std::string_view password);
// Whether password matches a crypto_pwhash_str text. A text that is not
// such a hash matches nothing. Thread-safe.
bool verify_password(const std::string& hash, std::string_view password);

// Hashes the password and stores it for the account (any case of the
// user-id), replacing an earlier one. false: no such account, a password
// that breaks the rule, or the hash could not be made or stored.
bool set_password(host::Runtime& runtime, const std::string& user_id, const std::string& password);
// Whether the account exists, has a password and the password matches.
// An unknown account or one without a password costs as much time as a
// wrong password, so the answer's timing does not tell which it was.
bool check_password(host::Runtime& runtime, const std::string& user_id, const std::string& password);

}  // namespace server
