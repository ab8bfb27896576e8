// loopback.h - loopback sockets of the load generator: every connection it
// makes goes to 127.0.0.1.
#pragma once

#include <chrono>
#include <cstdint>

namespace loadgen {

using Clock = std::chrono::steady_clock;

// A port on 127.0.0.1 that was free a moment ago.
uint16_t free_loopback_port();
// A non-blocking socket connecting to 127.0.0.1:port; -1 when the kernel
// refuses at once.
int connect_loopback(uint16_t port);
// Whether something accepts connections on 127.0.0.1:port.
bool port_open(uint16_t port);

}  // namespace loadgen
