// scripted_caller.cpp - one caller typing a fixed dialogue over telnet.
#include "loadgen/scripted_caller.h"

#include "loadgen/loopback.h"
#include "loadgen/player.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace loadgen {

// Plays one caller over a loopback socket: received bytes go through telnet_, which gathers the
// readable text and queues its protocol answers, and the queue is sent after a read or a typed
// line. Steps run in order, as each successful wait consumes the text through its match.
ScriptedCaller::ScriptedCaller(uint16_t port) : fd_(connect_loopback(port)) {}

ScriptedCaller::~ScriptedCaller() {
  if (fd_ >= 0) ::close(fd_);
}

bool ScriptedCaller::wait_for(const std::string& text, std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const size_t at = telnet_.text().find(text);
    if (at != std::string::npos) {
      telnet_.forget(at + text.size());
      return true;
    }
    // Tested after the search, so even a zero limit finds text that has already been collected.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, 50) <= 0) continue;
    char buffer[8192];
    const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (got > 0) telnet_.receive(buffer, static_cast<size_t>(got));
    send_replies();
  }
}

void ScriptedCaller::type(const std::string& line) {
  telnet_.type(line + "\r\n");
  send_replies();
}

std::string ScriptedCaller::last_text() const { return Player::printable(telnet_.text()); }

void ScriptedCaller::send_replies() {
  std::string& out = telnet_.replies();
  while (fd_ >= 0 && !out.empty()) {
    const ssize_t sent = ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL);
    // Unsent bytes stay queued for the next call; a partial send erases only what the socket
    // accepted.
    if (sent <= 0) break;
    out.erase(0, static_cast<size_t>(sent));
  }
}

}  // namespace loadgen
