// What goes to the caller with each host_send_output: message 42 at once,
// the board in two parts (up to the heading, then the rest), the rest of a
// command with its prompt.
#include "host/runtime.h"
#include "module/state.h"
#include "testkit/layout.h"
#include "tests/support/play_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

// Keeps every write apart: each is one send of the host's pending output.
class SendRecorder : public host::OutputSink {
 public:
  void write(std::string_view bytes) override { sends.emplace_back(bytes); }
  // No group commit here: nothing is held.
  void write_held(std::string_view bytes, uint64_t) override { write(bytes); }
  void released(uint64_t) override {}
  std::vector<std::string> sends;
};

constexpr const char* HEADING = "       1      2      3      4      5      6      7      8      9      0";

struct SendCase {
  const char* name;
  bool ansi;
  const char* layout;
  const char* line;
  // The sends in order: each holds its texts in this order and ends with
  // the last of them.
  std::vector<std::vector<std::string>> sends;
};

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

TEST(Sends, Message42AtOnceAndTheBoardInTwoParts) {
  const std::string heading = HEADING;
  // clang-format off: one piece, case or line a row
  const std::vector<SendCase> cases = {
      {"R with ANSI",
       true,
       "C1:9H C2:TH",
       "R",
       {{"<42>"}, {"\x1b[0m\x1b[5;1H" + heading}, {"\x1b[6;5H", "\x1b[6;12H", "\x1b[0m"}, {"<41>"}}},
      {"R in line mode",
       false,
       "C1:9H C2:TH",
       "R",
       {{"<42>"}, {"+----+ ", "\r\n" + heading}, {"+9H--+ +TH--+ ", "\r\n"}, {"<41>"}}},
      {"a move with ANSI: only 42 goes before the places and the prompt",
       true,
       "C1:9H C2:TH",
       "1 2",
       {{"<42>"}, {"\x1b[6;5H", "\x1b[7;12H", "<41>"}}},
      {"a move in line mode",
       false,
       "C1:9H C2:TH",
       "1 2",
       {{"<42>"}, {"\r\n" + heading}, {"+TH--+ ", "+9H--+ ", "\r\n"}, {"<41>"}}},
      {"a refusal", true, "C1:9H C2:TS", "1 2", {{"<42>"}, {"<45>", "<41>"}}},
      {"the win hands over 51 at once",
       true,
       "C1:KH F:KS,QH,KC,KD",
       "1 A",
       {{"<42>"}, {"\x1b[6;5H", "\x1b[0;12H", "<51>"}, {"<41>"}}},
  };
  // clang-format on
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    tv::PlayFixture play({.ansi = c.ansi, .graphics = false});
    host::Runtime& rt = play.host().runtime();
    // A second caller whose sends are kept apart.
    ASSERT_TRUE(rt.create_account("WATCHER", 1000));
    AccountRecord account = rt.find_account("WATCHER")->record;
    account.ansi_flags = c.ansi ? ACCOUNT_ANSI : 0;
    account.graphics = 0;
    rt.save_account_record("WATCHER", account);
    SendRecorder recorder;
    rt.connect(1, "WATCHER", recorder);
    rt.enter_module(1);
    rt.input(1, "P");
    PlayerRecord& r = *static_cast<PlayerRecord*>(host_channel_block(working_records, 1));
    tv::set_layout(r, c.layout);
    r.auto_play = 0;
    recorder.sends.clear();
    rt.input(1, c.line);

    std::vector<std::string> sends;
    for (const std::string& s : recorder.sends)
      if (!s.empty()) sends.push_back(s);
    ASSERT_EQ(sends.size(), c.sends.size()) << ::testing::PrintToString(sends);
    for (size_t i = 0; i < sends.size(); ++i) {
      size_t at = 0;
      for (const std::string& text : c.sends[i]) {
        size_t found = sends[i].find(text, at);
        ASSERT_NE(found, std::string::npos) << "send " << i << " lacks " << ::testing::PrintToString(text) << " in "
                                            << ::testing::PrintToString(sends[i]);
        at = found + text.size();
      }
      EXPECT_TRUE(ends_with(sends[i], c.sends[i].back())) << "send " << i << ": " << ::testing::PrintToString(sends[i]);
    }
  }
}

}  // namespace
