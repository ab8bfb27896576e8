// card_face.h - the characters and colour a card byte is drawn with.
//
// A record read from the data file may hold any byte where a card belongs:
// a byte outside the deck is drawn as the unknown card "??" and never
// indexes a table.
#pragma once

#include "game/record.h"

inline constexpr char UNKNOWN_CHAR = '?';
inline constexpr const char* UNKNOWN_COLOUR = "\x1b[35m";

inline char rank_char(uint8_t card) { return card_valid(card) ? RANK_CHARS[card_rank(card)] : UNKNOWN_CHAR; }
inline char suit_letter(uint8_t card) { return card_valid(card) ? SUIT_LETTERS[card_suit(card)] : UNKNOWN_CHAR; }
inline char suit_glyph(uint8_t card) { return card_valid(card) ? SUIT_GLYPHS[card_suit(card)] : UNKNOWN_CHAR; }
inline const char* suit_colour(uint8_t card) {
  return card_valid(card) ? SUIT_COLOURS[card_suit(card)] : UNKNOWN_COLOUR;
}
