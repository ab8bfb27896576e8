// who.h - the one table of the callers on line, as the host's W and the
// operators' tools show it.
#pragma once

#include "text/caller_text.h"

#include <string>
#include <vector>

namespace callers {

class Switchboard;

// The heading row and a row per logged-in caller (line, user-id made safe
// for the reader's terminal, what they are doing), each line indented.
// last_heading names the last column ("Where", "Doing").
std::vector<std::string> who_table(Switchboard& board, text::Charset reader, std::string_view indent,
                                   std::string_view last_heading);

}  // namespace callers
