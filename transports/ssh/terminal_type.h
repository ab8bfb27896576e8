// terminal_type.h - what an SSH caller's terminal shows, from the terminal
// type of its pty request: UTF-8 with ANSI, unless the type says otherwise.
//
// BBS terminals that name themselves (ansi, ansi-bbs, pcansi, scoansi,
// syncterm) show code page 437 with ANSI; dumb, or no pty at all, is plain
// text. The caller's own choice (T at the host's menu) wins over this.
#pragma once

#include "host/runtime.h"

#include <string_view>

namespace transports::ssh {

host::TerminalSettings terminal_for_type(std::string_view type);

}  // namespace transports::ssh
