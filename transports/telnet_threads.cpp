// telnet_threads.cpp - telnet calls run on I/O threads, bridged to the loop
// thread by ThreadedTransport.
#include "transports/telnet_threads.h"

#include "transports/threaded.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

namespace transports {

int usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

namespace {

class TelnetCall;

// What a call's transport (loop thread) and its connection (I/O thread)
// share.
struct CallLink {
  std::mutex mutex;                 // guards transport
  TelnetCall* transport = nullptr;  // null once the transport is gone
  // Typed bytes posted to the loop thread and not yet handled there.
  std::atomic<size_t> unread_input{0};
  // The connection stopped reading for unread input; the loop thread
  // resumes it.
  std::atomic<bool> throttled{false};

  template <class F>
  bool with_transport(F&& f);
};

}  // namespace

// One I/O thread: its loop and the connections it runs (those on its
// thread only).
class TelnetThreads::IoThread {
 public:
  class Connection;

  explicit IoThread(base::EventLoop& main) : main_(main), thread_([this] { run(); }) {}
  ~IoThread() {
    loop_.post([this] { stopping_ = true; });
    thread_.join();
    connections_.clear();  // joined: nothing else touches them now
  }

  base::EventLoop& loop() { return loop_; }
  base::EventLoop& main() { return main_; }

  // On the I/O thread.
  Connection* connection(uint64_t id) {
    auto found = connections_.find(id);
    return found == connections_.end() ? nullptr : found->second.get();
  }
  void open(uint64_t id, std::shared_ptr<CallLink> link, StreamTransport::Options options,
            TelnetTransport::Telnet telnet);
  // Drops the connection of a transport that is gone; its socket closes.
  void forget(uint64_t id) { connections_.erase(id); }

  // On the loop thread: the transport has output for the I/O thread to
  // take. The ids of a pass go over together, at its end.
  void want_pull(uint64_t id, uint64_t& batch);

 private:
  void run() {
    while (!stopping_) loop_.run_once(std::chrono::seconds(1));
  }

  base::EventLoop& main_;
  base::EventLoop loop_;
  bool stopping_ = false;  // I/O thread
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> connections_;
  // The loop thread's: ids with output, and the number of the batch they
  // go over in.
  std::vector<uint64_t> pulls_;
  uint64_t batch_ = 1;
  std::thread thread_;  // last: it starts once the rest is there
};

namespace {

// The loop thread's side of a call on an I/O thread.
class TelnetCall final : public ThreadedTransport {
 public:
  TelnetCall(base::EventLoop& main, TelnetThreads::IoThread& io, uint64_t id, StreamTransport::Options options,
             TelnetTransport::Telnet telnet)
      : ThreadedTransport(main, options.traits, options.peer),
        io_(io),
        id_(id),
        link_(std::make_shared<CallLink>()),
        options_(std::move(options)),
        telnet_(telnet) {
    link_->transport = this;
  }
  ~TelnetCall() override {
    {
      std::lock_guard lock(link_->mutex);
      link_->transport = nullptr;
    }
    if (opened_) io_.loop().post([io = &io_, id = id_] { io->forget(id); });
  }

  void pause_input(bool paused) override;
  // Input stopped for the loop thread to catch up is read again.
  void resume_reading();

 protected:
  void on_start() override { open(telnet_.negotiate); }
  void output_queued() override { io_.want_pull(id_, pull_batch_); }
  void close_requested(std::chrono::steady_clock::time_point flush_by) override;

 private:
  // Hands the socket to the I/O thread, which starts its connection.
  void open(bool negotiate);

  TelnetThreads::IoThread& io_;
  const uint64_t id_;
  std::shared_ptr<CallLink> link_;
  StreamTransport::Options options_;  // until opened
  TelnetTransport::Telnet telnet_;
  bool opened_ = false;
  uint64_t pull_batch_ = 0;  // the batch its last pull went over in
};

template <class F>
bool CallLink::with_transport(F&& f) {
  std::lock_guard lock(mutex);
  if (transport == nullptr) return false;
  f(*transport);
  return true;
}

}  // namespace

// The I/O thread's side of a call: the telnet transport on the I/O
// thread's loop, whose events it passes to the call's transport.
class TelnetThreads::IoThread::Connection final : public TransportListener {
 public:
  Connection(IoThread& io, uint64_t id, std::shared_ptr<CallLink> link) : io_(io), id_(id), link_(std::move(link)) {
    link_->with_transport([&](ThreadedTransport& t) { host_paused_ = t.input_paused(); });
  }

  void start(StreamTransport::Options options, TelnetTransport::Telnet telnet) {
    socket_ = std::move(options.owned);
    options.drained = [this] { pull(); };
    telnet_ = std::make_unique<TelnetTransport>(io_.loop(), std::move(options), telnet);
    telnet_->pause_input(host_paused_);
    telnet_->start(*this);
    pull();
  }

  // Takes what the call's queue holds, as far as there is room (all of it
  // once closing: what is not out by the deadline is dropped anyway).
  void pull() {
    if (!telnet_ || telnet_->closed()) return;
    const size_t unsent = telnet_->queued_output();
    const size_t room = closing_                              ? std::numeric_limits<size_t>::max()
                        : unsent < TelnetThreads::OUTPUT_ROOM ? TelnetThreads::OUTPUT_ROOM - unsent
                                                              : 0;
    if (room == 0) return;  // the socket's drain pulls again
    std::string out;
    link_->with_transport([&](ThreadedTransport& t) { out = t.take_output(room); });
    if (!out.empty()) telnet_->send(out);
  }

  void host_paused(bool paused) {
    host_paused_ = paused;
    update_pause();
  }
  void resume() {
    throttled_ = false;
    update_pause();
  }
  void close_in(std::chrono::steady_clock::duration remaining) {
    if (!telnet_ || closing_) return;
    closing_ = true;
    pull();
    telnet_->close(io_.loop().now() + remaining);
  }

  // --- TransportListener, from the telnet transport -------------------
  void transport_input(std::string_view bytes) override {
    const size_t size = bytes.size();
    link_->unread_input += size;
    if (!link_->with_transport([&](ThreadedTransport& t) { t.deliver_input(bytes); })) return;
    // Posted after the input, so it runs once the loop thread handled it.
    io_.main().post([link = link_, size] {
      if (link->unread_input.fetch_sub(size) - size <= TelnetThreads::MAX_UNREAD_INPUT &&
          link->throttled.exchange(false))
        link->with_transport([](TelnetCall& t) { t.resume_reading(); });
    });
    if (link_->unread_input > TelnetThreads::MAX_UNREAD_INPUT) {
      // Said before looking again, so that a catch-up in between is seen
      // by one side or the other.
      link_->throttled = true;
      if (link_->unread_input > TelnetThreads::MAX_UNREAD_INPUT) {
        throttled_ = true;
        update_pause();
      } else {
        link_->throttled = false;  // caught up; a resume already posted does no harm
      }
    }
  }
  void transport_ready() override {
    link_->with_transport([](ThreadedTransport& t) { t.deliver_ready(); });
  }
  void transport_terminal(const TerminalInfo& terminal) override {
    link_->with_transport([&](ThreadedTransport& t) { t.deliver_terminal(terminal); });
  }
  // The socket stays open until the call's transport goes: the host has
  // let the caller's line go before the caller sees the hang-up.
  void transport_closed() override {
    link_->with_transport([](ThreadedTransport& t) { t.deliver_closed(); });
  }

 private:
  void update_pause() {
    if (telnet_) telnet_->pause_input(host_paused_ || throttled_);
  }

  IoThread& io_;
  const uint64_t id_;
  std::shared_ptr<CallLink> link_;
  base::UniqueFd socket_;  // the telnet transport's, closed after it
  std::unique_ptr<TelnetTransport> telnet_;
  bool host_paused_ = false;
  bool throttled_ = false;
  bool closing_ = false;
};

void TelnetThreads::IoThread::open(uint64_t id, std::shared_ptr<CallLink> link, StreamTransport::Options options,
                                   TelnetTransport::Telnet telnet) {
  auto connection = std::make_unique<Connection>(*this, id, std::move(link));
  Connection& c = *connection;
  connections_[id] = std::move(connection);
  c.start(std::move(options), telnet);
}

void TelnetThreads::IoThread::want_pull(uint64_t id, uint64_t& batch) {
  if (batch == batch_) return;  // already in this pass's batch
  batch = batch_;
  if (pulls_.empty()) {
    main_.defer([this] {
      ++batch_;
      loop_.post([this, ids = std::exchange(pulls_, {})] {
        for (uint64_t i : ids)
          if (Connection* c = connection(i)) c->pull();
      });
    });
  }
  pulls_.push_back(id);
}

namespace {

void TelnetCall::open(bool negotiate) {
  if (opened_) return;
  opened_ = true;
  TelnetTransport::Telnet telnet = telnet_;
  telnet.negotiate = negotiate;
  // The loop's work is copied about: the socket goes in a shared holder.
  auto options = std::make_shared<StreamTransport::Options>(std::move(options_));
  io_.loop().post(
      [io = &io_, id = id_, link = link_, options, telnet] { io->open(id, link, std::move(*options), telnet); });
}

void TelnetCall::pause_input(bool paused) {
  if (paused == input_paused()) return;
  ThreadedTransport::pause_input(paused);
  if (!opened_) return;  // the connection starts with it
  io_.loop().post([io = &io_, id = id_, paused] {
    if (auto* c = io->connection(id)) c->host_paused(paused);
  });
}

void TelnetCall::resume_reading() {
  io_.loop().post([io = &io_, id = id_] {
    if (auto* c = io->connection(id)) c->resume();
  });
}

void TelnetCall::close_requested(std::chrono::steady_clock::time_point flush_by) {
  // A call closed before it started is one turned away: its notice goes
  // out without the telnet negotiation.
  open(false);
  const auto remaining = std::max<std::chrono::steady_clock::duration>(flush_by - loop().now(), {});
  io_.loop().post([io = &io_, id = id_, remaining] {
    if (auto* c = io->connection(id)) c->close_in(remaining);
  });
}

}  // namespace

TelnetThreads::TelnetThreads(base::EventLoop& main, int count) : main_(main) {
  for (int i = 0; i < std::max(1, count); ++i) threads_.push_back(std::make_unique<IoThread>(main_));
}

TelnetThreads::~TelnetThreads() = default;

std::unique_ptr<Transport> TelnetThreads::transport(StreamTransport::Options options, TelnetTransport::Telnet telnet) {
  IoThread& io = *threads_[next_thread_];
  next_thread_ = (next_thread_ + 1) % threads_.size();
  return std::make_unique<TelnetCall>(main_, io, next_id_++, std::move(options), telnet);
}

}  // namespace transports
