// standings_pages_test.cpp - the standings and player pages against the
// module's own screens for the same data file: the places, awards, best
// player and bonus of key T, the wins and losses of key Y, each player's
// place; the names escaped and their paths encoded; the month's chart from
// the ledger's charges.
#include "pages/standings_pages.h"
#include "pages/month_chart.h"
#include "pages/public_pages.h"
#include "server/public_site.h"
#include "testkit/counts.h"
#include "testkit/runtime_fixture.h"
#include "tests/support/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace tv {
namespace {

// A player as the data file holds them.
struct Player {
  const char* user_id;
  uint32_t wins;
  uint32_t losses;
};

PlayerRecord record_of(const Player& p) {
  PlayerRecord r{};
  set_counts(r, p.wins, p.losses);
  std::string(p.user_id).copy(r.user_id, sizeof r.user_id - 1);
  r.auto_play = 1;
  r.last_move_to = {'X', '0'};
  return r;
}

// One place as a page or screen shows it; name empty for a free place.
struct Shown {
  std::string name;
  std::string wins, losses, ratio, award;
  bool operator==(const Shown&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Shown& s) {
  return out << "[" << s.name << " " << s.wins << " " << s.losses << " " << s.ratio << " " << s.award << "]";
}

std::string trimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The T screen's places, best player and bonus, and its minimum of games
// (a caller without ANSI reads it as plain lines).
struct Screen {
  std::vector<Shown> places;
  std::string best, bonus, min_games;
};
Screen read_screen(const std::string& bytes) {
  Screen screen;
  std::istringstream lines(bytes);
  std::string line;
  const std::regex row(R"(^ (.{30}) +(\d+) +(\d+) +(\d+)% +(\d+)$)");
  const std::regex free_row(R"(^ Give it a try, you could be number (\d+) !!$)");
  const std::regex best(R"(Best Player: (.{30})    Current Bonus: (\d+) credits)");
  const std::regex minimum(R"(after a minimum of (\d+) games)");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (std::regex_search(line, m, row)) screen.places.push_back({trimmed(m[1]), m[2], m[3], m[4].str() + "%", m[5]});
    else if (std::regex_search(line, m, free_row)) screen.places.push_back({});
    if (std::regex_search(line, m, best)) screen.best = trimmed(m[1]), screen.bonus = m[2];
    if (line.find("No one is eligible yet!") != std::string::npos) screen.best = "-";
    if (std::regex_search(line, m, minimum)) screen.min_games = m[1];
  }
  return screen;
}

// Text of the page's HTML as a browser shows it.
std::string unescaped(std::string text) {
  for (auto [entity, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}}) {
    for (size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::strlen(entity), c);
  }
  return text;
}

// The same of the /standings page.
Screen read_page(const std::string& html) {
  Screen page;
  const std::regex row(
      R"(<tr><td>(\d+)</td><td><a href="[^"]*">([^<]*)</a></td><td class="number">(\d+)</td><td class="number">(\d+)</td><td class="number">(\d+%)</td><td class="number">(\d+)</td></tr>)");
  const std::regex free_row(R"(<tr><td>(\d+)</td><td colspan="5" class="free">Give it a try)");
  const std::regex best(
      R"(<p class="best"><a href="[^"]*">([^<]*)</a>, \d+% of games won\. Current bonus: <strong>(\d+) credits)");
  const std::regex minimum(R"(after a minimum of (\d+) games)");
  std::smatch m;
  std::istringstream lines(html);
  std::string line;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, row)) page.places.push_back({unescaped(m[2]), m[3], m[4], m[5], m[6]});
    else if (std::regex_search(line, m, free_row)) page.places.push_back({});
    if (std::regex_search(line, m, best)) page.best = unescaped(m[1]), page.bonus = m[2];
    if (line.find("No one is eligible yet!") != std::string::npos) page.best = "-";
    if (std::regex_search(line, m, minimum)) page.min_games = m[1];
  }
  return page;
}

std::string figure(const std::string& html, const std::string& term) {
  std::smatch m;
  std::regex_search(html, m, std::regex("<dt>" + term + "</dt><dd>([^<]*)</dd>"));
  return m.size() > 1 ? m[1].str() : std::string("?");
}

struct Case {
  const char* name;
  std::vector<std::pair<int, const char*>> options;
  std::vector<Player> players;  // inserted in this order
  // The players below the ten places, in the standings' order.
  std::vector<const char*> beyond;
};

// Twelve players with a tie (the later record first, as the key-0 walk
// meets it), an eleventh player who would be best by ratio, a name that
// needs escaping; then a board with a player who only lost and no one
// eligible, and a jackpot of 0.
const std::vector<Case> CASES = {
    {"twelve players",
     {{7, "1000"}, {10, "50"}, {11, "2"}, {12, "3"}, {13, "10"}, {14, "30"}, {15, "7"}, {23, "1"}},
     {{"ANN", 9, 3},
      {"BOB", 9, 3},
      {"CY", 8, 1},
      {"DEE", 7, 0},
      {"ED", 5, 5},
      {"O'Brien & <Co>", 5, 6},
      {"FAY", 4, 0},
      {"GUS", 3, 9},
      {"HAL", 2, 1},
      {"IVY", 2, 2},
      {"JO", 1, 0},
      {"KIM", 1, 0}},
     {"KIM", "JO"}},
    {"only losses, no one eligible", {{7, "0"}, {12, "5"}}, {{"AL", 1, 1}, {"LOSER", 0, 4}, {"NEW", 0, 0}}, {}},
};

TEST(StandingsPages, ShowWhatTheStandingsAndStatisticsScreensShow) {
  for (const Case& c : CASES) {
    SCOPED_TRACE(c.name);
    RuntimeFixture host;
    for (auto [number, value] : c.options) host.set_option(number, value);
    host.start();
    for (const Player& p : c.players) insert_record(host, record_of(p));

    host.login(0, "VIEWER", /*ansi=*/false, /*graphics=*/false);
    host.enter(0);
    const Screen screen = read_screen(host.type(0, "T"));
    host.runtime().hangup(0);
    ASSERT_EQ(screen.places.size(), 10u);

    std::optional<web::HostPage> page = server::standings_host_page(host.runtime());
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200u);
    const Screen shown = read_page(page->body);
    EXPECT_EQ(shown.places, screen.places);
    EXPECT_EQ(shown.best, screen.best);
    EXPECT_EQ(shown.bonus, screen.bonus);
    EXPECT_EQ(shown.min_games, screen.min_games);

    // Every player with a finished game has a page with the Y screen's
    // wins and losses and the place the standings give them.
    std::vector<std::string> order;
    for (const Shown& s : screen.places)
      if (!s.name.empty()) order.push_back(s.name);
    for (const char* name : c.beyond) order.push_back(name);
    for (const Player& p : c.players) {
      SCOPED_TRACE(p.user_id);
      web::HostPage mine = server::player_host_page(host.runtime(), web::player_path(p.user_id).substr(9));
      if (p.wins + p.losses == 0) {
        EXPECT_EQ(mine.status, 404u);
        continue;
      }
      ASSERT_EQ(mine.status, 200u);
      host.login(1, p.user_id, false, false);
      host.enter(1);
      const std::string y = host.type(1, "Y");
      host.runtime().hangup(1);
      std::smatch m;
      ASSERT_TRUE(std::regex_search(y, m, std::regex(R"(Your games this month: (\d+) won, (\d+) lost)"))) << y;
      EXPECT_EQ(figure(mine.body, "Wins"), m[1].str());
      EXPECT_EQ(figure(mine.body, "Losses"), m[2].str());
      auto at = std::find(order.begin(), order.end(), p.user_id);
      if (p.wins > 0) {
        ASSERT_NE(at, order.end());
        EXPECT_EQ(figure(mine.body, "Place"), std::to_string(at - order.begin() + 1));
      } else {
        EXPECT_EQ(at, order.end());
        EXPECT_EQ(figure(mine.body, "Place"), "none yet (a place takes a win)");
      }
      EXPECT_NE(mine.body.find("<h1>" + web::html_escape(p.user_id) + "</h1>"), std::string::npos);
    }
  }
}

TEST(StandingsPages, PlayersOutsideTheBoardGetTheMissingPage) {
  RuntimeFixture host;
  host.start();
  insert_record(host, record_of({"Webber", 2, 1}));
  host.runtime().create_account("NOGAME", 0);
  // Any case of the name finds the player; the page names them as stored.
  web::HostPage found = server::player_host_page(host.runtime(), "wEBBER");
  EXPECT_EQ(found.status, 200u);
  EXPECT_NE(found.body.find("<h1>Webber</h1>"), std::string::npos);
  EXPECT_EQ(figure(found.body, "Ratio"), "66%");
  for (const char* segment : {"NOGAME", "Nobody", "", "Web%", "Web%4", "Web%zzber", "Web/ber", "Web%00ber", "%20Webber",
                              "***", "x%27%3B%20DROP%20TABLE%20accounts%3B--"}) {
    SCOPED_TRACE(segment);
    web::HostPage missing = server::player_host_page(host.runtime(), segment);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_NE(missing.body.find("No such player"), std::string::npos);
  }
  EXPECT_TRUE(host.runtime().find_account("Webber"));
}

TEST(StandingsPages, PathsCarryAnyNameAndComeBackWhole) {
  for (const char* name : {"ANN", "O'Brien & <Co>", "Alice@DSK", "a b/c%d", "~x.y_z-"}) {
    SCOPED_TRACE(name);
    const std::string path = web::player_path(name);
    ASSERT_EQ(path.rfind("/players/", 0), 0u);
    const std::string segment = path.substr(9);
    EXPECT_EQ(segment.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~%"),
              std::string::npos);
    EXPECT_EQ(web::decode_path_segment(segment), std::optional<std::string>(name));
  }
  EXPECT_EQ(web::decode_path_segment("a/b"), std::nullopt);
  EXPECT_EQ(web::decode_path_segment("%4"), std::nullopt);
  EXPECT_EQ(web::decode_path_segment("%G0"), std::nullopt);
  EXPECT_EQ(web::decode_path_segment("A%2bb+"), std::optional<std::string>("A+b+"));
}

TEST(MonthChart, TheJackpotOfEachDayIsTheJackpotNowLessTheLaterCharges) {
  // Day 2: three games of 10; day 4: one of 25; a day of another month and
  // a line that is no day are passed over.
  const std::vector<host::LedgerDay> charges = {
      {"2024-03-02", 3, 30}, {"2024-03-04", 1, 25}, {"2024-03-09", 4, 40}, {"junk", 1, 1}};
  std::vector<web::ChartDay> days = web::month_days(1055, 5, charges);
  ASSERT_EQ(days.size(), 5u);
  const uint64_t jackpots[] = {1000, 1030, 1030, 1055, 1055};
  const uint64_t games[] = {0, 3, 0, 1, 0};
  for (size_t d = 0; d < 5; ++d) {
    SCOPED_TRACE(d + 1);
    EXPECT_EQ(days[d].day, static_cast<int>(d + 1));
    EXPECT_EQ(days[d].jackpot, jackpots[d]);
    EXPECT_EQ(days[d].games, games[d]);
  }
  // A jackpot lower than the charges since (the sysop set it) never goes below 0.
  days = web::month_days(10, 3, {{"2024-03-03", 2, 50}});
  EXPECT_EQ(days[0].jackpot, 0u);
  EXPECT_EQ(days[2].jackpot, 10u);
  EXPECT_TRUE(web::month_days(10, 0, charges).empty());
}

TEST(MonthChart, IsLabelledAndDrawsEachDay) {
  std::vector<web::ChartDay> days = {{1, 1000, 0}, {2, 1030, 3}, {3, 1030, 0}, {4, 1055, 1}};
  const std::string svg = web::month_chart_svg(days, 31, "March <&>");
  EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
  EXPECT_NE(svg.find("role=\"img\" aria-labelledby=\"chart-title chart-description\""), std::string::npos);
  EXPECT_NE(svg.find("<title id=\"chart-title\">Jackpot and games in March &lt;&amp;&gt;</title>"), std::string::npos);
  EXPECT_NE(svg.find("from 1000 credits at the end of day 1 to 1055 credits on day 4; 4 games were charged for"),
            std::string::npos);
  EXPECT_NE(svg.find("Jackpot (credits)"), std::string::npos);
  EXPECT_NE(svg.find("Games charged for, per day"), std::string::npos);
  EXPECT_NE(svg.find("Day of March"), std::string::npos);
  // The axes run to a round top: 2000 credits, 5 games.
  EXPECT_NE(svg.find(">2000</text>"), std::string::npos);
  EXPECT_NE(svg.find(">5</text>"), std::string::npos);
  // One point of the line a day, one bar a day with games, each bar's
  // height its share of the axis (105 units high).
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex("points=\"([^\"]*)\"")));
  const std::string points = m[1];
  EXPECT_EQ(std::count(points.begin(), points.end(), ','), 4);
  std::vector<double> heights;
  const std::regex bar(R"re(height="([0-9.]+)"><title>Day (\d+): )re");
  for (std::sregex_iterator it(svg.begin(), svg.end(), bar), end; it != end; ++it)
    heights.push_back(std::stod((*it)[1]));
  ASSERT_EQ(heights.size(), 2u);
  EXPECT_NEAR(heights[0], 105 * 3 / 5.0, 0.1);
  EXPECT_NEAR(heights[1], 105 * 1 / 5.0, 0.1);
  EXPECT_EQ(svg.find("<script"), std::string::npos);
  EXPECT_EQ(svg.find("style="), std::string::npos);
  // No days yet: the axes and the labels, no line, no bar.
  const std::string empty = web::month_chart_svg({}, 30, "April");
  EXPECT_NE(empty.find("No days of the month yet."), std::string::npos);
  EXPECT_EQ(empty.find("<polyline"), std::string::npos);
  EXPECT_EQ(empty.find("<rect"), std::string::npos);
}

}  // namespace
}  // namespace tv
