// rlogin_transport.h - the RLogin transport: a socket whose client opened
// with an RLogin start (transports/rlogin/rlogin_start.h).
//
// The transport reads the start (at most start_timeout from the
// connection; past it, or on a bad start, the client is refused) and then
// hands it to on_start, and reads nothing more until it is answered: with
// accept, which sends the protocol's one NUL and asks the client for its
// window size (the urgent byte 0x80), or with refuse, which sends the
// NUL and a short text and closes. Whoever owns
// the transport meanwhile starts it with a listener of its own; after
// accept, it may be started again with the caller's listener, and is ready
// then. Bytes after the start are raw data (no telnet), save the client's
// window-size controls, which become terminal sizes.
#pragma once

#include "transports/rlogin/rlogin_start.h"
#include "transports/stream.h"

#include <chrono>
#include <functional>
#include <string>

namespace transports::rlogin {

class RloginTransport : public StreamTransport {
 public:
  struct Rlogin {
    std::chrono::milliseconds start_timeout{10'000};
    // The start has come whole; called once, at the end of a loop pass.
    std::function<void(RloginTransport&)> on_start;
    // The start was bad or did not come in time (the client is being
    // refused); why, for the log.
    std::function<void(RloginTransport&, const std::string& why)> on_failed;
  };
  // options: a connected socket, owned; traits.kind "rlogin".
  RloginTransport(base::EventLoop& loop, Options options, Rlogin rlogin);
  ~RloginTransport() override;

  const TransportTraits& traits() const override { return traits_; }
  const Start& start_fields() const { return reader_.start(); }
  bool accepted() const { return phase_ == Phase::Accepted; }

  // The caller is let in with these traits (the user-id and how the
  // terminal is to be treated); the terminal type is the start's.
  void accept(TransportTraits traits);
  // The caller is told why (one short line) and let go.
  void refuse(std::string_view text, std::chrono::steady_clock::time_point flush_by);

 protected:
  void decode(std::string_view bytes, std::string& data) override;
  void on_start() override;

 private:
  enum class Phase { Reading, Answering, Accepted, Refused };

  void take_data(std::string_view bytes, std::string& data);

  Rlogin rlogin_;
  TransportTraits traits_;
  Phase phase_ = Phase::Reading;
  StartReader reader_;
  ControlFilter controls_;
  std::string held_;  // bytes that came after the start, before accept
  bool started_once_ = false;
  base::EventLoop::TimerId start_timer_ = 0;
};

}  // namespace transports::rlogin
