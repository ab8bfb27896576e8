// loopback.h - loopback sockets of the load generator: every connection it
// makes goes to 127.0.0.1.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace loadgen {

using Clock = std::chrono::steady_clock;

// A port on 127.0.0.1 that was free a moment ago.
uint16_t free_loopback_port();
// A non-blocking socket connecting to 127.0.0.1:port, from the loopback
// address `from` when one is given (127.0.0.2, ...: a caller of another
// address); -1 when the kernel refuses at once.
int connect_loopback(uint16_t port, const char* from = nullptr);
// A blocking connection to 127.0.0.1:port, as connect_loopback, with a
// receive buffer of receive_buffer bytes when above 0 (set before the
// connection, so the window starts that small); -1 when refused.
int dial_loopback(uint16_t port, const char* from = nullptr, int receive_buffer = 0);
// The n-th of 64,770 loopback source addresses, 127.0.1.1 to
// 127.0.255.254: callers of many addresses, each under the gatekeeper's
// rules for one address, wrapping round past the last.
std::string spread_address(size_t n);
// Whether something accepts connections on 127.0.0.1:port.
bool port_open(uint16_t port);
// A blocking TCP connection to [::1]:port; -1 when it fails.
int dial_loopback6(uint16_t port);

}  // namespace loadgen
