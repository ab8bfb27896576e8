// server_tools.cpp - the sysop's commands that need the running server of
// the data directory (its control socket): tarnvale who, broadcast,
// disconnect and shutdown. Line numbers are people's, from 1, on the
// command line, in the answers and in the control socket's requests.
#include "base/numbers.h"
#include "server/control.h"
#include "server/settings.h"
#include "sysop/commands.h"
#include "sysop/common.h"
#include "text/common.h"
#include "text/cp437.h"
#include "text/shown_text.h"
#include "text/utf8.h"

#include <cstdio>

using sysop::BadArgument;
using sysop::Refusal;

namespace {

// Seconds as H:MM:SS; a text that is no number is shown as "?".
std::string duration_text(const std::string& seconds_text) {
  std::optional<int64_t> seconds = base::parse_whole_number(seconds_text, 0, INT64_MAX);
  if (!seconds) return "?";
  char text[32];
  std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(*seconds / 3600),
                static_cast<long long>(*seconds / 60 % 60), static_cast<long long>(*seconds % 60));
  return text;
}

}  // namespace

int run_who(const std::string& data_dir) {
  return sysop::run([&] {
    sysop::require_data_dir(data_dir);
    std::optional<server::ControlReply> reply = sysop::ask_server(data_dir, "who");
    if (!reply) {
      std::printf("No server runs on %s: nobody is on line.\n", data_dir.c_str());
      return 0;
    }
    if (reply->lines.empty()) {
      std::printf("Nobody is on line.\n");
      return 0;
    }
    std::printf("%4s  %-29s  %-24s  %-6s  %-28s  %8s  %8s\n", "LINE", "USER-ID", "DOING", "BY", "ADDRESS", "ON",
                "IDLE");
    for (const std::string& row : reply->lines) {
      // LINE, USER-ID, DOING, WAY IN, ADDRESS, SECONDS ON, SECONDS IDLE
      std::vector<std::string> fields;
      for (size_t at = 0;;) {
        size_t tab = row.find('\t', at);
        fields.push_back(row.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
        if (tab == std::string::npos) break;
        at = tab + 1;
      }
      if (fields.size() < 7) continue;
      std::printf("%4s  %-29s  %-24s  %-6s  %-28s  %8s  %8s\n", fields[0].c_str(),
                  sysop::terminal_text(fields[1]).c_str(), sysop::terminal_text(fields[2]).c_str(),
                  sysop::terminal_text(fields[3]).c_str(), sysop::terminal_text(fields[4]).c_str(),
                  duration_text(fields[5]).c_str(), duration_text(fields[6]).c_str());
    }
    return 0;
  });
}

int run_broadcast(const std::string& data_dir, const std::string& text) {
  return sysop::run([&] {
    // The sysop's terminal speaks UTF-8, callers are sent code page 437.
    server::BroadcastText notice = server::broadcast_text(text);
    if (!notice.problem.empty()) throw BadArgument("TEXT " + notice.problem);
    sysop::require_data_dir(data_dir);
    std::optional<server::ControlReply> reply = sysop::ask_server(data_dir, "broadcast " + notice.cp437);
    if (!reply) throw Refusal("no server runs on " + data_dir);
    std::printf("The notice reached %s callers.\n", reply->lines.empty() ? "0" : reply->lines.front().c_str());
    return 0;
  });
}

int run_disconnect(const std::string& data_dir, const std::string& line_text) {
  return sysop::run([&] {
    // Any line a server can have; the server itself says whether it has it.
    int64_t line = sysop::number_argument("LINE", line_text, 1, server::MAX_LINES);
    sysop::require_data_dir(data_dir);
    if (!sysop::ask_server(data_dir, "disconnect " + std::to_string(line)))
      throw Refusal("no server runs on " + data_dir);
    std::printf("The call on line %lld ended.\n", static_cast<long long>(line));
    return 0;
  });
}

int run_shutdown(const std::string& data_dir, const std::string& minutes_text) {
  return sysop::run([&] {
    int64_t minutes = sysop::number_argument("MINUTES", minutes_text, 0, server::MAX_MINUTES);
    sysop::require_data_dir(data_dir);
    if (!sysop::ask_server(data_dir, "shutdown " + std::to_string(minutes)))
      throw Refusal("no server runs on " + data_dir);
    if (minutes == 0) {
      std::printf("The server stops now.\n");
    } else {
      std::printf("The server stops in %lld minute%s; the callers are told.\n", static_cast<long long>(minutes),
                  minutes == 1 ? "" : "s");
    }
    return 0;
  });
}
