// play_fixture.cpp - a caller with a game on the board.
#include "tests/support/play_fixture.h"

#include "module/messages.h"
#include "module/state.h"
#include "testkit/layout.h"
#include "tests/support/records.h"

#include <cstdlib>
#include <regex>

namespace tv {

PlayFixture::PlayFixture(PlayOptions options)
    : host_([&] {
        host::RuntimeOptions runtime;
        runtime.seed = options.seed;
        return runtime;
      }()) {
  // The price and the markers are set before host_.start(), because mark_messages has to change
  // the message file before the host starts.
  host_.set_option(6, options.game_price);
  if (options.markers) {
    mark_messages(host_, {MSG_PLAY_HELP, MSG_PLAY_PROMPT, MSG_BEFORE_COMMAND, MSG_MOVE_NOT_READ, MSG_KING_ONLY,
                          MSG_DOES_NOT_FIT, MSG_TOWERS_FULL, MSG_COLUMN_EMPTY, MSG_NO_TOWER_FITS, MSG_NOTHING_TO_UNDO,
                          MSG_FOUNDATION_KEEPS, MSG_WON, MSG_RESIGN_QUESTION, MSG_LEAVING_GAME, MSG_COLUMN_FULL});
  }
  if (options.picture_markers) {
    mark_messages(host_,
                  {MSG_PREPARE_SCREEN, MSG_BLANK, MSG_EMPTY_PLACE_GRAPHICS, MSG_WHOLE_CARD_GRAPHICS,
                   MSG_COVERED_CARD_GRAPHICS, MSG_EMPTY_PLACE_PLAIN, MSG_WHOLE_CARD_PLAIN, MSG_COVERED_CARD_PLAIN});
  }
  host_.start();
  host_.login(0, "PLAYER", options.ansi, options.graphics);
  host_.enter(0);
  host_.type(0, "P");
  // A priced game asks before it charges, and Y accepts. The price is compared as text: only
  // exactly "0" skips the answer, which would otherwise reach the game as a command.
  if (options.game_price != "0") host_.type(0, "Y");
}

PlayerRecord& PlayFixture::record() { return working_record_of(0); }

int16_t PlayFixture::substate() { return host_.runtime().session(0).substate; }

void PlayFixture::lay_out(std::string_view notation, int auto_play) {
  PlayerRecord& r = record();
  set_layout(r, notation);
  r.auto_play = static_cast<uint8_t>(auto_play);
  r.undo_valid = 0;
  r.last_move_to = PileRef{'X', 0};
  r.last_move_from = PileRef{0, 0};
  // copy_to_undo takes no argument, so working_record is pointed at this caller's record first. It
  // runs after set_layout so that the undo copy equals the new layout.
  host_.runtime().run_routine(0, [&r] {
    working_record = &r;
    copy_to_undo();
  });
}

void PlayFixture::deal(unsigned seed, int auto_play) {
  host_.runtime().run_routine(0, [seed] {
    // Seeding right before the deal, within the same routine, keeps other draws from coming
    // between, so a seed repeats its deal.
    std::srand(seed);
    deal_game();
  });
  PlayerRecord& r = record();
  // Set after deal_game, so that the values given here stand whatever the deal wrote to them.
  r.auto_play = static_cast<uint8_t>(auto_play);
  r.undo_valid = 0;
  r.last_move_to = PileRef{'X', 0};
}

std::string PlayFixture::type(std::string_view line) { return host_.type(0, line); }

std::vector<std::string> cursor_addresses(std::string_view output) {
  std::vector<std::string> addresses;
  // Both numbers are required: "\x1b[5;12H" yields "5;12", while a bare "\x1b[H" is passed over.
  static const std::regex address("\x1b\\[([0-9]+;[0-9]+)H");
  std::string text(output);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), address); it != std::sregex_iterator(); ++it)
    addresses.push_back((*it)[1]);
  return addresses;
}

}  // namespace tv
