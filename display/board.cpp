// board.cpp - the whole layout of the current caller's game: printed line
// by line for callers without ANSI, or place by place for ANSI callers.
#include "display/board.h"
#include "display/card_face.h"
#include "display/terminal.h"
#include "host/host.h"
#include "module/messages.h"
#include "module/state.h"

#include <cstdio>

namespace {

constexpr const char* HEADING = "       1      2      3      4      5      6      7      8      9      0";
constexpr const char* NOTHING = "       ";

// The line-mode pieces, each one field (seven characters) wide; the two
// %c of a card edge take the rank and then the suit character.
struct LinePieces {
  const char* card_top;
  const char* card_bottom;
  const char* empty_top;
  const char* empty_bottom;
  const char* sides;
  const char* top_area_sides;  // the side line of the whole top area
};

// clang-format off: one piece, case or line a row
constexpr LinePieces GRAPHIC_PIECES = {
    "\xDA%c%c\xC4\xC4\xBF ",
    "\xC0\xC4\xC4%c%c\xD9 ",
    "\xDA\xC4\xC4\xC4\xC4\xBF ",
    "\xC0\xC4\xC4\xC4\xC4\xD9 ",
    "\xB3    \xB3 ",
    "\n    \xB3    \xB3 \xB3    \xB3        \xB3    \xB3 \xB3    \xB3 \xB3    \xB3 \xB3    \xB3        "
    "\xB3    \xB3 \xB3    \xB3",
};

constexpr LinePieces PLAIN_PIECES = {
    "+%c%c--+ ", "+--%c%c+ ", "+----+ ",
    "+----+ ",   "|    | ",   "\n    |    | |    |        |    | |    | |    | |    |        |    | |    |",
};
// clang-format on

// A line of the picture is built here and appended at once: four blanks
// and ten fields of seven characters.
constexpr int LINE_SIZE = 4 + 10 * 7 + 1;

struct Line {
  char text[LINE_SIZE];
  int length = 0;
};

void add_field(Line& line, const char* piece) {
  for (const char* p = piece; *p != '\0' && line.length < LINE_SIZE - 1; ++p) line.text[line.length++] = *p;
}

void add_card_edge(Line& line, const char* edge, uint8_t card, bool graphics) {
  char field[8];
  std::snprintf(field, sizeof field, edge, rank_char(card), graphics ? suit_glyph(card) : suit_letter(card));
  add_field(line, field);
}

void add_place_edge(Line& line, const LinePieces& pieces, uint8_t card, bool top, bool graphics) {
  if (card == NO_CARD) add_field(line, top ? pieces.empty_top : pieces.empty_bottom);
  else add_card_edge(line, top ? pieces.card_top : pieces.card_bottom, card, graphics);
}

// The top area's edge line: foundations S and H, the four towers, then
// foundations C and D, with a field of blanks between the groups.
void print_top_edges(const LinePieces& pieces, bool top, bool graphics) {
  const PlayerRecord& r = *working_record;
  Line line;
  add_field(line, "    ");
  add_place_edge(line, pieces, r.foundations[0], top, graphics);
  add_place_edge(line, pieces, r.foundations[1], top, graphics);
  add_field(line, NOTHING);
  for (int t = 0; t < TOWER_COUNT; ++t) add_place_edge(line, pieces, r.towers[t], top, graphics);
  add_field(line, NOTHING);
  add_place_edge(line, pieces, r.foundations[2], top, graphics);
  add_place_edge(line, pieces, r.foundations[3], top, graphics);
  line.text[line.length] = '\0';
  host_printf("\n%s", line.text);
}

// Line r of the columns: each card as its top edge, one line lower than
// the card before; below the top card its two side lines and bottom edge,
// as far as the fifteen lines reach.
void print_column_line(const LinePieces& pieces, int r, bool graphics) {
  const PlayerRecord& record = *working_record;
  Line line;
  add_field(line, "    ");
  for (int c = 0; c < COLUMN_COUNT; ++c) {
    int n = column_length(record, c);
    uint8_t card = record.columns[c][r];
    if (card != NO_CARD) add_card_edge(line, pieces.card_top, card, graphics);
    else if (n == 0) add_field(line, NOTHING);
    else if (r == n || r == n + 1) add_field(line, pieces.sides);
    else if (r == n + 2) add_card_edge(line, pieces.card_bottom, record.columns[c][n - 1], graphics);
    else add_field(line, NOTHING);
  }
  line.text[line.length] = '\0';
  host_printf("\n%s", line.text);
}

void draw_lines() {
  bool graphics = caller_has_graphics();
  const LinePieces& pieces = graphics ? GRAPHIC_PIECES : PLAIN_PIECES;
  print_top_edges(pieces, true, graphics);
  host_printf("%s", pieces.top_area_sides);
  host_printf("%s", pieces.top_area_sides);
  print_top_edges(pieces, false, graphics);
  host_printf("\n%s", HEADING);
  host_send_output(current_channel);
  host_printf("\n");
  for (int r = 0; r < COLUMN_SLOTS; ++r) print_column_line(pieces, r, graphics);
  host_printf("\n");
  host_send_output(current_channel);
}

void draw_places() {
  host_print_message(MSG_PREPARE_SCREEN);
  host_printf("\x1b[0m\x1b[5;1H%s", HEADING);
  host_send_output(current_channel);
  for (uint8_t i = 0; i < SUIT_COUNT; ++i) {
    draw_foundation(i);
    draw_tower(i);
  }
  for (uint8_t c = 0; c < COLUMN_COUNT; ++c)
    for (uint8_t r = 0; r < COLUMN_SLOTS; ++r) draw_column_card(c, r);
  host_printf("\x1b[0m");
  host_send_output(current_channel);
}

}  // namespace

void draw_board() {
  if (caller_has_ansi()) draw_places();
  else draw_lines();
}
