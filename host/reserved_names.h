// reserved_names.h - the words no account may take as its user-id: the
// sign-up word, the sysop's own name and the names that mean more than
// one caller. Both ways an account is made use it: sign-up at the host's
// menu and `tarnvale account add`.
#pragma once

#include <string_view>

namespace host {

// Whether user_id is reserved ("new", "sysop", "all" and the like), in any
// case of its letters.
bool is_reserved_user_id(std::string_view user_id);

}  // namespace host
