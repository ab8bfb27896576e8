// escapes.h - the one scanner of escape sequences in the host's output and
// in callers' texts: where a sequence that starts with ESC ends.
//
// Every place that removes escape sequences from text (the plain-terminal
// stripper, the sanitiser of texts shown to other callers) measures a
// sequence here, and every place that follows a caller's output as it goes
// out (the Screen's cursor column and the rows a page draws on) feeds it to
// the EscapeScanner below, which is the same scanner a byte at a time: so
// they can never disagree on what one sequence is. (The screen optimiser's
// shadow follows a caller's output through libvterm's parser instead.) The
// forms, after ESC (7-bit C1 and ECMA-48):
//
//   ESC [ P... I... F   control sequence: parameter bytes 0x30-0x3F, then
//                       intermediates 0x20-0x2F, then a final 0x40-0x7E
//   ESC ] / P / X / ^ / _ ... ST or BEL
//                       a control string (OSC, DCS, SOS, PM, APC) up to
//                       ST (ESC \) or BEL, or the end of the text
//   ESC I... F          intermediates 0x20-0x2F and a final 0x30-0x7E
//                       (charset designations "ESC ( 0", "ESC # 8"), and
//                       ESC with one final alone ("ESC 7", "ESC c")
//
// A byte that fits none of these (a control, or a byte above 0x7E) ends a
// malformed sequence without belonging to it: it is taken as it comes.
// Code page 437 text has no 8-bit C1 controls: its bytes 0x80-0x9F are
// letters, which the callers of this scanner treat as such.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace text {

inline constexpr char ESC = '\x1b';

enum class EscapeKind {
  control_sequence,  // ESC [
  control_string,    // ESC ] P X ^ _
  other,             // ESC with intermediates and a final, or a final alone
};

struct EscapeSequence {
  EscapeKind kind;
  size_t end;           // the index just past the sequence
  bool complete;        // false: the text ended inside it
  std::string_view id;  // the sequence's bytes from ESC up to end
};

// The sequence that starts with the ESC at text[at].
EscapeSequence scan_escape(std::string_view text, size_t at);

// The escape sequences in bytes that arrive in pieces (a caller's output,
// one write at a time), a byte at a time: it tells of each byte what it is,
// and keeps a control sequence's parameter bytes until its final byte.
// It finds exactly the sequences scan_escape finds in the same bytes.
class EscapeScanner {
 public:
  // Parameter bytes kept of one control sequence; the rest are dropped
  // (a caller's output bounds no sequence's length).
  static constexpr size_t MAX_PARAMETERS = 32;

  enum class Step {
    text,    // outside any sequence: a character or a control
    begins,  // an ESC that begins a sequence (one left unfinished is dropped)
    inside,  // inside a sequence that has not ended yet
    ended,   // the last byte of a sequence: the accessors below tell which
  };

  // Takes the next byte. A byte that breaks an unfinished sequence (see
  // above) does not belong to it: it is text, or the ESC of the next one.
  Step feed(char c);

  // Whether the bytes so far end inside a sequence.
  bool inside() const { return state_ != State::ground; }

  // The current sequence, or the one the last `ended` byte ended:
  EscapeKind kind() const { return kind_; }
  // its final byte (0 while it has not ended, and for a control string);
  char final_byte() const { return final_; }
  // a control sequence's parameter bytes (0x30-0x3F, as "1;2" or "?25");
  std::string_view parameters() const { return parameters_; }
  // whether a control sequence had intermediate bytes (0x20-0x2F).
  bool has_intermediates() const { return intermediates_; }

 private:
  enum class State : uint8_t {
    ground,
    escape,                // after ESC
    escape_intermediates,  // ESC I...
    csi_parameters,        // ESC [ P...
    csi_intermediates,     // ESC [ P... I...
    string,                // ESC ] ... (and P X ^ _)
    string_escape,         // an ESC inside a control string: ST if '\\' follows
  };

  Step begin();
  Step end(char final);

  State state_ = State::ground;
  EscapeKind kind_ = EscapeKind::other;
  char final_ = 0;
  bool intermediates_ = false;
  std::string parameters_;
};

// The index-th (0-based) number of a control sequence's parameters ("18;1":
// 18 and 1), or `missing` when that parameter is empty, absent or not plain
// digits (as "?25"). Values above 9999 are taken as 9999: no terminal
// position or count is larger, and a long run of digits cannot overflow.
int escape_parameter(std::string_view parameters, size_t index, int missing = 0);

}  // namespace text
