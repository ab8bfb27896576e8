// ssh_client.cpp - the in-process SSH caller of tests and benches.
#include "testkit/ssh_client.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <poll.h>

namespace tv {

namespace {

// Logs in to a server on the local machine with libssh, opens a shell on a pty and collects its
// output in received_. Data arrives through the take_data callback whenever libssh handles
// packets, so send, read_available and the timed read in wait_for can all add to received_. The
// constructor does connection, login and shell in that order and frees what it made before it
// throws, since the destructor does not run then. error_of copies the message, which belongs to
// the session.
std::string error_of(ssh_session session) {
  const char* text = ssh_get_error(session);
  return text != nullptr ? text : "?";
}

// What the server sends is taken as libssh reads it off the socket: data
// left in the channel's buffer cannot be read once the server has closed
// the channel or the connection, and a farewell sent just before a hang-up
// would be lost whenever the test reads late (a slow, busy machine).
int take_data(ssh_session, ssh_channel, void* data, uint32_t length, int is_stderr, void* userdata) {
  // Error output is left out of received_, but is still reported as consumed below.
  if (is_stderr == 0) static_cast<std::string*>(userdata)->append(static_cast<const char*>(data), length);
  // Returning the full length tells libssh that nothing has to stay in the channel's buffer.
  return static_cast<int>(length);
}

}  // namespace

TestKey make_test_key(const std::string& comment, int ecdsa_bits) {
  // 0 selects Ed25519, 256 and 384 their curves, and any other number P-521.
  enum ssh_keytypes_e type = ecdsa_bits == 0     ? SSH_KEYTYPE_ED25519
                             : ecdsa_bits == 256 ? SSH_KEYTYPE_ECDSA_P256
                             : ecdsa_bits == 384 ? SSH_KEYTYPE_ECDSA_P384
                                                 : SSH_KEYTYPE_ECDSA_P521;
  ssh_key key = nullptr;
  if (ssh_pki_generate(type, ecdsa_bits, &key) != SSH_OK) throw std::runtime_error("ssh_pki_generate failed");
  char* private_text = nullptr;
  char* public_text = nullptr;
  TestKey made;
  if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &private_text) == SSH_OK &&
      ssh_pki_export_pubkey_base64(key, &public_text) == SSH_OK) {
    made.private_key = private_text;
    // Set only when both exports worked, so an empty public_line marks a failure further down,
    // after the key and texts are freed. The form is type, base64 key, comment.
    made.public_line = std::string(ssh_key_type_to_char(ssh_key_type(key))) + " " + public_text + " " + comment;
  }
  if (private_text != nullptr) ssh_string_free_char(private_text);
  if (public_text != nullptr) ssh_string_free_char(public_text);
  ssh_key_free(key);
  if (made.public_line.empty()) throw std::runtime_error("cannot export a test key");
  return made;
}

SshClient::SshClient(uint16_t port, const SshLogin& login) {
  session_ = ssh_new();
  if (session_ == nullptr) throw std::runtime_error("ssh_new failed");
  bool no = false;
  // libssh takes seconds and microseconds apart: a count of 2500 gives 2 and 500000.
  long timeout_s = static_cast<long>(login.time_limit.count() / 1000);
  long timeout_us = static_cast<long>(login.time_limit.count() % 1000) * 1000;
  // libssh reads an unsigned int through this pointer, so the 16-bit port is widened first.
  unsigned int port_number = port;
  ssh_options_set(session_, SSH_OPTIONS_HOST, "127.0.0.1");
  ssh_options_set(session_, SSH_OPTIONS_PORT, &port_number);
  ssh_options_set(session_, SSH_OPTIONS_USER, login.user.c_str());
  // Keeps the ssh configuration files of the machine from changing the test's connection.
  ssh_options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
  int nodelay = 1;  // a caller's keys go out at once, as a terminal's do
  ssh_options_set(session_, SSH_OPTIONS_NODELAY, &nodelay);
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout_s);
  ssh_options_set(session_, SSH_OPTIONS_TIMEOUT_USEC, &timeout_us);
  if (!login.bind_address.empty()) ssh_options_set(session_, SSH_OPTIONS_BINDADDR, login.bind_address.c_str());
  if (ssh_connect(session_) != SSH_OK) {
    // The text is fetched before ssh_free, which releases the session it is read from.
    std::string why = "connect: " + error_of(session_);
    ssh_free(session_);
    throw std::runtime_error(why);
  }
  // The host key is the test server's own, made a moment ago: nothing to
  // check it against.
  int rc = ssh_userauth_none(session_, nullptr);
  // Keys are tried in order until one succeeds; if the request without credentials was already
  // accepted, none is tried.
  for (size_t i = 0; rc != SSH_AUTH_SUCCESS && i < login.private_keys.size(); ++i) {
    ssh_key key = nullptr;
    if (ssh_pki_import_privkey_base64(login.private_keys[i].c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
      ssh_disconnect(session_);
      ssh_free(session_);
      throw std::runtime_error("login: not a private key");
    }
    // With probe_keys the server is first asked whether it would take the key, and the signed
    // request follows only on a yes. Without it, the success value merely lets the next line run.
    rc = login.probe_keys ? ssh_userauth_try_publickey(session_, nullptr, key) : SSH_AUTH_SUCCESS;
    if (rc == SSH_AUTH_SUCCESS) rc = ssh_userauth_publickey(session_, nullptr, key);
    ssh_key_free(key);
  }
  if (rc != SSH_AUTH_SUCCESS && !login.password.empty())
    rc = ssh_userauth_password(session_, nullptr, login.password.c_str());
  if (rc != SSH_AUTH_SUCCESS) {
    std::string why = "login: " + error_of(session_);
    ssh_disconnect(session_);
    ssh_free(session_);
    throw std::runtime_error(why);
  }
  channel_ = ssh_channel_new(session_);
  // libssh keeps the pointer to this structure, so it is a member that outlives the channel.
  callbacks_ = std::make_unique<ssh_channel_callbacks_struct>();
  ssh_callbacks_init(callbacks_.get());
  callbacks_->userdata = &received_;
  callbacks_->channel_data_function = take_data;
  // Registered before the session is opened, so the shell's first output already goes to
  // received_.
  if (channel_ != nullptr) ssh_set_channel_callbacks(channel_, callbacks_.get());
  // The order matters: the pty is requested on an open channel and before the shell, which then
  // starts with a terminal of the given size.
  if (channel_ == nullptr || ssh_channel_open_session(channel_) != SSH_OK ||
      ssh_channel_request_pty_size(channel_, login.terminal.c_str(), login.columns, login.rows) != SSH_OK ||
      ssh_channel_request_shell(channel_) != SSH_OK) {
    std::string why = "shell: " + error_of(session_);
    if (channel_ != nullptr) ssh_channel_free(channel_);
    ssh_disconnect(session_);
    ssh_free(session_);
    throw std::runtime_error(why);
  }
}

SshClient::~SshClient() {
  if (channel_ != nullptr) {
    ssh_channel_close(channel_);
    ssh_channel_free(channel_);
  }
  ssh_disconnect(session_);
  ssh_free(session_);
}

void SshClient::send(std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    int n = ssh_channel_write(channel_, bytes.data() + done, static_cast<uint32_t>(bytes.size() - done));
    if (n < 0) throw std::runtime_error("send: " + error_of(session_));
    // Nothing could be written, for instance because the server's receive window is full. The
    // packet that enlarges the window is incoming, hence POLLIN beside POLLOUT; the 10 ms bound
    // leads to another try in any case.
    if (n == 0) {
      pollfd p{fd(), POLLOUT | POLLIN, 0};
      ::poll(&p, 1, 10);
      ssh_blocking_flush(session_, 0);
    }
    done += static_cast<size_t>(n);
  }
  ssh_blocking_flush(session_, 0);
}

bool SshClient::read_available() {
  // Handles what has arrived; its data lands in received_ (take_data).
  if (ssh_channel_poll(channel_, 0) == SSH_ERROR) return false;
  // False means that no more will come, yet the same call may have delivered the last data.
  return !(ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_));
}

bool SshClient::wait_for(std::string_view text, std::chrono::milliseconds limit, size_t from) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool open = read_available();
    // Searched before the closed channel is considered, so a farewell that arrives together with
    // the close is still found. Positions before from are skipped, which lets a caller ignore
    // earlier output.
    if (received_.find(text, from) != std::string::npos) return true;
    if (!open) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    // Waits for a packet; its data lands in received_ (take_data).
    char buffer[1];
    // The callback consumes the data, so this call serves as a wait and the buffer is not looked
    // at. Slices of at most 50 ms bring the loop back to search again and check the deadline.
    int n = ssh_channel_read_timeout(channel_, buffer, sizeof buffer, 0,
                                     static_cast<int>(std::min<long>(left.count(), 50)));
    // Data may have landed before the read failed, so the text is looked for once more.
    if (n < 0) return received_.find(text, from) != std::string::npos;
  }
}

bool SshClient::ended() {
  // Called for its effect: a close already waiting on the socket is noticed only when its packet
  // is handled.
  read_available();
  return ssh_channel_is_eof(channel_) || ssh_channel_is_closed(channel_) || !ssh_is_connected(session_);
}

void SshClient::resize(int columns, int rows) { ssh_channel_change_pty_size(channel_, columns, rows); }

// Applies to the whole session; a write may then return 0, which send answers by polling and
// trying again.
void SshClient::set_nonblocking() { ssh_set_blocking(session_, 0); }

int SshClient::fd() const { return ssh_get_fd(session_); }

}  // namespace tv
