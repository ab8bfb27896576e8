// one_line.h - a host of one line: the door and the console run their one
// caller through the same pipeline as the telnet host (transport, line
// editor, Screen, the Caller), on an event loop of their own.
#pragma once

#include "base/event_loop.h"
#include "callers/caller.h"

#include <memory>

namespace server {

class OneLine : public callers::Switchboard {
 public:
  explicit OneLine(host::Runtime& runtime) : runtime_(runtime) {}
  ~OneLine() override;

  // Runs one call on channel 0 until it is over and its transport closed.
  // stop_fd (-1: none) becoming readable ends it as a shutdown.
  callers::CallEnd run(std::unique_ptr<transports::Transport> transport, callers::CallerConfig config,
                       int stop_fd = -1);

  host::Runtime& runtime() override { return runtime_; }
  base::EventLoop& loop() override { return loop_; }
  std::vector<callers::OnlineCaller> online() const override;
  callers::Caller* caller_on(int line) override { return line == 0 ? caller_.get() : nullptr; }
  int line_of(std::string_view user_id) const override;
  callers::PasswordWorker* passwords() override { return nullptr; }
  void call_ended(callers::Caller&) override {}

 private:
  host::Runtime& runtime_;
  base::EventLoop loop_;
  std::unique_ptr<callers::Caller> caller_;
};

}  // namespace server
