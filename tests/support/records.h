// records.h - the module's data file as a test reads and changes it
// directly, beside the module: stored records by user-id, inserting and
// deleting them, counting them, and a channel's working record.
//
//   auto stored = tv::stored_record(host, "ALICE");   // std::nullopt: none
//   EXPECT_EQ(stored->suit_glyphs, 1);
//
// Each runs with no caller current (channel -1) after the module's start.
//
// The records of a data directory at rest (after a program ran there, or
// beside a running server) are read without a runtime:
//
//   auto kim = tv::record_at_rest(data_dir, "Kim");
#pragma once

#include "game/record.h"
#include "testkit/runtime_fixture.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// The user-id of the jackpot record: 29 '*'.
inline const std::string JACKPOT_USER_ID(29, '*');

// The stored record of user_id, looked up on key 1 as the module looks it
// up; std::nullopt when the data file has none.
std::optional<PlayerRecord> stored_record(RuntimeFixture& host, std::string_view user_id);
// Deletes the stored record of user_id; false when there is none.
bool delete_stored_record(RuntimeFixture& host, std::string_view user_id);
// Inserts a record as it stands, first making the account of its user-id
// when there is none (with the starting credits); a refused insert fails
// the test.
void insert_record(RuntimeFixture& host, const PlayerRecord& record);
// The records of the data file, counted on key 0 (the jackpot record too).
int record_count(RuntimeFixture& host);
// The working record of a channel.
PlayerRecord& working_record_of(int channel);

// The player record of user_id in the data directory data_dir, looked up
// on key 1 as the module looks it up; std::nullopt when there is none. A
// data file that cannot be opened fails the test.
std::optional<PlayerRecord> record_at_rest(const std::filesystem::path& data_dir, std::string_view user_id);
// Every player record in data_dir (the jackpot record too), in user-id
// order. A damaged record fails the test.
std::vector<PlayerRecord> records_at_rest(const std::filesystem::path& data_dir);
// The user-id of a record, up to its NUL.
std::string user_id_of(const PlayerRecord& record);

}  // namespace tv
