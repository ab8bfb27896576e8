// threaded.cpp - a transport's protocol thread and the loop thread, joined
// by posted work and a bounded output queue.
#include "transports/threaded.h"

namespace transports {

// Events from the protocol thread reach the listener as closures run on the loop thread, while
// output goes back through a string guarded by a mutex. Each closure finds the transport through a
// shared link that the constructor fills and the destructor clears. closed_ and listener_ have no
// lock, so they must be touched on the loop thread only.
ThreadedTransport::ThreadedTransport(base::EventLoop& loop, TransportTraits traits, base::PeerAddress peer)
    : loop_(loop), traits_(std::move(traits)), peer_(std::move(peer)), link_(std::make_shared<Link>()) {
  link_->transport = this;
}

ThreadedTransport::~ThreadedTransport() { link_->transport = nullptr; }

void ThreadedTransport::start(TransportListener& listener) {
  listener_ = &listener;
  on_start();
}

void ThreadedTransport::send(std::string_view bytes) {
  if (closed_ || bytes.empty()) return;
  {
    std::lock_guard lock(output_mutex_);
    output_.append(bytes);
  }
  // Runs after the lock is released, so an override may call take_output() without deadlocking on
  // the mutex.
  output_queued();
}

size_t ThreadedTransport::queued_output() const {
  std::lock_guard lock(output_mutex_);
  return output_.size();
}

void ThreadedTransport::close(std::chrono::steady_clock::time_point flush_by) {
  if (closed_) return;
  // closed_ stays false until deliver_closed() has run, so a repeated close() before then gets
  // here again.
  close_requested(flush_by);
}

std::string ThreadedTransport::take_output(size_t max) {
  std::lock_guard lock(output_mutex_);
  // substr stops at the end of the queue: with 10 bytes queued and max 4, 4 leave and 6 stay.
  std::string out = output_.substr(0, max);
  output_.erase(0, out.size());
  return out;
}

void ThreadedTransport::post(std::function<void(ThreadedTransport&)> fn) {
  // The link is shared with the posted work, so a transport destroyed
  // before the work runs is simply not reached.
  loop_.post([link = link_, fn = std::move(fn)] {
    if (link->transport != nullptr) fn(*link->transport);
  });
}

void ThreadedTransport::deliver_input(std::string_view bytes) {
  // Copies the bytes, as the caller's view may be stale when the loop runs this.
  post([bytes = std::string(bytes)](ThreadedTransport& t) {
    if (!t.closed_ && t.listener_) t.listener_->transport_input(bytes);
  });
}

void ThreadedTransport::deliver_terminal(TerminalInfo terminal) {
  post([terminal = std::move(terminal)](ThreadedTransport& t) {
    t.terminal_ = terminal;
    if (!t.closed_ && t.listener_) t.listener_->transport_terminal(t.terminal_);
  });
}

void ThreadedTransport::deliver_ready() {
  post([](ThreadedTransport& t) {
    if (!t.closed_ && t.listener_) t.listener_->transport_ready();
  });
}

void ThreadedTransport::deliver_closed() {
  post([](ThreadedTransport& t) {
    if (t.closed_) return;
    // Set before the callback, which may destroy the transport; nothing may touch t after it.
    t.closed_ = true;
    if (t.listener_) t.listener_->transport_closed();
  });
}

}  // namespace transports
