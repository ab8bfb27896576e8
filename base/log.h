// log.h - the host's log on standard error: one line per event, with the
// local time, and for a call its line number and peer.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The program's name in each log line ("tarnvale serve", "tarnvale door").
void set_log_name(std::string name);
// Off for the console, whose standard error is the player's own screen.
void set_log_enabled(bool enabled);
// "2026-12-24 08:10:00 tarnvale serve: text"
void log(std::string_view text);
// "2026-12-24 08:10:00 tarnvale serve: line 3 (127.0.0.1:40112): text" for
// the line of index 2: the log numbers lines as people do, from 1, as
// `tarnvale who` and `tarnvale disconnect` do.
void log_line(int line, std::string_view peer, std::string_view text);

}  // namespace base
