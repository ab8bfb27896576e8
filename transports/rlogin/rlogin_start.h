// rlogin_start.h - the RLogin protocol's bytes, apart from any socket: the
// start a client sends first (a NUL, then three NUL-terminated fields:
// client user, server user, terminal type/speed), and the window-size
// control it may send inside its data later.
//
// A BBS that sends its caller to a game server fills the two user fields in
// one of two orders: the protocol's own (the caller's name, then the
// password the game server gave the BBS), or the order game servers use
// (the password first, the caller's name second). Which one a BBS uses is
// a setting of that BBS's entry on the game server; these readers take the
// fields as they come. The terminal type may name a door: "xtrn=CODE".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace transports::rlogin {

// The longest field of a start taken; a longer one makes the start bad, so
// that a client cannot make the reader keep more than this.
inline constexpr size_t MAX_START_FIELD = 128;

struct Start {
  std::string client_user;  // first field
  std::string server_user;  // second field
  std::string terminal;     // the terminal type, without "/speed"
  int speed = 0;            // 0 when none or not a number
};

// Reads a start fed in pieces as they arrive (split anywhere).
class StartReader {
 public:
  enum class Status { Incomplete, Complete, Bad };

  // Takes the next bytes. Once Complete, what followed the start is in
  // rest(); once Bad, problem() says why. Feeding after either changes
  // nothing.
  Status feed(std::string_view bytes);
  Status status() const { return status_; }
  const Start& start() const { return start_; }
  const std::string& problem() const { return problem_; }
  // The bytes after the start (typed ahead, or a window-size control).
  std::string take_rest() { return std::move(rest_); }

 private:
  Status fail(std::string why);

  Status status_ = Status::Incomplete;
  bool opened_ = false;  // the leading NUL came
  int field_ = 0;        // 0, 1, 2: the field being read
  std::string fields_[3];
  Start start_;
  std::string problem_;
  std::string rest_;
};

// How a peer fills the two user fields.
enum class FieldOrder {
  SecretFirst,  // the password, then the caller's name (game servers' order)
  UserFirst,    // the caller's name, then the password (the protocol's order)
};

// The two user fields as the order says.
struct Identity {
  std::string secret;
  std::string user;
};
Identity identity_of(const Start& start, FieldOrder order);

// The door a terminal type asks for: "xtrn=tarnvale" (any case of "xtrn")
// is "tarnvale"; nullopt for an ordinary terminal type.
std::optional<std::string> door_code(std::string_view terminal);

// A window size the client reported.
struct WindowSize {
  int rows = 0;
  int columns = 0;
};

// Takes the window-size control out of the client's data: 0xFF 0xFF 's'
// 's' and 8 bytes (rows, columns, width and height in pixels, each 16 bits
// in network order), which may arrive split anywhere. Other bytes, an
// 0xFF among them that does not begin a control, pass as data.
class ControlFilter {
 public:
  // Appends the data bytes of `bytes` to data; returns the last window
  // size among them, if any.
  std::optional<WindowSize> take(std::string_view bytes, std::string& data);

 private:
  std::string held_;  // a control begun and not yet whole
};

}  // namespace transports::rlogin
