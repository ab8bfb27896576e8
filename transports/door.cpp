// door.cpp - a door's connection as a transport.
#include "transports/door.h"

#include "transports/telnet.h"

#include <algorithm>

namespace transports {

// Sets up the transport for a door's caller and cleans its standard input. The factory fills one
// set of options, then picks the class: telnet decoding for an inherited socket, otherwise plain
// bytes passed through decode, which drops 0xFF.
void DoorStdioTransport::decode(std::string_view bytes, std::string& data) {
  const size_t start = data.size();
  data.append(bytes);
  // The search begins at start, so bytes that were in data before this call are left alone, an
  // 0xFF among them included.
  data.erase(std::remove(data.begin() + static_cast<std::ptrdiff_t>(start), data.end(), '\xFF'), data.end());
}

std::unique_ptr<StreamTransport> make_door_transport(base::EventLoop& loop, int input_fd, int output_fd, bool telnet,
                                                     const std::string& user_id,
                                                     std::chrono::milliseconds write_stall_timeout) {
  StreamTransport::Options options;
  options.input_fd = input_fd;
  options.output_fd = output_fd;
  options.peer = base::PeerAddress("door");
  options.traits.kind = "door";
  options.traits.host_echo = true;
  options.traits.probe_terminal = false;
  options.traits.authenticated_user = user_id;
  options.write_stall_timeout = write_stall_timeout;
  // What the caller typed after the X that ends the door is the BBS's.
  options.read_line_by_line = true;
  if (telnet) return std::make_unique<TelnetTransport>(loop, std::move(options), TelnetTransport::Telnet{false, {}});
  return std::make_unique<DoorStdioTransport>(loop, std::move(options));
}

}  // namespace transports
