// ssh_server.h - the SSH way in: a listening socket and every SSH
// connection on it, run by libssh on a thread of the server's own, so that
// key exchange, encryption and a slow or stuck client hold up no caller
// and not the host's loop.
//
// The host's loop talks to the SSH thread only through this class:
// take_events hands over what happened (a password to check, a caller
// whose shell is open, typed bytes, a window size, a caller gone), and
// ready_fd becomes readable while events wait; answer_password, send and
// hang_up go the other way. Everything is non-blocking on both sides.
//
// A connection goes through key exchange, login (a password or a public
// key the host knows for the account, or none at all for the sign-up
// name, whose caller gets the host's sign-up dialogue),
// the opening of one session channel with an optional pty, and a shell.
// Anything else a client asks for (exec, subsystems, forwarding, agents,
// more channels) is refused. Limits: connections at once, connections
// from one address, connections still before their shell (the handshakes
// in progress), a login time limit, failed passwords, bytes waiting for a
// caller (past max_output the caller is hung up) and typed bytes the
// host's loop has not yet taken (past a limit, or while the host pauses the
// caller's input, no more are taken: the channel's window holds the client
// back).
#pragma once

#include "base/address.h"
#include "transports/ssh/host_keys.h"

struct ssh_message_struct;

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace transports::ssh {

struct SshConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 2222;  // 0: any free port (see SshServer::port)
  size_t max_connections = 1024;
  size_t max_per_address = 16;
  size_t max_handshakes = 64;  // connections not yet at their shell
  // With max_handshakes reached, a new connection takes the place of the
  // oldest one that has not finished its key exchange in this time (one
  // that stopped, or never began): stalled connections cannot keep
  // callers out.
  std::chrono::milliseconds key_exchange_time{2000};
  std::chrono::milliseconds login_time{60000};  // from connect to shell
  std::chrono::milliseconds close_wait{2000};   // a farewell's time to go out
  int max_password_tries = 3;
  // The user name that logs in without a password to sign up (any case).
  std::string signup_user = "new";
  size_t max_output = 256 * 1024;
  size_t max_unread_input = 16 * 1024;
};

using ConnectionId = uint64_t;  // never 0

// Overwrites a secret (a password) and empties it.
void wipe_secret(std::string& secret);

struct SshEvent {
  enum class Kind {
    Password,    // user, secret, peer: check the password and answer_password
    PublicKey,   // user, key, key_signed, peer: look the key up and answer_public_key
    Opened,      // user (empty for the sign-up name), terminal, columns, rows, peer: the shell is open
    Input,       // bytes: what the caller typed
    WindowSize,  // columns, rows: the caller's window changed
    Closed,      // the connection is gone; the id is not used again
  };
  Kind kind = Kind::Input;
  ConnectionId id = 0;
  std::string user;
  std::string secret;  // Password only; wipe it when done
  std::string bytes;
  std::string terminal;       // the pty's terminal type; empty without a pty
  int columns = 0, rows = 0;  // 0 without a pty
  base::PeerAddress peer;
  // PublicKey only: the key the client offers. Without key_signed the
  // client asks whether the key would do; with it the client has proved
  // it holds the key's private half.
  std::string key_type, key_base64, key_fingerprint;
  bool key_signed = false;
};

class SshServer {
 public:
  // Binds and listens, and starts the SSH thread; throws std::system_error
  // when it cannot listen. The keys are the host's (load_or_create_host_keys).
  SshServer(SshConfig config, std::vector<HostKey> keys);
  // Every connection is closed and the thread joined.
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  uint16_t port() const { return port_; }
  std::string address() const;  // "ADDR:PORT" as bound
  const SshConfig& config() const { return config_; }

  // Readable while events wait for take_events (an eventfd).
  int ready_fd() const;
  std::vector<SshEvent> take_events();

  // The answer to a Password event: the account's user-id as it is
  // written (the Opened event carries it), or nullopt for a wrong
  // password, which counts towards max_password_tries; after the last the
  // connection is closed.
  void answer_password(ConnectionId id, std::optional<std::string> user_id);
  // The answer to a PublicKey event: the account's user-id when the key is
  // one of the account's, nullopt otherwise. A refused key is no wrong
  // password (it is no guess); it counts only among the connection's
  // login requests.
  void answer_public_key(ConnectionId id, std::optional<std::string> user_id);
  // Bytes for the caller, as they are. Past max_output waiting the caller
  // is hung up (a Closed event follows). Ignored for a connection gone.
  void send(ConnectionId id, std::string_view bytes);
  // Bytes sent and not yet taken by the SSH thread.
  size_t queued_output(ConnectionId id) const;
  // While paused no typed bytes are taken (the channel's window pushes
  // back on the caller); output goes on.
  void pause_input(ConnectionId id, bool paused);
  // Ends the connection once what was sent has gone out (at most
  // close_wait); a Closed event follows.
  void hang_up(ConnectionId id);

  // Figures for tests and benches.
  struct Counts {
    size_t connections = 0;
    size_t handshakes = 0;       // connections before their shell
    size_t most_handshakes = 0;  // the most there were at once
    uint64_t refused = 0;        // turned away at once by a limit
    uint64_t timed_out = 0;      // not at their shell within login_time
    uint64_t displaced = 0;      // stalled in key exchange, closed for a new connection
    uint64_t failed = 0;         // ended by a protocol error or a lost connection before the shell
  };
  Counts counts() const;

 private:
  struct Connection;
  struct Shared;
  void run();
  bool accept_connections();  // false: out of descriptors or memory
  void displace_stalled();
  void handle(Connection& c);
  // Whether it took any message.
  bool drain_messages(Connection& c);
  // What became of a message: answered (and to be freed), kept waiting
  // for the host's answer, or fatal to the connection.
  enum class Handled { Done, Kept, Failed };
  // Logins (ssh_auth.cpp): one handler a method.
  Handled on_auth_request(Connection& c, ssh_message_struct* m);
  Handled on_password(Connection& c, ssh_message_struct* m, std::string name);
  Handled on_public_key(Connection& c, ssh_message_struct* m, std::string name);
  // Holds the request m for the host's loop, which answers the event.
  Handled hold_for_loop(Connection& c, ssh_message_struct* m, SshEvent event);
  // The session channel (ssh_channels.cpp): one handler a request, called
  // once the request is answered.
  Handled on_channel_open(Connection& c, ssh_message_struct* m);
  void on_channel_request(Connection& c, ssh_message_struct* m);
  void on_pty(Connection& c);
  void on_window_change(Connection& c);
  void on_shell(Connection& c);
  // Whether the caller typed anything.
  bool read_channel(Connection& c);
  void write_output(Connection& c);
  void take_commands();
  void sweep();
  void update_interest(Connection& c);
  void close(Connection& c, bool handshake_failed);
  void push_event(SshEvent event);
  // Under mutex_: lists the connection for the SSH thread; whether the
  // thread must be woken.
  bool mark_dirty(ConnectionId id, Shared& shared);

  SshConfig config_;
  std::vector<HostKey> keys_;
  struct Bind;
  std::unique_ptr<Bind> bind_;
  int listener_ = -1;
  uint16_t port_ = 0;
  int epoll_ = -1;
  int wake_ = -1;   // eventfd: commands for the SSH thread
  int ready_ = -1;  // eventfd: events for the host's loop

  // Shared by both threads, under mutex_.
  mutable std::mutex mutex_;
  std::deque<SshEvent> events_;
  std::unordered_map<ConnectionId, std::unique_ptr<Shared>> shared_;
  std::vector<ConnectionId> dirty_;  // connections with commands waiting
  bool stopping_ = false;
  Counts counts_;

  // The SSH thread's own.
  std::unordered_map<ConnectionId, std::unique_ptr<Connection>> connections_;
  std::vector<ConnectionId> dead_;          // closed this round, freed at its end
  size_t handshakes_ = 0;                   // connections before their shell
  std::set<ConnectionId> in_key_exchange_;  // oldest (lowest id) first
  std::unordered_map<std::string, size_t> per_address_;
  ConnectionId next_id_ = 1;
  std::thread thread_;  // started last
};

}  // namespace transports::ssh
