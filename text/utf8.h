// utf8.h - the one UTF-8 decoder of the tree: strict, incremental, and
// the same answer wherever UTF-8 comes in (a caller's typing, the message
// file).
//
// Rejected, each as one invalid sequence: a byte that cannot start a
// character (0x80-0xBF alone, 0xC0, 0xC1, 0xF5-0xFF), overlong forms
// (E0 80-9F, F0 80-8F), surrogates (ED A0-BF), values above U+10FFFF
// (F4 90-BF), and a sequence cut short by a byte that does not continue it.
// The byte that cut it short is then decoded afresh, so "\xE2A" is one
// invalid sequence and then "A".
#pragma once

#include <cstdint>
#include <string_view>

namespace text {

class Utf8Decoder {
 public:
  struct Result {
    enum Kind { Pending, Char, Invalid } kind = Pending;
    char32_t c = 0;      // Char: the character
    bool again = false;  // the byte was not used: feed it once more
  };

  // One byte of the stream.
  Result feed(uint8_t byte);
  // The end of the input: a sequence begun and not finished is invalid.
  bool finish();  // true when one was pending (and so invalid)
  bool pending() const { return remaining_ > 0; }

 private:
  char32_t c_ = 0;
  int remaining_ = 0;
  uint8_t low_ = 0x80, high_ = 0xBF;  // the range of the next continuation byte
};

// Decodes text whole, calling on_char(char32_t) for each character and
// on_invalid() for each invalid sequence (a truncated one at the end too).
template <class OnChar, class OnInvalid>
void decode_utf8(std::string_view text, OnChar on_char, OnInvalid on_invalid) {
  Utf8Decoder decoder;
  for (char ch : text) {
    for (;;) {
      Utf8Decoder::Result r = decoder.feed(static_cast<uint8_t>(ch));
      if (r.kind == Utf8Decoder::Result::Char) on_char(r.c);
      if (r.kind == Utf8Decoder::Result::Invalid) on_invalid();
      if (!r.again) break;
    }
  }
  if (decoder.finish()) on_invalid();
}

}  // namespace text
