// board.h - drawing the current caller's layout: the whole board, and
// single places of it at their screen positions for ANSI callers.
// Everything appends to the pending output; only draw_board sends.
#pragma once

#include <cstdint>

// The whole layout of working_record, line by line or (ANSI) place by
// place; sends twice: after the heading and at the end.
void draw_board();
// The card in a column slot: whole when it is the top card, its first line
// when covered, nothing for an empty slot.
void draw_column_card(uint8_t column, uint8_t slot);
// The blank picture at a column slot, whatever the slot holds.
void erase_column_card(uint8_t column, uint8_t slot);
// A foundation (suit 0-3) or tower (0-3): its card whole, or the empty place.
void draw_foundation(uint8_t suit);
void draw_tower(uint8_t tower);
