// sysop_view_test.cpp - the sysop view's forms and cookies read as browsers
// send them, its sessions (random, expiring, bounded), the token check,
// and its pages: every form carries the session's token, every name is
// escaped, nothing runs script.
#include "pages/sysop_view.h"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace std::chrono_literals;
using Clock = web::SysopSessions::Clock;
using Form = std::map<std::string, std::string>;

// A body is split at its ampersands and equals signs before escapes are decoded, so %26 and %3D
// stay inside a value, and %2B gives a plus sign where a bare plus gives a space. The first of two
// equal names wins, empty pieces are skipped and a name without a value gets an empty one. One
// broken escape, in a name or a value, refuses the whole body.
TEST(SysopForm, FieldsAreDecodedAndBrokenEscapesRefused) {
  struct Case {
    const char* body;
    std::optional<Form> expected;
  };
  const std::vector<Case> cases = {
      {"user=Wes&password=two+words", Form{{"user", "Wes"}, {"password", "two words"}}},
      {"text=%41%62c%2B%26%3D%25", Form{{"text", "Abc+&=%"}}},
      {"a=1&a=2", Form{{"a", "1"}}},
      {"&&flag&b=&", Form{{"flag", ""}, {"b", ""}}},
      {"", Form{}},
      {"text=%C3%A9", Form{{"text", "\xc3\xa9"}}},
      {"text=%4", std::nullopt},
      {"text=%", std::nullopt},
      {"text=%zz", std::nullopt},
      {"%G1=x", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // An empty body must give an empty form, which compares unequal to the nullopt of a refused
    // one.
    EXPECT_EQ(web::parse_form(c.body), c.expected);
  }
}

// Quotes around a value are stripped. A longer name that merely starts or ends with the wanted one
// does not match, nor does the bare name without an equals sign.
TEST(SysopForm, TheCookieIsFoundByItsWholeName) {
  EXPECT_EQ(web::cookie_value("a=1; tarnvale_sysop=abc; b=2", web::SYSOP_COOKIE), "abc");
  EXPECT_EQ(web::cookie_value("tarnvale_sysop=\"abc\"", web::SYSOP_COOKIE), "abc");
  EXPECT_EQ(web::cookie_value("tarnvale_sysop_old=abc; xtarnvale_sysop=def", web::SYSOP_COOKIE), std::nullopt);
  EXPECT_EQ(web::cookie_value("", web::SYSOP_COOKIE), std::nullopt);
  EXPECT_EQ(web::cookie_value("tarnvale_sysop", web::SYSOP_COOKIE), std::nullopt);
}

// Puts another cookie first, so that a lookup has to go past it to reach the session's.
std::string cookie_header(const web::SysopSession& session) { return "x=1; tarnvale_sysop=" + session.id; }

TEST(SysopSessions, EachSessionHasRandomSecretsOfItsOwn) {
  web::SysopSessions sessions;
  const Clock::time_point now = Clock::now();
  // Ids and tokens share one set, so a token equal to any session's id fails the test as well as a
  // repeated id.
  std::set<std::string> seen;
  for (int i = 0; i < 10; ++i) {
    web::SysopSession& session = sessions.open("Sysop", now);
    EXPECT_EQ(session.id.size(), 64u);
    EXPECT_EQ(session.csrf.size(), 64u);
    EXPECT_EQ(session.id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(seen.insert(session.id).second);
    EXPECT_TRUE(seen.insert(session.csrf).second);
  }
  web::SysopSession& one = sessions.open("Sysop", now);
  // Comparing addresses shows that find hands back the stored session itself, the one open
  // returned, and not a copy.
  EXPECT_EQ(sessions.find(cookie_header(one), now), &one);
  EXPECT_EQ(sessions.find("tarnvale_sysop=" + one.csrf, now), nullptr) << "the token is no session id";
  EXPECT_EQ(sessions.find("tarnvale_sysop=" + one.id.substr(0, 63), now), nullptr);
  EXPECT_EQ(sessions.find("", now), nullptr);
}

TEST(SysopSessions, SessionsEndIdleAtTheLongestAndOnLogout) {
  // Ten minutes is the idle limit and sixty the longest life, counted from opening. The test
  // passes its own times, so nothing has to wait.
  web::SysopSessions sessions(10min, 60min);
  const Clock::time_point start = Clock::now();
  web::SysopSession& idle = sessions.open("Idle", start);
  const std::string idle_cookie = cookie_header(idle);
  web::SysopSession& busy = sessions.open("Busy", start);
  const std::string busy_cookie = cookie_header(busy);
  web::SysopSession& leaving = sessions.open("Leaving", start);
  // The cookie text is taken before the close, so the lookup afterwards does not read through a
  // reference to a session that has ended.
  const std::string leaving_cookie = cookie_header(leaving);
  sessions.close(leaving);
  EXPECT_EQ(sessions.find(leaving_cookie, start), nullptr);

  // Busy is used every nine minutes: it lives past the idle time, up to
  // the longest; Idle is not used and ends after ten minutes.
  for (auto at = 9min; at < 60min; at += 9min) {
    SCOPED_TRACE(at.count());
    // The lookup itself counts as use and renews the idle time. The calls fall at 9, 18, 27, 36,
    // 45 and 54 minutes, each gap one minute short of the limit.
    EXPECT_NE(sessions.find(busy_cookie, start + at), nullptr);
  }
  // The limit is exclusive: at exactly ten minutes the session is already over.
  EXPECT_EQ(sessions.find(idle_cookie, start + 10min), nullptr);
  // Asking with the earlier time would put the session within its limits again, so a null result
  // shows that it was removed and not just judged by the time given.
  EXPECT_EQ(sessions.find(idle_cookie, start), nullptr) << "an expired session came back";
  // Last used at 54 minutes, Busy has been idle for only six, so it is the longest life that ends
  // it here.
  EXPECT_EQ(sessions.find(busy_cookie, start + 60min), nullptr);
  EXPECT_EQ(sessions.size(), 0u);
}

TEST(SysopSessions, BeyondTheMostTheLeastRecentlyUsedGoes) {
  // With a two-hour idle limit nothing expires at the one-hour mark, so a session can only
  // disappear through the bound on their number.
  web::SysopSessions sessions(2h, 8h);
  const Clock::time_point start = Clock::now();
  std::vector<std::string> cookies;
  for (size_t i = 0; i < web::SysopSessions::MAX_SESSIONS; ++i)
    cookies.push_back(cookie_header(sessions.open("S" + std::to_string(i), start + std::chrono::seconds(i))));
  // The first is used again: the second is now the least recently used.
  ASSERT_NE(sessions.find(cookies[0], start + 1h), nullptr);
  // The store is full, so this opening pushes one out: S1, last used at one second, while S0 was
  // renewed at one hour.
  sessions.open("New", start + 1h);
  EXPECT_EQ(sessions.size(), web::SysopSessions::MAX_SESSIONS);
  EXPECT_NE(sessions.find(cookies[0], start + 1h), nullptr);
  EXPECT_EQ(sessions.find(cookies[1], start + 1h), nullptr);
  EXPECT_NE(sessions.find(cookies[2], start + 1h), nullptr);
}

TEST(SysopSessions, TheTokenMustBeTheSessionsExactly) {
  web::SysopSessions sessions;
  web::SysopSession& session = sessions.open("Sysop", Clock::now());
  web::SysopSession& other = sessions.open("Sysop", Clock::now());
  EXPECT_TRUE(web::token_matches(session, session.csrf));
  // Another session's token has the same length and the same user, so only its content can tell it
  // apart.
  EXPECT_FALSE(web::token_matches(session, other.csrf));
  EXPECT_FALSE(web::token_matches(session, ""));
  EXPECT_FALSE(web::token_matches(session, session.csrf.substr(0, 32)));
  EXPECT_FALSE(web::token_matches(session, session.csrf + "0"));
  std::string flipped = session.csrf;
  // Picks a digit that surely differs from the last one, keeping the length, so the mismatch lies
  // in the final character alone.
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  EXPECT_FALSE(web::token_matches(session, flipped));
}

TEST(SysopSessions, TheCookieIsHttpOnlyStrictAndSecureOverTls) {
  web::SysopSessions sessions(30min, 8h);
  web::SysopSession& session = sessions.open("Sysop", Clock::now());
  // Max-Age follows the longest life and not the idle time: 8 hours are 28800 seconds, where 30
  // minutes would be 1800.
  EXPECT_EQ(sessions.cookie(session, false),
            "tarnvale_sysop=" + session.id + "; Max-Age=28800; Path=/sysop; HttpOnly; SameSite=Strict");
  EXPECT_EQ(sessions.cookie(session, true),
            "tarnvale_sysop=" + session.id + "; Max-Age=28800; Path=/sysop; HttpOnly; SameSite=Strict; Secure");
  // A browser replaces a cookie only when name and path agree, so the expired one repeats the path
  // of the live one.
  EXPECT_EQ(web::SysopSessions::expired_cookie(true),
            "tarnvale_sysop=; Max-Age=0; Path=/sysop; HttpOnly; SameSite=Strict; Secure");
}

// Every <form> of a page, from its start to its end.
std::vector<std::string> forms_of(const std::string& page) {
  std::vector<std::string> forms;
  // Each search resumes at the end of the form before. If a closing tag is absent, the piece runs
  // to the end of the page and the loop stops.
  for (size_t at = 0; (at = page.find("<form", at)) != std::string::npos;) {
    const size_t end = page.find("</form>", at);
    forms.push_back(page.substr(at, end - at));
    at = end;
  }
  return forms;
}

TEST(SysopPages, EveryFormOfTheViewCarriesTheTokenAndEveryNameIsEscaped) {
  web::SysopSessions sessions;
  web::SysopSession& session = sessions.open("Sysop", Clock::now());
  session.notice = "The notice reached <2> callers.";
  web::SysopFigures figures;
  figures.user_id = "Sysop";
  figures.who = {"Line  User-id                        Doing", "   0  <b>Eve</b>                     in Tarnvale"};
  // Eve's markup enters through both the listing and the choice of lines, so leaving either
  // unescaped puts a raw tag on the page.
  figures.lines = {{0, "<b>Eve</b>"}, {3, "Wes"}};
  figures.last_calls = {{2, "A&B", "telnet", "127.0.0.1:4000", "2026-03-01 10:00:00", 3725, "goodbye"}};
  figures.games_today = 7;
  figures.jackpot = 1010;
  figures.flushes = 12;
  figures.last_flush_seconds = 0.0025;
  figures.max_broadcast = 54;
  const std::string page = web::sysop_view_page(figures, session);

  const std::vector<std::string> forms = forms_of(page);
  ASSERT_EQ(forms.size(), 3u);  // log out, broadcast, disconnect
  for (const std::string& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_NE(form.find("method=\"post\""), std::string::npos);
    EXPECT_NE(form.find("<input type=\"hidden\" name=\"csrf\" value=\"" + session.csrf + "\">"), std::string::npos);
  }
  EXPECT_NE(page.find("action=\"/sysop/broadcast\""), std::string::npos);
  EXPECT_NE(page.find("<option value=\"3\">Line 4: Wes</option>"), std::string::npos);
  // Lines as people count them, from 1; the form's value is the host's own.
  EXPECT_NE(page.find("<td>A&amp;B</td>"), std::string::npos);
  EXPECT_NE(page.find("</td><td>3</td><td>A&amp;B"), std::string::npos);
  EXPECT_EQ(page.find("<b>"), std::string::npos) << "a name was not escaped";
  EXPECT_NE(page.find("&lt;b&gt;Eve&lt;/b&gt;"), std::string::npos);
  EXPECT_NE(page.find("A&amp;B"), std::string::npos);
  EXPECT_NE(page.find("The notice reached &lt;2&gt; callers."), std::string::npos);
  EXPECT_NE(page.find("1:02:05"), std::string::npos);
  EXPECT_NE(page.find("1010 credits"), std::string::npos);
  EXPECT_NE(page.find("2.5 ms"), std::string::npos);
  EXPECT_NE(page.find("maxlength=\"54\""), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find(session.id), std::string::npos) << "the session id is for the cookie only";
  EXPECT_NE(page.find("href=\"/public.css\""), std::string::npos);
}

// No session exists before the login, so there is no token for this form to carry.
TEST(SysopPages, TheLoginFormHasNoTokenAndTheRefusalIsEscaped) {
  const std::string login = web::sysop_login_page("The login was <refused>.");
  const std::vector<std::string> forms = forms_of(login);
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_NE(forms[0].find("action=\"/sysop/login\""), std::string::npos);
  EXPECT_NE(forms[0].find("type=\"password\""), std::string::npos);
  EXPECT_EQ(forms[0].find("csrf"), std::string::npos);
  EXPECT_NE(login.find("The login was &lt;refused&gt;."), std::string::npos);
  EXPECT_EQ(web::sysop_refusal_page("<x>").find("<x>"), std::string::npos);
}

}  // namespace
