// files_test.cpp - default files created whole, once, whoever races for them.
#include "server/files.h"
#include "testkit/files.h"
#include "testkit/temp_dir.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  tv::TempDir temp_{"tarnvale-files"};
  // Members are initialised in declaration order, so temp_ must stay above this line, which reads
  // its path.
  const fs::path dir_ = temp_.path();
};

TEST_F(FilesTest, CreatesAMissingFileAndNeverReplacesOne) {
  const fs::path path = dir_ / "tarnvale.toml";
  EXPECT_TRUE(server::create_file_whole(path, "lines = 8\n"));
  EXPECT_EQ(tv::read_file(path), "lines = 8\n");
  // The second text differs from the first, so the read that follows can tell a kept file from a
  // replaced one.
  EXPECT_FALSE(server::create_file_whole(path, "lines = 64\n"));
  EXPECT_EQ(tv::read_file(path), "lines = 8\n") << "a sysop's file was overwritten";
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1) << "a temporary was left";
}

TEST_F(FilesTest, ProcessesRacingForOneFileLeaveItWholeAndMadeOnce) {
  const fs::path path = dir_ / "quarnell.mcv";
  const std::string bytes(200000, 'm');
  constexpr int RACERS = 8;
  pid_t children[RACERS];
  for (pid_t& child : children) {
    child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: falling out of this block would carry on the loop and
    // fork racers of its own, and a normal return would run the fixture's teardown in a second
    // process.
    if (child == 0) {
      // Exit status 1: this process made the file; 0: it found it made.
      bool made = false;
      try {
        made = server::create_file_whole(path, bytes);
      } catch (...) {
        ::_exit(2);
      }
      ::_exit(made ? 1 : 0);
    }
  }
  int makers = 0;
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 2) << "a racer failed to write";
    // Status 2 is ruled out above, so the sum counts makers: one 1 and seven 0s give 1, while two
    // processes both claiming the file would give 2.
    makers += WEXITSTATUS(status);
  }
  EXPECT_EQ(makers, 1);
  EXPECT_EQ(tv::read_file(path), bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1) << "a temporary was left";
}

}  // namespace
