// counts.h - a player record's wins and losses written as the module
// stores them: ten digits of wins, then the nines' complement of ten
// digits of losses (so that key 0 sorts the standings).
#pragma once

#include "game/record.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace tv {

inline void set_counts(PlayerRecord& r, uint32_t wins, uint32_t losses) {
  char digits[11];
  std::snprintf(digits, sizeof digits, "%010u", wins);
  std::memcpy(r.wins_digits, digits, 10);
  std::snprintf(digits, sizeof digits, "%010u", losses);
  for (int i = 0; i < 10; ++i) r.losses_complement[i] = static_cast<char>('9' - (digits[i] - '0'));
}

}  // namespace tv
