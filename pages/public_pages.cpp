// public_pages.cpp - reading the winners report and writing the public pages.
#include "pages/public_pages.h"

#include "text/cp437.h"

#include <charconv>

namespace web {

namespace {

constexpr std::string_view MONTH_LINE = "Tarnvale Solitaire Winners for ";
constexpr std::string_view BEST_LINE = "Best Win Ratio: ";
constexpr std::string_view POSITION_LINE = "Position # ";
constexpr std::string_view PLAYER = "  Player: ";
constexpr std::string_view AWARD = "  Award: ";

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

template <class Number>
std::optional<Number> number_of(std::string_view text) {
  text = trim(text);
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "NAME  Award: N" (the name padded with blanks); nullopt when it is not.
std::optional<WinnersMonth::Award> award_of(std::string_view rest) {
  size_t at = rest.rfind(AWARD);
  if (at == std::string_view::npos) return std::nullopt;
  std::optional<uint64_t> credits = number_of<uint64_t>(rest.substr(at + AWARD.size()));
  std::string_view player = trim(rest.substr(0, at));
  if (!credits || player.empty()) return std::nullopt;
  return WinnersMonth::Award{0, text::cp437_to_utf8(player), *credits};
}

const char* const PAGE_HEAD =
    "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";

}  // namespace

std::string public_page(std::string_view title, std::string_view body) {
  std::string out = PAGE_HEAD;
  out += "<title>";
  out += html_escape(title);
  out +=
      "</title>\n<link rel=\"icon\" href=\"/favicon.svg\" type=\"image/svg+xml\">\n"
      "<link rel=\"stylesheet\" href=\"/public.css\">\n</head>\n<body>\n<header><nav>"
      "<a href=\"/\">Play Tarnvale</a> <a href=\"/standings\">Standings</a> <a href=\"/winners\">Winners</a>"
      "</nav></header>\n<main>\n";
  out += body;
  out += "</main>\n</body>\n</html>\n";
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::vector<WinnersMonth> read_winners_report(std::string_view report) {
  std::vector<WinnersMonth> months;
  while (!report.empty()) {
    size_t end = report.find('\n');
    std::string_view line = trim(report.substr(0, end));
    report.remove_prefix(end == std::string_view::npos ? report.size() : end + 1);
    if (line.substr(0, MONTH_LINE.size()) == MONTH_LINE) {
      months.push_back({text::cp437_to_utf8(trim(line.substr(MONTH_LINE.size()))), {}});
    } else if (months.empty()) {
      continue;
    } else if (line.substr(0, BEST_LINE.size()) == BEST_LINE) {
      if (auto award = award_of(line.substr(BEST_LINE.size()))) months.back().awards.push_back(*award);
    } else if (line.substr(0, POSITION_LINE.size()) == POSITION_LINE) {
      std::string_view rest = line.substr(POSITION_LINE.size());
      size_t player = rest.find(PLAYER);
      if (player == std::string_view::npos) continue;
      std::optional<int> position = number_of<int>(rest.substr(0, player));
      std::optional<WinnersMonth::Award> award = award_of(rest.substr(player + PLAYER.size()));
      if (!position || *position < 1 || *position > 10 || !award) continue;
      award->position = *position;
      months.back().awards.push_back(*award);
    }
  }
  return {months.rbegin(), months.rend()};
}

std::string winners_page(const std::vector<WinnersMonth>& months) {
  std::string body = "<h1>Tarnvale winners</h1>\n";
  if (months.empty()) body += "<p>No month has been awarded yet.</p>\n";
  for (const WinnersMonth& month : months) {
    body += "<section>\n<h2>" + html_escape(month.month) + "</h2>\n";
    if (month.awards.empty()) {
      body += "<p>No awards this month.</p>\n</section>\n";
      continue;
    }
    body +=
        "<table>\n<thead><tr><th scope=\"col\">Place</th><th scope=\"col\">Player</th>"
        "<th scope=\"col\" class=\"number\">Award (credits)</th></tr></thead>\n<tbody>\n";
    for (const WinnersMonth::Award& award : month.awards) {
      std::string place = award.position == 0 ? "Best win ratio" : std::to_string(award.position);
      body += "<tr><td>" + place + "</td><td>" + html_escape(award.player) + "</td><td class=\"number\">" +
              std::to_string(award.credits) + "</td></tr>\n";
    }
    body += "</tbody>\n</table>\n</section>\n";
  }
  return public_page("Tarnvale winners", body);
}

}  // namespace web
