// public_keys_test.cpp - callers' public keys: key lines read and refused
// by libssh, and an account's keys in host.db added, listed, removed,
// looked up in any case of the user-id and gone with the account.
#include "keys/public_keys.h"

#include "host/runtime.h"
#include "testkit/runtime_fixture.h"
#include "testkit/ssh_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks key lines on their own through keys::parse_key_line, then the keys of accounts in a
// started host, which are added, listed, matched and removed by way of the runtime. The keys come
// from tv::make_test_key, so expected values are cut out of each public line instead of being
// written down. blob_of takes the field after the first space; when no second space follows, find
// gives npos and substr runs to the end of the line.
std::string blob_of(const std::string& line) {
  size_t begin = line.find(' ') + 1;
  return line.substr(begin, line.find(' ', begin) - begin);
}

TEST(PublicKeys, KeyLinesAreReadOrRefusedWithAReason) {
  const tv::TestKey ed = tv::make_test_key("me@home");
  const tv::TestKey ec = tv::make_test_key("ec key", 256);
  const std::string ed_blob = blob_of(ed.public_line);
  const std::string ec_blob = blob_of(ec.public_line);
  struct Good {
    std::string line;
    std::string type, base64, comment;
  };
  const Good good[] = {
      {ed.public_line, "ssh-ed25519", ed_blob, "me@home"},
      {ec.public_line, "ecdsa-sha2-nistp256", ec_blob, "ec key"},
      {"ssh-ed25519 " + ed_blob, "ssh-ed25519", ed_blob, ""},
      {"  ssh-ed25519\t" + ed_blob + "   two  words  \r\n", "ssh-ed25519", ed_blob, "two  words"},
      {"ssh-ed25519 " + ed_blob + " caf\xc3\xa9", "ssh-ed25519", ed_blob, "caf??"},
  };
  for (const Good& g : good) {
    std::string why;
    std::optional<host::SshKey> key = keys::parse_key_line(g.line, why);
    // Must be an ASSERT: the lines below dereference the optional.
    ASSERT_TRUE(key) << g.line << ": " << why;
    EXPECT_EQ(key->type, g.type);
    EXPECT_EQ(key->base64, g.base64);
    EXPECT_EQ(key->comment, g.comment);
  }
  struct Bad {
    std::string line;
    std::string why;  // part of the reason given
  };
  // The blob names its own key type, so a known type in front of another type's blob is refused.
  // An ed25519 blob is 51 bytes, or 68 base64 characters; cutting off 8 characters loses 6 bytes
  // and leaves the key 26 bytes where its length field says 32. The last row's comment alone fills
  // MAX_KEY_LINE, so the whole line must be over it.
  const Bad bad[] = {
      {"", "a key line is"},
      {"ssh-ed25519", "a key line is"},
      {"ssh-foo " + ed_blob, "not a key type"},
      {"ssh-ed25519-cert-v01@openssh.com " + ed_blob, "not a key type"},
      {"ssh-dss " + ed_blob, "not a key type"},
      {"from=\"*\" ssh-ed25519 " + ed_blob, "not a key type"},
      {"ecdsa-sha2-nistp256 " + ed_blob, "not a ecdsa-sha2-nistp256 key"},
      {"ssh-rsa " + ed_blob, "not a ssh-rsa key"},
      {"ssh-ed25519 " + ec_blob, "not a ssh-ed25519 key"},
      {"ssh-ed25519 AAAA@@@@", "not a ssh-ed25519 key"},
      {"ssh-ed25519 " + ed_blob.substr(0, ed_blob.size() - 8), "not a ssh-ed25519 key"},
      {"ssh-ed25519 " + ed_blob + " x\x1b[2J", "control characters"},
      {"ssh-ed25519 " + ed_blob + " " + std::string(keys::MAX_KEY_LINE, 'c'), "longer than"},
  };
  for (const Bad& b : bad) {
    std::string why;
    EXPECT_FALSE(keys::parse_key_line(b.line, why)) << b.line;
    EXPECT_NE(why.find(b.why), std::string::npos) << b.line << ": " << why;
  }
}

class AccountKeysTest : public ::testing::Test {
 protected:
  // Alice is created first so that Bob's row is the last one, which KeysGoWithTheirAccount depends
  // on. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    host_.start();
    ASSERT_TRUE(runtime().create_account("Alice", 10));
    ASSERT_TRUE(runtime().create_account("Bob", 10));
  }
  host::Runtime& runtime() { return host_.runtime(); }
  // Type and blob are passed apart and the comment is left out, so a match rests on the key
  // itself.
  bool has(const std::string& user_id, const tv::TestKey& key) {
    return runtime().has_ssh_key(user_id, key.public_line.substr(0, key.public_line.find(' ')),
                                 blob_of(key.public_line));
  }

  tv::RuntimeFixture host_;
};

TEST_F(AccountKeysTest, AddListRemoveInAnyCaseOfTheUserId) {
  // The second key has another type, so the type found at keys[1] also shows that the list keeps
  // the order of adding.
  const tv::TestKey first = tv::make_test_key("first"), second = tv::make_test_key("second", 384);
  const tv::TestKey third = tv::make_test_key("third");
  for (const tv::TestKey* key : {&first, &second, &third})
    EXPECT_EQ(keys::add_account_key(runtime(), "alice", key->public_line), "");
  // The same key again, whatever its comment, is a duplicate; another
  // account may hold it too.
  EXPECT_EQ(keys::add_account_key(runtime(), "ALICE", blob_of(first.public_line).insert(0, "ssh-ed25519 ")),
            "that key is registered already");
  EXPECT_EQ(keys::add_account_key(runtime(), "Bob", first.public_line), "");
  EXPECT_EQ(keys::add_account_key(runtime(), "Nobody", third.public_line), "no such account");
  // AAAA is valid base64 but decodes to just three bytes; any reason at all counts as the refusal.
  EXPECT_NE(keys::add_account_key(runtime(), "Alice", "ssh-ed25519 AAAA"), "");

  // This variable hides the namespace of the same name, yet keys::fingerprint_of still compiles,
  // because a name before :: is looked up among namespaces and types only.
  std::vector<host::SshKey> keys = runtime().ssh_keys("ALICE");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0].comment, "first");
  EXPECT_EQ(keys[1].type, "ecdsa-sha2-nistp384");
  EXPECT_EQ(keys[2].comment, "third");
  EXPECT_FALSE(keys[0].added.empty());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(keys::fingerprint_of(keys[0]).rfind("SHA256:", 0), 0u);
  EXPECT_NE(keys::fingerprint_of(keys[0]), keys::fingerprint_of(keys[2]));
  EXPECT_TRUE(has("aLiCe", second));
  EXPECT_FALSE(has("Bob", second));

  // By number, from 1; the later keys move up.
  EXPECT_FALSE(runtime().remove_ssh_key("Alice", 0));
  // Three keys are held, so 0 and 4 lie just outside the valid numbers 1 to 3.
  EXPECT_FALSE(runtime().remove_ssh_key("Alice", 4));
  std::optional<host::SshKey> removed = runtime().remove_ssh_key("alice", 2);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->comment, "second");
  EXPECT_FALSE(has("Alice", second));
  keys = runtime().ssh_keys("Alice");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[1].comment, "third");
  EXPECT_TRUE(has("Bob", first));
}

TEST_F(AccountKeysTest, AnAccountHoldsAtMostItsLimitOfKeys) {
  // A new key is made on each pass, since a repeated one would be refused as a duplicate before
  // the limit is reached.
  for (size_t i = 0; i < host::MAX_SSH_KEYS; ++i)
    ASSERT_EQ(keys::add_account_key(runtime(), "Alice", tv::make_test_key().public_line), "");
  const tv::TestKey one_more = tv::make_test_key();
  EXPECT_EQ(keys::add_account_key(runtime(), "Alice", one_more.public_line),
            "an account holds at most " + std::to_string(host::MAX_SSH_KEYS) + " keys");
  EXPECT_FALSE(has("Alice", one_more));
  EXPECT_EQ(runtime().ssh_keys("Alice").size(), host::MAX_SSH_KEYS);
  // One removal must make room for exactly the key that was refused a moment ago.
  ASSERT_TRUE(runtime().remove_ssh_key("Alice", 1));
  EXPECT_EQ(keys::add_account_key(runtime(), "Alice", one_more.public_line), "");
}

// A new account of a deleted one's user-id (which may get the same row
// number, as Bob's is the last) does not inherit its keys.
TEST_F(AccountKeysTest, KeysGoWithTheirAccount) {
  const tv::TestKey key = tv::make_test_key();
  ASSERT_EQ(keys::add_account_key(runtime(), "Alice", key.public_line), "");
  // Both accounts hold the same key, so the last check shows that deletion goes by account and not
  // by key.
  ASSERT_EQ(keys::add_account_key(runtime(), "Bob", key.public_line), "");
  ASSERT_TRUE(runtime().delete_account("bob"));
  ASSERT_TRUE(runtime().create_account("Bob", 10));
  EXPECT_TRUE(runtime().ssh_keys("Bob").empty());
  EXPECT_FALSE(has("Bob", key));
  EXPECT_TRUE(has("Alice", key));
}

}  // namespace
