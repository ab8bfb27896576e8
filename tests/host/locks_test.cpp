// The data directory's per-user locks: one game per user-id across lines
// and processes, with no file left per user-id and no descriptor held per
// caller in the game.
#include "host/locks.h"
#include "host/runtime.h"
#include "testkit/runtime_fixture.h"
#include "testkit/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

size_t open_descriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

std::set<std::string> files_in(const std::filesystem::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

}  // namespace

// Callers entering and leaving the game leave locks/ as it was, and a
// caller in the game costs no descriptor: the budget of one a line holds.
TEST(UserLocks, CallersInTheGameLeaveNoFilesAndHoldNoDescriptors) {
  host::RuntimeOptions options;
  options.channels = 40;
  tv::RuntimeFixture host(options);
  host.start();
  for (int ch = 0; ch < 40; ++ch) host.login(ch, "Player " + std::to_string(ch));
  host.enter(0);  // the first caller in takes the shared locks of the directory
  const std::set<std::string> before = files_in(host.dir() / "locks");
  const size_t descriptors = open_descriptors();
  for (int ch = 1; ch < 40; ++ch) {
    host.enter(ch);
    ASSERT_TRUE(host.in_module(ch));
  }
  EXPECT_EQ(open_descriptors(), descriptors) << "callers in the game hold descriptors of their own";
  for (int ch = 0; ch < 40; ++ch) host.runtime().hangup(ch);
  EXPECT_EQ(files_in(host.dir() / "locks"), before);
  EXPECT_EQ(before, (std::set<std::string>{"module", "nightly", "users"}));
}

// One user-id, any case, is held once: by another line of the process, by
// another process (a DataDirLocks of its own stands for one here, and a
// child process below), and free again once released.
TEST(UserLocks, OneHolderPerUserIdAcrossLinesAndProcesses) {
  tv::TempDir dir;
  host::DataDirLocks mine(dir.path());
  host::DataDirLocks theirs(dir.path());
  {
    auto alice = mine.lock_user("Alice");
    ASSERT_TRUE(alice);
    EXPECT_FALSE(mine.lock_user("ALICE")) << "two lines of one process";
    EXPECT_FALSE(theirs.lock_user("alice")) << "another process";
    auto bob = theirs.lock_user("Bob");
    EXPECT_TRUE(bob);
    EXPECT_FALSE(mine.lock_user("bob"));
    auto moved = std::move(*alice);  // a move keeps the one lock
    alice.reset();
    EXPECT_FALSE(theirs.lock_user("Alice"));
  }
  EXPECT_TRUE(theirs.lock_user("Alice"));
  EXPECT_TRUE(mine.lock_user("Bob"));

  // A real second process: its lock keeps this one out until it ends.
  int ready[2], finish[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(finish), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    host::DataDirLocks locks(dir.path());
    auto held = locks.lock_user("Carol");
    char byte = held ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = ::write(ready[1], &byte, 1);
    n = ::read(finish[0], &byte, 1);
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  EXPECT_EQ(byte, 'y');
  EXPECT_FALSE(mine.lock_user("carol"));
  ASSERT_EQ(::write(finish[1], "x", 1), 1);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(mine.lock_user("Carol")) << "the lock outlived its process";
  for (int fd : {ready[0], ready[1], finish[0], finish[1]}) ::close(fd);
}
