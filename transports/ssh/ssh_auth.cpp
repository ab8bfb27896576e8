// ssh_auth.cpp - logins on the SSH thread: one handler a method, chosen
// from a table; a method without a row is refused and the client told what
// it may use. A password or a key is not checked here: the request waits
// for the host's loop, which answers it (answer_password,
// answer_public_key).
#include "transports/ssh/ssh_connection.h"

#include "keys/public_keys.h"
#include "text/common.h"

#include <utility>

namespace transports::ssh {

namespace {

// Login requests of any method one connection may make; OpenSSH makes two
// or three for each password try.
constexpr int MAX_AUTH_REQUESTS = 20;
constexpr size_t MAX_USER_LENGTH = 64;
constexpr size_t MAX_PASSWORD_LENGTH = 1024;

}  // namespace

SshServer::Handled SshServer::on_auth_request(Connection& c, ssh_message m) {
  using Stage = Connection::Stage;
  if (c.stage != Stage::Auth) {
    ssh_message_reply_default(m);
    return Handled::Done;
  }
  if (++c.auth_requests > MAX_AUTH_REQUESTS) return Handled::Failed;
  const int method = ssh_message_subtype(m);
  const char* user = ssh_message_auth_user(m);
  std::string name = user != nullptr ? user : "";
  if (text::equal_ignoring_case(name, config_.signup_user) &&
      (method == SSH_AUTH_METHOD_NONE || method == SSH_AUTH_METHOD_PASSWORD || method == SSH_AUTH_METHOD_INTERACTIVE)) {
    // The sign-up name needs no password: its caller signs up in the shell.
    ssh_message_auth_reply_success(m, 0);
    c.signup = true;
    c.stage = Stage::ChannelSetup;
    c.deadline = Clock::now() + config_.login_time;
    return Handled::Done;
  }
  struct Method {
    int method;
    Handled (SshServer::*handle)(Connection&, ssh_message_struct*, std::string);
  };
  static constexpr Method METHODS[] = {
      {SSH_AUTH_METHOD_PASSWORD, &SshServer::on_password},
      {SSH_AUTH_METHOD_PUBLICKEY, &SshServer::on_public_key},
  };
  for (const Method& row : METHODS) {
    if (row.method == method) return (this->*row.handle)(c, m, std::move(name));
  }
  // "none" and the rest: the client is told what it may use.
  ssh_message_auth_set_methods(m, LOGIN_METHODS);
  ssh_message_reply_default(m);
  return Handled::Done;
}

SshServer::Handled SshServer::on_password(Connection& c, ssh_message m, std::string name) {
  std::string secret = password_of(m);
  if (name.empty() || name.size() > MAX_USER_LENGTH || secret.size() > MAX_PASSWORD_LENGTH) {
    // No account has such a name or password: a wrong one, unasked.
    wipe_secret(secret);
    if (++c.failed_passwords >= config_.max_password_tries) return Handled::Failed;
    ssh_message_auth_set_methods(m, LOGIN_METHODS);
    ssh_message_reply_default(m);
    return Handled::Done;
  }
  // The host's loop checks it; the request waits for the answer.
  SshEvent event;
  event.kind = SshEvent::Kind::Password;
  event.user = std::move(name);
  event.secret = std::move(secret);
  return hold_for_loop(c, m, std::move(event));
}

SshServer::Handled SshServer::hold_for_loop(Connection& c, ssh_message m, SshEvent event) {
  using Held = Connection::Held;
  const Held kind = event.kind == SshEvent::Kind::Password ? Held::Password
                    : event.key_signed                     ? Held::KeySigned
                                                           : Held::KeyProbe;
  event.id = c.id;
  event.peer = c.peer;
  c.user = event.user;
  c.held = m;
  c.held_kind = kind;
  c.announced = true;
  c.stage = Connection::Stage::AuthWaiting;
  push_event(std::move(event));
  return Handled::Kept;
}

SshServer::Handled SshServer::on_public_key(Connection& c, ssh_message m, std::string name) {
  // libssh has checked the signature of a signed request already: VALID or
  // WRONG. NONE is the client asking whether the key would do.
  const int state = key_state_of(m);
  std::optional<keys::OfferedKey> key;
  if (state == SSH_PUBLICKEY_STATE_NONE || state == SSH_PUBLICKEY_STATE_VALID)
    key = keys::offered_key(offered_key_of(m));
  if (!key || name.empty() || name.size() > MAX_USER_LENGTH || text::equal_ignoring_case(name, config_.signup_user)) {
    ssh_message_auth_set_methods(m, LOGIN_METHODS);
    ssh_message_reply_default(m);
    return Handled::Done;
  }
  // The host's loop looks the key up; the request waits for the answer.
  SshEvent event;
  event.kind = SshEvent::Kind::PublicKey;
  event.id = c.id;
  event.user = std::move(name);
  event.key_type = std::move(key->type);
  event.key_base64 = std::move(key->base64);
  event.key_fingerprint = std::move(key->fingerprint);
  event.key_signed = state == SSH_PUBLICKEY_STATE_VALID;
  return hold_for_loop(c, m, std::move(event));
}

}  // namespace transports::ssh
