// stream.h - the part every descriptor-based transport shares: reading
// and writing a socket, pipe or terminal through the event loop, bounded
// chunks, the farewell's time limit and the hang-up.
//
// Subclasses add their protocol (telnet; the door's standard I/O, where
// 0xFF is no command) by overriding decode and encode, and say when their
// opening is done. Reads are READ_CHUNK bytes at a time; writes to a pipe
// or terminal are at most PIPE_BUF bytes after the loop reported it
// writable, so a descriptor shared with a parent process (a door's
// standard output) need not be put into non-blocking mode.
#pragma once

#include "base/event_loop.h"
#include "base/fd.h"
#include "transports/transport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace transports {

class StreamTransport : public Transport {
 public:
  static constexpr size_t READ_CHUNK = 4096;

  struct Options {
    int input_fd = -1;
    int output_fd = -1;    // may be input_fd (a socket)
    base::UniqueFd owned;  // closed with the transport (an accepted socket)
    base::PeerAddress peer;
    TransportTraits traits;
    // Output that makes no progress this long counts as a lost connection
    // (a door's caller whose BBS stopped reading); none when empty.
    std::optional<std::chrono::milliseconds> write_stall_timeout;
    // Input is read no further than the end of the next line (CR, LF, or
    // CR LF and CR NUL on a socket), so that what the caller typed after
    // the line that ended the call is still there for the process that
    // handed over the connection (a door's BBS). Each line is handled
    // before the next is read.
    bool read_line_by_line = false;
    // Called on the loop thread each time the queued output has all been
    // written (an I/O thread takes the next part of a caller's output then).
    std::function<void()> drained;
  };

  StreamTransport(base::EventLoop& loop, Options options);
  ~StreamTransport() override;

  const TransportTraits& traits() const override { return options_.traits; }
  const base::PeerAddress& peer() const override { return options_.peer; }
  const TerminalInfo& terminal() const override { return terminal_; }
  void start(TransportListener& listener) override;
  void send(std::string_view bytes) override;
  size_t queued_output() const override { return output_.size(); }
  void pause_input(bool paused) override;
  void close(std::chrono::steady_clock::time_point flush_by) override;
  bool closed() const override { return state_ == State::Closed; }

 protected:
  // The protocol: bytes read become typed bytes (appended to data); bytes
  // to send become the bytes written (appended to wire).
  virtual void decode(std::string_view bytes, std::string& data) { data.append(bytes); }
  virtual void encode(std::string_view bytes, std::string& wire) { wire.append(bytes); }
  // Called from start(); the default calls ready() at once.
  virtual void on_start() { ready(); }

  void ready();                            // the opening is done
  void terminal_changed(TerminalInfo t);   // tells the listener
  void queue_wire(std::string_view wire);  // protocol bytes of its own (negotiation)
  void flush_now() { write_some(); }       // writes what is queued, as far as it goes now
  void input(std::string_view data);       // typed bytes for the listener, outside a read
  int output_fd() const { return options_.output_fd; }
  base::EventLoop& loop() { return loop_; }

 private:
  enum class State { Open, Closing, Closed };

  void update_events();
  void on_events(uint32_t events);
  void read_some();
  ssize_t read_to_line_end(char* buffer, size_t size);
  void pump_file();
  void write_some();
  void schedule_flush();
  void arm_stall_timer();
  void finish();  // closes and tells the listener

  base::EventLoop& loop_;
  Options options_;
  TerminalInfo terminal_;
  TransportListener* listener_ = nullptr;
  State state_ = State::Open;
  bool paused_ = false;
  bool ready_sent_ = false;
  bool pollable_in_ = true, pollable_out_ = true;  // what epoll refuses (a file, /dev/null) is not watched
  bool same_fd_ = false;
  bool socket_out_ = false;
  bool socket_in_ = false;
  bool flush_scheduled_ = false;
  std::string output_;  // bytes for the wire
  base::EventLoop::TimerId close_timer_ = 0, stall_timer_ = 0;
  base::EventLoop::TimePoint last_progress_{};
  // Deferred work and timers reach the transport only while it lives.
  std::shared_ptr<StreamTransport*> self_;
};

}  // namespace transports
