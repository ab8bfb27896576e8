// console.cpp - standard input and output as a transport.
#include "transports/console.h"

namespace transports {

std::unique_ptr<StreamTransport> make_console_transport(server::EventLoop& loop, const std::string& user_id) {
  StreamTransport::Options options;
  options.input_fd = 0;
  options.output_fd = 1;
  options.peer = "console";
  options.traits.kind = "console";
  options.traits.host_echo = false;
  options.traits.probe_terminal = false;
  options.traits.authenticated_user = user_id;
  return std::make_unique<StreamTransport>(loop, std::move(options));
}

}  // namespace transports
