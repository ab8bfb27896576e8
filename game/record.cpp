// record.cpp - the player record's operations: saving the working record,
// counting and finishing a game, reading the counts, creating a new player
// and the undo copy.
#include "game/record.h"

#include "module/state.h"

#include <cstring>

namespace {

constexpr int COUNT_DIGITS = 10;

// The layout (columns, foundations, towers, column_lengths) and its undo
// copy stand in the record alike: the same four fields in the same order,
// one after the other, so the undo copy is one block copy either way.
constexpr size_t LAYOUT_START = offsetof(PlayerRecord, columns);
constexpr size_t UNDO_START = offsetof(PlayerRecord, undo_columns);
constexpr size_t LAYOUT_BYTES =
    offsetof(PlayerRecord, column_lengths) + sizeof(PlayerRecord::column_lengths) - LAYOUT_START;
static_assert(offsetof(PlayerRecord, undo_foundations) - UNDO_START ==
              offsetof(PlayerRecord, foundations) - LAYOUT_START);
static_assert(offsetof(PlayerRecord, undo_towers) - UNDO_START == offsetof(PlayerRecord, towers) - LAYOUT_START);
static_assert(offsetof(PlayerRecord, undo_column_lengths) - UNDO_START ==
              offsetof(PlayerRecord, column_lengths) - LAYOUT_START);
static_assert(offsetof(PlayerRecord, undo_valid) - UNDO_START == LAYOUT_BYTES);

// A count digit's value; any other byte of a damaged record counts as 0.
uint32_t digit_value(char c) { return c >= '0' && c <= '9' ? static_cast<uint32_t>(c - '0') : 0; }

}  // namespace

int save_player_record() {
  // The lookup only positions the data file on the stored record.
  const int found = host_db_get(scan_record, current_account->user_id, 1, DB_GET_EQUAL);
  const int saved = found ? host_db_update(working_record) : host_db_insert(working_record);
  if (!saved) host_printf("\nRecord update error, notify sysop");
  return saved;
}

// Wins count up in wins_digits; losses count up by counting the nines'
// complement down. Either wraps to zero (all '0', or all '9') after
// 9999999999.
void record_result(int won) {
  if (won) {
    char* digits = working_record->wins_digits;
    for (int i = COUNT_DIGITS - 1; i >= 0; --i) {
      if (digits[i] != '9') {
        ++digits[i];
        return;
      }
      digits[i] = '0';
    }
  } else {
    char* digits = working_record->losses_complement;
    for (int i = COUNT_DIGITS - 1; i >= 0; --i) {
      if (digits[i] != '0') {
        --digits[i];
        return;
      }
      digits[i] = '9';
    }
  }
}

uint32_t read_wins(const PlayerRecord& record) {
  uint32_t wins = 0;
  for (int i = 0; i < COUNT_DIGITS; ++i) wins = wins * 10 + digit_value(record.wins_digits[i]);
  return wins;
}

uint32_t read_losses(const PlayerRecord& record) {
  uint32_t losses = 0;
  for (int i = 0; i < COUNT_DIGITS; ++i) {
    const char c = record.losses_complement[i];
    losses = losses * 10 + (c >= '0' && c <= '9' ? static_cast<uint32_t>('9' - c) : 0);
  }
  return losses;
}

void create_player_record(const char* user_id) {
  host_fill(working_record, RECORD_LENGTH, 0);
  host_copy_limited(working_record->user_id, user_id, sizeof working_record->user_id);
  working_record->auto_play = 1;
  start_new_game();
  std::memset(working_record->wins_digits, '0', COUNT_DIGITS);
  std::memset(working_record->losses_complement, '9', COUNT_DIGITS);
  host_db_insert(working_record);
}

void start_new_game() {
  PlayerRecord& r = *working_record;
  r.game_started = 0;
  r.game_paid = 0;
  r.undo_valid = 0;
  r.last_move_to.kind = 'X';
  deal_game();
}

// A won or given-up game counts only when it was paid for or games are free.
int finish_game(int won) {
  if (working_record->game_paid != 0 || module_config.game_price == 0) record_result(won);
  host_count_event(won ? HOST_EVENT_GAME_WON : HOST_EVENT_GAME_RESIGNED);
  start_new_game();
  return save_player_record();
}

void copy_to_undo() {
  auto* bytes = reinterpret_cast<uint8_t*>(working_record);
  std::memcpy(bytes + UNDO_START, bytes + LAYOUT_START, LAYOUT_BYTES);
}

void copy_from_undo() {
  auto* bytes = reinterpret_cast<uint8_t*>(working_record);
  std::memcpy(bytes + LAYOUT_START, bytes + UNDO_START, LAYOUT_BYTES);
}
