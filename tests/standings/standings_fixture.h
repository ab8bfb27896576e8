// standings_fixture.h - player records with chosen counts in the data file
// of a test runtime, and what the standings code made of them.
#pragma once

#include "game/record.h"
#include "module/state.h"
#include "standings/standings.h"
#include "testkit/counts.h"
#include "testkit/runtime_fixture.h"
#include "tests/support/records.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

// A player's record as counting wins and losses would leave it.
inline PlayerRecord player(std::string_view user_id, uint32_t wins, uint32_t losses) {
  PlayerRecord r{};
  set_counts(r, wins, losses);
  user_id.copy(r.user_id, sizeof r.user_id - 1);
  r.auto_play = 1;
  r.last_move_to = {'X', '0'};
  return r;
}

struct Counts {
  const char* user_id;
  uint32_t wins;
  uint32_t losses;
};

// Puts records straight into the module's data file.
inline void insert(RuntimeFixture& host, const PlayerRecord& record) { insert_record(host, record); }
inline void insert(RuntimeFixture& host, const std::vector<Counts>& players) {
  for (const Counts& p : players) insert(host, player(p.user_id, p.wins, p.losses));
}

// Rebuilds the standings as the award run does, with no caller current.
inline void scan(RuntimeFixture& host) {
  host.runtime().run_routine(-1, [] {
    host_db_select(data_file);
    scan_standings();
  });
}

// The bytes a caller receives for module text: line feeds go out as CR LF.
inline std::string sent(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\r\n";
    else out += c;
  }
  return out;
}

}  // namespace tv
