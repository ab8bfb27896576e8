// menu.h - the main-menu display and the switch of the caller's terminal
// setting while a game is on the board.
#pragma once

// Messages 31 (jackpot text, suit symbols, automatic-play word) and 32;
// appends, does not send.
void show_main_menu();
// Keeps the caller's terminal setting and forces 2 for play.
void start_play_terminal();
// Puts the caller's own terminal setting back.
void end_play_terminal();
// jackpot_amount as "%-13lu", or "None         " for 0 (a static buffer).
const char* jackpot_text();
// The four suit characters the caller sees: "SHCD", or the code page 437
// glyphs when the record's suit_glyphs is set.
const char* suit_symbol_text();
// "ON " or "OFF" for the record's auto_play.
const char* auto_play_word();
