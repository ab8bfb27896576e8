// markers.h - the one way tests read which messages a caller was shown:
// a message's text is replaced, in both its forms, by a marker that names
// its number and shows its arguments as formatted, in order:
//
//   "<41>"                      message 41, which takes no arguments
//   "<31:None         |SHCD|ON >"   message 31 with its three texts
//   "<66:\e[31m|9|H|\e[31m|9|H>"    a picture with colour, rank and suit
//
// The markers are made from the module's own argument table, so they take
// exactly the arguments the host checks the message file against.
#pragma once

#include "testkit/runtime_fixture.h"

#include <string>
#include <string_view>
#include <vector>

namespace tv {

// Replaces the messages `numbers` of the host's copied message file by
// their markers, each followed by `after` (a line end, for a test that
// wants what follows a marker to start a line); call before host.start().
void mark_messages(RuntimeFixture& host, const std::vector<int>& numbers, std::string_view after = {});
// The marker of one message, as mark_messages writes it ("<62:%d|%s>").
std::string marker_text(int number);
// Every message of the session and play, 30 to 63 (the board's pictures
// keep their texts; the board shows as "<38>").
std::vector<int> session_messages();

// The numbers of the markers in output, in order.
std::vector<int> shown_messages(std::string_view output);

}  // namespace tv
