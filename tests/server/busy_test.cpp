// busy_test.cpp - `tarnvale serve` as a separate process under a small
// open-file limit: more callers than it has descriptors for are each told
// the lines are busy and let go; none is left hanging, and the host goes on
// serving.
#include "loadgen/loopback.h"
#include "loadgen/server_process.h"
#include "testkit/program.h"
#include "testkit/temp_dir.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Call {
  int fd = -1;
  std::string received;
  bool closed = false;
};

// Reads every call until each has closed or shown what it waits for, or
// the time is up.
void pump(std::vector<Call>& calls, std::string_view wanted, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds;
    for (Call& c : calls)
      if (!c.closed && c.received.find(wanted) == std::string::npos) fds.push_back({c.fd, POLLIN, 0});
    if (fds.empty()) return;
    ::poll(fds.data(), fds.size(), 50);
    for (Call& c : calls) {
      if (c.closed) continue;
      char buffer[4096];
      for (;;) {
        ssize_t n = ::recv(c.fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
          c.received.append(buffer, static_cast<size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) c.closed = true;
        break;
      }
    }
  }
}

TEST(BusyLines, MoreCallersThanDescriptorsAreToldAndLetGo) {
  tv::TempDir root_dir("tarnvale-busy");
  const fs::path root = root_dir.path();
  const uint16_t port = loadgen::free_loopback_port();
  loadgen::ServerProcess server;
  // 1000 lines, but descriptors for a few dozen callers only.
  const std::vector<std::string> args{
      "serve",   "--listen", "127.0.0.1:" + std::to_string(port), "--data-dir", (root / "var").string(),
      "--lines", "1000"};
  // Every caller comes from 127.0.0.1: the descriptors, not the calls per
  // address, are to run out.
  fs::create_directories(root / "var");
  std::ofstream(root / "var" / "tarnvale.toml") << "connections_per_address = 1000\n";
  ASSERT_TRUE(server.start(tv::tarnvale_program().string(), args, root / "serve.log", port, 20s, 64));

  std::vector<Call> calls(120);
  for (Call& c : calls) {
    c.fd = loadgen::connect_loopback(port);
    ASSERT_GE(c.fd, 0);
  }
  pump(calls, "User-id: ", 10s);
  int in = 0, busy = 0, hanging = 0;
  for (const Call& c : calls) {
    if (c.received.find("User-id: ") != std::string::npos) {
      ++in;
    } else if (c.received.find("All lines are busy") != std::string::npos && c.closed) {
      ++busy;
    } else {
      ++hanging;
    }
  }
  EXPECT_EQ(hanging, 0) << in << " in, " << busy << " busy";
  for (const Call& c : calls) {
    const bool told = c.received.find("User-id: ") != std::string::npos ||
                      (c.closed && c.received.find("All lines are busy") != std::string::npos);
    if (!told) {
      ADD_FAILURE() << "a caller left hanging; it read " << testing::PrintToString(c.received);
      break;
    }
  }
  EXPECT_GT(in, 0);
  EXPECT_GT(busy, 0) << "the limit was not reached";

  // Those who got in leave; the host takes callers again.
  // The host sees the hang-ups in its own time: a caller who still finds
  // the lines busy calls again a moment later.
  for (Call& c : calls) ::close(c.fd);
  std::vector<Call> later(1);
  const auto give_up = std::chrono::steady_clock::now() + 60s;  // a limit for a failing test only
  for (;;) {
    later[0] = Call{};
    later[0].fd = loadgen::connect_loopback(port);
    ASSERT_GE(later[0].fd, 0);
    pump(later, "User-id: ", 5s);
    if (later[0].received.find("User-id: ") != std::string::npos || std::chrono::steady_clock::now() > give_up) break;
    ::close(later[0].fd);
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_NE(later[0].received.find("User-id: "), std::string::npos) << later[0].received;
  ::close(later[0].fd);
  EXPECT_TRUE(server.running());
  server.stop();
  if (HasFailure()) root_dir.keep();
}

}  // namespace
