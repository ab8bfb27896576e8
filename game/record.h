// record.h - the player record of the data file, the card encoding and the
// record operations: save, counting a result, reading the counts, starting
// and finishing a game, the undo copy.
//
// The struct below is the file format: every field at its byte offset,
// little-endian. A record read from the file may hold anything; readers
// clamp what they index with (column_length, and the display's rank_char and friends).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

static_assert(std::endian::native == std::endian::little, "records are little-endian images");

// A card byte: 0 no card, 1 to 52 the deck, suit = (card - 1) / 13
// (spades, hearts, clubs, diamonds), rank = (card - 1) % 13 (ace to king).
inline constexpr uint8_t NO_CARD = 0;
inline constexpr uint8_t DECK_SIZE = 52;
inline constexpr int COLUMN_COUNT = 10;
inline constexpr int COLUMN_SLOTS = 15;
inline constexpr int TOWER_COUNT = 4;
inline constexpr int SUIT_COUNT = 4;
inline constexpr int RECORD_LENGTH = 499;

inline constexpr char RANK_CHARS[] = "A23456789TJQK";
inline constexpr char SUIT_LETTERS[] = "SHCD";
inline constexpr char SUIT_GLYPHS[] = "\x06\x03\x05\x04";
inline constexpr const char* SUIT_COLOURS[4] = {"\x1b[30m", "\x1b[31m", "\x1b[30m", "\x1b[31m"};

inline constexpr bool card_valid(uint8_t card) { return card >= 1 && card <= DECK_SIZE; }
inline constexpr int card_suit(uint8_t card) { return (card - 1) / 13; }
inline constexpr int card_rank(uint8_t card) { return (card - 1) % 13; }
inline constexpr bool card_is_king(uint8_t card) { return card != 0 && card % 13 == 0; }
inline constexpr bool card_is_ace(uint8_t card) { return card != 0 && (card - 1) % 13 == 0; }

#pragma pack(push, 1)

// One end of a move: kind 'C' column ('1'..'9', '0' = tenth), 'T' tower
// ('1'..'4', '0' = any tower), 'A' foundations ('0'), 'X' no move.
struct PileRef {
  char kind;
  char index;
};
static_assert(sizeof(PileRef) == 2);

struct PlayerRecord {
  char wins_digits[10];                              // 0: ten ASCII digits
  char losses_complement[10];                        // 10: nines' complement digits
  char user_id[30];                                  // 20: NUL-terminated
  uint8_t columns[COLUMN_COUNT][COLUMN_SLOTS];       // 50: slot 0 the bottom card
  uint8_t foundations[SUIT_COUNT];                   // 200: top card per suit
  uint8_t towers[TOWER_COUNT];                       // 204
  uint8_t column_lengths[COLUMN_COUNT];              // 208
  uint8_t suit_glyphs;                               // 218: show suits as glyphs
  uint8_t auto_play;                                 // 219
  PileRef last_move_to;                              // 220
  PileRef last_move_from;                            // 222
  uint8_t game_paid;                                 // 224
  uint8_t game_started;                              // 225
  uint32_t jackpot_amount;                           // 226: JackpotRecord only
  uint8_t undo_columns[COLUMN_COUNT][COLUMN_SLOTS];  // 230
  uint8_t undo_foundations[SUIT_COUNT];              // 380
  uint8_t undo_towers[TOWER_COUNT];                  // 384
  uint8_t undo_column_lengths[COLUMN_COUNT];         // 388
  uint8_t undo_valid;                                // 398
  uint8_t reserved[100];                             // 399
};

#pragma pack(pop)

static_assert(sizeof(PlayerRecord) == RECORD_LENGTH);
static_assert(offsetof(PlayerRecord, wins_digits) == 0);
static_assert(offsetof(PlayerRecord, losses_complement) == 10);
static_assert(offsetof(PlayerRecord, user_id) == 20);
static_assert(offsetof(PlayerRecord, columns) == 50);
static_assert(offsetof(PlayerRecord, foundations) == 200);
static_assert(offsetof(PlayerRecord, towers) == 204);
static_assert(offsetof(PlayerRecord, column_lengths) == 208);
static_assert(offsetof(PlayerRecord, suit_glyphs) == 218);
static_assert(offsetof(PlayerRecord, auto_play) == 219);
static_assert(offsetof(PlayerRecord, last_move_to) == 220);
static_assert(offsetof(PlayerRecord, last_move_from) == 222);
static_assert(offsetof(PlayerRecord, game_paid) == 224);
static_assert(offsetof(PlayerRecord, game_started) == 225);
static_assert(offsetof(PlayerRecord, jackpot_amount) == 226);
static_assert(offsetof(PlayerRecord, undo_columns) == 230);
static_assert(offsetof(PlayerRecord, undo_foundations) == 380);
static_assert(offsetof(PlayerRecord, undo_towers) == 384);
static_assert(offsetof(PlayerRecord, undo_column_lengths) == 388);
static_assert(offsetof(PlayerRecord, undo_valid) == 398);
static_assert(offsetof(PlayerRecord, reserved) == 399);

// A column's length as stored, taken as at most COLUMN_SLOTS.
inline int column_length(const PlayerRecord& r, int column) {
  return r.column_lengths[column] > COLUMN_SLOTS ? COLUMN_SLOTS : r.column_lengths[column];
}

// Writes working_record to the data file: update when the caller's stored
// record is found, insert otherwise; on failure appends
// "\nRecord update error, notify sysop". Returns 1 on success.
int save_player_record();
// Counts a finished game in working_record's bytes 0-19 (won 1: a win).
void record_result(int won);
// The counts as unsigned 32-bit numbers (non-digits count as 0).
uint32_t read_wins(const PlayerRecord& record);
uint32_t read_losses(const PlayerRecord& record);
// Makes working_record a new player's record for user_id, dealt, and
// inserts it (the insert's result is not tested).
void create_player_record(const char* user_id);
// Shuffles and deals a new game into working_record and its undo copy.
void deal_game();
// Makes working_record ready for a new game: game_started, game_paid and
// undo_valid 0, nothing to undo (last_move_to kind 'X'), and a new deal.
void start_new_game();
// The game on the board is over (won 1: a win, 0: given up). Counts it when
// it was paid for or games are free, starts the next game at once and saves
// working_record. Returns what save_player_record returned.
int finish_game(int won);
// The layout (columns, lengths, towers, foundations) becomes the undo copy;
// undo_valid is left as it is.
void copy_to_undo();
// The undo copy becomes the layout again.
void copy_from_undo();
