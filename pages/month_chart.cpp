// month_chart.cpp - the month's days from the ledger, and their SVG.
#include "pages/month_chart.h"

#include "pages/public_pages.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

namespace web {

namespace {

// The drawing's own units; the page scales it to its width.
constexpr int WIDTH = 640;
constexpr int HEIGHT = 380;
constexpr int LEFT = 78;  // room for the value labels
constexpr int RIGHT = 12;
constexpr int JACKPOT_TOP = 40, JACKPOT_BOTTOM = 170;
constexpr int GAMES_TOP = 215, GAMES_BOTTOM = 320;
constexpr int PLOT_WIDTH = WIDTH - LEFT - RIGHT;

// The smallest of 1, 2, 5 times a power of ten at or above value (1 for 0):
// the top of an axis.
uint64_t axis_top(uint64_t value) {
  uint64_t power = 1;
  for (;;) {
    for (uint64_t step : {1u, 2u, 5u})
      if (step * power >= value) return step * power;
    if (power > UINT64_MAX / 100) return value;
    power *= 10;
  }
}

std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", value);
  return text;
}

// The x of the middle of day d.
double day_x(int day, int days_in_month) {
  return LEFT + (day - 0.5) * PLOT_WIDTH / static_cast<double>(days_in_month);
}

double value_y(uint64_t value, uint64_t top, int panel_top, int panel_bottom) {
  return panel_bottom - static_cast<double>(value) / static_cast<double>(top) * (panel_bottom - panel_top);
}

std::string text_at(double x, double y, std::string_view anchor, std::string_view text, std::string_view extra = {}) {
  std::string out = "<text x=\"" + number(x) + "\" y=\"" + number(y) + "\" text-anchor=\"" + std::string(anchor) +
                    "\"" + std::string(extra) + ">" + html_escape(text) + "</text>\n";
  return out;
}

std::string line(double x1, double y1, double x2, double y2) {
  return "<line x1=\"" + number(x1) + "\" y1=\"" + number(y1) + "\" x2=\"" + number(x2) + "\" y2=\"" + number(y2) +
         "\"/>\n";
}

// A panel's axes: the value axis from 0 to top with its title, and the
// day axis with days 1, 5, 10, ... and the last.
std::string axes(uint64_t top, int panel_top, int panel_bottom, std::string_view title, int days_in_month) {
  std::string out = "<g class=\"axis\" stroke=\"#aaa\" stroke-width=\"1\">\n";
  out += line(LEFT, panel_top, LEFT, panel_bottom);
  out += line(LEFT, panel_bottom, WIDTH - RIGHT, panel_bottom);
  out += line(LEFT - 4, panel_top, LEFT, panel_top);
  out += "</g>\n<g class=\"labels\" fill=\"#aaa\" font-size=\"12\">\n";
  out += text_at(LEFT - 6, panel_top + 4, "end", std::to_string(top));
  out += text_at(LEFT - 6, panel_bottom + 4, "end", "0");
  out += text_at(LEFT, panel_top - 10, "start", title, " class=\"axis-title\" fill=\"#ffff55\"");
  // Day 1, every fifth and the last, none crowding the last.
  for (int day = 1; day <= days_in_month; ++day) {
    const bool labelled = day == 1 || day == days_in_month || (day % 5 == 0 && days_in_month - day >= 3);
    if (labelled) out += text_at(day_x(day, days_in_month), panel_bottom + 16, "middle", std::to_string(day));
  }
  out += "</g>\n";
  return out;
}

}  // namespace

std::vector<ChartDay> month_days(uint32_t jackpot_now, int today, const std::vector<host::LedgerDay>& charges) {
  today = std::clamp(today, 0, 31);
  std::vector<ChartDay> days(static_cast<size_t>(today));
  std::vector<int64_t> credits(static_cast<size_t>(today), 0);
  for (int d = 0; d < today; ++d) days[static_cast<size_t>(d)].day = d + 1;
  for (const host::LedgerDay& charged : charges) {
    // "YYYY-MM-DD": the day of the month is its last two digits.
    if (charged.day.size() != 10) continue;
    int day = 0;
    const char* from = charged.day.data() + 8;
    auto [end, error] = std::from_chars(from, from + 2, day);
    if (error != std::errc() || end != from + 2 || day < 1 || day > today) continue;
    days[static_cast<size_t>(day - 1)].games += static_cast<uint64_t>(std::max<int64_t>(0, charged.charges));
    credits[static_cast<size_t>(day - 1)] += charged.credits;
  }
  int64_t jackpot = jackpot_now;
  for (int d = today - 1; d >= 0; --d) {
    days[static_cast<size_t>(d)].jackpot = static_cast<uint64_t>(std::max<int64_t>(0, jackpot));
    jackpot -= credits[static_cast<size_t>(d)];
  }
  return days;
}

std::string month_chart_svg(const std::vector<ChartDay>& days, int days_in_month, std::string_view month) {
  days_in_month = std::clamp(days_in_month, 1, 31);
  uint64_t most_jackpot = 0, most_games = 0, games = 0;
  for (const ChartDay& day : days) {
    most_jackpot = std::max(most_jackpot, day.jackpot);
    most_games = std::max(most_games, day.games);
    games += day.games;
  }
  const uint64_t jackpot_top = axis_top(most_jackpot);
  const uint64_t games_top = axis_top(most_games);
  const std::string title = "Jackpot and games in " + std::string(month);
  std::string description;
  if (days.empty()) {
    description = "No days of the month yet.";
  } else {
    description = "The jackpot went from " + std::to_string(days.front().jackpot) + " credits at the end of day " +
                  std::to_string(days.front().day) + " to " + std::to_string(days.back().jackpot) + " credits on day " +
                  std::to_string(days.back().day) + "; " + std::to_string(games) +
                  (games == 1 ? " game was" : " games were") + " charged for, at most " + std::to_string(most_games) +
                  " on one day.";
  }

  std::string out = "<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"chart\" viewBox=\"0 0 " + std::to_string(WIDTH) +
                    " " + std::to_string(HEIGHT) +
                    "\" role=\"img\" aria-labelledby=\"chart-title chart-description\">\n";
  out += "<title id=\"chart-title\">" + html_escape(title) + "</title>\n";
  out += "<desc id=\"chart-description\">" + html_escape(description) + "</desc>\n";
  out += axes(jackpot_top, JACKPOT_TOP, JACKPOT_BOTTOM, "Jackpot (credits) at each day's end", days_in_month);
  out += axes(games_top, GAMES_TOP, GAMES_BOTTOM, "Games charged for, per day", days_in_month);
  out += text_at(LEFT + PLOT_WIDTH / 2.0, HEIGHT - 12, "middle", "Day of " + std::string(month),
                 " class=\"axis-title\" fill=\"#ffff55\" font-size=\"12\"");

  if (!days.empty()) {
    out += "<polyline class=\"jackpot\" fill=\"none\" stroke=\"#55ffff\" stroke-width=\"2\" points=\"";
    for (size_t i = 0; i < days.size(); ++i) {
      if (i) out += ' ';
      out += number(day_x(days[i].day, days_in_month)) + "," +
             number(value_y(days[i].jackpot, jackpot_top, JACKPOT_TOP, JACKPOT_BOTTOM));
    }
    out += "\"/>\n";
  }
  out += "<g class=\"games\" fill=\"#55ff55\">\n";
  const double bar = PLOT_WIDTH / static_cast<double>(days_in_month) * 0.7;
  for (const ChartDay& day : days) {
    if (day.games == 0) continue;
    const double top = value_y(day.games, games_top, GAMES_TOP, GAMES_BOTTOM);
    out += "<rect x=\"" + number(day_x(day.day, days_in_month) - bar / 2) + "\" y=\"" + number(top) + "\" width=\"" +
           number(bar) + "\" height=\"" + number(GAMES_BOTTOM - top) + "\"><title>Day " + std::to_string(day.day) +
           ": " + std::to_string(day.games) + (day.games == 1 ? " game" : " games") + "</title></rect>\n";
  }
  out += "</g>\n</svg>\n";
  return out;
}

}  // namespace web
