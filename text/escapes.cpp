// escapes.cpp - where an escape sequence ends: one scanner, fed a byte at a
// time, and the measure of one sequence in a whole text built on it.
#include "text/escapes.h"

#include <algorithm>

namespace text {
namespace {

// Recognises terminal escape sequences one byte at a time. The scanner's feed keeps its place in a
// state machine: ESC opens a sequence through begin, and later bytes stay inside it, close it
// through end, or break it and are then judged afresh from the ground state. scan_escape runs a
// new scanner over a text to find where one sequence stops, and escape_parameter picks one number
// out of a parameter list.
constexpr uint8_t BEL = 0x07;
constexpr int MAX_PARAMETER = 9999;

bool in(uint8_t b, uint8_t low, uint8_t high) { return b >= low && b <= high; }

bool is_string_introducer(uint8_t b) { return b == ']' || b == 'P' || b == 'X' || b == '^' || b == '_'; }

}  // namespace

EscapeScanner::Step EscapeScanner::begin() {
  state_ = State::escape;
  kind_ = EscapeKind::other;
  final_ = 0;
  intermediates_ = false;
  parameters_.clear();
  return Step::begins;
}

// Leaves kind_ and parameters_ alone, so the finished sequence can still be inspected until the
// next begin.
EscapeScanner::Step EscapeScanner::end(char final) {
  state_ = State::ground;
  final_ = final;
  return Step::ended;
}

EscapeScanner::Step EscapeScanner::feed(char c) {
  const auto b = static_cast<uint8_t>(c);
  switch (state_) {
    case State::ground: break;
    case State::escape:
      if (b == '[') {
        kind_ = EscapeKind::control_sequence;
        state_ = State::csi_parameters;
        return Step::inside;
      }
      if (is_string_introducer(b)) {
        kind_ = EscapeKind::control_string;
        state_ = State::string;
        return Step::inside;
      }
      if (in(b, 0x20, 0x2F)) {
        intermediates_ = true;
        state_ = State::escape_intermediates;
        return Step::inside;
      }
      if (in(b, 0x30, 0x7E)) return end(c);
      break;
    case State::escape_intermediates:
      if (in(b, 0x20, 0x2F)) return Step::inside;
      if (in(b, 0x30, 0x7E)) return end(c);
      break;
    case State::csi_parameters:
      if (in(b, 0x30, 0x3F)) {
        // Parameter bytes beyond the limit are dropped but still count as inside, so an overlong
        // sequence is consumed to its real end.
        if (parameters_.size() < MAX_PARAMETERS) parameters_ += c;
        return Step::inside;
      }
      // The same byte is tried as an intermediate or final one. After an intermediate, a parameter
      // byte no longer fits and breaks the sequence.
      [[fallthrough]];
    case State::csi_intermediates:
      if (in(b, 0x20, 0x2F)) {
        intermediates_ = true;
        state_ = State::csi_intermediates;
        return Step::inside;
      }
      if (in(b, 0x40, 0x7E)) return end(c);
      break;
    case State::string_escape:
      if (b == '\\') return end(0);
      [[fallthrough]];
    case State::string:
      if (b == BEL) return end(0);
      state_ = c == ESC ? State::string_escape : State::string;
      return Step::inside;
  }
  // Outside a sequence, or a byte that breaks the unfinished one and is
  // taken as it comes.
  state_ = State::ground;
  return c == ESC ? begin() : Step::text;
}

EscapeSequence scan_escape(std::string_view text, size_t at) {
  EscapeScanner scanner;
  scanner.feed(text[at]);
  EscapeSequence seq{EscapeKind::other, text.size(), false, {}};
  for (size_t i = at + 1; i < text.size(); ++i) {
    // Read before feeding, because an ESC that breaks this sequence makes begin reset the kind for
    // the next one.
    const EscapeKind kind = scanner.kind();
    const EscapeScanner::Step step = scanner.feed(text[i]);
    if (step == EscapeScanner::Step::inside) continue;
    if (step == EscapeScanner::Step::ended) {
      seq.end = i + 1;
      seq.complete = true;
      seq.kind = scanner.kind();
    } else {
      seq.end = i;  // the byte broke the sequence: not part of it
      seq.kind = kind;
    }
    seq.id = text.substr(at, seq.end - at);
    return seq;
  }
  // The text ran out first: the sequence takes all the rest and complete stays false.
  seq.kind = scanner.kind();
  seq.id = text.substr(at);
  return seq;
}

// For "1;25", index 1 gives 25 and index 2 gives missing; an empty field, as index 0 of ";7", also
// gives missing.
int escape_parameter(std::string_view parameters, size_t index, int missing) {
  for (; index > 0; --index) {
    const size_t semi = parameters.find(';');
    if (semi == std::string_view::npos) return missing;
    parameters.remove_prefix(semi + 1);
  }
  parameters = parameters.substr(0, parameters.find(';'));
  if (parameters.empty()) return missing;
  int value = 0;
  for (char c : parameters) {
    if (c < '0' || c > '9') return missing;
    // Clamping at every digit keeps the product at 99999 or less, so a long run of digits cannot
    // overflow int.
    value = std::min(value * 10 + (c - '0'), MAX_PARAMETER);
  }
  return value;
}

}  // namespace text
