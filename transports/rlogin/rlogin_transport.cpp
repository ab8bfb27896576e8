// rlogin_transport.cpp - the RLogin transport.
#include "transports/rlogin/rlogin_transport.h"

#include <sys/socket.h>

namespace transports::rlogin {

namespace {

// The urgent byte that asks an RLogin client for its window size (and for
// each change of it afterwards).
constexpr char WINDOW_REQUEST = '\x80';
constexpr std::string_view START_TIMED_OUT = "The RLogin start did not come in time.";

}  // namespace

RloginTransport::RloginTransport(base::EventLoop& loop, Options options, Rlogin rlogin)
    : StreamTransport(loop,
                      [&] {
                        options.traits.kind = "rlogin";
                        return std::move(options);
                      }()),
      rlogin_(std::move(rlogin)),
      traits_(StreamTransport::traits()) {}

RloginTransport::~RloginTransport() { loop().cancel(start_timer_); }

void RloginTransport::on_start() {
  if (!started_once_) {
    started_once_ = true;
    start_timer_ = loop().after(rlogin_.start_timeout, [this] {
      start_timer_ = 0;
      if (phase_ != Phase::Reading) return;
      phase_ = Phase::Refused;
      auto failed = rlogin_.on_failed;
      if (failed) failed(*this, std::string(START_TIMED_OUT));
    });
    return;
  }
  if (phase_ != Phase::Accepted) return;
  pause_input(false);
  ready();
  if (held_.empty()) return;
  std::string data;
  take_data(std::exchange(held_, {}), data);
  input(data);
}

void RloginTransport::decode(std::string_view bytes, std::string& data) {
  switch (phase_) {
    case Phase::Reading: break;
    case Phase::Answering: held_.append(bytes); return;
    case Phase::Accepted: take_data(bytes, data); return;
    case Phase::Refused: return;
  }
  const StartReader::Status status = reader_.feed(bytes);
  if (status == StartReader::Status::Incomplete) return;
  loop().cancel(start_timer_);
  start_timer_ = 0;
  if (status == StartReader::Status::Bad) {
    phase_ = Phase::Refused;
    pause_input(true);
    loop().defer([this, why = reader_.problem()] {
      auto failed = rlogin_.on_failed;
      if (failed) failed(*this, why);
    });
    return;
  }
  phase_ = Phase::Answering;
  held_ = reader_.take_rest();
  // Nothing more is read until the start is answered: what a client
  // sends meanwhile waits in the kernel.
  pause_input(true);
  terminal_changed({reader_.start().terminal, 0, 0});
  loop().defer([this] {
    auto on_start = rlogin_.on_start;
    if (on_start) on_start(*this);
  });
}

void RloginTransport::take_data(std::string_view bytes, std::string& data) {
  if (std::optional<WindowSize> size = controls_.take(bytes, data))
    terminal_changed({reader_.start().terminal, size->columns, size->rows});
}

void RloginTransport::accept(TransportTraits traits) {
  if (phase_ != Phase::Answering) return;
  traits.kind = traits_.kind;
  traits_ = std::move(traits);
  phase_ = Phase::Accepted;
  // The NUL goes before anything else queued, and the urgent byte after
  // it: both straight to a socket whose buffer is empty still.
  queue_wire(std::string_view("\0", 1));
  flush_now();
  [[maybe_unused]] ssize_t n = ::send(output_fd(), &WINDOW_REQUEST, 1, MSG_OOB | MSG_NOSIGNAL | MSG_DONTWAIT);
}

void RloginTransport::refuse(std::string_view text, std::chrono::steady_clock::time_point flush_by) {
  if (closed()) return;
  loop().cancel(start_timer_);
  start_timer_ = 0;
  phase_ = Phase::Refused;
  // After the protocol's NUL, as any text: every client shows it (some
  // show nothing of the protocol's error byte but that it came).
  std::string wire(1, '\0');
  wire.append(text);
  wire.append("\r\n");
  queue_wire(wire);
  close(flush_by);
}

}  // namespace transports::rlogin
