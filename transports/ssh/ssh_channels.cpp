// ssh_channels.cpp - a caller's one session channel on the SSH thread: its
// opening, the requests it may make (a table; anything else refused), and
// the bytes in and out, within the flow control both threads keep.
#include "transports/ssh/ssh_connection.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>

namespace transports::ssh {

namespace {

constexpr size_t READ_CHUNK = 4096;
constexpr size_t WRITE_CHUNK = 16 * 1024;

}  // namespace

SshServer::Handled SshServer::on_channel_open(Connection& c, ssh_message m) {
  using Stage = Connection::Stage;
  if (ssh_message_subtype(m) == SSH_CHANNEL_SESSION && c.channel == nullptr &&
      (c.stage == Stage::ChannelSetup || c.stage == Stage::Open)) {
    c.channel = ssh_message_channel_request_open_reply_accept(m);
    return c.channel == nullptr ? Handled::Failed : Handled::Done;
  }
  ssh_message_reply_default(m);  // more channels, forwarding: refused
  return Handled::Done;
}

void SshServer::on_channel_request(Connection& c, ssh_message m) {
  using Stage = Connection::Stage;
  // The requests a caller's one session channel may make, each in the
  // stage it belongs to (nullopt: any stage). A request without a row (exec,
  // subsystems, env, agents, X11) is refused.
  struct Request {
    int request;
    std::optional<Stage> stage;
    void (SshServer::*handle)(Connection&);
  };
  static const Request REQUESTS[] = {
      {SSH_CHANNEL_REQUEST_PTY, Stage::ChannelSetup, &SshServer::on_pty},
      {SSH_CHANNEL_REQUEST_WINDOW_CHANGE, std::nullopt, &SshServer::on_window_change},
      {SSH_CHANNEL_REQUEST_SHELL, Stage::ChannelSetup, &SshServer::on_shell},
  };
  if (c.channel != nullptr && ssh_message_channel_request_channel(m) == c.channel) {
    const int request = ssh_message_subtype(m);
    for (const Request& row : REQUESTS) {
      if (row.request != request || (row.stage && *row.stage != c.stage)) continue;
      if (request == SSH_CHANNEL_REQUEST_PTY) c.terminal = pty_terminal(m);
      if (request != SSH_CHANNEL_REQUEST_SHELL) {
        c.columns = pty_columns(m);
        c.rows = pty_rows(m);
      }
      ssh_message_channel_request_reply_success(m);
      (this->*row.handle)(c);
      return;
    }
  }
  ssh_message_reply_default(m);
}

void SshServer::on_pty(Connection&) {}

void SshServer::on_window_change(Connection& c) {
  if (c.stage != Connection::Stage::Open) return;
  SshEvent event;
  event.kind = SshEvent::Kind::WindowSize;
  event.id = c.id;
  event.columns = c.columns;
  event.rows = c.rows;
  push_event(std::move(event));
}

void SshServer::on_shell(Connection& c) {
  c.stage = Connection::Stage::Open;
  --handshakes_;
  c.announced = true;
  SshEvent event;
  event.kind = SshEvent::Kind::Opened;
  event.id = c.id;
  event.user = c.signup ? std::string() : c.user;
  event.terminal = c.terminal;
  event.columns = c.columns;
  event.rows = c.rows;
  event.peer = c.peer;
  push_event(std::move(event));
}

bool SshServer::read_channel(Connection& c) {
  if (c.channel == nullptr || (c.stage != Connection::Stage::Open && c.stage != Connection::Stage::Closing))
    return false;
  bool read = false;
  char buffer[READ_CHUNK];
  std::string typed;
  for (;;) {
    if (c.stage == Connection::Stage::Open) {
      std::lock_guard lock(mutex_);
      auto it = shared_.find(c.id);
      c.read_paused = it != shared_.end() &&
                      (it->second->paused || it->second->unread_input + typed.size() >= config_.max_unread_input);
      if (c.read_paused) break;
    }
    int n = ssh_channel_read_nonblocking(c.channel, buffer, sizeof buffer, 0);
    if (n > 0) {
      read = true;
      if (c.stage == Connection::Stage::Open) typed.append(buffer, static_cast<size_t>(n));
      continue;  // a hanging-up caller's typing is dropped
    }
    if (n < 0) {
      if (!typed.empty()) push_event(input_event(c.id, std::move(typed)));
      close(c, false);
      return read;
    }
    break;
  }
  if (!typed.empty()) push_event(input_event(c.id, std::move(typed)));
  if (ssh_channel_is_eof(c.channel) || ssh_channel_is_closed(c.channel)) close(c, false);
  return read;
}

void SshServer::write_output(Connection& c) {
  using Stage = Connection::Stage;
  if (c.channel == nullptr || (c.stage != Stage::Open && c.stage != Stage::Closing)) return;
  for (;;) {
    if ((ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) != 0) {
      ssh_blocking_flush(c.session, 0);
      if ((ssh_get_poll_flags(c.session) & SSH_WRITE_PENDING) != 0) return;
    }
    if (c.pending.empty()) {
      std::lock_guard lock(mutex_);
      auto it = shared_.find(c.id);
      if (it == shared_.end()) return;
      std::string& output = it->second->output;
      size_t take = std::min(output.size(), WRITE_CHUNK);
      c.pending.assign(output, 0, take);
      output.erase(0, take);
    }
    if (c.pending.empty()) break;
    int n = ssh_channel_write(c.channel, c.pending.data(), static_cast<uint32_t>(c.pending.size()));
    if (n < 0) {
      close(c, false);
      return;
    }
    c.pending.erase(0, static_cast<size_t>(n));
    if (n == 0) return;  // the caller's window is full: its adjustment comes as input
  }
  if (c.stage == Stage::Closing) {
    // All sent: the session ends as a shell's does, with an exit status.
    ssh_channel_request_send_exit_status(c.channel, 0);
    ssh_channel_send_eof(c.channel);
    ssh_channel_close(c.channel);
    ssh_blocking_flush(c.session, 0);
    c.stage = Stage::Ended;
    c.deadline = Clock::now() + config_.close_wait;
  }
}

}  // namespace transports::ssh
