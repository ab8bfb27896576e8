// fsyncs.cpp - the flushes a typed command costs, counted on the real
// server: `tarnvale serve` runs under the disk shim (tests/support/
// disk_shim.cpp), which counts every fsync and fdatasync of the data
// directory's files, those of the server's loop thread apart. One telnet
// caller on loopback types each command after the server has been quiet
// for a while (so that no checkpoint of earlier work falls into the
// count), waits for its whole answer, and the counts are read:
//
//   fsyncs_move  a play command (a move)           on the loop thread
//   fsyncs_p     P at the menu, resuming a game    on the loop thread
//   fsyncs_x     X, leaving play (the game saved)  on the loop thread
//   fsyncs_pay   P and Y, paying for a new game    in all (one group flush)
//   fsyncs_*_all the same commands, flushes of every thread
//
// Each figure is the largest of a few tries. A caller's answer goes out
// only after the flush that makes its changes durable; the loop thread
// itself never waits for one.
#include "callers/passwords.h"
#include "host/runtime.h"
#include "loadgen/loadgen.h"
#include "server/data_dir.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using loadgen::Clock;

constexpr int TRIES = 3;
// Longer than the flusher's checkpoint interval: the checkpoint of what
// came before is done when the command is typed.
constexpr auto QUIET = 2500ms;

std::string binary_dir() {
  const char* dir = std::getenv("TARNVALE_BINARY_DIR");
  return dir != nullptr ? dir : TARNVALE_BINARY_DIR;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// The shim's two counters: every thread's flushes, the main thread's.
class Counters {
 public:
  explicit Counters(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::ftruncate(fd, 2 * sizeof(uint64_t)) != 0) fail("cannot make the counter file");
    void* map = ::mmap(nullptr, 2 * sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) fail("cannot map the counter file");
    counts_ = static_cast<std::atomic<uint64_t>*>(map);
  }
  uint64_t all() const { return counts_[0].load(); }
  uint64_t loop() const { return counts_[1].load(); }

 private:
  std::atomic<uint64_t>* counts_ = nullptr;
};

// One scripted caller, whose every wait either sees its marker within
// 10 s or ends the bench.
class Caller {
 public:
  explicit Caller(uint16_t port) : caller_(port) {
    if (!caller_.connected()) fail("cannot connect");
  }
  void type(const std::string& line) { caller_.type(line); }
  void wait_for(const std::string& marker) {
    if (!caller_.wait_for(marker, 10s))
      fail("no \"" + marker + "\" within 10 s, or the server closed the connection; last text: " + caller_.last_text());
  }

 private:
  loadgen::ScriptedCaller caller_;
};

struct Cost {
  uint64_t loop = 0, all = 0;
};

int run() {
  std::string pattern = (fs::temp_directory_path() / "tarnvale-fsyncs-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary directory");
  const fs::path root = pattern, data = root / "var";
  prepare_data_dir(data.string());
  const std::string id = "Counted", password = "bench password";
  {
    host::RuntimeOptions options;
    options.data_dir = data;
    options.channels = 1;
    host::Runtime runtime(options);
    if (!runtime.create_account(id, 1'000'000) || !callers::set_password(runtime, id, password))
      fail("cannot make the account");
  }
  Counters counters(root / "counts");

  const uint16_t port = loadgen::free_loopback_port();
  loadgen::ServerProcess server;
  ::setenv("LD_PRELOAD", TARNVALE_DISK_SHIM, 1);
  ::setenv("TV_SHIM_ROOT", data.c_str(), 1);
  ::setenv("TV_SHIM_COUNT", (root / "counts").c_str(), 1);
  const bool started = server.start(
      binary_dir() + "/server/tarnvale",
      {"serve", "--listen", "127.0.0.1:" + std::to_string(port), "--data-dir", data.string(), "--raw-screen"},
      root / "serve.log", port);
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("TV_SHIM_ROOT");
  ::unsetenv("TV_SHIM_COUNT");
  if (!started) fail("the server did not start; see " + (root / "serve.log").string());

  const loadgen::Dialogue d = loadgen::tarnvale_dialogue(data / "quarnell.mcv", id, password);
  Caller caller(port);
  for (const auto& step : d.login) {
    caller.wait_for(step.expect);
    caller.type(step.send);
  }
  caller.wait_for(d.menu_prompt);

  // The flushes of typing lines until the last marker arrives.
  auto cost = [&](const std::vector<std::pair<std::string, std::string>>& lines) {
    std::this_thread::sleep_for(QUIET);
    const uint64_t all = counters.all(), loop = counters.loop();
    for (const auto& [line, marker] : lines) {
      caller.type(line);
      caller.wait_for(marker);
    }
    return Cost{counters.loop() - loop, counters.all() - all};
  };
  Cost pay, move, leave, resume;
  auto worst = [](Cost& into, Cost c) {
    into.loop = std::max(into.loop, c.loop);
    into.all = std::max(into.all, c.all);
  };
  for (int t = 0; t < TRIES; ++t) {
    worst(pay, cost({{"P", d.pay_question}, {"Y", d.play_prompt}}));
    worst(move, cost({{"1 2", d.play_prompt}}));
    worst(leave, cost({{"X", d.menu_prompt}}));
    worst(resume, cost({{"P", d.play_prompt}}));
    caller.type("Q");  // give the game up, so that the next try pays again
    caller.wait_for(d.resign_question);
    caller.type("Y");
    caller.wait_for(d.resigned_text);
    caller.wait_for("\r\n");  // the menu's prompt follows on the next line
  }
  server.stop();
  std::printf("# flushes in the whole run: %llu, on the loop thread %llu\n",
              static_cast<unsigned long long>(counters.all()), static_cast<unsigned long long>(counters.loop()));

  std::printf("BENCH fsyncs_move %llu fsyncs\n", static_cast<unsigned long long>(move.loop));
  std::printf("BENCH fsyncs_p %llu fsyncs\n", static_cast<unsigned long long>(resume.loop));
  std::printf("BENCH fsyncs_x %llu fsyncs\n", static_cast<unsigned long long>(leave.loop));
  std::printf("BENCH fsyncs_pay %llu fsyncs\n", static_cast<unsigned long long>(pay.all));
  std::printf("BENCH fsyncs_move_all %llu fsyncs\n", static_cast<unsigned long long>(move.all));
  std::printf("BENCH fsyncs_p_all %llu fsyncs\n", static_cast<unsigned long long>(resume.all));
  std::printf("BENCH fsyncs_x_all %llu fsyncs\n", static_cast<unsigned long long>(leave.all));
  std::printf("BENCH fsyncs_pay_loop %llu fsyncs\n", static_cast<unsigned long long>(pay.loop));
  std::fflush(stdout);
  fs::remove_all(root);
  return 0;
}

}  // namespace

int main() {
  try {
    return run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fsyncs: %s\n", e.what());
    return 1;
  }
}
