// one_line.cpp - one caller on a loop of its own.
#include "server/one_line.h"

#include "text/common.h"

namespace server {

OneLine::~OneLine() { caller_.reset(); }

callers::CallEnd OneLine::run(std::unique_ptr<transports::Transport> transport, callers::CallerConfig config,
                              int stop_fd) {
  caller_ = std::make_unique<callers::Caller>(*this, 0, std::move(transport), std::move(config));
  if (stop_fd >= 0) {
    loop_.watch(stop_fd, base::EventLoop::READABLE, [this, stop_fd](uint32_t) {
      // stop_fd is not read here and stays readable; without this the handler could fire on later
      // passes.
      loop_.unwatch(stop_fd);
      caller_->hang_up(callers::CallEnd::Shutdown);
    });
  }
  caller_->start();
  while (!caller_->finished()) loop_.run_once(std::chrono::milliseconds(250));
  if (stop_fd >= 0) loop_.unwatch(stop_fd);
  const callers::CallEnd end = caller_->end().value_or(callers::CallEnd::HangUp);
  caller_.reset();
  // Work the call left behind (its transport's last deferred steps).
  loop_.run_once(std::chrono::milliseconds(0));
  return end;
}

std::vector<callers::OnlineCaller> OneLine::online() const {
  if (!caller_ || !caller_->logged_in()) return {};
  return {{0, caller_->user_id(), caller_->in_module()}};
}

int OneLine::line_of(std::string_view user_id) const {
  return caller_ && caller_->logged_in() && text::equal_ignoring_case(caller_->user_id(), user_id) ? 0 : -1;
}

}  // namespace server
