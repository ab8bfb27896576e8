// play.h - the play commands: reading a move, the move rules, the win,
// undo and automatic play. All act on working_record.
#pragma once

#include "game/record.h"

// Handles one line typed while the substate is PLAYING.
void handle_play_input();
// Checks (undo_mode 0: the rules; 1: only what no move may do) and carries
// out a move, drawing what it changed; a refused move shows its message and
// changes nothing. from may be rewritten when it names any tower. Returns 1
// when the move won the game (the win is then counted, dealt, saved and
// shown, and the caller is back at the main menu).
int move_card(PileRef& from, PileRef to, int undo_mode);
// The play command U.
void undo_move();
// Carries every fitting card to the foundations, towers first.
void run_auto_play();
