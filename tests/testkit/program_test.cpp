// program_test.cpp - the test support's program runner and temporary
// directory, on /bin/sh: what a run collects, how it ends, and that no wait
// outlasts its limit.
#include "testkit/program.h"
#include "testkit/temp_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>

namespace tv {
namespace {

using namespace std::chrono_literals;

const std::filesystem::path SH = "/bin/sh";

TEST(RunProgram, CollectsOutputErrorAndStatus) {
  const struct {
    const char* script;
    std::string input;
    // Exit code of the script, or 128 plus the signal number when a signal ended it: SIGTERM is
    // 15, so the third case expects 143.
    int status;
    std::string out, err;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", "", 3, "out\n", "err\n"},
      {"cat", "typed\nlines\n", 0, "typed\nlines\n", ""},
      {"kill -TERM $$", "", 128 + SIGTERM, "", ""},
      // More than a pipe holds, both ways at once: neither side may wait on the other.
      {"cat; head -c 200000 /dev/zero >&2", std::string(300000, 'x'), 0, std::string(300000, 'x'),
       std::string(200000, '\0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProgramRun run = run_program({"-c", c.script}, c.input, 20s, SH);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(RunProgram, AProgramThatOutlivesItsLimitIsKilled) {
  const auto start = std::chrono::steady_clock::now();
  // With exec the sleep replaces the shell, so the kill hits the sleeping process itself and no
  // child is left holding the output pipes.
  ProgramRun run = run_program({"-c", "exec sleep 30"}, {}, 300ms, SH);
  EXPECT_EQ(run.status, 128 + SIGKILL);
  // The bound lies between the 300 ms limit and the 30 s sleep, so a run that waited for the sleep
  // to finish fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, TalksThroughPipesOrATerminalAndStops) {
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipes");
    Process p({"-c", "if [ -t 0 ]; then echo tty; else echo pipe; fi; read line; echo got $line; exec sleep 30"},
              terminal, SH);
    EXPECT_NE(p.read_until(terminal ? "tty" : "pipe", 10s).find(terminal ? "tty" : "pipe"), std::string::npos);
    ASSERT_TRUE(p.write("hello\n"));
    // A terminal may echo the typed hello by itself; the word got comes only from the script,
    // after its read took the line.
    EXPECT_NE(p.read_until("got hello", 10s).find("got hello"), std::string::npos);
    EXPECT_EQ(p.wait(50ms), -1);  // still running
    EXPECT_EQ(p.stop(SIGTERM), 128 + SIGTERM);
  }
}

TEST(Process, EndsByItselfWhenItsInputCloses) {
  Process p({"-c", "cat >/dev/null; exit 7"}, false, SH);
  // cat reads until end of input, so the shell reaches exit 7 only once this end is closed.
  p.close_input();
  EXPECT_EQ(p.wait(10s), 7);
}

TEST(TempDir, IsRemovedWithWhatItHoldsUnlessKept) {
  // Declared outside the blocks because the paths are checked after each TempDir is destroyed.
  std::filesystem::path removed, kept;
  {
    TempDir dir;
    removed = dir.path();
    std::filesystem::create_directory(removed / "sub");
    // The unnamed stream closes at the end of this statement, so the file is written before the
    // directory goes.
    std::ofstream(removed / "sub" / "file") << "x";
  }
  {
    TempDir dir("tv-kept");
    kept = dir.path();
    dir.keep();
  }
  EXPECT_FALSE(std::filesystem::exists(removed));
  EXPECT_TRUE(std::filesystem::is_directory(kept));
  std::filesystem::remove_all(kept);
}

}  // namespace
}  // namespace tv
