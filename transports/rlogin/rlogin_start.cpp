// rlogin_start.cpp - reading an RLogin start and the window-size control.
#include "transports/rlogin/rlogin_start.h"

#include "base/numbers.h"

#include <climits>

namespace transports::rlogin {

namespace {

// Parses RLogin bytes without touching a socket. StartReader gathers the three opening fields
// across calls and keeps what follows them; identity_of and door_code then interpret those fields.
// ControlFilter separates window-size controls from later data, holding a partial control between
// calls.
constexpr std::string_view CONTROL_MAGIC = "\xFF\xFFss";
constexpr size_t CONTROL_SIZE = 12;

int u16(std::string_view bytes, size_t at) {
  // The casts stop bytes above 0x7F from turning negative: 0x00 0x84 gives 132.
  return (static_cast<unsigned char>(bytes[at]) << 8) | static_cast<unsigned char>(bytes[at + 1]);
}

}  // namespace

StartReader::Status StartReader::fail(std::string why) {
  status_ = Status::Bad;
  problem_ = std::move(why);
  // start_ is filled only on completion, so after a failure it is still empty.
  for (std::string& field : fields_) field.clear();
  return status_;
}

StartReader::Status StartReader::feed(std::string_view bytes) {
  if (status_ != Status::Incomplete) return status_;
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (!opened_) {
      // Anything but the NUL first is another protocol (a telnet client,
      // a web browser) knocking at the wrong port.
      if (c != '\0') return fail("not an RLogin start");
      opened_ = true;
      continue;
    }
    if (c != '\0') {
      // Checked before the byte is stored: a field of exactly 128 bytes passes, and the 129th
      // fails the start.
      if (fields_[field_].size() >= MAX_START_FIELD)
        return fail("field " + std::to_string(field_ + 1) + " of the start is longer than " +
                    std::to_string(MAX_START_FIELD) + " bytes");
      fields_[field_].push_back(c);
      continue;
    }
    // Each NUL closes a field, even an empty one; the third makes field_ 3 and completes the
    // start.
    if (++field_ < 3) continue;
    start_.client_user = std::move(fields_[0]);
    start_.server_user = std::move(fields_[1]);
    std::string_view terminal = fields_[2];
    const size_t slash = terminal.find('/');
    if (slash != std::string_view::npos) {
      std::string_view speed = terminal.substr(slash + 1);
      // "vt100/38400" gives terminal "vt100" and speed 38400. The upper bound keeps the cast to
      // int from overflowing; a speed that does not parse leaves 0, and the terminal is still cut
      // at the slash.
      if (std::optional<int64_t> value = base::parse_whole_number(speed, 1, INT_MAX))
        start_.speed = static_cast<int>(*value);
      terminal = terminal.substr(0, slash);
    }
    start_.terminal = std::string(terminal);
    rest_.assign(bytes.substr(i + 1));
    status_ = Status::Complete;
    return status_;
  }
  return status_;
}

Identity identity_of(const Start& start, FieldOrder order) {
  if (order == FieldOrder::SecretFirst) return {start.client_user, start.server_user};
  return {start.server_user, start.client_user};
}

std::optional<std::string> door_code(std::string_view terminal) {
  constexpr std::string_view PREFIX = "xtrn=";
  if (terminal.size() < PREFIX.size()) return std::nullopt;
  for (size_t i = 0; i < PREFIX.size(); ++i) {
    char c = terminal[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != PREFIX[i]) return std::nullopt;
  }
  return std::string(terminal.substr(PREFIX.size()));
}

std::optional<WindowSize> ControlFilter::take(std::string_view bytes, std::string& data) {
  std::optional<WindowSize> size;
  for (char c : bytes) {
    if (held_.empty()) {
      if (c == '\xFF') held_.push_back(c);
      else data.push_back(c);
      continue;
    }
    held_.push_back(c);
    if (held_.size() <= CONTROL_MAGIC.size()) {
      if (held_.back() == CONTROL_MAGIC[held_.size() - 1]) continue;
      // Not a control after all: its first byte is data, and the rest is
      // looked at again (it may begin a control itself).
      std::string again = held_.substr(1);
      data.push_back(held_.front());
      held_.clear();
      if (std::optional<WindowSize> inner = take(again, data)) size = inner;
      continue;
    }
    if (held_.size() == CONTROL_SIZE) {
      // Rows sit at offset 4 and columns at 6, after the magic; the pixel sizes in the last four
      // bytes are dropped.
      size = WindowSize{u16(held_, 4), u16(held_, 6)};
      held_.clear();
    }
  }
  return size;
}

}  // namespace transports::rlogin
