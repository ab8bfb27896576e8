// telnet_threads.h - I/O threads for the telnet host's callers: each has
// an event loop of its own and runs the sockets, the telnet codec and the
// negotiation of the calls handed to it, while everything above the
// transport (line editing, the dialogue, the screen, the module) stays on
// the loop thread.
//
// The loop thread accepts a call and gets a ThreadedTransport for it
// (transports/threaded.h): what the caller types crosses to the loop
// thread through EventLoop::post, in order; what the host sends waits in
// the transport's queue until the I/O thread takes it. The I/O thread
// takes at most OUTPUT_ROOM bytes beyond what its socket has not yet
// accepted, so output that piles up stays counted on the loop thread
// (queued_output) and the host's back-pressure works as with a socket of
// its own. The loop thread tells each I/O thread once per pass which
// transports have new output, so a pass's answers cost one wake-up an I/O
// thread. Input read but not yet handled on the loop thread is bounded
// too (MAX_UNREAD_INPUT): past it the I/O thread stops reading that caller
// until the loop thread catches up.
//
// Deadlines cross as durations: the I/O threads keep time by the steady
// clock, whatever clock the loop thread's loop has.
#pragma once

#include "base/event_loop.h"
#include "transports/stream.h"
#include "transports/telnet.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace transports {

// The cores this process may run on (its CPU affinity); at least 1.
int usable_cores();

class TelnetThreads {
 public:
  // Bytes an I/O thread takes from a transport's queue beyond what its
  // socket holds unsent.
  static constexpr size_t OUTPUT_ROOM = 64 * 1024;
  // Typed bytes read and not yet handled on the loop thread before the
  // I/O thread stops reading the caller.
  static constexpr size_t MAX_UNREAD_INPUT = 64 * 1024;

  // Starts count (at least 1) I/O threads; main is the loop thread's loop,
  // which must outlive this. Throws std::system_error when a thread or
  // its loop cannot be made.
  TelnetThreads(base::EventLoop& main, int count);
  // Stops and joins the threads; the calls still on them are closed.
  // Every transport made here must be gone by then.
  ~TelnetThreads();
  TelnetThreads(const TelnetThreads&) = delete;
  TelnetThreads& operator=(const TelnetThreads&) = delete;

  // On the loop thread: the transport of an accepted telnet socket
  // (options.owned), run on the next I/O thread in turn. It behaves as a
  // TelnetTransport on the loop thread would; its traits and peer are
  // options'.
  std::unique_ptr<Transport> transport(StreamTransport::Options options, TelnetTransport::Telnet telnet);

  size_t size() const { return threads_.size(); }

  class IoThread;

 private:
  base::EventLoop& main_;
  std::vector<std::unique_ptr<IoThread>> threads_;
  size_t next_thread_ = 0;
  uint64_t next_id_ = 1;
};

}  // namespace transports
