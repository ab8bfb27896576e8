// serve_caller.cpp - one line's connection and the host's dialogue on it.
#include "server/serve_caller.h"

#include "server/passwords.h"
#include "server/serve.h"
#include "server/shown_text.h"

#include <sodium.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace server {

namespace {

// The most that one call of read_some takes from the socket; the rest waits for the next call, so
// one busy caller cannot hold up the others with a long read.
constexpr size_t READ_CHUNK = 4096;
// Not read from while this much output waits: a caller who types faster
// than they read is slowed down rather than hung up.
constexpr size_t READ_PAUSE_OUTPUT = 64 * 1024;
// Not read from while this much input is held for a caller whose password
// is being checked.
constexpr size_t HELD_INPUT_LIMIT = 16 * 1024;
// Text lines to a pager page, the blank line on top and the prompt not counted: 40 lines come as
// pages of 18, 18 and 4.
constexpr size_t PAGER_LINES = 18;
// Wrong logins and refused or differing sign-up passwords share this one count. Going back to the
// first prompt does not reset it; log_in does.
constexpr int MAX_FAILED_TRIES = 3;

// The menu key of a typed line: the first character of its first word, in
// upper case; 0 for a blank line.
char key_of(std::string_view line) {
  // Only blanks are skipped, not tabs. "  play" gives 'P', and so does a plain "p".
  size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos) return 0;
  char c = line[at];
  // Plain ASCII arithmetic, independent of the locale: 'q' - 'a' + 'A' is 'Q'. Digits, punctuation
  // and bytes above 127 come back unchanged.
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// Overwrites the bytes before clearing, since clear() only sets the length and would leave the
// password in memory. sodium_memzero is used because an optimiser may drop an ordinary memset of
// data that is not read again.
void wipe(std::string& secret) {
  if (!secret.empty()) sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

// Echo starts off and the encoding as code page 437; finish_detection sets the real encoding and
// the first ask sets the echo. Both clocks start together here, so the negotiation wait counts
// from the moment the caller was accepted.
Caller::Caller(Server& server, int line, UniqueFd socket, std::string peer)
    : server_(server),
      line_(line),
      socket_(std::move(socket)),
      peer_(std::move(peer)),
      codec_(TelnetOptions{.negotiate = true, .echo = EchoMode::Off, .encoding = Encoding::Cp437}) {
  state_since_ = last_activity_ = server_.now();
}

// The last chance to free the line in the runtime if neither hang_up nor close_now has run.
// Nothing is sent to the caller here. The exception is caught because one that left a destructor
// would end the whole process.
Caller::~Caller() {
  wipe(pending_password_);
  if (logged_in() && server_.runtime().connected(line_)) {
    try {
      server_.runtime().hangup(line_);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tarnvale serve: line %d: hang-up failed: %s\n", line_, e.what());
    }
  }
}

std::string Caller::activity() const {
  // There is no default case, so a compiler that checks enum switches can point at a new state
  // that has no text here.
  switch (state_) {
    case State::Negotiating:
    case State::Detecting:
    case State::ProbingUtf8: return "connecting";
    case State::LoginId:
    case State::LoginPassword:
    case State::Checking: return logged_in() ? "at the host menu" : "logging in";
    case State::SignupId:
    case State::SignupPassword:
    case State::SignupConfirm: return "signing up";
    case State::Menu: return "at the host menu";
    case State::InModule: return "in Tarnvale";
    case State::Pager: return "reading";
    case State::PageWho:
    case State::PageText: return "paging";
    case State::Settings: return "terminal settings";
    case State::Closing:
    case State::Closed: return "leaving";
  }
  return "";
}

// ---- socket ---------------------------------------------------------------

bool Caller::wants_read() const {
  // Once the dialogue is over only output matters; what the caller still types is left in the
  // socket.
  if (state_ == State::Closing || state_ == State::Closed) return false;
  // During Checking handle_events takes nothing out of the codec, so its buffer could otherwise
  // grow for as long as the worker takes.
  if (state_ == State::Checking && codec_.buffered_bytes() >= HELD_INPUT_LIMIT) return false;
  return codec_.pending_output().size() < READ_PAUSE_OUTPUT;
}

// Still true in Closing, so that the goodbye text gets out before the socket is closed.
bool Caller::wants_write() const { return state_ != State::Closed && !codec_.pending_output().empty(); }

// Does one recv and then handles the events that came out of it. The caller may be closed when
// this returns.
void Caller::read_some() {
  if (!wants_read()) return;
  char buffer[READ_CHUNK];
  ssize_t n = ::recv(socket_.get(), buffer, sizeof buffer, 0);
  // Nothing to read now, or a signal came in between: neither is an error, and the next call tries
  // again.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n <= 0) {
    // The caller dropped the connection.
    hang_up({});
    // hang_up only goes to Closing and would wait for the output to drain. With the other end gone
    // there is nobody to drain it to, so the socket is closed at once.
    close_now();
    return;
  }
  uint64_t before = codec_.data_received();
  codec_.receive(std::string_view(buffer, static_cast<size_t>(n)));
  // The idle clock moves only if the codec counted data in this chunk. A chunk that it does not
  // count as data, such as a bare telnet answer, does not keep an idle caller on the line.
  if (codec_.data_received() != before) last_activity_ = server_.now();
  handle_events();
}

void Caller::connection_lost() {
  hang_up({});
  close_now();
}

void Caller::handle_events() {
  // While the password is checked the codec holds the rest, so that it is
  // echoed and read in the mode of the prompt that follows.
  while (state_ != State::Closing && state_ != State::Closed && state_ != State::Checking) {
    // Events are taken one at a time and the state is looked at again before each, because
    // handling one line may hang up, start a password check or change the echo for the next.
    std::optional<TelnetEvent> event = codec_.next_event();
    if (!event) break;
    handle_event(*event);
  }
}

// Sends until the output is empty or the socket takes no more. A send may take only part: of 1000
// bytes with 600 taken, the codec drops those 600 and the loop offers the other 400.
void Caller::write_some() {
  while (state_ != State::Closed && !codec_.pending_output().empty()) {
    const std::string& out = codec_.pending_output();
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // could end the server. MSG_DONTWAIT keeps a slow caller from blocking the other lines.
    ssize_t n = ::send(socket_.get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      codec_.consume_output(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    hang_up({});
    close_now();
    return;
  }
  // The loop ends normally only when the output is empty, so in Closing the last words have been
  // handed to the socket by now.
  if (state_ == State::Closing) close_now();
}

// May be called more than once. A caller still logged in is first logged off through hang_up, so
// the runtime never keeps a line whose socket is gone by this path.
void Caller::close_now() {
  if (state_ == State::Closed) return;
  if (logged_in()) hang_up({});
  state_ = State::Closed;
  socket_.reset();
}

// Does what depends on time rather than on input, so it must be called regularly: without it
// neither detection nor the idle and closing limits would run out.
void Caller::tick() {
  if (state_ == State::Closed) return;
  auto now = server_.now();
  const ServeConfig& config = server_.config();
  // Reading pauses long before a flood of replies, but output from elsewhere, such as the module
  // or pages, can still pile up. This bounds the memory it takes, and closes at once since the
  // caller is not reading a goodbye.
  if (codec_.pending_output().size() > config.max_pending_output) {
    std::fprintf(stderr, "tarnvale serve: line %d: the caller does not read; hung up\n", line_);
    hang_up({});
    close_now();
    return;
  }
  switch (state_) {
    case State::Closing:
      // Waits for the goodbye to be sent, but no longer than close_by_, so a caller who stopped
      // reading cannot hold the line.
      if (codec_.pending_output().empty() || now >= close_by_) close_now();
      return;
    case State::Negotiating:
      // A telnet client has settled into character mode once it answered
      // ECHO and SGA; other clients get the request after a short wait.
      if ((codec_.answered(TELOPT_ECHO) && codec_.answered(TELOPT_SGA)) || codec_.data_received() > 0 ||
          now - state_since_ >= config.negotiation_wait) {
        send_cursor_request();
      }
      return;
    case State::Detecting:
    case State::ProbingUtf8:
      if (now - state_since_ >= config.detect_wait) {
        // No answer: a plain terminal, or an ANSI one that did not answer
        // the probe; the terminal type names a UTF-8 one.
        bool xterm = codec_.terminal_type().rfind("xterm", 0) == 0 || codec_.terminal_type().rfind("XTERM", 0) == 0;
        // The state tells which request went unanswered. In Detecting no cursor report came at
        // all, so the terminal counts as plain; in ProbingUtf8 the first was answered, so it has
        // ANSI and only the encoding is taken from the terminal type.
        finish_detection(state_ == State::ProbingUtf8, xterm);
      }
      return;
    default:
      break;
  }
  // Reached only after detection, whose states have their own waits and return above.
  if (now - last_activity_ >= config.idle_timeout) {
    hang_up("You have been idle too long. Goodbye.\n");
  }
}

void Caller::hang_up(std::string_view notice) {
  // The first hang-up wins: a later one sends no second notice and does not push close_by_ back.
  if (state_ == State::Closing || state_ == State::Closed) return;
  if (!notice.empty()) send(screen().normal().line().text(notice).take());
  if (logged_in()) {
    // user_id_ is emptied before the runtime is told, and the name kept aside for the log line. A
    // later close_now or the destructor then finds nobody to log off.
    std::string who = std::exchange(user_id_, {});
    if (server_.runtime().connected(line_)) {
      try {
        server_.runtime().hangup(line_);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "tarnvale serve: line %d: hang-up failed: %s\n", line_, e.what());
      }
    }
    std::fprintf(stderr, "tarnvale serve: line %d: %s logged off\n", line_, who.c_str());
  }
  wipe(pending_password_);
  codec_.set_echo(EchoMode::Off);
  state_ = State::Closing;
  // Closing is finished by write_some once the output is out, or by tick when this time has come.
  close_by_ = server_.now() + server_.config().close_wait;
}

void Caller::write(std::string_view bytes) {
  if (state_ != State::Closed) codec_.send_text(bytes);
}

void Caller::send(std::string_view cp437) { codec_.send_text(cp437); }

// Remembers the prompt so that a blank answer or show_prompt_again can repeat it. The echo is set
// with each prompt, so repeating a password prompt has to pass EchoMode::Hidden again.
void Caller::ask(std::string_view prompt, EchoMode echo) {
  prompt_ = prompt;
  codec_.set_echo(echo);
  send(prompt);
}

void Caller::show_prompt_again() {
  // In the module the prompt on screen is not one of ours; enter_module has cleared prompt_.
  if (state_ == State::Closing || state_ == State::Closed || state_ == State::InModule) return;
  send(prompt_);
  // Brings back what the caller had typed so far, but only if it was echoed in the first place: a
  // half-typed password must not appear on the screen.
  if (codec_.echo() == EchoMode::On) send(codec_.current_line());
}

// The exception text goes to the log only; the caller sees a general message. The state is Closing
// afterwards, so whoever calls this must return without asking anything more.
void Caller::runtime_failed(const char* what, const std::exception& e) {
  std::fprintf(stderr, "tarnvale serve: line %d: %s failed: %s\n", line_, what, e.what());
  hang_up("The system has a problem; please call again later.\n");
}

// ---- terminal detection ----------------------------------------------------

void Caller::send_cursor_request() {
  // ESC [ 6 n asks the terminal for its cursor position; the answer comes back as a CursorReport
  // event. The clock restarts so that detect_wait counts from this request.
  codec_.send_raw("\x1b[6n");
  state_ = State::Detecting;
  state_since_ = server_.now();
}

void Caller::finish_detection(bool ansi, bool utf8) {
  ansi_ = ansi;
  graphics_ = ansi;
  codec_.set_encoding(utf8 ? Encoding::Utf8 : Encoding::Cp437);
  codec_.discard_line();  // keys typed while detecting are not input
  if (!ansi) send("\r\n");
  show_welcome();
}

void Caller::handle_event(const TelnetEvent& event) {
  switch (event.kind) {
    case TelnetEvent::Kind::CursorReport:
      // A report that comes while still negotiating is taken as the first one as well, and the
      // request from tick is then skipped.
      if (state_ == State::Negotiating || state_ == State::Detecting) {
        first_report_row_ = event.row;
        first_report_column_ = event.column;
        // U+FEFF is zero-width to a UTF-8 terminal; a code page 437 one
        // shows its three bytes.
        codec_.send_raw("\xEF\xBB\xBF\x1b[6n");
        state_ = State::ProbingUtf8;
        state_since_ = server_.now();
      } else if (state_ == State::ProbingUtf8) {
        int moved = event.column - first_report_column_;
        // From column 1, code page 437 shows three characters and reports column 4, a move of 3:
        // not UTF-8. A UTF-8 terminal stays at 1, and a move of one is accepted for those that
        // give the mark a cell. A changed row means the text wrapped or the screen moved, so it
        // does not count.
        bool utf8 = event.row == first_report_row_ && moved >= 0 && moved <= 1;
        finish_detection(true, utf8);
      }
      // A report at any other time is not input.
      return;
    case TelnetEvent::Kind::Line:
      // Keys typed before the welcome screen answer no prompt, so such a line is dropped.
      if (state_ == State::Negotiating || state_ == State::Detecting || state_ == State::ProbingUtf8) return;
      handle_line(event.text);
      return;
    case TelnetEvent::Kind::TerminalType:
    case TelnetEvent::Kind::WindowSize:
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
    default: break;
  }
}

// ---- login and sign-up -----------------------------------------------------

void Caller::show_welcome() {
  Screen s = screen();
  s.clear().line().colour(Colour::Cyan, true).line("  T A R N V A L E").normal().line();
  s.line("  A patience game of ten columns and four towers.").line();
  s.line("  Enter your user-id to log in, or NEW to sign up.").line();
  send(s.take());
  state_ = State::LoginId;
  ask(screen().colour(Colour::Yellow, true).text("User-id: ").normal().take());
}

// Does not tell whether the account exists: an unknown user-id gets the same password prompt, and
// later the same refusal, as a wrong password.
void Caller::on_login_id(const std::string& line) {
  std::string id = trim_blanks(line);
  if (id.empty()) {
    ask(prompt_);
    return;
  }
  // "new" in upper, lower or mixed case starts the sign-up. on_signup_id refuses it as a user-id,
  // so the word stays free for this.
  if (equal_ignoring_case(id, "new")) {
    send(screen()
             .line()
             .line("Choose a user-id: 3 to 29 letters, digits and single blanks,")
             .line("beginning with a letter. Enter on its own goes back.")
             .take());
    state_ = State::SignupId;
    ask(screen().colour(Colour::Yellow, true).text("New user-id: ").normal().take());
    return;
  }
  pending_id_ = id;
  state_ = State::LoginPassword;
  ask(screen().colour(Colour::Yellow, true).text("Password: ").normal().take(), EchoMode::Hidden);
}

// Counts the try and either shows why or hangs up: the first two show the reason, the third ends
// the call. Callers must look for State::Closing afterwards before they ask again.
void Caller::failed_try(std::string_view why) {
  wipe(pending_password_);
  if (++failed_tries_ >= MAX_FAILED_TRIES) {
    std::fprintf(stderr, "tarnvale serve: line %d: %d failed tries from %s; hung up\n", line_, failed_tries_,
                 peer_.c_str());
    hang_up(std::string(why) + "\nToo many failed tries. Goodbye.\n");
    return;
  }
  send(screen().colour(Colour::Red, true).line(why).normal().take());
}

void Caller::wrong_login() {
  failed_try("Wrong user-id or password.");
  if (state_ == State::Closing) return;
  state_ = State::LoginId;
  ask(screen().colour(Colour::Yellow, true).text("User-id: ").normal().take());
}

// Parks the dialogue until the worker is done. The ticket ties its answer to this check, and
// password_done picks up again with signing_up_ telling which of the two jobs it was.
void Caller::start_check(bool signing_up, PasswordWorker::Ticket ticket) {
  signing_up_ = signing_up;
  ticket_ = ticket;
  state_ = State::Checking;
}

void Caller::password_done(PasswordWorker::Result result) {
  // An answer this caller no longer waits for is dropped, so a late result cannot log anybody in.
  if (!awaits(result.ticket)) return;
  ticket_ = 0;
  if (signing_up_) {
    signup_hashed(result);
  } else {
    login_checked(result.ok);
  }
  // Lines typed during the check are still in the codec; they are read now, under the prompt that
  // the result has led to.
  handle_events();
}

void Caller::on_login_password(const std::string& line) {
  // The hash is read here; the worker compares it (an unknown account's
  // missing hash costs the worker as much time as a wrong password).
  std::optional<std::string> hash;
  try {
    if (server_.runtime().find_account(pending_id_)) hash = server_.runtime().password_hash(pending_id_);
  } catch (const std::exception& e) {
    runtime_failed("password check", e);
    return;
  }
  start_check(false, server_.passwords().check(std::move(hash), line));
}

void Caller::login_checked(bool good) {
  if (!good) {
    wrong_login();
    return;
  }
  std::optional<host::Account> account;
  try {
    // Looked up afresh, since the account may have changed while the worker was busy.
    account = server_.runtime().find_account(pending_id_);
  } catch (const std::exception& e) {
    runtime_failed("account look-up", e);
    return;
  }
  if (!account) {  // deleted in the meantime
    wrong_login();
    return;
  }
  // One account may be on one line at a time. This is told only after the right password, so a
  // stranger cannot use the login to find out who is on.
  int other = server_.line_of(account->user_id);
  if (other >= 0) {
    send(screen().colour(Colour::Red, true).line(account->user_id + " is on line " + std::to_string(other) +
                                                 " now.").normal().take());
    state_ = State::LoginId;
    ask(screen().colour(Colour::Yellow, true).text("User-id: ").normal().take());
    return;
  }
  // Passes the user-id as the account has it, not as it was typed.
  log_in(account->user_id);
}

void Caller::on_signup_id(const std::string& line) {
  std::string id = trim_blanks(line);
  if (id.empty()) {
    show_welcome();
    return;
  }
  std::string problem;
  // user_id_problem returns the end of a sentence, which is completed here; no value means the
  // form is fine. Whether the name is free is asked only after that.
  if (auto why = user_id_problem(id)) {
    problem = "A user-id " + *why + ".";
  } else if (equal_ignoring_case(id, "new") || server_.runtime().find_account(id)) {
    problem = "That user-id is taken; please choose another.";
  }
  if (!problem.empty()) {
    send(screen().colour(Colour::Red, true).line(problem).normal().take());
    ask(prompt_);
    return;
  }
  pending_id_ = id;
  state_ = State::SignupPassword;
  ask(screen().colour(Colour::Yellow, true).text("Choose a password (6 to 128 characters): ").normal().take(),
      EchoMode::Hidden);
}

void Caller::on_signup_password(const std::string& line) {
  if (auto why = password_problem(line)) {
    failed_try("A password " + *why + ".");
    // The prompt is repeated with hidden echo, unless failed_try has just hung up.
    if (state_ != State::Closing) ask(prompt_, EchoMode::Hidden);
    return;
  }
  pending_password_ = line;
  state_ = State::SignupConfirm;
  ask(screen().colour(Colour::Yellow, true).text("The same password again: ").normal().take(), EchoMode::Hidden);
}

void Caller::on_signup_confirm(const std::string& line) {
  if (line != pending_password_) {
    failed_try("The two passwords differ.");
    if (state_ == State::Closing) return;
    state_ = State::SignupPassword;
    ask(screen().colour(Colour::Yellow, true).text("Choose a password (6 to 128 characters): ").normal().take(),
        EchoMode::Hidden);
    return;
  }
  // The account is made once the hash is ready: a caller who hangs up
  // meanwhile leaves nothing behind.
  PasswordWorker::Ticket ticket = server_.passwords().hash(pending_password_);
  // Only the hash is needed from here on, so the plain password is wiped before the wait begins.
  wipe(pending_password_);
  start_check(true, ticket);
}

void Caller::signup_hashed(const PasswordWorker::Result& result) {
  if (!result.ok) {
    std::fprintf(stderr, "tarnvale serve: line %d: the password of a new account could not be hashed\n", line_);
    hang_up("Your account could not be made; please call again later.\n");
    return;
  }
  host::Runtime& runtime = server_.runtime();
  try {
    // The name was free when it was typed, but another caller may have taken it since.
    // create_account returning false settles that, and the sign-up goes back to choosing a
    // user-id.
    if (!runtime.create_account(pending_id_, server_.config().starting_credits)) {
      send(screen().colour(Colour::Red, true).line("That user-id was taken just now; please choose another.")
               .normal().take());
      state_ = State::SignupId;
      ask(screen().colour(Colour::Yellow, true).text("New user-id: ").normal().take());
      return;
    }
    if (!runtime.set_password_hash(pending_id_, result.hash)) {
      // An account nobody can log in to is of no use: it goes again.
      runtime.delete_account(pending_id_);
      std::fprintf(stderr, "tarnvale serve: line %d: the password of a new account could not be stored\n", line_);
      hang_up("Your account could not be made; please call again later.\n");
      return;
    }
  } catch (const std::exception& e) {
    runtime_failed("sign-up", e);
    return;
  }
  std::fprintf(stderr, "tarnvale serve: line %d: new account %s\n", line_, pending_id_.c_str());
  log_in(pending_id_);
}

void Caller::log_in(const std::string& user_id) {
  host::Runtime& runtime = server_.runtime();
  try {
    // The line is connected before user_id_ is set, so a failed connect leaves the caller not
    // logged in. If storing the settings fails, user_id_ is already set and runtime_failed's
    // hang_up frees the line again.
    runtime.connect(line_, user_id, *this);
    user_id_ = user_id;
    store_terminal_settings();
  } catch (const std::exception& e) {
    runtime_failed("login", e);
    return;
  }
  failed_tries_ = 0;
  std::fprintf(stderr, "tarnvale serve: line %d: %s logged in\n", line_, user_id.c_str());
  show_menu();
}

void Caller::store_terminal_settings() {
  host::Runtime& runtime = server_.runtime();
  AccountRecord& record = runtime.account_record(line_);
  // Changes only the ACCOUNT_ANSI bit and keeps the other flags. The terminal found by detection
  // replaces what the account had from an earlier call.
  record.ansi_flags = ansi_ ? (record.ansi_flags | ACCOUNT_ANSI) : (record.ansi_flags & ~ACCOUNT_ANSI);
  record.graphics = graphics_ ? 1 : 0;
  // Must come after the record is changed, as it is what makes the runtime take the new values.
  runtime.apply_settings(line_);
}

// ---- the host's menu ------------------------------------------------------

void Caller::show_menu(std::string_view notice) {
  int64_t credits = 0;
  size_t mail = 0;
  // Credits and mail are read anew each time the menu is drawn, as play and other callers may have
  // changed them. Without an account the credits show as 0.
  try {
    if (auto account = server_.runtime().find_account(user_id_)) credits = account->credits;
    mail = server_.runtime().mail_for(user_id_).size();
  } catch (const std::exception& e) {
    runtime_failed("account look-up", e);
    return;
  }
  Screen s = screen();
  s.clear().line().colour(Colour::Cyan, true).line("  Tarnvale host").normal();
  s.line("  " + user_id_ + " on line " + std::to_string(line_) + ", " + std::to_string(credits) + " credits.").line();
  auto item = [&](char key, std::string_view text) {
    s.text("  ").colour(Colour::Yellow, true).text(std::string(1, key)).normal().text("  ").line(text);
  };
  item('P', "Play Tarnvale");
  item('M', mail == 0 ? "Read mail (none)" : "Read mail (" + std::to_string(mail) + ")");
  item('W', "Who is online");
  item('S', "Send a page to a caller");
  item('T', "Terminal settings");
  item('G', "Goodbye");
  s.line();
  if (!notice.empty()) s.colour(Colour::Green, true).line(std::string("  ") + std::string(notice)).normal();
  send(s.take());
  state_ = State::Menu;
  ask(screen().colour(Colour::Yellow, true).text("Your choice: ").normal().take());
}

void Caller::on_menu(const std::string& line) {
  switch (key_of(line)) {
    case 'P': enter_module(); return;
    case 'M': start_mail(); return;
    case 'W': show_who(); return;
    case 'S':
      state_ = State::PageWho;
      ask(screen().colour(Colour::Yellow, true).text("Page whom (user-id; Enter for none)? ").normal().take());
      return;
    case 'T': show_settings(); return;
    case 'G': hang_up("Goodbye, and thank you for calling.\n"); return;
    // A blank line repeats just the prompt; an unknown letter draws the whole menu again with a
    // notice.
    case 0: ask(prompt_); return;
    default: show_menu("Please choose one of the letters above."); return;
  }
}

void Caller::enter_module() {
  codec_.set_echo(EchoMode::On);
  prompt_.clear();
  // Set before the runtime is called, since the module may already write to the caller during that
  // call, and show_prompt_again must then keep quiet.
  state_ = State::InModule;
  bool stays = false;
  try {
    stays = server_.runtime().enter_module(line_);
  } catch (const std::exception& e) {
    runtime_failed("entering Tarnvale", e);
    return;
  }
  // False means the caller is not in the module now: either it let them out again at once, or it
  // is not loaded, and only then is the closed notice shown.
  if (!stays) show_menu(server_.runtime().module_loaded() ? "" : "Tarnvale is closed for now.");
}

void Caller::on_module_line(const std::string& line) {
  bool stays = false;
  try {
    stays = server_.runtime().input(line_, line);
  } catch (const std::exception& e) {
    runtime_failed("Tarnvale", e);
    return;
  }
  // The module has finished with the caller, so the menu takes over; otherwise the next line goes
  // to the module again.
  if (!stays) show_menu();
}

// ---- mail and who is online -----------------------------------------------

void Caller::start_mail() {
  std::vector<host::MailMessage> mail;
  try {
    mail = server_.runtime().mail_for(user_id_);
  } catch (const std::exception& e) {
    runtime_failed("mail", e);
    return;
  }
  if (mail.empty()) {
    show_menu("You have no mail.");
    return;
  }
  std::vector<std::string> lines;
  // The mail is turned into plain lines once, before paging starts. Messages that arrive while the
  // caller reads are seen the next time.
  for (size_t i = 0; i < mail.size(); ++i) {
    const host::MailMessage& m = mail[i];
    lines.push_back("Message " + std::to_string(i + 1) + " of " + std::to_string(mail.size()));
    append_wrapped(lines, "From:  " + m.from);
    append_wrapped(lines, "Topic: " + m.topic);
    lines.push_back("Date:  " + packed_date_text(m.date, m.time));
    lines.emplace_back();
    append_wrapped(lines, m.text);
    lines.emplace_back();
  }
  start_pager(std::move(lines));
}

void Caller::show_who() {
  std::vector<std::string> lines;
  lines.push_back("Callers online");
  lines.emplace_back();
  lines.push_back("Line  User-id                        Where");
  for (const Server::OnlineCaller& c : server_.online()) {
    // The widest row needs 4 + 2 + 29 + 2 + 16 = 53 characters for a user-id of 29, the longest
    // allowed at sign-up. snprintf cuts anything longer instead of running past the buffer.
    char row[96];
    std::snprintf(row, sizeof row, "%4d  %-29s  %s", c.line, c.user_id.c_str(),
                  c.in_module ? "in Tarnvale" : "at the host menu");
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
  Screen s = screen();
  s.clear().line();
  size_t end = std::min(pager_lines_.size(), pager_pos_ + PAGER_LINES);
  for (size_t i = pager_pos_; i < end; ++i) s.text(" ").line(pager_lines_[i]);
  // The position moves on before the prompt is made, so it names the first line not yet shown.
  // With 40 lines it goes 18, 36, 40, and at 40 the prompt offers only the menu.
  pager_pos_ = end;
  send(s.take());
  bool more = pager_pos_ < pager_lines_.size();
  ask(screen()
          .colour(Colour::Yellow, true)
          .text(more ? "-- Enter for more, Q for the menu -- " : "-- Enter for the menu -- ")
          .normal()
          .take());
}

void Caller::on_pager(const std::string& line) {
  // After the last page any line leads back to the menu; before it only Q does, and anything else
  // shows the next page.
  if (key_of(line) == 'Q' || pager_pos_ >= pager_lines_.size()) {
    pager_lines_.clear();
    show_menu();
    return;
  }
  show_pager_page();
}

// ---- paging ---------------------------------------------------------------

void Caller::on_page_who(const std::string& line) {
  std::string id = trim_blanks(text_for_others(line));
  if (id.empty()) {
    show_menu();
    return;
  }
  int to = server_.line_of(id);
  if (to < 0) {
    show_menu("No caller " + id + " is on now.");
    return;
  }
  // Keeps the user-id, not the line number: the other caller may leave while the page is typed and
  // somebody else get that line. on_page_text looks the line up again for the same reason.
  page_to_ = server_.caller_on(to)->user_id();
  state_ = State::PageText;
  ask(screen().colour(Colour::Yellow, true).text("Your page to " + page_to_ + ": ").normal().take());
}

void Caller::on_page_text(const std::string& line) {
  // No caller may put escape sequences or controls on another's screen.
  std::string text = trim_blanks(text_for_others(line));
  if (text.empty()) {
    show_menu("Nothing was sent.");
    return;
  }
  int to = server_.line_of(page_to_);
  if (to < 0) {
    show_menu(page_to_ + " has left.");
    return;
  }
  try {
    server_.deliver_notice(to, "Page from " + user_id_ + ": " + text, line_);
  } catch (const std::exception& e) {
    runtime_failed("page", e);
    return;
  }
  show_menu("Your page went to " + page_to_ + ".");
}

// ---- terminal settings ------------------------------------------------------

void Caller::show_settings() {
  Screen s = screen();
  s.clear().line().colour(Colour::Cyan, true).line("  Terminal settings").normal().line();
  auto item = [&](char key, std::string_view text, std::string_view value) {
    std::string padded(text);
    // Pads to 36 columns so that the values stand under each other; a longer label would be cut.
    padded.resize(36, ' ');
    s.text("  ").colour(Colour::Yellow, true).text(std::string(1, key)).normal().text("  " + padded);
    s.colour(Colour::White, true).line(value).normal();
  };
  item('A', "ANSI colour and cursor control", ansi_ ? "on" : "off");
  item('G', "Graphics characters", graphics_ ? "on" : "off");
  item('E', "Character encoding", codec_.encoding() == Encoding::Utf8 ? "UTF-8" : "code page 437");
  s.text("  ").colour(Colour::Yellow, true).text("Q").normal().line("  Back to the menu").line();
  send(s.take());
  state_ = State::Settings;
  ask(screen().colour(Colour::Yellow, true).text("Your choice: ").normal().take());
}

void Caller::on_settings(const std::string& line) {
  switch (key_of(line)) {
    case 'A': ansi_ = !ansi_; break;
    case 'G': graphics_ = !graphics_; break;
    case 'E':
      // Takes effect from the next screen on and lasts for this connection only, since
      // store_terminal_settings saves just the ANSI and graphics choices.
      codec_.set_encoding(codec_.encoding() == Encoding::Utf8 ? Encoding::Cp437 : Encoding::Utf8);
      break;
    case 'Q':
    case 0:
      show_menu();
      return;
    default:
      break;
  }
  // The new choice is stored at once rather than on leaving, so a dropped connection does not lose
  // it. Then the screen is drawn again in the new mode.
  try {
    store_terminal_settings();
  } catch (const std::exception& e) {
    runtime_failed("settings", e);
    return;
  }
  show_settings();
}

}  // namespace server
