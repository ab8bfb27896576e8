// play_fixture.cpp - a caller with a game on the board.
#include "tests/support/play_fixture.h"

#include "module/state.h"
#include "tests/support/layout.h"

#include <cstdlib>
#include <cstring>
#include <regex>

namespace tv {

PlayFixture::PlayFixture(PlayOptions options)
    : host_([&] {
        host::RuntimeOptions runtime;
        runtime.seed = options.seed;
        return runtime;
      }()) {
  host_.set_option(6, options.game_price);
  if (options.markers) {
    std::vector<int> marked = {34, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51, 53, 59, 63};
    for (int n : marked) {
      std::string marker = "<" + std::to_string(n) + ">";
      host_.set_message(n, marker);
      host_.set_message(n, marker, true);
    }
  }
  if (options.picture_markers) {
    for (int n : {38, 64, 65, 68}) host_.set_message(n, "[" + std::to_string(n) + "]");
    for (int n : {66, 69}) host_.set_message(n, "[" + std::to_string(n) + "%s%c%c/%s%c%c]");
    for (int n : {67, 70}) host_.set_message(n, "[" + std::to_string(n) + "%s%c%c]");
  }
  host_.start();
  host_.login(0, "PLAYER", options.ansi, options.graphics);
  host_.enter(0);
  host_.type(0, "P");
  if (options.game_price != "0") host_.type(0, "Y");
}

PlayerRecord& PlayFixture::record() { return *static_cast<PlayerRecord*>(host_channel_block(working_records, 0)); }

int16_t PlayFixture::substate() { return host_.runtime().session(0).substate; }

void PlayFixture::lay_out(std::string_view notation, int auto_play) {
  PlayerRecord& r = record();
  set_layout(r, notation);
  r.auto_play = static_cast<uint8_t>(auto_play);
  r.undo_valid = 0;
  r.last_move_to = PileRef{'X', 0};
  r.last_move_from = PileRef{0, 0};
  std::memcpy(r.undo_columns, r.columns, sizeof r.columns);
  std::memcpy(r.undo_column_lengths, r.column_lengths, sizeof r.column_lengths);
  std::memcpy(r.undo_towers, r.towers, sizeof r.towers);
  std::memcpy(r.undo_foundations, r.foundations, sizeof r.foundations);
}

void PlayFixture::deal(unsigned seed, int auto_play) {
  host_.runtime().run_routine(0, [seed] {
    std::srand(seed);
    deal_game();
  });
  PlayerRecord& r = record();
  r.auto_play = static_cast<uint8_t>(auto_play);
  r.undo_valid = 0;
  r.last_move_to = PileRef{'X', 0};
}

std::string PlayFixture::type(std::string_view line) { return host_.type(0, line); }

std::vector<int> shown_messages(std::string_view output) {
  std::vector<int> numbers;
  static const std::regex marker("<([0-9]+)>");
  std::string text(output);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), marker); it != std::sregex_iterator(); ++it)
    numbers.push_back(std::stoi((*it)[1]));
  return numbers;
}

std::vector<std::string> cursor_addresses(std::string_view output) {
  std::vector<std::string> addresses;
  static const std::regex address("\x1b\\[([0-9]+;[0-9]+)H");
  std::string text(output);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), address); it != std::sregex_iterator(); ++it)
    addresses.push_back((*it)[1]);
  return addresses;
}

}  // namespace tv
