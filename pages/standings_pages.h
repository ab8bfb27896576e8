// standings_pages.h - the standings and a player's page, written as HTML
// from what the module reports (host/host.h: StandingsReport and
// PlayerReport), so that they show what the module's own standings
// display and statistics show.
#pragma once

#include "host/host.h"

#include <optional>
#include <string>
#include <string_view>

namespace web {

// The /standings page: the jackpot, the best player with the rule that
// names them and their bonus, the ten places with what each would be paid
// now, and the chart (month_chart.h) as given.
std::string standings_page(const StandingsReport& report, std::string_view month, std::string_view chart_svg);

// The page of one player: wins, losses, ratio and place (none for a
// player of no wins, whom the standings show as a free place).
std::string player_page(const PlayerReport& report);

// The page of a player the standings do not know.
std::string no_player_page();

// The path of a player's page: /players/ and the user-id, every byte but
// letters, digits and - . _ ~ written as %XX.
std::string player_path(std::string_view user_id);

// A path segment's text with its %XX escapes decoded; nullopt for a bad
// escape, a decoded NUL, or a '/' as such (the path goes on past it).
std::optional<std::string> decode_path_segment(std::string_view segment);

}  // namespace web
