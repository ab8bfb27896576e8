// caller.cpp - one call's life over any transport: its timers, its
// back-pressure, the terminal probe, the dialogue it runs, its hang-up.
#include "callers/caller.h"

#include "base/lines.h"
#include "base/log.h"
#include "callers/dialogues.h"
#include "text/common.h"
#include "text/output.h"

namespace callers {

namespace {

using namespace std::chrono_literals;

// Not read from while this much output waits: a caller who types faster
// than they read is slowed down rather than hung up.
constexpr size_t READ_PAUSE_OUTPUT = 64 * 1024;
// Not read from while this much input is held for a caller whose password
// is being checked.
constexpr size_t HELD_INPUT_LIMIT = 16 * 1024;
// What a plain terminal may have printed of ESC [ 6 n ("<-[6n" or "[6n").
constexpr std::string_view PROBE_TRACE_WIPE = "\r    \r";
// How long a page in the module's message area may cover the board.
constexpr std::chrono::seconds PAGE_SHOWN{8};

// A page's text without the line ends around it.
std::string_view trim_line_ends(std::string_view text) {
  while (!text.empty() && (text.front() == '\r' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
  return text;
}

}  // namespace

const char* call_end_text(CallEnd end) {
  switch (end) {
    case CallEnd::Goodbye: return "goodbye";
    case CallEnd::Idle: return "idle";
    case CallEnd::HangUp: return "hang-up";
    case CallEnd::TimeUp: return "time up";
    case CallEnd::Shutdown: return "shutdown";
    case CallEnd::Busy: return "busy";
    case CallEnd::NotReading: return "not reading";
    case CallEnd::Failed: return "failed";
    case CallEnd::NoLogin: return "no login in time";
    case CallEnd::Sysop: return "ended by the sysop";
  }
  return "?";
}

Caller::Caller(Switchboard& board, int line, std::unique_ptr<transports::Transport> transport, CallerConfig config)
    : board_(board),
      line_(line),
      transport_(std::move(transport)),
      config_(std::move(config)),
      screen_(*transport_),
      self_(std::make_shared<Caller*>(this)),
      address_(transport_->peer().network()) {
  editor_.set_echo(Echo::Off);  // until the first prompt
  screen_.set_optimiser(config_.screen_optimiser);
  // The login prompts go without a shadow screen: a caller who has not
  // logged in costs no more than a few lines.
  screen_.set_before_login(true);
  page_bucket_ = PageBucket(config_.page_limits);
}

Caller::~Caller() {
  *self_ = nullptr;
  if (dialogue_) dialogue_->stop();
  dialogue_.reset();
  retired_.clear();
  base::EventLoop& loop = board_.loop();
  for (auto timer : {detect_timer_, idle_timer_, time_timer_, drain_timer_, login_timer_, warning_timer_, page_timer_})
    loop.cancel(timer);
  if (logged_in() && board_.runtime().connected(line_)) {
    try {
      board_.runtime().hangup(line_);
    } catch (const std::exception& e) {
      note(std::string("hang-up failed: ") + e.what());
    }
  }
}

std::string Caller::activity() const {
  if (ended_) return "leaving";
  if (!dialogue_) return "connecting";
  return dialogue_->activity();
}

// A logged-in caller's account is named in every line about the call.
void Caller::note(std::string_view text) {
  if (!logged_in()) return base::log_line(line_, transport_->peer().text(), text);
  base::log_line(line_, transport_->peer().text(), user_id_ + ": " + std::string(text));
}

void Caller::start() {
  last_activity_ = call_start_ = board_.loop().now();
  arm_idle_timer();
  if (config_.login_deadline && !config_.module_only) {
    login_timer_ = board_.loop().after(*config_.login_deadline, [this] {
      login_timer_ = 0;
      if (!ended_ && !logged_in()) hang_up(CallEnd::NoLogin, "The time to log in is up. Goodbye.\n");
    });
  }
  arm_warning_timer();
  transport_->start(*this);
}

// ---- the transport ---------------------------------------------------------

void Caller::transport_input(std::string_view bytes) {
  if (ended_) return;
  last_activity_ = board_.loop().now();
  // Typing after the idle warning keeps the call; the next idle spell is
  // warned again.
  if (warning_timer_ == 0) arm_warning_timer();
  editor_.receive(bytes);
  handle_input();
}

void Caller::transport_terminal(const transports::TerminalInfo& terminal) {
  if (terminal.columns > 0) editor_.set_width(terminal.columns);
  const bool changed = terminal.columns != terminal_columns_ || terminal.rows != terminal_rows_;
  // A resized window may have redrawn, cut or moved what it showed.
  if (changed) screen_.terminal_changed();
  terminal_columns_ = terminal.columns;
  terminal_rows_ = terminal.rows;
  if (!changed || ended_ || probe_.detecting()) return;
  fit_scroll_region();
  if (in_module() && screen_.ansi()) window_changed();
}

void Caller::fit_scroll_region_off() {
  scroll_region_ = false;
  screen_.send_raw(
      "\x1b"
      "7\x1b[r\x1b"
      "8");
}

void Caller::fit_scroll_region() {
  // A terminal taller than the host's 24 rows scrolls only its top 24, so
  // that what the host draws (and the optimiser moves to) lands on the rows
  // it means; the cursor stays where it was.
  const bool taller = screen_.ansi() && terminal_rows_ > Screen::ROWS;
  if (taller == scroll_region_) return;
  scroll_region_ = taller;
  screen_.send_raw(taller ? "\x1b"
                            "7\x1b[1;24r\x1b"
                            "8"
                          : "\x1b"
                            "7\x1b[r\x1b"
                            "8");
}

void Caller::window_changed() {
  // The board needs 80x24: a smaller window is told so on its top line,
  // and the board is drawn again once the window holds it.
  if (terminal_columns_ > 0 && terminal_rows_ > 0 &&
      (terminal_columns_ < Screen::COLUMNS || terminal_rows_ < Screen::ROWS)) {
    screen_.write_page_in_place("\x1b[0m\x1b[2J\x1b[1;1H" + text()
                                                                .colour(Colour::Yellow, true)
                                                                .text("Tarnvale needs a window of 80x24; this one is " +
                                                                      std::to_string(terminal_columns_) + "x" +
                                                                      std::to_string(terminal_rows_) + ".")
                                                                .normal()
                                                                .take());
    return;
  }
  screen_.repaint();
}

void Caller::transport_closed() {
  if (!ended_) hang_up(CallEnd::HangUp);
  finished_ = true;
  board_.call_ended(*this);
}

void Caller::transport_ready() {
  if (ended_) return;
  if (transport_->terminal().columns > 0) editor_.set_width(transport_->terminal().columns);
  if (config_.module_only) {
    probe_.finish();  // the door's terminal is as its caller said
    terminal_ = config_.terminal;
    screen_.set_terminal(terminal_.ansi, terminal_.utf8);
    editor_.set_utf8(terminal_.utf8);
    const std::optional<std::string>& user = transport_->traits().authenticated_user;
    if (!user) {
      hang_up(CallEnd::Failed, "No user for this call.\n");
      return;
    }
    if (config_.time_left && *config_.time_left <= 0ms) {
      // Connected and hung up at once, so the module keeps its record.
      log_in(*user, false);
      hang_up(CallEnd::TimeUp, config_.time_up_notice);
      return;
    }
    if (config_.time_left)
      time_timer_ = board_.loop().after(*config_.time_left, [this] {
        time_timer_ = 0;
        hang_up(CallEnd::TimeUp, config_.time_up_notice);
      });
    log_in(*user);
    return;
  }
  if (transport_->traits().probe_terminal) {
    probe_step(probe_.ready());
    return;
  }
  probe_.finish();
  finish_detection(transport_->traits().ansi, transport_->traits().utf8);
}

void Caller::arm_idle_timer() {
  idle_timer_ = board_.loop().at(last_activity_ + config_.idle_timeout, [this] {
    idle_timer_ = 0;
    if (ended_) return;
    if (board_.loop().now() - last_activity_ >= config_.idle_timeout) {
      hang_up(CallEnd::Idle, config_.idle_notice);
      return;
    }
    arm_idle_timer();  // typing moved the deadline
  });
}

// The warning comes this long before the idle time-out: the set lead, but
// never before the caller has been idle for a second.
static std::chrono::milliseconds warning_lead(const CallerConfig& config) {
  return std::min(config.idle_warning, config.idle_timeout - std::chrono::milliseconds(1000));
}

void Caller::arm_warning_timer() {
  const std::chrono::milliseconds lead = warning_lead(config_);
  if (lead <= 0ms || config_.module_only) return;
  warning_timer_ = board_.loop().at(last_activity_ + config_.idle_timeout - lead, [this, lead] {
    warning_timer_ = 0;
    if (ended_) return;
    if (board_.loop().now() - last_activity_ < config_.idle_timeout - lead) {
      arm_warning_timer();  // typing moved the deadline
      return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(lead).count();
    std::string left = seconds >= 60 && seconds % 60 == 0
                           ? std::to_string(seconds / 60) + (seconds == 60 ? " minute" : " minutes")
                           : std::to_string(seconds) + " seconds";
    notice("You have been idle: the call ends in " + left + " unless you type something.");
    // The next warning waits for typing (transport_input arms it again).
  });
}

void Caller::notice(const std::string& text) {
  if (ended_) return;
  try {
    if (logged_in() && board_.runtime().connected(line_)) {
      board_.runtime().deliver(-1, line_, text);
      return;
    }
  } catch (const std::exception& e) {
    note(std::string("notice failed: ") + e.what());
    return;
  }
  page(text, host::PageRoute::Standard);
}

void Caller::handle_input() {
  // While the password is checked, or an answer waits for its commit, the
  // editor holds the rest, so that it is echoed and read in the mode of the
  // prompt that follows.
  while (!ended_ && !holds_input() && !saving_) {
    std::optional<InputEvent> event = editor_.next_event();
    send_echo();
    if (!event) break;
    answer([&] { handle_event(*event); });
    retired_.clear();
  }
  if (!ended_) check_output();
}

void Caller::answer(const std::function<void()>& body) {
  host::Runtime& runtime = board_.runtime();
  const uint64_t before = runtime.last_commit();
  screen_.hold_output();
  body();
  const uint64_t commit = runtime.last_commit();
  // What the caller is told of a change goes out once the change is on
  // disk; until then the answer, and what the caller types, wait.
  if (!ended_ && commit != before && runtime.after_durable(commit, [weak = std::weak_ptr<Caller*>(self_), commit] {
        auto self = weak.lock();
        if (!self || !*self) return;
        Caller& caller = **self;
        caller.saving_ = false;
        caller.screen_.release(commit);
        if (!caller.ended_) caller.handle_input();
      })) {
    screen_.hold_for(commit);
    saving_ = true;
    return;
  }
  screen_.hold_for(0);
}

void Caller::send_echo() {
  std::string echo = editor_.take_echo();
  if (!echo.empty()) screen_.write(echo);
}

void Caller::sent() {
  // The line typed next starts where the output left the cursor.
  if (editor_.line().empty()) editor_.set_start_column(screen_.column());
  // Output piling up is looked at after the routine that made it.
  if (queued_output() >= READ_PAUSE_OUTPUT && !output_check_deferred_) {
    output_check_deferred_ = true;
    board_.loop().defer([weak = std::weak_ptr<Caller*>(self_)] {
      auto self = weak.lock();
      if (!self || !*self) return;
      (*self)->output_check_deferred_ = false;
      if (!(*self)->ended_) (*self)->check_output();
    });
  }
}

void Caller::check_output() {
  const size_t queued = queued_output();
  if (queued > config_.max_pending_output) {
    note("the caller does not read; hung up");
    hang_up(CallEnd::NotReading);
    return;
  }
  const bool pause =
      queued >= READ_PAUSE_OUTPUT || ((holds_input() || saving_) && editor_.buffered_bytes() >= HELD_INPUT_LIMIT);
  if (pause != reading_paused_) {
    reading_paused_ = pause;
    transport_->pause_input(pause);
  }
  if (!pause) return;
  if (drain_timer_ == 0) {
    // Reading goes on once the output has drained (or the check is done).
    drain_timer_ = board_.loop().after(50ms, [this] {
      drain_timer_ = 0;
      if (!ended_) check_output();
    });
  }
}

void Caller::hang_up(CallEnd why, std::string_view notice) {
  if (ended_) return;
  ended_ = true;
  end_ = why;
  // The last words go out at once, behind whatever an answer held that is
  // on disk.
  screen_.release_output(board_.runtime().durable_commit());
  saving_ = false;
  if (!notice.empty()) {
    send(text().normal().line().over(notice).take());
  }
  std::string who;
  if (logged_in()) {
    who = std::exchange(user_id_, {});
    if (board_.runtime().connected(line_)) {
      try {
        board_.runtime().hangup(line_);
      } catch (const std::exception& e) {
        note(std::string("hang-up failed: ") + e.what());
      }
    }
    note(who + " logged off");
  }
  screen_.keep_shadow(false);
  note((who.empty() ? std::string() : who + ": ") + "call ended: " + call_end_text(why));
  // A check not yet answered counts for nothing, and holds no one else up.
  if (dialogue_) dialogue_->stop();
  retired_.push_back(std::move(dialogue_));
  editor_.set_echo(Echo::Off);
  base::EventLoop& loop = board_.loop();
  for (auto* timer :
       {&detect_timer_, &idle_timer_, &time_timer_, &drain_timer_, &login_timer_, &warning_timer_, &page_timer_}) {
    loop.cancel(*timer);
    *timer = 0;
  }
  // A caller who does not read gets no farewell time.
  transport_->close(why == CallEnd::NotReading ? loop.now() : loop.now() + config_.close_wait);
}

void Caller::write(std::string_view bytes) {
  if (finished_) return;
  if (!ended_ && dialogue_) dialogue_->module_output(bytes);
  screen_.write(bytes);
  sent();
}

void Caller::write_held(std::string_view bytes, uint64_t commit) {
  // Inside an answer it waits with the answer, for the answer's commit,
  // which is this one or a later one.
  if (screen_.holding()) {
    write(bytes);
    return;
  }
  screen_.hold_output();
  write(bytes);
  screen_.hold_for(commit);
}

void Caller::released(uint64_t durable) { screen_.release(durable); }

void Caller::send(std::string_view cp437) {
  screen_.write(cp437);
  sent();
}

void Caller::ask(std::string_view prompt, Echo echo, size_t limit) {
  prompt_ = prompt;
  editor_.set_limit(limit);
  editor_.set_echo(transport_->traits().host_echo ? echo : Echo::Off);
  send(prompt);
}

void Caller::page(std::string_view bytes, host::PageRoute route) {
  if (ended_) return;
  if (route == host::PageRoute::ModuleArea && screen_.ansi()) {
    // In the module's message area; the cursor goes back to the typing.
    // The board's cells under it come back after the caller's next
    // command, or once the page has been on the screen for a while.
    screen_.write_page_in_place(bytes);
    board_.loop().cancel(page_timer_);
    page_timer_ = board_.loop().after(PAGE_SHOWN, [this] {
      page_timer_ = 0;
      if (!ended_ && in_module()) {
        screen_.restore_covered();
        sent();
      }
    });
    return;
  }
  // A line of its own, then the prompt and what was typed of the line
  // again. The prompt is the host's own, or what the module's looked like.
  std::string prompt = prompt_;
  if (in_module()) {
    const std::string& shown = screen_.line_text();
    const size_t typed = editor_.shown_size();
    prompt = shown.substr(0, shown.size() >= typed ? shown.size() - typed : 0);
  }
  std::string out = screen_.column() != 0 ? "\r\n" : "";
  out.append(trim_line_ends(bytes));
  out += "\r\n";
  screen_.write(out);
  screen_.write(prompt);
  screen_.write(editor_.redraw());
}

void Caller::runtime_failed(const char* what, const std::exception& e) {
  note(std::string(what) + " failed: " + e.what());
  hang_up(CallEnd::Failed, "The system has a problem; please call again later.\n");
}

void Caller::go(std::unique_ptr<Dialogue> next) {
  if (ended_) return;
  retired_.push_back(std::move(dialogue_));
  dialogue_ = std::move(next);
  dialogue_->start();
}

void Caller::show_menu(std::string_view notice) { go(menu_dialogue(*this, std::string(notice))); }

void Caller::password_done(PasswordWorker::Result result) {
  if (!awaits(result.ticket)) return;
  answer([&] { dialogue_->password_done(result); });
  retired_.clear();
  handle_input();
}

// ---- terminal detection ----------------------------------------------------

void Caller::probe_step(const TerminalProbe::Step& step) {
  if (step.done) {
    finish_detection(step.ansi, step.utf8);
    return;
  }
  if (step.send == TerminalProbe::Send::Nothing) return;
  board_.loop().cancel(detect_timer_);
  detect_timer_ = 0;
  if (step.send == TerminalProbe::Send::Utf8ThenPositionRequest) screen_.send_raw("\xEF\xBB\xBF");
  screen_.send_raw("\x1b[6n");
  if (step.new_deadline) probe_deadline_ = board_.loop().now() + config_.detect_wait;
  detect_timer_ = board_.loop().at(probe_deadline_, [this] {
    detect_timer_ = 0;
    // The terminal type names a UTF-8 one when the probe cannot tell.
    const std::string& type = transport_->terminal().type;
    const bool xterm = type.rfind("xterm", 0) == 0 || type.rfind("XTERM", 0) == 0;
    probe_step(probe_.deadline(xterm));
  });
}

void Caller::finish_detection(bool ansi, bool utf8) {
  board_.loop().cancel(detect_timer_);
  detect_timer_ = 0;
  terminal_ = {ansi, ansi, utf8};
  screen_.set_terminal(ansi, utf8);
  editor_.set_utf8(utf8);
  editor_.discard_line();  // keys typed while detecting are not input
  fit_scroll_region();
  if (!ansi && transport_->traits().probe_terminal) screen_.send_raw(PROBE_TRACE_WIPE);
  const std::optional<std::string>& user = transport_->traits().authenticated_user;
  if (user && text::equal_ignoring_case(*user, "new")) {
    go(signup_dialogue(*this));
  } else if (user) {
    int other = board_.line_of(*user);
    if (other >= 0) {
      hang_up(CallEnd::Failed, *user + " is on line " + std::to_string(base::shown_line(other)) + " now.\n");
      return;
    }
    log_in(*user);
  } else {
    go(login_dialogue(*this));
  }
}

void Caller::set_terminal(const host::TerminalSettings& terminal, bool chosen) {
  terminal_ = terminal;
  if (!terminal.ansi && scroll_region_) fit_scroll_region_off();
  screen_.set_terminal(terminal.ansi, terminal.utf8);
  fit_scroll_region();
  editor_.set_utf8(terminal.utf8);
  if (logged_in()) board_.runtime().set_terminal(line_, terminal, chosen);
}

void Caller::handle_event(const InputEvent& event) {
  switch (event.kind) {
    case InputEvent::Kind::CursorReport:
      // A report at any other time than the probe's is not input.
      probe_step(probe_.report(event.row, event.column));
      return;
    case InputEvent::Kind::Line:
      if (probe_.detecting() || !dialogue_) return;
      // A terminal that echoes by itself has shown the line and its end.
      if (transport_->traits().terminal_echo) screen_.echoed_by_terminal(event.text + "\n");
      dialogue_->line(event.text);
      return;
  }
}

void Caller::log_in(const std::string& user_id, bool go_on) {
  host::Runtime& runtime = board_.runtime();
  try {
    runtime.connect(line_, user_id, *this);
    user_id_ = runtime.find_account(user_id)->user_id;
    screen_.set_before_login(false);
    // The account's own choice wins over what detection found.
    std::optional<host::TerminalSettings> chosen =
        config_.module_only ? std::nullopt : runtime.chosen_terminal(user_id_);
    set_terminal(chosen ? *chosen : terminal_, false);
  } catch (const std::exception& e) {
    runtime_failed("login", e);
    return;
  }
  board_.loop().cancel(login_timer_);
  login_timer_ = 0;
  note("logged in");
  if (!go_on) return;
  if (config_.module_only) {
    go(module_dialogue(*this));
    return;
  }
  size_t unread = 0;
  try {
    unread = runtime.unread_mail(user_id_);
  } catch (const std::exception& e) {
    runtime_failed("mail", e);
    return;
  }
  show_menu(unread == 0   ? ""
            : unread == 1 ? "You have 1 new message: M reads it."
                          : "You have " + std::to_string(unread) + " new messages: M reads them.");
}

void Caller::enter_module_screen() {
  editor_.set_echo(transport_->traits().host_echo ? Echo::On : Echo::Off);
  editor_.set_limit(0);
  prompt_.clear();
  screen_.keep_shadow(true);
}

void Caller::leave_module_screen() { screen_.keep_shadow(false); }

}  // namespace callers
