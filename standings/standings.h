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
uint32_t best_player_bonus();
uint32_t position_share(int position);
