// telnet_test.cpp - the caller's typing path: the telnet layer (IAC
// handling across reads, negotiation) below the line editor (line ends,
// editing keys, escape sequences, UTF-8 input, echo and its bounds), and
// the Screen's output (IAC doubled, UTF-8 for a UTF-8 caller).
#include "callers/line_editor.h"
#include "callers/screen.h"
#include "transports/telnet_protocol.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using callers::Echo;
using callers::InputEvent;

enum class Encoding { Cp437, Utf8 };
using EchoMode = Echo;

constexpr char IAC = '\xFF';
constexpr char SB = '\xFA';
constexpr char SE = '\xF0';
constexpr char WILL = '\xFB';
constexpr char DO = '\xFD';

// Everything a stream gives, gathered from the events.
struct Received {
  std::vector<std::string> lines;
  std::vector<std::pair<int, int>> reports;  // cursor position reports
  std::string terminal_type;
  int columns = 0, rows = 0;
};

// The typing path of a telnet caller: the telnet layer, then the editor.
struct CodecOptions {
  bool negotiate = true;
  Echo echo = Echo::On;
  Encoding encoding = Encoding::Cp437;
};

struct TelnetCodec {
  TelnetCodec() : TelnetCodec(CodecOptions{}) {}
  explicit TelnetCodec(CodecOptions options) : telnet(options.negotiate) {
    editor.set_echo(options.echo);
    editor.set_utf8(options.encoding == Encoding::Utf8);
    editor.set_width(1000);  // no sideways scrolling here; see LineEditor tests
  }
  void receive(std::string_view bytes) {
    std::string data;
    telnet.receive(bytes, data);
    editor.receive(data);
  }
  std::optional<InputEvent> next_event() { return editor.next_event(); }
  // The telnet layer's answers and the editor's echo, IAC doubled.
  std::string take_output() {
    telnet.send(editor.take_echo());
    return std::exchange(telnet.output(), {});
  }
  void set_echo(Echo echo) { editor.set_echo(echo); }

  transports::TelnetProtocol telnet;
  callers::LineEditor editor;
};

// A transport that keeps what it is sent, through the telnet layer.
class TelnetCapture : public transports::Transport {
 public:
  const transports::TransportTraits& traits() const override { return traits_; }
  const base::PeerAddress& peer() const override { return peer_; }
  const transports::TerminalInfo& terminal() const override { return terminal_; }
  void start(transports::TransportListener&) override {}
  void send(std::string_view bytes) override { telnet_.send(bytes); }
  size_t queued_output() const override { return 0; }
  void pause_input(bool) override {}
  void close(std::chrono::steady_clock::time_point) override {}
  bool closed() const override { return false; }
  std::string take_output() { return std::exchange(telnet_.output(), {}); }

 private:
  transports::TransportTraits traits_;
  base::PeerAddress peer_{"test"};
  transports::TerminalInfo terminal_;
  transports::TelnetProtocol telnet_{false};
};

void drain(TelnetCodec& codec, Received& out) {
  while (auto event = codec.next_event()) {
    switch (event->kind) {
      case InputEvent::Kind::Line: out.lines.push_back(event->text); break;
      case InputEvent::Kind::CursorReport: out.reports.emplace_back(event->row, event->column); break;
    }
  }
  out.terminal_type = codec.telnet.terminal_type();
  out.columns = codec.telnet.columns();
  out.rows = codec.telnet.rows();
}

// A codec without the opening negotiation, so output holds only echo.
TelnetCodec quiet_codec(EchoMode echo = EchoMode::On, Encoding encoding = Encoding::Cp437) {
  return TelnetCodec({.negotiate = false, .echo = echo, .encoding = encoding});
}

Received feed_all(std::string_view bytes, EchoMode echo = EchoMode::Off, Encoding encoding = Encoding::Cp437) {
  TelnetCodec codec({.negotiate = false, .echo = echo, .encoding = encoding});
  Received out;
  codec.receive(bytes);
  drain(codec, out);
  return out;
}

TEST(TelnetCodec, OffersEchoSgaAndAsksForTerminalTypeAndSize) {
  TelnetCodec codec;
  const std::string out = codec.take_output();
  for (std::string want : {std::string{IAC, WILL, '\x01'}, std::string{IAC, WILL, '\x03'}, std::string{IAC, DO, '\x18'},
                           std::string{IAC, DO, '\x1F'}}) {
    EXPECT_NE(out.find(want), std::string::npos);
  }
  // The client agrees to send its terminal type: we ask for it.
  codec.receive(std::string{IAC, WILL, '\x18'} + std::string{IAC, DO, '\x01'});
  Received ignored;
  drain(codec, ignored);
  EXPECT_EQ(codec.take_output(), (std::string{IAC, SB, '\x18', '\x01', IAC, SE}));
  EXPECT_TRUE(codec.telnet.answered(transports::TELOPT_ECHO));
  EXPECT_FALSE(codec.telnet.answered(transports::TELOPT_SGA));
}

// One stream with every kind of telnet command among typed text; cut in
// two at every byte, and fed one byte at a time, it must give the same.
TEST(TelnetCodec, CommandsSplitAtEveryByteGiveTheSameResult) {
  std::string stream = std::string("ab") + IAC + IAC + "c" +  // an escaped 255
                       std::string{IAC, SB, '\x18', '\x00'} + "xterm-256color" + std::string{IAC, SE} +
                       std::string{IAC, SB, '\x1F', '\x00', 'P', '\x00', '\x18', IAC, SE} +  // NAWS 80x24
                       std::string{IAC, WILL, '\x1F'} + std::string{IAC, '\xF1'} +           // WILL NAWS, NOP
                       "d\r\n" + std::string{IAC, DO, '\x03'} + "ef\r";
  Received whole = feed_all(stream);
  ASSERT_EQ(whole.lines, (std::vector<std::string>{"ab\xFF"
                                                   "cd",
                                                   "ef"}));
  EXPECT_EQ(whole.terminal_type, "xterm-256color");
  EXPECT_EQ(whole.columns, 80);
  EXPECT_EQ(whole.rows, 24);

  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    TelnetCodec codec({.negotiate = false, .echo = EchoMode::Off});
    Received out;
    codec.receive(std::string_view(stream).substr(0, cut));
    drain(codec, out);
    codec.receive(std::string_view(stream).substr(cut));
    drain(codec, out);
    EXPECT_EQ(out.lines, whole.lines) << "cut at " << cut;
    EXPECT_EQ(out.terminal_type, whole.terminal_type) << "cut at " << cut;
    EXPECT_EQ(out.columns, 80) << "cut at " << cut;
  }
  TelnetCodec codec({.negotiate = false, .echo = EchoMode::Off});
  Received bytewise;
  for (char c : stream) {
    codec.receive(std::string_view(&c, 1));
    drain(codec, bytewise);
  }
  EXPECT_EQ(bytewise.lines, whole.lines);
  EXPECT_EQ(bytewise.terminal_type, whole.terminal_type);
}

TEST(TelnetCodec, EveryLineEndEndsOneLine) {
  struct Case {
    std::string bytes;
    std::vector<std::string> lines;
  } cases[] = {
      {"abc\r", {"abc"}},
      {"abc\r\n", {"abc"}},
      {std::string("abc\r\0", 5), {"abc"}},
      {"abc\n", {"abc"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\rb\n", {"a", "", "b"}},
      {"a\n\rb\r", {"a", "", "b"}},
      {"a\n\n", {"a", ""}},
      {"\r\n\r\n", {"", ""}},
      {std::string("\r\0\r\0x\r", 6), {"", "", "x"}},
      {"no end", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(feed_all(c.bytes).lines, c.lines) << testing::PrintToString(c.bytes);
  }
  // CR LF split across two reads is still one line end.
  TelnetCodec codec = quiet_codec(EchoMode::Off);
  Received out;
  codec.receive("a\r");
  drain(codec, out);
  codec.receive("\nb\r");
  drain(codec, out);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"a", "b"}));
}

TEST(TelnetCodec, EchoesTypedCharactersEditsAndLineEndsOnce) {
  TelnetCodec codec = quiet_codec(EchoMode::On);
  Received out;
  codec.receive(
      "abc\b\x7F"
      "d\b\b\b\bz\r\n");  // more backspaces than characters
  drain(codec, out);
  EXPECT_EQ(out.lines, (std::vector<std::string>{"z"}));
  EXPECT_EQ(codec.take_output(), "abc\b \b\b \bd\b \b\b \bz\r\n");

  // Hidden input (passwords): nothing but the line end is echoed.
  codec.set_echo(EchoMode::Hidden);
  codec.receive("secret\b!\r");
  drain(codec, out);
  EXPECT_EQ(out.lines.back(), "secre!");
  EXPECT_EQ(codec.take_output(), "\r\n");
}

TEST(TelnetCodec, ControlsAndTerminalSequencesAreNotTyped) {
  struct Case {
    std::string bytes;
    std::string line;
  } cases[] = {
      {"a\x01\x07\tb\x1f\r", "ab"},
      {"a\x1b[Ab\r", "ab"},    // cursor key
      {"a\x1b[15~b\r", "ab"},  // function key
      {"a\x1bOPb\r", "ab"},    // SS3 function key
      {"a\x1b"
       "xb\r",
       "ab"},                                          // a meta key
      {"a\x1b\x1b[Db\r", "ab"},                        // doubled ESC
      {"a\x1b[12;40Rb\r", "ab"},                       // a cursor report is an event, not text
      {"\x1b\r", ""},                                  // ESC then Enter still ends the line
      {"a\x1b[1;2;3;4;5;6;7;8;9;10;11;12Rb\r", "ab"},  // long parameters: dropped
  };
  for (const Case& c : cases) {
    Received out = feed_all(c.bytes, EchoMode::On);
    ASSERT_EQ(out.lines.size(), 1u) << testing::PrintToString(c.bytes);
    EXPECT_EQ(out.lines[0], c.line) << testing::PrintToString(c.bytes);
  }
  TelnetCodec codec = quiet_codec(EchoMode::On);
  Received out;
  codec.receive("x\x1b[24;1");
  drain(codec, out);
  codec.receive("Ry\x1b[3;80R");
  drain(codec, out);
  EXPECT_EQ(out.reports, (std::vector<std::pair<int, int>>{{24, 1}, {3, 80}}));
  EXPECT_EQ(codec.take_output(), "xy");  // the reports were not echoed
  EXPECT_EQ(codec.editor.line(), "xy");
}

TEST(TelnetCodec, Utf8InputBecomesCodePage437OrIsDropped) {
  struct Case {
    std::string bytes;
    std::string line;
  } cases[] = {
      {"caf\xC3\xA9\r", "caf\x82"},  // é
      {"\xE2\x94\x80\r", "\xC4"},    // box line ─
      {"a\xF0\x9F\x98\x80"
       "b\r",
       "ab"},  // no code page 437 character
      {"a\xE2\x98\xBA"
       "b\r",
       "ab"},                // the smiley maps onto control 0x01
      {"a\xC3(b\r", "a(b"},  // broken sequence
      {"a\xFF\xC0\x80"
       "b\r",
       "ab"},          // not UTF-8 at all
      {"\xC3\r", ""},  // cut off by the line end
  };
  for (const Case& c : cases) {
    Received out = feed_all(c.bytes, EchoMode::Off, Encoding::Utf8);
    ASSERT_EQ(out.lines.size(), 1u) << testing::PrintToString(c.bytes);
    EXPECT_EQ(out.lines[0], c.line) << testing::PrintToString(c.bytes);
  }
  // The echo is in the caller's encoding.
  TelnetCodec codec = quiet_codec(EchoMode::On, Encoding::Utf8);
  codec.receive("\xC3\xA9");
  Received out;
  drain(codec, out);
  TelnetCapture transport;
  callers::Screen screen(transport);
  screen.set_terminal(true, true);
  screen.write(codec.editor.take_echo());
  EXPECT_EQ(transport.take_output(), "\xC3\xA9");
  // In code page 437 the same bytes are two characters.
  EXPECT_EQ(feed_all("\xC3\xA9\r").lines[0], "\xC3\xA9");
}

TEST(TelnetCodec, OutputDoublesIacAndTranscodesForUtf8) {
  TelnetCapture transport;
  callers::Screen screen(transport);
  screen.set_terminal(true, false);
  screen.write(
      "a\xFF"
      "b\xC4");
  EXPECT_EQ(transport.take_output(),
            "a\xFF\xFF"
            "b\xC4");
  screen.set_terminal(true, true);
  screen.write("\x1b[1;1H\xC4\x06\r\n");
  EXPECT_EQ(transport.take_output(), "\x1b[1;1H\xE2\x94\x80\xE2\x99\xA0\r\n");  // ─ ♠
  screen.send_raw("\xEF\xBB\xBF\xFF");
  EXPECT_EQ(transport.take_output(), "\xEF\xBB\xBF\xFF\xFF");
}

TEST(TelnetCodec, AHugeLineIsCappedAndMemoryStaysBounded) {
  TelnetCodec codec = quiet_codec(EchoMode::On);
  Received out;
  const std::string chunk(4096, 'x');
  size_t echoed = 0, most_buffered = 0;
  for (size_t sent = 0; sent < (1u << 20); sent += chunk.size()) {
    codec.receive(chunk);
    drain(codec, out);
    most_buffered = std::max(most_buffered, codec.editor.buffered_bytes());
    echoed += codec.take_output().size();
  }
  codec.receive("\r\n");
  drain(codec, out);
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_EQ(out.lines[0], std::string(callers::MAX_LINE_LENGTH, 'x'));
  EXPECT_LE(most_buffered, callers::MAX_LINE_LENGTH);
  EXPECT_EQ(echoed, callers::MAX_LINE_LENGTH);  // what was dropped is not echoed either
  // A subnegotiation beyond libtelnet's buffer is cut off; its rest is taken
  // as typed, and the caller's next line comes through.
  std::string sb = std::string{IAC, SB, '\x18', '\x00'} + std::string(100000, 'y') + std::string{IAC, SE};
  codec.receive(sb + "\rok\r");
  drain(codec, out);
  EXPECT_EQ(out.lines.back(), "ok");
  EXPECT_LE(codec.editor.buffered_bytes(), callers::MAX_LINE_LENGTH);
  // A long terminal type is cut to 40 characters.
  codec.receive(std::string{IAC, SB, '\x18', '\x00'} + std::string(1000, 'T') + std::string{IAC, SE});
  drain(codec, out);
  EXPECT_EQ(codec.telnet.terminal_type(), std::string(40, 'T'));
}

// Random bytes never crash the codec or give a line it could not have
// typed; afterwards a typed line comes through as typed.
TEST(TelnetCodec, RandomBytesGiveOnlyPlainLinesAndLeaveTheCodecUsable) {
  for (uint32_t seed = 1; seed <= 200; ++seed) {
    std::mt19937 random(seed);
    Encoding encoding = seed % 2 ? Encoding::Utf8 : Encoding::Cp437;
    TelnetCodec codec({.negotiate = seed % 3 == 0, .echo = EchoMode::On, .encoding = encoding});
    Received out;
    for (int read = 0; read < 20; ++read) {
      std::string bytes(std::uniform_int_distribution<size_t>(1, 700)(random), '\0');
      for (char& c : bytes) c = static_cast<char>(random() & 0xFF);
      codec.receive(bytes);
      drain(codec, out);
      codec.take_output();
    }
    for (const std::string& line : out.lines) {
      ASSERT_LE(line.size(), callers::MAX_LINE_LENGTH) << "seed " << seed;
      for (unsigned char c : line) ASSERT_TRUE(c >= 0x20 && c != 0x7F) << "seed " << seed;
    }
    // IAC SE ends a subnegotiation the noise may have opened; CR ends any
    // escape or UTF-8 sequence and the noise's line.
    codec.receive(std::string{IAC, SE} + "\r" + "hello there\r");
    drain(codec, out);
    ASSERT_FALSE(out.lines.empty()) << "seed " << seed;
    EXPECT_EQ(out.lines.back(), "hello there") << "seed " << seed;
  }
}

}  // namespace
