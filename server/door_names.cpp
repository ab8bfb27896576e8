// door_names.cpp - the door_names table of host.db: the caller's name that
// owns each user-id a door made.
#include "server/door_names.h"

#include "host/sqlite.h"
#include "text/common.h"

namespace server {

std::optional<std::string> claim_door_user_id(const std::filesystem::path& database, const std::string& user_id,
                                              const std::string& name) {
  host::Database db(database);
  db.exec("CREATE TABLE IF NOT EXISTS door_names (user_id TEXT PRIMARY KEY COLLATE NOCASE, name TEXT NOT NULL)");
  // One write transaction: two doors claiming one user-id at once are
  // taken one after the other.
  db.begin();
  std::string owner;
  {
    host::Use find(db.cached("SELECT name FROM door_names WHERE user_id = ?1"));
    if (find.bind_text(1, user_id).step()) owner = find.bytes(0);
  }
  bool claim = owner.empty();
  if (!claim && !text::equal_ignoring_case(owner, name)) {
    // The owner's account deleted: the user-id is free again.
    host::Use account(db.cached("SELECT 1 FROM accounts WHERE user_id = ?1"));
    claim = !account.bind_text(1, user_id).step();
  }
  if (claim) {
    host::Use keep(db.cached("INSERT OR REPLACE INTO door_names (user_id, name) VALUES (?1, ?2)"));
    keep.bind_text(1, user_id).bind_text(2, name).run();
    owner = name;
  }
  db.commit();
  if (text::equal_ignoring_case(owner, name)) return std::nullopt;
  return owner;
}

}  // namespace server
