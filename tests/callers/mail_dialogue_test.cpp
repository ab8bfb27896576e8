// The mail dialogue of the host's menu, line by line on a plain terminal:
// the list with new messages marked, reading (which marks), the next new
// message, deleting, replying, sending with a subject and a body within
// the limits, and the refusals.
#include "callers/mail_dialogue.h"

#include "host/runtime.h"
#include "testkit/runtime_fixture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class MailDialogueTest : public ::testing::Test {
 protected:
  MailDialogueTest() : host_(options()) {
    host::Runtime& rt = host_.runtime();
    for (const char* id : {"Alice", "Bob", "Carol"}) rt.create_account(id, 0);
    EXPECT_EQ(rt.send_mail("Alice", "Bob", "Lunch", "Noon at the inn?"), host::MailResult::Sent);
    EXPECT_EQ(rt.send_mail("Carol", "Bob", "Re: Cards", "I won twice.\rYour turn."), host::MailResult::Sent);
  }
  static host::RuntimeOptions options() {
    host::RuntimeOptions o;
    o.mail = host::MailLimits{.topic = 20, .lines = 3, .text = 40, .box = 5};
    return o;
  }
  tv::RuntimeFixture host_;
};

struct Step {
  const char* typed;
  std::vector<std::string> shows;  // in the text and prompt, in this order
  bool done = false;
};

// Runs the steps; each line's text and prompt together must hold `shows`.
void run_steps(callers::MailDialogue& dialogue, const std::vector<Step>& steps) {
  for (const Step& step : steps) {
    callers::MailDialogue::Reply reply = dialogue.input(step.typed);
    std::string all = reply.text + reply.prompt;
    size_t at = 0;
    for (const std::string& want : step.shows) {
      size_t found = all.find(want, at);
      EXPECT_NE(found, std::string::npos) << "typed \"" << step.typed << "\": no \"" << want << "\" in:\n" << all;
      if (found != std::string::npos) at = found + want.size();
    }
    EXPECT_EQ(reply.done, step.done) << step.typed;
  }
}

TEST_F(MailDialogueTest, TheCommandsOfTheMailPrompt) {
  std::vector<std::string> sent_to;
  callers::MailDialogue dialogue(host_.runtime(), "Bob", false, [&](const std::string& to) { sent_to.push_back(to); });
  callers::MailDialogue::Reply first = dialogue.start();
  EXPECT_NE(first.text.find("Your mail: 2 messages, 2 new"), std::string::npos) << first.text;
  EXPECT_NE(first.text.find("   1   *   Alice                Lunch"), std::string::npos) << first.text;
  EXPECT_NE(first.text.find("   2   *   Carol                Re: Cards"), std::string::npos) << first.text;
  EXPECT_NE(first.prompt.find("Mail ("), std::string::npos);

  run_steps(
      dialogue,
      {
          {"2", {"Message 2 of 2", "From:    Carol", "Subject: Re: Cards", "I won twice.\n", "Your turn.", "Mail ("}},
          {"l", {"2 messages, 1 new", "   1   *   Alice", "   2       Carol"}},
          {"", {"Message 1 of 2", "Noon at the inn?"}},  // Enter: the next new one
          {"", {"You have no new mail."}},
          {"7", {"There is no message 7."}},
          {"d 9", {"There is no message 9."}},
          {"1x", {"There is no message 1x."}},
          {"99999999999", {"There is no message 99999999999."}},
          {"d -1", {"There is no message -1."}},
          {"r 99999999999999999999999", {"There is no message 99999999999999999999999."}},
          {"x", {"? explains them"}},
          {"?", {"R replies", "S sends"}},
          // A reply to the message read last goes to its sender, "Re:" once.
          {"r", {"To Alice, subject: Re: Lunch", "up to 3 lines, 40 characters", ". or /s sends", " 1: "}},
          {"Yes, see you there.", {" 2: "}},
          {".", {"Your message went to Alice.", "Mail ("}},
          {"r 2", {"To Carol, subject: Re: Cards", " 1: "}},
          {"/a", {"The message was abandoned."}},
          // Sending: the user-id any case, a subject within its limit.
          {"s", {"To (user-id; Enter for none): "}},
          {"nobody", {"There is no user-id nobody."}},
          {"s carol", {"Subject (up to 20 characters): "}},
          {"A subject far too long here", {"A subject is at most 20 characters.", "(up to 20 characters) Subject: "}},
          {"Game \x1b[5mnight\x07", {"To Carol, subject: Game night", " 1: "}},
          {"Friday?", {" 2: "}},
          {"This line makes the text pass forty.", {"That line does not fit", " 2: "}},
          {"Bring cards", {" 3: "}},
          {"and snacks", {" 4: "}},
          {"one too many", {"That line does not fit", " 4: "}},
          // Abandoning typed lines asks first; N goes on with the message.
          {"/a", {"Abandon the 3 lines you typed (Y/N)? "}},
          {"n", {"The message goes on.", " 4: "}},
          {"/s", {"Your message went to Carol."}},
          {"s Carol", {"Subject"}},
          {"", {" 1: "}},
          {".", {"Nothing was sent."}},
          {"s", {"To"}},
          {"", {"Nothing was sent."}},
          // Delete the message read last, then by number.
          {"1", {"Message 1 of 2"}},
          // Each deletion asks first; only Y deletes.
          {"d", {"Delete message 1 from Alice (Y/N)? "}},
          {"n", {"Nothing was deleted.", "Mail ("}},
          {"d", {"Delete message 1 from Alice (Y/N)? "}},
          {"y", {"1 message, 0 new", "   1       Carol", "Message 1 deleted."}},
          {"d", {"Read a message first, or give its number."}},
          {"D 1", {"(Y/N)? "}},
          {"Y", {"Your mail box is empty.", "Message 1 deleted."}},
          {"q", {}, true},
      });
  EXPECT_EQ(sent_to, (std::vector<std::string>{"Alice", "Carol"}));
  EXPECT_TRUE(host_.runtime().mail_for("Bob").empty());
  auto alice = host_.runtime().mail_for("Alice");
  ASSERT_EQ(alice.size(), 1u);
  EXPECT_EQ(alice[0].from, "Bob");
  EXPECT_EQ(alice[0].topic, "Re: Lunch");
  EXPECT_EQ(alice[0].text, "Yes, see you there.");
  auto carol = host_.runtime().mail_for("Carol");
  ASSERT_EQ(carol.size(), 1u);
  EXPECT_EQ(carol[0].topic, "Game night");  // no escape sequence or bell reaches Carol
  EXPECT_EQ(carol[0].text, "Friday?\rBring cards\rand snacks");
}

TEST_F(MailDialogueTest, RepliesOnlyToAccountsAndAFullBoxIsSaid) {
  host::Runtime& rt = host_.runtime();
  // The module's award mail comes from a name that is no account.
  ASSERT_TRUE(rt.delete_account("Carol"));
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rt.send_mail("Bob", "Alice", "Hi", "x"), host::MailResult::Sent);
  callers::MailDialogue dialogue(rt, "Bob", false);
  dialogue.start();
  run_steps(dialogue, {
                          {"r 2", {"There is no user-id Carol to reply to."}},
                          {"r 1", {"To Alice"}},
                          {"One more", {" 2: "}},
                          {".", {"Alice's mail box is full; nothing was sent."}},
                      });
}

}  // namespace

namespace {

// A typed line longer than its echo shows goes in as several, broken at
// blanks, each shown whole with its number (the first again, over its
// scrolled echo where the terminal has ANSI), the numbers without a gap.
TEST(MailDialogueWrap, ALongLineIsBrokenAtBlanksWithVisibleNumbers) {
  host::RuntimeOptions o;
  o.mail = host::MailLimits{.topic = 40, .lines = 10, .text = 1000, .box = 5};
  tv::RuntimeFixture host(o);
  for (const char* id : {"Alice", "Bob"}) host.runtime().create_account(id, 0);
  const std::string long_line =
      "We could meet on the square at half past seven and then walk to the inn for cards until eighty past ten";
  for (bool ansi : {false, true}) {
    SCOPED_TRACE(ansi ? "ANSI" : "plain");
    callers::MailDialogue dialogue(host.runtime(), "Alice", ansi);
    dialogue.start();
    const std::string over_echo = ansi ? "\x1b[A\x1b[80D" : "";
    run_steps(dialogue, {{"s bob", {"Subject"}},
                         {"Cards", {" 1: "}},
                         {"First line.", {" 2: "}},
                         {long_line.c_str(), {over_echo, " 2: ", "We could meet", " 3: ", "eighty past ten", " 4: "}},
                         {".", {"Your message went to Bob."}}});
    // A line that its echo shows whole is not shown again.
    dialogue.input("s bob");
    dialogue.input("Subject");
    EXPECT_EQ(dialogue.input(std::string(74, 'x')).text, "");
    dialogue.input("/a");
    dialogue.input("y");
  }
  std::vector<host::MailMessage> mail = host.runtime().mail_for("Bob");
  ASSERT_EQ(mail.size(), 2u);
  // Two lines of the long one, broken at a blank: put together with the
  // blank again, the line as typed; no line wider than the screen.
  std::string text = mail[0].text;
  ASSERT_EQ(text.rfind("First line.\r", 0), 0u) << text;
  text.erase(0, std::string("First line.\r").size());
  const size_t cut = text.find('\r');
  ASSERT_NE(cut, std::string::npos) << text;
  EXPECT_LE(cut, 74u);
  EXPECT_EQ(text.find('\r', cut + 1), std::string::npos) << text;
  text[cut] = ' ';
  EXPECT_EQ(text, long_line);
}

}  // namespace

namespace {

// Mail that comes while the caller is in the mail box is found by Enter,
// and abandoning typed lines takes a Y.
TEST_F(MailDialogueTest, EnterFindsMailThatCameMeanwhileAndYAbandonsTypedLines) {
  callers::MailDialogue dialogue(host_.runtime(), "Bob", false);
  dialogue.start();
  run_steps(dialogue, {{"", {"Message 1 of 2"}}, {"", {"Message 2 of 2"}}, {"", {"You have no new mail."}}});
  ASSERT_EQ(host_.runtime().send_mail("Carol", "Bob", "Later", "One more thing."), host::MailResult::Sent);
  run_steps(dialogue, {{"", {"One more thing."}},
                       {"s alice", {"Subject"}},
                       {"Hi", {" 1: "}},
                       {"a line", {" 2: "}},
                       {"/a", {"Abandon the 1 line you typed (Y/N)? "}},
                       {"y", {"The message was abandoned.", "Mail ("}}});
  EXPECT_TRUE(host_.runtime().mail_for("Alice").empty());
}

}  // namespace
