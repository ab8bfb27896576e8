// caller.h - one caller's visit: the host's dialogue with them, whatever
// transport they came by.
//
// A Caller joins a Transport (bytes in and out), the LineEditor (typed
// lines and their echo) and the Screen (every byte out) to the host's
// dialogue: terminal detection, login and sign-up, the host's menu
// (Tarnvale, mail, who is online, paging, terminal settings, the caller's
// SSH keys) and goodbye;
// or, for a door or the console, the module alone. The dialogue speaks
// code page 437 text and knows nothing of sockets.
//
// A Caller is the OutputSink of its Runtime channel (the channel number is
// the line number) from login until hang-up. Everything runs on the event
// loop's thread; only the hashing and checking of a password goes to the
// Switchboard's PasswordWorker, and the caller's input is held until the
// result comes back. A caller keeps its own timers (detection, idle,
// time left); an idle caller costs the loop nothing.
//
// Terminal detection (a transport that allows it): ESC [ 6 n is sent once
// the transport is ready. A terminal that answers with a cursor position
// report is ANSI and is then sent U+FEFF and a second ESC [ 6 n: a cursor
// that did not move means UTF-8. No answer within detect_wait means a
// plain terminal, whose screen gets the probe's trace wiped. After login
// the account's own choice (T at the menu), if it made one, wins.
#pragma once

#include "base/event_loop.h"
#include "callers/line_editor.h"
#include "callers/login_check.h"
#include "callers/mail_dialogue.h"
#include "callers/page_limits.h"
#include "callers/passwords.h"
#include "callers/screen.h"
#include "callers/screen_text.h"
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
  bool in_module() const { return state_ == State::InModule; }
  // What the caller is doing, for the sysop's list of callers.
  std::string activity() const;
  // For the same list: the way in ("telnet", "ssh", "web"), when the call
  // began and when the caller last typed (the loop's clock).
  const std::string& way_in() const { return transport_->traits().kind; }
  base::EventLoop::TimePoint call_start() const { return call_start_; }
  base::EventLoop::TimePoint last_activity() const { return last_activity_; }
  // Output not yet taken by the caller's connection.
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
  bool awaits(PasswordWorker::Ticket ticket) const { return state_ == State::Checking && ticket == ticket_; }
  void password_done(PasswordWorker::Result result);

  // OutputSink: the Runtime's output for this caller.
  void write(std::string_view bytes) override;
  void page(std::string_view bytes, host::PageRoute route) override;

  Screen& screen() { return screen_; }
  // The character set the caller's terminal is sent (for texts of others).
  text::Charset charset() const { return screen_.utf8() ? text::Charset::utf8 : text::Charset::cp437; }
  const LineEditor& editor() const { return editor_; }

 private:
  enum class State {
    Opening,      // the transport's own opening
    Detecting,    // first cursor position request sent
    ProbingUtf8,  // U+FEFF and the second request sent
    LoginId,
    LoginPassword,
    SignupId,
    SignupPassword,
    SignupConfirm,
    Checking,  // the password being hashed or checked; input held
    Menu,
    InModule,
    Pager,  // a long text (mail, who is online) shown a screen at a time
    PageWho,
    PageText,
    Settings,
    SshKeys,  // the caller's SSH public keys
    SshKeyAdd,
    SshKeyRemove,
    Mail,  // the mail dialogue
    ConfirmGoodbye,
    Operator,  // the operators' tools
    OperatorBroadcast,
    OperatorDisconnect,
    Ended,
  };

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
  void handle_line(const std::string& line);
  void send_echo();
  void sent();  // after output: back-pressure and the start of typing
  void check_output();
  void send_cursor_request();
  void finish_detection(bool ansi, bool utf8);
  void set_terminal(const host::TerminalSettings& terminal, bool chosen);
  void arm_idle_timer();
  void arm_warning_timer();
  // A notice for this caller on the path of a page.
  void notice(const std::string& text);
  // The balance beside the module's payment question (its text is the
  // module's own): on the bottom line, or on a plain terminal a line of its
  // own with the question again.
  void show_balance_if_asked();

  void show_welcome();
  void ask(std::string_view prompt, Echo echo = Echo::On);
  void send(std::string_view cp437);
  ScreenText text() const;

  void on_login_id(const std::string& line);
  void on_login_password(const std::string& line);
  void on_signup_id(const std::string& line);
  void on_signup_password(const std::string& line);
  void on_signup_confirm(const std::string& line);
  void start_signup();
  void start_check(bool signing_up, PasswordWorker::Ticket ticket);
  void refuse_signup();
  void login_checked(bool good);
  void signup_hashed(const PasswordWorker::Result& result);
  void failed_try(std::string_view why);
  void wrong_login();
  // Connects the caller to the Runtime; go_on: then the menu (or the
  // module, for a door or the console).
  void log_in(const std::string& user_id, bool go_on = true);

  void show_menu(std::string_view notice = {});
  void on_menu(const std::string& line);
  void enter_module();
  void on_module_line(const std::string& line);
  void left_module();
  void start_mail();
  void show_who();
  void start_pager(std::vector<std::string> lines);
  void show_pager_page();
  void on_pager(const std::string& line);
  void on_page_who(const std::string& line);
  void on_page_text(const std::string& line);
  void on_mail(const std::string& line);
  void on_confirm_goodbye(const std::string& line);
  void show_operator_menu(std::string_view notice = {});
  void on_operator(const std::string& line);
  void on_operator_broadcast(const std::string& line);
  void on_operator_disconnect(const std::string& line);
  // Whether this caller, who has pages off, takes a page from the sender.
  bool takes_pages() const { return !pages_off_; }
  void show_settings();
  void on_settings(const std::string& line);
  void show_ssh_keys(std::string_view notice = {});
  void on_ssh_keys(const std::string& line);
  void on_ssh_key_add(const std::string& line);
  void on_ssh_key_remove(const std::string& line);

  // A Runtime call that threw: logged, and the caller is hung up.
  void runtime_failed(const char* what, const std::exception& e);
  void note(std::string_view text);  // a log line of this call

  Switchboard& board_;
  int line_;
  std::unique_ptr<transports::Transport> transport_;
  CallerConfig config_;
  Screen screen_;
  LineEditor editor_;
  State state_ = State::Opening;
  bool ended_ = false;
  bool finished_ = false;
  std::optional<CallEnd> end_;

  base::EventLoop::TimerId detect_timer_ = 0, idle_timer_ = 0, time_timer_ = 0, drain_timer_ = 0;
  base::EventLoop::TimerId login_timer_ = 0, warning_timer_ = 0;
  base::EventLoop::TimePoint last_activity_{};
  base::EventLoop::TimePoint call_start_{};
  base::EventLoop::TimePoint probe_deadline_{};  // of the terminal probe's answers
  bool reading_paused_ = false;
  bool output_check_deferred_ = false;
  bool saving_ = false;            // an answer waits for its commit to be durable
  std::shared_ptr<Caller*> self_;  // deferred work reaches the caller only while it lives

  host::TerminalSettings terminal_;
  int terminal_columns_ = 0, terminal_rows_ = 0;  // the window size last reported
  std::string last_module_line_;                  // the last line of text the module sent, for the menu
  int first_report_row_ = 0, first_report_column_ = 0;

  std::string user_id_;           // logged in as (the account's own case)
  std::string pending_id_;        // user-id being logged in or signed up
  std::string pending_password_;  // sign-up: first entry, until confirmed
  std::string address_;           // what the Gatekeeper counts the call as
  // Login: the wait for the Gatekeeper, then the check.
  std::optional<LoginCheck> login_check_;
  int failed_tries_ = 0;
  PasswordWorker::Ticket ticket_ = 0;  // of the result awaited in Checking
  bool signing_up_ = false;            // what the result is for
  std::string prompt_;                 // last prompt of the host, shown again after a page
  std::string page_to_;                // user-id being paged
  int page_to_line_ = -1;              // and their line
  bool pages_off_ = false;             // pages refused (but an operator's)
  bool is_operator_ = false;           // as the account said at the last menu
  PageBucket page_bucket_;             // pages this caller may send
  std::unique_ptr<MailDialogue> mail_;
  std::vector<std::string> pager_lines_;  // code page 437, each within 78 columns
  size_t pager_pos_ = 0;
};

}  // namespace callers
