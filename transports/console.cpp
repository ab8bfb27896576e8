// console.cpp - standard input and output as a transport.
#include "transports/console.h"

#include <termios.h>
#include <unistd.h>

namespace transports {

std::unique_ptr<StreamTransport> make_console_transport(base::EventLoop& loop, const std::string& user_id) {
  StreamTransport::Options options;
  options.input_fd = 0;
  options.output_fd = 1;
  options.peer = base::PeerAddress("console");
  options.traits.kind = "console";
  options.traits.host_echo = false;
  termios mode{};
  // The echo lands among the output only when both are the one terminal.
  options.traits.terminal_echo = ::isatty(0) && ::isatty(1) && ::tcgetattr(0, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  options.traits.probe_terminal = false;
  options.traits.authenticated_user = user_id;
  return std::make_unique<StreamTransport>(loop, std::move(options));
}

}  // namespace transports
