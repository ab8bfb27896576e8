// serve_caller.h - one line of the telnet host: the caller's connection and
// the host's dialogue with them, from terminal detection through login or
// sign-up, the host's menu (Tarnvale, mail, who is online, paging, terminal
// settings) to goodbye.
//
// A Caller is the OutputSink of its Runtime channel (the channel number is
// the line number) from login until hang-up. Everything it does runs on the
// Server's thread; only the hashing and checking of its password is handed
// to the Server's PasswordWorker, and the caller's input is held until the
// result comes back.
#pragma once

#include "server/passwords.h"
#include "server/serve_fd.h"
#include "server/serve_screen.h"
#include "server/telnet.h"

#include "host/runtime.h"

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace server {

class Server;

class Caller : public host::OutputSink {
 public:
  Caller(Server& server, int line, UniqueFd socket, std::string peer);
  ~Caller() override;  // a caller still on the Runtime's channel is hung up
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  int line() const { return line_; }
  int fd() const { return socket_.get(); }
  const std::string& user_id() const { return user_id_; }  // empty until logged in
  bool logged_in() const { return !user_id_.empty(); }
  bool in_module() const { return state_ == State::InModule; }
  // What the caller is doing, for the sysop's list of callers.
  std::string activity() const;

  // --- driven by the Server -------------------------------------------
  // Reads what the socket has (one bounded chunk) and handles it.
  void read_some();
  // Sends what the socket takes of the pending output.
  void write_some();
  // Detection steps, the idle time-out, the farewell's time limit, and a
  // caller whose output has piled up.
  void tick();
  bool wants_read() const;
  // The socket reported a hang-up or an error: the visit ends at once.
  void connection_lost();
  bool wants_write() const;
  // The socket can be closed and the line freed.
  bool finished() const { return state_ == State::Closed; }

  // Ends the visit: the notice (may be empty) is sent, the Runtime's hang-up
  // runs for a logged-in caller, and the farewell is given close_wait to go
  // out before the socket closes.
  void hang_up(std::string_view notice);

  // A page from another caller was delivered on the host's standard path:
  // the prompt and what was typed of the line are shown again.
  void show_prompt_again();

  // OutputSink: the Runtime's output for this caller (code page 437).
  void write(std::string_view bytes) override;

  // Whether the caller waits for this PasswordWorker result. A caller who
  // hung up waits for none; a new caller on the line has tickets of its own.
  bool awaits(PasswordWorker::Ticket ticket) const { return state_ == State::Checking && ticket == ticket_; }
  // The awaited result: sign-up or login goes on, then what was typed
  // meanwhile is handled.
  void password_done(PasswordWorker::Result result);

 private:
  enum class State {
    Negotiating,   // waiting for the client's telnet answers
    Detecting,     // first cursor position request sent
    ProbingUtf8,   // U+FEFF and the second request sent
    LoginId,
    LoginPassword,
    SignupId,
    SignupPassword,
    SignupConfirm,
    Checking,      // the password being hashed or checked; input held
    Menu,
    InModule,
    Pager,         // a long text (mail, who is online) shown a screen at a time
    PageWho,
    PageText,
    Settings,
    Closing,       // farewell going out; input ignored
    Closed,
  };

  void handle_events();
  void handle_event(const TelnetEvent& event);
  void handle_line(const std::string& line);
  void finish_detection(bool ansi, bool utf8);
  void send_cursor_request();
  void close_now();

  void show_welcome();
  void ask(std::string_view prompt, EchoMode echo = EchoMode::On);
  void send(std::string_view cp437);
  Screen screen() const { return Screen(ansi_); }

  void on_login_id(const std::string& line);
  void on_login_password(const std::string& line);
  void on_signup_id(const std::string& line);
  void on_signup_password(const std::string& line);
  void on_signup_confirm(const std::string& line);
  void start_check(bool signing_up, PasswordWorker::Ticket ticket);
  void login_checked(bool good);
  void signup_hashed(const PasswordWorker::Result& result);
  void failed_try(std::string_view why);
  void wrong_login();
  void log_in(const std::string& user_id);

  void show_menu(std::string_view notice = {});
  void on_menu(const std::string& line);
  void enter_module();
  void on_module_line(const std::string& line);
  void start_mail();
  void show_who();
  void start_pager(std::vector<std::string> lines);
  void show_pager_page();
  void on_pager(const std::string& line);
  void on_page_who(const std::string& line);
  void on_page_text(const std::string& line);
  void show_settings();
  void on_settings(const std::string& line);
  void store_terminal_settings();

  // A Runtime call that threw: logged, and the caller is hung up.
  void runtime_failed(const char* what, const std::exception& e);

  Server& server_;
  int line_;
  UniqueFd socket_;
  std::string peer_;
  TelnetCodec codec_;
  State state_ = State::Negotiating;
  std::chrono::steady_clock::time_point state_since_;
  std::chrono::steady_clock::time_point last_activity_;
  std::chrono::steady_clock::time_point close_by_;

  // Terminal: detected, then as the caller sets it.
  bool ansi_ = false;
  bool graphics_ = false;
  int first_report_row_ = 0, first_report_column_ = 0;

  std::string user_id_;        // logged in as (the account's own case)
  std::string pending_id_;     // user-id being logged in or signed up
  std::string pending_password_;  // sign-up: first entry, until confirmed
  int failed_tries_ = 0;
  PasswordWorker::Ticket ticket_ = 0;  // of the result awaited in Checking
  bool signing_up_ = false;            // what the result is for
  std::string prompt_;         // last prompt, shown again after a page
  std::string page_to_;        // user-id being paged
  std::vector<std::string> pager_lines_;  // code page 437, each within 78 columns
  size_t pager_pos_ = 0;
};

}  // namespace server
