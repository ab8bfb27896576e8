// records.cpp - reading and changing the module's data file from a test.
#include "tests/support/records.h"

#include "host/datafile.h"
#include "module/state.h"

#include <gtest/gtest.h>

#include <cstring>
#include <exception>

namespace tv {
namespace {

// user_id as the 30-byte key field of a record: at most 29 characters.
struct Key {
  explicit Key(std::string_view user_id) { user_id.substr(0, sizeof text - 1).copy(text, sizeof text - 1); }
  char text[30] = {};
};

// The module's data file in data_dir, opened as the host opens it (the
// definition from the directory's description file); null, with the test
// failed, when it cannot be opened.
HostDataFile* open_at_rest(host::DataFiles& files, const std::filesystem::path& data_dir) {
  try {
    HostDataFile* file = files.open("quarnell.dat", RECORD_LENGTH, data_dir);
    files.select(file);
    return file;
  } catch (const std::exception& e) {
    ADD_FAILURE() << data_dir << ": " << e.what();
    return nullptr;
  }
}

}  // namespace

std::optional<PlayerRecord> stored_record(RuntimeFixture& host, std::string_view user_id) {
  PlayerRecord record{};
  int found = 0;
  const Key key(user_id);
  host.runtime().run_routine(-1, [&] {
    host_db_select(data_file);
    found = host_db_get(&record, key.text, 1, DB_GET_EQUAL);
  });
  if (!found) return std::nullopt;
  return record;
}

bool delete_stored_record(RuntimeFixture& host, std::string_view user_id) {
  int deleted = 0;
  const Key key(user_id);
  host.runtime().run_routine(-1, [&] {
    host_db_select(data_file);
    PlayerRecord scratch{};
    deleted = host_db_get(&scratch, key.text, 1, DB_GET_EQUAL) && host_db_delete();
  });
  return deleted != 0;
}

void insert_record(RuntimeFixture& host, const PlayerRecord& record) {
  // A player's record is of an account: the host hands no other to the
  // module. The account is made as a first login would make it.
  const std::string user_id(record.user_id, strnlen(record.user_id, sizeof record.user_id));
  host::Runtime& runtime = host.runtime();
  if (host::user_id_form(user_id) && !runtime.find_account(user_id))
    runtime.create_account(user_id, runtime.options().starting_credits);
  runtime.run_routine(-1, [&] {
    host_db_select(data_file);
    EXPECT_NE(host_db_insert(&record), 0) << std::string(record.user_id, strnlen(record.user_id, 30));
  });
}

int record_count(RuntimeFixture& host) {
  int count = 0;
  host.runtime().run_routine(-1, [&] {
    host_db_select(data_file);
    for (int found = host_db_query(nullptr, 0, DB_GET_FIRST + DB_KEY_ONLY); found;
         found = host_db_step(DB_GET_NEXT + DB_KEY_ONLY))
      ++count;
  });
  return count;
}

PlayerRecord& working_record_of(int channel) {
  return *static_cast<PlayerRecord*>(host_channel_block(working_records, channel));
}

std::optional<PlayerRecord> record_at_rest(const std::filesystem::path& data_dir, std::string_view user_id) {
  host::DataFiles files(std::chrono::seconds(5));
  if (open_at_rest(files, data_dir) == nullptr) return std::nullopt;
  PlayerRecord record{};
  const Key key(user_id);
  if (!files.get(&record, key.text, 1, DB_GET_EQUAL)) return std::nullopt;
  return record;
}

std::vector<PlayerRecord> records_at_rest(const std::filesystem::path& data_dir) {
  std::vector<PlayerRecord> records;
  host::DataFiles files(std::chrono::seconds(5));
  if (open_at_rest(files, data_dir) == nullptr) return records;
  PlayerRecord record{};
  for (int found = files.get(&record, nullptr, 1, DB_GET_FIRST); found;
       found = files.get(&record, nullptr, 1, DB_GET_NEXT))
    records.push_back(record);
  if (!files.last_error().empty()) ADD_FAILURE() << data_dir << ": " << files.last_error();
  return records;
}

std::string user_id_of(const PlayerRecord& record) {
  return std::string(record.user_id, strnlen(record.user_id, sizeof record.user_id));
}

}  // namespace tv
