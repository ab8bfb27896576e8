// public_site.h - the public pages the server makes for its web port from
// the running host: the standings with the month's chart and the players'
// pages, each from the module's own report of its standings.
#pragma once

#include "transports/web/web_server.h"

#include <optional>
#include <string>

namespace host {
class Runtime;
}

namespace server {

// /standings: the module's standings, the jackpot and the chart of the
// month so far from the ledger. nullopt when no module gives standings.
std::optional<web::HostPage> standings_host_page(host::Runtime& runtime);

// /players/NAME (the path's segment after /players/, as requested): the
// player's page, or a page of status 404 for a name that is no account's,
// no player's of this month, or a player with no finished game.
web::HostPage player_host_page(host::Runtime& runtime, const std::string& segment);

}  // namespace server
