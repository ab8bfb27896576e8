// ssh_messages.cpp - the fields of libssh's messages the SSH thread reads,
// each checked and kept to its bounds, and the events it builds from them.
#include "transports/ssh/ssh_connection.h"

#include <utility>

namespace transports::ssh {

namespace {

constexpr size_t MAX_TERMINAL_LENGTH = 40;
constexpr int MAX_WINDOW_SIDE = 1000;

// A terminal type as a client names it, kept to the characters terminal
// names use.
std::string clean_terminal(const char* name) {
  std::string out;
  for (const char* p = name; p != nullptr && *p != '\0' && out.size() < MAX_TERMINAL_LENGTH; ++p) {
    char c = *p;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '+')
      out += c;
  }
  return out;
}

int clamp_side(int side) { return (side < 0 || side > MAX_WINDOW_SIDE) ? 0 : side; }

}  // namespace

// libssh marks its message accessors for passwords, public keys and ptys
// deprecated in favour of callbacks, but a callback must answer a login at
// once, and the host's password check takes tens of milliseconds on another
// thread (a key's look-up is the host loop's): the message form lets the
// request wait for its answer.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
std::string password_of(ssh_message m) {
  const char* password = ssh_message_auth_password(m);
  return password != nullptr ? password : "";
}
std::string pty_terminal(ssh_message m) { return clean_terminal(ssh_message_channel_request_pty_term(m)); }
int pty_columns(ssh_message m) { return clamp_side(ssh_message_channel_request_pty_width(m)); }
int pty_rows(ssh_message m) { return clamp_side(ssh_message_channel_request_pty_height(m)); }
ssh_key offered_key_of(ssh_message m) { return ssh_message_auth_pubkey(m); }
int key_state_of(ssh_message m) { return ssh_message_auth_publickey_state(m); }
#pragma GCC diagnostic pop

SshEvent input_event(ConnectionId id, std::string bytes) {
  SshEvent event;
  event.kind = SshEvent::Kind::Input;
  event.id = id;
  event.bytes = std::move(bytes);
  return event;
}

SshEvent closed_event(ConnectionId id) {
  SshEvent event;
  event.kind = SshEvent::Kind::Closed;
  event.id = id;
  return event;
}

}  // namespace transports::ssh
