// caller_text_test.cpp - one caller's text on its way to another caller's
// terminal: the sender's bytes decoded by the codec, the sanitiser, the
// recipient's encoding; and the sanitiser alone on texts that did not come
// through the line editor (mail), escape sequences included.
#include "text/caller_text.h"
#include "callers/line_editor.h"
#include "callers/screen.h"
#include "testkit/capture_transport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using text::Charset;
using namespace std::string_literals;
enum class Encoding { Cp437, Utf8 };

// What the recipient's transport gets when the sender typed `typed` and
// Enter: the sender's line editor, the sanitiser, the recipient's Screen.
std::string delivered(Encoding sender, std::string_view typed, Charset recipient) {
  callers::LineEditor in;
  in.set_echo(callers::Echo::Off);
  in.set_utf8(sender == Encoding::Utf8);
  in.receive(std::string(typed) + "\r");
  std::optional<callers::InputEvent> line = in.next_event();
  if (!line || line->kind != callers::InputEvent::Kind::Line) return "<no line>";
  tv::CaptureTransport out;
  callers::Screen screen(out);
  screen.set_terminal(/*ansi=*/true, recipient == Charset::utf8);
  screen.write(text::text_for_other_caller(line->text, recipient));
  return out.sent;
}

// Whether a terminal of the charset takes any byte of the text as a control
// (a code page 437 terminal may be an 8-bit one: C1 counts there too).
bool holds_a_control(const std::string& bytes, Charset charset) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x20 || b == 0x7F) return true;
    if (charset == Charset::cp437 && b >= 0x80 && b <= 0x9F) return true;
    // UTF-8: U+0080-U+009F is C2 80 - C2 9F.
    if (charset == Charset::utf8 && b == 0xC2 && i + 1 < bytes.size() &&
        static_cast<unsigned char>(bytes[i + 1]) <= 0x9F)
      return true;
  }
  return false;
}

TEST(CallerText, NoControlOfOneCallerReachesAnother) {
  struct Case {
    const char* what;
    Encoding sender;
    std::string typed;
    Charset recipient;
    std::string shown;
  } cases[] = {
      {"plain text", Encoding::Cp437, "hello there", Charset::cp437, "hello there"},
      {"C0 controls", Encoding::Cp437,
       "a\x01\x07"
       "b\x0c"
       "c\x1a"
       "d",
       Charset::cp437, "abcd"},
      {"C0 controls, UTF-8", Encoding::Utf8,
       "a\x01\x07"
       "b\x0c"
       "c",
       Charset::utf8, "abc"},
      {"CSI from the keyboard", Encoding::Cp437, "hi \x1b[2Jthere", Charset::cp437, "hi there"},
      {"OSC", Encoding::Utf8, "x\x1b]0;owned\x07y", Charset::utf8, "x0;ownedy"},
      // 8-bit C1 bytes typed on a code page 437 terminal are its letters;
      // another code page 437 terminal gets ASCII, a UTF-8 one the letters.
      {"C1 CSI to cp437", Encoding::Cp437,
       "a\x9b"
       "2Jb",
       Charset::cp437, "ac2Jb"},
      {"C1 OSC to cp437", Encoding::Cp437,
       "a\x9d"
       "0;t\x07"
       "b",
       Charset::cp437, "aY0;tb"},
      {"C1 range to cp437", Encoding::Cp437, "\x80\x82\x90\x91\x92\x9e\x9f", Charset::cp437, "CeEaeAEPtf"},
      {"C1 CSI to UTF-8", Encoding::Cp437,
       "a\x9b"
       "b",
       Charset::utf8,
       "a\xc2\xa2"
       "b"},
      // UTF-8 that decodes to C1: CSI U+009B, OSC U+009D, NEL U+0085.
      {"UTF-8 C1 to cp437", Encoding::Utf8,
       "a\xc2\x9b"
       "2J\xc2\x9d"
       "b\xc2\x85",
       Charset::cp437, "a2Jb"},
      {"UTF-8 C1 to UTF-8", Encoding::Utf8,
       "a\xc2\x9b"
       "2Jb",
       Charset::utf8, "a2Jb"},
      // A UTF-8 sender's cent sign is code page 437 0x9B inside the host.
      {"cent to cp437", Encoding::Utf8, "5\xc2\xa2", Charset::cp437, "5c"},
      {"cent to UTF-8", Encoding::Utf8, "5\xc2\xa2", Charset::utf8, "5\xc2\xa2"},
      {"accents to cp437", Encoding::Utf8, "caf\xc3\xa9 \xc3\xa1", Charset::cp437, "cafe \xa0"},
      {"accents to UTF-8", Encoding::Utf8, "caf\xc3\xa9", Charset::utf8, "caf\xc3\xa9"},
      {"box drawing stays", Encoding::Cp437, "\xb3\xc4\xdb", Charset::cp437, "\xb3\xc4\xdb"},
      {"no-break space", Encoding::Utf8,
       "a\xc2\xa0"
       "b",
       Charset::cp437, "a b"},
      {"DEL takes back", Encoding::Cp437,
       "abc\x7f"
       "d",
       Charset::cp437, "abd"},
  };
  for (const Case& c : cases) {
    std::string shown = delivered(c.sender, c.typed, c.recipient);
    EXPECT_EQ(shown, c.shown) << c.what;
    EXPECT_FALSE(holds_a_control(shown, c.recipient)) << c.what;
  }
}

// Texts that come from elsewhere than the line editor (mail, a user-id read
// from the store) hold whatever bytes were stored; escape sequences go whole.
TEST(CallerText, EscapeSequencesAreRemovedWhole) {
  struct Case {
    std::string text;
    std::string cp437;  // for a code page 437 recipient
  } cases[] = {
      {"a\x1b[0;1;31mred\x1b[0m", "ared"},
      {"a\x1b[?25lb", "ab"},  // private parameters
      {"a\x1b[2;", "a"},      // cut off at the end
      {"a\x1b]0;title\x07"
       "b",
       "ab"},                                                    // OSC to BEL
      {"a\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\b", "alinkb"},  // OSC to ST
      {"a\x1bPq#0;2;0;0;0\x1b\\b", "ab"},                        // DCS
      {"a\x1b_apc\x1b\\b\x1b^pm\x07"
       "c",
       "abc"},  // APC, PM
      {"a\x1b]never ends", "a"},
      {"a\x1b(Bb\x1b#8"
       "c",
       "abc"},  // with intermediates
      {"a\x1b"
       "cb\x1b=d",
       "abd"},  // two-byte sequences
      {"a\x1b\x1b[Hb", "ab"},
      {"a\x1b\x9b"
       "b",
       "acb"},  // ESC before a letter: only ESC goes
      {"tab\there\r\nnul\0x"s, "tabherenulx"},
      {"\x1b", ""},
  };
  for (const Case& c : cases) {
    std::string out = text::text_for_other_caller(c.text, Charset::cp437);
    EXPECT_EQ(out, c.cp437) << testing::PrintToString(c.text);
    EXPECT_FALSE(holds_a_control(out, Charset::cp437)) << testing::PrintToString(c.text);
  }
}

}  // namespace
