// serve_tools.cpp - the sysop's tools on a running server: notices through
// the page path, broadcasts, ending a call, deleting the account of a
// caller on line, and the control socket's requests that use them.
#include "server/serve.h"

#include "base/lines.h"
#include "base/log.h"
#include "base/numbers.h"
#include "host/runtime.h"
#include "text/caller_text.h"
#include "text/shown_text.h"

#include <algorithm>

namespace server {

namespace {

constexpr const char* DISCONNECT_NOTICE = "The sysop has ended your call.\n";
constexpr const char* DELETED_NOTICE = "Your account has been closed by the sysop. Goodbye.\n";

// Whole seconds from `from` to `to` of the loop's clock, 0 at least.
long long seconds_between(base::EventLoop::TimePoint from, base::EventLoop::TimePoint to) {
  return std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(to - from).count());
}

}  // namespace

bool Server::deliver_notice(int line, const std::string& text, int from_line) {
  callers::Caller* recipient = caller_on(line);
  if (recipient == nullptr || !recipient->logged_in() || recipient->ended() || !runtime_.connected(line)) return false;
  // In the module the text goes to its message area (or its own delivery);
  // at the host it is a line of its own, and the prompt is shown again.
  runtime_.deliver(from_line, line, text);
  return true;
}

size_t Server::broadcast(const std::string& text, int from_line) {
  size_t reached = 0;
  for (auto& c : lines_) {
    if (!c || !c->logged_in()) continue;
    try {
      // The sysop's or an operator's text, made safe for each recipient.
      if (deliver_notice(c->line(), text::text_for_other_caller(text, c->charset()), from_line)) ++reached;
    } catch (const std::exception& e) {
      base::log_line(c->line(), c->peer().text(), std::string("notice failed: ") + e.what());
    }
  }
  return reached;
}

bool Server::disconnect(int line) {
  callers::Caller* caller = caller_on(line);
  if (caller == nullptr || caller->ended()) return false;
  std::string who = caller->logged_in() ? caller->user_id() : "-";
  note_line_users();
  caller->hang_up(callers::CallEnd::Sysop, DISCONNECT_NOTICE);
  runtime_.write_audit("Sysop: call ended", "line " + std::to_string(base::shown_line(line)) + ", " + who);
  return true;
}

Server::DeleteResult Server::delete_account(const std::string& user_id, int* ended_line) {
  std::optional<host::Account> account = runtime_.find_account(user_id);
  if (!account) return DeleteResult::NoAccount;
  // The call ends first: the module's hang-up routine saves a game on the
  // board, and the account-deletion routine then removes that record.
  int line = line_of(account->user_id);
  note_line_users();
  if (line >= 0) caller_on(line)->hang_up(callers::CallEnd::Sysop, DELETED_NOTICE);
  if (ended_line) *ended_line = line;
  if (!runtime_.delete_account(account->user_id)) return DeleteResult::Failed;
  runtime_.write_audit("Sysop: account deleted", account->user_id);
  base::log("account " + account->user_id + " deleted by the sysop");
  return DeleteResult::Deleted;
}

ControlReply Server::control(std::string_view verb, std::string_view argument) {
  ControlReply reply;
  reply.ok = true;
  if (verb == "who") {
    const base::EventLoop::TimePoint now = loop_.now();
    for (auto& c : lines_) {
      if (!c || c->ended()) continue;
      reply.lines.push_back(std::to_string(base::shown_line(c->line())) + "\t" + (c->logged_in() ? c->user_id() : "-") +
                            "\t" + c->activity() + "\t" + c->way_in() + "\t" + c->peer().text() + "\t" +
                            std::to_string(seconds_between(c->call_start(), now)) + "\t" +
                            std::to_string(seconds_between(c->last_activity(), now)));
    }
  } else if (verb == "broadcast") {
    std::string text = text::trim_blanks(text::text_for_others(argument));
    if (text.empty()) return {false, {}, "nothing to send"};
    const size_t reached = broadcast("Notice from the sysop: " + text);
    runtime_.write_audit("Sysop: notice sent", text + " (" + std::to_string(reached) + " reached)");
    reply.lines.push_back(std::to_string(reached));
  } else if (verb == "disconnect") {
    std::optional<int64_t> line = base::parse_whole_number(argument, 1, MAX_LINES);
    if (!line) return {false, {}, "not a line number: " + text::text_for_others(argument)};
    if (*line > config_.lines)
      return {false, {}, "no line " + std::to_string(*line) + " (lines 1-" + std::to_string(config_.lines) + ")"};
    if (!disconnect(base::line_index(*line))) return {false, {}, "nobody is on line " + std::to_string(*line)};
  } else if (verb == "shutdown") {
    std::optional<int64_t> minutes = base::parse_whole_number(argument, 0, MAX_MINUTES);
    if (!minutes) return {false, {}, "not a number of minutes: " + text::text_for_others(argument)};
    shutdown_in(std::chrono::minutes(*minutes));
  } else if (verb == "operator") {
    // "operator yes USER-ID" or "operator no USER-ID"
    const bool yes = argument.rfind("yes ", 0) == 0;
    if (!yes && argument.rfind("no ", 0) != 0) return {false, {}, "operator: yes or no, then a user-id"};
    const std::string id(argument.substr(yes ? 4 : 3));
    std::optional<host::Account> account = runtime_.find_account(id);
    if (!account) return {false, {}, "no account \"" + text::text_for_others(id) + "\""};
    if (!runtime_.set_operator(account->user_id, yes)) return {false, {}, "the operator flag could not be changed"};
    runtime_.write_audit("Sysop: operator", account->user_id + (yes ? " yes" : " no"));
  } else if (verb == "delete") {
    int line = -1;
    std::optional<host::Account> account = runtime_.find_account(std::string(argument));
    switch (delete_account(std::string(argument), &line)) {
      case DeleteResult::NoAccount: return {false, {}, "no account \"" + text::text_for_others(argument) + "\""};
      case DeleteResult::Failed: return {false, {}, "the account could not be deleted"};
      case DeleteResult::Deleted: break;
    }
    reply.lines.push_back(account ? account->user_id : std::string(argument));
    if (line >= 0) reply.lines.push_back(std::to_string(base::shown_line(line)));
  } else {
    return {false, {}, "unknown request"};
  }
  // What the sysop is told was done is on the disk first (the group
  // commit's flush, now, for this rare request).
  runtime_.flush_and_release();
  return reply;
}

}  // namespace server
