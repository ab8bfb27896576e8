// sequences.cpp - the classification of the host's control sequences.
#include "screen/sequences.h"

namespace screen {
namespace {

// A sequence longer than this is not the host's; it is taken as unknown
// and its bytes beyond the cap are not kept.
constexpr size_t SEQUENCE_LIMIT = 256;

}  // namespace

void SequenceScanner::scan(std::string_view cp437) {
  for (char ch : cp437) {
    const auto b = static_cast<unsigned char>(ch);
    if (state_ != State::Ground && sequence_.size() < SEQUENCE_LIMIT) sequence_ += ch;
    switch (state_) {
      case State::Ground:
        if (b == 0x1B) {
          sequence_.assign(1, ch);
          state_ = State::Escape;
        } else if (b == 0x07) {
          passed += ch;
        } else if (b == 0x0B || b == 0x0C) {
          passed += ch;
          saw_unknown = true;
        }
        break;
      case State::Escape:
        if (b == '[') {
          state_ = State::Csi;
        } else if (b == ']' || b == 'P' || b == '_' || b == '^' || b == 'X') {
          state_ = State::String;
        } else if (b >= 0x20 && b <= 0x2F) {
          state_ = State::EscapeIntermediate;
        } else if (b == '7' || b == '8') {
          // Save and restore of the cursor and its attributes (a page put
          // in the message area comes wrapped in them).
          state_ = State::Ground;
        } else {
          // ESC with a final byte (or a stray control, which ends it).
          passed += sequence_;
          saw_unknown = true;
          state_ = State::Ground;
        }
        break;
      case State::EscapeIntermediate:
        if (b < 0x20 || b > 0x2F) {
          passed += sequence_;
          saw_unknown = true;
          state_ = State::Ground;
        }
        break;
      case State::Csi:
        if (b >= 0x40 && b <= 0x7E) {
          finish_csi();
          state_ = State::Ground;
        } else if (b < 0x20 && b != 0x1B) {
          // A control inside a sequence acts at once; the sequence goes on.
          sequence_.pop_back();
          if (b == 0x07) passed += ch;
        } else if (b == 0x1B || b > 0x7E) {
          passed += sequence_;
          saw_unknown = true;
          state_ = State::Ground;
        }
        break;
      case State::String:
        if (b == 0x07) {
          passed += sequence_;
          saw_unknown = true;
          state_ = State::Ground;
        } else if (b == 0x1B) {
          state_ = State::StringEscape;
        }
        break;
      case State::StringEscape:
        passed += sequence_;
        saw_unknown = true;
        state_ = State::Ground;
        break;
    }
  }
}

void SequenceScanner::finish_csi() {
  // sequence_ is ESC [ parameters intermediates final.
  const std::string_view body = std::string_view(sequence_).substr(2);
  const char final = body.empty() ? '\0' : body.back();
  const std::string_view params = body.substr(0, body.size() - 1);
  bool plain = true;  // digits and semicolons only
  for (char c : params)
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) plain = false;

  if (plain) {
    if (final == 'J' && (params == "2" || params == "02")) {
      saw_clear = true;
      return;
    }
    if (std::string_view("ABCDEFGHJKdfmsu").find(final) != std::string_view::npos) return;
    if (final == 'n') {
      passed += sequence_;
      return;
    }
  }
  if ((params == "?25") && (final == 'h' || final == 'l')) {
    passed += sequence_;
    return;
  }
  passed += sequence_;
  saw_unknown = true;
}

}  // namespace screen
