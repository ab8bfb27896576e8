// caller.h - one caller's visit: the host's dialogue with them, whatever
// transport they came by.
//
// A Caller is one call's life: it joins a Transport (bytes in and out), the
// LineEditor (typed lines and their echo) and the Screen (every byte out),
// keeps the call's timers (detection, idle, time left, login deadline),
// its back-pressure and its hang-up, runs the terminal probe
// (callers/terminal_probe.h) and then one Dialogue at a time
// (callers/dialogue.h): login and sign-up, the host's menu and what it
// leads to (the module, mail, who is online, paging, terminal settings, the
// caller's SSH keys, the operators' tools); or, for a door or the console,
// the module alone. The dialogues speak code page 437 text and know nothing
// of sockets.
//
// A Caller is the OutputSink of its Runtime channel (the channel number is
// the line number) from login until hang-up. Everything runs on the event
// loop's thread; only the hashing and checking of a password goes to the
// Switchboard's PasswordWorker, and the caller's input is held until the
// result comes back. A caller keeps its own timers (detection, idle,
// time left); an idle caller costs the loop nothing.
//
// Terminal detection (a transport that allows it) waits detect_wait for
// the probe's answers; a plain terminal's screen gets the probe's trace
// wiped. After login the account's own choice (T at the menu), if it made
// one, wins.
#pragma once

#include "base/event_loop.h"
#include "callers/dialogue.h"
#include "callers/line_editor.h"
#include "callers/page_limits.h"
#include "callers/passwords.h"
#include "callers/screen.h"
#include "callers/screen_text.h"
#include "callers/terminal_probe.h"
#include "host/gatekeeper.h"
#include "host/runtime.h"
#include "text/caller_text.h"
#include "transports/transport.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace callers {

// Wrong passwords (or user-ids) a caller may give before the call ends;
// an SSH login counts its wrong passwords the same.
inline constexpr int MAX_FAILED_TRIES = 3;

// Why a call ended, as the log says it.
enum class CallEnd {
  Goodbye,     // the caller said goodbye (G), or left the door's module
  Idle,        // nothing typed for the idle time-out
  HangUp,      // the connection went
  TimeUp,      // the time the BBS gave ran out
  Shutdown,    // the host stopped, or closed for its nightly clean-up
  Busy,        // every line was taken
  NotReading,  // output piled up unread
  Failed,      // too many failed tries, or the host could not go on
  NoLogin,     // not logged in or signed up within the login deadline
  Sysop,       // the sysop ended the call (or deleted the account)
};
const char* call_end_text(CallEnd end);

struct CallerConfig {
  int64_t starting_credits = 1000;  // of an account made at sign-up
  std::chrono::milliseconds idle_timeout = std::chrono::minutes(10);
  // A caller idle this long before the time-out is told (0: never; a lead
  // as long as the time-out warns after a second).
  std::chrono::milliseconds idle_warning = std::chrono::minutes(1);
  PageLimits page_limits;
  std::chrono::milliseconds detect_wait{1500};  // for the answers to the terminal probe
  std::chrono::milliseconds close_wait{2000};   // a farewell's time to reach the caller
  size_t max_pending_output = 256 * 1024;
  // An ANSI caller's output goes through the screen optimiser (false: the
  // bytes as the module and the host made them).
  bool screen_optimiser = true;
  std::string idle_notice = "You have been idle too long. Goodbye.\n";
  // The host dialogue: from the start of the call to a completed login or
  // sign-up, whatever the caller does meanwhile; nullopt: no deadline.
  std::optional<std::chrono::milliseconds> login_deadline;

  // A door or the console: the transport's user goes straight into the
  // module with `terminal`, and leaving the module ends the call.
  bool module_only = false;
  host::TerminalSettings terminal;
  std::optional<std::chrono::milliseconds> time_left;  // nullopt: no limit
  std::string time_up_notice;
};

struct OnlineCaller {
  int line = 0;
  std::string user_id;
  bool in_module = false;
};

class Caller;

// What a Caller needs of the host whose line it is on.
class Switchboard {
 public:
  virtual ~Switchboard() = default;
  virtual host::Runtime& runtime() = 0;
  virtual base::EventLoop& loop() = 0;
  virtual std::vector<OnlineCaller> online() const = 0;
  virtual Caller* caller_on(int line) = 0;
  virtual int line_of(std::string_view user_id) const = 0;  // any case; -1 when not on
  // Hashes and checks passwords off the loop thread; null where no one
  // logs in with a password (a door, the console).
  virtual PasswordWorker* passwords() = 0;
  // The call is over and its transport closed: the line may be freed
  // (not from inside this call).
  virtual void call_ended(Caller& caller) = 0;
  // Holds failed logins and sign-ups per address and account back
  // (host/gatekeeper.h); null where no one logs in with a password.
  virtual host::Gatekeeper* gatekeeper() { return nullptr; }
  // The sysop's tools, for operators at the host's menu; a host without
  // them (a door, the console) reaches nobody.
  virtual size_t broadcast(const std::string& /*text*/, int /*from_line*/) { return 0; }
  virtual bool disconnect(int /*line*/) { return false; }
  // For the host's metrics: a password check's outcome, and a line the
  // module took and how long its routine ran.
  virtual void count_login(bool /*good*/) {}
  virtual void count_command(std::chrono::steady_clock::duration /*took*/) {}
};

class Caller : public host::OutputSink, private transports::TransportListener {
 public:
  Caller(Switchboard& board, int line, std::unique_ptr<transports::Transport> transport, CallerConfig config);
  ~Caller() override;  // a caller still on the Runtime's channel is hung up
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Starts the transport; the dialogue begins when it is ready.
  void start();

  int line() const { return line_; }
  const base::PeerAddress& peer() const { return transport_->peer(); }
  const std::string& user_id() const { return user_id_; }  // empty until logged in
  bool logged_in() const { return !user_id_.empty(); }
  bool in_module() const { return !ended_ && dialogue_ && dialogue_->in_module(); }
  // What the caller is doing, for the sysop's list of callers.
  std::string activity() const;
  // For the same list: the way in ("telnet", "ssh", "web"), when the call
  // began and when the caller last typed (the loop's clock).
  const std::string& way_in() const { return transport_->traits().kind; }
  base::EventLoop::TimePoint last_activity() const { return last_activity_; }
  // Output not yet taken by the caller: in the transport, and held by the
  // screen for an answer's commit.
  size_t queued_output() const { return transport_->queued_output() + screen_.held_bytes(); }
  // The visit is over (the transport may still send its farewell).
  bool ended() const { return ended_; }
  std::optional<CallEnd> end() const { return end_; }
  // The transport is closed too: the Caller may go.
  bool finished() const { return finished_; }

  // Ends the visit: the notice (may be empty) is sent, the Runtime's
  // hang-up runs for a logged-in caller, the log says why, and the farewell
  // gets close_wait to go out before the connection closes.
  void hang_up(CallEnd why, std::string_view notice = {});

  // Whether the caller waits for this PasswordWorker result.
  bool awaits(PasswordWorker::Ticket ticket) const { return !ended_ && dialogue_ && dialogue_->awaits(ticket); }
  void password_done(PasswordWorker::Result result);

  // OutputSink: the Runtime's output for this caller.
  void write(std::string_view bytes) override;
  void page(std::string_view bytes, host::PageRoute route) override;
  void write_held(std::string_view bytes, uint64_t commit) override;
  void released(uint64_t durable) override;

  Screen& screen() { return screen_; }
  // The character set the caller's terminal is sent (for texts of others).
  text::Charset charset() const { return screen_.utf8() ? text::Charset::utf8 : text::Charset::cp437; }
  const LineEditor& editor() const { return editor_; }
  // Whether this caller, who may have pages off, takes a page from a
  // caller (operators' pages always reach them).
  bool takes_pages(bool from_operator) const { return !pages_off_ || from_operator; }

  // ---- for the dialogues --------------------------------------------------

  Switchboard& board() { return board_; }
  host::Runtime& runtime() { return board_.runtime(); }
  const CallerConfig& config() const { return config_; }
  const transports::TransportTraits& traits() const { return transport_->traits(); }
  const std::string& address() const { return address_; }  // as the Gatekeeper counts the call
  base::EventLoop::TimePoint call_start() const { return call_start_; }

  // Text for this caller's terminal, and sending it.
  ScreenText text() const { return ScreenText(screen_.ansi()); }
  void send(std::string_view cp437);
  // Shows a prompt and waits for a line of at most limit characters (0: a
  // whole line's); a page shows the prompt again.
  void ask(std::string_view prompt, Echo echo = Echo::On, size_t limit = 0);
  const std::string& prompt() const { return prompt_; }

  // Goes on with the next dialogue (the current one is kept until the line
  // it answers is done).
  void go(std::unique_ptr<Dialogue> next);
  // The host's menu, with a notice under it (may be empty).
  void show_menu(std::string_view notice = {});
  // Connects the caller to the Runtime as user_id; go_on: then the menu (or
  // the module, for a door or the console).
  void log_in(const std::string& user_id, bool go_on = true);
  // A Runtime call that threw: logged, and the caller is hung up.
  void runtime_failed(const char* what, const std::exception& e);
  void note(std::string_view text);  // a log line of this call

  const host::TerminalSettings& terminal() const { return terminal_; }
  // chosen: the caller's own choice, kept for the account's next calls.
  void set_terminal(const host::TerminalSettings& terminal, bool chosen);
  // The module's screen: its shadow kept, the line editor's echo as the
  // transport wants it.
  void enter_module_screen();
  void leave_module_screen();

  // What the account said at the last menu.
  bool is_operator() const { return is_operator_; }
  void set_operator(bool on) { is_operator_ = on; }
  bool pages_off() const { return pages_off_; }
  void set_pages_off(bool off) { pages_off_ = off; }
  // Pages (and new-mail notices) this caller may send.
  PageBucket& page_bucket() { return page_bucket_; }

 private:
  // TransportListener
  void transport_input(std::string_view bytes) override;
  void transport_ready() override;
  void transport_terminal(const transports::TerminalInfo& terminal) override;
  void transport_closed() override;

  void handle_input();
  // Runs body (the handling of one typed line, or a password result) with
  // the screen's output held; when body changed stored data, the output
  // and the rest of the input wait until that commit is durable.
  void answer(const std::function<void()>& body);
  void handle_event(const InputEvent& event);
  bool holds_input() const { return dialogue_ && dialogue_->holds_input(); }
  void send_echo();
  void sent();  // after output: back-pressure and the start of typing
  void check_output();
  void probe_step(const TerminalProbe::Step& step);
  void finish_detection(bool ansi, bool utf8);
  // The caller's window changed size in the module: the board is drawn
  // again, or a window too small for it is told the size needed.
  void window_changed();
  // The terminal's scroll region kept to the host's 24 rows on a taller
  // ANSI terminal (and given back when it is no longer one).
  void fit_scroll_region();
  void fit_scroll_region_off();
  void arm_idle_timer();
  void arm_warning_timer();
  // A notice for this caller on the path of a page.
  void notice(const std::string& text);

  Switchboard& board_;
  int line_;
  std::unique_ptr<transports::Transport> transport_;
  CallerConfig config_;
  Screen screen_;
  LineEditor editor_;
  TerminalProbe probe_;
  std::unique_ptr<Dialogue> dialogue_;              // null while detecting
  std::vector<std::unique_ptr<Dialogue>> retired_;  // replaced during the line being answered
  bool ended_ = false;
  bool finished_ = false;
  std::optional<CallEnd> end_;

  base::EventLoop::TimerId detect_timer_ = 0, idle_timer_ = 0, time_timer_ = 0, drain_timer_ = 0;
  base::EventLoop::TimerId login_timer_ = 0, warning_timer_ = 0, page_timer_ = 0;
  base::EventLoop::TimePoint last_activity_{};
  base::EventLoop::TimePoint call_start_{};
  base::EventLoop::TimePoint probe_deadline_{};  // of the terminal probe's answers
  bool reading_paused_ = false;
  bool output_check_deferred_ = false;
  bool saving_ = false;            // an answer waits for its commit to be durable
  std::shared_ptr<Caller*> self_;  // deferred work reaches the caller only while it lives

  host::TerminalSettings terminal_;
  int terminal_columns_ = 0, terminal_rows_ = 0;  // the window size last reported
  bool scroll_region_ = false;                    // the terminal scrolls its top 24 rows only

  std::string user_id_;       // logged in as (the account's own case)
  std::string address_;       // what the Gatekeeper counts the call as
  std::string prompt_;        // last prompt of the host, shown again after a page
  bool pages_off_ = false;    // pages refused (but an operator's)
  bool is_operator_ = false;  // as the account said at the last menu
  PageBucket page_bucket_;    // pages this caller may send
};

}  // namespace callers
