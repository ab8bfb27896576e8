// module_fixture.h - a host runtime with the session's messages (30 to 63)
// replaced by their markers (tests/support/markers.h), so that a test
// reads which messages a caller was shown, in order: message 31 shows as
// "<31:jackpot|suits|auto>", 35 as "<35:price>", 42 as "<42>". The board's
// pieces keep their texts; the board shows as its preparing message "<38>".
#pragma once

#include "game/record.h"
#include "module/state.h"
#include "testkit/runtime_fixture.h"
#include "tests/support/markers.h"
#include "tests/support/records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tv {

using Shown = std::vector<int>;

// Marks the session's messages of a fixture's copied message file.
inline void use_markers(RuntimeFixture& host) { mark_messages(host, session_messages()); }

// A fixture with markers in place; each test sets its options, then calls
// start() and login().
class ModuleTest : public ::testing::Test {
 protected:
  explicit ModuleTest(host::RuntimeOptions options = {}) : host(options) { use_markers(host); }

  void start_with(int price, bool free_games) {
    host.set_option(6, std::to_string(price));
    host.set_option(8, free_games ? "yes" : "no");
    host.start();
  }
  int16_t substate(int channel = 0) { return host.runtime().session(channel).substate; }

  RuntimeFixture host;
};

}  // namespace tv
