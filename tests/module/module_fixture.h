// module_fixture.h - a host runtime with the module's texts replaced by
// markers, so that a test reads which messages a caller was shown, in
// order: message 31 shows as "<31:jackpot|suits|auto>", 35 as "<35:price>",
// every other message of the session as "<n>". The board's pieces keep
// their texts; the board shows as its preparing message "<38>".
#pragma once

#include "game/record.h"
#include "module/state.h"
#include "tests/support/runtime_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace tvtest {

using Shown = std::vector<int>;

// The session's messages (30 to 63) a caller was shown, in order.
inline Shown shown(const std::string& output) {
  static const std::regex marker("<([0-9]+)[:>]");
  std::vector<int> numbers;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), marker); it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoi((*it)[1]));
  }
  return numbers;
}

inline void use_markers(RuntimeFixture& host) {
  for (int n = 30; n <= 63; ++n) {
    if (n == 40) continue;
    std::string text;
    switch (n) {
      case 31: text = "<31:%s|%s|%s>"; break;
      case 35:
      case 36:
      case 37:
      case 61: text = "<" + std::to_string(n) + ":%s>"; break;
      case 56: text = "<56:%s|%s>"; break;
      case 62: text = "<62:%d|%s>"; break;
      default: text = "<" + std::to_string(n) + ">"; break;
    }
    host.set_message(n, text);
    host.set_message(n, text, /*plain=*/true);
  }
}

// A stored record, read on key 1 as the module reads it; nullopt when the
// data file has none for the user-id.
inline std::optional<PlayerRecord> stored_record(RuntimeFixture& host, const std::string& user_id) {
  PlayerRecord record{};
  int found = 0;
  host.runtime().run_routine(-1, [&] {
    host_db_select(data_file);
    char key[30] = {};
    user_id.copy(key, sizeof key - 1);
    found = host_db_get(&record, key, 1, DB_GET_EQUAL);
  });
  if (!found) return std::nullopt;
  return record;
}

// The working record of a channel.
inline PlayerRecord& working_record_of(int channel) {
  return *static_cast<PlayerRecord*>(host_channel_block(working_records, channel));
}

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

}  // namespace tvtest
