// door_names.h - one player for each BBS caller's name: which name a
// user-id made by a door belongs to.
//
// The user-id a door makes from a drop file's name (make_user_id) loses
// what the host's user-ids cannot hold, so two names can make one user-id
// ("J.Smith" and "JSmith"). The first name to make a user-id in a door
// owns it, and a later, different name that makes the same user-id is
// refused: it would play with the other caller's balance and game. An
// account made before names were kept is owned by the first name that
// comes for it, so its player keeps it. A user-id whose account has been
// deleted is free for the next name.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace server {

// Claims user_id for the caller's name in the host database at `database`
// (the door_names table, made when missing). nullopt: the name owns the
// user-id (now or already); otherwise the name of the caller who owns it.
// Names are the same in any case, as user-ids are. Throws
// host::DatabaseError when host.db cannot be used.
std::optional<std::string> claim_door_user_id(const std::filesystem::path& database, const std::string& user_id,
                                              const std::string& name);

}  // namespace server
