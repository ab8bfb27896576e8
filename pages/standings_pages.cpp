// standings_pages.cpp - the standings and player pages.
#include "pages/standings_pages.h"

#include "pages/public_pages.h"
#include "text/cp437.h"

#include <cstring>

namespace web {

namespace {

// A user-id field of a report: at most 29 characters, code page 437.
std::string name_of(const char (&field)[30]) {
  // strnlen stops at the NUL or after 29 bytes, so an id that fills the field without a terminator
  // is still read within its bounds.
  return text::cp437_to_utf8(std::string_view(field, strnlen(field, 29)));
}

// The two uses of the id differ in encoding. The path keeps the raw code page 437 bytes, so that
// decode_path_segment gives back the id as the report holds it, while the text is UTF-8 for the
// reader. Byte 0x81 becomes %81 in the href and ü in the link.
std::string player_link(const char (&field)[30]) {
  const std::string_view id(field, strnlen(field, 29));
  return "<a href=\"" + html_escape(player_path(id)) + "\">" + html_escape(name_of(field)) + "</a>";
}

std::string credits(uint64_t amount) { return std::to_string(amount) + " credits"; }

}  // namespace

// Works on bytes, not characters, and tests the ranges itself, so the locale plays no part. A '/'
// in an id becomes %2F, which keeps the id to one segment, as decode_path_segment requires.
std::string player_path(std::string_view user_id) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string path = "/players/";
  for (char c : user_id) {
    // Where char is signed, a byte from 0x80 up would be negative and so would its index into HEX.
    // Unsigned, 0x81 gives digits 8 and 1.
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      path += c;
    } else {
      path += '%';
      path += HEX[byte >> 4];
      path += HEX[byte & 15];
    }
  }
  return path;
}

// The inverse of player_path, though it also takes lower-case hex digits. A '+' stays a plus here,
// unlike in a form. An empty segment gives an empty string, not nullopt.
std::optional<std::string> decode_path_segment(std::string_view segment) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string text;
  for (size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    // Tested before the escape is decoded, so only a literal slash is refused; %2F passes and
    // becomes part of the id.
    if (c == '/') return std::nullopt;  // another segment: no page of a player
    if (c == '%') {
      // Both digits must lie inside the segment: "%4" has size 2 and is refused at i = 0, "%41"
      // has size 3 and passes.
      if (i + 2 >= segment.size()) return std::nullopt;
      const int high = hex(segment[i + 1]), low = hex(segment[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<char>(high * 16 + low);
      // The loop's own ++i accounts for the '%'.
      i += 2;
    }
    // After decoding, so that %00 is caught too. A report's user-id ends at its first NUL, so no
    // id can hold one.
    if (c == '\0') return std::nullopt;
    text += c;
  }
  return text;
}

std::string standings_page(const StandingsReport& report, std::string_view month, std::string_view chart_svg) {
  std::string body = "<h1>Tarnvale standings for " + html_escape(month) + "</h1>\n";
  body += "<p class=\"jackpot\">Jackpot: <strong>" + credits(report.jackpot) + "</strong></p>\n";

  body += "<section>\n<h2>Best player</h2>\n";
  // A ratio of 0 stands for no best player; the id and award are then not read.
  if (report.best_ratio == 0) {
    body += "<p class=\"best\">No one is eligible yet!</p>\n";
  } else {
    body += "<p class=\"best\">" + player_link(report.best_user_id) + ", " + std::to_string(report.best_ratio) +
            "% of games won. Current bonus: <strong>" + credits(report.best_award) + "</strong></p>\n";
  }
  body += "<p>The best player is the one with the highest ratio after a minimum of " +
          std::to_string(report.min_games) + " games, among the ten leading players. The bonus is " +
          std::to_string(report.best_award_base) + " credits, " + std::to_string(report.best_jackpot_percent) +
          "% of the jackpot and " + std::to_string(report.best_award_per_percent) +
          " credits for each percent of the ratio.</p>\n</section>\n";

  body +=
      "<section>\n<h2>The ten leading players</h2>\n<table class=\"standings\">\n<thead><tr>"
      "<th scope=\"col\">Place</th><th scope=\"col\">Player</th><th scope=\"col\" class=\"number\">Wins</th>"
      "<th scope=\"col\" class=\"number\">Losses</th><th scope=\"col\" class=\"number\">Ratio</th>"
      "<th scope=\"col\" class=\"number\">Award now</th></tr></thead>\n<tbody>\n";
  // p is the place as people count it, so the array is read at p - 1.
  for (int p = 1; p <= 10; ++p) {
    const StandingsReport::Place& place = report.places[p - 1];
    body += "<tr><td>" + std::to_string(p) + "</td>";
    // An empty user-id marks a free place. The one cell spans the five columns after Place,
    // keeping the row as wide as the six-column head.
    if (place.user_id[0] == '\0') {
      body += "<td colspan=\"5\" class=\"free\">Give it a try, you could be number " + std::to_string(p) + "!</td>";
    } else {
      body += "<td>" + player_link(place.user_id) + "</td><td class=\"number\">" + std::to_string(place.wins) +
              "</td><td class=\"number\">" + std::to_string(place.losses) + "</td><td class=\"number\">" +
              std::to_string(place.ratio) + "%</td><td class=\"number\">" + std::to_string(place.award) + "</td>";
    }
    body += "</tr>\n";
  }
  body += "</tbody>\n</table>\n<p>Each place is paid its share of the jackpot on the first day of next month.</p>\n";
  body += "</section>\n<section>\n<h2>This month</h2>\n<figure>\n";
  // Goes in unescaped because it is markup; whoever builds the chart must have escaped any text
  // inside it.
  body += chart_svg;
  body += "</figure>\n</section>\n";
  return public_page("Tarnvale standings", body);
}

std::string player_page(const PlayerReport& report) {
  const std::string name = html_escape(name_of(report.user_id));
  std::string body = "<h1>" + name + "</h1>\n<dl class=\"player\">\n";
  body += "<dt>Wins</dt><dd>" + std::to_string(report.wins) + "</dd>\n";
  body += "<dt>Losses</dt><dd>" + std::to_string(report.losses) + "</dd>\n";
  body += "<dt>Ratio</dt><dd>" + std::to_string(report.ratio) + "%</dd>\n";
  // The standings show a player of no wins as a free place, and the award
  // run pays them nothing: no place to name.
  const std::string place =
      report.wins == 0 ? std::string("none yet (a place takes a win)") : std::to_string(report.place);
  body += "<dt>Place</dt><dd>" + place + "</dd>\n</dl>\n";
  body += "<p><a href=\"/standings\">The standings</a></p>\n";
  return public_page("Tarnvale: " + name_of(report.user_id), body);
}

// Takes no name, so nothing of the requested path is echoed in the page.
std::string no_player_page() {
  return public_page("Tarnvale: no such player",
                     "<h1>No such player</h1>\n<p>No one of that name has played Tarnvale this month.</p>\n"
                     "<p><a href=\"/standings\">The standings</a></p>\n");
}

}  // namespace web
