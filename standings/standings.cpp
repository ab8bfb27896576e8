// standings.cpp - the standings table and best player built from a
// downward walk of key 0, the standings display, the player list, and the
// bonus and shares paid from the jackpot.
#include "standings/standings.h"

#include "module/messages.h"
#include "module/state.h"

#include <cstdio>
#include <cstring>

StandingsRow standings[10];
BestPlayer best_player;

namespace {

constexpr int STANDINGS_ROWS = 10;
constexpr int WALK_FIRST = DB_GET_LAST + DB_KEY_ONLY;     // 63
constexpr int WALK_NEXT = DB_GET_PREVIOUS + DB_KEY_ONLY;  // 57
constexpr int STANDINGS_KEY = 0;

// Reads the record the walk stands on into scan_record.
void read_walk_record() { host_db_read_at(scan_record, host_db_position(), STANDINGS_KEY); }

bool is_jackpot_record(const PlayerRecord& record) { return record.wins_digits[0] == '*'; }

uint32_t capped(uint64_t amount) { return amount > LARGEST_AMOUNT ? LARGEST_AMOUNT : static_cast<uint32_t>(amount); }

uint64_t jackpot_percent(int16_t percent) {
  uint32_t jackpot = jackpot_record->jackpot_amount;
  return percent > 0 ? uint64_t{jackpot} * static_cast<uint64_t>(percent) / 100 : 0;
}

// Fills row n from scan_record and lets it take the best-player title when
// it is eligible and beats every row above it.
void fill_row(int n) {
  StandingsRow& row = standings[n];
  copy_user_id(row.user_id, scan_record->user_id);
  row.wins = read_wins(*scan_record);
  row.losses = read_losses(*scan_record);
  row.ratio = win_ratio(row.wins, row.losses);
  uint64_t games = uint64_t{row.wins} + row.losses;
  if (static_cast<int64_t>(games) >= module_config.min_games && row.ratio > best_player.ratio) {
    std::memcpy(best_player.user_id, row.user_id, sizeof best_player.user_id);
    best_player.ratio = row.ratio;
  }
}

void show_best_player() {
  if (best_player.ratio == 0) {
    host_printf("     \033[0;1;36m\nBest Player: \033[37mNo one is eligible yet!");
  } else {
    host_printf("     \033[0;1;36m\nBest Player: \033[37m%-30s    \033[36mCurrent Bonus: \033[37m%s credits",
                best_player.user_id, host_long_text(best_player_bonus()));
  }
  host_printf("\n");
  host_printf("\n\033[35mBest Player is the one with the highest ratio after a minimum of %d games.",
              module_config.min_games);
  host_printf("\n");
  host_send_output(current_channel);
}

void show_standings_row(int position) {
  const StandingsRow& row = standings[position - 1];
  if (row.wins == 0) {
    host_printf("\n Give it a try, you could be number %d !!", position);
    return;
  }
  host_printf("\n %-30s %10lu %10lu      %3d%% %13s", row.user_id, static_cast<unsigned long>(row.wins),
              static_cast<unsigned long>(row.losses), row.ratio, host_long_text(position_share(position)));
  host_send_output(current_channel);
}

}  // namespace

void copy_user_id(char (&to)[30], const char (&from)[30]) {
  const void* end = std::memchr(from, '\0', sizeof from - 1);
  size_t length = end ? static_cast<const char*>(end) - from : sizeof from - 1;
  std::memcpy(to, from, length);
  std::memset(to + length, 0, sizeof to - length);
}

uint16_t win_ratio(uint32_t wins, uint32_t losses) {
  uint64_t games = uint64_t{wins} + losses;
  return games == 0 ? 0 : static_cast<uint16_t>(uint64_t{wins} * 100 / games);
}

uint32_t best_player_bonus() {
  uint64_t bonus = uint64_t{module_config.best_award_base} + jackpot_percent(module_config.best_jackpot_percent) +
                   uint64_t{module_config.best_award_per_percent} * best_player.ratio;
  return capped(bonus);
}

uint32_t position_share(int position) {
  if (position < 1 || position > STANDINGS_ROWS) return 0;
  return capped(jackpot_percent(module_config.position_percent[position - 1]));
}

// Empties the table, then fills it with the first ten players of a
// downward key-0 walk; overwrites scan_record. At most eleven records are
// read: the walk stops at the tenth player.
void scan_standings() {
  std::memset(standings, 0, sizeof standings);
  std::memset(&best_player, 0, sizeof best_player);
  int n = 0;
  if (!host_db_query(nullptr, STANDINGS_KEY, WALK_FIRST)) return;
  do {
    read_walk_record();
    if (!is_jackpot_record(*scan_record)) fill_row(n++);
  } while (n < STANDINGS_ROWS && host_db_step(WALK_NEXT));
}

// The standings as the display shows them, for the host's public pages:
// the same scan, the same places, bonus and shares.
int module_report_standings(StandingsReport* report) {
  if (report == nullptr || data_file == nullptr || jackpot_record == nullptr) return 0;
  host_db_select(data_file);
  scan_standings();
  std::memset(report, 0, sizeof *report);
  for (int position = 1; position <= STANDINGS_ROWS; ++position) {
    const StandingsRow& row = standings[position - 1];
    StandingsReport::Place& place = report->places[position - 1];
    place.wins = row.wins;
    place.losses = row.losses;
    place.ratio = row.ratio;
    // A place of no wins is shown as free and paid nothing.
    if (row.wins == 0) continue;
    std::memcpy(place.user_id, row.user_id, sizeof place.user_id);
    place.award = position_share(position);
  }
  if (best_player.ratio > 0) {
    std::memcpy(report->best_user_id, best_player.user_id, sizeof report->best_user_id);
    report->best_ratio = best_player.ratio;
    report->best_award = best_player_bonus();
  }
  report->jackpot = jackpot_record->jackpot_amount;
  report->min_games = module_config.min_games;
  report->best_award_base = module_config.best_award_base;
  report->best_jackpot_percent = module_config.best_jackpot_percent;
  report->best_award_per_percent = module_config.best_award_per_percent;
  for (int p = 0; p < STANDINGS_ROWS; ++p) report->place_percent[p] = module_config.position_percent[p];
  return 1;
}

// A player's wins, losses and ratio as the statistics and the standings
// read them, and the player's place in the standings' order: one more
// than the players a downward key-0 walk meets first. Overwrites
// scan_record.
int module_report_player(const char* user_id, PlayerReport* report) {
  if (user_id == nullptr || report == nullptr || data_file == nullptr) return 0;
  host_db_select(data_file);
  if (!host_db_get(scan_record, user_id, 1, DB_GET_EQUAL) || is_jackpot_record(*scan_record)) return 0;
  // The same record again on key 0, so that the count goes along it.
  if (!host_db_read_at(scan_record, host_db_position(), STANDINGS_KEY)) return 0;
  std::memset(report, 0, sizeof *report);
  copy_user_id(report->user_id, scan_record->user_id);
  report->wins = read_wins(*scan_record);
  report->losses = read_losses(*scan_record);
  report->ratio = win_ratio(report->wins, report->losses);
  report->place = host_db_count_beyond(DB_GET_NEXT + DB_KEY_ONLY) + 1;
  return 1;
}

void show_standings() {
  scan_standings();
  show_best_player();
  host_print_message(MSG_STANDINGS_HEADING);
  host_send_output(current_channel);
  for (int position = 1; position <= STANDINGS_ROWS; ++position) show_standings_row(position);
  host_print_message(MSG_STANDINGS_FOOTING);
  host_send_output(current_channel);
}

void show_player_list() {
  host_msg_select(message_file);
  host_db_select(data_file);
  host_printf("\n\033[33mPlayer Name                         Wins         Losses     Total Games ");
  host_printf("\n\033[31m------------------------------ ------------- ------------- -------------\033[36m");
  if (!host_db_query(nullptr, STANDINGS_KEY, WALK_FIRST)) return;
  do {
    read_walk_record();
    show_player_line();
  } while (host_db_step(WALK_NEXT));
}

void show_player_line() {
  if (is_jackpot_record(*scan_record)) return;
  char user_id[30];
  copy_user_id(user_id, scan_record->user_id);
  uint32_t wins = read_wins(*scan_record);
  uint32_t losses = read_losses(*scan_record);
  // The total is formed in 64 bits so that it never wraps below its parts.
  char wins_text[24], losses_text[24], games_text[24];
  std::snprintf(wins_text, sizeof wins_text, "%13lu", static_cast<unsigned long>(wins));
  std::snprintf(losses_text, sizeof losses_text, "%13lu", static_cast<unsigned long>(losses));
  std::snprintf(games_text, sizeof games_text, "%13llu", static_cast<unsigned long long>(uint64_t{wins} + losses));
  host_printf("\n%-30s %s %s %s", user_id, wins_text, losses_text, games_text);
  host_send_output(current_channel);
}
