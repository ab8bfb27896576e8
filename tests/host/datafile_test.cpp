// Tests of the keyed data files: definitions, lookups, the key-0 walks the
// standings and the award run make, deletes while walking, refused files,
// damaged records, transactions and two processes sharing one file.
#include "host/datafile.h"
#include "game/record.h"
#include "testkit/counts.h"
#include "testkit/temp_dir.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;

const char* const DESCRIPTION =
    "# test description\n"
    "name = Tarnvale Solitaire\n"
    "\n"
    "datafile quarnell.dat record 499\n"
    "key 0 offset 0 length 20 binary duplicates\n"
    "key 1 offset 20 length 30 text\n";

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A player's record as the module keeps it: ten digits of wins, then the
// nines' complement of ten digits of losses, then the user-id.
PlayerRecord player(const std::string& user_id, uint32_t wins, uint32_t losses) {
  PlayerRecord r{};
  tv::set_counts(r, wins, losses);
  std::strncpy(r.user_id, user_id.c_str(), sizeof r.user_id - 1);
  r.auto_play = 1;
  return r;
}

PlayerRecord jackpot_record(uint32_t amount) {
  PlayerRecord r{};
  std::memset(r.wins_digits, '*', 20);
  std::memset(r.user_id, '*', 29);
  r.jackpot_amount = amount;
  return r;
}

const std::string JACKPOT_ID(29, '*');

struct UserKey {
  char text[30]{};
  explicit UserKey(const std::string& id) { std::strncpy(text, id.c_str(), sizeof text - 1); }
};

// A fresh data directory with the description file, a DataFiles over it
// that the facilities act on, and quarnell.dat open and selected.
class DataFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = temp.path();
    write_file(dir / "QUARNELL.MDF", DESCRIPTION);
    files = std::make_unique<host::DataFiles>();
    host::set_active_data_files(files.get());
    file = files->open("quarnell.dat", RECORD_LENGTH, dir);
    host_db_select(file);
  }

  void TearDown() override {
    host::set_active_data_files(nullptr);
    files.reset();
  }

  void insert_all(const std::vector<PlayerRecord>& records) {
    for (const auto& r : records) ASSERT_EQ(host_db_insert(&r), 1) << r.user_id;
  }

  // Standings order: the downward walk over key 0, key only, reading each
  // record at its position. delete_if names the records to delete as met.
  enum class StepBy { step, query };
  std::vector<std::string> walk_down(StepBy how, const std::function<bool(const PlayerRecord&)>& delete_if = {}) {
    std::vector<std::string> met;
    PlayerRecord scan{};
    for (int found = host_db_query(nullptr, 0, DB_GET_LAST + DB_KEY_ONLY); found;
         found = how == StepBy::step ? host_db_step(DB_GET_PREVIOUS + DB_KEY_ONLY)
                                     : host_db_query(nullptr, 0, DB_GET_PREVIOUS + DB_KEY_ONLY)) {
      if (host_db_read_at(&scan, host_db_position(), 0))
        met.emplace_back(scan.user_id, strnlen(scan.user_id, sizeof scan.user_id));
      else met.emplace_back("?");  // not readable
      if (delete_if && delete_if(scan)) {
        EXPECT_EQ(host_db_delete(), 1) << met.back();
      }
    }
    return met;
  }

  std::vector<std::string> walk_up_reading() {
    std::vector<std::string> met;
    PlayerRecord scan{};
    for (int found = host_db_get(&scan, nullptr, 0, DB_GET_FIRST); found;
         found = host_db_get(&scan, nullptr, 0, DB_GET_NEXT))
      met.emplace_back(scan.user_id);
    return met;
  }

  // Raw access to host.db, where the records table of quarnell.dat is the
  // first data file's, records_1.
  void raw_exec(const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir / "host.db").c_str(), &db), SQLITE_OK);
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "");
    sqlite3_free(message);
    sqlite3_close(db);
  }

  tv::TempDir temp{"tv_datafile"};
  std::filesystem::path dir;
  std::unique_ptr<host::DataFiles> files;
  HostDataFile* file = nullptr;
};

// The standings fixture: ties on wins, an exact tie on key 0, a player
// without games, and the jackpot record.
std::vector<PlayerRecord> standings_players() {
  return {jackpot_record(500),       player("FIVE_LOSSES", 7, 5), player("NEWCOMER", 0, 0),  player("TWO_LOSSES", 7, 2),
          player("TIE_FIRST", 3, 1), player("EIGHT_WINS", 8, 40), player("TIE_SECOND", 3, 1)};
}
const std::vector<std::string> STANDINGS_ORDER = {"EIGHT_WINS", "TWO_LOSSES", "FIVE_LOSSES", "TIE_SECOND",
                                                  "TIE_FIRST",  "NEWCOMER",   JACKPOT_ID};

TEST(DataFileDefinitionTest, ParsesDefinitionsAndRefusesBadLines) {
  auto definitions = host::parse_data_file_definitions(DESCRIPTION, "Q.MDF");
  ASSERT_EQ(definitions.size(), 1u);
  EXPECT_EQ(definitions[0].file, "quarnell.dat");
  EXPECT_EQ(definitions[0].record_length, 499);
  ASSERT_EQ(definitions[0].keys.size(), 2u);
  EXPECT_EQ(definitions[0].keys[0], (host::KeyDefinition{0, 20, host::KeyType::binary, true}));
  EXPECT_EQ(definitions[0].keys[1], (host::KeyDefinition{20, 30, host::KeyType::text, false}));
  EXPECT_EQ(definitions[0].origin, "Q.MDF:4");

  struct Bad {
    const char* text;
    const char* where;
  };
  const Bad bad[] = {
      {"key 0 offset 0 length 4 binary\n", "Q.MDF:1:"},
      {"datafile a.dat record 10\n", "Q.MDF:1:"},  // no key
      {"datafile a.dat record\nkey 0 offset 0 length 4 binary\n", "Q.MDF:1:"},
      {"datafile a.dat record 0\n", "Q.MDF:1:"},
      {"datafile a.dat record 10\nkey 1 offset 0 length 4 binary\n", "Q.MDF:2:"},
      {"datafile a.dat record 10\nkey 0 offset 8 length 4 binary\n", "Q.MDF:2:"},
      {"datafile a.dat record 10\nkey 0 offset 0 length 0 text\n", "Q.MDF:2:"},
      {"datafile a.dat record 10\nkey 0 offset 0 length 4 packed\n", "Q.MDF:2:"},
      {"datafile a.dat record 10\nkey 0 offset 0 length 4 text dupes\n", "Q.MDF:2:"},
      {"datafile a.dat record 10\nkey 0 offset -1 length 4 text\n", "Q.MDF:2:"},
      {"datafile a.dat record 10\nkey 0 offset 0 length 4 text\n\ndatafile A.DAT record 10\n", "Q.MDF:4:"},
      {"payment substate\n", "Q.MDF:1:"},
      {"payment substate 0\n", "Q.MDF:1:"},
      {"payment state 35\n", "Q.MDF:1:"},
      {"name = x\npayment substate 99999\n", "Q.MDF:2:"},
  };
  for (const auto& b : bad) {
    try {
      host::parse_data_file_definitions(b.text, "Q.MDF");
      ADD_FAILURE() << "accepted: " << b.text;
    } catch (const host::StartupError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(b.where, 0), 0u) << e.what() << " for " << b.text;
    }
  }
}

// The substate of the module's payment question comes from its description
// (the host keeps no number of the module's own).
TEST(ModuleDescription, NamesThePaymentQuestionsSubstate) {
  EXPECT_EQ(host::parse_module_description("name = M\n", "M.MDF").payment_substate, std::nullopt);
  EXPECT_EQ(host::parse_module_description("# payment substate 7\nPayment Substate 35\n", "M.MDF").payment_substate,
            std::optional<int16_t>(35));
}

#ifdef TARNVALE_MESSAGES_DIR
TEST(DataFileDefinitionTest, ShippedDescriptionDefinesTheModulesFile) {
  auto definition = host::find_data_file_definition(TARNVALE_MESSAGES_DIR, "QUARNELL.DAT");
  ASSERT_TRUE(definition);
  EXPECT_EQ(host::definition_text(*definition),
            "record 499; key 0 offset 0 length 20 binary duplicates; key 1 offset 20 length 30 text");
}
#endif

TEST_F(DataFileTest, OpenNeedsAMatchingDefinition) {
  host::DataFiles other;
  EXPECT_THROW(other.open("missing.dat", 499, dir), host::StartupError);
  EXPECT_THROW(other.open("quarnell.dat", 498, dir), host::StartupError);
  // The description file is found in any case; so is the file it defines.
  std::filesystem::rename(dir / "QUARNELL.MDF", dir / "quarnell.mdf");
  EXPECT_NE(other.open("QUARNELL.DAT", 499, dir), nullptr);
  // Through the facility: the working directory's description files.
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  EXPECT_EQ(host_db_open("quarnell.dat", 499), file);  // already open: the same handle
  EXPECT_THROW(host_db_open("quarnell.dat", 500), host::StartupError);
  std::filesystem::current_path(previous);
}

TEST_F(DataFileTest, GetEqualOnUserIdFindsOrLeavesAllUnchanged) {
  insert_all(standings_players());
  PlayerRecord got{};
  ASSERT_EQ(host_db_get(&got, UserKey("TWO_LOSSES").text, 1, DB_GET_EQUAL), 1);
  EXPECT_STREQ(got.user_id, "TWO_LOSSES");
  EXPECT_EQ(std::memcmp(got.wins_digits, "00000000079999999997", 20), 0);
  uint32_t position = host_db_position();
  EXPECT_NE(position, 0u);

  PlayerRecord untouched;
  std::memset(&untouched, 0xAB, sizeof untouched);
  PlayerRecord buffer = untouched;
  for (const char* id : {"TWO_LOSSE", "TWO_LOSSES_", "two_losses", ""})
    EXPECT_EQ(host_db_get(&buffer, UserKey(id).text, 1, DB_GET_EQUAL), 0) << id;
  EXPECT_EQ(std::memcmp(&buffer, &untouched, sizeof buffer), 0);
  EXPECT_EQ(host_db_position(), position);

  // The jackpot record's id fills the key but for its terminator.
  PlayerRecord jackpot{};
  ASSERT_EQ(host_db_get(&jackpot, jackpot_record(0).user_id, 1, DB_GET_EQUAL), 1);
  uint32_t amount = jackpot.jackpot_amount;  // a packed field: copied before it is bound
  EXPECT_EQ(amount, 500u);
}

TEST_F(DataFileTest, KeyZeroWalksInStandingsOrderWithDeterministicTies) {
  insert_all(standings_players());
  EXPECT_EQ(walk_down(StepBy::step), STANDINGS_ORDER);
  EXPECT_EQ(walk_down(StepBy::query), STANDINGS_ORDER);
  std::vector<std::string> upward(STANDINGS_ORDER.rbegin(), STANDINGS_ORDER.rend());
  EXPECT_EQ(walk_up_reading(), upward);
}

TEST_F(DataFileTest, RangeLookupsOnTextKey) {
  insert_all({player("BETA", 1, 1), player("ALPHA", 1, 1), player("DELTA", 1, 1)});
  struct Case {
    int code;
    const char* key;
    const char* found;  // null: none
  };
  const Case cases[] = {
      {DB_GET_GREATER, "BETA", "DELTA"},
      {DB_GET_GREATER, "DELTA", nullptr},
      {DB_GET_GREATER_OR_EQUAL, "BETA", "BETA"},
      {DB_GET_GREATER_OR_EQUAL, "C", "DELTA"},
      {DB_GET_LESS, "BETA", "ALPHA"},
      {DB_GET_LESS, "ALPHA", nullptr},
      {DB_GET_LESS_OR_EQUAL, "BETAX", "BETA"},
      {DB_GET_LESS_OR_EQUAL, "BET", "ALPHA"},
      {DB_GET_FIRST, nullptr, "ALPHA"},
      {DB_GET_LAST, nullptr, "DELTA"},
      {DB_GET_EQUAL, "B", nullptr},
  };
  for (const auto& c : cases) {
    PlayerRecord got{};
    int found = host_db_get(&got, c.key ? UserKey(c.key).text : nullptr, 1, c.code);
    EXPECT_EQ(found, c.found ? 1 : 0) << c.code << " " << (c.key ? c.key : "-");
    if (c.found && found) {
      EXPECT_STREQ(got.user_id, c.found) << c.code << " " << c.key;
    }
    // The key-only form positions on the same record.
    if (c.found && host_db_query(c.key ? UserKey(c.key).text : nullptr, 1, c.code + DB_KEY_ONLY)) {
      PlayerRecord at{};
      ASSERT_EQ(host_db_read_at(&at, host_db_position(), 1), 1);
      EXPECT_STREQ(at.user_id, c.found) << c.code;
    }
  }
  // Stepping follows the key last used: read_at on key 1 makes it current.
  ASSERT_EQ(host_db_get(nullptr, UserKey("ALPHA").text, 1, DB_GET_EQUAL + DB_KEY_ONLY), 1);
  PlayerRecord at{};
  ASSERT_EQ(host_db_read_at(&at, host_db_position(), 1), 1);
  ASSERT_EQ(host_db_step(DB_GET_NEXT), 1);
  ASSERT_EQ(host_db_read_at(&at, host_db_position(), 1), 1);
  EXPECT_STREQ(at.user_id, "BETA");
}

TEST_F(DataFileTest, RefusesWhatItCannotDo) {
  PlayerRecord r = player("ONE", 1, 1);
  // No position yet, and codes or keys that do not exist.
  EXPECT_EQ(host_db_update(&r), 0);
  EXPECT_EQ(host_db_delete(), 0);
  EXPECT_EQ(host_db_step(DB_GET_NEXT), 0);
  EXPECT_EQ(host_db_position(), 0u);
  insert_all({r});
  EXPECT_EQ(host_db_get(&r, UserKey("ONE").text, 2, DB_GET_EQUAL), 0);
  EXPECT_EQ(host_db_get(&r, UserKey("ONE").text, -1, DB_GET_EQUAL), 0);
  EXPECT_EQ(host_db_get(&r, UserKey("ONE").text, 1, 4), 0);
  EXPECT_EQ(host_db_get(&r, UserKey("ONE").text, 1, 14), 0);
  EXPECT_EQ(host_db_get(&r, nullptr, 1, DB_GET_EQUAL), 0);
  EXPECT_EQ(host_db_step(DB_GET_EQUAL), 0);
  EXPECT_EQ(host_db_read_at(&r, 999, 0), 0);
  EXPECT_EQ(host_db_read_at(&r, host_db_position(), 5), 0);
  // Without an active set of files nothing is done and nothing crashes.
  host::set_active_data_files(nullptr);
  EXPECT_EQ(host_db_get(&r, UserKey("ONE").text, 1, DB_GET_EQUAL), 0);
  EXPECT_EQ(host_db_insert(&r), 0);
  EXPECT_THROW(host_db_open("quarnell.dat", 499), host::StartupError);
}

// Deletes while walking, each on its own and inside one transaction (where
// a delete is carried out when the transaction commits).
class DataFileDeleteTest : public DataFileTest, public ::testing::WithParamInterface<bool> {
 protected:
  void begin() {
    if (GetParam()) files->begin();
  }
  void commit() {
    if (GetParam()) files->commit();
  }
};
INSTANTIATE_TEST_SUITE_P(Alone, DataFileDeleteTest, ::testing::Values(false));
INSTANTIATE_TEST_SUITE_P(InTransaction, DataFileDeleteTest, ::testing::Values(true));

// Counting the entries a walk from a player would still meet gives each
// player their place in the walk, ties and the jackpot record counted as
// the walk meets them; a deleted record is not counted, inside its
// transaction too.
TEST_P(DataFileDeleteTest, CountBeyondIsWhatTheWalkWouldStillMeet) {
  insert_all(standings_players());
  begin();
  auto counts_of = [](const std::string& id) {
    PlayerRecord scan{};
    EXPECT_EQ(host_db_get(&scan, UserKey(id).text, 1, DB_GET_EQUAL), 1) << id;
    EXPECT_EQ(host_db_read_at(&scan, host_db_position(), 0), 1) << id;
    return std::pair{host_db_count_beyond(DB_GET_NEXT + DB_KEY_ONLY), host_db_count_beyond(DB_GET_PREVIOUS)};
  };
  for (size_t at = 0; at < STANDINGS_ORDER.size(); ++at) {
    SCOPED_TRACE(STANDINGS_ORDER[at]);
    EXPECT_EQ(counts_of(STANDINGS_ORDER[at]),
              std::pair(static_cast<uint32_t>(at), static_cast<uint32_t>(STANDINGS_ORDER.size() - 1 - at)));
  }
  // Only a step's direction counts.
  EXPECT_EQ(host_db_count_beyond(DB_GET_LAST), 0u);
  PlayerRecord scan{};
  ASSERT_EQ(host_db_get(&scan, UserKey("TIE_SECOND").text, 1, DB_GET_EQUAL), 1);
  ASSERT_EQ(host_db_read_at(&scan, host_db_position(), 0), 1);
  ASSERT_EQ(host_db_delete(), 1);
  EXPECT_EQ(counts_of("TIE_FIRST"), std::pair(3u, 2u));
  EXPECT_EQ(counts_of("EIGHT_WINS"), std::pair(0u, 5u));
  commit();
  EXPECT_EQ(counts_of("TIE_FIRST"), std::pair(3u, 2u));
}

TEST_P(DataFileDeleteTest, DeleteEveryRecordWhileWalkingDown) {
  insert_all(standings_players());
  begin();
  EXPECT_EQ(walk_down(StepBy::query, [](const PlayerRecord&) { return true; }), STANDINGS_ORDER);
  EXPECT_EQ(host_db_position(), 0u);  // the last record met is gone
  EXPECT_EQ(host_db_delete(), 0);
  EXPECT_EQ(host_db_query(nullptr, 0, DB_GET_LAST + DB_KEY_ONLY), 0);
  EXPECT_EQ(host_db_query(nullptr, 1, DB_GET_FIRST + DB_KEY_ONLY), 0);
  commit();
  EXPECT_EQ(host_db_query(nullptr, 0, DB_GET_LAST + DB_KEY_ONLY), 0);
  // The file works on: the next start-up inserts its jackpot record again.
  insert_all({jackpot_record(0)});
  EXPECT_EQ(walk_down(StepBy::step), std::vector<std::string>{JACKPOT_ID});
}

TEST_P(DataFileDeleteTest, DeleteInTheMiddleOfAWalk) {
  insert_all(standings_players());
  begin();
  // One of an exact tie and one of a tie on wins: the step from each
  // deleted entry goes on from where it was.
  auto doomed = [](const PlayerRecord& r) {
    return std::strcmp(r.user_id, "TIE_SECOND") == 0 || std::strcmp(r.user_id, "TWO_LOSSES") == 0;
  };
  EXPECT_EQ(walk_down(StepBy::step, doomed), STANDINGS_ORDER);
  const std::vector<std::string> rest = {"EIGHT_WINS", "FIVE_LOSSES", "TIE_FIRST", "NEWCOMER", JACKPOT_ID};
  EXPECT_EQ(walk_down(StepBy::step), rest);
  PlayerRecord scan{};
  EXPECT_EQ(host_db_get(&scan, UserKey("TWO_LOSSES").text, 1, DB_GET_EQUAL), 0);

  // A deleted record cannot be updated, and a step upward from it works too.
  ASSERT_EQ(host_db_query(UserKey("FIVE_LOSSES").text, 1, DB_GET_EQUAL + DB_KEY_ONLY), 1);
  uint32_t deleted = host_db_position();
  ASSERT_EQ(host_db_read_at(&scan, deleted, 0), 1);
  ASSERT_EQ(host_db_delete(), 1);
  EXPECT_EQ(host_db_update(&scan), 0);
  EXPECT_EQ(host_db_read_at(&scan, deleted, 0), 0);
  ASSERT_EQ(host_db_get(&scan, nullptr, 0, DB_GET_NEXT), 1);
  EXPECT_STREQ(scan.user_id, "EIGHT_WINS");
  // The user-id of a deleted record is free again.
  PlayerRecord returning = player("TWO_LOSSES", 0, 0);
  EXPECT_EQ(host_db_insert(&returning), 1);
  commit();
  EXPECT_EQ(walk_down(StepBy::step),
            (std::vector<std::string>{"EIGHT_WINS", "TIE_FIRST", "TWO_LOSSES", "NEWCOMER", JACKPOT_ID}));
}

// Many players: deletes that pile up in a transaction, in the way of
// lookups, undone by a rollback, and all or most of them committed.
TEST_F(DataFileTest, ManyDeletesInATransaction) {
  constexpr int COUNT = 1500;
  auto id = [](int n) {
    char text[16];
    std::snprintf(text, sizeof text, "P%04d", n);
    return std::string(text);
  };
  files->begin();
  for (int n = 0; n < COUNT; ++n) {
    PlayerRecord r = player(id(n), n, 0);  // P1499 leads the standings
    ASSERT_EQ(host_db_insert(&r), 1);
  }
  files->commit();
  auto delete_top = [&](int count) {
    PlayerRecord scan{};
    int found = host_db_query(nullptr, 0, DB_GET_LAST + DB_KEY_ONLY);
    for (int n = 0; n < count && found; ++n, found = host_db_step(DB_GET_PREVIOUS + DB_KEY_ONLY)) {
      ASSERT_EQ(host_db_read_at(&scan, host_db_position(), 0), 1);
      ASSERT_EQ(host_db_delete(), 1);
    }
  };
  auto top = [&] {
    PlayerRecord best{};
    EXPECT_EQ(host_db_get(&best, nullptr, 0, DB_GET_LAST), 1);
    return std::string(best.user_id);
  };
  auto count_all = [&] {
    int n = 0;
    for (int found = host_db_query(nullptr, 1, DB_GET_FIRST + DB_KEY_ONLY); found; found = host_db_step(DB_GET_NEXT))
      ++n;
    return n;
  };

  files->begin();
  delete_top(100);
  // Get last passes the hundred deleted records.
  EXPECT_EQ(top(), id(COUNT - 101));
  PlayerRecord scan{};
  EXPECT_EQ(host_db_get(&scan, UserKey(id(COUNT - 1)).text, 1, DB_GET_EQUAL), 0);
  delete_top(1);
  EXPECT_EQ(top(), id(COUNT - 102));
  files->rollback();
  EXPECT_EQ(top(), id(COUNT - 1));
  EXPECT_EQ(count_all(), COUNT);

  files->begin();
  delete_top(1200);
  files->commit();
  EXPECT_EQ(top(), id(COUNT - 1201));
  EXPECT_EQ(count_all(), COUNT - 1200);

  files->begin();
  delete_top(COUNT);
  files->commit();
  EXPECT_EQ(count_all(), 0);
  host::DataFiles other(1s);
  other.open("quarnell.dat", RECORD_LENGTH, dir);
  EXPECT_EQ(other.query(nullptr, 0, DB_GET_FIRST), 0);
}

TEST_F(DataFileTest, UniqueUserIdIsRefusedOnInsertAndUpdate) {
  insert_all({player("ALPHA", 1, 0), player("BETA", 2, 0)});
  PlayerRecord again = player("ALPHA", 9, 9);
  EXPECT_EQ(host_db_insert(&again), 0);

  PlayerRecord beta{};
  ASSERT_EQ(host_db_get(&beta, UserKey("BETA").text, 1, DB_GET_EQUAL), 1);
  uint32_t position = host_db_position();
  PlayerRecord renamed = player("ALPHA", 2, 0);
  EXPECT_EQ(host_db_update(&renamed), 0);
  EXPECT_EQ(host_db_position(), position);

  EXPECT_EQ(walk_down(StepBy::step), (std::vector<std::string>{"BETA", "ALPHA"}));
  PlayerRecord alpha{};
  ASSERT_EQ(host_db_get(&alpha, UserKey("ALPHA").text, 1, DB_GET_EQUAL), 1);
  EXPECT_EQ(std::memcmp(alpha.wins_digits, "0000000001", 10), 0);
  // Duplicates on key 0 are fine.
  PlayerRecord twin = player("GAMMA", 1, 0);
  EXPECT_EQ(host_db_insert(&twin), 1);
}

TEST_F(DataFileTest, SaveKeepsPositionAndReordersTheWalk) {
  insert_all({player("ALPHA", 5, 0), player("BETA", 3, 0), player("GAMMA", 1, 0)});
  // A save as the module does it: get equal on key 1 into a scratch record,
  // then update with the working record.
  PlayerRecord scratch{};
  ASSERT_EQ(host_db_get(&scratch, UserKey("GAMMA").text, 1, DB_GET_EQUAL), 1);
  uint32_t position = host_db_position();
  PlayerRecord working = player("GAMMA", 9, 0);
  working.columns[9][14] = 52;
  working.reserved[99] = 0x7F;
  ASSERT_EQ(host_db_update(&working), 1);
  EXPECT_EQ(host_db_position(), position);

  PlayerRecord stored{};
  ASSERT_EQ(host_db_read_at(&stored, position, 0), 1);
  EXPECT_EQ(std::memcmp(&stored, &working, sizeof stored), 0);
  EXPECT_EQ(walk_down(StepBy::step), (std::vector<std::string>{"GAMMA", "ALPHA", "BETA"}));
  // Stepping from an updated record starts from its new key value.
  ASSERT_EQ(host_db_read_at(&stored, position, 0), 1);
  ASSERT_EQ(host_db_update(&working), 1);
  ASSERT_EQ(host_db_step(DB_GET_PREVIOUS), 1);
  ASSERT_EQ(host_db_read_at(&stored, host_db_position(), 0), 1);
  EXPECT_STREQ(stored.user_id, "ALPHA");
}

TEST_F(DataFileTest, RefusesFilesOfAnotherShapeAndKeepsThem) {
  host::DataFileDefinition definition = host::parse_data_file_definitions(DESCRIPTION, "Q.MDF")[0];
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
    const char* says;
  };
  host::DataFileDefinition shorter = definition, other_keys = definition;
  shorter.record_length = 300;
  other_keys.keys[1].duplicates = true;
  const Case cases[] = {
      {"text", [](const auto& p) { write_file(p, std::string(5000, 'x')); }, "not a data file"},
      {"foreign",
       [](const auto& p) {
         sqlite3* db = nullptr;
         sqlite3_open(p.c_str(), &db);
         sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1)", nullptr, nullptr, nullptr);
         sqlite3_close(db);
       },
       "not a data file"},
      {"shorter", [&](const auto& p) { host::DataFiles(1s).open(p, shorter); }, "300"},
      {"other keys", [&](const auto& p) { host::DataFiles(1s).open(p, other_keys); }, "keys differ"},
  };
  for (const auto& c : cases) {
    auto path = dir / (std::string(c.name) + ".dat");
    c.make(path);
    std::string before = read_file(path);
    host::DataFiles other(1s);
    try {
      other.open(path, definition);
      ADD_FAILURE() << c.name << " accepted";
    } catch (const host::StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(read_file(path), before) << c.name;
  }
}

TEST_F(DataFileTest, DamagedRecordIsNeverCopied) {
  insert_all(standings_players());
  ASSERT_EQ(host_db_get(nullptr, UserKey("TWO_LOSSES").text, 1, DB_GET_EQUAL + DB_KEY_ONLY), 1);
  uint32_t damaged = host_db_position();
  ASSERT_EQ(host_db_get(nullptr, UserKey("NEWCOMER").text, 1, DB_GET_EQUAL + DB_KEY_ONLY), 1);
  uint32_t truncated = host_db_position();
  raw_exec("UPDATE records_1 SET data = zeroblob(600) WHERE position = " + std::to_string(damaged) +
           "; UPDATE records_1 SET data = x'3031' WHERE position = " + std::to_string(truncated));

  // A guard after the buffer shows nothing is written past it.
  struct {
    PlayerRecord record;
    uint8_t guard[128];
  } target;
  std::memset(&target, 0x5A, sizeof target);
  auto untouched = target;
  EXPECT_EQ(host_db_read_at(&target.record, damaged, 0), 0);
  EXPECT_EQ(host_db_read_at(&target.record, truncated, 0), 0);
  EXPECT_EQ(host_db_get(&target.record, UserKey("TWO_LOSSES").text, 1, DB_GET_EQUAL), 0);
  EXPECT_EQ(std::memcmp(&target, &untouched, sizeof target), 0);
  EXPECT_NE(files->last_error().find("damaged record"), std::string::npos) << files->last_error();

  // The key-only walk passes the damaged records, and they can be deleted.
  auto order = STANDINGS_ORDER;
  std::replace(order.begin(), order.end(), std::string("TWO_LOSSES"), std::string("?"));
  std::replace(order.begin(), order.end(), std::string("NEWCOMER"), std::string("?"));
  EXPECT_EQ(walk_down(StepBy::step, [](const PlayerRecord&) { return true; }), order);
  EXPECT_EQ(host_db_query(nullptr, 0, DB_GET_FIRST + DB_KEY_ONLY), 0);
}

TEST_F(DataFileTest, RollbackDropsAndCommitKeeps) {
  PlayerRecord dropped = player("DROPPED", 1, 0), kept = player("KEPT", 1, 0);
  files->begin();
  insert_all({dropped});
  files->rollback();
  files->begin();
  EXPECT_THROW(files->begin(), std::logic_error);
  insert_all({kept});
  files->commit();

  host::DataFiles reader(1s);
  reader.open("quarnell.dat", RECORD_LENGTH, dir);
  PlayerRecord got{};
  EXPECT_EQ(reader.get(&got, UserKey("DROPPED").text, 1, DB_GET_EQUAL), 0);
  EXPECT_EQ(reader.get(&got, UserKey("KEPT").text, 1, DB_GET_EQUAL), 1);

  // The stored image is exactly one record long.
  reader.close_all();
  files->close_all();
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir / "host.db").c_str(), &db), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT length(data) FROM records_1", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), RECORD_LENGTH);
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST_F(DataFileTest, TwoProcessesShareTheFile) {
  host::DataFiles other(100ms);
  other.open("quarnell.dat", RECORD_LENGTH, dir);
  PlayerRecord first = player("FIRST", 1, 0), second = player("SECOND", 2, 0), got{};

  files->begin();
  insert_all({first});
  // The other sees the last committed state and waits for the lock in vain.
  EXPECT_EQ(other.get(&got, UserKey("FIRST").text, 1, DB_GET_EQUAL), 0);
  EXPECT_EQ(other.insert(&second), 0);
  EXPECT_THROW(other.begin(), host::DataFileError);
  files->commit();
  EXPECT_EQ(other.get(&got, UserKey("FIRST").text, 1, DB_GET_EQUAL), 1);

  // With time enough the other waits until the lock is free, then goes on.
  files->begin();
  int inserted = -1;
  std::thread waiter([&] {
    host::DataFiles patient(10s);
    patient.open("quarnell.dat", RECORD_LENGTH, dir);
    patient.begin();
    PlayerRecord scratch{};
    // Read-modify-write under the lock: the first one's change is seen.
    if (patient.get(&scratch, UserKey("FIRST").text, 1, DB_GET_EQUAL)) {
      scratch.wins_digits[9] = '7';
      inserted = patient.update(&scratch) + patient.insert(&second);
    }
    patient.commit();
  });
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(host_db_get(&got, UserKey("FIRST").text, 1, DB_GET_EQUAL), 1);
  got.wins_digits[9] = '5';
  ASSERT_EQ(host_db_update(&got), 1);
  files->commit();
  waiter.join();
  EXPECT_EQ(inserted, 2);
  ASSERT_EQ(host_db_get(&got, UserKey("FIRST").text, 1, DB_GET_EQUAL), 1);
  EXPECT_EQ(got.wins_digits[9], '7');
  EXPECT_EQ(walk_down(StepBy::step), (std::vector<std::string>{"FIRST", "SECOND"}));

  // A record deleted by the other since this one positioned on it.
  ASSERT_EQ(host_db_query(UserKey("SECOND").text, 1, DB_GET_EQUAL + DB_KEY_ONLY), 1);
  ASSERT_EQ(other.get(&got, UserKey("SECOND").text, 1, DB_GET_EQUAL), 1);
  ASSERT_EQ(other.remove(), 1);
  files->begin();
  EXPECT_EQ(host_db_delete(), 0);
  files->commit();
}

}  // namespace
