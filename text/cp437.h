// cp437.h - code page 437, the character set callers' terminals are sent,
// and its mapping to and from Unicode.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace text {

// The character a code page 437 byte shows. Bytes 0x01-0x1F and 0x7F are
// their glyphs (0x03 is the heart, 0x06 the spade); 0x00 maps to U+0000.
char32_t cp437_to_unicode(uint8_t byte);

// The code page 437 byte of a character, if it has one. Characters below
// U+0020 map to themselves (controls pass through), as does U+007F.
std::optional<uint8_t> unicode_to_cp437(char32_t c);

// UTF-8 text of code page 437 bytes, as a UTF-8 terminal should see them.
// The terminal controls NUL, BEL, BS, TAB, LF, VT, FF, CR and ESC stay
// controls; the other bytes below 0x20 become their glyphs.
std::string cp437_to_utf8(std::string_view bytes);

// Appends the UTF-8 form of a character.
void append_utf8(std::string& out, char32_t c);

}  // namespace text
