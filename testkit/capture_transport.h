// capture_transport.h - a caller's transport for tests that keeps what the
// host sends, and the strict way back from a UTF-8 caller's bytes to the
// host's code page 437.
//
//   tv::CaptureTransport capture;
//   callers::Screen screen(capture);
//   screen.write("Hello");            // capture.sent == "Hello"
#pragma once

#include "text/cp437.h"
#include "text/utf8.h"
#include "transports/transport.h"

#include <optional>
#include <string>
#include <string_view>

namespace tv {

class CaptureTransport : public transports::Transport {
 public:
  const transports::TransportTraits& traits() const override { return traits_; }
  const base::PeerAddress& peer() const override { return peer_; }
  const transports::TerminalInfo& terminal() const override { return terminal_; }
  void start(transports::TransportListener&) override {}
  void send(std::string_view bytes) override { sent.append(bytes); }
  size_t queued_output() const override { return 0; }
  void pause_input(bool) override {}
  void close(std::chrono::steady_clock::time_point) override { closed_ = true; }
  bool closed() const override { return closed_; }

  std::string sent;  // everything sent, in order

 private:
  transports::TransportTraits traits_;
  base::PeerAddress peer_{"test"};
  transports::TerminalInfo terminal_;
  bool closed_ = false;
};

// UTF-8 decoded strictly back to code page 437; nullopt for a byte that is
// not well-formed UTF-8 or a character code page 437 lacks.
inline std::optional<std::string> utf8_to_cp437(std::string_view utf8) {
  std::string out;
  bool ok = true;
  text::decode_utf8(
      utf8,
      [&](char32_t c) {
        const std::optional<uint8_t> byte = text::unicode_to_cp437(c);
        if (byte) out += static_cast<char>(*byte);
        ok = ok && byte.has_value();
      },
      [&] { ok = false; });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace tv
