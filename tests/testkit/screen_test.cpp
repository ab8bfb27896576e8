// screen_test.cpp - the test terminal's side of a conversation: what it
// answers, UTF-8 taken as it comes, and wide characters in a row's text.
#include "testkit/screen.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(Screen, AnswersACursorPositionReport) {
  Screen screen;
  screen.feed("\x1b[5;10H\x1b[6n");
  EXPECT_EQ(screen.take_replies(), "\x1b[5;10R");
  EXPECT_EQ(screen.take_replies(), "");
}

TEST(Screen, Utf8AsItComesAndCodePage437Transcoded) {
  Screen screen;
  screen.feed_utf8("\xe2\x99\xa5 \xe4\xb8\x80|");  // a heart, a blank, a wide character
  screen.feed("\r\n\x03");                         // the heart in code page 437
  EXPECT_EQ(screen.row_text(1, 1, 5), "\xe2\x99\xa5 \xe4\xb8\x80|");
  EXPECT_EQ(screen.row_text(2, 1, 1), "\xe2\x99\xa5");
  EXPECT_TRUE(screen.shows("\xe4\xb8\x80|"));
  EXPECT_FALSE(screen.shows("absent"));
}

}  // namespace
}  // namespace tv
