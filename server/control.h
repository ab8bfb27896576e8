// control.h - the control socket: how the sysop's commands reach the
// running server of a data directory.
//
// The server listens on the Unix socket `control.sock` in its data
// directory, readable and writable by its owner only, and answers only
// peers of its own user (or root), checked by the socket's peer
// credentials. The protocol is one request line per connection:
//
//   who                 one answer line per line in use: LINE TAB USER-ID TAB
//                       DOING TAB WAY-IN TAB ADDRESS TAB SECONDS-ON TAB SECONDS-IDLE
//   broadcast TEXT      a notice to every caller; answers how many it reached
//   disconnect LINE     ends the call on the line with a notice
//   delete USER-ID      ends the account's call (if on) with a notice, then
//                       deletes the account as `tarnvale account delete` does;
//                       answers the account's user-id and the line whose call ended
//   shutdown MINUTES    stops the server then, the callers warned
//   operator yes|no ID  makes the account an operator or not, at once for a
//                       caller on line
//
// Line numbers, in requests and answers, are people's: from 1 (the
// server's own index plus one), as the sysop types and reads them.
//
// then the server sends zero or more answer lines, a last line "ok" or
// "error TEXT", and closes. Lines end with LF; a request longer than
// MAX_REQUEST or slower than REQUEST_WAIT is dropped.
#pragma once

#include "base/event_loop.h"
#include "base/fd.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace server {

using base::UniqueFd;

inline constexpr const char* CONTROL_SOCKET_NAME = "control.sock";

struct ControlReply {
  bool ok = false;
  std::vector<std::string> lines;  // answer lines, without the last one
  std::string error;               // when not ok
};

// The longest notice the sysop broadcasts: one line of a caller's screen
// after its prefix.
inline constexpr size_t MAX_BROADCAST = 54;

// A notice the sysop typed (UTF-8) as the broadcast request carries it:
// code page 437, a character it lacks (or a broken sequence) as '?'.
// problem: why it cannot be sent ("" when it can), for the sysop's
// "TEXT must ..." messages.
struct BroadcastText {
  std::string cp437;
  std::string problem;  // "must not be empty", "must be at most 54 characters long"
};
BroadcastText broadcast_text(std::string_view utf8);

// Asks the server of data_dir. nullopt: no server runs there (no socket,
// or a stale one nobody listens on). Throws std::runtime_error when the
// server is there but cannot be asked (refused, no answer within wait).
std::optional<ControlReply> control_request(const std::filesystem::path& data_dir, std::string_view request,
                                            std::chrono::milliseconds wait = std::chrono::seconds(10));

// What a server does for a request: verb and the rest of the line.
class ControlCommands {
 public:
  virtual ~ControlCommands() = default;
  virtual ControlReply control(std::string_view verb, std::string_view argument) = 0;
};

// The server's end: the listening socket and the connections of the
// moment, all non-blocking, on the server's event loop.
class ControlServer {
 public:
  static constexpr size_t MAX_REQUEST = 4096;
  static constexpr size_t MAX_CONNECTIONS = 8;
  static constexpr std::chrono::milliseconds REQUEST_WAIT{5000};

  // Binds data_dir/control.sock (a stale socket is replaced) and watches it
  // on the loop. Throws std::runtime_error when another server answers
  // there already.
  ControlServer(const std::filesystem::path& data_dir, ControlCommands& commands, base::EventLoop& loop);
  ~ControlServer();  // closes and removes the socket
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  struct Connection {
    base::UniqueFd fd;
    std::string in, out;
    bool answered = false;
    base::EventLoop::TimerId deadline = 0;
  };
  void accept_peers();
  void on_ready(int fd, uint32_t events);
  void read_request(Connection& c);
  void write_answer(Connection& c);
  void drop(int fd);
  void watch_listener();

  ControlCommands& commands_;
  base::EventLoop& loop_;
  base::UniqueFd dir_;  // the data directory (O_PATH): the socket is named through it
  base::UniqueFd listener_;
  bool listening_ = false;  // watched: fewer than MAX_CONNECTIONS open
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
};

}  // namespace server
