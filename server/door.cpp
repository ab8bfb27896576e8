// door.cpp - door mode: `tarnvale door DROPFILE`, and the visit loop.
#include "server/door.h"

#include "base/log.h"
#include "host/reserved_names.h"
#include "server/commands.h"
#include "server/data_dir.h"
#include "server/door_names.h"
#include "server/door_terminal.h"
#include "server/dropfile.h"
#include "server/one_line.h"
#include "server/settings.h"
#include "text/shown_text.h"
#include "transports/door.h"

#include <fcntl.h>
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

bool is_socket(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

}  // namespace

DoorEnd run_door_visit(host::Runtime& runtime, const std::string& user_id, bool ansi, const DoorConnection& connection,
                       const DoorLimits& limits, int stop_fd) {
  OneLine line(runtime);
  callers::CallerConfig config;
  config.module_only = true;
  config.terminal = {ansi, ansi, connection.utf8};
  config.idle_timeout = limits.idle_timeout;
  config.idle_notice = DOOR_IDLE_NOTICE;
  config.time_left = limits.time_left;
  config.time_up_notice = DOOR_TIME_UP_NOTICE;
  config.screen_optimiser = limits.screen_optimiser;
  auto transport = transports::make_door_transport(line.loop(), connection.input_fd, connection.output_fd,
                                                   connection.telnet, user_id, limits.write_timeout);
  switch (line.run(std::move(transport), std::move(config), stop_fd)) {
    case callers::CallEnd::Goodbye: return DoorEnd::left;
    case callers::CallEnd::TimeUp: return DoorEnd::time_up;
    case callers::CallEnd::Idle: return DoorEnd::idle;
    case callers::CallEnd::HangUp: return DoorEnd::input_closed;
    case callers::CallEnd::Shutdown: return DoorEnd::stopped;
    default: return DoorEnd::output_failed;
  }
}

// The connection a drop file names. Hosts that run a door on standard
// input and output often still write their own socket number into
// DOOR32.SYS. A handle is used only when it is what the drop file says: a
// socket for telnet, a terminal for a serial link. Anything else (a number
// this process does not have, a regular file, a pipe, standard output) is
// such a number, and standard I/O is used with a note.
DoorConnection open_door_connection(const DropFile& drop, bool utf8, std::string_view source) {
  DoorConnection connection;
  connection.utf8 = utf8;
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  const char* unusable = nullptr;
  if (drop.link == Link::socket && !is_socket(drop.handle))
    unusable = is_open(drop.handle) ? "is not a socket" : "is not a connection of this process";
  else if (drop.link == Link::serial && !::isatty(drop.handle))
    unusable = is_open(drop.handle) ? "is not a terminal" : "is not a connection of this process";
  if (drop.link != Link::standard_io && unusable == nullptr) {
    connection.input_fd = connection.output_fd = drop.handle;
    connection.telnet = drop.link == Link::socket;
    return connection;
  }
  if (drop.link != Link::standard_io)
    std::cerr << "tarnvale door: comm handle " << drop.handle << " of " << source << " " << unusable
              << "; using standard input and output\n";
  if (!is_open(0) || !is_open(1)) throw std::runtime_error("standard input or output is not open");
  connection.input_fd = 0;
  connection.output_fd = 1;
  return connection;
}

// Written straight to the caller when the door cannot run.
void tell_door_caller(const DoorConnection& connection, std::string_view text) {
  const bool socket = is_socket(connection.output_fd);
  size_t done = 0;
  while (done < text.size()) {
    const char* from = text.data() + done;
    const size_t size = text.size() - done;
    const ssize_t written =
        socket ? ::send(connection.output_fd, from, size, MSG_NOSIGNAL) : ::write(connection.output_fd, from, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    done += static_cast<size_t>(written);
  }
}

namespace {

constexpr std::string_view NIGHTLY_CLOSED =
    "\r\nTarnvale is closed for its nightly clean-up. Please come back in a minute.\r\n";
constexpr std::string_view UNAVAILABLE = "\r\nTarnvale has run into a problem; please tell the sysop.\r\n";
constexpr std::string_view NAME_TAKEN =
    "\r\nYour name cannot be told apart from another caller's here: both make the\r\n"
    "same Tarnvale player. Please tell the sysop.\r\n";
constexpr std::string_view NAME_RESERVED =
    "\r\nYour name is one that Tarnvale keeps for itself, so it cannot be used\r\n"
    "from this BBS. Please tell the sysop.\r\n";
constexpr std::string_view ACCOUNT_TAKEN =
    "\r\nYour name belongs to an account of Tarnvale's own host here, so it\r\n"
    "cannot be used from this BBS. Please tell the sysop.\r\n";

}  // namespace
}  // namespace server

int run_door(const DoorOptions& options) {
  using namespace server;
  base::set_log_name("tarnvale door");
  DropFile drop;
  std::string user_id;
  DoorConnection connection;
  std::string data_dir;
  try {
    // Before anything changes the working directory.
    data_dir = resolved_data_dir(options.data_dir);
    drop = read_drop_file(options.drop_file, options.node);
    if (options.handle) {
      // The launcher names the caller's socket itself.
      drop.link = Link::socket;
      drop.handle = *options.handle;
    }
    user_id = drop_file_user_id(drop);
    connection = open_door_connection(drop, options.utf8, options.handle ? "-H" : "the drop file");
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
      std::filesystem::create_directories(data_dir);
      SetupLock lock(data_dir, std::chrono::seconds(30));
      prepare_data_dir(data_dir);
      settings = load_settings(data_dir);
    }
    host::RuntimeOptions runtime_options;
    runtime_options.data_dir = data_dir;
    runtime_options.channels = 1;
    runtime_options.starting_credits = static_cast<uint32_t>(settings.starting_credits);
    host::Runtime runtime(runtime_options);
    // Held from before the module's start-up to the end of the visit, so
    // that no award run comes between them.
    if (!runtime.reserve_module_area()) {
      tell_door_caller(connection, NIGHTLY_CLOSED);
      return 0;
    }
    runtime.load_module(module_library_path());

    // An account with a password (or operator rights) belongs to the telnet
    // host; the BBS vouches only for its own callers, and a caller's name
    // made to fit the user-id rules may match such an account by chance.
    const auto existing = runtime.find_account(user_id);
    if (existing && (existing->is_operator || runtime.password_hash(user_id))) {
      std::cerr << "tarnvale door: " << user_id << " is an account of the telnet host; refused\n";
      tell_door_caller(connection, ACCOUNT_TAKEN);
      return 1;
    }
    // A new player cannot take a user-id that no account may have (the
    // sign-up word, the sysop's name): pages and mail from it would pass
    // for the host's own. A player who has it already keeps it.
    if (!existing && host::is_reserved_user_id(user_id)) {
      std::cerr << "tarnvale door: " << user_id << " is a reserved user-id; refused\n";
      tell_door_caller(connection, NAME_RESERVED);
      return 1;
    }
    const std::string name = drop_file_caller_name(drop);
    if (const auto owner = claim_door_user_id(std::filesystem::path(data_dir) / "host.db", user_id, name)) {
      std::cerr << "tarnvale door: the caller \"" << text::text_for_others(name) << "\" makes the user-id " << user_id
                << ", which belongs to the caller \"" << text::text_for_others(*owner) << "\"; refused\n";
      runtime.write_audit("Door: caller refused", "\"" + text::text_for_others(name) + "\" makes " + user_id +
                                                      " of \"" + text::text_for_others(*owner) + "\"");
      tell_door_caller(connection, NAME_TAKEN);
      return 1;
    }
    runtime.ensure_account(user_id);

    DoorLimits limits;
    limits.idle_timeout = std::chrono::minutes(settings.door_idle_timeout_minutes);
    limits.screen_optimiser = settings.screen_optimiser && !options.raw_screen;
    if (drop.seconds_left) limits.time_left = std::chrono::seconds(*drop.seconds_left);
    run_door_visit(runtime, user_id, drop.ansi, connection, limits, signals.fd());
    return 0;
  } catch (const std::exception& e) {
    std::cerr << "tarnvale door: " << e.what() << '\n';
    tell_door_caller(connection, UNAVAILABLE);
    return 1;
  }
}
