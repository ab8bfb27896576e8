// telnet_client.h - a simulated caller's side of a telnet connection
// (libtelnet), without the socket: the bytes read go in, the data collects
// in text(), and what the terminal sends back waits in replies().
//
// It accepts the host's ECHO and SGA, sends its terminal type ("ANSI") and
// a window size of 80x24, refuses every other option, and answers a cursor
// position request (ESC [ 6 n) as a code page 437 ANSI terminal: the first
// report at row 1 column 1, later ones three columns on, as the three bytes
// of the UTF-8 probe the host sends in between show as three characters on
// such a terminal.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace loadgen {

class TelnetClient {
 public:
  explicit TelnetClient(bool answer_cursor = true);
  ~TelnetClient();
  TelnetClient(TelnetClient&& other) noexcept;
  TelnetClient& operator=(TelnetClient&& other) noexcept;

  void receive(const char* data, size_t size);
  // A line typed by the caller (IAC doubled).
  void type(std::string_view text);

  // Data received and not yet forgotten.
  std::string& text() { return text_; }
  const std::string& text() const { return text_; }
  // Forgets the text up to and including `end` bytes.
  void forget(size_t end) {
    text_.erase(0, end);
    scanned_ = scanned_ > end ? scanned_ - end : 0;
  }
  std::string& replies() { return replies_; }

 private:
  struct Telnet;
  void answer_cursor_requests();

  std::unique_ptr<Telnet> telnet_;
  bool answer_cursor_;
  std::string text_;
  std::string replies_;
  size_t scanned_ = 0;
  int reports_ = 0;
};

}  // namespace loadgen
