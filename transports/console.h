// console.h - the console transport: one caller on the process's standard
// input and output (tarnvale play). The terminal, in its normal mode,
// echoes and edits the line itself; the host takes whole lines.
#pragma once

#include "transports/stream.h"

#include <memory>

namespace transports {

std::unique_ptr<StreamTransport> make_console_transport(base::EventLoop& loop, const std::string& user_id);

}  // namespace transports
