// sysop_view.h - the sysop's live view on the web port: its pages (the
// login form and the view), its forms and its sessions. The server reads
// the figures and runs the actions; this file writes the HTML and keeps
// the sessions, with no script in the pages.
//
// A session is opened by a login of an operator's account (checked by the
// server as every login is). Its cookie carries a random id (32 bytes of
// libsodium's generator) and is HttpOnly, SameSite=Strict, scoped to
// /sysop, and Secure when the browser came over TLS; each session has a
// random token of its own that every form carries, compared in constant
// time. A session ends when its holder logs out, after IDLE without a
// request, and at the latest LONGEST after its login. The loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// The fields of an application/x-www-form-urlencoded body ('+' a blank,
// %XX a byte); a name given twice keeps its first value. nullopt: a broken
// %-escape.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view body);

// The value of the cookie of that name in a Cookie header; nullopt: none.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name);

inline constexpr std::string_view SYSOP_COOKIE = "tarnvale_sysop";

struct SysopSession {
  std::string id;    // the cookie's value: 64 hex digits
  std::string csrf;  // the forms' token: 64 hex digits
  std::string user_id;
  std::chrono::steady_clock::time_point opened, last_used;
  std::string notice;  // what the last action did, shown once
};

class SysopSessions {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes IDLE{30};
  static constexpr std::chrono::hours LONGEST{8};
  static constexpr size_t MAX_SESSIONS = 32;  // the oldest goes for a new one beyond

  SysopSessions(std::chrono::seconds idle = IDLE, std::chrono::seconds longest = LONGEST);

  SysopSession& open(const std::string& user_id, Clock::time_point now);
  // The live session the Cookie header names (its idle time starts again);
  // null when there is none or it has expired (then it is gone).
  SysopSession* find(std::string_view cookie_header, Clock::time_point now);
  void close(const SysopSession& session);
  size_t size() const { return sessions_.size(); }

  // The Set-Cookie values that give the session's cookie and take it back.
  std::string cookie(const SysopSession& session, bool secure) const;
  static std::string expired_cookie(bool secure);

 private:
  bool live(const SysopSession& session, Clock::time_point now) const;
  std::chrono::seconds idle_, longest_;
  std::map<std::string, SysopSession> sessions_;  // by id
};

// Whether a form's token is the session's, compared in constant time.
bool token_matches(const SysopSession& session, std::string_view token);

// One ended call of the view's last calls.
struct LastCall {
  int line = 0;         // as the who table counts lines
  std::string user_id;  // "" when nobody logged in; UTF-8
  std::string way;      // "telnet", "ssh", "web", ...
  std::string address;
  std::string ended;  // the host's local time, "YYYY-MM-DD HH:MM:SS"
  long long seconds = 0;
  std::string why;  // how it ended, as the log says it
};

// What the view shows.
struct SysopFigures {
  std::string user_id;           // the operator logged in (UTF-8)
  std::vector<std::string> who;  // the who table's rows, its heading first (UTF-8)
  struct Line {
    int line = 0;
    std::string user_id;
  };
  std::vector<Line> lines;           // logged-in callers, for the disconnect form
  std::vector<LastCall> last_calls;  // newest first
  uint64_t games_today = 0;
  std::optional<uint64_t> jackpot;  // nullopt: the module has not said
  uint64_t flushes = 0;
  std::optional<double> last_flush_seconds, mean_flush_seconds;
  size_t max_broadcast = 0;
};

// The pages, whole HTML documents on the host's public.css. The login
// form: notice (may be empty) above it.
std::string sysop_login_page(std::string_view notice);
std::string sysop_view_page(const SysopFigures& figures, const SysopSession& session);
// A refusal's page (a form without its token, ...).
std::string sysop_refusal_page(std::string_view text);

}  // namespace web
