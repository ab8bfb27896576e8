// standings.h - the ten leading players, the best player, the amounts paid
// from the jackpot, and the displays built on them.
#pragma once

#include <cstdint>

struct StandingsRow {
  char user_id[30];
  uint32_t wins;
  uint32_t losses;
  uint16_t ratio;  // whole percentage of games won, 0 with no finished game
};

struct BestPlayer {
  char user_id[30];
  uint16_t ratio;  // 0: no one is eligible
};

extern StandingsRow standings[10];  // row 0 is position 1
extern BestPlayer best_player;

// The largest amount the host's credits hold; bonus and shares stop there.
inline constexpr uint32_t LARGEST_AMOUNT = 4294967295u;

// Rebuilds standings and best_player from the selected data file.
void scan_standings();
// The standings display for the current caller; sends.
void show_standings();
// Every player with their statistics; sends line by line.
void show_player_list();
// The list line for scan_record (nothing for the jackpot record); sends.
void show_player_line();
// The best player's bonus and the share of position 1-10, from
// jackpot_record and the options; formed in 64 bits, capped at 2^32 - 1.
// A position outside 1-10 has no share (0).
uint32_t best_player_bonus();
uint32_t position_share(int position);
// Whole percentage of games won, 0 when wins + losses is 0. Formed in 64
// bits: counts read from a record may be as large as 32 bits hold.
uint16_t win_ratio(uint32_t wins, uint32_t losses);
// Copies a record's user-id field into to: at most 29 characters and a
// terminator, whether or not the field holds a terminator of its own.
void copy_user_id(char (&to)[30], const char (&from)[30]);
