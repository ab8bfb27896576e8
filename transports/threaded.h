// threaded.h - the base of a transport whose protocol runs on a thread of
// its own (SSH with libssh, WebSocket with libwebsockets or Beast).
//
// How such a transport plugs in:
//   - derive from ThreadedTransport, start the protocol thread (or join a
//     shared one) from on_start(), and stop it in the destructor;
//   - on the protocol thread, call deliver_input / deliver_terminal /
//     deliver_ready / deliver_closed as the protocol produces them; they
//     are thread-safe and reach the TransportListener on the loop thread,
//     in order, through EventLoop::post (which writes the loop's wake
//     descriptor);
//   - the loop thread's send() queues bytes and calls output_queued() so
//     that the protocol thread is woken (its own eventfd, lws_cancel_service,
//     asio::post); the protocol thread takes them with take_output() as its
//     connection can carry them. Bytes count as queued until taken, so the
//     host sees back-pressure exactly as with a socket;
//   - input_paused() tells the protocol thread to stop reading the peer;
//   - close() calls close_requested(flush_by) on the loop thread: the
//     protocol thread sends what it can of take_output() until flush_by,
//     closes the channel, and calls deliver_closed().
#pragma once

#include "base/event_loop.h"
#include "transports/transport.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace transports {

class ThreadedTransport : public Transport {
 public:
  ThreadedTransport(base::EventLoop& loop, TransportTraits traits, base::PeerAddress peer);
  ~ThreadedTransport() override;

  // --- Transport, on the loop thread ----------------------------------
  const TransportTraits& traits() const override { return traits_; }
  const base::PeerAddress& peer() const override { return peer_; }
  const TerminalInfo& terminal() const override { return terminal_; }
  void start(TransportListener& listener) override;
  void send(std::string_view bytes) override;
  size_t queued_output() const override;
  void pause_input(bool paused) override { input_paused_ = paused; }
  void close(std::chrono::steady_clock::time_point flush_by) override;
  bool closed() const override { return closed_; }

  // --- for the protocol thread, thread-safe ---------------------------
  void deliver_input(std::string_view bytes);
  void deliver_terminal(TerminalInfo terminal);
  void deliver_ready();
  void deliver_closed();
  // Up to max bytes of the queued output, oldest first; empty when none.
  std::string take_output(size_t max);
  bool input_paused() const { return input_paused_; }

 protected:
  base::EventLoop& loop() { return loop_; }
  // On the loop thread.
  virtual void on_start() = 0;
  virtual void output_queued() = 0;
  virtual void close_requested(std::chrono::steady_clock::time_point flush_by) = 0;

 private:
  // What posted work reaches; cut off when the transport goes.
  struct Link {
    ThreadedTransport* transport = nullptr;  // loop thread only
  };
  void post(std::function<void(ThreadedTransport&)> fn);

  base::EventLoop& loop_;
  TransportTraits traits_;
  base::PeerAddress peer_;
  TerminalInfo terminal_;
  TransportListener* listener_ = nullptr;
  std::shared_ptr<Link> link_;
  std::atomic<bool> input_paused_{false};
  bool closed_ = false;
  mutable std::mutex output_mutex_;
  std::string output_;
};

}  // namespace transports
