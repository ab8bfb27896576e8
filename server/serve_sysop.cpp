// serve_sysop.cpp - the web port's requests for the host's pages, and the
// sysop's live view among them: its login through the host's one login
// check, its sessions, its figures and its actions, which are the control
// socket's own requests (so they are done, and audited, as the sysop's
// commands are).
#include "server/serve.h"

#include "base/lines.h"
#include "base/log.h"
#include "base/numbers.h"
#include "callers/who.h"
#include "host/runtime.h"
#include "text/caller_text.h"
#include "text/cp437.h"
#include "transports/web/web_server.h"

#include <algorithm>
#include <ctime>

namespace server {

namespace {

// Ended calls the view lists.
constexpr size_t LAST_CALLS = 20;
// Logins of the view waiting for their check at once; beyond, one is asked
// to try again.
constexpr size_t MAX_SYSOP_LOGINS = 16;
constexpr const char* LOGIN_REFUSED = "The login was refused.";

web::HostPage html_page(unsigned status, std::string body) {
  return web::HostPage{status, "text/html; charset=utf-8", std::move(body), {}};
}

// After a form: the view again, by GET (so that reloading it sends nothing).
web::HostPage see_view(std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Location", "/sysop");
  return web::HostPage{303, "text/plain; charset=utf-8", "See /sysop\n", std::move(headers)};
}

// A browser on this machine (or a proxy on it, which says whether its
// own caller came over TLS).
bool from_this_machine(const base::PeerAddress& peer) {
  const std::string host = peer.host();
  return host.rfind("127.", 0) == 0 || host == "::1" || host.rfind("::ffff:127.", 0) == 0;
}

std::string field(const std::map<std::string, std::string>& form, const std::string& name) {
  auto it = form.find(name);
  return it == form.end() ? std::string() : it->second;
}

// "YYYY-MM-DD HH:MM:SS" of the host's clock (local time as seconds).
std::string local_time_text(std::chrono::sys_seconds local) {
  const std::time_t t = local.time_since_epoch().count();
  std::tm fields{};
  gmtime_r(&t, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return text;
}

}  // namespace

void Server::web_request(web::HostRequest request, WebAnswer answer) {
  if (config_.web_sysop && (request.path == "/sysop" || request.path.rfind("/sysop/", 0) == 0))
    return sysop_request(std::move(request), std::move(answer));
  if (request.method == "POST") return answer(std::nullopt);
  answer(host_page(request.path));
}

bool Server::is_operator(const std::string& user_id) const {
  std::optional<host::Account> account = runtime_.find_account(user_id);
  return account && account->is_operator;
}

void Server::sysop_request(web::HostRequest request, WebAnswer answer) {
  web::SysopSession* session = sysop_sessions_.find(request.cookies, loop_.now());
  // An account that is no operator's any more (or is gone) loses its view.
  if (session && !is_operator(session->user_id)) {
    sysop_sessions_.close(*session);
    session = nullptr;
  }
  if (request.method != "POST") {
    if (request.path != "/sysop") return answer(std::nullopt);
    if (!session) return answer(html_page(200, web::sysop_login_page({})));
    std::string page = web::sysop_view_page(sysop_figures(*session), *session);
    session->notice.clear();
    return answer(html_page(200, std::move(page)));
  }

  std::optional<std::map<std::string, std::string>> form = web::parse_form(request.body);
  callers::wipe(request.body);  // a login's password is in it
  if (!form) return answer(html_page(400, web::sysop_refusal_page("The form could not be read.")));
  if (request.path == "/sysop/login") {
    std::string password = field(*form, "password");
    if (auto it = form->find("password"); it != form->end()) callers::wipe(it->second);
    // A password never crosses the network in the clear: from elsewhere
    // only through the TLS proxy.
    if (!request.secure && !from_this_machine(request.peer)) {
      callers::wipe(password);
      base::log(request.peer.text() + ": sysop view: a login over plain HTTP was refused");
      return answer(html_page(403, web::sysop_login_page("Log in through the board's https address.")));
    }
    return sysop_login(request, field(*form, "user"), std::move(password), std::move(answer));
  }
  if (!session || !web::token_matches(*session, field(*form, "csrf"))) {
    base::log(request.peer.text() + ": sysop view: a form without its session's token was refused");
    return answer(html_page(403, web::sysop_refusal_page("This form is not from your session. Please log in again.")));
  }
  const std::string who = session->user_id;
  if (request.path == "/sysop/logout") {
    base::log(request.peer.text() + ": sysop view: " + who + " logged out");
    sysop_sessions_.close(*session);
    return answer(see_view({{"Set-Cookie", web::SysopSessions::expired_cookie(request.secure)}}));
  }
  if (request.path == "/sysop/broadcast") {
    BroadcastText notice = broadcast_text(field(*form, "text"));
    if (!notice.problem.empty()) {
      session->notice = "The notice " + notice.problem + ".";
    } else {
      base::log(request.peer.text() + ": sysop view: " + who + " broadcasts");
      ControlReply reply = control("broadcast", notice.cp437);
      const std::string reached = reply.lines.empty() ? "0" : reply.lines.front();
      session->notice = reply.ok ? "The notice reached " + reached + (reached == "1" ? " caller." : " callers.")
                                 : "Nothing was sent: " + reply.error + ".";
    }
    return answer(see_view());
  }
  if (request.path == "/sysop/disconnect") {
    // The form names the line by the host's own index; people read it
    // from 1, as the request does.
    std::optional<int64_t> line = base::parse_whole_number(field(*form, "line"), 0, MAX_LINES - 1);
    if (!line) {
      session->notice = "That is not a line.";
    } else {
      const std::string shown = std::to_string(base::shown_line(static_cast<int>(*line)));
      base::log(request.peer.text() + ": sysop view: " + who + " ends the call on line " + shown);
      ControlReply reply = control("disconnect", shown);
      session->notice =
          "The call on line " + shown + (reply.ok ? " ended." : " was not ended: nobody is on that line.");
    }
    return answer(see_view());
  }
  answer(std::nullopt);
}

// The login as every password login goes (callers/login_check.h): held
// back by the Gatekeeper after failures, checked by the worker. Only an
// operator's account opens a view; a wrong password and a right one of
// someone else are refused alike.
void Server::sysop_login(const web::HostRequest& request, std::string user, std::string password, WebAnswer answer) {
  if (user.empty() || password.empty() || !host::user_id_form(user)) {
    callers::wipe(password);
    return answer(html_page(403, web::sysop_login_page(LOGIN_REFUSED)));
  }
  if (sysop_logins_.size() >= MAX_SYSOP_LOGINS) {
    callers::wipe(password);
    return answer(html_page(503, web::sysop_login_page("Too many logins at once. Please try again.")));
  }
  const uint64_t id = next_sysop_login_++;
  SysopLogin& login = sysop_logins_[id];
  login.peer = request.peer.text();
  login.secure = request.secure;
  login.answer = std::move(answer);
  login.check = std::make_unique<callers::LoginCheck>(
      *this, request.peer.network(), user,
      [text = login.peer](std::string_view line) { base::log(text + ": sysop view: " + std::string(line)); });
  callers::LoginCheck::Hooks hooks;
  hooks.checking = [this, id](callers::PasswordWorker::Ticket ticket) {
    if (auto it = sysop_logins_.find(id); it != sysop_logins_.end()) it->second.ticket = ticket;
  };
  hooks.failed = [this, id](const std::exception& e) {
    auto it = sysop_logins_.find(id);
    if (it == sysop_logins_.end()) return;
    base::log(it->second.peer + ": sysop view: account look-up failed: " + e.what());
    WebAnswer reply = std::move(it->second.answer);
    sysop_logins_.erase(it);
    reply(html_page(500, web::sysop_login_page("The login could not be checked.")));
  };
  login.check->begin(std::move(password), std::move(hooks));
}

bool Server::sysop_login_checked(callers::PasswordWorker::Ticket ticket, bool good) {
  auto it = std::find_if(sysop_logins_.begin(), sysop_logins_.end(),
                         [&](const auto& login) { return login.second.ticket == ticket; });
  if (it == sysop_logins_.end()) return false;
  SysopLogin login = std::move(it->second);
  sysop_logins_.erase(it);
  login.check->finish(good);
  std::optional<host::Account> account;
  try {
    if (good) account = runtime_.find_account(login.check->user_id());
  } catch (const std::exception& e) {
    base::log(login.peer + ": sysop view: account look-up failed: " + e.what());
  }
  const std::string who = text::text_for_other_caller(login.check->user_id(), text::Charset::cp437);
  if (!account) {
    base::log(login.peer + ": sysop view: wrong password for " + who);
    login.answer(html_page(403, web::sysop_login_page(LOGIN_REFUSED)));
    return true;
  }
  if (!account->is_operator) {
    base::log(login.peer + ": sysop view: " + account->user_id + " is no operator: refused");
    runtime_.write_audit("Sysop view: refused", account->user_id + " from " + login.peer + " (no operator)");
    login.answer(html_page(403, web::sysop_login_page(LOGIN_REFUSED)));
    return true;
  }
  web::SysopSession& session = sysop_sessions_.open(account->user_id, loop_.now());
  base::log(login.peer + ": sysop view: " + account->user_id + " logged in");
  runtime_.write_audit("Sysop view: login", account->user_id + " from " + login.peer);
  login.answer(see_view({{"Set-Cookie", sysop_sessions_.cookie(session, login.secure)}}));
  return true;
}

web::SysopFigures Server::sysop_figures(const web::SysopSession& session) {
  web::SysopFigures figures;
  figures.user_id = text::cp437_to_utf8(session.user_id);
  figures.who = callers::who_table(*this, text::Charset::utf8, "", "Doing");
  for (const callers::OnlineCaller& o : online()) figures.lines.push_back({o.line, text::cp437_to_utf8(o.user_id)});
  figures.last_calls.assign(last_calls_.begin(), last_calls_.end());
  figures.games_today = games_today();
  if (std::optional<uint32_t> jackpot = runtime_.module_counts().jackpot) figures.jackpot = *jackpot;
  figures.flushes = runtime_.flushes();
  observe_flush_times();
  if (flush_times_seen_ > 0) figures.mean_flush_seconds = flush_seconds_sum_ / static_cast<double>(flush_times_seen_);
  figures.last_flush_seconds = last_flush_seconds_;
  figures.max_broadcast = MAX_BROADCAST;
  return figures;
}

void Server::note_call_ended(const callers::Caller& caller) {
  web::LastCall call;
  call.line = caller.line();
  const std::string& seen = line_users_[static_cast<size_t>(caller.line())];
  call.user_id = text::cp437_to_utf8(caller.logged_in() ? caller.user_id() : seen);
  call.way = caller.way_in();
  call.address = caller.peer().text();
  call.ended = local_time_text(runtime_.now());
  call.seconds = std::max<long long>(
      0, std::chrono::duration_cast<std::chrono::seconds>(loop_.now() - caller.call_start()).count());
  if (caller.end()) call.why = callers::call_end_text(*caller.end());
  last_calls_.push_front(std::move(call));
  if (last_calls_.size() > LAST_CALLS) last_calls_.pop_back();
}

void Server::note_line_users() {
  for (const auto& c : lines_) {
    if (c && c->logged_in()) line_users_[static_cast<size_t>(c->line())] = c->user_id();
  }
}

// Games begun today by the module's count: those counted since the host's
// clock turned to today (since the start, on the day the server started).
uint64_t Server::games_today() {
  const std::string day = local_time_text(runtime_.now()).substr(0, 10);
  const uint64_t started = runtime_.module_counts().games_started;
  if (day != games_day_) {
    games_before_today_ = games_day_.empty() ? 0 : started;
    games_day_ = day;
  }
  return started - games_before_today_;
}

}  // namespace server
