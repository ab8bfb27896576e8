// month_chart.h - the standings page's picture of the month: the jackpot
// at each day's end as a line, and the games charged for each day as bars,
// drawn as inline SVG by the server (no script, nothing from elsewhere).
#pragma once

#include "host/runtime.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// One day of the month so far.
struct ChartDay {
  int day = 0;           // 1 to 31
  uint64_t jackpot = 0;  // credits at the day's end (today: now)
  uint64_t games = 0;    // games charged for that day
};

// Days 1 to today of the month, from the jackpot now and the ledger's
// charges of the month by day (days of other months are passed over). The
// jackpot grows by what each game is charged, so a day's end is the
// jackpot now less what the days after it were charged (never below 0).
std::vector<ChartDay> month_days(uint32_t jackpot_now, int today, const std::vector<host::LedgerDay>& charges);

// The chart of the days as one <svg> element: a title and description for
// screen readers (aria-labelledby), the jackpot's line above the games'
// bars, each with its axis labelled (credits, games, the days of month
// 1 to days_in_month). month names the month in the title.
std::string month_chart_svg(const std::vector<ChartDay>& days, int days_in_month, std::string_view month);

}  // namespace web
