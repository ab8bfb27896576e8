// who.cpp - the table of the callers on line.
#include "callers/who.h"

#include "base/lines.h"
#include "callers/caller.h"
#include "text/shown_text.h"

#include <cstdio>

namespace callers {

// Builds the table as finished strings, the heading first and then a row for each entry of
// board.online(). Each entry's line is looked up again for the activity, which stays blank when no
// caller is found there.
std::vector<std::string> who_table(Switchboard& board, text::Charset reader, std::string_view indent,
                                   std::string_view last_heading) {
  std::vector<std::string> rows;
  rows.push_back(std::string(indent) + "Line  User-id                        " + std::string(last_heading));
  for (const OnlineCaller& o : board.online()) {
    Caller* c = board.caller_on(o.line);
    // Room for 95 characters; snprintf cuts the rest. With an id of up to 29 characters the first
    // columns take 37, leaving 58 for the activity.
    char row[96];
    std::snprintf(row, sizeof row, "%4d  %-29s  %s", base::shown_line(o.line),
                  text::text_for_other_caller(o.user_id, reader).c_str(), c ? c->activity().c_str() : "");
    rows.push_back(std::string(indent) + row);
  }
  return rows;
}

}  // namespace callers
