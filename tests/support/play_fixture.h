// play_fixture.h - one caller with a game on the board, for tests of the
// play commands and the board: the module started on a fresh runtime with
// free games, the caller logged in on channel 0 and past P.
//
//   tv::PlayFixture play({.ansi = true});
//   play.lay_out("C1:9H C2:TH");     // the caller's layout, automatic play off
//   std::string out = play.type("1 2");
//   EXPECT_EQ(tv::shown_messages(out), (std::vector<int>{42, 41}));
#pragma once

#include "game/record.h"
#include "testkit/runtime_fixture.h"
#include "tests/support/markers.h"

#include <string>
#include <string_view>
#include <vector>

namespace tv {

struct PlayOptions {
  bool ansi = true;
  bool graphics = true;
  std::string game_price = "0";
  // The play messages (34, 41 to 51, 53, 59, 63) become their markers
  // (markers.h), so that a test reads which were shown with
  // shown_messages; the board pictures stay as they are.
  bool markers = true;
  // Message 38 and the pictures 64 to 70 become their markers too: "<38>",
  // "<64>", "<66:<colour>|Q|S|<colour>|Q|S>", "<67:<colour>|Q|S>" ...
  bool picture_markers = false;
  uint32_t seed = 12345;
};

class PlayFixture {
 public:
  explicit PlayFixture(PlayOptions options = {});

  RuntimeFixture& host() { return host_; }
  // The caller's working record (channel 0).
  PlayerRecord& record();
  int16_t substate();

  // Lays out the notation (layout.h) in the working record with automatic
  // play as given; nothing to undo, the undo copy equal to the layout.
  void lay_out(std::string_view notation, int auto_play = 0);
  // Deals a new game from the generator seeded with seed, automatic play as
  // given, nothing to undo.
  void deal(unsigned seed, int auto_play);

  // The caller types a line; what the caller received.
  std::string type(std::string_view line);
  // As type, one text per send of the host.
  std::vector<std::string> type_sends(std::string_view line) { return host_.type_sends(0, line); }

 private:
  RuntimeFixture host_;
};

// The cursor addresses in output, in order, as "row;column".
std::vector<std::string> cursor_addresses(std::string_view output);

}  // namespace tv
