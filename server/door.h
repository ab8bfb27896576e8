// door.h - door mode: one caller handed over by a BBS host plays the module
// directly, on the connection the drop file names.
//
// A door process is a host with one line: its Runtime has one channel, and
// the caller is always on channel 0, whatever node the BBS host runs the
// door on. Door processes of several nodes share the data directory; the
// runtime's transactions keep the data consistent between them.
//
// The visit ends when the caller leaves the module, when the time the BBS
// host gave runs out or the caller types nothing for the idle time-out
// (both with a short notice), when the input ends, or on a stop signal.
// Every end goes through Runtime::hangup, so the module saves a game that
// is on the board.
#pragma once

#include "host/runtime.h"
#include "server/dropfile.h"

#include <chrono>
#include <optional>
#include <string>

namespace server {

// The caller's end of the visit.
struct DoorConnection {
  int input_fd = 0;
  int output_fd = 1;
  bool telnet = false;  // an inherited telnet socket: IAC is parsed and doubled here
  bool utf8 = false;    // the caller's terminal takes UTF-8 rather than code page 437
};

struct DoorLimits {
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(5);
  std::optional<std::chrono::milliseconds> time_left;  // nullopt: no limit
  // How long a caller that stops reading may hold up output before the
  // connection counts as lost.
  std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
  // An ANSI caller's output goes through the screen optimiser.
  bool screen_optimiser = true;
};

enum class DoorEnd {
  left,           // the caller left the module
  time_up,        // the BBS host's time ran out
  idle,           // nothing typed for the idle time-out
  input_closed,   // end of input: the connection is gone
  stopped,        // stop_fd became readable (a signal)
  output_failed,  // the caller's output could not be written
};

// The connection a drop file names: its socket (telnet) or serial line
// when it is one of this process's, else standard input and output (with
// a note on standard error). Throws when standard I/O is not open.
// `source` names where the handle came from, for the note.
DoorConnection open_door_connection(const DropFile& drop, bool utf8, std::string_view source = "the drop file");
// Written straight to the caller, when the door cannot run.
void tell_door_caller(const DoorConnection& connection, std::string_view text);

// Notices of the ends that the caller is still there to read.
inline constexpr const char* DOOR_TIME_UP_NOTICE = "\nYour time for this call is used up. Goodbye!\n";
inline constexpr const char* DOOR_IDLE_NOTICE = "\nNothing typed for too long; back to the BBS.\n";

// One caller's visit on channel 0 of runtime, whose module is loaded and
// where user_id's account exists: connects the caller with the ANSI and
// graphics setting of `ansi`, enters the module, hands it every typed line
// and ends as described above, always with Runtime::hangup(0). stop_fd
// (-1: none) ends the visit when it becomes readable. The door echoes what
// is typed. Exceptions of the runtime pass through after the hang-up.
DoorEnd run_door_visit(host::Runtime& runtime, const std::string& user_id, bool ansi, const DoorConnection& connection,
                       const DoorLimits& limits, int stop_fd = -1);

}  // namespace server
