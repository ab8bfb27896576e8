// host_keys.cpp - host keys read from, or made in, the data directory.
#include "transports/ssh/host_keys.h"

#include "keys/public_keys.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace transports::ssh {

namespace {

// Provides the server's host keys, one for each entry of KINDS, in that order. For each,
// load_or_create_host_keys looks at the path: an existing entry is checked and loaded by read_key,
// a missing one is generated by create_key and stored through write_private_file. Any failure
// throws HostKeyError, so a caller gets the full set or none.
constexpr int RSA_BITS = 3072;

struct KeyKind {
  const char* file;
  enum ssh_keytypes_e type;
  int bits;
};
constexpr KeyKind KINDS[] = {{ED25519_KEY_FILE, SSH_KEYTYPE_ED25519, 0}, {RSA_KEY_FILE, SSH_KEYTYPE_RSA, RSA_BITS}};

// Writes the text to a new file of mode 0600 beside path, then renames it
// into place, so that a crash leaves either no key or the whole key.
void write_private_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::path temporary = path;
  temporary += ".new";
  ::unlink(temporary.c_str());
  // O_EXCL insists on a new file, since the mode 0600 applies only at creation; a leftover file
  // would keep its old permissions.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) throw HostKeyError("cannot write the SSH host key " + path.string() + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The data is synced before the rename, so the final name cannot come to point at contents not
  // yet on disk.
  bool ok = done == text.size() && ::fsync(fd) == 0;
  // close stands first in the expression so that the descriptor is released even when writing or
  // syncing failed.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    // Saved because unlink may overwrite errno.
    int error = errno;
    ::unlink(temporary.c_str());
    throw HostKeyError("cannot write the SSH host key " + path.string() + ": " + std::strerror(error));
  }
}

KeyPtr create_key(const KeyKind& kind, const std::filesystem::path& path) {
  ssh_key made = nullptr;
  if (ssh_pki_generate(kind.type, kind.bits, &made) != SSH_OK) {
    throw HostKeyError("cannot make the SSH host key " + path.string());
  }
  KeyPtr key(made);
  char* text = nullptr;
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &text) != SSH_OK || text == nullptr) {
    throw HostKeyError("cannot encode the SSH host key " + path.string());
  }
  std::string pem = text;
  // explicit_bzero, unlike a plain memset, is not optimised away before the buffer is freed.
  explicit_bzero(text, pem.size());
  ssh_string_free_char(text);
  write_private_file(path, pem);
  explicit_bzero(pem.data(), pem.size());
  return key;
}

KeyPtr read_key(const KeyKind& kind, const std::filesystem::path& path, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) throw HostKeyError("the SSH host key " + path.string() + " is not a file");
  // Any group or other bit refuses the key: 0640 & 077 is 040, while 0600 and 0400 give 0.
  if ((info.st_mode & 077) != 0) {
    std::ostringstream why;
    why << "the SSH host key " << path.string() << " may be read or changed by others (mode " << std::oct
        << (info.st_mode & 0777) << "); it must be 600 (chmod 600 " << path.string() << ")";
    throw HostKeyError(why.str());
  }
  std::ifstream in(path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) throw HostKeyError("cannot read the SSH host key " + path.string());
  ssh_key loaded = nullptr;
  int rc = pem.empty() ? SSH_ERROR : ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &loaded);
  // Wiped before the checks below, so the private text is cleared on their throwing path too.
  explicit_bzero(pem.data(), pem.size());
  KeyPtr key(loaded);
  if (rc != SSH_OK || !key || ssh_key_type(key.get()) != kind.type || !ssh_key_is_private(key.get())) {
    throw HostKeyError("the SSH host key " + path.string() + " is damaged (not a private " +
                       ssh_key_type_to_char(kind.type) +
                       " key); restore it from a backup, or remove it to make a new one "
                       "(callers will then see a changed host key)");
  }
  return key;
}

}  // namespace

std::vector<HostKey> load_or_create_host_keys(const std::filesystem::path& dir) {
  std::vector<HostKey> keys;
  for (const KeyKind& kind : KINDS) {
    std::filesystem::path path = dir / kind.file;
    struct stat info {};
    KeyPtr key;
    // lstat does not follow links, so a symbolic link in the key's place is refused by read_key as
    // not a file.
    if (::lstat(path.c_str(), &info) == 0) {
      key = read_key(kind, path, info);
    } else if (errno == ENOENT) {
      key = create_key(kind, path);
    } else {
      throw HostKeyError("cannot read the SSH host key " + path.string() + ": " + std::strerror(errno));
    }
    // Braced initialisers run left to right, so the fingerprint is taken before key is moved from.
    keys.push_back(HostKey{ssh_key_type_to_char(kind.type), path, keys::fingerprint_of(key.get()), std::move(key)});
  }
  return keys;
}

}  // namespace transports::ssh
