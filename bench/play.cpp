// play.cpp - what play costs: the bytes an ANSI caller is sent for a typed
// move with its automatic moves (as the module makes them, and on the wire
// after the screen optimiser, echo and prompt included), a full board, the
// optimiser's CPU time and memory per caller, the bytes of one line-mode
// board, and the typed moves the module handles per second through the
// host runtime.
#include "display/board.h"
#include "game/record.h"
#include "module/state.h"
#include "screen/optimiser.h"
#include "testkit/layout.h"
#include "tests/support/play_fixture.h"
#include "text/cp437.h"

#include <malloc.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

// Random legal moves, dealing anew when a game is stuck, won or long.
class RandomGames {
 public:
  RandomGames(tv::PlayFixture& play, unsigned seed, int auto_play) : play_(play), rng_(seed), auto_play_(auto_play) {
    next_game();
  }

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

// One ANSI caller's line after the screen optimiser: what goes on the wire
// for the typed echo and the module's answer, and the optimiser's time.
class Wire {
 public:
  explicit Wire(bool utf8) : optimiser_(screen::OptimiserOptions{.utf8 = utf8}), utf8_(utf8) {}

  size_t send(std::string_view bytes) {
    const auto start = std::chrono::steady_clock::now();
    optimiser_.feed(bytes);
    std::string out = optimiser_.flush();
    spent_ += std::chrono::steady_clock::now() - start;
    return utf8_ ? text::cp437_to_utf8(out).size() : out.size();
  }
  // The caller types line: each character echoed as it comes, CR LF, then
  // the module's output for the line, each of its sends as the caller's
  // Screen gets it. Returns the bytes on the wire.
  size_t command(std::string_view line, const std::vector<std::string>& output) {
    size_t sent = 0;
    for (char c : line) sent += send(std::string_view(&c, 1));
    sent += send("\r\n");
    for (const std::string& part : output) sent += send(part);
    return sent;
  }
  std::chrono::steady_clock::duration spent() const { return spent_; }

 private:
  screen::Optimiser optimiser_;
  bool utf8_;
  std::chrono::steady_clock::duration spent_{};
};

void ansi_move_bytes() {
  tv::PlayFixture play({.ansi = true, .markers = false});
  Wire cp437(false), utf8(true);
  const std::string start = play.host().take(0) + play.type("R");
  cp437.send(start);
  utf8.send(start);
  RandomGames games(play, 1, 1);
  const int moves = 20000;
  size_t raw_total = 0, total = 0, total_utf8 = 0, most = 0;
  size_t redraws = 0, redraw_total = 0, redraw_most = 0;
  int commands = 0;
  for (int i = 0; i < moves; ++i) {
    std::string move = games.next_move();
    // Whatever came before the move (a new game started with P after a
    // win) reaches the caller too; it is not the move's.
    const std::string before = play.host().take(0);
    if (!before.empty()) {
      cp437.send(before);
      utf8.send(before);
    }
    const std::vector<std::string> output = play.type_sends(move);
    raw_total += move.size() + 2;
    for (const std::string& part : output) raw_total += part.size();
    const size_t sent = cp437.command(move, output);
    total += sent;
    total_utf8 += utf8.command(move, output);
    most = std::max(most, sent);
    ++commands;
    if (i % 100 == 99 && play.substate() == PLAYING) {
      // A full board (R) now and then.
      const std::vector<std::string> board = play.type_sends("R");
      const size_t redraw = cp437.command("R", board);
      utf8.command("R", board);
      redraw_total += redraw;
      redraw_most = std::max(redraw_most, redraw);
      ++redraws;
      ++commands;
    }
  }
  std::printf("BENCH ansi_move_bytes_raw_mean %.1f bytes\n", static_cast<double>(raw_total) / moves);
  std::printf("BENCH ansi_move_bytes_mean %.1f bytes\n", static_cast<double>(total) / moves);
  std::printf("BENCH ansi_move_bytes_max %zu bytes\n", most);
  std::printf("BENCH ansi_move_bytes_mean_utf8 %.1f bytes\n", static_cast<double>(total_utf8) / moves);
  std::printf("BENCH ansi_redraw_bytes %.1f bytes\n", static_cast<double>(redraw_total) / redraws);
  std::printf("BENCH ansi_redraw_bytes_max %zu bytes\n", redraw_most);
  std::printf("BENCH screen_optimiser_us %.2f us/cmd\n",
              std::chrono::duration<double, std::micro>(cp437.spent()).count() / commands);
}

// What a caller's optimiser holds: many of them, each with a board shown.
void optimiser_memory() {
  tv::PlayFixture play({.ansi = true, .markers = false});
  const std::string board = play.host().take(0) + play.type("R");
  const int callers = 200;
  std::vector<std::unique_ptr<screen::Optimiser>> optimisers;
  optimisers.reserve(callers);
  const size_t before = mallinfo2().uordblks;
  for (int i = 0; i < callers; ++i) {
    optimisers.push_back(std::make_unique<screen::Optimiser>());
    optimisers.back()->feed(board);
    optimisers.back()->flush();
  }
  const size_t after = mallinfo2().uordblks;
  std::printf("BENCH screen_optimiser_kb_per_caller %.1f KB\n", static_cast<double>(after - before) / callers / 1024.0);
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
  optimiser_memory();
  line_board_bytes();
  play_commands_per_second();
  return 0;
}
