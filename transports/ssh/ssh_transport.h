// ssh_transport.h - SSH callers as Transports: the host's loop side of the
// SshServer.
//
// SshAcceptor runs on the host's loop thread. The loop watches its
// ready_fd and calls dispatch() when it is readable; dispatch hands a
// password to check to the check_password hook (whose answer may come
// later, from the loop thread), a public key to the check_public_key hook, a caller whose shell opened to the
// on_caller hook as an SshTransport, and typed bytes, window changes and
// hang-ups to that caller's transport.
//
// One SSH thread serves every connection, so its events arrive through one
// queue (SshServer::take_events) and are handed out here, on the loop
// thread, to transports this acceptor knows by connection; no transport is
// ever touched from the SSH thread. The acceptor must outlive its
// transports.
#pragma once

#include "transports/ssh/ssh_server.h"
#include "transports/transport.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

namespace transports::ssh {

class SshTransport;

class SshAcceptor {
 public:
  struct Hooks {
    // Checks a password; answer(the account's user-id) lets the caller in,
    // answer(nullopt) is a wrong password. The answer may come later on the
    // loop thread; one for a connection gone is dropped. The password is
    // wiped when the hook returns: the hook keeps a copy of its own.
    std::function<void(ConnectionId id, const std::string& user, const std::string& password,
                       const base::PeerAddress& peer, std::function<void(std::optional<std::string> user_id)> answer)>
        check_password;
    // Looks up a public key the client offers for user (key_signed: the
    // client has proved it holds it; otherwise it asks whether the key would
    // do); answer as for a password, nullopt for a key not the account's.
    std::function<void(ConnectionId id, const SshEvent& offer,
                       std::function<void(std::optional<std::string> user_id)> answer)>
        check_public_key;
    // A connection whose password was handed to check_password went before
    // its shell: its answer is not wanted any more.
    std::function<void(ConnectionId id)> login_dropped;
    // A caller whose shell is open; the hook starts the transport.
    std::function<void(std::unique_ptr<SshTransport> transport)> on_caller;
  };

  // Listens (see SshServer); throws std::system_error when it cannot.
  SshAcceptor(SshConfig config, std::vector<HostKey> keys, Hooks hooks);
  ~SshAcceptor();
  SshAcceptor(const SshAcceptor&) = delete;
  SshAcceptor& operator=(const SshAcceptor&) = delete;

  int ready_fd() const { return server_.ready_fd(); }
  void dispatch();

  SshServer& server() { return server_; }

 private:
  friend class SshTransport;

  SshServer server_;
  Hooks hooks_;
  std::unordered_map<ConnectionId, SshTransport*> transports_;
  // Shared with pending password answers, which a gone acceptor drops.
  std::shared_ptr<SshAcceptor*> self_;
};

// One SSH caller, from the open shell to the hang-up. Its terminal is what
// the pty request said (type, columns, rows), updated by window changes;
// its user is the one SSH authenticated ("new" for the sign-up name).
class SshTransport : public Transport {
 public:
  SshTransport(SshAcceptor& acceptor, ConnectionId id, TransportTraits traits, base::PeerAddress peer,
               TerminalInfo terminal);
  ~SshTransport() override;  // a connection still open is hung up
  SshTransport(const SshTransport&) = delete;
  SshTransport& operator=(const SshTransport&) = delete;

  const TransportTraits& traits() const override { return traits_; }
  const base::PeerAddress& peer() const override { return peer_; }
  const TerminalInfo& terminal() const override { return terminal_; }
  void start(TransportListener& listener) override;
  void send(std::string_view bytes) override;
  size_t queued_output() const override;
  void pause_input(bool paused) override;
  void close(std::chrono::steady_clock::time_point flush_by) override;
  bool closed() const override { return closed_; }

 private:
  friend class SshAcceptor;
  void input(std::string bytes);
  void window(int columns, int rows);
  void connection_closed();

  SshAcceptor& acceptor_;
  ConnectionId id_;
  TransportTraits traits_;
  base::PeerAddress peer_;
  TerminalInfo terminal_;
  TransportListener* listener_ = nullptr;
  std::string early_input_;  // typed before start
  bool closing_ = false;
  bool closed_ = false;
};

}  // namespace transports::ssh
