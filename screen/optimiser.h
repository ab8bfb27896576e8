// optimiser.h - the screen optimiser: a shadow of one caller's 80x24 screen
// and the encoder that sends only what makes the caller's screen equal it.
//
//   screen::Optimiser optimiser;
//   optimiser.feed(module_output);         // everything the host would send
//   transport.send(optimiser.flush());     // what the caller needs of it
//
// The host feeds the optimiser every byte it would send the caller (code
// page 437 with ANSI sequences: module output, the host's screens, typed
// echo, pages). The shadow (libvterm) takes them as a terminal would. At
// flush the encoder compares the shadow with what the caller's terminal is
// known to show and writes the changed cells, choosing each cursor move by
// its cost in bytes, colour changes from the known pen, and erase to end of
// line where a blank tail is cheaper that way. At the end of a flush the
// caller's cursor is where the unoptimised bytes would have left it; the
// pen is put where they left it only when bytes that draw with it follow
// (a page laid over the screen, the terminal's own echo, the end of
// optimising: pen()), since every cell the encoder writes sets its own.
//
// Output uses only what ANSI-BBS terminals and xterm-likes agree on (SGR,
// CUP, CUU/CUD/CUF/CUB, EL, ED 2, CR, LF after CR, BS): it never relies on
// the wrap at column 80 (the cursor counts as unknown after writing there),
// never writes the bottom-right cell, never moves by a zero count, and
// follows every reset with the colours wanted.
//
// A clear screen (CSI 2 J) in the fed bytes makes a compact full repaint,
// so a redraw still repairs a garbled screen. A sequence the optimiser
// cannot follow (see shadow.h) is sent as it is and followed by a full
// repaint; invalidate() asks for one (a resize, a reconnect).
//
// Until the first clear screen the caller's screen is not known at all
// (whatever the terminal showed before the host): bytes pass unchanged.
//
// Output is code page 437; a UTF-8 caller's Screen transcodes it after the
// optimiser (OptimiserOptions::utf8 makes the encoder count the bytes that
// costs).
//
// Memory: the shadow's 80x24 cells and those the caller's terminal shows,
// four bytes a cell, both built at the first clear screen: about 16 KB per
// caller, under 1 KB before (bench_play measures it). Not thread-safe; one
// per caller.
#pragma once

#include "screen/cells.h"
#include "screen/shadow.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace screen {

struct OptimiserOptions {
  // The output will be sent as UTF-8: a character costs its UTF-8 length.
  bool utf8 = false;
};

class Optimiser {
 public:
  explicit Optimiser(OptimiserOptions options = {});
  ~Optimiser();
  Optimiser(const Optimiser&) = delete;
  Optimiser& operator=(const Optimiser&) = delete;

  // Bytes the host would send the caller, in order (any split).
  void feed(std::string_view cp437);

  // What to send now so that the caller's screen equals the shadow (empty
  // when nothing changed). The caller's terminal is then taken to show it.
  std::string flush();

  // The caller's terminal showed these bytes by itself (a console's own
  // echo of a typed line): shadow and known screen both take them, nothing
  // is to be sent. Pending fed bytes are flushed first; their output is
  // returned and must go out before anything else.
  std::string shown(std::string_view cp437);

  // What the caller's terminal shows can no longer be known (a resize):
  // the next flush repaints the whole screen.
  void invalidate();

  // Bytes for the caller's terminal that the shadow does not take: a page
  // laid over the screen (one that puts the cursor and pen back itself,
  // DECSC ... DECRC). Returns what to send: the pending flush, then the
  // bytes as they are. The rows they draw on (1-based) are no longer known
  // to show the shadow's cells; they stay as the page left them, but for
  // cells the host draws anew, until repaint_rows.
  std::string overlay(std::string_view cp437, const std::set<int>& rows);
  // The next flush draws these rows (1-based) as the shadow has them: the
  // page laid over them goes.
  void repaint_rows(const std::set<int>& rows);

  // Whether the caller's screen is known (after the first clear screen).
  bool synchronised() const { return synchronised_; }

  // What makes the caller's pen the one the unoptimised bytes left (empty
  // when it is, or not known to differ): for bytes that draw with it.
  // Pending fed bytes are flushed first.
  std::string pen();

  // Where the caller's cursor is after the last flush, 1-based: where the
  // unoptimised bytes would have left it.
  int cursor_row() const;
  int cursor_column() const;
  // Where the bytes fed so far leave the cursor's row (1-based), flushed or
  // not: where the host drew it last.
  int drawn_cursor_row() const { return shadow_.cursor_row() + 1; }

 private:
  struct Encoder;  // one flush's writing

  std::string encode(bool full);
  std::string restore_pen();
  void build_real();

  OptimiserOptions options_;
  Shadow shadow_{Shadow::Build::FromFirstClear};

  // What the caller's terminal is known to be in: its cursor (0-based;
  // unknown after writing the last column) and its pen.
  struct Terminal {
    int row = 0, column = 0;
    bool cursor_known = false;
    Pen pen;
    bool pen_known = false;
  };
  using Row = Shadow::Row;

  // What the caller's terminal is known to show (built with the shadow's
  // cells), and its state. The shadow's damage says which cells of the
  // shadow may differ from it.
  std::unique_ptr<Shadow::Cells> real_;
  Terminal terminal_;
  bool synchronised_ = false;
  bool repaint_ = false;        // a full repaint is due
  std::string unsynchronised_;  // fed bytes while not synchronised
  bool fed_ = false;            // anything fed since the last flush
};

}  // namespace screen
