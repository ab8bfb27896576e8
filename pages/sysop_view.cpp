// sysop_view.cpp - the sysop view's forms, cookies, sessions and pages.
#include "pages/sysop_view.h"

#include "pages/public_pages.h"

#include "base/lines.h"

#include <sodium.h>

#include <cstdio>
#include <stdexcept>

namespace web {

namespace {

// Sets the strength of both the session id and the form token. Each is written as two hex digits
// per byte, so a change here changes their length of 64.
constexpr size_t SECRET_BYTES = 32;

// Relies on sodium_init having run, which the SysopSessions constructor sees to before open can
// call this. Hex digits need no quoting in a cookie or an HTML attribute.
std::string random_hex() {
  unsigned char bytes[SECRET_BYTES];
  randombytes_buf(bytes, sizeof bytes);
  // One char more than the digits, for the NUL that sodium_bin2hex writes and the return to
  // std::string depends on.
  char hex[SECRET_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, bytes, sizeof bytes);
  return hex;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one name or value, already cut out of the body: "a%2Bb+c" gives "a+b c". Unlike a path
// segment, it may hold a slash or a NUL, so callers can't assume either is absent.
std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The result is a view into the caller's text and lives no longer than that does.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Shared by the cookie that opens a session and the one that takes it back. A browser replaces a
// cookie only when name and path agree, so with differing paths a logout would leave the old
// cookie in place.
std::string cookie_attributes(bool secure) {
  return std::string("; Path=/sysop; HttpOnly; SameSite=Strict") + (secure ? "; Secure" : "");
}

// Stops inside the open head element; page adds the title and closes it.
const char* const PAGE_HEAD =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"robots\" content=\"noindex\">\n";

// Escapes the title but takes body as finished markup, so each builder below must escape the text
// it puts in.
std::string page(std::string_view title, std::string_view body) {
  std::string out = PAGE_HEAD;
  out += "<title>";
  out += html_escape(title);
  out +=
      "</title>\n<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n"
      "<link rel=\"stylesheet\" href=\"/public.css\">\n</head>\n<body>\n<main>\n";
  out += body;
  out += "</main>\n</body>\n</html>\n";
  return out;
}

// A form POSTed to /sysop/ACTION with the session's token.
std::string form_start(std::string_view action, const SysopSession& session) {
  // Leaves the form open: the caller adds its fields and the closing tag. The action is not
  // escaped, so pass only plain fixed words.
  return "<form method=\"post\" action=\"/sysop/" + std::string(action) +
         "\">\n<input type=\"hidden\" name=\"csrf\" value=\"" + html_escape(session.csrf) + "\">\n";
}

// Takes seconds but writes milliseconds: 0.0123 gives "12.3 ms".
std::string seconds_text(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000);
  return text;
}

// 3725 seconds give 1:02:05. Hours are not folded into days, so 90000 gives 25:00:00.
std::string duration_text(long long seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
  return text;
}

}  // namespace

// Splits on '&' and '=' before decoding, so an escaped %26 or %3D stays inside its value. One
// broken escape voids the whole body; no partial set of fields is returned.
std::optional<std::map<std::string, std::string>> parse_form(std::string_view body) {
  std::map<std::string, std::string> fields;
  while (!body.empty()) {
    const size_t end = body.find('&');
    std::string_view pair = body.substr(0, end);
    body = end == std::string_view::npos ? std::string_view() : body.substr(end + 1);
    // Doubled or trailing '&' signs leave empty pairs, which are no fields.
    if (pair.empty()) continue;
    const size_t equals = pair.find('=');
    std::optional<std::string> name = form_decode(pair.substr(0, equals));
    // A name without '=' gets an empty value. Only the first '=' divides, so "a=b=c" gives a the
    // value "b=c".
    std::optional<std::string> value =
        form_decode(equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    // emplace leaves a name already present alone, which is what makes the first value win.
    fields.emplace(std::move(*name), std::move(*value));
  }
  return fields;
}

// The first cookie of the name wins, and its value is returned without any %-decoding. The name
// must match exactly, case included.
std::optional<std::string> cookie_value(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    const size_t end = header.find(';');
    std::string_view pair = trim_blanks(header.substr(0, end));
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    const size_t equals = pair.find('=');
    if (equals == std::string_view::npos || trim_blanks(pair.substr(0, equals)) != name) continue;
    std::string_view value = trim_blanks(pair.substr(equals + 1));
    // The size test keeps a lone quote from counting as both ends, where size() - 2 would wrap
    // round.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

// Must succeed before any random bytes are drawn. sodium_init returns 1 when the library is
// already running, so only a negative result is a failure and a second object can be made.
SysopSessions::SysopSessions(std::chrono::seconds idle, std::chrono::seconds longest) : idle_(idle), longest_(longest) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not start");
}

// The reference points into the map, whose nodes stay put as others come and go. It holds until
// that session is erased: by close, by find once expired, or by a later open.
SysopSession& SysopSessions::open(const std::string& user_id, Clock::time_point now) {
  // Expired sessions go first; beyond the most, the least recently used.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = live(it->second, now) ? std::next(it) : sessions_.erase(it);
  }
  // One removal is enough, since each call adds one session: 32 live ones drop to 31 and the new
  // one makes 32 again. The holder of the removed one has to log in anew.
  if (sessions_.size() >= MAX_SESSIONS) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    sessions_.erase(oldest);
  }
  SysopSession session;
  session.id = random_hex();
  session.csrf = random_hex();
  session.user_id = user_id;
  session.opened = session.last_used = now;
  // The key is a copy of its own, so moving the session into the map can't disturb it.
  const std::string id = session.id;
  return sessions_.emplace(id, std::move(session)).first->second;
}

// Both limits are strict: with the defaults a session idle for exactly 30 minutes is over.
// Requests renew last_used but not opened, so even a busy session ends after 8 hours.
bool SysopSessions::live(const SysopSession& session, Clock::time_point now) const {
  return now - session.last_used < idle_ && now - session.opened < longest_;
}

// Expired sessions are dropped only when their own cookie comes back or when open sweeps, so
// size() may still count some.
SysopSession* SysopSessions::find(std::string_view cookie_header, Clock::time_point now) {
  std::optional<std::string> id = cookie_value(cookie_header, SYSOP_COOKIE);
  if (!id) return nullptr;
  auto it = sessions_.find(*id);
  if (it == sessions_.end()) return nullptr;
  if (!live(it->second, now)) {
    sessions_.erase(it);
    return nullptr;
  }
  // Only after the live test, which would otherwise measure an idle time of zero.
  it->second.last_used = now;
  return &it->second;
}

// A pointer or reference from find or open is dead after this, so take what is still needed from
// it first. An id no longer in the map does nothing.
void SysopSessions::close(const SysopSession& session) { sessions_.erase(session.id); }

// Max-Age is the longest life in seconds, 28800 by default. The idle limit is kept on the server
// alone, so a browser may go on sending a cookie that find turns down.
std::string SysopSessions::cookie(const SysopSession& session, bool secure) const {
  return std::string(SYSOP_COOKIE) + "=" + session.id + "; Max-Age=" + std::to_string(longest_.count()) +
         cookie_attributes(secure);
}

std::string SysopSessions::expired_cookie(bool secure) {
  return std::string(SYSOP_COOKIE) + "=; Max-Age=0" + cookie_attributes(secure);
}

bool token_matches(const SysopSession& session, std::string_view token) {
  // The length is no secret (always 64); the bytes are compared in
  // constant time.
  if (token.size() != session.csrf.size() || token.empty()) return false;
  // sodium_memcmp reads the same number of bytes from both sides, so it depends on the length
  // check above. It gives 0 for equal bytes and does not order them.
  return sodium_memcmp(token.data(), session.csrf.data(), token.size()) == 0;
}

// Carries no csrf field, as there is no session yet to take a token from.
std::string sysop_login_page(std::string_view notice) {
  std::string body = "<h1>Tarnvale sysop</h1>\n";
  if (!notice.empty()) body += "<p role=\"alert\">" + html_escape(notice) + "</p>\n";
  body +=
      "<form method=\"post\" action=\"/sysop/login\">\n"
      "<p><label>User-id <input name=\"user\" autocomplete=\"username\" required maxlength=\"29\"></label></p>\n"
      "<p><label>Password <input name=\"password\" type=\"password\" autocomplete=\"current-password\" "
      "required></label></p>\n"
      "<p><button type=\"submit\">Log in</button></p>\n</form>\n";
  return page("Tarnvale sysop: log in", body);
}

// Needs no session, so it also serves a request whose session is gone.
std::string sysop_refusal_page(std::string_view text) {
  return page("Tarnvale sysop", "<h1>Tarnvale sysop</h1>\n<p role=\"alert\">" + html_escape(text) +
                                    "</p>\n<p><a href=\"/sysop\">Back to the sysop view</a></p>\n");
}

// The session is const, so showing its notice does not clear it; the caller has to do that for it
// to appear once.
std::string sysop_view_page(const SysopFigures& figures, const SysopSession& session) {
  std::string body = "<h1>Tarnvale sysop</h1>\n<p>Logged in as " + html_escape(figures.user_id) + ".</p>\n";
  body += form_start("logout", session) + "<p><button type=\"submit\">Log out</button></p>\n</form>\n";
  if (!session.notice.empty()) body += "<p role=\"status\">" + html_escape(session.notice) + "</p>\n";

  body += "<h2>On line</h2>\n<pre id=\"who\">";
  for (const std::string& row : figures.who) body += html_escape(row) + "\n";
  body += "</pre>\n";

  body += "<h2>Figures</h2>\n<table id=\"figures\">\n";
  body += "<tr><th>Games today</th><td class=\"number\">" + std::to_string(figures.games_today) + "</td></tr>\n";
  // An empty optional is not a jackpot of 0, which shows as "0 credits".
  body += "<tr><th>Jackpot</th><td class=\"number\">" +
          (figures.jackpot ? std::to_string(*figures.jackpot) + " credits" : std::string("unknown")) + "</td></tr>\n";
  body += "<tr><th>Flushes</th><td class=\"number\">" + std::to_string(figures.flushes) + "</td></tr>\n";
  body += "<tr><th>Commit time (last flush)</th><td class=\"number\">" +
          (figures.last_flush_seconds ? seconds_text(*figures.last_flush_seconds) : std::string("-")) + "</td></tr>\n";
  body += "<tr><th>Commit time (mean flush)</th><td class=\"number\">" +
          (figures.mean_flush_seconds ? seconds_text(*figures.mean_flush_seconds) : std::string("-")) + "</td></tr>\n";
  body += "</table>\n";

  // The browser counts maxlength in UTF-16 units, not in bytes.
  body += "<h2>Broadcast</h2>\n" + form_start("broadcast", session) +
          "<p><label>Notice <input name=\"text\" required maxlength=\"" + std::to_string(figures.max_broadcast) +
          "\"></label> <button type=\"submit\">Send to every caller</button></p>\n</form>\n";

  body += "<h2>Disconnect</h2>\n";
  if (figures.lines.empty()) {
    body += "<p>Nobody is logged in.</p>\n";
  } else {
    body += form_start("disconnect", session) + "<p><label>Call <select name=\"line\">\n";
    for (const SysopFigures::Line& line : figures.lines) {
      // The value sent back is the line number as the server holds it; shown_line is applied to
      // the label alone.
      body += "<option value=\"" + std::to_string(line.line) + "\">Line " +
              std::to_string(base::shown_line(line.line)) + ": " + html_escape(line.user_id) + "</option>\n";
    }
    body += "</select></label> <button type=\"submit\">End the call</button></p>\n</form>\n";
  }

  body += "<h2>Last calls</h2>\n";
  if (figures.last_calls.empty()) {
    body += "<p>No call has ended since the server started.</p>\n";
  } else {
    body +=
        "<table id=\"last-calls\">\n<tr><th>Ended</th><th>Line</th><th>User-id</th><th>By</th><th>Address</th>"
        "<th class=\"number\">Time on</th><th>Ended by</th></tr>\n";
    for (const LastCall& call : figures.last_calls) {
      // Lines go through shown_line as in the disconnect form, so one line carries the same number
      // in both places.
      body += "<tr><td>" + html_escape(call.ended) + "</td><td>" + std::to_string(base::shown_line(call.line)) +
              "</td><td>" + (call.user_id.empty() ? std::string("-") : html_escape(call.user_id)) + "</td><td>" +
              html_escape(call.way) + "</td><td>" + html_escape(call.address) + "</td><td class=\"number\">" +
              duration_text(call.seconds) + "</td><td>" + html_escape(call.why) + "</td></tr>\n";
    }
    body += "</table>\n";
  }
  return page("Tarnvale sysop", body);
}

}  // namespace web
