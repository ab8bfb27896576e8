// ssh_transport.cpp - SSH events handed to their transports on the loop thread.
#include "transports/ssh/ssh_transport.h"

#include "transports/ssh/terminal_type.h"

#include <algorithm>
#include <utility>

namespace transports::ssh {

SshAcceptor::SshAcceptor(SshConfig config, std::vector<HostKey> keys, Hooks hooks)
    : server_(std::move(config), std::move(keys)),
      hooks_(std::move(hooks)),
      self_(std::make_shared<SshAcceptor*>(this)) {}

SshAcceptor::~SshAcceptor() { *self_ = nullptr; }

void SshAcceptor::dispatch() {
  for (SshEvent& e : server_.take_events()) {
    switch (e.kind) {
      case SshEvent::Kind::Password: {
        if (!hooks_.check_password) {
          server_.answer_password(e.id, std::nullopt);
          break;
        }
        std::weak_ptr<SshAcceptor*> self = self_;
        ConnectionId id = e.id;
        hooks_.check_password(id, e.user, e.secret, e.peer, [self, id](std::optional<std::string> user_id) {
          auto alive = self.lock();
          if (alive && *alive) (*alive)->server_.answer_password(id, std::move(user_id));
        });
        wipe_secret(e.secret);
        break;
      }
      case SshEvent::Kind::PublicKey: {
        if (!hooks_.check_public_key) {
          server_.answer_public_key(e.id, std::nullopt);
          break;
        }
        std::weak_ptr<SshAcceptor*> self = self_;
        ConnectionId id = e.id;
        hooks_.check_public_key(id, e, [self, id](std::optional<std::string> user_id) {
          auto alive = self.lock();
          if (alive && *alive) (*alive)->server_.answer_public_key(id, std::move(user_id));
        });
        break;
      }
      case SshEvent::Kind::Opened: {
        TransportTraits traits;
        traits.kind = "ssh";
        traits.host_echo = true;
        // The pty request told the terminal; the host asks it nothing.
        traits.probe_terminal = false;
        host::TerminalSettings shows = terminal_for_type(e.terminal);
        traits.ansi = shows.ansi;
        traits.utf8 = shows.utf8;
        traits.authenticated_user = e.user.empty() ? server_.config().signup_user : e.user;
        auto transport = std::make_unique<SshTransport>(*this, e.id, std::move(traits), e.peer,
                                                        TerminalInfo{e.terminal, e.columns, e.rows});
        if (hooks_.on_caller) hooks_.on_caller(std::move(transport));
        else transport.reset();
        break;
      }
      case SshEvent::Kind::Input: {
        auto it = transports_.find(e.id);
        if (it != transports_.end()) it->second->input(std::move(e.bytes));
        break;
      }
      case SshEvent::Kind::WindowSize: {
        auto it = transports_.find(e.id);
        if (it != transports_.end()) it->second->window(e.columns, e.rows);
        break;
      }
      case SshEvent::Kind::Closed: {
        auto it = transports_.find(e.id);
        // The transport may be destroyed by its listener: nothing of it is
        // touched after.
        if (it != transports_.end()) it->second->connection_closed();
        else if (hooks_.login_dropped) hooks_.login_dropped(e.id);
        break;
      }
    }
  }
}

SshTransport::SshTransport(SshAcceptor& acceptor, ConnectionId id, TransportTraits traits, base::PeerAddress peer,
                           TerminalInfo terminal)
    : acceptor_(acceptor), id_(id), traits_(std::move(traits)), peer_(std::move(peer)), terminal_(std::move(terminal)) {
  acceptor_.transports_[id_] = this;
}

SshTransport::~SshTransport() {
  acceptor_.transports_.erase(id_);
  if (!closed_) acceptor_.server_.hang_up(id_);
}

void SshTransport::start(TransportListener& listener) {
  listener_ = &listener;
  // The SSH opening (key exchange, login, pty, shell) is over already.
  listener.transport_ready();
  if (!early_input_.empty() && !closed_) listener.transport_input(std::exchange(early_input_, {}));
}

void SshTransport::send(std::string_view bytes) {
  if (!closed_) acceptor_.server_.send(id_, bytes);
}

size_t SshTransport::queued_output() const { return closed_ ? 0 : acceptor_.server_.queued_output(id_); }

void SshTransport::pause_input(bool paused) {
  if (!closed_) acceptor_.server_.pause_input(id_, paused);
}

void SshTransport::close(std::chrono::steady_clock::time_point) {
  // The SSH thread gives the farewell the server's close_wait to go out.
  if (closed_ || closing_) return;
  closing_ = true;
  acceptor_.server_.hang_up(id_);
}

void SshTransport::input(std::string bytes) {
  if (closed_) return;
  if (listener_ == nullptr) {
    // Typed before the line took the caller: kept, within the bound of
    // what the SSH thread holds for a caller.
    if (early_input_.size() + bytes.size() <= acceptor_.server_.config().max_unread_input) early_input_ += bytes;
    return;
  }
  listener_->transport_input(bytes);
}

void SshTransport::window(int columns, int rows) {
  terminal_.columns = columns;
  terminal_.rows = rows;
  if (!closed_ && listener_ != nullptr) listener_->transport_terminal(terminal_);
}

void SshTransport::connection_closed() {
  if (closed_) return;
  closed_ = true;
  acceptor_.transports_.erase(id_);
  if (listener_ != nullptr) listener_->transport_closed();
}

}  // namespace transports::ssh
