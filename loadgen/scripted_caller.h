// scripted_caller.h - one caller typing a fixed dialogue over telnet: each
// step waits for a text in what the host sent since the step before, then
// types a line. For benches and tests that follow one caller step by step.
#pragma once

#include "loadgen/telnet_client.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace loadgen {

class ScriptedCaller {
 public:
  // Connects to 127.0.0.1:port; connected() says whether it could.
  explicit ScriptedCaller(uint16_t port);
  ~ScriptedCaller();
  ScriptedCaller(const ScriptedCaller&) = delete;
  ScriptedCaller& operator=(const ScriptedCaller&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Whether text arrived within the limit; what came up to its end is
  // passed. False too when the host closed the connection.
  bool wait_for(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Types a line (CR LF added).
  void type(const std::string& line);
  // What arrived and was not passed yet, printable, for failure messages.
  std::string last_text() const;

 private:
  void send_replies();

  int fd_;
  TelnetClient telnet_;
};

}  // namespace loadgen
