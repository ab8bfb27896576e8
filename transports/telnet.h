// telnet.h - the telnet transport: a socket that speaks telnet (libtelnet),
// accepted by the telnet host or handed to a door by its BBS.
//
// With negotiation (the telnet host) it offers WILL ECHO, WILL SGA, DO
// TTYPE and DO NAWS and is ready once the client answered ECHO and SGA, or
// typed something, or after negotiation_wait; the terminal type and window
// size reach the listener as the client sends them. Without (a door whose
// BBS negotiated the caller's telnet already) it is ready at once.
#pragma once

#include "transports/stream.h"
#include "transports/telnet_protocol.h"

#include <chrono>

namespace transports {

class TelnetTransport : public StreamTransport {
 public:
  struct Telnet {
    bool negotiate = true;
    std::chrono::milliseconds negotiation_wait{1000};
  };
  // socket: a connected stream socket; owned when `owned` is set in options.
  TelnetTransport(base::EventLoop& loop, Options options, Telnet telnet);
  ~TelnetTransport() override;

  const TelnetProtocol& protocol() const { return protocol_; }

 protected:
  void decode(std::string_view bytes, std::string& data) override;
  void encode(std::string_view bytes, std::string& wire) override;
  void on_start() override;

 private:
  TelnetProtocol protocol_;
  Telnet telnet_;
  base::EventLoop::TimerId wait_timer_ = 0;
};

}  // namespace transports
