// sequences.h - sorts the control sequences of the host's output by what
// the screen optimiser can do with them.
//
// The shadow emulator models every sequence; what matters here is whether
// the optimiser may drop it and send only its effect on the cells:
//
//  - Modelled: cursor movement, erasing, colours (CSI A B C D E F G H J K d f
//    m s u; ESC 7 and ESC 8; CR, LF, BS, TAB). Their effect reaches the
//    caller through the cells that change and the cursor's place.
//  - Clear: CSI 2 J, the whole screen erased. The optimiser answers it with
//    a compact full repaint.
//  - Kept: sequences with an effect beside the screen's cells (BEL, showing
//    or hiding the cursor, a status request). They are sent as they are.
//  - Unknown: everything else (modes, scroll regions, character sets,
//    OSC and DCS strings, FF and VT, which some BBS terminals take as a
//    clear). They are sent as they are and the screen is repainted whole,
//    since what the caller's terminal made of them cannot be known.
//
// Input may arrive split anywhere; a sequence split over two calls is
// classified when its last byte arrives.
#pragma once

#include <string>
#include <string_view>

namespace screen {

class SequenceScanner {
 public:
  // Scans more of the host's output (code page 437). Sets the flags below
  // and appends the kept and unknown sequences, whole, to passed.
  void scan(std::string_view cp437);

  bool saw_clear = false;
  bool saw_unknown = false;
  std::string passed;

  // Clears the flags and passed (not the position inside a sequence).
  void reset_findings() {
    saw_clear = saw_unknown = false;
    passed.clear();
  }

 private:
  enum class State { Ground, Escape, EscapeIntermediate, Csi, String, StringEscape };
  void finish_csi();

  State state_ = State::Ground;
  std::string sequence_;  // the sequence so far, from its ESC
};

}  // namespace screen
