// places.cpp - drawing single places of the board at their own screen
// positions for ANSI callers: a column's card, the wipe of a column's top
// card, a foundation, a tower. Each appends a cursor address and one
// picture of the message file; none sends.
#include "display/board.h"
#include "display/card_face.h"
#include "display/terminal.h"
#include "host/host.h"
#include "module/messages.h"
#include "module/state.h"

#include <cstdio>

namespace {

// The top places are addressed with row 0, which terminals take as row 1.
constexpr int TOP_ROW = 0;
constexpr int FOUNDATION_COLUMNS[SUIT_COUNT] = {5, 12, 61, 68};

int field_column(int field) { return 7 * field + 5; }

void send_cursor_address(int row, int column) {
  char row_text[12];
  char column_text[12];
  std::sprintf(row_text, "%d", row);
  std::sprintf(column_text, "%d", column);
  host_printf("\x1b[%s;%sH", row_text, column_text);
}

// The suit character of an ANSI picture: glyphs only when the terminal
// shows them and the caller chose them; the plain pictures always get the
// letter.
int picture_suit(uint8_t card) {
  return caller_has_graphics() && working_record->suit_glyphs != 0 ? suit_glyph(card) : suit_letter(card);
}

void show_whole_card(uint8_t card) {
  const char* colour = suit_colour(card);
  int rank = rank_char(card);
  int suit = picture_suit(card);
  host_print_message(caller_has_graphics() ? MSG_WHOLE_CARD_GRAPHICS : MSG_WHOLE_CARD_PLAIN, colour, rank, suit, colour,
                     rank, suit);
}

void show_covered_card(uint8_t card) {
  host_print_message(caller_has_graphics() ? MSG_COVERED_CARD_GRAPHICS : MSG_COVERED_CARD_PLAIN, suit_colour(card),
                     static_cast<int>(rank_char(card)), picture_suit(card));
}

// A foundation or tower: its card whole, or the outline of an empty place.
void draw_top_place(uint8_t card, int column) {
  send_cursor_address(TOP_ROW, column);
  if (card != NO_CARD) show_whole_card(card);
  else host_print_message(caller_has_graphics() ? MSG_EMPTY_PLACE_GRAPHICS : MSG_EMPTY_PLACE_PLAIN);
}

}  // namespace

void draw_column_card(uint8_t column, uint8_t slot) {
  if (column >= COLUMN_COUNT || slot >= COLUMN_SLOTS) return;
  uint8_t card = working_record->columns[column][slot];
  if (card == NO_CARD) return;
  send_cursor_address(slot + 6, field_column(column));
  if (slot == column_length(*working_record, column) - 1) show_whole_card(card);
  else show_covered_card(card);
}

void erase_column_card(uint8_t column, uint8_t slot) {
  if (column >= COLUMN_COUNT || slot >= COLUMN_SLOTS) return;
  send_cursor_address(slot + 6, field_column(column));
  host_print_message(MSG_BLANK);
}

void draw_foundation(uint8_t suit) {
  if (suit >= SUIT_COUNT) return;
  draw_top_place(working_record->foundations[suit], FOUNDATION_COLUMNS[suit]);
}

void draw_tower(uint8_t tower) {
  if (tower >= TOWER_COUNT) return;
  draw_top_place(working_record->towers[tower], field_column(tower + 3));
}
