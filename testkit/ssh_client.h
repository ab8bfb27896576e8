// ssh_client.h - an SSH caller in-process (libssh's client API), for the
// SSH tests and benches: connects to a loopback port, logs in, opens a pty
// and a shell, and sends and receives the session's bytes.
//
// Setting up blocks (within the time limit given); afterwards the session
// may be made non-blocking, so that one thread can drive many callers with
// poll on fd() and read_available().
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct ssh_session_struct;
struct ssh_channel_struct;
struct ssh_channel_callbacks_struct;

namespace tv {

struct SshLogin {
  SshLogin(std::string user_, std::string password_ = {}) : user(std::move(user_)), password(std::move(password_)) {}
  std::string user;
  std::string password;  // empty: the "none" method only
  // Private keys (as libssh or ssh-keygen write them), tried in turn before
  // the password. probe_keys: each key is first offered unsigned (asking
  // whether it would do), as OpenSSH does; otherwise sent signed at once.
  std::vector<std::string> private_keys;
  bool probe_keys = true;
  std::string terminal = "xterm";
  int columns = 80, rows = 24;
  std::string bind_address;  // the local address to call from; empty: any
  std::chrono::milliseconds time_limit{10000};
};

// A key pair made for a test: the private key for SshLogin::private_keys,
// the public key line as ssh-keygen writes it ("TYPE BASE64 COMMENT").
struct TestKey {
  std::string private_key;
  std::string public_line;
};
// ed25519, or ECDSA with bits 256, 384 or 521; throws when libssh fails.
TestKey make_test_key(const std::string& comment = "test@tarnvale", int ecdsa_bits = 0);

class SshClient {
 public:
  // Connects to 127.0.0.1:port and logs in; throws std::runtime_error
  // naming the step that failed (libssh's message included).
  SshClient(uint16_t port, const SshLogin& login);
  ~SshClient();
  SshClient(const SshClient&) = delete;
  SshClient& operator=(const SshClient&) = delete;

  // Sends bytes (blocking until libssh has them).
  void send(std::string_view bytes);
  // Waits (at most limit) until what was received since `from` holds the
  // text; false when it did not arrive or the session ended.
  bool wait_for(std::string_view text, std::chrono::milliseconds limit, size_t from = 0);
  // Everything received so far.
  const std::string& received() const { return received_; }
  void clear_received() { received_.clear(); }
  // Whether the server ended the session (channel closed or connection gone).
  bool ended();
  // Reads, without waiting, what has arrived; false once the session ended.
  bool read_available();
  // The window changed.
  void resize(int columns, int rows);
  void set_nonblocking();
  int fd() const;

 private:
  ssh_session_struct* session_ = nullptr;
  ssh_channel_struct* channel_ = nullptr;
  std::unique_ptr<ssh_channel_callbacks_struct> callbacks_;
  std::string received_;
};

}  // namespace tv
