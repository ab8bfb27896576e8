// caller.cpp - one caller's visit: the host's dialogue over any transport.
#include "callers/caller.h"

#include "base/log.h"
#include "keys/public_keys.h"
#include "text/caller_text.h"
#include "text/common.h"
#include "text/output.h"
#include "text/shown_text.h"

#include <cstdio>

namespace callers {

namespace {

using namespace std::chrono_literals;

// Not read from while this much output waits: a caller who types faster
// than they read is slowed down rather than hung up.
constexpr size_t READ_PAUSE_OUTPUT = 64 * 1024;
// Not read from while this much input is held for a caller whose password
// is being checked.
constexpr size_t HELD_INPUT_LIMIT = 16 * 1024;
constexpr size_t PAGER_LINES = 18;
// What a plain terminal may have printed of ESC [ 6 n ("<-[6n" or "[6n").
constexpr std::string_view PROBE_TRACE_WIPE = "\r    \r";

// The menu key of a typed line: the first character of its first word, in
// upper case; 0 for a blank line.
char key_of(std::string_view line) {
  size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos) return 0;
  char c = line[at];
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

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
  wipe(pending_password_);
  base::EventLoop& loop = board_.loop();
  for (auto timer : {detect_timer_, idle_timer_, time_timer_, drain_timer_, login_timer_, warning_timer_})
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
  switch (state_) {
    case State::Opening:
    case State::Detecting:
    case State::ProbingUtf8: return "connecting";
    case State::LoginId:
    case State::LoginPassword: return "logging in";
    case State::Checking: return signing_up_ ? "signing up" : "logging in";
    case State::SignupId:
    case State::SignupPassword:
    case State::SignupConfirm: return "signing up";
    case State::Menu: return "at the host menu";
    case State::InModule: return "in Tarnvale";
    case State::Pager: return "reading";
    case State::PageWho:
    case State::PageText: return "paging";
    case State::Settings: return "terminal settings";
    case State::SshKeys:
    case State::SshKeyAdd:
    case State::SshKeyRemove: return "SSH keys";
    case State::Mail: return "mail";
    case State::ConfirmGoodbye: return "logging off";
    case State::Operator:
    case State::OperatorBroadcast:
    case State::OperatorDisconnect: return "operator tools";
    case State::Ended: return "leaving";
  }
  return "";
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
  // A resized window may have redrawn, cut or moved what it showed.
  if (terminal.columns != terminal_columns_ || terminal.rows != terminal_rows_) screen_.terminal_changed();
  terminal_columns_ = terminal.columns;
  terminal_rows_ = terminal.rows;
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
    // (A terminal that answered before it was asked is being probed already.)
    if (state_ == State::Opening) send_cursor_request();
    return;
  }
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
  while (!ended_ && state_ != State::Checking && !saving_) {
    std::optional<InputEvent> event = editor_.next_event();
    send_echo();
    if (!event) break;
    answer([&] { handle_event(*event); });
  }
  if (!ended_) check_output();
}

void Caller::answer(const std::function<void()>& body) {
  host::Runtime& runtime = board_.runtime();
  const uint64_t before = runtime.last_commit();
  screen_.hold_output();
  body();
  screen_.encode_held();
  const uint64_t commit = runtime.last_commit();
  // What the caller is told of a change goes out once the change is on
  // disk; until then the answer, and what the caller types, wait.
  if (!ended_ && commit != before && runtime.after_durable(commit, [weak = std::weak_ptr<Caller*>(self_)] {
        auto self = weak.lock();
        if (!self || !*self) return;
        Caller& caller = **self;
        caller.saving_ = false;
        caller.screen_.release_output();
        if (!caller.ended_) caller.handle_input();
      })) {
    saving_ = true;
    return;
  }
  screen_.release_output();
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
  const bool pause = queued >= READ_PAUSE_OUTPUT ||
                     ((state_ == State::Checking || saving_) && editor_.buffered_bytes() >= HELD_INPUT_LIMIT);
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
  // The last words go out at once, behind whatever an answer held.
  screen_.release_output();
  saving_ = false;
  if (!notice.empty()) {
    send(text().normal().line().text(notice).take());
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
  wipe(pending_password_);
  // A check not yet answered counts for nothing, and holds no one else up.
  login_check_.reset();
  editor_.set_echo(Echo::Off);
  state_ = State::Ended;
  base::EventLoop& loop = board_.loop();
  for (auto* timer : {&detect_timer_, &idle_timer_, &time_timer_, &drain_timer_, &login_timer_, &warning_timer_}) {
    loop.cancel(*timer);
    *timer = 0;
  }
  // A caller who does not read gets no farewell time.
  transport_->close(why == CallEnd::NotReading ? loop.now() : loop.now() + config_.close_wait);
}

void Caller::write(std::string_view bytes) {
  if (finished_) return;
  if (state_ == State::InModule) {
    // The module's last words (its farewell when the caller leaves it),
    // held for the host's menu, which would otherwise wipe them at once.
    const std::string shown = text::terminal_bytes(bytes, true);
    const size_t end = shown.find_last_not_of("\r\n ");
    if (end != std::string::npos) {
      const size_t before = shown.find_last_of("\r\n", end);
      const size_t start = before == std::string::npos ? 0 : before + 1;
      last_module_line_ = text::trim_blanks(shown.substr(start, end + 1 - start));
    }
  }
  screen_.write(bytes);
  sent();
}

void Caller::send(std::string_view cp437) {
  screen_.write(cp437);
  sent();
}

ScreenText Caller::text() const { return ScreenText(screen_.ansi()); }

void Caller::ask(std::string_view prompt, Echo echo) {
  prompt_ = prompt;
  editor_.set_echo(transport_->traits().host_echo ? echo : Echo::Off);
  send(prompt);
}

void Caller::page(std::string_view bytes, host::PageRoute route) {
  if (ended_) return;
  if (route == host::PageRoute::ModuleArea && screen_.ansi()) {
    // In the module's message area; the cursor goes back to the typing.
    screen_.write_page_in_place(bytes);
    return;
  }
  // A line of its own, then the prompt and what was typed of the line
  // again. The prompt is the host's own, or what the module's looked like.
  std::string prompt = prompt_;
  if (state_ == State::InModule) {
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

// ---- terminal detection ----------------------------------------------------

void Caller::send_cursor_request() {
  screen_.send_raw("\x1b[6n");
  // Both requests together wait at most detect_wait.
  if (state_ != State::Detecting) probe_deadline_ = board_.loop().now() + config_.detect_wait;
  state_ = State::Detecting;
  detect_timer_ = board_.loop().at(probe_deadline_, [this] {
    detect_timer_ = 0;
    // No answer: a plain terminal, or an ANSI one that did not answer the
    // UTF-8 probe; the terminal type names a UTF-8 one.
    const std::string& type = transport_->terminal().type;
    const bool xterm = type.rfind("xterm", 0) == 0 || type.rfind("XTERM", 0) == 0;
    finish_detection(state_ == State::ProbingUtf8, xterm);
  });
}

void Caller::finish_detection(bool ansi, bool utf8) {
  board_.loop().cancel(detect_timer_);
  detect_timer_ = 0;
  terminal_ = {ansi, ansi, utf8};
  screen_.set_terminal(ansi, utf8);
  editor_.set_utf8(utf8);
  editor_.discard_line();  // keys typed while detecting are not input
  if (!ansi && transport_->traits().probe_terminal) screen_.send_raw(PROBE_TRACE_WIPE);
  const std::optional<std::string>& user = transport_->traits().authenticated_user;
  if (user && text::equal_ignoring_case(*user, "new")) {
    start_signup();
  } else if (user) {
    int other = board_.line_of(*user);
    if (other >= 0) {
      hang_up(CallEnd::Failed, *user + " is on line " + std::to_string(other) + " now.\n");
      return;
    }
    log_in(*user);
  } else {
    show_welcome();
  }
}

void Caller::set_terminal(const host::TerminalSettings& terminal, bool chosen) {
  terminal_ = terminal;
  screen_.set_terminal(terminal.ansi, terminal.utf8);
  editor_.set_utf8(terminal.utf8);
  if (logged_in()) board_.runtime().set_terminal(line_, terminal, chosen);
}

void Caller::handle_event(const InputEvent& event) {
  switch (event.kind) {
    case InputEvent::Kind::CursorReport:
      if (state_ == State::Opening || state_ == State::Detecting) {
        first_report_row_ = event.row;
        first_report_column_ = event.column;
        // U+FEFF is zero-width to a UTF-8 terminal; a code page 437 one
        // shows its three bytes.
        board_.loop().cancel(detect_timer_);
        screen_.send_raw("\xEF\xBB\xBF");
        send_cursor_request();
        state_ = State::ProbingUtf8;
      } else if (state_ == State::ProbingUtf8) {
        int moved = event.column - first_report_column_;
        bool utf8 = event.row == first_report_row_ && moved >= 0 && moved <= 1;
        finish_detection(true, utf8);
      }
      // A report at any other time is not input.
      return;
    case InputEvent::Kind::Line:
      if (state_ == State::Opening || state_ == State::Detecting || state_ == State::ProbingUtf8) return;
      // A terminal that echoes by itself has shown the line and its end.
      if (transport_->traits().terminal_echo) screen_.echoed_by_terminal(event.text + "\n");
      handle_line(event.text);
      return;
  }
}

void Caller::handle_line(const std::string& line) {
  switch (state_) {
    case State::LoginId: on_login_id(line); break;
    case State::LoginPassword: on_login_password(line); break;
    case State::SignupId: on_signup_id(line); break;
    case State::SignupPassword: on_signup_password(line); break;
    case State::SignupConfirm: on_signup_confirm(line); break;
    case State::Menu: on_menu(line); break;
    case State::InModule: on_module_line(line); break;
    case State::Pager: on_pager(line); break;
    case State::PageWho: on_page_who(line); break;
    case State::PageText: on_page_text(line); break;
    case State::Settings: on_settings(line); break;
    case State::SshKeys: on_ssh_keys(line); break;
    case State::SshKeyAdd: on_ssh_key_add(line); break;
    case State::SshKeyRemove: on_ssh_key_remove(line); break;
    case State::Mail: on_mail(line); break;
    case State::ConfirmGoodbye: on_confirm_goodbye(line); break;
    case State::Operator: on_operator(line); break;
    case State::OperatorBroadcast: on_operator_broadcast(line); break;
    case State::OperatorDisconnect: on_operator_disconnect(line); break;
    default: break;
  }
}

// ---- login and sign-up -----------------------------------------------------

void Caller::show_welcome() {
  ScreenText s = text();
  s.clear().line().colour(Colour::Cyan, true).line("  T A R N V A L E").normal().line();
  s.line("  A patience game of ten columns and four towers.").line();
  s.line("  Enter your user-id to log in, or NEW to sign up.").line();
  send(s.take());
  state_ = State::LoginId;
  ask(text().colour(Colour::Yellow, true).text("User-id: ").normal().take());
}

void Caller::on_login_id(const std::string& line) {
  std::string id = text::trim_blanks(line);
  if (id.empty()) {
    ask(prompt_);
    return;
  }
  if (text::equal_ignoring_case(id, "new")) {
    start_signup();
    return;
  }
  pending_id_ = id;
  state_ = State::LoginPassword;
  ask(text().colour(Colour::Yellow, true).text("Password: ").normal().take(), Echo::Hidden);
}

void Caller::start_signup() {
  host::Gatekeeper* gate = board_.gatekeeper();
  if (gate != nullptr && !gate->may_sign_up(address_, board_.loop().now())) {
    refuse_signup();
    return;
  }
  send(text()
           .line()
           .line("Choose a user-id: 3 to 29 letters, digits and single blanks,")
           .line("beginning with a letter. Enter on its own goes back.")
           .take());
  state_ = State::SignupId;
  ask(text().colour(Colour::Yellow, true).text("New user-id: ").normal().take());
}

void Caller::failed_try(std::string_view why) {
  wipe(pending_password_);
  if (++failed_tries_ >= MAX_FAILED_TRIES) {
    note(std::to_string(failed_tries_) + " failed tries; hung up");
    hang_up(CallEnd::Failed, std::string(why) + "\nToo many failed tries. Goodbye.\n");
    return;
  }
  send(text().colour(Colour::Red, true).line(why).normal().take());
}

void Caller::wrong_login() {
  failed_try("Wrong user-id or password.");
  if (ended_) return;
  state_ = State::LoginId;
  ask(text().colour(Colour::Yellow, true).text("User-id: ").normal().take());
}

void Caller::start_check(bool signing_up, PasswordWorker::Ticket ticket) {
  signing_up_ = signing_up;
  ticket_ = ticket;
  state_ = State::Checking;
}

void Caller::password_done(PasswordWorker::Result result) {
  if (!awaits(result.ticket)) return;
  ticket_ = 0;
  answer([&] {
    if (signing_up_) {
      signup_hashed(result);
    } else {
      login_checked(result.ok);
    }
  });
  handle_input();
}

void Caller::on_login_password(const std::string& line) {
  if (board_.passwords() == nullptr) {
    hang_up(CallEnd::Failed, "No logins here.\n");
    return;
  }
  // The check waits for the Gatekeeper: after failed logins of this account
  // or from this address it begins later, and one at a time. Input is held
  // meanwhile, as while the check runs.
  signing_up_ = false;
  ticket_ = 0;
  state_ = State::Checking;
  login_check_.emplace(board_, address_, pending_id_, [this](std::string_view text) { note(text); });
  LoginCheck::Hooks hooks;
  hooks.waiting = [this](std::chrono::seconds wait) {
    send(text()
             .colour(Colour::Red, true)
             .line("After failed logins the check waits " + std::to_string(wait.count()) + " seconds.")
             .normal()
             .take());
  };
  hooks.checking = [this](PasswordWorker::Ticket ticket) { start_check(false, ticket); };
  hooks.failed = [this](const std::exception& e) { runtime_failed("password check", e); };
  login_check_->begin(line, std::move(hooks));
}

void Caller::refuse_signup() {
  note("sign-up refused: the address has made its accounts for this hour");
  send(text()
           .colour(Colour::Red, true)
           .line("No more accounts can be made from your address for now; please call again later.")
           .normal()
           .take());
  state_ = State::LoginId;
  ask(text().colour(Colour::Yellow, true).text("User-id: ").normal().take());
}

void Caller::login_checked(bool good) {
  if (login_check_) login_check_->finish(good);
  login_check_.reset();
  if (!good) {
    wrong_login();
    return;
  }
  std::optional<host::Account> account;
  try {
    account = board_.runtime().find_account(pending_id_);
  } catch (const std::exception& e) {
    runtime_failed("account look-up", e);
    return;
  }
  if (!account) {  // deleted in the meantime
    wrong_login();
    return;
  }
  int other = board_.line_of(account->user_id);
  if (other >= 0) {
    send(text()
             .colour(Colour::Red, true)
             .line(account->user_id + " is on line " + std::to_string(other) + " now.")
             .normal()
             .take());
    state_ = State::LoginId;
    ask(text().colour(Colour::Yellow, true).text("User-id: ").normal().take());
    return;
  }
  log_in(account->user_id);
}

void Caller::on_signup_id(const std::string& line) {
  std::string id = text::trim_blanks(line);
  if (id.empty()) {
    show_welcome();
    return;
  }
  std::string problem;
  if (auto why = user_id_problem(id)) {
    problem = "A user-id " + *why + ".";
  } else if (text::equal_ignoring_case(id, "new") || board_.runtime().find_account(id)) {
    problem = "That user-id is taken; please choose another.";
  }
  if (!problem.empty()) {
    send(text().colour(Colour::Red, true).line(problem).normal().take());
    ask(prompt_);
    return;
  }
  pending_id_ = id;
  state_ = State::SignupPassword;
  ask(text().colour(Colour::Yellow, true).text("Choose a password (6 to 128 characters): ").normal().take(),
      Echo::Hidden);
}

void Caller::on_signup_password(const std::string& line) {
  if (auto why = password_problem(line)) {
    failed_try("A password " + *why + ".");
    if (!ended_) ask(prompt_, Echo::Hidden);
    return;
  }
  pending_password_ = line;
  state_ = State::SignupConfirm;
  ask(text().colour(Colour::Yellow, true).text("The same password again: ").normal().take(), Echo::Hidden);
}

void Caller::on_signup_confirm(const std::string& line) {
  if (line != pending_password_) {
    failed_try("The two passwords differ.");
    if (ended_) return;
    state_ = State::SignupPassword;
    ask(text().colour(Colour::Yellow, true).text("Choose a password (6 to 128 characters): ").normal().take(),
        Echo::Hidden);
    return;
  }
  PasswordWorker* worker = board_.passwords();
  if (worker == nullptr) {
    hang_up(CallEnd::Failed, "No sign-up here.\n");
    return;
  }
  // The account is made once the hash is ready: a caller who hangs up
  // meanwhile leaves nothing behind.
  PasswordWorker::Ticket ticket = worker->hash(pending_password_);
  wipe(pending_password_);
  start_check(true, ticket);
}

void Caller::signup_hashed(const PasswordWorker::Result& result) {
  if (!result.ok) {
    note("the password of a new account could not be hashed");
    hang_up(CallEnd::Failed, "Your account could not be made; please call again later.\n");
    return;
  }
  host::Runtime& runtime = board_.runtime();
  // Other calls from the address may have made accounts meanwhile.
  host::Gatekeeper* gate = board_.gatekeeper();
  if (gate != nullptr && !gate->may_sign_up(address_, board_.loop().now())) {
    refuse_signup();
    return;
  }
  try {
    if (!runtime.create_account(pending_id_, config_.starting_credits)) {
      send(text()
               .colour(Colour::Red, true)
               .line("That user-id was taken just now; please choose another.")
               .normal()
               .take());
      state_ = State::SignupId;
      ask(text().colour(Colour::Yellow, true).text("New user-id: ").normal().take());
      return;
    }
    if (!runtime.set_password_hash(pending_id_, result.hash)) {
      // An account nobody can log in to is of no use: it goes again.
      runtime.delete_account(pending_id_);
      note("the password of a new account could not be stored");
      hang_up(CallEnd::Failed, "Your account could not be made; please call again later.\n");
      return;
    }
  } catch (const std::exception& e) {
    runtime_failed("sign-up", e);
    return;
  }
  if (gate != nullptr) gate->signed_up(address_, board_.loop().now());
  note("new account " + pending_id_);
  log_in(pending_id_);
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
  failed_tries_ = 0;
  note("logged in");
  if (!go_on) return;
  if (config_.module_only) {
    enter_module();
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

// ---- the host's menu ------------------------------------------------------

void Caller::show_menu(std::string_view notice) {
  int64_t credits = 0;
  size_t mail = 0, unread = 0;
  try {
    if (auto account = board_.runtime().find_account(user_id_)) {
      credits = account->credits;
      is_operator_ = account->is_operator;
    }
    mail = board_.runtime().mail_for(user_id_).size();
    unread = board_.runtime().unread_mail(user_id_);
  } catch (const std::exception& e) {
    runtime_failed("account look-up", e);
    return;
  }
  ScreenText s = text();
  s.clear().line().colour(Colour::Cyan, true).line("  Tarnvale host").normal();
  s.line("  " + user_id_ + " on line " + std::to_string(line_) + ", " + std::to_string(credits) + " credits.").line();
  auto item = [&](char key, std::string_view label) {
    s.text("  ").colour(Colour::Yellow, true).text(std::string(1, key)).normal().text("  ").line(label);
  };
  item('P', "Play Tarnvale");
  item('M', mail == 0 ? "Mail (none)" : "Mail (" + std::to_string(mail) + ", " + std::to_string(unread) + " new)");
  item('W', "Who is online");
  item('S', "Send a page to a caller (user-id or line)");
  item('Q', pages_off_ ? "Pages to you: off (Q turns them on)" : "Pages to you: on (Q turns them off)");
  item('T', "Terminal settings");
  item('K', "SSH keys (log in by SSH without a password)");
  if (is_operator_) item('O', "Operator tools");
  item('G', "Goodbye");
  s.line();
  if (!notice.empty()) s.colour(Colour::Green, true).line(std::string("  ") + std::string(notice)).normal();
  send(s.take());
  state_ = State::Menu;
  ask(text().colour(Colour::Yellow, true).text("Your choice: ").normal().take());
}

void Caller::on_menu(const std::string& line) {
  switch (key_of(line)) {
    case 'P': enter_module(); return;
    case 'M': start_mail(); return;
    case 'W': show_who(); return;
    case 'S':
      state_ = State::PageWho;
      ask(text().colour(Colour::Yellow, true).text("Page whom (user-id or line; Enter for none)? ").normal().take());
      return;
    case 'Q':
      pages_off_ = !pages_off_;
      show_menu(pages_off_ ? "Pages are off: only operators' pages reach you." : "Pages are on.");
      return;
    case 'T': show_settings(); return;
    case 'K': show_ssh_keys(); return;
    case 'O':
      if (is_operator_) {
        show_operator_menu();
        return;
      }
      break;
    case 'G':
      state_ = State::ConfirmGoodbye;
      ask(text().colour(Colour::Yellow, true).text("Log off now (Y/N)? ").normal().take());
      return;
    case 0: ask(prompt_); return;
    default: break;
  }
  show_menu("Please choose one of the letters above.");
}

// "12 minutes", "1 hour 5 minutes", "less than a minute".
static std::string duration_text(std::chrono::steady_clock::duration elapsed) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
  if (minutes < 1) return "less than a minute";
  auto unit = [](long long n, const char* one, const char* many) { return std::to_string(n) + (n == 1 ? one : many); };
  if (minutes < 60) return unit(minutes, " minute", " minutes");
  std::string text = unit(minutes / 60, " hour", " hours");
  if (minutes % 60 != 0) text += " " + unit(minutes % 60, " minute", " minutes");
  return text;
}

void Caller::on_confirm_goodbye(const std::string& line) {
  if (key_of(line) != 'Y') {
    show_menu();
    return;
  }
  hang_up(CallEnd::Goodbye, "Goodbye, and thank you for calling. Your call lasted " +
                                duration_text(board_.loop().now() - call_start_) + ".\n");
}

void Caller::enter_module() {
  editor_.set_echo(transport_->traits().host_echo ? Echo::On : Echo::Off);
  prompt_.clear();
  state_ = State::InModule;
  screen_.keep_shadow(true);
  bool stays = false;
  try {
    stays = board_.runtime().enter_module(line_);
  } catch (const std::exception& e) {
    runtime_failed("entering Tarnvale", e);
    return;
  }
  if (!stays) {
    left_module();
    return;
  }
  show_balance_if_asked();
}

void Caller::on_module_line(const std::string& line) {
  bool stays = false;
  try {
    stays = board_.runtime().input(line_, line);
  } catch (const std::exception& e) {
    runtime_failed("Tarnvale", e);
    return;
  }
  if (!stays) {
    left_module();
    return;
  }
  // A page shown in the message area goes once the caller's command has
  // been answered: the board shows again what the module drew there.
  screen_.restore_covered();
  show_balance_if_asked();
}

// The session substate in which the Tarnvale module waits for the answer
// to its payment question.
constexpr int16_t MODULE_PAYMENT_QUESTION = 35;

void Caller::show_balance_if_asked() {
  if (ended_ || config_.module_only || state_ != State::InModule) return;
  int64_t credits = 0;
  try {
    if (board_.runtime().session(line_).substate != MODULE_PAYMENT_QUESTION) return;
    std::optional<host::Account> account = board_.runtime().find_account(user_id_);
    if (!account) return;
    credits = account->credits;
  } catch (const std::exception& e) {
    runtime_failed("balance", e);
    return;
  }
  const std::string balance = "Your balance: " + std::to_string(credits) + " credits.";
  if (screen_.ansi()) {
    // The bottom line, the cursor back at the question; the line goes with
    // the caller's answer.
    screen_.write_page_in_place("\x1b[24;1H" + text().colour(Colour::Cyan, true).text(" " + balance).normal().take() +
                                "\x1b[K");
    return;
  }
  const std::string question = screen_.line_text();
  send("\n(" + balance + ")\n" + question);
}

void Caller::left_module() {
  screen_.keep_shadow(false);
  if (config_.module_only) {
    hang_up(CallEnd::Goodbye);
    return;
  }
  // The module's farewell stays readable under the menu that clears an
  // ANSI screen (a plain screen still shows it above the menu).
  std::string farewell = std::exchange(last_module_line_, {});
  if (!screen_.ansi()) farewell.clear();
  show_menu(board_.runtime().module_loaded() ? farewell : "Tarnvale is closed for now.");
}

// ---- mail and who is online -----------------------------------------------

void Caller::start_mail() {
  // A new message to a caller on line is told them on the path of a page,
  // and as a page: not to a caller with pages off, and within the sender's
  // pages (the mail itself is kept either way).
  auto sent = [this](const std::string& to) {
    int line = board_.line_of(to);
    Caller* recipient = line >= 0 && line != line_ ? board_.caller_on(line) : nullptr;
    if (recipient == nullptr || recipient->queued_output() > config_.page_limits.recipient_backlog) return;
    if (!recipient->takes_pages() && !is_operator_) return;
    if (!page_bucket_.take(board_.loop().now())) return;
    try {
      board_.runtime().deliver(line_, line, "New mail from " + user_id_ + ": M at the host menu reads it.");
    } catch (const std::exception& e) {
      note(std::string("mail notice failed: ") + e.what());
    }
  };
  try {
    mail_ = std::make_unique<MailDialogue>(board_.runtime(), user_id_, screen_.ansi(), sent);
    mail_->set_reader(charset());
    MailDialogue::Reply reply = mail_->start();
    state_ = State::Mail;
    send(reply.text);
    ask(reply.prompt);
  } catch (const std::exception& e) {
    runtime_failed("mail", e);
  }
}

void Caller::on_mail(const std::string& line) {
  MailDialogue::Reply reply;
  try {
    reply = mail_->input(line);
  } catch (const std::exception& e) {
    runtime_failed("mail", e);
    return;
  }
  if (reply.done) {
    mail_.reset();
    show_menu(reply.text);
    return;
  }
  send(reply.text);
  ask(reply.prompt);
}

void Caller::show_who() {
  std::vector<std::string> lines;
  lines.push_back("Callers online");
  lines.emplace_back();
  lines.push_back("Line  User-id                        Where");
  for (const OnlineCaller& c : board_.online()) {
    char row[96];
    std::snprintf(row, sizeof row, "%4d  %-29s  %s", c.line, text::text_for_other_caller(c.user_id, charset()).c_str(),
                  board_.caller_on(c.line) ? board_.caller_on(c.line)->activity().c_str() : "");
    lines.push_back(row);
  }
  start_pager(std::move(lines));
}

void Caller::start_pager(std::vector<std::string> lines) {
  pager_lines_ = std::move(lines);
  pager_pos_ = 0;
  state_ = State::Pager;
  show_pager_page();
}

void Caller::show_pager_page() {
  ScreenText s = text();
  s.clear().line();
  size_t end = std::min(pager_lines_.size(), pager_pos_ + PAGER_LINES);
  for (size_t i = pager_pos_; i < end; ++i) s.text(" ").line(pager_lines_[i]);
  pager_pos_ = end;
  send(s.take());
  bool more = pager_pos_ < pager_lines_.size();
  ask(text()
          .colour(Colour::Yellow, true)
          .text(more ? "-- Enter for more, Q for the menu -- " : "-- Enter for the menu -- ")
          .normal()
          .take());
}

void Caller::on_pager(const std::string& line) {
  if (key_of(line) == 'Q' || pager_pos_ >= pager_lines_.size()) {
    pager_lines_.clear();
    show_menu();
    return;
  }
  show_pager_page();
}

// ---- paging ---------------------------------------------------------------

void Caller::on_page_who(const std::string& line) {
  std::string whom = text::trim_blanks(text::text_for_others(line));
  if (whom.empty()) {
    show_menu();
    return;
  }
  // A line number or a user-id.
  int to = -1;
  if (whom.find_first_not_of("0123456789") == std::string::npos) {
    to = whom.size() <= 5 ? std::stoi(whom) : -1;
    Caller* on_line = board_.caller_on(to);
    if (on_line == nullptr || !on_line->logged_in()) {
      show_menu("Nobody is logged in on line " + whom + ".");
      return;
    }
  } else {
    to = board_.line_of(whom);
    if (to < 0) {
      show_menu("No caller " + whom + " is on now.");
      return;
    }
  }
  Caller* recipient = board_.caller_on(to);
  if (recipient == nullptr || recipient->ended()) {
    show_menu("No caller " + whom + " is on now.");
    return;
  }
  if (recipient == this) {
    show_menu("You cannot page yourself.");
    return;
  }
  if (!recipient->takes_pages() && !is_operator_) {
    show_menu(recipient->user_id() + " has pages turned off.");
    return;
  }
  page_to_ = recipient->user_id();
  page_to_line_ = to;
  state_ = State::PageText;
  ask(text().colour(Colour::Yellow, true).text("Your page to " + page_to_ + ": ").normal().take());
}

void Caller::on_page_text(const std::string& line) {
  // No caller may put escape sequences or controls on another's screen.
  std::string message = text::trim_blanks(text::text_for_others(line));
  if (message.empty()) {
    show_menu("Nothing was sent.");
    return;
  }
  Caller* recipient = board_.caller_on(page_to_line_);
  if (recipient == nullptr || recipient->ended() || !text::equal_ignoring_case(recipient->user_id(), page_to_)) {
    show_menu(page_to_ + " has left.");
    return;
  }
  if (!recipient->takes_pages() && !is_operator_) {
    show_menu(page_to_ + " has pages turned off.");
    return;
  }
  // Too many pages, or a recipient whose terminal is not taking what it is
  // sent: the sender is told, the recipient never hears of it.
  if (recipient->queued_output() > config_.page_limits.recipient_backlog) {
    show_menu(page_to_ + " is not reading just now; your page was not sent.");
    return;
  }
  if (!page_bucket_.take(board_.loop().now())) {
    show_menu("You are sending pages too fast; please wait a little.");
    return;
  }
  // In the module the text goes to its message area (or its own
  // delivery); at the host it is a line of its own, and the recipient's
  // prompt is shown again (Caller::page).
  // The text is made safe for the recipient's terminal.
  try {
    board_.runtime().deliver(
        line_, page_to_line_,
        text::text_for_other_caller("Page from " + user_id_ + ": " + message, recipient->charset()));
  } catch (const std::exception& e) {
    runtime_failed("page", e);
    return;
  }
  show_menu("Your page went to " + page_to_ + ".");
}

// ---- operators' tools -------------------------------------------------------

void Caller::show_operator_menu(std::string_view notice) {
  state_ = State::Operator;  // as the list below shows this caller
  ScreenText s = text();
  s.clear().line().colour(Colour::Cyan, true).line("  Operator tools").normal().line();
  s.line("  Line  User-id                        Doing");
  for (const OnlineCaller& o : board_.online()) {
    Caller* c = board_.caller_on(o.line);
    char row[96];
    std::snprintf(row, sizeof row, "  %4d  %-29s  %s", o.line,
                  text::text_for_other_caller(o.user_id, charset()).c_str(), c ? c->activity().c_str() : "");
    s.line(row);
  }
  s.line();
  auto item = [&](char key, std::string_view label) {
    s.text("  ").colour(Colour::Yellow, true).text(std::string(1, key)).normal().text("  ").line(label);
  };
  item('B', "Broadcast a notice to every caller");
  item('D', "Disconnect a line");
  item('W', "Who is on (again)");
  item('Q', "Back to the menu");
  s.line();
  if (!notice.empty()) s.colour(Colour::Green, true).line(std::string("  ") + std::string(notice)).normal();
  send(s.take());
  state_ = State::Operator;
  ask(text().colour(Colour::Yellow, true).text("Your choice: ").normal().take());
}

void Caller::on_operator(const std::string& line) {
  switch (key_of(line)) {
    case 'B':
      state_ = State::OperatorBroadcast;
      ask(text().colour(Colour::Yellow, true).text("Notice to every caller (Enter for none): ").normal().take());
      return;
    case 'D':
      state_ = State::OperatorDisconnect;
      ask(text().colour(Colour::Yellow, true).text("End the call on line (Enter for none): ").normal().take());
      return;
    case 'Q':
    case 0: show_menu(); return;
    default: show_operator_menu(); return;
  }
}

void Caller::on_operator_broadcast(const std::string& line) {
  std::string message = text::trim_blanks(text::text_for_others(line));
  if (message.empty()) {
    show_operator_menu("Nothing was sent.");
    return;
  }
  size_t reached = board_.broadcast("Notice from " + user_id_ + ": " + message, line_);
  show_operator_menu("The notice reached " + std::to_string(reached) + (reached == 1 ? " caller." : " callers."));
}

void Caller::on_operator_disconnect(const std::string& line) {
  std::string typed = text::trim_blanks(line);
  if (typed.empty()) {
    show_operator_menu();
    return;
  }
  if (typed.size() > 5 || typed.find_first_not_of("0123456789") != std::string::npos) {
    show_operator_menu("Please give a line number.");
    return;
  }
  int target = std::stoi(typed);
  if (target == line_) {
    show_operator_menu("That is your own line: G at the menu logs you off.");
    return;
  }
  if (!board_.disconnect(target)) {
    show_operator_menu("Line " + typed + " is free.");
    return;
  }
  note("ended the call on line " + typed);
  show_operator_menu("The call on line " + typed + " ended.");
}

// ---- terminal settings ------------------------------------------------------

void Caller::show_settings() {
  ScreenText s = text();
  s.clear().line().colour(Colour::Cyan, true).line("  Terminal settings").normal().line();
  auto item = [&](char key, std::string_view label, std::string_view value) {
    std::string padded(label);
    padded.resize(36, ' ');
    s.text("  ").colour(Colour::Yellow, true).text(std::string(1, key)).normal().text("  " + padded);
    s.colour(Colour::White, true).line(value).normal();
  };
  item('A', "ANSI colour and cursor control", terminal_.ansi ? "on" : "off");
  item('G', "Graphics characters", terminal_.graphics ? "on" : "off");
  item('E', "Character encoding", terminal_.utf8 ? "UTF-8" : "code page 437");
  s.text("  ").colour(Colour::Yellow, true).text("Q").normal().line("  Back to the menu").line();
  send(s.take());
  state_ = State::Settings;
  ask(text().colour(Colour::Yellow, true).text("Your choice: ").normal().take());
}

void Caller::on_settings(const std::string& line) {
  host::TerminalSettings t = terminal_;
  switch (key_of(line)) {
    case 'A': t.ansi = !t.ansi; break;
    case 'G': t.graphics = !t.graphics; break;
    case 'E': t.utf8 = !t.utf8; break;
    case 'Q':
    case 0: show_menu(); return;
    default: show_settings(); return;
  }
  try {
    // The caller's choice: kept for the account's next calls.
    set_terminal(t, true);
  } catch (const std::exception& e) {
    runtime_failed("settings", e);
    return;
  }
  show_settings();
}

// ---- SSH keys ---------------------------------------------------------------

// A caller's own public keys, for logging in by SSH. A key is added by
// pasting its line; the line editor takes 160 characters, which holds an
// ed25519 line (about 80 and its comment) but not an RSA or most ECDSA
// ones: those the sysop adds (tarnvale account ssh-key add).
void Caller::show_ssh_keys(std::string_view notice) {
  std::vector<host::SshKey> keys;
  try {
    keys = board_.runtime().ssh_keys(user_id_);
  } catch (const std::exception& e) {
    runtime_failed("SSH keys", e);
    return;
  }
  ScreenText s = text();
  s.clear().line().colour(Colour::Cyan, true).line("  SSH keys").normal().line();
  if (keys.empty()) s.line("  You have no SSH keys: you log in with your password.");
  for (size_t i = 0; i < keys.size(); ++i) {
    s.text("  ").colour(Colour::Yellow, true).text(std::to_string(i + 1)).normal();
    s.line("  " + keys[i].type + (keys[i].comment.empty() ? "" : "  " + keys[i].comment));
    s.line("     " + keys::fingerprint_of(keys[i]) + "  added " + keys[i].added.substr(0, 10));
  }
  s.line();
  auto item = [&](char key, std::string_view label) {
    s.text("  ").colour(Colour::Yellow, true).text(std::string(1, key)).normal().text("  ").line(label);
  };
  if (keys.size() < host::MAX_SSH_KEYS) item('A', "Add a key (paste the line of your .pub file)");
  if (!keys.empty()) item('R', "Remove a key");
  item('Q', "Back to the menu");
  s.line();
  if (!notice.empty()) s.colour(Colour::Green, true).line(std::string("  ") + std::string(notice)).normal();
  send(s.take());
  state_ = State::SshKeys;
  ask(text().colour(Colour::Yellow, true).text("Your choice: ").normal().take());
}

void Caller::on_ssh_keys(const std::string& line) {
  switch (key_of(line)) {
    case 'A':
      send(text()
               .line()
               .line("  Paste the line of your public key file, such as ~/.ssh/id_ed25519.pub.")
               .line("  An ed25519 key's line fits; RSA and most ECDSA lines are too long")
               .line("  to type here: the sysop can add those.")
               .take());
      state_ = State::SshKeyAdd;
      ask(text().colour(Colour::Yellow, true).text("Key (Enter for none): ").normal().take());
      return;
    case 'R':
      state_ = State::SshKeyRemove;
      ask(text().colour(Colour::Yellow, true).text("Remove key number (Enter for none): ").normal().take());
      return;
    case 'Q':
    case 0: show_menu(); return;
    default: show_ssh_keys(); return;
  }
}

void Caller::on_ssh_key_add(const std::string& line) {
  if (text::trim_blanks(line).empty()) {
    show_ssh_keys();
    return;
  }
  std::string why, fingerprint;
  try {
    // The line editor hands code page 437; a key line is ASCII, and
    // anything else in it is refused by the key's reader.
    std::optional<host::SshKey> key = keys::parse_key_line(line, why);
    if (key) why = keys::add_account_key(board_.runtime(), user_id_, line);
    if (key && why.empty()) {
      fingerprint = keys::fingerprint_of(*key);
      board_.runtime().write_audit("Caller: SSH key added", user_id_ + " " + key->type + " " + fingerprint);
    }
  } catch (const std::exception& e) {
    runtime_failed("SSH keys", e);
    return;
  }
  if (!why.empty()) {
    if (line.size() >= MAX_LINE_LENGTH) why += " (the line may be too long to type here)";
    show_ssh_keys("Not added: " + why + ".");
    return;
  }
  note("SSH key added: " + fingerprint);
  show_ssh_keys("Key added: you may log in by SSH with it.");
}

void Caller::on_ssh_key_remove(const std::string& line) {
  std::string typed = text::trim_blanks(line);
  if (typed.empty()) {
    show_ssh_keys();
    return;
  }
  size_t number = 0;
  for (char c : typed) {
    if (c < '0' || c > '9' || number > host::MAX_SSH_KEYS) {
      number = 0;
      break;
    }
    number = number * 10 + static_cast<size_t>(c - '0');
  }
  std::optional<host::SshKey> removed;
  try {
    if (number > 0) removed = board_.runtime().remove_ssh_key(user_id_, number);
    if (removed)
      board_.runtime().write_audit("Caller: SSH key removed",
                                   user_id_ + " " + removed->type + " " + keys::fingerprint_of(*removed));
  } catch (const std::exception& e) {
    runtime_failed("SSH keys", e);
    return;
  }
  if (!removed) {
    show_ssh_keys("There is no key of that number.");
    return;
  }
  note("SSH key removed: " + keys::fingerprint_of(*removed));
  show_ssh_keys("Key " + std::to_string(number) + " removed.");
}

}  // namespace callers
