// layout.h - a short text notation for a game layout, for test fixtures
// and failure messages, and the moves a layout allows.
//
//   "C1:KS,QS C0:5H T2:9H F:3S,KD"
//
// C<digit>: a column, its cards from the bottom (slot 0) to the top; the
// digit is the one callers type (0 is the tenth column). T<1-4>: a tower.
// F: cards put on the foundations, each on its suit's. A card is its rank
// (A 2-9 T J Q K) and suit (S H C D). Places not named are empty.
#pragma once

#include "game/record.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// The card byte of "QS", "TH" ...; throws std::invalid_argument otherwise.
uint8_t card_byte(std::string_view text);
// "QS" for a card byte, "??" for a byte outside the deck.
std::string card_name(uint8_t card);

// Empties the layout of record (columns, lengths, towers, foundations) and
// lays out the notation. The undo copy and every other field stay.
void set_layout(PlayerRecord& record, std::string_view notation);
// The notation of record's layout (places that hold cards only).
std::string layout_text(const PlayerRecord& record);

// Every move command the rules allow in record's layout, as a caller
// types it ("3 7", "3 T", "T2 A", "T 5" ...).
std::vector<std::string> legal_moves(const PlayerRecord& record);

// Empty when a layout (columns, towers, foundations) holds each card of
// the deck once, every column its cards below its length and none above;
// otherwise what is wrong. For a record's layout and its undo copy alike.
std::string layout_fault(const uint8_t (&columns)[COLUMN_COUNT][COLUMN_SLOTS], const uint8_t (&lengths)[COLUMN_COUNT],
                         const uint8_t (&towers)[TOWER_COUNT], const uint8_t (&foundations)[SUIT_COUNT]);

}  // namespace tv
