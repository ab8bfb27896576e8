// line_editor.cpp - keys to lines, and their echo within the prompt's line.
#include "callers/line_editor.h"

#include "text/cp437.h"

namespace callers {

namespace {

constexpr size_t MAX_ESCAPE_PARAMS = 16;

// A cursor position report's parameters "row;column", both 1..9999.
bool parse_cursor_report(const std::string& params, int& row, int& column) {
  size_t semi = params.find(';');
  if (semi == std::string::npos || semi == 0 || semi + 1 >= params.size()) return false;
  int values[2] = {0, 0};
  std::string_view parts[2] = {std::string_view(params).substr(0, semi), std::string_view(params).substr(semi + 1)};
  for (int i = 0; i < 2; ++i) {
    if (parts[i].size() > 4) return false;
    for (char c : parts[i]) {
      if (c < '0' || c > '9') return false;
      values[i] = values[i] * 10 + (c - '0');
    }
  }
  row = values[0];
  column = values[1];
  return true;
}

}  // namespace

std::optional<InputEvent> LineEditor::next_event() {
  while (input_pos_ < input_.size()) {
    auto byte = static_cast<uint8_t>(input_[input_pos_++]);
    if (auto event = take_byte(byte)) return event;
  }
  input_.clear();
  input_pos_ = 0;
  return std::nullopt;
}

void LineEditor::discard_line() {
  line_.clear();
  shown_.clear();
}

std::string LineEditor::redraw() {
  shown_.clear();
  changed();
  return take_echo();
}

size_t LineEditor::room() const {
  // The last column stays unwritten: a character there would wrap.
  const int room = width_ - 1 - start_column_;
  return room < 2 ? 2 : static_cast<size_t>(room);
}

void LineEditor::changed() {
  if (echo_ != Echo::On) {
    shown_.clear();
    return;
  }
  const size_t fits = room() - 1;
  const std::string target = line_.size() <= fits ? line_ : line_.substr(line_.size() - fits);
  size_t same = 0;
  while (same < shown_.size() && same < target.size() && shown_[same] == target[same]) ++same;
  echo_out_.append(shown_.size() - same, '\b');
  echo_out_.append(target, same);
  if (target.size() < shown_.size()) {
    const size_t extra = shown_.size() - target.size();
    echo_out_.append(extra, ' ');
    echo_out_.append(extra, '\b');
  }
  shown_ = target;
}

std::optional<InputEvent> LineEditor::take_byte(uint8_t byte) {
  if (escape_ != Escape::None) return take_escape(byte);
  if (after_cr_) {
    after_cr_ = false;
    if (byte == '\n' || byte == '\0') return std::nullopt;
  }
  // An invalid sequence is dropped; a byte that cut one short is taken
  // afresh (by the decoder again, or below when it is ASCII).
  while (utf8_ && (utf8_decoder_.pending() || byte >= 0x80)) {
    text::Utf8Decoder::Result r = utf8_decoder_.feed(byte);
    if (r.kind == text::Utf8Decoder::Result::Char) {
      std::optional<uint8_t> mapped = text::unicode_to_cp437(r.c);
      // Characters that map onto control codes (the glyphs of 0x01-0x1F
      // and 0x7F) are not taken as typed characters.
      if (mapped && *mapped >= 0x20 && *mapped != 0x7F) accept(*mapped);
      return std::nullopt;
    }
    if (!r.again) return std::nullopt;
  }
  switch (byte) {
    case '\r': after_cr_ = true; [[fallthrough]];
    case '\n': {
      if (echo_ != Echo::Off) echo_out_ += "\r\n";
      InputEvent event{InputEvent::Kind::Line, std::move(line_)};
      line_.clear();
      shown_.clear();
      return event;
    }
    case 0x08:
    case 0x7F:
      if (!line_.empty()) {
        line_.pop_back();
        changed();
      }
      return std::nullopt;
    case 0x15:  // ^U
    case 0x18:  // ^X
      line_.clear();
      changed();
      return std::nullopt;
    case 0x17: {  // ^W
      size_t end = line_.find_last_not_of(' ');
      size_t begin = end == std::string::npos ? 0 : line_.find_last_of(' ', end);
      line_.resize(begin == std::string::npos ? 0 : (end == std::string::npos ? 0 : begin + 1));
      changed();
      return std::nullopt;
    }
    case 0x1B:
      escape_ = Escape::AfterEsc;
      escape_params_.clear();
      return std::nullopt;
    default: break;
  }
  if (byte < 0x20) return std::nullopt;
  accept(byte);
  return std::nullopt;
}

// Escape sequences from the terminal: function and cursor keys, and the
// answers to our own requests. A control character aborts a sequence and is
// then taken as typed (a lone ESC followed by Enter still ends the line).
std::optional<InputEvent> LineEditor::take_escape(uint8_t byte) {
  if (byte < 0x20 && byte != 0x1B) {
    escape_ = Escape::None;
    return take_byte(byte);
  }
  switch (escape_) {
    case Escape::AfterEsc:
      if (byte == '[') {
        escape_ = Escape::Csi;
      } else if (byte == 'O') {
        escape_ = Escape::Ss3;
      } else if (byte != 0x1B) {
        escape_ = Escape::None;  // ESC and a character (a meta key): both dropped
      }
      return std::nullopt;
    case Escape::Csi:
      if (byte >= 0x20 && byte <= 0x3F) {
        if (escape_params_.size() < MAX_ESCAPE_PARAMS) escape_params_ += static_cast<char>(byte);
        return std::nullopt;
      }
      escape_ = Escape::None;
      if (byte == 'R') {
        InputEvent report;
        report.kind = InputEvent::Kind::CursorReport;
        if (parse_cursor_report(escape_params_, report.row, report.column)) return report;
      }
      return std::nullopt;
    default:
      escape_ = Escape::None;  // the key of an SS3 sequence
      return std::nullopt;
  }
}

void LineEditor::accept(uint8_t cp437) {
  if (line_.size() >= limit_) return;
  line_ += static_cast<char>(cp437);
  changed();
}

}  // namespace callers
