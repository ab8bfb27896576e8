// telnet_protocol.h - the telnet layer of a byte stream (libtelnet): IAC
// sequences taken off what the peer sends, IAC doubled in what it is sent,
// and the options the host negotiates.
//
// It holds no socket and knows nothing of lines: the telnet transport and
// the door's inherited telnet socket hand it what they read and send what
// output() holds. IAC sequences may arrive split at any byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace transports {

// Telnet option numbers the host negotiates.
inline constexpr int TELOPT_ECHO = 1;
inline constexpr int TELOPT_SGA = 3;
inline constexpr int TELOPT_TTYPE = 24;
inline constexpr int TELOPT_NAWS = 31;

class TelnetProtocol {
 public:
  // negotiate: offer WILL ECHO, WILL SGA, DO TTYPE, DO NAWS at once. A
  // door whose caller's telnet the BBS negotiated turns this off.
  explicit TelnetProtocol(bool negotiate);
  ~TelnetProtocol();
  TelnetProtocol(const TelnetProtocol&) = delete;
  TelnetProtocol& operator=(const TelnetProtocol&) = delete;

  // Bytes from the peer: their data bytes are appended to data. Returns
  // true when the terminal type or window size changed.
  bool receive(std::string_view bytes, std::string& data);
  // Bytes for the peer, IAC doubled; they wait in output().
  void send(std::string_view bytes);
  std::string& output() { return output_; }

  // Whether the peer has answered our offer or request of the option (with
  // DO, DONT, WILL or WONT). A telnet client has settled into character
  // mode once it answered ECHO and SGA.
  bool answered(int telopt) const { return telopt >= 0 && telopt < 64 && (answered_ >> telopt & 1) != 0; }
  const std::string& terminal_type() const { return terminal_type_; }
  int columns() const { return columns_; }
  int rows() const { return rows_; }

 private:
  struct Telnet;  // the libtelnet state and its event handler

  std::unique_ptr<Telnet> telnet_;
  std::string output_;
  std::string* data_ = nullptr;  // where receive puts data bytes
  bool changed_ = false;
  std::string terminal_type_;
  int columns_ = 0, rows_ = 0;
  uint64_t answered_ = 0;  // bit per telopt below 64
};

}  // namespace transports
