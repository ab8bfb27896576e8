// play.cpp - what play costs: the bytes an ANSI caller is sent for a typed
// move with its automatic moves, the bytes of one line-mode board, and the
// typed moves the module handles per second through the host runtime.
#include "display/board.h"
#include "game/record.h"
#include "module/state.h"
#include "tests/support/layout.h"
#include "tests/support/play_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>

namespace {

// Random legal moves, dealing anew when a game is stuck, won or long.
class RandomGames {
 public:
  RandomGames(tv::PlayFixture& play, unsigned seed, int auto_play)
      : play_(play), rng_(seed), auto_play_(auto_play) { next_game(); }

  // The next move to type.
  std::string next_move() {
    for (;;) {
      if (play_.substate() != PLAYING) play_.type("P");
      std::vector<std::string> moves = tv::legal_moves(play_.record());
      if (!moves.empty() && steps_ < 300) {
        ++steps_;
        return moves[rng_() % moves.size()];
      }
      next_game();
    }
  }

 private:
  void next_game() {
    play_.deal(static_cast<unsigned>(rng_()), auto_play_);
    steps_ = 0;
  }

  tv::PlayFixture& play_;
  std::mt19937 rng_;
  int auto_play_;
  int steps_ = 0;
};

void ansi_move_bytes() {
  tv::PlayFixture play({.ansi = true, .markers = false});
  RandomGames games(play, 1, 1);
  const int moves = 20000;
  size_t total = 0, most = 0;
  for (int i = 0; i < moves; ++i) {
    std::string move = games.next_move();
    size_t sent = play.type(move).size();
    total += sent;
    most = std::max(most, sent);
  }
  std::printf("BENCH ansi_move_bytes_mean %.1f bytes\n", static_cast<double>(total) / moves);
  std::printf("BENCH ansi_move_bytes_max %zu bytes\n", most);
}

void line_board_bytes() {
  tv::PlayFixture play({.ansi = false, .markers = false});
  play.deal(7, 0);
  play.host().take(0);
  play.host().runtime().run_routine(0, [] { draw_board(); });
  std::printf("BENCH line_board_bytes %zu bytes\n", play.host().take(0).size());
}

void play_commands_per_second() {
  tv::PlayFixture play({.ansi = true, .markers = false});
  RandomGames games(play, 2, 1);
  const int moves = 200000;
  std::chrono::steady_clock::duration spent{};
  for (int i = 0; i < moves; ++i) {
    std::string move = games.next_move();
    auto start = std::chrono::steady_clock::now();
    play.type(move);
    spent += std::chrono::steady_clock::now() - start;
  }
  double seconds = std::chrono::duration<double>(spent).count();
  std::printf("BENCH play_commands_per_s %.0f cmd/s\n", moves / seconds);
}

}  // namespace

int main() {
  ansi_move_bytes();
  line_board_bytes();
  play_commands_per_second();
  return 0;
}
