// menu.cpp - the main menu's display and the terminal setting forced while
// a game is on the board.
#include "module/menu.h"

#include "module/messages.h"
#include "module/state.h"

#include <cstdio>

namespace {
// The account's terminal setting while a game is on the board.
constexpr uint8_t PLAY_TERMINAL_SETTING = 2;
}  // namespace

const char* jackpot_text() {
  static char text[16];
  const uint32_t amount = jackpot_record->jackpot_amount;
  if (amount == 0) return "None         ";
  std::snprintf(text, sizeof text, "%-13lu", static_cast<unsigned long>(amount));
  return text;
}

const char* suit_symbol_text() { return working_record->suit_glyphs ? SUIT_GLYPHS : SUIT_LETTERS; }

const char* auto_play_word() { return working_record->auto_play ? "ON " : "OFF"; }

void show_main_menu() {
  host_print_message(MSG_MAIN_MENU, jackpot_text(), suit_symbol_text(), auto_play_word());
  host_print_message(MSG_MENU_PROMPT);
}

void start_play_terminal() {
  saved_terminal_setting[current_channel] = current_account->terminal_setting;
  current_account->terminal_setting = PLAY_TERMINAL_SETTING;
  host_apply_user_settings();
}

void end_play_terminal() {
  current_account->terminal_setting = saved_terminal_setting[current_channel];
  host_apply_user_settings();
}
