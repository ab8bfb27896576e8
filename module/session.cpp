// session.cpp - the input routine: the caller's road through the module,
// kept in the session's substate word. On entry the caller's record is
// loaded or created; then the main menu, the payment question, play and
// the resign question take the caller's lines in turn.
#include "display/board.h"
#include "game/play.h"
#include "game/record.h"
#include "module/jackpot.h"
#include "module/menu.h"
#include "module/messages.h"
#include "module/state.h"
#include "standings/standings.h"

#include <cctype>
#include <cstdio>

namespace {

// The key of a line: the first character of its first word, in upper case;
// 0 for an empty line.
int line_key() {
  if (input_word_count <= 0 || input_words == nullptr || input_words[0] == nullptr) return 0;
  return toupper(static_cast<unsigned char>(input_words[0][0]));
}

void send() { host_send_output(current_channel); }

void set_substate(int16_t substate) { current_session->substate = substate; }

// The game's price as the payment messages show it.
const char* price_text() {
  static char text[16];
  std::snprintf(text, sizeof text, "%lu", static_cast<unsigned long>(module_config.game_price));
  return text;
}

int show_menu_prompt() {
  host_print_message(MSG_MENU_PROMPT);
  send();
  return 1;
}

int back_to_main_menu() {
  show_main_menu();
  send();
  set_substate(MAIN_MENU);
  return 1;
}

// Puts the caller's game on the board. Automatic play at the start may win
// a game that was left with automatic play off; the win has then dealt the
// next game, shown MSG_WON, given back the terminal setting and put the
// caller at the main menu, so play does not begin.
int begin_play(const char* notice = nullptr) {
  start_play_terminal();
  draw_board();
  // A notice for the caller goes below the board, in the message area
  // (from line 18), where the board drawn just now does not overwrite it.
  if (notice != nullptr) host_printf("\x1b[18;1H\x1b[K%s", notice);
  set_substate(PLAYING);
  if (working_record->auto_play) run_auto_play();
  if (current_session->substate != PLAYING) return show_menu_prompt();
  host_print_message(MSG_PLAY_PROMPT);
  send();
  return 1;
}

// ENTRY: the caller's stored record, or a new one with a fresh deal.
int enter_module() {
  if (!host_db_get(working_record, current_account->user_id, 1, DB_GET_EQUAL)) {
    create_player_record(current_account->user_id);
  }
  return back_to_main_menu();
}

// Key L: the winners report, as much of its beginning as the output holds.
int show_winners_report() {
  FILE* report = fopen("QUARNELL.TXT", "r");
  if (report == nullptr) {
    host_print_message(MSG_NO_WINNERS_REPORT);
    return show_menu_prompt();
  }
  host_clear_output();
  const size_t length = fread(host_text_buffer, 1, static_cast<size_t>(host_text_buffer_size - 1), report);
  // Every line end, LF or CR LF, becomes the single CR the host's output
  // takes as a line end.
  size_t out = 0;
  for (size_t in = 0; in < length; ++in) {
    const char c = host_text_buffer[in];
    if (c == '\r' && in + 1 < length && host_text_buffer[in + 1] == '\n') continue;
    host_text_buffer[out++] = c == '\n' ? '\r' : c;
  }
  host_text_buffer[out] = 0;
  send();
  fclose(report);
  return show_menu_prompt();
}

// Key Y: the caller's own wins and losses.
int show_statistics() {
  char wins[16];
  char losses[16];
  std::snprintf(wins, sizeof wins, "%lu", static_cast<unsigned long>(read_wins(*working_record)));
  std::snprintf(losses, sizeof losses, "%lu", static_cast<unsigned long>(read_losses(*working_record)));
  host_print_message(MSG_STATISTICS, wins, losses);
  return show_menu_prompt();
}

// Key P: resume the game, or ask for payment before a new one.
int start_or_resume_game() {
  if (!host_user_has_key(module_config.access_key)) {
    host_print_message(MSG_NO_ACCESS_KEY);
    send();
    return 1;
  }
  if (module_config.game_price != 0 && working_record->game_started == 0) {
    host_print_message(module_config.free_games ? MSG_PAY_QUESTION : MSG_PAY_QUESTION_NO_FREE, price_text());
    send();
    set_substate(PAY_QUESTION);
    return 1;
  }
  return begin_play();
}

int main_menu_input() {
  switch (line_key()) {
    case '?': return back_to_main_menu();
    case 'A':
      working_record->auto_play = working_record->auto_play ? 0 : 1;
      save_player_record();
      return back_to_main_menu();
    case 'C':
      working_record->suit_glyphs = working_record->suit_glyphs ? 0 : 1;
      save_player_record();
      return back_to_main_menu();
    case 'I':
      host_print_message(MSG_INSTRUCTIONS);
      send();
      return 1;
    case 'L': return show_winners_report();
    case 'P': return start_or_resume_game();
    case 'S':
      if (current_account->operator_flags & ACCOUNT_OPERATOR) show_player_list();
      return show_menu_prompt();
    case 'T':
      show_standings();
      host_print_message(MSG_AFTER_STANDINGS);
      send();
      return 1;
    case 'X':
      host_print_message(MSG_LEAVING_MODULE);
      send();
      return 0;
    case 'Y': return show_statistics();
    default: return show_menu_prompt();
  }
}

// Y charges the price and adds it to the jackpot record.
int pay_for_game() {
  const uint32_t price = module_config.game_price;
  if (!host_can_afford(price)) {
    host_print_message(MSG_CANNOT_PAY, price_text());
    send();
    set_substate(MAIN_MENU);
    return 1;
  }
  // The paid deal is saved with its charge and the jackpot's raise, in the
  // one commit the host makes of this call: a caller who paid is never
  // asked to pay for the same deal again. A game that cannot be saved is
  // not charged for.
  working_record->game_paid = 1;
  working_record->game_started = 1;
  if (!save_player_record()) {
    working_record->game_paid = 0;
    working_record->game_started = 0;
    return back_to_main_menu();
  }
  if (module_config.alternate_charge) {
    host_charge_credits_real(price, 1);
  } else {
    host_charge_credits(price, 1);
  }
  host_count_event(HOST_EVENT_GAME_STARTED);
  const char* notice = nullptr;
  if (find_jackpot_record()) {
    raise_jackpot(price);
    if (host_db_update(jackpot_record)) {
      host_show_jackpot(jackpot_record->jackpot_amount);
    } else {
      notice = "\nFailed to update jackpot record. Notify sysop!";
    }
  } else {
    notice = "\nJackpot record not found. Notify sysop!";
  }
  return begin_play(notice);
}

int pay_question_input() {
  switch (line_key()) {
    case 'Y': return pay_for_game();
    case 'N':
      if (!module_config.free_games) return back_to_main_menu();
      working_record->game_paid = 0;
      working_record->game_started = 1;
      host_count_event(HOST_EVENT_GAME_STARTED);
      return begin_play();
    case 'X': return back_to_main_menu();
    default:
      host_print_message(MSG_PAY_QUESTION, price_text());
      send();
      return 1;
  }
}

// The board again after the help text or a declined resignation; the
// terminal setting is still the one play forced.
int back_to_board() {
  draw_board();
  host_print_message(MSG_PLAY_PROMPT);
  send();
  set_substate(PLAYING);
  return 1;
}

// Y gives the game up: counted as a loss when it counts, and the next game
// is dealt at once.
int resign_game() {
  finish_game(0);
  end_play_terminal();
  host_print_message(MSG_RESIGNED);
  send();
  set_substate(MAIN_MENU);
  return 1;
}

int resign_question_input() {
  switch (line_key()) {
    case 'Y': return resign_game();
    case 'N':
    case 'X': return back_to_board();
    default:
      host_print_message(MSG_RESIGN_AGAIN);
      send();
      return 1;
  }
}

}  // namespace

int module_input() {
  host_msg_select(message_file);
  host_db_select(data_file);
  working_record = static_cast<PlayerRecord*>(host_channel_block(working_records, current_channel));
  switch (current_session->substate) {
    case ENTRY: return enter_module();
    case MAIN_MENU: return main_menu_input();
    case HELP_SHOWN: return back_to_board();
    case PAY_QUESTION: return pay_question_input();
    case PLAYING: handle_play_input(); return 1;
    case RESIGN_QUESTION: return resign_question_input();
    default:
      host_printf("\nUmmmmm...how the heck did you get here???\n");
      send();
      return 1;
  }
}
