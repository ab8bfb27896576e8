// play.cpp - what play costs: the bytes an ANSI caller is sent for a typed
// move with its automatic moves (as the module makes them, and on the wire
// after the screen optimiser, echo and prompt included), a full board, the
// optimiser's CPU time and memory per caller, the bytes of one line-mode
// board, and the typed moves the module handles per second through the
// host runtime.
//
// The *_corrected figures measure against the caller's real screen: a new
// game's first board (the P that starts it, or the deal drawn with R) goes
// through the optimiser before its moves, and the module's output for a
// line is flushed once, as the caller's Screen does with a held answer.
// The figures without the suffix keep the earlier way (a new deal never
// drawn, so its first move is measured against the previous game's board;
// one flush per send of the module) for comparison.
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
#include <utility>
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
      if (play_.substate() != PLAYING) drawn_ += timed("P");
      std::vector<std::string> moves = tv::legal_moves(play_.record());
      if (!moves.empty() && steps_ < 300) {
        ++steps_;
        return moves[rng_() % moves.size()];
      }
      next_game();
    }
  }

  // What the caller was shown since the last call outside the moves: a
  // new game's board.
  std::string take_drawn() { return std::exchange(drawn_, {}); }
  // The module's time for those boards.
  std::chrono::steady_clock::duration drawing_spent() const { return drawing_spent_; }

 private:
  void next_game() {
    play_.deal(static_cast<unsigned>(rng_()), auto_play_);
    // The deal is the caller's screen only once it is drawn.
    if (started_) drawn_ += timed("R");
    started_ = true;
    steps_ = 0;
  }

  tv::PlayFixture& play_;
  std::mt19937 rng_;
  int auto_play_;
  int steps_ = 0;
  bool started_ = false;
  std::string drawn_;
  std::chrono::steady_clock::duration drawing_spent_{};

  std::string timed(std::string_view line) {
    const auto start = std::chrono::steady_clock::now();
    std::string out = play_.type(line);
    drawing_spent_ += std::chrono::steady_clock::now() - start;
    return out;
  }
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
  // the module's output for the line, each of its sends flushed on its own
  // or (one_flush) all of them at once, as a held answer is. Returns the
  // bytes on the wire.
  size_t command(std::string_view line, const std::vector<std::string>& output, bool one_flush = false) {
    size_t sent = 0;
    for (char c : line) sent += send(std::string_view(&c, 1));
    sent += send("\r\n");
    if (one_flush) {
      std::string all;
      for (const std::string& part : output) all += part;
      return sent + send(all);
    }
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
  // The earlier way, and the caller's real screen (new boards drawn, one
  // flush per answer).
  Wire cp437(false), utf8(true), real(false), real_utf8(true);
  const std::string start = play.host().take(0) + play.type("R");
  for (Wire* w : {&cp437, &utf8, &real, &real_utf8}) w->send(start);
  RandomGames games(play, 1, 1);
  const int moves = 20000;
  size_t raw_total = 0, total = 0, total_utf8 = 0, most = 0;
  size_t real_total = 0, real_total_utf8 = 0, real_most = 0;
  size_t redraws = 0, redraw_total = 0, redraw_most = 0, real_redraw_total = 0;
  int commands = 0;
  std::chrono::steady_clock::duration module_spent{};
  for (int i = 0; i < moves; ++i) {
    std::string move = games.next_move();
    // Whatever came before the move (a new game started with P after a
    // win, a new deal drawn) reaches the caller too; it is not the move's.
    const std::string drawn = games.take_drawn();
    if (!drawn.empty()) {
      real.send(drawn);
      real_utf8.send(drawn);
    }
    const std::string before = play.host().take(0);
    if (!before.empty())
      for (Wire* w : {&cp437, &utf8, &real, &real_utf8}) w->send(before);
    const auto module_start = std::chrono::steady_clock::now();
    const std::vector<std::string> output = play.type_sends(move);
    module_spent += std::chrono::steady_clock::now() - module_start;
    raw_total += move.size() + 2;
    for (const std::string& part : output) raw_total += part.size();
    const size_t sent = cp437.command(move, output);
    total += sent;
    total_utf8 += utf8.command(move, output);
    most = std::max(most, sent);
    const size_t real_sent = real.command(move, output, true);
    real_total += real_sent;
    real_total_utf8 += real_utf8.command(move, output, true);
    real_most = std::max(real_most, real_sent);
    ++commands;
    if (i % 100 == 99 && play.substate() == PLAYING) {
      // A full board (R) now and then.
      const auto redraw_start = std::chrono::steady_clock::now();
      const std::vector<std::string> board = play.type_sends("R");
      module_spent += std::chrono::steady_clock::now() - redraw_start;
      const size_t redraw = cp437.command("R", board);
      utf8.command("R", board);
      real_redraw_total += real.command("R", board, true);
      real_utf8.command("R", board, true);
      redraw_total += redraw;
      redraw_most = std::max(redraw_most, redraw);
      ++redraws;
      ++commands;
    }
  }
  const double optimiser_us = std::chrono::duration<double, std::micro>(real.spent()).count() / commands;
  // The boards of new games count on both sides: their routines and their
  // flushes.
  const double module_us =
      std::chrono::duration<double, std::micro>(module_spent + games.drawing_spent()).count() / commands;
  std::printf("BENCH ansi_move_bytes_raw_mean %.1f bytes\n", static_cast<double>(raw_total) / moves);
  std::printf("BENCH ansi_move_bytes_mean %.1f bytes\n", static_cast<double>(total) / moves);
  std::printf("BENCH ansi_move_bytes_max %zu bytes\n", most);
  std::printf("BENCH ansi_move_bytes_mean_utf8 %.1f bytes\n", static_cast<double>(total_utf8) / moves);
  std::printf("BENCH ansi_redraw_bytes %.1f bytes\n", static_cast<double>(redraw_total) / redraws);
  std::printf("BENCH ansi_redraw_bytes_max %zu bytes\n", redraw_most);
  std::printf("BENCH screen_optimiser_us %.2f us/cmd\n",
              std::chrono::duration<double, std::micro>(cp437.spent()).count() / commands);
  std::printf("BENCH ansi_move_bytes_mean_corrected %.1f bytes\n", static_cast<double>(real_total) / moves);
  std::printf("BENCH ansi_move_bytes_max_corrected %zu bytes\n", real_most);
  std::printf("BENCH ansi_move_bytes_mean_utf8_corrected %.1f bytes\n", static_cast<double>(real_total_utf8) / moves);
  std::printf("BENCH ansi_redraw_bytes_corrected %.1f bytes\n", static_cast<double>(real_redraw_total) / redraws);
  // The optimiser's CPU for a command (echo and answer, one flush for the
  // answer) over the module's routine for it through the host runtime.
  std::printf("BENCH screen_optimiser_us_corrected %.2f us/cmd\n", optimiser_us);
  std::printf("BENCH module_us_per_cmd %.2f us/cmd\n", module_us);
  std::printf("BENCH screen_optimiser_ratio %.2f ratio\n", module_us > 0 ? optimiser_us / module_us : 0.0);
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
