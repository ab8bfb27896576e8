// public_pages.h - the pages anyone may read on the web port without
// calling in (the winners report; the standings are standings_pages.h), written as HTML by the server: no
// script, one stylesheet of the host's own (public.css), readable on a
// phone. No Boost here: the web port's HTTP side only hands them out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

// One month of the winners report, as the monthly award run writes it.
struct WinnersMonth {
  std::string month;  // "March"
  struct Award {
    int position = 0;  // 1..10; 0 for the best win ratio
    std::string player;
    uint64_t credits = 0;
  };
  std::vector<Award> awards;  // the best win ratio first, as reported
};

// The report's months, newest first (the run appends each month). Text is
// code page 437 as the module writes it; the names come back in UTF-8.
// Lines the run does not write are passed over.
std::vector<WinnersMonth> read_winners_report(std::string_view report);

// The /winners page.
std::string winners_page(const std::vector<WinnersMonth>& months);

// A whole public page: the title (escaped here), the links to the others,
// the host's stylesheet, and the body's HTML as given.
std::string public_page(std::string_view title, std::string_view body);

// Text for HTML: & < > " ' written as entities.
std::string html_escape(std::string_view text);

}  // namespace web
