// utf8.cpp - the strict UTF-8 decoder.
#include "text/utf8.h"

namespace text {

// Decodes UTF-8 incrementally: a lead byte sets how many continuation bytes remain and the range
// of the first, and each accepted one shifts six bits into c_. finish ends the input and readies
// the decoder for reuse.
Utf8Decoder::Result Utf8Decoder::feed(uint8_t byte) {
  if (remaining_ > 0) {
    if (byte < low_ || byte > high_) {
      // With the count cleared, the refused byte is judged as a first byte when fed again, so it
      // is handed back once at most.
      remaining_ = 0;
      return {Result::Invalid, 0, true};
    }
    c_ = c_ << 6 | (byte & 0x3F);
    low_ = 0x80;
    high_ = 0xBF;
    if (--remaining_ > 0) return {};
    return {Result::Char, c_, false};
  }
  if (byte < 0x80) return {Result::Char, byte, false};
  low_ = 0x80;
  high_ = 0xBF;
  if (byte >= 0xC2 && byte <= 0xDF) {
    c_ = byte & 0x1F;
    remaining_ = 1;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    c_ = byte & 0x0F;
    remaining_ = 2;
    if (byte == 0xE0) low_ = 0xA0;   // below: overlong
    if (byte == 0xED) high_ = 0x9F;  // above: surrogates
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    c_ = byte & 0x07;
    remaining_ = 3;
    if (byte == 0xF0) low_ = 0x90;   // below: overlong
    if (byte == 0xF4) high_ = 0x8F;  // above: beyond U+10FFFF
  } else {
    return {Result::Invalid, 0, false};
  }
  return {};
}

bool Utf8Decoder::finish() {
  bool was = remaining_ > 0;
  remaining_ = 0;
  return was;
}

}  // namespace text
