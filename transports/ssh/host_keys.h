// host_keys.h - the SSH host's own keys: made on first start in the data
// directory (Ed25519, and RSA for clients that know no other), reused on
// every later start, each with the fingerprint callers check.
//
// A key file is private to the host's user (mode 0600). One that others
// may read or write, or that does not hold a key, stops the start-up with
// an error naming the file; the host never replaces it on its own.
#pragma once

#include "keys/public_keys.h"

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

struct ssh_key_struct;

namespace transports::ssh {

class HostKeyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using keys::KeyPtr;

struct HostKey {
  std::string type;  // "ssh-ed25519", "ssh-rsa"
  std::filesystem::path file;
  std::string fingerprint;  // "SHA256:..." as ssh and ssh-keygen -l show it
  KeyPtr key;
};

// File names of the host keys in the data directory.
inline constexpr const char* ED25519_KEY_FILE = "ssh_host_ed25519_key";
inline constexpr const char* RSA_KEY_FILE = "ssh_host_rsa_key";

// The host keys of the directory, each made (and written with mode 0600)
// when its file is missing. Throws HostKeyError for a key file with the
// wrong permissions, one that is not a private key of its type, or one
// that cannot be written.
std::vector<HostKey> load_or_create_host_keys(const std::filesystem::path& dir);

}  // namespace transports::ssh
