// Mail between callers in host.db: sending within the limits, numbering
// shared with the module's mail, read marks and deletion that act only on
// the owner's box, and a deleted account's box going with it.
#include "host/runtime.h"
#include "testkit/runtime_fixture.h"
#include "tests/host/tiny_module.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>

namespace {

// Sends mail between two accounts of a running host and reads the boxes back to check the outcome.
// The fixture starts the host on the tiny module and then creates Alice and Bob, so a test can
// send at once. Tests compare the result of a send with what mail_for and unread_mail report, and
// take ids from mail_for to mark or delete.
class MailboxTest : public ::testing::Test {
 protected:
  MailboxTest() : host_(options()) {
    tiny::reset();
    host_.start(tiny::init);
    host::Runtime& rt = host_.runtime();
    rt.create_account("Alice", 0);
    rt.create_account("Bob", 0);
  }
  ~MailboxTest() override { tiny::reset(); }
  // Static, because the constructor calls it to build host_ before any member exists.
  static host::RuntimeOptions options() {
    host::RuntimeOptions o;
    // Small enough for the tests to pass each limit by one: 11 topic bytes, 4 lines, 31 text
    // bytes, a fourth mail.
    o.mail = host::MailLimits{.topic = 10, .lines = 3, .text = 30, .box = 3};
    return o;
  }
  tv::RuntimeFixture host_;
};

TEST_F(MailboxTest, SendingKeepsToTheLimits) {
  host::Runtime& rt = host_.runtime();
  struct Case {
    const char* to;
    std::string topic, text;
    host::MailResult result;
  } cases[] = {
      {"bob", "Hi", "one\rtwo\rthree", host::MailResult::Sent},
      {"BOB", "Hi", "one\rtwo\rthree\r", host::MailResult::Sent},  // a last line end adds no line
      {"Bob", "Hi", "one\rtwo\rthree\rfour", host::MailResult::TooLong},
      {"Bob", "Hi", std::string(31, 'x'), host::MailResult::TooLong},
      {"Bob", std::string(11, 't'), "x", host::MailResult::TooLong},
      {"Bob", "Hi", "", host::MailResult::Empty},
      {"Carol", "Hi", "x", host::MailResult::NoRecipient},
      {"Bob", std::string(10, 't'), std::string(30, 'x'), host::MailResult::Sent},
      {"Bob", "Hi", "x", host::MailResult::BoxFull},
  };
  // The rows run in order against one box. Rows 1, 2 and 8 fill its three places, so the last row
  // is refused though its text is fine. The refused rows between them must take no place, or row 8
  // would fail too.
  for (const Case& c : cases) {
    EXPECT_EQ(rt.send_mail("Alice", c.to, c.topic, c.text), c.result) << c.to << " " << c.topic << " " << c.text;
  }
  auto mail = rt.mail_for("Bob");
  ASSERT_EQ(mail.size(), 3u);
  EXPECT_EQ(mail[0].to, "Bob");  // the account's own spelling
  EXPECT_EQ(mail[0].from, "Alice");
  EXPECT_EQ(mail[0].text, "one\rtwo\rthree");
  EXPECT_FALSE(mail[0].read);
  EXPECT_LT(mail[0].number, mail[1].number);
  EXPECT_LT(mail[1].number, mail[2].number);
  EXPECT_EQ(rt.unread_mail("bob"), 3u);
  EXPECT_TRUE(rt.mail_for("Alice").empty());
}

TEST_F(MailboxTest, NumbersFollowTheNumberStoredByAnotherProcess) {
  host::Runtime& rt = host_.runtime();
  ASSERT_EQ(rt.send_mail("Alice", "Bob", "One", "x"), host::MailResult::Sent);
  // Another process on the data directory numbered mail up to 50 meanwhile.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((host_.dir() / "host.db").c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "UPDATE system SET value = 50 WHERE name = 'mail_number'", nullptr, nullptr, nullptr),
            SQLITE_OK);
  // An UPDATE that matches no row also returns SQLITE_OK; the count shows that the first send had
  // stored a row to change.
  EXPECT_EQ(sqlite3_changes(db), 1);
  sqlite3_close(db);
  ASSERT_EQ(rt.send_mail("Bob", "Alice", "Two", "y"), host::MailResult::Sent);
  // 50 + 1: the number comes from the stored value, not from a count the runtime kept.
  EXPECT_EQ(rt.mail_for("Alice")[0].number, 51u);
}

TEST_F(MailboxTest, ReadMarksAndDeletionTouchOnlyTheOwnersBox) {
  host::Runtime& rt = host_.runtime();
  ASSERT_EQ(rt.send_mail("Alice", "Bob", "To Bob", "x"), host::MailResult::Sent);
  ASSERT_EQ(rt.send_mail("Bob", "Alice", "To Alice", "y"), host::MailResult::Sent);
  const int64_t to_bob = rt.mail_for("Bob")[0].id, to_alice = rt.mail_for("Alice")[0].id;

  // Alice names a real id that lies in Bob's box: both calls fail, and the mail stays there
  // unread.
  EXPECT_FALSE(rt.mark_mail_read("Alice", to_bob));
  EXPECT_FALSE(rt.delete_mail("Alice", to_bob));
  EXPECT_FALSE(rt.mail_for("Bob")[0].read);

  EXPECT_TRUE(rt.mark_mail_read("bob", to_bob));
  EXPECT_TRUE(rt.mark_mail_read("Bob", to_bob));  // twice is harmless
  EXPECT_TRUE(rt.mail_for("Bob")[0].read);
  EXPECT_EQ(rt.unread_mail("Bob"), 0u);
  EXPECT_EQ(rt.unread_mail("Alice"), 1u);

  EXPECT_TRUE(rt.delete_mail("Bob", to_bob));
  // Deleting twice reports false, unlike marking twice.
  EXPECT_FALSE(rt.delete_mail("Bob", to_bob));
  EXPECT_TRUE(rt.mail_for("Bob").empty());
  ASSERT_EQ(rt.mail_for("Alice").size(), 1u);
  EXPECT_EQ(rt.mail_for("Alice")[0].id, to_alice);
}

TEST_F(MailboxTest, ADeletedAccountsBoxGoesWithIt) {
  host::Runtime& rt = host_.runtime();
  ASSERT_EQ(rt.send_mail("Alice", "Bob", "Old", "x"), host::MailResult::Sent);
  ASSERT_TRUE(rt.delete_account("Bob"));
  // Only the case differs, so this name would find the old box if the mail had outlived its
  // account.
  ASSERT_TRUE(rt.create_account("BOB", 0));
  EXPECT_TRUE(rt.mail_for("BOB").empty());
}

}  // namespace
