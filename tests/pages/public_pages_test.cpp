// public_pages_test.cpp - the winners report read as the monthly run writes
// it (months newest first, lines it does not write passed over, names in
// code page 437) and the /winners page made from it, every name escaped.
#include "pages/public_pages.h"

#include <gtest/gtest.h>

namespace {

// Two months as the award run appends them, with CR LF in the second, a
// sysop's note and a damaged line between.
const char REPORT[] =
    "\n\n-------------------------------------------------------------------------------"
    "\nTarnvale Solitaire Winners for February"
    "\n\nBest Win Ratio: Ann                             Award: 350\n"
    "\nPosition #  1  Player: Bob Smith                       Award: 200"
    "\nPosition #  2  Player: <script>alert(1)</script>     Award: 100"
    "\nnote by the sysop: well played"
    "\nPosition # 11  Player: Nobody                          Award: 5"
    "\nPosition #  3  Player: Award: 7"
    "\r\n\r\n-------------------------------------------------------------------------------"
    "\r\nTarnvale Solitaire Winners for March"
    "\r\nPosition #  1  Player: Caf\x82                            Award: 4294967295\r\n";

TEST(WinnersReport, MonthsNewestFirstWithTheirAwards) {
  std::vector<web::WinnersMonth> months = web::read_winners_report(REPORT);
  ASSERT_EQ(months.size(), 2u);
  EXPECT_EQ(months[0].month, "March");
  ASSERT_EQ(months[0].awards.size(), 1u);
  EXPECT_EQ(months[0].awards[0].player, "Caf\u00e9");
  EXPECT_EQ(months[0].awards[0].credits, 4294967295u);
  EXPECT_EQ(months[1].month, "February");
  ASSERT_EQ(months[1].awards.size(), 3u);
  EXPECT_EQ(months[1].awards[0].position, 0);
  EXPECT_EQ(months[1].awards[0].player, "Ann");
  EXPECT_EQ(months[1].awards[0].credits, 350u);
  EXPECT_EQ(months[1].awards[1].position, 1);
  EXPECT_EQ(months[1].awards[1].player, "Bob Smith");
  EXPECT_EQ(months[1].awards[2].player, "<script>alert(1)</script>");
  EXPECT_TRUE(web::read_winners_report("").empty());
  EXPECT_TRUE(web::read_winners_report("Position #  1  Player: Early  Award: 3\n").empty());
}

TEST(WinnersReport, ThePageShowsEveryAwardAndEscapesNames) {
  std::string page = web::winners_page(web::read_winners_report(REPORT));
  EXPECT_LT(page.find("<h2>March</h2>"), page.find("<h2>February</h2>"));
  EXPECT_NE(page.find("<td>Best win ratio</td><td>Ann</td><td class=\"number\">350</td>"), std::string::npos);
  EXPECT_NE(page.find("<td>1</td><td>Bob Smith</td><td class=\"number\">200</td>"), std::string::npos);
  EXPECT_NE(page.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_NE(page.find("<meta name=\"viewport\""), std::string::npos);
  EXPECT_NE(web::winners_page({}).find("No month has been awarded yet."), std::string::npos);
  EXPECT_EQ(web::html_escape("a&b<c>\"d'"), "a&amp;b&lt;c&gt;&quot;d&#39;");
}

}  // namespace
