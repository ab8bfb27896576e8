// disk_shim.cpp - an LD_PRELOAD library that watches a process's writes to
// the files under one directory (TV_SHIM_ROOT), for the crash tests and
// the benches. Each part is turned on by its variable:
//
//   TV_SHIM_COUNT=FILE    counts fsync and fdatasync calls in FILE, two
//                         8-byte counters in shared memory (a bench reads
//                         them between two commands of the running
//                         server): those of every thread, and those of the
//                         process's main thread (the server's loop).
//   TV_SHIM_KILL_AT=N     the Nth write, truncation or flush of a watched
//                         file kills the process (SIGKILL) just before it
//                         happens: a kill at every step, one N at a time.
//   TV_SHIM_UNDO=DIR      keeps, for every watched file, what each write
//                         since the file's last completed flush overwrote
//                         (DIR/undo-HEX, HEX the file's path). Applied
//                         backwards after a kill (undo_unflushed_writes in
//                         tests/server/crash_test.cpp), it gives the files
//                         as a power loss at that instant could leave them:
//                         everything written after the last flush is gone.
//   TV_SHIM_SLOW_FLUSH=MS every fsync or fdatasync of a watched file waits
//                         MS milliseconds before it starts: a slow disk,
//                         which leaves a wide window between a write and
//                         the moment it is on the disk.
//
// Only regular files under TV_SHIM_ROOT are watched; everything else goes
// straight through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);
using PwriteFn = ssize_t (*)(int, const void*, size_t, off_t);
using PreadFn = ssize_t (*)(int, void*, size_t, off_t);
using SyncFn = int (*)(int);
using TruncateFn = int (*)(int, off_t);

struct Shim {
  std::string root;
  std::atomic<uint64_t>* counter = nullptr;
  long kill_at = 0;
  std::atomic<long> steps{0};
  std::string undo_dir;
  long slow_flush_ms = 0;
  WriteFn real_write = real<WriteFn>("write");
  PwriteFn real_pwrite = real<PwriteFn>("pwrite");
  PwriteFn real_pwrite64 = real<PwriteFn>("pwrite64");
  PreadFn real_pread = real<PreadFn>("pread");
  SyncFn real_fsync = real<SyncFn>("fsync");
  SyncFn real_fdatasync = real<SyncFn>("fdatasync");
  TruncateFn real_ftruncate = real<TruncateFn>("ftruncate");
  TruncateFn real_ftruncate64 = real<TruncateFn>("ftruncate64");

  Shim() {
    if (const char* r = std::getenv("TV_SHIM_ROOT")) root = r;
    if (const char* c = std::getenv("TV_SHIM_COUNT")) {
      int fd = ::open(c, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) {
        if (real_ftruncate(fd, 2 * sizeof(uint64_t)) == 0) {
          void* map = ::mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
          if (map != MAP_FAILED) counter = static_cast<std::atomic<uint64_t>*>(map);
        }
        ::close(fd);
      }
    }
    if (const char* k = std::getenv("TV_SHIM_KILL_AT")) kill_at = std::atol(k);
    if (const char* u = std::getenv("TV_SHIM_UNDO")) undo_dir = u;
    if (const char* f = std::getenv("TV_SHIM_SLOW_FLUSH")) slow_flush_ms = std::atol(f);
  }

  void before_flush() const {
    if (slow_flush_ms <= 0) return;
    timespec wait{slow_flush_ms / 1000, (slow_flush_ms % 1000) * 1000000};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
  }

  // The path of a watched file behind fd; empty when it is not watched.
  std::string watched(int fd) const {
    if (root.empty()) return {};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    char link[64], path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n <= 0) return {};
    path[n] = 0;
    if (std::strncmp(path, root.c_str(), root.size()) != 0) return {};
    return path;
  }

  void step() {
    if (kill_at > 0 && ++steps == kill_at) ::kill(::getpid(), SIGKILL);
  }

  std::string undo_file(const std::string& path) const {
    static const char DIGITS[] = "0123456789abcdef";
    std::string name = undo_dir + "/undo-";
    for (unsigned char c : path) {
      name += DIGITS[c >> 4];
      name += DIGITS[c & 15];
    }
    return name;
  }

  // Appends what [offset, offset + length) of the file holds now, and its
  // size, to the file's undo log.
  void remember(int fd, const std::string& path, off_t offset, size_t length) {
    if (undo_dir.empty()) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    const int64_t size = st.st_size;
    const int64_t start = offset;
    int64_t old_length = 0;
    std::string old;
    if (start < size) {
      old_length = std::min<int64_t>(static_cast<int64_t>(length), size - start);
      old.resize(static_cast<size_t>(old_length));
      ssize_t got = real_pread(fd, old.data(), old.size(), offset);
      old.resize(got > 0 ? static_cast<size_t>(got) : 0);
      old_length = static_cast<int64_t>(old.size());
    }
    int log = ::open(undo_file(path).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (log < 0) return;
    const int64_t header[3] = {start, size, old_length};
    real_write(log, header, sizeof header);
    if (!old.empty()) real_write(log, old.data(), old.size());
    ::close(log);
  }

  void flushed(const std::string& path) {
    if (counter) {
      counter[0].fetch_add(1);
      if (::gettid() == ::getpid()) counter[1].fetch_add(1);
    }
    if (!undo_dir.empty()) ::unlink(undo_file(path).c_str());
  }
};

Shim& shim() {
  static Shim instance;
  return instance;
}

}  // namespace

extern "C" {

ssize_t write(int fd, const void* buffer, size_t count) {
  Shim& s = shim();
  std::string path = s.watched(fd);
  if (!path.empty()) {
    s.step();
    int flags = ::fcntl(fd, F_GETFL);
    struct stat st {};
    off_t at = (flags & O_APPEND) && ::fstat(fd, &st) == 0 ? st.st_size : ::lseek(fd, 0, SEEK_CUR);
    if (at >= 0) s.remember(fd, path, at, count);
  }
  return s.real_write(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  Shim& s = shim();
  std::string path = s.watched(fd);
  if (!path.empty()) {
    s.step();
    s.remember(fd, path, offset, count);
  }
  return s.real_pwrite(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off_t offset) {
  Shim& s = shim();
  std::string path = s.watched(fd);
  if (!path.empty()) {
    s.step();
    s.remember(fd, path, offset, count);
  }
  return s.real_pwrite64(fd, buffer, count, offset);
}

int ftruncate(int fd, off_t length) {
  Shim& s = shim();
  std::string path = s.watched(fd);
  if (!path.empty()) {
    s.step();
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > length)
      s.remember(fd, path, length, static_cast<size_t>(st.st_size - length));
    else s.remember(fd, path, length, 0);
  }
  return s.real_ftruncate(fd, length);
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int fsync(int fd) {
  Shim& s = shim();
  std::string path = s.watched(fd);
  if (!path.empty()) {
    s.step();
    s.before_flush();
  }
  int rc = s.real_fsync(fd);
  if (rc == 0 && !path.empty()) s.flushed(path);
  return rc;
}

int fdatasync(int fd) {
  Shim& s = shim();
  std::string path = s.watched(fd);
  if (!path.empty()) {
    s.step();
    s.before_flush();
  }
  int rc = s.real_fdatasync(fd);
  if (rc == 0 && !path.empty()) s.flushed(path);
  return rc;
}

}  // extern "C"
