// door.h - the door's transports: the connection a BBS hands a door
// process for one caller.
//
// Standard I/O: the BBS keeps the connection and has done its protocol
// already, so bytes pass as they are, except 0xFF, which is no command
// here and no key of the game either. An inherited telnet socket is a
// TelnetTransport without negotiation (transports/telnet.h).
#pragma once

#include "transports/stream.h"

#include <memory>

namespace transports {

class DoorStdioTransport : public StreamTransport {
 public:
  using StreamTransport::StreamTransport;

 protected:
  void decode(std::string_view bytes, std::string& data) override;
};

// The transport of a door's connection: fds as the drop file named them
// (not owned), telnet on an inherited socket. The door itself echoes, and
// takes the terminal's settings from the drop file (no probe); the caller
// is user_id, whom the BBS logged in. Input is read line by line, so
// that what follows the line that ends the visit stays unread.
std::unique_ptr<StreamTransport> make_door_transport(base::EventLoop& loop, int input_fd, int output_fd, bool telnet,
                                                     const std::string& user_id,
                                                     std::chrono::milliseconds write_stall_timeout);

}  // namespace transports
