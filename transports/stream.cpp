// stream.cpp - a descriptor-based transport on the event loop.
#include "transports/stream.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <system_error>

namespace transports {

namespace {

bool is_socket(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode);
}

// Whether the loop can watch fd. epoll refuses what is always ready (a
// regular file, a directory, /dev/null and other such devices) with
// EPERM, so the question is put to a scratch epoll instance of its own.
bool watchable(int fd) {
  base::UniqueFd probe(::epoll_create1(EPOLL_CLOEXEC));
  if (probe.get() < 0) return true;  // the loop's own watch reports the error then
  epoll_event event{};
  return ::epoll_ctl(probe.get(), EPOLL_CTL_ADD, fd, &event) == 0 || errno != EPERM;
}

}  // namespace

StreamTransport::StreamTransport(base::EventLoop& loop, Options options)
    : loop_(loop), options_(std::move(options)), self_(std::make_shared<StreamTransport*>(this)) {
  same_fd_ = options_.input_fd == options_.output_fd;
  socket_out_ = is_socket(options_.output_fd);
  socket_in_ = is_socket(options_.input_fd);
  pollable_in_ = watchable(options_.input_fd);
  pollable_out_ = watchable(options_.output_fd);
}

StreamTransport::~StreamTransport() {
  *self_ = nullptr;
  if (state_ != State::Closed) {
    loop_.unwatch(options_.input_fd);
    if (!same_fd_) loop_.unwatch(options_.output_fd);
  }
  loop_.cancel(close_timer_);
  loop_.cancel(stall_timer_);
}

void StreamTransport::start(TransportListener& listener) {
  listener_ = &listener;
  update_events();
  if (!pollable_in_)
    loop_.defer([weak = std::weak_ptr<StreamTransport*>(self_)] {
      if (auto self = weak.lock(); self && *self) (*self)->pump_file();
    });
  on_start();
}

// Input that cannot be watched (a regular file, /dev/null) is always
// readable, and is read one chunk a pass.
void StreamTransport::pump_file() {
  if (state_ != State::Open) return;
  if (!paused_) read_some();
  if (state_ != State::Open) return;
  loop_.after(std::chrono::milliseconds(paused_ ? 10 : 0), [weak = std::weak_ptr<StreamTransport*>(self_)] {
    if (auto self = weak.lock(); self && *self) (*self)->pump_file();
  });
}

void StreamTransport::ready() {
  if (ready_sent_ || state_ != State::Open) return;
  ready_sent_ = true;
  if (listener_) listener_->transport_ready();
}

void StreamTransport::terminal_changed(TerminalInfo t) {
  terminal_ = std::move(t);
  if (listener_ && state_ == State::Open) listener_->transport_terminal(terminal_);
}

void StreamTransport::update_events() {
  if (state_ == State::Closed) return;
  const bool want_read = state_ == State::Open && !paused_ && pollable_in_;
  const bool want_write = !output_.empty() && pollable_out_;
  auto handler = [weak = std::weak_ptr<StreamTransport*>(self_)](uint32_t events) {
    if (auto self = weak.lock(); self && *self) (*self)->on_events(events);
  };
  if (same_fd_) {
    if (pollable_in_)
      loop_.watch(options_.input_fd,
                  (want_read ? base::EventLoop::READABLE : 0) | (want_write ? base::EventLoop::WRITABLE : 0), handler);
    return;
  }
  if (pollable_in_) loop_.watch(options_.input_fd, want_read ? base::EventLoop::READABLE : 0, handler);
  // The output side is watched only while it has something to write: an
  // idle pipe whose reader went would report its hang-up on every pass.
  if (want_write) {
    loop_.watch(options_.output_fd, base::EventLoop::WRITABLE,
                [weak = std::weak_ptr<StreamTransport*>(self_)](uint32_t) {
                  // A reader gone shows as an error of the next write.
                  if (auto self = weak.lock(); self && *self) (*self)->write_some();
                });
  } else {
    loop_.unwatch(options_.output_fd);
  }
}

void StreamTransport::on_events(uint32_t events) {
  if (state_ == State::Closed) return;
  if (events & base::EventLoop::WRITABLE) write_some();
  if (state_ == State::Closed) return;
  if (events & (base::EventLoop::READABLE | base::EventLoop::HANGUP)) {
    if (paused_ || state_ != State::Open) {
      // Reading is paused, so a read would not see the hang-up.
      if (events & base::EventLoop::HANGUP) finish();
    } else {
      read_some();
    }
  }
}

// A socket is looked at first and then read up to the line end; anything
// else (a pipe, a terminal, a file) cannot be looked at and is read a byte
// at a time, which at the speed of typing costs nothing.
ssize_t StreamTransport::read_to_line_end(char* buffer, size_t size) {
  const int fd = options_.input_fd;
  if (!socket_in_) return ::read(fd, buffer, 1);
  const ssize_t seen = ::recv(fd, buffer, size, MSG_PEEK | MSG_DONTWAIT);
  if (seen <= 0) return seen;
  const auto available = static_cast<size_t>(seen);
  size_t take = available;
  for (size_t i = 0; i < available; ++i) {
    if (buffer[i] != '\r' && buffer[i] != '\n') continue;
    take = i + 1;
    if (buffer[i] == '\r' && take < available && (buffer[take] == '\n' || buffer[take] == '\0')) ++take;
    break;
  }
  return ::recv(fd, buffer, take, MSG_DONTWAIT);
}

void StreamTransport::read_some() {
  char buffer[READ_CHUNK];
  ssize_t n = options_.read_line_by_line ? read_to_line_end(buffer, sizeof buffer)
                                         : ::read(options_.input_fd, buffer, sizeof buffer);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    finish();  // the caller dropped the connection, or the input ended
    return;
  }
  std::string data;
  decode(std::string_view(buffer, static_cast<size_t>(n)), data);
  if (!output_.empty()) schedule_flush();  // protocol answers
  if (!data.empty() && listener_ && state_ == State::Open) listener_->transport_input(data);
}

void StreamTransport::input(std::string_view data) {
  if (!data.empty() && listener_ && state_ == State::Open) listener_->transport_input(data);
}

void StreamTransport::send(std::string_view bytes) {
  if (state_ == State::Closed || bytes.empty()) return;
  // Output that starts waiting now has made no progress for no time yet.
  if (output_.empty()) last_progress_ = loop_.now();
  encode(bytes, output_);
  schedule_flush();
}

void StreamTransport::queue_wire(std::string_view wire) {
  if (state_ == State::Closed || wire.empty()) return;
  if (output_.empty()) last_progress_ = loop_.now();
  output_.append(wire);
  schedule_flush();
}

void StreamTransport::schedule_flush() {
  if (options_.write_stall_timeout) arm_stall_timer();
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  loop_.defer([weak = std::weak_ptr<StreamTransport*>(self_)] {
    auto self = weak.lock();
    if (!self || !*self) return;
    (*self)->flush_scheduled_ = false;
    (*self)->write_some();
  });
}

void StreamTransport::arm_stall_timer() {
  if (stall_timer_ != 0) return;
  stall_timer_ = loop_.at(last_progress_ + *options_.write_stall_timeout, [this] {
    stall_timer_ = 0;
    if (output_.empty() || state_ == State::Closed) return;
    if (loop_.now() - last_progress_ >= *options_.write_stall_timeout) {
      finish();  // the connection takes nothing: as good as lost
      return;
    }
    arm_stall_timer();  // it moved meanwhile: measured from its last progress
  });
}

void StreamTransport::write_some() {
  const int fd = options_.output_fd;
  while (state_ != State::Closed && !output_.empty()) {
    ssize_t n;
    if (socket_out_) {
      n = ::send(fd, output_.data(), output_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      if (pollable_out_) {
        // A pipe or terminal takes PIPE_BUF bytes without blocking once it
        // is writable; ask before each chunk.
        pollfd target{fd, POLLOUT, 0};
        if (::poll(&target, 1, 0) <= 0 || !(target.revents & POLLOUT)) {
          if (target.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            finish();
            return;
          }
          break;
        }
      }
      n = ::write(fd, output_.data(), std::min<size_t>(output_.size(), pollable_out_ ? PIPE_BUF : output_.size()));
    }
    if (n > 0) {
      output_.erase(0, static_cast<size_t>(n));
      last_progress_ = loop_.now();
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    finish();
    return;
  }
  if (state_ != State::Closed && output_.empty() && options_.drained) options_.drained();  // may queue more
  if (state_ == State::Closing && output_.empty()) {
    finish();
    return;
  }
  update_events();
}

void StreamTransport::pause_input(bool paused) {
  if (paused_ == paused) return;
  paused_ = paused;
  update_events();
}

void StreamTransport::close(std::chrono::steady_clock::time_point flush_by) {
  if (state_ != State::Open) return;
  state_ = State::Closing;
  update_events();
  if (output_.empty()) {
    // Told from outside: the listener hears of it at the end of the pass,
    // not inside its own call.
    loop_.defer([weak = std::weak_ptr<StreamTransport*>(self_)] {
      if (auto self = weak.lock(); self && *self && (*self)->state_ != State::Closed) (*self)->finish();
    });
    return;
  }
  close_timer_ = loop_.at(flush_by, [this] {
    close_timer_ = 0;
    finish();
  });
}

void StreamTransport::finish() {
  if (state_ == State::Closed) return;
  state_ = State::Closed;
  loop_.unwatch(options_.input_fd);
  if (!same_fd_) loop_.unwatch(options_.output_fd);
  loop_.cancel(close_timer_);
  loop_.cancel(stall_timer_);
  close_timer_ = stall_timer_ = 0;
  output_.clear();
  options_.owned.reset();
  if (listener_) listener_->transport_closed();
}

}  // namespace transports
