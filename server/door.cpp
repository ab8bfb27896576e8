// door.cpp - door mode: `tarnvale door DROPFILE`, and the visit loop.
#include "server/door.h"

#include "host/cp437.h"
#include "server/commands.h"
#include "server/door_terminal.h"
#include "server/dropfile.h"
#include "server/settings.h"
#include "server/telnet.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

namespace server {
namespace {

using Clock = std::chrono::steady_clock;

// Bytes read from the caller at a time; the codec is drained in between.
constexpr size_t READ_CHUNK = 4096;
// Largest write to a pipe or terminal at once: after POLLOUT a pipe takes
// PIPE_BUF bytes without blocking.
constexpr size_t WRITE_CHUNK = PIPE_BUF;

bool is_socket(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

int poll_timeout(Clock::duration left) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// The caller's output: the module's and host's text (code page 437) and the
// codec's echo, in the order they were made, written to the connection at
// once. A connection that fails or stops taking bytes for the write
// time-out is marked failed; from then on output is dropped.
class DoorOutput : public host::OutputSink {
 public:
  DoorOutput(const DoorConnection& connection, TelnetCodec& codec, std::chrono::milliseconds write_timeout)
      : connection_(connection),
        codec_(codec),
        write_timeout_(write_timeout),
        socket_(is_socket(connection.output_fd)) {}

  void write(std::string_view cp437) override {
    take_echo();
    if (connection_.telnet) {
      codec_.send_text(cp437);  // transcodes for UTF-8 and doubles IAC
      take_echo();
    } else if (connection_.utf8) {
      pending_ += host::cp437_to_utf8(cp437);
    } else {
      pending_.append(cp437);
    }
    flush();
  }

  // Sends what the codec has queued (the echo of typed characters).
  void flush_echo() {
    take_echo();
    flush();
  }

  bool failed() const { return failed_; }

  // Bytes of echo taken from the codec so far: they show the caller typed.
  size_t echoed() const { return echoed_; }

 private:
  void take_echo() {
    if (codec_.pending_output().empty()) return;
    echoed_ += codec_.pending_output().size();
    pending_ += codec_.take_output();
  }

  void flush() {
    const auto deadline = Clock::now() + write_timeout_;
    while (!pending_.empty() && !failed_) {
      pollfd target{connection_.output_fd, POLLOUT, 0};
      const int ready = ::poll(&target, 1, poll_timeout(deadline - Clock::now()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0 || (target.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        failed_ = true;
        break;
      }
      const size_t size = std::min(pending_.size(), WRITE_CHUNK);
      const ssize_t written = socket_ ? ::send(connection_.output_fd, pending_.data(), size, MSG_DONTWAIT | MSG_NOSIGNAL)
                                      : ::write(connection_.output_fd, pending_.data(), size);
      if (written < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
        failed_ = true;
        break;
      }
      pending_.erase(0, static_cast<size_t>(written));
    }
    if (failed_) pending_.clear();
  }

  const DoorConnection& connection_;
  TelnetCodec& codec_;
  std::chrono::milliseconds write_timeout_;
  bool socket_;
  bool failed_ = false;
  size_t echoed_ = 0;
  std::string pending_;
};

// Hangs the caller up when the visit ends by an exception, so that the
// module still saves the game on the board.
class HangupGuard {
 public:
  explicit HangupGuard(host::Runtime& runtime) : runtime_(runtime) {}
  ~HangupGuard() {
    if (!armed_) return;
    try {
      runtime_.hangup(0);
    } catch (const std::exception& e) {
      std::cerr << "tarnvale door: hang-up failed: " << e.what() << '\n';
    }
  }
  // The normal end: the hang-up runs here, its exceptions pass.
  void hangup() {
    armed_ = false;
    runtime_.hangup(0);
  }

 private:
  host::Runtime& runtime_;
  bool armed_ = true;
};

}  // namespace

DoorEnd run_door_visit(host::Runtime& runtime, const std::string& user_id, bool ansi,
                       const DoorConnection& connection, const DoorLimits& limits, int stop_fd) {
  TelnetOptions codec_options;
  codec_options.negotiate = false;  // the BBS host negotiated the caller's telnet already
  codec_options.echo = EchoMode::On;
  codec_options.encoding = connection.utf8 ? Encoding::Utf8 : Encoding::Cp437;
  TelnetCodec codec(codec_options);
  DoorOutput output(connection, codec, limits.write_timeout);

  runtime.connect(0, user_id, output);
  HangupGuard guard(runtime);
  AccountRecord& account = runtime.account_record(0);
  account.ansi_flags = ansi ? static_cast<uint8_t>(account.ansi_flags | ACCOUNT_ANSI)
                            : static_cast<uint8_t>(account.ansi_flags & ~ACCOUNT_ANSI);
  account.graphics = ansi ? 1 : 0;
  runtime.apply_settings(0);

  auto finish = [&](DoorEnd end, const char* notice) {
    if (notice) runtime.send_host_text(0, notice);
    guard.hangup();
    return end;
  };

  const auto start = Clock::now();
  const auto time_deadline = limits.time_left ? start + *limits.time_left : Clock::time_point::max();
  if (limits.time_left && *limits.time_left <= Clock::duration::zero())
    return finish(DoorEnd::time_up, DOOR_TIME_UP_NOTICE);
  if (!runtime.enter_module(0)) return finish(DoorEnd::left, nullptr);

  auto idle_deadline = start + limits.idle_timeout;
  char buffer[READ_CHUNK];
  for (;;) {
    if (output.failed()) return finish(DoorEnd::output_failed, nullptr);
    const auto now = Clock::now();
    if (now >= time_deadline) return finish(DoorEnd::time_up, DOOR_TIME_UP_NOTICE);
    if (now >= idle_deadline) return finish(DoorEnd::idle, DOOR_IDLE_NOTICE);

    pollfd watched[2] = {{connection.input_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    const int ready = ::poll(watched, stop_fd >= 0 ? 2 : 1, poll_timeout(std::min(time_deadline, idle_deadline) - now));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return finish(DoorEnd::input_closed, nullptr);
    }
    if (ready == 0) continue;  // a deadline: checked at the top
    if (stop_fd >= 0 && watched[1].revents != 0) return finish(DoorEnd::stopped, nullptr);
    if (watched[0].revents == 0) continue;

    const ssize_t count = ::read(connection.input_fd, buffer, sizeof buffer);
    if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (count <= 0) return finish(DoorEnd::input_closed, nullptr);

    std::string_view bytes(buffer, static_cast<size_t>(count));
    std::string filtered;
    if (!connection.telnet) {
      // On standard input the BBS host has done the telnet already: a 0xFF
      // byte is no command here, and is not a key of the game either.
      filtered.assign(bytes);
      std::erase(filtered, '\xFF');
      bytes = filtered;
    }
    // Only typing keeps the caller from idling: a line, or a character the
    // codec echoed; telnet commands alone (a client's keep-alive) do not.
    const size_t echoed_before = output.echoed();
    bool typed = false;
    codec.receive(bytes);
    while (auto event = codec.next_event()) {
      output.flush_echo();
      if (event->kind != TelnetEvent::Kind::Line) continue;
      typed = true;
      if (!runtime.input(0, event->text)) return finish(DoorEnd::left, nullptr);
      if (output.failed()) break;
    }
    output.flush_echo();
    if (typed || output.echoed() != echoed_before) idle_deadline = Clock::now() + limits.idle_timeout;
  }
}

namespace {

// The connection a drop file names. Hosts that run a door on standard
// input and output often still write their own socket number into
// DOOR32.SYS; a handle that is not an open descriptor of this process (or,
// for telnet, not a socket) is such a number, and standard I/O is used.
DoorConnection open_connection(const DropFile& drop, bool utf8) {
  DoorConnection connection;
  connection.utf8 = utf8;
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  const bool usable = drop.link == Link::socket   ? is_open(drop.handle) && is_socket(drop.handle)
                      : drop.link == Link::serial ? is_open(drop.handle)
                                                  : false;
  if (usable) {
    connection.input_fd = connection.output_fd = drop.handle;
    connection.telnet = drop.link == Link::socket;
    return connection;
  }
  if (drop.link != Link::standard_io)
    std::cerr << "tarnvale door: comm handle " << drop.handle
              << " of the drop file is not a connection of this process; using standard input and output\n";
  if (!is_open(0) || !is_open(1)) throw std::runtime_error("standard input or output is not open");
  connection.input_fd = 0;
  connection.output_fd = 1;
  return connection;
}

// Written straight to the caller when the door cannot run.
void tell_caller(const DoorConnection& connection, std::string_view text) {
  const bool socket = is_socket(connection.output_fd);
  size_t done = 0;
  while (done < text.size()) {
    const char* from = text.data() + done;
    const size_t size = text.size() - done;
    const ssize_t written = socket ? ::send(connection.output_fd, from, size, MSG_NOSIGNAL)
                                   : ::write(connection.output_fd, from, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

constexpr std::string_view NIGHTLY_CLOSED =
    "\r\nTarnvale is closed for its nightly clean-up. Please come back in a minute.\r\n";
constexpr std::string_view UNAVAILABLE = "\r\nTarnvale has run into a problem; please tell the sysop.\r\n";
constexpr std::string_view ACCOUNT_TAKEN =
    "\r\nYour name belongs to an account of Tarnvale's own host here, so it\r\n"
    "cannot be used from this BBS. Please tell the sysop.\r\n";

}  // namespace
}  // namespace server

int run_door(const DoorOptions& options) {
  using namespace server;
  DropFile drop;
  std::string user_id;
  DoorConnection connection;
  try {
    drop = read_drop_file(options.drop_file);
    user_id = drop_file_user_id(drop);
    connection = open_connection(drop, options.utf8);
  } catch (const std::exception& e) {
    // No caller can be told: the connection is not known yet.
    std::cerr << "tarnvale door: " << e.what() << '\n';
    return 1;
  }

  RawTerminal raw(connection.input_fd);
  StopSignals signals;
  try {
    Settings settings;
    {
      std::filesystem::create_directories(options.data_dir);
      SetupLock lock(options.data_dir, std::chrono::seconds(30));
      prepare_data_dir(options.data_dir);
      settings = load_settings(options.data_dir);
    }
    host::RuntimeOptions runtime_options;
    runtime_options.data_dir = options.data_dir;
    runtime_options.channels = 1;
    runtime_options.starting_credits = static_cast<uint32_t>(settings.starting_credits);
    host::Runtime runtime(runtime_options);
    // Held from before the module's start-up to the end of the visit, so
    // that no award run comes between them.
    if (!runtime.reserve_module_area()) {
      tell_caller(connection, NIGHTLY_CLOSED);
      return 0;
    }
    runtime.load_module(module_library_path());

    // An account with a password (or operator rights) belongs to the telnet
    // host; the BBS vouches only for its own callers, and a caller's name
    // made to fit the user-id rules may match such an account by chance.
    const auto existing = runtime.find_account(user_id);
    if (existing && (existing->is_operator || runtime.password_hash(user_id))) {
      std::cerr << "tarnvale door: " << user_id << " is an account of the telnet host; refused\n";
      tell_caller(connection, ACCOUNT_TAKEN);
      return 1;
    }
    runtime.ensure_account(user_id);

    DoorLimits limits;
    limits.idle_timeout = std::chrono::minutes(settings.door_idle_timeout_minutes);
    if (drop.seconds_left) limits.time_left = std::chrono::seconds(*drop.seconds_left);
    run_door_visit(runtime, user_id, drop.ansi, connection, limits, signals.fd());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tarnvale door: " << e.what() << '\n';
    tell_caller(connection, UNAVAILABLE);
    return 1;
  }
}
