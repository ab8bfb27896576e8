// commands.cpp - the play commands typed while a game is on the board:
// reading the line, taking the undo copy before a move, the prompt.
#include "display/board.h"
#include "game/moves.h"
#include "game/play.h"
#include "host/host.h"
#include "module/menu.h"
#include "module/messages.h"
#include "module/state.h"

#include <cctype>
#include <cstring>

namespace {

constexpr PileRef NOT_GIVEN{' ', ' '};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The source a first word names: a column digit, or T with a tower digit
// ('0': any tower when the T is followed by anything else).
PileRef read_source(const char* word) {
  if (is_digit(word[0])) return PileRef{'C', word[0]};
  if (std::toupper(static_cast<unsigned char>(word[0])) == 'T')
    return PileRef{'T', word[1] >= '1' && word[1] <= '4' ? word[1] : '0'};
  return NOT_GIVEN;
}

// The destination a second word names: a column digit, T (the lowest empty
// tower, whatever follows) or A (the card's foundation).
PileRef read_destination(const char* word) {
  if (is_digit(word[0])) return PileRef{'C', word[0]};
  switch (std::toupper(static_cast<unsigned char>(word[0]))) {
    case 'T': return PileRef{'T', '0'};
    case 'A': return PileRef{'A', '0'};
    default: return NOT_GIVEN;
  }
}

// The layout as it is now becomes what the next Undo may restore.
void take_undo_copy() {
  copy_to_undo();
  working_record->undo_valid = 0;
}

// A line that is none of the other commands: a move from the first word's
// place to the second word's, followed by automatic play when it is on.
void play_move() {
  PileRef from = read_source(input_words[0]);
  PileRef to = input_word_count >= 2 ? read_destination(input_words[1]) : NOT_GIVEN;
  if (input_word_count < 2 || from.kind == ' ' || to.kind == ' ') {
    host_print_message(MSG_MOVE_NOT_READ);
    return;
  }
  take_undo_copy();
  int won = move_card(from, to, 0);
  if (working_record->auto_play != 0 && !won) run_auto_play();
}

bool is_help_word(const char* word) {
  return word[0] == '?' || std::strcmp(word, "HELP") == 0 || std::strcmp(word, "help") == 0;
}

// X: the game is saved and the caller goes back to the main menu.
void leave_play() {
  save_player_record();
  end_play_terminal();
  host_print_message(MSG_LEAVING_GAME);
  show_main_menu();
  host_send_output(current_channel);
  current_session->substate = MAIN_MENU;
}

// Q: the question whether to resign; the session's input routine takes
// the answer.
void ask_resign() {
  host_print_message(MSG_RESIGN_QUESTION);
  host_send_output(current_channel);
  current_session->substate = RESIGN_QUESTION;
}

// ? or HELP: the help text; the next line draws the board again.
void show_help() {
  host_print_message(MSG_PLAY_HELP);
  host_send_output(current_channel);
  current_session->substate = HELP_SHOWN;
}

}  // namespace

// Reads one line typed in PLAYING and carries out its command, recognised
// by the first character of the first word. Leaves the substate PLAYING
// except for X and a win (MAIN_MENU), Q (RESIGN_QUESTION) and help
// (HELP_SHOWN).
void handle_play_input() {
  if (input_word_count == 0) {
    host_print_message(MSG_BEFORE_COMMAND);
    host_print_message(MSG_PLAY_PROMPT);
    host_send_output(current_channel);
    return;
  }
  host_print_message(MSG_BEFORE_COMMAND);
  host_send_output(current_channel);

  const char* word = input_words[0];
  int key = std::toupper(static_cast<unsigned char>(word[0]));
  if (key == 'X') return leave_play();
  if (key == 'Q') return ask_resign();
  if (key == 'A') run_auto_play();
  else if (is_help_word(word)) return show_help();
  else if (key == 'R') draw_board();
  else if (key == 'U') undo_move();
  else play_move();
  host_print_message(MSG_PLAY_PROMPT);
  host_send_output(current_channel);
}
