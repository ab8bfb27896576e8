// autoplay.cpp - Undo, and automatic play: every fitting card carried to
// the foundations, towers first.
#include "display/board.h"
#include "game/moves.h"
#include "game/play.h"
#include "host/host.h"
#include "module/messages.h"
#include "module/state.h"

namespace {

constexpr PileRef FOUNDATIONS{'A', '0'};

// One automatic move to the foundations. Only a move after which the game
// goes on sets undo_valid: a winning move has already dealt the next game,
// whose undo_valid stays 0 like that of any new deal.
enum class Step { none, moved, won };
Step carry_up(PileRef from) {
  MoveOutcome outcome = carry_move(from, FOUNDATIONS, 0);
  if (outcome == MoveOutcome::won) return Step::won;
  if (outcome == MoveOutcome::refused) return Step::none;
  working_record->undo_valid = 1;
  return Step::moved;
}

}  // namespace

// The play command U. Restores the undo copy when automatic play moved
// cards since it was taken; otherwise reverses the last single move
// without the rules (it then records itself as the last move).
void undo_move() {
  PlayerRecord& r = *working_record;
  if (r.undo_valid != 0) {
    copy_from_undo();
    r.undo_valid = 0;
    r.last_move_to.kind = 'X';
    draw_board();
    return;
  }
  // Copies: move_card rewrites both ends of the last move as it goes.
  PileRef last_to = r.last_move_to;
  PileRef last_from = r.last_move_from;
  if (last_to.kind == 'X') host_print_message(MSG_NOTHING_TO_UNDO);
  else if (last_to.kind == 'A') host_print_message(MSG_FOUNDATION_KEEPS);
  else move_card(last_to, last_from, 1);
}

// Tower passes until a pass moves nothing, then one column pass (each
// column looked at once, so a card a move uncovers waits for the next
// pass); again from the towers while the column pass moved a card. Sets
// undo_valid with every automatic move of a game that goes on.
void run_auto_play() {
  for (;;) {
    bool tower_moved;
    do {
      tower_moved = false;
      for (int t = 0; t < TOWER_COUNT; ++t) {
        if (!fits_foundation(working_record->towers[t])) continue;
        Step step = carry_up(PileRef{'T', static_cast<char>('1' + t)});
        if (step == Step::won) return;
        if (step == Step::moved) tower_moved = true;
      }
    } while (tower_moved);

    bool column_moved = false;
    for (int c = 0; c < COLUMN_COUNT; ++c) {
      if (!fits_foundation(top_card(c))) continue;
      Step step = carry_up(PileRef{'C', column_digit(c)});
      if (step == Step::won) return;
      if (step == Step::moved) column_moved = true;
    }
    if (!column_moved) return;
  }
}
