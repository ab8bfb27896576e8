// public_keys.cpp - callers' public keys read, checked and fingerprinted by
// libssh, and an account's keys added through the Runtime.
#include "keys/public_keys.h"

#include <libssh/libssh.h>

namespace keys {

// KeyPtr calls this once for a key it owns. The struct is only declared in the header, so libssh
// has to free it; a plain delete would not work.
void KeyDeleter::operator()(ssh_key_struct* key) const { ssh_key_free(key); }

namespace {

constexpr size_t MAX_COMMENT = 64;

// The key types a login may use: plain keys, no certificates (whose
// signer this host has no list of).
bool usable_type(enum ssh_keytypes_e type) {
  // The list names what is accepted, so certificates, and the unknown type libssh gives for a name
  // it does not recognise, fall to default and are refused.
  switch (type) {
    case SSH_KEYTYPE_ED25519:
    case SSH_KEYTYPE_ECDSA_P256:
    case SSH_KEYTYPE_ECDSA_P384:
    case SSH_KEYTYPE_ECDSA_P521:
    case SSH_KEYTYPE_RSA:
    case SSH_KEYTYPE_SK_ECDSA:
    case SSH_KEYTYPE_SK_ED25519: return true;
    default: return false;
  }
}

// Takes the next word off the front of rest and leaves the separator after it in place. With rest
// " a b" it returns "a" and leaves " b"; a blank rest gives an empty word and becomes empty.
std::string_view next_word(std::string_view& rest) {
  size_t begin = rest.find_first_not_of(" \t");
  if (begin == std::string_view::npos) {
    rest = {};
    return {};
  }
  rest.remove_prefix(begin);
  size_t end = rest.find_first_of(" \t");
  std::string_view word = rest.substr(0, end);
  // A last word has no separator after it, so end is npos; remove_prefix must not go past the
  // size.
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  return word;
}

}  // namespace

std::string fingerprint_of(ssh_key_struct* key) {
  unsigned char* hash = nullptr;
  size_t length = 0;
  if (key == nullptr || ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) != SSH_OK) return "?";
  char* text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length);
  // The hash is no longer needed once the text is made, and freeing it before the null check
  // covers both returns.
  ssh_clean_pubkey_hash(&hash);
  if (text == nullptr) return "?";
  std::string out = text;
  ssh_string_free_char(text);
  return out;
}

std::string fingerprint_of(const host::SshKey& key) {
  ssh_key read = nullptr;
  if (ssh_pki_import_pubkey_base64(key.base64.c_str(), ssh_key_type_from_name(key.type.c_str()), &read) != SSH_OK)
    return "?";
  // Owned from here on, so the key is freed after its fingerprint has been taken.
  KeyPtr owned(read);
  return fingerprint_of(owned.get());
}

// Only borrows the key; the caller still frees it. The strings in the result are copies.
std::optional<OfferedKey> offered_key(ssh_key_struct* key) {
  if (key == nullptr || !usable_type(ssh_key_type(key))) return std::nullopt;
  const char* type = ssh_key_type_to_char(ssh_key_type(key));
  char* base64 = nullptr;
  if (type == nullptr || ssh_pki_export_pubkey_base64(key, &base64) != SSH_OK) return std::nullopt;
  OfferedKey offered{type, base64, fingerprint_of(key)};
  ssh_string_free_char(base64);
  return offered;
}

std::optional<host::SshKey> parse_key_line(std::string_view line, std::string& why) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.size() > MAX_KEY_LINE) {
    why = "the key line is longer than " + std::to_string(MAX_KEY_LINE) + " characters";
    return std::nullopt;
  }
  // As unsigned char, bytes from 0x80 up do not turn negative and pass here. A NUL is refused,
  // which matters because c_str() below would end the text at it.
  for (unsigned char c : line) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) {
      why = "the key line holds control characters";
      return std::nullopt;
    }
  }
  std::string_view rest = line;
  const std::string type_name(next_word(rest));
  const std::string blob(next_word(rest));
  if (type_name.empty() || blob.empty()) {
    why = "a key line is the key's type, its base64 text and a comment, as in ssh-ed25519 AAAA... me@home";
    return std::nullopt;
  }
  const enum ssh_keytypes_e type = ssh_key_type_from_name(type_name.c_str());
  if (!usable_type(type)) {
    why = "\"" + std::string(type_name.substr(0, 40)) + "\" is not a key type this host takes";
    return std::nullopt;
  }
  ssh_key read = nullptr;
  if (ssh_pki_import_pubkey_base64(blob.c_str(), type, &read) != SSH_OK) {
    why = "the key's base64 text is not a " + type_name + " key";
    return std::nullopt;
  }
  KeyPtr key(read);
  // The type name must match libssh's own spelling too, so a stored key compares as text with what
  // offered_key gives at login.
  std::optional<OfferedKey> canonical = offered_key(key.get());
  // libssh reads the blob by the type it is told: a blob of another type
  // written back differs from the one given.
  if (!canonical || canonical->type != type_name || canonical->base64 != blob) {
    why = "the key's base64 text is not a " + type_name + " key";
    return std::nullopt;
  }
  host::SshKey result;
  result.type = canonical->type;
  result.base64 = canonical->base64;
  // The comment is shown to the sysop and the caller: printable ASCII.
  size_t begin = rest.find_first_not_of(" \t");
  std::string_view comment = begin == std::string_view::npos ? std::string_view() : rest.substr(begin);
  while (!comment.empty() && (comment.back() == ' ' || comment.back() == '\t')) comment.remove_suffix(1);
  for (unsigned char c : comment.substr(0, MAX_COMMENT)) result.comment += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
  return result;
}

// An empty string means success, so each refusal has to return some text.
std::string add_account_key(host::Runtime& runtime, const std::string& user_id, std::string_view line) {
  std::string why;
  std::optional<host::SshKey> key = parse_key_line(line, why);
  if (!key) return why;
  switch (runtime.add_ssh_key(user_id, *key)) {
    case host::SshKeyAdded::Added: return {};
    case host::SshKeyAdded::NoAccount: return "no such account";
    case host::SshKeyAdded::Duplicate: return "that key is registered already";
    case host::SshKeyAdded::Full: return "an account holds at most " + std::to_string(host::MAX_SSH_KEYS) + " keys";
  }
  return "the key could not be added";
}

}  // namespace keys
