// limits.h - the host's one bound on how many callers it runs at once: the
// Runtime's channels, and with them the server's lines.
#pragma once

namespace host {

inline constexpr int MAX_CHANNELS = 10000;

}  // namespace host
