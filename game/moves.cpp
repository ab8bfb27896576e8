// moves.cpp - one move: its source and destination, the rules, carrying it
// out in working_record with the screen updates, and the win.
#include "game/moves.h"

#include "display/board.h"
#include "display/terminal.h"
#include "game/play.h"
#include "host/host.h"
#include "module/menu.h"
#include "module/messages.h"
#include "module/state.h"

namespace {

// Column index of a typed digit, -1 for anything else.
int column_of(char digit) {
  if (digit == '0') return 9;
  if (digit >= '1' && digit <= '9') return digit - '1';
  return -1;
}

// Tower index of '1'..'4', -1 for anything else.
int tower_of(char digit) { return digit >= '1' && digit <= '4' ? digit - '1' : -1; }

int lowest_empty_tower() {
  for (int t = 0; t < TOWER_COUNT; ++t)
    if (working_record->towers[t] == NO_CARD) return t;
  return -1;
}

// The rule for a tower card onto a column: a king into an empty column, any
// other card onto its next higher card of the same suit.
bool tower_card_fits_column(uint8_t card, int column) {
  if (!card_valid(card)) return false;
  if (column_length(*working_record, column) == 0) return card_is_king(card);
  return !card_is_king(card) && top_card(column) == card + 1;
}

// The any-tower source: the first tower, T1 first, whose card may go to
// the foundations (destination_column -1) or to the column. -1 when none may.
int first_fitting_tower(int destination_column) {
  for (int t = 0; t < TOWER_COUNT; ++t) {
    uint8_t card = working_record->towers[t];
    if (card == NO_CARD) continue;
    if (destination_column < 0 ? fits_foundation(card) : tower_card_fits_column(card, destination_column)) return t;
  }
  return -1;
}

// The refusal message of the rules, 0 when the move may be made. The
// source is a column when source_column >= 0, else a tower; column is the
// destination column when destination_kind is 'C'.
int rule_refusal(uint8_t card, int source_column, char destination_kind, int column, int destination_tower) {
  if (destination_kind == 'A') return fits_foundation(card) ? 0 : MSG_DOES_NOT_FIT;
  if (destination_kind == 'T') {
    if (source_column < 0) return MSG_MOVE_NOT_READ;  // a tower card never goes to a tower
    return destination_tower >= 0 ? 0 : MSG_TOWERS_FULL;
  }
  bool empty = column_length(*working_record, column) == 0;
  if (source_column < 0) {
    if (tower_card_fits_column(card, column)) return 0;
    return empty ? MSG_KING_ONLY : MSG_DOES_NOT_FIT;
  }
  if (!card_valid(card)) return MSG_DOES_NOT_FIT;
  if (card_is_king(card)) return empty ? 0 : MSG_KING_ONLY;
  if (!empty && top_card(column) == card + 1) return 0;
  return MSG_DOES_NOT_FIT;
}

// The card leaves its column (its slot wiped, the new top card drawn
// whole) or its tower; sets last_move_from.
void take_card(int source_column, int source_tower, bool ansi) {
  PlayerRecord& r = *working_record;
  if (source_column < 0) {
    r.last_move_from = PileRef{'T', static_cast<char>('1' + source_tower)};
    r.towers[source_tower] = NO_CARD;
    if (ansi) draw_tower(static_cast<uint8_t>(source_tower));
    return;
  }
  int height = column_length(r, source_column);
  r.last_move_from = PileRef{'C', column_digit(source_column)};
  if (ansi) erase_column_card(static_cast<uint8_t>(source_column), static_cast<uint8_t>(height - 1));
  r.columns[source_column][height - 1] = NO_CARD;
  r.column_lengths[source_column] = static_cast<uint8_t>(height - 1);
  if (ansi && height - 1 > 0) draw_column_card(static_cast<uint8_t>(source_column), static_cast<uint8_t>(height - 2));
}

// The card goes onto the destination, which is drawn: in place for ANSI
// callers, as the whole board otherwise; sets last_move_to.
void put_card(uint8_t card, char kind, int column, int tower, bool ansi) {
  PlayerRecord& r = *working_record;
  if (kind == 'C') {
    int height = column_length(r, column) + 1;
    r.last_move_to = PileRef{'C', column_digit(column)};
    r.column_lengths[column] = static_cast<uint8_t>(height);
    r.columns[column][height - 1] = card;
    if (ansi) draw_column_card(static_cast<uint8_t>(column), static_cast<uint8_t>(height - 1));
  } else if (kind == 'T') {
    r.last_move_to = PileRef{'T', static_cast<char>('1' + tower)};
    r.towers[tower] = card;
    if (ansi) draw_tower(static_cast<uint8_t>(tower));
  } else {
    int suit = card_suit(card);
    r.last_move_to = PileRef{'A', '0'};
    r.foundations[suit] = card;
    if (ansi) draw_foundation(static_cast<uint8_t>(suit));
  }
  if (!ansi) draw_board();
}

bool all_kings_up() {
  for (int s = 0; s < SUIT_COUNT; ++s)
    if (!card_is_king(working_record->foundations[s])) return false;
  return true;
}

// The game is won: counted, the next game laid out and saved; the caller
// is told and goes back to the menu.
void finish_won_game() {
  finish_game(1);
  host_print_message(MSG_WON);
  host_send_output(current_channel);
  end_play_terminal();
  current_session->substate = MAIN_MENU;
}

}  // namespace

uint8_t top_card(int column) {
  int n = column_length(*working_record, column);
  return n == 0 ? NO_CARD : working_record->columns[column][n - 1];
}

bool fits_foundation(uint8_t card) {
  if (!card_valid(card)) return false;
  return card_is_ace(card) || card == working_record->foundations[card_suit(card)] + 1;
}

MoveOutcome carry_move(PileRef& from, PileRef to, int undo_mode) {
  PlayerRecord& r = *working_record;
  auto refuse = [](int message) {
    host_print_message(message);
    return MoveOutcome::refused;
  };

  // Both ends must name a place. Typed moves always do; the ends of the
  // last move that Undo passes come from the record and may hold anything.
  int destination_column = -1;
  if (to.kind == 'C') {
    destination_column = column_of(to.index);
    if (destination_column < 0) return refuse(MSG_MOVE_NOT_READ);
  } else if (to.kind != 'T' && to.kind != 'A') {
    return refuse(MSG_MOVE_NOT_READ);
  }

  // Step 1: the source and its card.
  int source_column = -1;
  int source_tower = -1;
  if (from.kind == 'T' && from.index == '0') {
    if (to.kind == 'T') return refuse(MSG_MOVE_NOT_READ);
    source_tower = first_fitting_tower(destination_column);
    if (source_tower < 0) return refuse(MSG_NO_TOWER_FITS);
    from.index = static_cast<char>('1' + source_tower);
  } else if (from.kind == 'C') {
    source_column = column_of(from.index);
    if (source_column < 0) return refuse(MSG_MOVE_NOT_READ);
    if (column_length(r, source_column) == 0) return refuse(MSG_COLUMN_EMPTY);
  } else if (from.kind == 'T') {
    source_tower = tower_of(from.index);
    if (source_tower < 0) return refuse(MSG_MOVE_NOT_READ);
    if (r.towers[source_tower] == NO_CARD) return refuse(to.kind == 'T' ? MSG_MOVE_NOT_READ : MSG_DOES_NOT_FIT);
  } else {
    return refuse(MSG_MOVE_NOT_READ);
  }
  uint8_t card = source_column >= 0 ? top_card(source_column) : r.towers[source_tower];

  // Step 2: the destination tower, the lowest empty one.
  int destination_tower = to.kind == 'T' ? lowest_empty_tower() : -1;

  // Step 3: the rules, then what no move may do in either mode: a card the
  // deck does not know has no foundation, and a column holds 15 cards at most.
  if (undo_mode == 0) {
    int refusal = rule_refusal(card, source_column, to.kind, destination_column, destination_tower);
    if (refusal != 0) return refuse(refusal);
  }
  if (to.kind == 'T' && destination_tower < 0) return refuse(MSG_TOWERS_FULL);
  if (to.kind == 'A' && !card_valid(card)) return refuse(MSG_DOES_NOT_FIT);
  if (to.kind == 'C' && column_length(r, destination_column) >= COLUMN_SLOTS) return refuse(MSG_COLUMN_FULL);

  // Step 4: the source first, then the destination.
  bool ansi = caller_has_ansi();
  take_card(source_column, source_tower, ansi);
  put_card(card, to.kind, destination_column, destination_tower, ansi);

  // Step 5: the win, once a card went onto a foundation.
  if (to.kind != 'A' || !all_kings_up()) return MoveOutcome::made;
  finish_won_game();
  return MoveOutcome::won;
}

int move_card(PileRef& from, PileRef to, int undo_mode) {
  return carry_move(from, to, undo_mode) == MoveOutcome::won ? 1 : 0;
}
