// jackpot.h - the JackpotRecord: a record of the player-record shape whose
// user-id is 29 '*', found on key 1 like a player, holding the jackpot.
#pragma once

#include <cstdint>

// Makes jackpot_record's key: bytes 0-48 '*', byte 49 zero (the counts'
// twenty bytes sort it below every player on key 0).
void prepare_jackpot_key();
// Reads the stored jackpot record into jackpot_record, found by its own
// user-id. Returns 0 when the data file holds none (jackpot_record unchanged).
int find_jackpot_record();
// Adds amount to jackpot_record's jackpot, stopping at the largest 32-bit
// amount rather than wrapping round to a small jackpot.
void raise_jackpot(uint32_t amount);
