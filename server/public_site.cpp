// public_site.cpp - the standings and player pages of the web port.
#include "server/public_site.h"

#include "host/runtime.h"
#include "pages/month_chart.h"
#include "pages/standings_pages.h"
#include "text/common.h"

#include <chrono>
#include <cstdio>

namespace server {

namespace {

// Turns the Runtime's current figures into two HTML pages, the standings with their chart and one
// player's page. Nothing is kept between requests. Missing standings give nullopt, a missing
// player a finished 404 page.
constexpr const char* HTML = "text/html; charset=utf-8";

}  // namespace

std::optional<web::HostPage> standings_host_page(host::Runtime& runtime) {
  std::optional<StandingsReport> report = runtime.standings_report();
  if (!report) return std::nullopt;
  using namespace std::chrono;
  const year_month_day today{floor<days>(runtime.now())};
  const unsigned month = static_cast<unsigned>(today.month());
  // The month's real last day, leap years included: 29 for February 2024.
  const year_month_day_last last{today.year() / today.month() / std::chrono::last};
  char first[16];
  std::snprintf(first, sizeof first, "%04d-%02u-01", static_cast<int>(today.year()), month);
  // Charges are read from the first of the month, and the day number ends the series at today. On
  // 10 April this passes 10, while the chart below gets 30.
  const std::vector<web::ChartDay> days = web::month_days(
      report->jackpot, static_cast<int>(static_cast<unsigned>(today.day())), runtime.charges_by_day(first));
  const char* name = text::month_name(month);
  const std::string chart = web::month_chart_svg(days, static_cast<int>(static_cast<unsigned>(last.day())), name);
  return web::HostPage{200, HTML, web::standings_page(*report, name, chart), {}};
}

web::HostPage player_host_page(host::Runtime& runtime, const std::string& segment) {
  const web::HostPage missing{404, HTML, web::no_player_page(), {}};
  std::optional<std::string> name = web::decode_path_segment(segment);
  // Only a user-id can be a player's; the account gives its spelling, as
  // the name may come in any case.
  if (!name || !host::user_id_form(*name)) return missing;
  std::optional<host::Account> account = runtime.find_account(*name);
  if (!account) return missing;
  // Looked up by the account's own spelling, not the requested one.
  std::optional<PlayerReport> player = runtime.player_report(account->user_id);
  // Added in 64 bits so that large counts cannot wrap to 0: 4294967295 wins and 1 loss make
  // 4294967296.
  if (!player || uint64_t{player->wins} + player->losses == 0) return missing;
  return web::HostPage{200, HTML, web::player_page(*player), {}};
}

}  // namespace server
