// jackpot.cpp - the JackpotRecord's key, lookup and the jackpot's growth.
#include "module/jackpot.h"

#include "module/state.h"

#include <cstring>

namespace {
constexpr int JACKPOT_KEY_STARS = 49;  // bytes 0 to 48; byte 49 ends the user-id
}

void prepare_jackpot_key() {
  auto* bytes = reinterpret_cast<char*>(jackpot_record);
  host_fill(bytes, JACKPOT_KEY_STARS, '*');
  bytes[JACKPOT_KEY_STARS] = 0;
}

int find_jackpot_record() {
  // The key is copied out first: the lookup writes the record over the
  // buffer that holds it.
  char key[sizeof jackpot_record->user_id];
  std::memcpy(key, jackpot_record->user_id, sizeof key);
  key[sizeof key - 1] = 0;
  return host_db_get(jackpot_record, key, 1, DB_GET_EQUAL);
}

void raise_jackpot(uint32_t amount) {
  const uint32_t jackpot = jackpot_record->jackpot_amount;
  const uint32_t room = UINT32_MAX - jackpot;
  jackpot_record->jackpot_amount = amount > room ? UINT32_MAX : jackpot + amount;
}
