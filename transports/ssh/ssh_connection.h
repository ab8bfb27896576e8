// ssh_connection.h - what the SSH thread's files share of one connection:
// its stage and libssh handles, the part both threads touch, the libssh
// message accessors and the events for the host's loop. Private to
// transports/ssh.
#pragma once

#include "transports/ssh/ssh_server.h"

#include <libssh/libssh.h>
#include <libssh/server.h>

#include <chrono>
#include <string>

namespace transports::ssh {

using Clock = std::chrono::steady_clock;

// What a refused login is told it may use.
inline constexpr int LOGIN_METHODS = SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_PASSWORD;

// libssh's listening context; the host keys are set on it once.
struct SshServer::Bind {
  ssh_bind bind = nullptr;
  ~Bind() {
    if (bind != nullptr) ssh_bind_free(bind);
  }
};

// What both threads touch of one connection, under SshServer::mutex_.
struct SshServer::Shared {
  std::string output;  // for the caller, not yet taken by the SSH thread
  bool overflow = false;
  bool hang_up = false;
  int answer = -1;            // password answer: -1 none, 0 wrong, 1 right
  std::string answered_user;  // with a right one: the account's user-id
  size_t unread_input = 0;    // in Input events the host's loop has not taken
  bool paused = false;        // the host's loop reads no more for now
  bool dirty = false;         // listed in dirty_
};

struct SshServer::Connection {
  // Closing: the farewell goes out. Ended: the exit status, EOF and the
  // channel's close are sent, and the client closes the connection (or
  // close_wait passes): closing it from here first, with the client's last
  // packets unread, makes the kernel reset the connection, and the client
  // may then lose what was sent and exit 255.
  enum class Stage { Kex, Auth, AuthWaiting, ChannelSetup, Open, Closing, Ended };

  ConnectionId id = 0;
  ssh_session session = nullptr;
  ssh_channel channel = nullptr;  // the session's, freed with it
  int fd = -1;
  std::string address;     // the peer's network, for the per-address count
  base::PeerAddress peer;  // for the host and the log
  Stage stage = Stage::Kex;
  Clock::time_point since;     // accepted
  Clock::time_point deadline;  // login time, then the farewell's
  ssh_message held = nullptr;  // the login request awaiting its answer
  enum class Held { Password, KeyProbe, KeySigned } held_kind = Held::Password;
  int failed_passwords = 0;
  int auth_requests = 0;
  bool signup = false;
  std::string user;
  std::string terminal;
  int columns = 0, rows = 0;
  std::string pending;  // taken for the channel, not yet accepted by it
  bool read_paused = false;
  bool announced = false;  // the host's loop has heard of it: it gets a Closed event
  bool dead = false;
  uint32_t interest = 0;

  Connection() = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() {
    if (held != nullptr) ssh_message_free(held);
    // The session owns its channels (ssh_disconnect and ssh_free free
    // them) and the socket.
    if (session != nullptr) ssh_free(session);
  }
  bool before_shell() const { return stage < Stage::Open; }
};

// The fields of libssh's messages the SSH thread reads (ssh_messages.cpp).
std::string password_of(ssh_message m);
// The pty's terminal type kept to the characters terminal names use, and
// its size (0 for a side out of range).
std::string pty_terminal(ssh_message m);
int pty_columns(ssh_message m);
int pty_rows(ssh_message m);
ssh_key offered_key_of(ssh_message m);
int key_state_of(ssh_message m);

SshEvent input_event(ConnectionId id, std::string bytes);
SshEvent closed_event(ConnectionId id);

}  // namespace transports::ssh
