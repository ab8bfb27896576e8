// files.cpp - default files created whole.
#include "server/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace server {

// Writes the bytes to a hidden file beside the target, syncs it, then hard-links it to the final
// name; the temporary name is unlinked whether the link succeeds or not.
bool create_file_whole(const std::filesystem::path& path, std::string_view bytes) {
  if (std::filesystem::exists(path)) return false;
  // Same directory, because link() cannot cross file systems; the process id keeps two processes
  // from writing to one temporary file.
  const std::filesystem::path temporary =
      path.parent_path() / ("." + path.filename().string() + "." + std::to_string(::getpid()) + ".new");
  auto fail = [&](int error) {
    ::unlink(temporary.c_str());
    throw std::filesystem::filesystem_error("cannot write", path, std::error_code(error, std::generic_category()));
  };
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno);
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved before close() can change errno. A write of 0 bytes sets no errno, so it is reported
      // as EIO.
      int error = n < 0 ? errno : EIO;
      ::close(fd);
      fail(error);
    }
    written += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0 || ::close(fd) != 0) fail(errno);
  // link() refuses to replace a file another process put there meanwhile.
  bool created = ::link(temporary.c_str(), path.c_str()) == 0;
  if (!created && errno != EEXIST) fail(errno);
  ::unlink(temporary.c_str());
  return created;
}

}  // namespace server
