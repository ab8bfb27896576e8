// screen.h - the Screen: one per caller, the single place where the bytes
// for a caller's terminal are made.
//
// Everything a caller is sent comes through here: the module's output,
// the host's own screens, the line editor's echo and pages. The Screen
// applies the one rule for terminal text (text::terminal_bytes: CR LF line
// ends, escape sequences removed for a caller without ANSI), passes the
// code page 437 + ANSI bytes of an ANSI caller through the screen optimiser
// (screen/optimiser.h: only what makes the caller's screen equal what the
// host drew goes out), encodes them as code page 437 or UTF-8 and hands
// them to the caller's transport. A caller without ANSI gets the bytes as
// they are.
//
// While output is held (a routine's answer), the optimiser is fed but not
// flushed: one flush at the answer's end (hold_for) makes the bytes for
// everything it drew, which then wait in the caller's HeldOutput
// (host/held_output.h) until what the answer tells of is on disk. Before
// the caller logs in no optimiser is kept (the login prompts go as they
// are; a caller at the user-id prompt has no shadow).
//
// It also follows what it sent as far as the layers above need it: the
// cursor's column and the text of the current screen line (where a line's
// echo starts; what a prompt looked like), and, while a shadow is kept
// (an ANSI caller in the module), a copy of the screen as the module and
// the host drew it, pages left out: the optimiser's shadow, or without the
// optimiser a compact shadow of the Screen's own (screen/shadow.h). A page put in the
// module's message area is wrapped in DECSC/DECRC, so the cursor and the
// attributes go back to where the caller was typing; restore_covered()
// later draws the cells the page covered as the shadow has them.
#pragma once

#include "host/held_output.h"
#include "screen/optimiser.h"
#include "text/escapes.h"
#include "transports/transport.h"

#include <memory>
#include <set>
#include <string>
#include <string_view>

namespace callers {

class Screen {
 public:
  static constexpr int ROWS = 24;
  static constexpr int COLUMNS = 80;

  explicit Screen(transports::Transport& transport);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  void set_terminal(bool ansi, bool utf8);
  bool ansi() const { return ansi_; }
  bool utf8() const { return utf8_; }
  // Whether an ANSI caller's output goes through the screen optimiser (on
  // by default; off sends the bytes as the module and the host made them).
  void set_optimiser(bool on);
  bool optimised() const { return optimiser_ != nullptr; }
  // While on (a caller not yet logged in), no optimiser is built.
  void set_before_login(bool on);

  // The caller's terminal showed this by itself (a console echoing the
  // typed line): the column and the screen's copies follow it.
  void echoed_by_terminal(std::string_view text);
  // What the caller's terminal shows can no longer be known (its size
  // changed): the next output repaints the whole screen.
  void terminal_changed();
  // Draws the whole screen again as the shadow has it (while one is kept):
  // after a window grew back to a size the screen fits.
  void repaint();

  // Text for the caller (code page 437, "\n" or CR line ends, ANSI).
  void write(std::string_view text);
  // Bytes sent as they are, outside the text path: the terminal probes.
  void send_raw(std::string_view bytes);

  // A page put in the module's message area: on an ANSI screen it is
  // wrapped in DECSC/DECRC and the rows it covers are noted; it does not
  // change the shadow or the column.
  void write_page_in_place(std::string_view text);
  // Draws the noted rows again as the shadow has them (after the caller's
  // next command); nothing when none are noted.
  void restore_covered();

  // The shadow of the screen: kept while on (an ANSI caller in the module).
  void keep_shadow(bool on);

  // While held, what is made for the caller is kept back instead of going
  // to the transport (an answer, which may tell of a change).
  void hold_output() { holding_ = true; }
  bool holding() const { return holding_; }
  // The end of what was made while held: the optimiser's bytes for it are
  // made now, once, and it waits for commit `commit` to be durable (0: only
  // for what waits before it), behind everything that waits already (so a
  // release of many answers at once only sends).
  void hold_for(uint64_t commit);
  // The commits up to `durable` are durable: what waited for them goes.
  void release(uint64_t durable);
  // The call ends: what is being made, and what waited for the commits up
  // to `durable`, goes now; what waits for a later commit tells of a change
  // not on disk yet and is dropped.
  void release_output(uint64_t durable);
  size_t held_bytes() const { return held_.bytes() + making_.size(); }
  // Bytes handed to the transport so far (the host's metrics).
  uint64_t sent_bytes() const { return sent_bytes_; }

  int column() const { return column_; }
  // The cursor's row (1-based) as the host drew the screen, while a shadow
  // is kept; 0 when it is not known.
  int cursor_row() const;
  // The characters written on the cursor's line since it began (code page
  // 437, no escapes): a prompt, shown again after a page.
  const std::string& line_text() const { return line_text_; }

 private:
  void emit(std::string_view bytes, bool shadowed);
  void follow(std::string_view bytes);                 // column and line text
  void follow_sequence();                              // the escape sequence escape_ just ended
  void send(std::string_view bytes);                   // optimiser, encoding, transport
  void send_encoded(std::string_view cp437);           // as code page 437 or UTF-8, to transmit
  void transmit(std::string_view bytes);               // to the transport, or held
  void pass(std::string_view bytes, uint64_t commit);  // held for commit, or behind what is, or sent
  void update_optimiser();
  void flush_optimiser();  // the optimiser's pending output, to transmit
  void update_shadow();    // the page-restore copy: kept while wanted, without the optimiser
  std::string render_row(int row) const;

  transports::Transport& transport_;
  bool ansi_ = false;
  bool utf8_ = false;
  bool optimise_ = true;
  bool before_login_ = false;
  std::unique_ptr<screen::Optimiser> optimiser_;  // an ANSI caller's, while optimise_
  bool optimiser_utf8_ = false;                   // the encoding it counts bytes for

  int column_ = 0;
  int saved_column_ = 0;
  std::string line_text_;
  text::EscapeScanner escape_;  // the sequences in what was sent, across writes

  bool shadow_wanted_ = false;              // keep_shadow(true): an ANSI caller in the module
  std::unique_ptr<screen::Shadow> shadow_;  // without the optimiser, while wanted
  std::set<int> covered_;                   // rows (1-based) a page drew on

  bool holding_ = false;
  std::string making_;     // encoded bytes for the transport, while holding_
  host::HeldOutput held_;  // encoded bytes waiting for their commits
  uint64_t sent_bytes_ = 0;
};

}  // namespace callers
