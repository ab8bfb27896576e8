// telnet.h - a caller's telnet byte stream turned into typed lines, and the
// caller's output turned into a telnet byte stream.
//
// TelnetCodec holds no socket: the owner hands it the bytes read from the
// peer (receive), takes the events they make (next_event) and sends what
// pending_output() holds. The same codec serves a telnet host's socket or a
// door's inherited connection.
//
// Input: IAC sequences are parsed (libtelnet) and may arrive split at any
// byte. CR, CR LF, CR NUL and LF each end a line (CR LF is one line end).
// BS and DEL take back a character; other control characters are dropped.
// Escape sequences sent by the terminal are not typed input: a cursor
// position report ESC [ row ; col R becomes an event, every other sequence
// (arrow and function keys) is dropped. A line is capped at
// MAX_LINE_LENGTH characters; what is typed beyond that is dropped, so
// memory stays bounded whatever the caller sends. With Encoding::Utf8 the
// typed UTF-8 characters are mapped to code page 437, or dropped when they
// have none; lines are always code page 437.
//
// Echo: when echo is on the codec echoes each accepted character, takes a
// character back with BS blank BS, and ends the line with CR LF. In
// EchoMode::Hidden (passwords) nothing of the line is echoed but the CR LF.
//
// Output: send_text takes code page 437 text and transcodes it to UTF-8 for a
// UTF-8 caller; send_raw sends bytes as they are. Both double IAC.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace server {

enum class Encoding { Cp437, Utf8 };
enum class EchoMode { Off, On, Hidden };

inline constexpr size_t MAX_LINE_LENGTH = 160;

// Telnet option numbers the host negotiates.
inline constexpr int TELOPT_ECHO = 1;
inline constexpr int TELOPT_SGA = 3;
inline constexpr int TELOPT_TTYPE = 24;
inline constexpr int TELOPT_NAWS = 31;

struct TelnetEvent {
  enum class Kind {
    Line,           // line: the typed line, code page 437, at most MAX_LINE_LENGTH
    CursorReport,   // row, column: the answer to ESC [ 6 n (1-based)
    TerminalType,   // text: the TTYPE name the client sent
    WindowSize,     // column, row: the NAWS size the client sent
  };
  Kind kind = Kind::Line;
  std::string text;
  int row = 0;
  int column = 0;
};

struct TelnetOptions {
  // Offer WILL ECHO, WILL SGA, DO TTYPE, DO NAWS at construction. A door
  // whose caller's telnet was negotiated by the BBS turns this off.
  bool negotiate = true;
  EchoMode echo = EchoMode::On;
  Encoding encoding = Encoding::Cp437;
};

class TelnetCodec {
 public:
  explicit TelnetCodec(TelnetOptions options = {});
  ~TelnetCodec();
  TelnetCodec(const TelnetCodec&) = delete;
  TelnetCodec& operator=(const TelnetCodec&) = delete;

  // Bytes read from the peer. They are parsed as far as the telnet layer;
  // next_event turns them into events one at a time, so a mode changed
  // after one line (echo, encoding) holds for the bytes that follow it.
  // Memory: the bytes given stay buffered until next_event has consumed
  // them, so read in bounded chunks and drain next_event in between.
  void receive(std::string_view bytes);
  // The next event of what was received; nullopt when all is consumed.
  std::optional<TelnetEvent> next_event();

  // Output for the peer (negotiation, echo, text) waits here.
  void send_text(std::string_view cp437);
  void send_raw(std::string_view bytes);
  const std::string& pending_output() const { return output_; }
  // The first count bytes were sent; they are removed.
  void consume_output(size_t count) { output_.erase(0, count); }
  std::string take_output() { return std::exchange(output_, {}); }

  void set_echo(EchoMode mode) { echo_ = mode; }
  EchoMode echo() const { return echo_; }
  void set_encoding(Encoding encoding) { encoding_ = encoding; }
  Encoding encoding() const { return encoding_; }
  // What has been typed of the current line; discard_line forgets it
  // (nothing is echoed).
  const std::string& current_line() const { return line_; }
  void discard_line() { line_.clear(); }

  // Whether the peer has answered our offer or request of the option (with
  // DO, DONT, WILL or WONT). A telnet client has settled into character
  // mode once it answered ECHO and SGA.
  bool answered(int telopt) const { return telopt >= 0 && telopt < 64 && (answered_ >> telopt & 1) != 0; }
  // Data bytes received so far, telnet commands not counted: a caller's
  // activity, as opposed to a client's keep-alive.
  uint64_t data_received() const { return data_received_; }

  const std::string& terminal_type() const { return terminal_type_; }
  // Bytes held for next_event plus the line being typed (for bounds checks).
  size_t buffered_bytes() const { return input_.size() - input_pos_ + line_.size(); }

 private:
  struct Telnet;  // the libtelnet state and its event handler

  void queue_negotiation_event(TelnetEvent event);
  std::optional<TelnetEvent> take_char(uint8_t byte);
  std::optional<TelnetEvent> take_escape(uint8_t byte);
  std::optional<TelnetEvent> accept_char(uint8_t cp437);

  std::unique_ptr<Telnet> telnet_;
  EchoMode echo_;
  Encoding encoding_;
  std::string output_;

  // Data bytes after the telnet layer, not yet taken by next_event.
  std::string input_;
  size_t input_pos_ = 0;
  // Terminal type and window size events, handed out before the data that
  // follows them; bounded, as a client may repeat them without end.
  std::deque<TelnetEvent> negotiation_events_;

  std::string line_;
  bool after_cr_ = false;  // a LF or NUL right after CR belongs to that line end
  // Where in an escape sequence from the terminal the input is.
  enum class Escape { None, AfterEsc, Csi, Ss3 };
  Escape escape_ = Escape::None;
  std::string escape_params_;
  // UTF-8 character being received.
  char32_t utf8_char_ = 0;
  int utf8_remaining_ = 0;

  std::string terminal_type_;
  uint64_t answered_ = 0;  // bit per telopt below 64
  uint64_t data_received_ = 0;
};

}  // namespace server
