// terminal_probe.cpp - the terminal detection's steps.
#include "callers/terminal_probe.h"

namespace callers {

TerminalProbe::Step TerminalProbe::ready() {
  if (phase_ != Phase::Opening) return {};
  phase_ = Phase::Position;
  return {Send::PositionRequest, true};
}

TerminalProbe::Step TerminalProbe::report(int row, int column) {
  switch (phase_) {
    case Phase::Opening:
    case Phase::Position: {
      // Both requests together wait for one deadline, begun by the first.
      const bool new_deadline = phase_ == Phase::Opening;
      first_row_ = row;
      first_column_ = column;
      phase_ = Phase::Utf8;
      return {Send::Utf8ThenPositionRequest, new_deadline};
    }
    case Phase::Utf8: {
      // U+FEFF is zero-width to a UTF-8 terminal; a code page 437 one shows
      // its three bytes.
      const int moved = column - first_column_;
      phase_ = Phase::Done;
      return {Send::Nothing, false, true, true, row == first_row_ && moved >= 0 && moved <= 1};
    }
    case Phase::Done: break;  // a report at any other time is not input
  }
  return {};
}

TerminalProbe::Step TerminalProbe::deadline(bool xterm) {
  if (phase_ == Phase::Done) return {};
  const bool ansi = phase_ == Phase::Utf8;
  phase_ = Phase::Done;
  return {Send::Nothing, false, true, ansi, xterm};
}

}  // namespace callers
