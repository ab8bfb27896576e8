// reserved_names.cpp - the reserved user-ids.
#include "host/reserved_names.h"

#include "text/common.h"

namespace host {

namespace {

// "new" starts a sign-up at the login prompt; pages and mail from
// "Sysop", "Operator" or "System" would pass for the host's own; "all" and
// "everyone" read as every caller.
constexpr std::string_view RESERVED[] = {"new",      "sysop", "operator", "system", "all",
                                         "everyone", "admin", "root",     "guest"};

}  // namespace

bool is_reserved_user_id(std::string_view user_id) {
  for (std::string_view word : RESERVED)
    if (text::equal_ignoring_case(user_id, word)) return true;
  return false;
}

}  // namespace host
