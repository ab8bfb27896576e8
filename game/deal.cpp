// deal.cpp - shuffling one deck and dealing a new game into working_record.
#include "game/record.h"
#include "host/host.h"
#include "module/state.h"

#include <cstring>

// Lays out a new game: ten columns of five, towers T2 and T3 filled, the
// foundations empty, and the undo copy equal to the layout. Changes only
// the layout fields and their undo copies; the callers reset undo_valid,
// last_move_to and the game flags (start_new_game does).
void deal_game() {
  uint8_t deck[DECK_SIZE];
  for (int k = 0; k < DECK_SIZE; ++k) deck[k] = static_cast<uint8_t>(k + 1);

  // Fisher-Yates: position i takes a card drawn from positions i..51; the
  // last position is left with the one card remaining.
  for (int i = 0; i < DECK_SIZE - 1; ++i) {
    int j = host_random(i, DECK_SIZE);
    uint8_t card = deck[i];
    deck[i] = deck[j];
    deck[j] = card;
  }

  PlayerRecord& r = *working_record;
  std::memset(r.columns, 0, sizeof r.columns);
  for (int c = 0; c < COLUMN_COUNT; ++c) {
    for (int slot = 0; slot < 5; ++slot) r.columns[c][slot] = deck[5 * c + slot];
    r.column_lengths[c] = 5;
  }
  std::memset(r.foundations, 0, sizeof r.foundations);
  r.towers[0] = NO_CARD;
  r.towers[1] = deck[50];
  r.towers[2] = deck[51];
  r.towers[3] = NO_CARD;
  copy_to_undo();
}
