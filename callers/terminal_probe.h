// terminal_probe.h - the terminal detection of a call as a small value
// machine: what to send next and what the terminal was found to be, from
// the cursor position reports that come back and the deadline.
//
// ESC [ 6 n is sent once the transport is ready. A terminal that answers
// with a cursor position report is ANSI and is then sent U+FEFF and a second
// ESC [ 6 n: a cursor that did not move (or moved one column) means UTF-8.
// No answer by the deadline means a plain terminal, or an ANSI one that did
// not answer the second request; then the terminal type decides UTF-8. A
// terminal that answered before it was asked is being probed already.
// The machine sends nothing and keeps no time: the Caller does both.
#pragma once

namespace callers {

class TerminalProbe {
 public:
  enum class Send {
    Nothing,
    PositionRequest,          // ESC [ 6 n
    Utf8ThenPositionRequest,  // U+FEFF, then ESC [ 6 n
  };
  struct Step {
    Send send = Send::Nothing;
    // The answers' deadline starts now (else it stays where it was).
    bool new_deadline = false;
    // Detection is over: the terminal is as below.
    bool done = false;
    bool ansi = false;
    bool utf8 = false;
  };

  // The transport is ready and lets the terminal be probed.
  Step ready();
  // A cursor position report (1-based row and column).
  Step report(int row, int column);
  // The deadline passed; xterm: the terminal type names an xterm.
  Step deadline(bool xterm);
  // Detection ended otherwise (the transport said what the terminal is).
  void finish() { phase_ = Phase::Done; }

  // Whether typed lines are still detection's (not input).
  bool detecting() const { return phase_ != Phase::Done; }

 private:
  enum class Phase { Opening, Position, Utf8, Done };
  Phase phase_ = Phase::Opening;
  int first_row_ = 0, first_column_ = 0;
};

}  // namespace callers
