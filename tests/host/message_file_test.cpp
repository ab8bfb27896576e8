// The message and option file: what opens, what is refused (and where the
// error points), how texts are formatted, and the option readers.
#include "host/message_file.h"
#include "host/datafile.h"
#include "host/runtime.h"
#include "module/messages.h"
#include "testkit/runtime_fixture.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <fstream>
#include <functional>

namespace {

// Writes small message and option files from strings, opens them with MessageFile against an
// argument table, and checks either the parts of the StartupError or the texts and options read
// back. A table gives the argument kinds a message number takes, and a row with number 0 ends it.
// The later tests edit the fixture's own copy of the shipped file and start the module on it, to
// show that a missing message or option stops the start.
const MessageArguments TABLE[] = {
    {1, "s"}, {2, "d"}, {3, "sccscc"}, {4, "u"}, {5, "sd"}, {6, ""}, {0, nullptr},
};
// Longer argument lists for messages 1, 2 and 4, so that one text can try several conversions:
// "ddddd" feeds %5d, %-4d, %05d, %+d and %i, while %% takes nothing.
const MessageArguments FORMAT_TABLE[] = {
    {1, "ssss"}, {2, "ddddd"}, {3, "sccscc"}, {4, "uuuuu"}, {5, "sd"}, {6, ""}, {0, nullptr},
};

class MessageFileTest : public ::testing::Test {
 protected:
  // Binary mode keeps the bytes as given, invalid UTF-8 included. The temporary stream closes at
  // the end of its statement, so the content is on disk before the path is returned. Each call
  // replaces the same test.mcv.
  std::filesystem::path write(const std::string& content) {
    auto path = host_.dir() / "test.mcv";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  host::MessageFile open(const std::string& content, const MessageArguments* table = TABLE) {
    return host::MessageFile(write(content), table);
  }

  // Supplies the directory for the files and the runtime's options; the tests of this class never
  // start the module on it.
  tv::RuntimeFixture host_;
};

// Takes a pointer because va_start is undefined when the last named parameter is a reference. The
// compiler cannot check the arguments behind it: they must match the kinds declared for the
// message in number, order and type.
std::string format(const host::MessageText* text, ...) {
  va_list args;
  va_start(args, text);
  std::string out;
  host::format_message(*text, args, out);
  va_end(args);
  return out;
}

TEST_F(MessageFileTest, RefusesBadFilesNamingTheFault) {
  // Each row is one whole file. A byte sequence can fail in two ways: E6 97 A5 is valid UTF-8 for
  // a character that code page 437 lacks, while C3 28 is not UTF-8 at all, as 28 cannot continue a
  // sequence. The \\x00 row holds a backslash and digits, not a real NUL, so the C string is not
  // cut there.
  struct Case {
    const char* content;
    std::vector<std::string> expected;  // parts of the error text
  } cases[] = {
      {"# c\n\nmessage 5 = \"%s %s\"\n", {"test.mcv", "message 5 (line 3)", "%s %s", "%s %d"}},
      {"message 1 = \"%d\"\n", {"message 1 (line 1)", "%d", "%s"}},
      {"message 6 = \"%s\"\n", {"message 6 (line 1)", "none"}},
      {"message 99 = \"%d\"\n", {"message 99 (line 1)"}},  // not in the table: no arguments
      {"message 2 = \"%*d\"\n", {"message 2 (line 1)", "'*'"}},
      {"message 2 = \"%n\"\n", {"message 2 (line 1)", "not supported"}},
      {"message 2 = \"%ld %f\"\n", {"message 2 (line 1)", "%f", "not supported"}},
      {"message 2 = \"%2000d\"\n", {"message 2", "above 1000"}},
      {"message 1 = \"%s %\"\n", {"message 1", "incomplete"}},
      {"\nmessage 6 = \"caf\xE6\x97\xA5\"\n", {"test.mcv: line 2", "no code page 437 form"}},
      {"message 6 = \"\xC3\x28\"\n", {"line 1", "invalid UTF-8"}},
      {"message 6 = \"a\\qb\"\n", {"line 1", "unknown escape \\q"}},
      {"message 6 = \"a\\x4\"\n", {"line 1", "two hexadecimal digits"}},
      {"message 6 = \"a\\x00\"\n", {"line 1", "NUL"}},
      {"message 6 = \"open\n", {"line 1", "no closing quote"}},
      {"message 6 = \"a\" b\n", {"line 1", "after the closing quote"}},
      {"\n\nmessage 6 {\ntext\n", {"line 3", "no closing '}'"}},
      {"message 6 = \"a\"\nmessage 6 = \"b\"\n", {"line 2", "twice", "line 1"}},
      {"option 3 a = 1\noption 3 b = 2\n", {"line 2", "option 3", "twice"}},
      {"message 6 plain = \"a\"\n", {"line 1", "plain form of message 6 has no message"}},
      {"message 6 menu = \"a\"\n", {"line 1", "menu form of message 6 has no message"}},
      {"message 6 = \"a\"\nmessage 6 menu plain = \"b\"\nmessage 6 menu plain = \"c\"\n",
       {"line 3", "menu form of the plain form of message 6", "twice", "line 2"}},
      {"message 6 quiet = \"a\"\n", {"line 1", "quiet form of message 6 has no message"}},
      {"message 6 = \"a\"\nmessage 6 quiet plain = \"b\"\nmessage 6 quiet plain = \"c\"\n",
       {"line 3", "quiet form of the plain form of message 6", "twice", "line 2"}},
      {"message 6 = \"a\"\nmessage 6 quiet menu = \"b\"\n", {"line 2", "'=' or '{' expected"}},
      {"message 5 = \"%s %d\"\n\nmessage 5 plain {\n%s\n}\n", {"message 5 (line 3)", "%s %d"}},
      {"messages 6 = \"a\"\n", {"line 1", "unknown line"}},
      {"message x = \"a\"\n", {"line 1", "number expected"}},
      {"message 1x = \"a\"\n", {"line 1", "number expected", "\"1x\""}},
      {"message -1 = \"a\"\n", {"line 1", "number expected"}},
      {"message 99999999999 = \"a\"\n", {"line 1", "number expected"}},
      {"message 5 = \"%99999999999d\"\n", {"line 1", "width or precision above 1000"}},
      {"message 5 = \"%.1001s\"\n", {"line 1", "width or precision above 1000"}},
      {"option 3 = 1\n", {"line 1", "option name expected"}},
      {"option 3 name 1\n", {"line 1", "'=' expected"}},
  };
  for (const auto& c : cases) {
    try {
      open(c.content);
      ADD_FAILURE() << "opened: " << c.content;
    } catch (const host::StartupError& e) {
      // The parts are looked for one by one, so their order and the words between them are not
      // checked.
      for (const auto& part : c.expected)
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what() << "\n  for: " << c.content;
    }
  }
}

TEST_F(MessageFileTest, AByteOrderMarkAtTheStartIsSkipped) {
  auto file = open("\xEF\xBB\xBFmessage 6 = \"x\"\n");
  ASSERT_TRUE(file.message(6));
  EXPECT_EQ(format(&file.message(6)->normal), "x");
  // Elsewhere it is a character like any other, and has no code page 437 form.
  EXPECT_THROW(open("message 6 = \"\xEF\xBB\xBFx\"\n"), host::StartupError);
}

// A text longer than the host's text buffer holds is refused, naming where
// it is and the limit, rather than cut short when it is shown.
TEST_F(MessageFileTest, ATextTooLongForTheHostIsAnError) {
  // Exactly the limit of 99 passed below; one more 'a' makes the 100 bytes the first row expects.
  const std::string fits(99, 'a');
  const std::string block = "# c\nmessage 6 {\n" + std::string(60, 'b') + "\n" + std::string(60, 'b') + "\n}\n";
  struct Case {
    std::string content;
    std::vector<std::string> expected;
  } cases[] = {
      {"message 6 = \"" + fits + "a\"\n", {"message 6 (line 1)", "100 bytes", "at most 99"}},
      {block, {"message 6 (line 2)", "121 bytes", "at most 99"}},
      {"\noption 3 name = \"" + fits + "a\"\n", {"line 2", "option 3", "at most 99"}},
  };
  for (const auto& c : cases) {
    try {
      // Calls the constructor directly because open() does not pass a limit.
      host::MessageFile(write(c.content), TABLE, 99);
      ADD_FAILURE() << "opened: " << c.content;
    } catch (const host::StartupError& e) {
      for (const auto& part : c.expected)
        EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what() << "\n  for: " << c.content;
    }
  }
  // Conversions do not count; what is left fits.
  EXPECT_NO_THROW(host::MessageFile(write("message 1 = \"" + fits + "%s\"\n"), TABLE, 99));
  // The host passes its own text buffer's room.
  std::filesystem::path big =
      write("message 6 = \"" + std::string(host_.runtime().options().text_buffer_size, 'x') + "\"\n");
  // The text is text_buffer_size bytes long, one more than the size - 1 the error must name. The
  // try stands inside the routine, so the exception is caught before it can leave run_routine.
  host_.runtime().run_routine(-1, [&] {
    try {
      host_msg_open(big.c_str(), TABLE);
      ADD_FAILURE() << "a text longer than the text buffer opened";
    } catch (const host::StartupError& e) {
      EXPECT_NE(std::string(e.what()).find("at most " + std::to_string(host_.runtime().options().text_buffer_size - 1)),
                std::string::npos)
          << e.what();
    }
  });
}

TEST_F(MessageFileTest, MissingFileIsAnError) {
  try {
    host::MessageFile(host_.dir() / "none.mcv", TABLE);
    FAIL();
  } catch (const host::StartupError& e) {
    EXPECT_NE(std::string(e.what()).find("none.mcv: cannot be opened"), std::string::npos);
  }
}

TEST_F(MessageFileTest, FormatsTextsWithTheirDeclaredArguments) {
  auto file = open(
      "# comment\n"
      "message 1 = \"[%s|%-5s|%.2s|%8.3s]\"\n"
      "message 2 = \"100%% %5d|%-4d|%05d|%+d|%i\"\n"
      "message 3 = \"%s%c%c %s%-2c%c\"\n"
      "message 4 = \"%u %lu %x %#X %08u\"\n"
      "message 6 = \"\xE2\x99\xA0\xE2\x99\xA5 \\e[1m\\x41\\\\\\\"\\r\"\n"
      "message 5 {\n"
      "line %s\n"
      "  # not a comment: %d\n"
      "}\n",
      FORMAT_TABLE);
  ASSERT_TRUE(file.message(1));
  // Each message has its own argument kinds; pass them as the module does.
  auto m = [&](int n) { return &file.message(n)->normal; };
  // In %8.3s the precision cuts first and the width pads after: "abcdef" becomes "abc", then five
  // spaces go before it.
  EXPECT_EQ(format(m(1), "abc", "abc", "abc", "abcdef"), "[abc|abc  |ab|     abc]");
  // A null string argument prints as an empty one and is still padded like it.
  EXPECT_EQ(format(m(1), nullptr, "x", "y", "z"), "[|x    |y|       z]");
  EXPECT_EQ(format(m(2), 42, -7, 3, 5, 9), "100%    42|-7  |00003|+5|9");
  // The empty string keeps its place among the arguments, so 'K' goes to %-2c and is padded to "K
  // ". Bytes such as 06 and 03 pass through %c unchanged.
  EXPECT_EQ(format(m(3), "\x1b[31m", 'A', '\x06', "", 'K', '\x03'),
            "\x1b[31m"
            "A\x06 K \x03");
  // The 7u for %lu is a plain unsigned int: the l must not make the formatter read a wider
  // argument, or the ones after it could shift.
  EXPECT_EQ(format(m(4), 4000000000u, 7u, 255u, 255u, 12u), "4000000000 7 ff 0XFF 00000012");
  // The two UTF-8 characters become single code page 437 bytes, 06 and 03, and the escapes become
  // ESC, 'A', a backslash, a quote and a carriage return.
  EXPECT_EQ(format(m(6)), "\x06\x03 \x1b[1mA\\\"\r");
  // A block keeps its indentation and a leading '#', joins its lines with \n and ends without one.
  EXPECT_EQ(format(m(5), "one", 2), "line one\n  # not a comment: 2");
  EXPECT_EQ(file.message(7), nullptr);
}

TEST_F(MessageFileTest, FlagsUndefinedForAConversionAreDropped) {
  auto file = open("message 1 = \"[%#05s]\"\nmessage 2 = \"[% 03d]\"\n");
  // C defines neither # nor 0 for %s. Only the width of 5 is left, so "ab" is padded with three
  // spaces, not zeros.
  EXPECT_EQ(format(&file.message(1)->normal, "ab"), "[   ab]");
  // Both flags are defined for %d and stay: width 3 gives the space, one zero and the 4.
  EXPECT_EQ(format(&file.message(2)->normal, 4), "[ 04]");
}

TEST_F(MessageFileTest, PlainFormIsKeptBesideTheMessage) {
  auto file = open("message 1 = \"\\e[1m%s\"\nmessage 1 plain = \"*%s*\"\nmessage 6 = \"x\"\n");
  ASSERT_TRUE(file.message(1)->plain);
  // The &* turns the content of plain into the pointer that format() takes; the assertion above
  // makes sure there is content.
  EXPECT_EQ(format(&*file.message(1)->plain, "hi"), "*hi*");
  // A message without a plain form reports none; it does not fall back to the normal text.
  EXPECT_FALSE(file.message(6)->plain);
}

TEST_F(MessageFileTest, OptionReaders) {
  auto file = open(
      "option 3 access_key = \"\"\n"
      "option 6 game_price = 10\n"
      "option 7 big = 3000000000\n"
      "option 8 free_games = YES\n"
      "option 9 other = no\n"
      "option 10 maybe = perhaps\n"
      "option 11 negative = -5\n"
      "option 26 mail_sender = Tarnvale Host  \n"
      "option 27 topic = \"a \\\"b\\\" \xE2\x99\xA0\"\n"
      "option 28 word = 12abc\n");
  EXPECT_EQ(file.option_number(6, 0, 2000000000), 10);
  // Above the range of a signed 32-bit int, so the reader has to work in a wider type.
  EXPECT_EQ(file.option_number(7, 0, 4000000000), 3000000000);
  EXPECT_EQ(file.option_number(11, -10, 10), -5);
  EXPECT_TRUE(file.option_yes_no(8));
  EXPECT_FALSE(file.option_yes_no(9));
  EXPECT_STREQ(file.option_text(3), "");
  // An unquoted value loses its trailing spaces.
  EXPECT_STREQ(file.option_text(26), "Tarnvale Host");
  // A quoted value goes through the same escapes and code page conversion as a message text.
  EXPECT_STREQ(file.option_text(27), "a \"b\" \x06");

  // The reads are wrapped in lambdas so that they run, and throw, inside the try below. Option 12
  // is not in the file, so its error can give only the number; the others also give the name and
  // the value found. "12abc" is refused as a whole, not read as 12.
  struct Bad {
    std::function<void()> read;
    std::vector<std::string> expected;
  } bad[] = {
      {[&] { file.option_number(12, 0, 1000); }, {"option 12", "missing", "0 to 1000"}},
      {[&] { file.option_number(6, 0, 5); }, {"option 6 (game_price", "0 to 5", "found \"10\""}},
      {[&] { file.option_number(7, 0, 2000000000); }, {"option 7 (big", "found \"3000000000\""}},
      {[&] { file.option_number(28, 0, 100); }, {"option 28 (word", "found \"12abc\""}},
      {[&] { file.option_yes_no(10); }, {"option 10 (maybe", "yes or no", "found \"perhaps\""}},
      {[&] { file.option_yes_no(12); }, {"option 12", "missing"}},
      {[&] { file.option_text(12); }, {"option 12", "missing"}},
  };
  for (const auto& b : bad) {
    try {
      b.read();
      ADD_FAILURE() << "no error for " << b.expected[0];
    } catch (const host::StartupError& e) {
      for (const auto& part : b.expected) EXPECT_NE(std::string(e.what()).find(part), std::string::npos) << e.what();
    }
  }
}

// The fixture's edits of its copy: an option's value replaced or added, a
// message in block form replaced by one line, its plain form left alone.
TEST_F(MessageFileTest, FixtureEditsTheCopiedFile) {
  host_.set_option(6, "0");
  // The value is written as it would stand in the file, quotes included; option_text returns it
  // without them.
  host_.set_option(77, "\"added\"");
  host_.remove_option(7);
  // The text is passed with a real line end and control bytes and must read back the same, so the
  // fixture has to write it in a form the parser accepts on one line.
  host_.set_message(31, "menu %s|%s|%s\n\x1b[1m\x06");
  host_.set_message(60, "bye 100%% \"quoted\"");
  host_.remove_message(59);
  // Opened after the last edit, so that it reads the file with all of them in it.
  host::MessageFile file(host_.dir() / "quarnell.mcv", MESSAGE_ARGUMENTS);
  EXPECT_EQ(file.option_number(6, 0, 10), 0);
  EXPECT_STREQ(file.option_text(77), "added");
  EXPECT_EQ(file.option(7), nullptr);
  // Option 8 still has its name, so removing option 7 took no more than its own entry.
  EXPECT_EQ(file.option(8)->name, "free_games");
  EXPECT_EQ(format(&file.message(31)->normal, "a", "b", "c"), "menu a|b|c\n\x1b[1m\x06");
  EXPECT_TRUE(file.message(31)->plain);  // the plain form stays
  // The text is still a format after the edit, so %% comes out as one percent sign.
  EXPECT_EQ(format(&file.message(60)->normal), "bye 100% \"quoted\"");
  EXPECT_EQ(file.message(59), nullptr);
  EXPECT_NE(file.message(32), nullptr);  // the line after the replaced block
}

// The message file shipped with the module opens against the module's table.
TEST_F(MessageFileTest, DefaultFileMatchesTheModuleTable) {
  host::MessageFile file(std::filesystem::path(TARNVALE_MESSAGES_DIR) / "quarnell.mcv", MESSAGE_ARGUMENTS);
  // Opening checks the texts that are in the file against the table; this loop checks the other
  // direction, that no number of the table is without a text.
  for (const MessageArguments* m = MESSAGE_ARGUMENTS; m->number; ++m)
    EXPECT_NE(file.message(m->number), nullptr) << "message " << m->number;
}

}  // namespace

// The file a sysop edits is checked whole when the module starts: a
// message the module shows or an option it reads that the file leaves
// out stops start-up naming it, as a wrong one does. Option 7 (the
// starting jackpot) is read only while there is no jackpot record: its
// absence is found all the same once the record exists.
TEST(WholeMessageFile, StartUpRefusesAFileMissingOneMessageOrOption) {
  struct Case {
    const char* name;
    std::function<void(tv::RuntimeFixture&)> edit;
    bool jackpot_stored;  // the module started once before the edit
    std::string says;
  };
  const Case cases[] = {
      {"menu", [](auto& h) { h.remove_message(31); }, false, "quarnell.mcv: message 31 is missing"},
      {"payment question", [](auto& h) { h.remove_message(35); }, true, "quarnell.mcv: message 35 is missing"},
      {"play prompt", [](auto& h) { h.remove_message(41); }, true, "message 41 is missing"},
      {"statistics", [](auto& h) { h.remove_message(56); }, false, "message 56 is missing"},
      {"a picture", [](auto& h) { h.remove_message(70); }, false, "message 70 is missing"},
      {"price", [](auto& h) { h.remove_option(6); }, false, "option 6 is missing"},
      {"starting jackpot, first start", [](auto& h) { h.remove_option(7); }, false, "option 7 is missing"},
      {"starting jackpot, record stored", [](auto& h) { h.remove_option(7); }, true,
       "quarnell.mcv: option 7 is missing"},
      {"last mail topic", [](auto& h) { h.remove_option(28); }, true, "option 28 is missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tv::RuntimeFixture host;
    // The first start stores the jackpot record and reopen() readies the host for another. The
    // edit has to come after both, or this first start would already be refused.
    if (c.jackpot_stored) {
      host.start();
      host.reopen();
    }
    c.edit(host);
    try {
      host.start();
      ADD_FAILURE() << "started";
    } catch (const host::StartupError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
    // A refused start must not leave the module loaded.
    EXPECT_FALSE(host.runtime().module_loaded());
  }
  // The files as shipped start, and a message the module does not name may
  // be left out.
  tv::RuntimeFixture host;
  // An extra number is accepted because a message outside the table counts as taking no arguments,
  // and this text has no conversions.
  host.set_message(99, "not the module's");
  EXPECT_NO_THROW(host.start());
}

// The description file's options lines: numbers and ranges, refused when
// they are not.
TEST(WholeMessageFile, DescriptionFileDeclaresTheOptions) {
  auto description = host::parse_module_description("options quarnell.mcv 3 6-8 12\noptions other.mcv 1\n", "T.MDF");
  ASSERT_EQ(description.options.size(), 2u);
  EXPECT_EQ(description.options[0].file, "quarnell.mcv");
  // The range 6-8 is expanded with both ends, and the numbers keep the order of the line.
  EXPECT_EQ(description.options[0].numbers, (std::vector<int>{3, 6, 7, 8, 12}));
  EXPECT_EQ(description.options[0].origin, "T.MDF:1");
  // In turn: no numbers, a range that runs backwards, a word, zero, and a range without an end.
  // Each stands on the first line, hence the T.MDF:1 expected in the error.
  for (const char* bad : {"options quarnell.mcv\n", "options quarnell.mcv 8-6\n", "options quarnell.mcv x\n",
                          "options quarnell.mcv 0\n", "options quarnell.mcv 3-\n"}) {
    try {
      host::parse_module_description(bad, "T.MDF");
      ADD_FAILURE() << "accepted: " << bad;
    } catch (const host::StartupError& e) {
      EXPECT_NE(std::string(e.what()).find("T.MDF:1"), std::string::npos) << e.what();
    }
  }
}
