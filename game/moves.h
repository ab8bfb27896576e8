// moves.h - what the play commands share inside game/: the outcome of one
// move, the foundation rule and the naming of columns.
#pragma once

#include "game/record.h"

enum class MoveOutcome { refused, made, won };

// move_card with its full outcome: automatic play must know whether a card
// actually moved.
MoveOutcome carry_move(PileRef& from, PileRef to, int undo_mode);

// Whether the card may go onto its suit's foundation of working_record: an
// ace, or the card after the foundation's top card. A byte outside the deck
// fits no foundation.
bool fits_foundation(uint8_t card);

// The top card of a column of working_record; NO_CARD when it is empty.
uint8_t top_card(int column);

// The digit a caller types for a column index ('0' is the tenth column).
inline char column_digit(int column) { return column == 9 ? '0' : static_cast<char>('1' + column); }
