// The drop-file readers over the variants BBS hosts write, the user-id made
// from a caller's name and kept for one name, and finding the file
// regardless of case.
#include "server/dropfile.h"
#include "server/door_names.h"
#include "testkit/runtime_fixture.h"
#include "testkit/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using server::DropFile;
using server::DropFileError;
using server::Link;

namespace {

// Lines joined with a line end, as a host writes them.
std::string join(const std::vector<std::string>& lines, const std::string& end = "\n") {
  // The end follows each line, the last one too, so a row that wants no final line end must cut it
  // off itself. No lines give an empty text.
  std::string text;
  for (const auto& line : lines) text += line + end;
  return text;
}

// A DOOR32.SYS: comm type, handle, baud, BBS, record, real name, alias,
// security, minutes, emulation, node.
std::vector<std::string> door32(std::string comm = "2", std::string handle = "7", std::string minutes = "60",
                                std::string emulation = "1", std::string alias = "Johnny") {
  return {comm, handle, "38400", "SomeBBS 1.0", "42", "John Smith", alias, "50", minutes, emulation, "3"};
}

// A DOOR.SYS of `count` lines (31 or 52), with the fields the door reads.
std::vector<std::string> door_sys(size_t count, std::string port = "COM0:", std::string seconds = "1800",
                                  std::string minutes = "30", std::string graphics = "GR") {
  // Filling with "0" lets a numeric field that is not set below still read as a number. The count
  // must be at least 20, since index 19 is written without a check.
  std::vector<std::string> lines(count, "0");
  lines[0] = port;
  lines[3] = "2";  // node
  lines[9] = "Mary Jones";
  lines[13] = "SECRET";  // the caller's password: never used
  lines[17] = seconds;
  lines[18] = minutes;
  lines[19] = graphics;
  if (count >= 36) lines[35] = "Mare";
  return lines;
}

// What one parse must give. The handle is -1 in each row whose link is standard_io; a number comes
// with a socket or a serial link.
struct Expected {
  Link link;
  int handle;
  // No value means unlimited time, which is not the same as 0, no time left: a negative time in
  // the file must give 0.
  std::optional<int64_t> seconds_left;
  bool ansi;
  int64_t node;
  std::string real_name;
  std::string alias;
};

// One row of the table: the text goes to parse_door_sys or parse_door32 by the flag, and each
// field of the result is held against the expected one.
struct ReadCase {
  const char* name;
  bool is_door_sys;
  std::string text;
  Expected expected;
};

}  // namespace

TEST(DropFile, ReadsTheVariantsHostsWrite) {
  auto lines_with = [](std::vector<std::string> lines, size_t index, std::string value) {
    lines[index] = std::move(value);
    return lines;
  };
  // What the default door32() lines must give; its 60 minutes are 60 * 60 = 3600 seconds.
  const Expected johnny{Link::socket, 7, 3600, true, 3, "John Smith", "Johnny"};
  // Changes a copy of the default result, so a row states only the fields in which it differs and
  // the others are still checked.
  auto johnny_with = [&](auto change) {
    Expected e = johnny;
    change(e);
    return e;
  };
  // The DOOR32.SYS time is in minutes up to 1440 (1440 * 60 = 86400 seconds), while 1441 and 5400
  // are taken as seconds already; 32699, 32767 and the largest 64-bit number all mean unlimited.
  // In DOOR.SYS the seconds win, so 95 seconds beside 2 minutes gives 95, and blank seconds take
  // the minutes, 30 * 60 = 1800. Minutes of 32767 mean unlimited there even beside seconds of 0.
  const ReadCase cases[] = {
      {"door32 LF", false, join(door32()), johnny},
      {"door32 CR LF", false, join(door32(), "\r\n"), johnny},
      {"door32 lone CR", false, join(door32(), "\r"), johnny},
      {"door32 trailing blank lines", false, join(door32(), "\r\n") + "\r\n\r\n   \r\n", johnny},
      {"door32 no final line end", false, join(door32()).substr(0, join(door32()).size() - 1), johnny},
      {"door32 blanks around numbers", false, join(door32(" 2 ", "\t7", "60 ")), johnny},
      {"door32 local", false, join(door32("0", "0")),
       johnny_with([](Expected& e) { e.link = Link::standard_io, e.handle = -1; })},
      {"door32 telnet handle -1 is stdio", false, join(door32("2", "-1")),
       johnny_with([](Expected& e) { e.link = Link::standard_io, e.handle = -1; })},
      {"door32 telnet handle 0 is stdio", false, join(door32("2", "0")),
       johnny_with([](Expected& e) { e.link = Link::standard_io, e.handle = -1; })},
      {"door32 serial", false, join(door32("1", "5")),
       johnny_with([](Expected& e) { e.link = Link::serial, e.handle = 5; })},
      {"door32 32767 minutes is unlimited", false, join(door32("2", "7", "32767")),
       johnny_with([](Expected& e) { e.seconds_left = std::nullopt; })},
      {"door32 32699 minutes is unlimited", false, join(door32("2", "7", "32699")),
       johnny_with([](Expected& e) { e.seconds_left = std::nullopt; })},
      {"door32 huge minutes is unlimited", false, join(door32("2", "7", "9223372036854775807")),
       johnny_with([](Expected& e) { e.seconds_left = std::nullopt; })},
      {"door32 1440 minutes", false, join(door32("2", "7", "1440")),
       johnny_with([](Expected& e) { e.seconds_left = 86400; })},
      {"door32 seconds on line 9", false, join(door32("2", "7", "5400")),
       johnny_with([](Expected& e) { e.seconds_left = 5400; })},
      {"door32 1441 is seconds", false, join(door32("2", "7", "1441")),
       johnny_with([](Expected& e) { e.seconds_left = 1441; })},
      {"door32 negative time is none", false, join(door32("2", "7", "-5")),
       johnny_with([](Expected& e) { e.seconds_left = 0; })},
      {"door32 ascii", false, join(door32("2", "7", "60", "0")), johnny_with([](Expected& e) { e.ansi = false; })},
      {"door32 max graphics", false, join(door32("2", "7", "60", "4")), johnny},
      {"door32 blank node", false, join(lines_with(door32(), 10, "")), johnny_with([](Expected& e) { e.node = 0; })},
      {"door32 odd alias kept as written", false, join(door32("2", "7", "60", "1", "  D@rk__L0rd!  ")),
       johnny_with([](Expected& e) { e.alias = "D@rk__L0rd!"; })},
      {"door.sys 52 lines COM0: GR",
       true,
       join(door_sys(52), "\r\n"),
       {Link::standard_io, -1, 1800, true, 2, "Mary Jones", "Mare"}},
      {"door.sys 31 lines COM1 NG",
       true,
       join(door_sys(31, "COM1", "1800", "30", "NG")),
       {Link::standard_io, -1, 1800, false, 2, "Mary Jones", ""}},
      {"door.sys com0 in lower case",
       true,
       join(door_sys(31, "com0")),
       {Link::standard_io, -1, 1800, true, 2, "Mary Jones", ""}},
      {"door.sys 7E is plain",
       true,
       join(door_sys(31, "COM0:", "1800", "30", "7E")),
       {Link::standard_io, -1, 1800, false, 2, "Mary Jones", ""}},
      {"door.sys blank seconds take the minutes",
       true,
       join(door_sys(31, "COM0:", "", "30")),
       {Link::standard_io, -1, 1800, true, 2, "Mary Jones", ""}},
      {"door.sys seconds win over minutes",
       true,
       join(door_sys(31, "COM0:", "95", "2")),
       {Link::standard_io, -1, 95, true, 2, "Mary Jones", ""}},
      {"door.sys 32767 minutes is unlimited",
       true,
       join(door_sys(52, "COM0:", "0", "32767")),
       {Link::standard_io, -1, std::nullopt, true, 2, "Mary Jones", "Mare"}},
      {"door.sys trailing blank lines",
       true,
       join(door_sys(31)) + "\n\n\n",
       {Link::standard_io, -1, 1800, true, 2, "Mary Jones", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DropFile drop;
    // A parse that throws ends the whole test here, as there would be no result to compare; the
    // trace above then names the row. The checks after it are EXPECTs, so one wrong field does not
    // hide the others.
    ASSERT_NO_THROW(drop = c.is_door_sys ? server::parse_door_sys(c.text) : server::parse_door32(c.text));
    EXPECT_EQ(drop.link, c.expected.link);
    EXPECT_EQ(drop.handle, c.expected.handle);
    EXPECT_EQ(drop.seconds_left, c.expected.seconds_left);
    EXPECT_EQ(drop.ansi, c.expected.ansi);
    EXPECT_EQ(drop.node, c.expected.node);
    EXPECT_EQ(drop.real_name, c.expected.real_name);
    EXPECT_EQ(drop.alias, c.expected.alias);
  }
}

TEST(DropFile, RejectsWhatCannotBeUsedWithAnErrorNamingTheLine) {
  auto lines_with = [](std::vector<std::string> lines, size_t index, std::string value) {
    lines[index] = std::move(value);
    return lines;
  };
  std::string binary;
  for (int copy = 0; copy < 6; ++copy)
    for (int i = 1; i < 256; ++i) binary += static_cast<char>(i);
  const std::vector<std::string> door_sys_31 = door_sys(31);
  // Cut from a 31-line file, because door_sys(19) would write past the end of its own lines at
  // index 19.
  const std::vector<std::string> door_sys_19(door_sys_31.begin(), door_sys_31.begin() + 19);
  // A row passes when the error's text contains the message, so a row may pin only the line number
  // or the whole reason.
  struct ErrorCase {
    const char* name;
    bool is_door_sys;
    std::string text;
    const char* message;  // a part of the error's text
  };
  const ErrorCase cases[] = {
      {"door32 empty", false, "", "too short"},
      {"door32 only blank lines", false, "\r\n\r\n\r\n", "too short"},
      {"door32 five lines", false, "2\n7\n38400\nBBS\n42\n", "too short"},
      {"door32 NUL bytes", false, join(door32()) + std::string(40, '\0'), "NUL"},
      {"door32 binary", false, binary, "line 1 (comm type): not a whole number"},
      {"door32 comm type 7", false, join(door32("7")), "line 1 (comm type)"},
      {"door32 comm type text", false, join(door32("telnet")), "line 1 (comm type): not a whole number"},
      {"door32 handle garbage", false, join(door32("2", "7x")), "line 2"},
      {"door32 handle beyond int", false, join(door32("2", "99999999999")), "line 2"},
      {"door32 handle below -1", false, join(door32("2", "-2")), "line 2"},
      {"door32 minutes beyond 64 bits", false, join(door32("2", "7", "99999999999999999999999")),
       "line 9 (time left): number out of range"},
      {"door32 minutes blank", false, join(door32("2", "7", "")), "line 9"},
      {"door32 minutes with a fraction", false, join(door32("2", "7", "12.5")), "line 9"},
      {"door32 emulation negative", false, join(door32("2", "7", "60", "-1")), "line 10"},
      {"door32 node garbage", false, join(lines_with(door32(), 10, "node3")), "line 11"},
      {"door.sys 19 lines", true, join(door_sys_19), "too short"},
      {"door.sys port garbage", true, join(door_sys(31, "LPT1:")), "line 1 (port)"},
      {"door.sys port without number", true, join(door_sys(31, "COM:")), "line 1 (port)"},
      {"door.sys minutes garbage", true, join(door_sys(31, "COM0:", "60", "lots")), "line 19"},
      {"door.sys node garbage", true, join(lines_with(door_sys(31), 3, "x")), "line 4"},
      {"door.sys given a DOOR32.SYS", true, join(door32()), "too short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.is_door_sys ? server::parse_door_sys(c.text) : server::parse_door32(c.text);
      // Reached only when the parser accepts the text. It records the failure without leaving the
      // loop, so the rows after it still run.
      ADD_FAILURE() << "no error";
    } catch (const DropFileError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(DropFile, UserIdFollowsTheHostRules) {
  // Letters, digits and single blanks stay, and other characters go. A result that does not start
  // with a letter gets "User " in front, one shorter than three is filled with zeros ("X" gives
  // "X00"), and a long one is cut at 29: 10 + 1 + 10 + 1 + 7 characters in the row ending
  // "Uvwxyza". In the last row the 29th character is a blank, which goes too and leaves 28.
  const struct {
    const char* name;
    const char* expected;
  } cases[] = {
      {"Johnny", "Johnny"},
      {"  Dark   Lord  ", "Dark Lord"},
      {"\tTab\tName\t", "Tab Name"},
      {"D@rk__L0rd!", "DrkL0rd"},
      {"J\x94hn", "Jhn"},  // a code page 437 letter is dropped
      {"007", "User 007"},
      {"#1 Fan", "User 1 Fan"},
      {"Al", "Al0"},
      {"X", "X00"},
      {"", ""},
      {"!!! ???", ""},
      {"\x01\x1b[2J", "User 2J"},
      {"Abcdefghij Klmnopqrst Uvwxyzabcdef", "Abcdefghij Klmnopqrst Uvwxyza"},
      {"Abcdefghijklmnopqrstuvwxyzab cdef", "Abcdefghijklmnopqrstuvwxyzab"},  // cut at a blank
  };
  for (const auto& c : cases) {
    const std::string id = server::make_user_id(c.name);
    EXPECT_EQ(id, c.expected) << "name \"" << c.name << "\"";
    // An empty id means that the name held nothing usable. It must be skipped, as id[0] and back()
    // below need a character to look at.
    if (id.empty()) continue;
    // The general shape is checked on each id that is not empty, beside its exact text, so a new
    // row with a mistaken expectation can still be caught: 3 to 29 characters, a letter first, no
    // double blank and no blank at the end.
    EXPECT_GE(id.size(), 3u) << c.name;
    EXPECT_LE(id.size(), 29u) << c.name;
    EXPECT_TRUE((id[0] >= 'A' && id[0] <= 'Z') || (id[0] >= 'a' && id[0] <= 'z')) << c.name;
    EXPECT_EQ(id.find("  "), std::string::npos) << c.name;
    EXPECT_NE(id.back(), ' ') << c.name;
  }
}

TEST(DropFile, UserIdTakesTheAliasElseTheRealName) {
  DropFile drop;
  drop.real_name = "John Smith";
  drop.alias = "Johnny";
  EXPECT_EQ(server::drop_file_user_id(drop), "Johnny");
  // An alias that is present but makes an empty user-id counts as no alias, so the real name is
  // used.
  drop.alias = "***";
  EXPECT_EQ(server::drop_file_user_id(drop), "John Smith");
  // Now neither name gives a user-id, and that is an error, not an empty id handed back.
  drop.real_name = "";
  EXPECT_THROW(server::drop_file_user_id(drop), DropFileError);
}

namespace {

// Each test gets a fixture of its own and so an empty directory, which is why one test's drop
// files cannot be found by another.
class DropFileDir : public ::testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    // Binary mode keeps the line ends as the test gave them. The stream is a temporary, closed at
    // the end of this statement, so the file is complete when the caller gets its path.
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }

  // Must stay declared before dir_, which is initialised from it; members are made in the order of
  // their declaration.
  tv::TempDir temp_{"tarnvale-dropfile"};
  const fs::path dir_ = temp_.path();
};

}  // namespace

TEST_F(DropFileDir, FindsTheFileInAnyCase) {
  // The result must carry the name as it stands on the disk, not as it was asked for, so each
  // spelling below expects "Door32.Sys".
  write("Door32.Sys", join(door32()));
  for (const char* name : {"door32.sys", "DOOR32.SYS", "Door32.Sys", "dOOR32.sYS"}) {
    auto found = server::find_drop_file(dir_ / name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(found->filename(), "Door32.Sys") << name;
  }
  // A file that is absent, and even a directory that is absent, give no value and no exception.
  EXPECT_FALSE(server::find_drop_file(dir_ / "door.sys"));
  EXPECT_FALSE(server::find_drop_file(dir_ / "missing" / "door32.sys"));
}

TEST_F(DropFileDir, ADirectoryPrefersDoor32SysToDoorSys) {
  write("DOOR.SYS", join(door_sys(52)));
  auto found = server::find_drop_file(dir_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "DOOR.SYS");
  EXPECT_EQ(server::read_drop_file(dir_).format, server::DropFormat::door_sys);

  // DOOR.SYS stays in place, so from here on both files are there and the order of preference
  // decides.
  write("door32.sys", join(door32()));
  found = server::find_drop_file(dir_);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "door32.sys");
  EXPECT_EQ(server::read_drop_file(dir_).format, server::DropFormat::door32);
}

TEST_F(DropFileDir, TheFormatFollowsTheNameElseTheFirstLine) {
  EXPECT_EQ(server::read_drop_file(write("DOOR.SYS", join(door_sys(31)))).format, server::DropFormat::door_sys);
  // The name node1.drop tells nothing, so the first line decides: "COM0:" here, and the comm type
  // "2" in the next file.
  EXPECT_EQ(server::read_drop_file(write("node1.drop", join(door_sys(31)))).format, server::DropFormat::door_sys);
  EXPECT_EQ(server::read_drop_file(write("node2.drop", join(door32()))).format, server::DropFormat::door32);
}

TEST_F(DropFileDir, ReadErrorsNameTheFile) {
  // Returns the error's text, or "no error" when the read succeeds, which holds none of the parts
  // looked for below and so fails the check.
  auto message = [](const fs::path& path) {
    try {
      server::read_drop_file(path);
    } catch (const DropFileError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const fs::path short_file = write("DOOR32.SYS", "2\n7\n");
  EXPECT_NE(message(short_file).find(short_file.string()), std::string::npos) << message(short_file);
  EXPECT_NE(message(dir_ / "nothing.sys").find("no drop file"), std::string::npos);
  // The text is a whole DOOR32.SYS with MAX_DROP_FILE_SIZE more bytes behind it, so it is over the
  // limit whether or not a file of just that size is allowed.
  const fs::path big = write("big.sys", join(door32()) + std::string(server::MAX_DROP_FILE_SIZE, 'x'));
  EXPECT_NE(message(big).find("too large"), std::string::npos) << message(big);
}

namespace {

// A DORINFOn.DEF: BBS, sysop's first and last name, port, baud, network,
// caller's first and last name, town, graphics, security, minutes, FOSSIL.
std::vector<std::string> dorinfo(std::string graphics = "1", std::string minutes = "45", std::string last = "JONES") {
  return {"Some BBS", "Sam", "Sysop", "COM0", "38400 BAUD,N,8,1", "0", "MARY", last, "Townby",
          graphics,   "50",  minutes, "-1"};
}

// The three bytes of the UTF-8 byte order mark. Left in place they would become part of the first
// line, and a comm type of "2" would no longer be a number.
const std::string MARK = "\xEF\xBB\xBF";

// Works on a copy. The count must not be above the number of lines, or resize would add empty
// lines at the end instead of cutting.
std::vector<std::string> first_lines(std::vector<std::string> lines, size_t count) {
  lines.resize(count);
  return lines;
}

}  // namespace

TEST(DropFile, ReadsDorinfoAndSkipsAByteOrderMarkInEveryFormat) {
  // The 45 minutes are 45 * 60 = 2700 seconds. The real name is the first and last name with a
  // blank between, and without a last name it is "MARY" with no blank left over.
  const struct {
    const char* name;
    server::DropFormat format;
    std::string text;
    std::optional<int64_t> seconds_left;
    bool ansi;
    std::string real_name;
  } cases[] = {
      {"dorinfo LF", server::DropFormat::dorinfo, join(dorinfo()), 2700, true, "MARY JONES"},
      {"dorinfo CR LF", server::DropFormat::dorinfo, join(dorinfo(), "\r\n"), 2700, true, "MARY JONES"},
      {"dorinfo without the FOSSIL line", server::DropFormat::dorinfo, join(first_lines(dorinfo(), 12), "\r\n"), 2700,
       true, "MARY JONES"},
      {"dorinfo ascii", server::DropFormat::dorinfo, join(dorinfo("0")), 2700, false, "MARY JONES"},
      {"dorinfo no last name", server::DropFormat::dorinfo, join(dorinfo("1", "45", "")), 2700, true, "MARY"},
      {"dorinfo unlimited", server::DropFormat::dorinfo, join(dorinfo("1", "32767")), std::nullopt, true, "MARY JONES"},
      {"dorinfo with a mark", server::DropFormat::dorinfo, MARK + join(dorinfo(), "\r\n"), 2700, true, "MARY JONES"},
      {"door32 with a mark", server::DropFormat::door32, MARK + join(door32(), "\r\n"), 3600, true, "John Smith"},
      {"door.sys with a mark", server::DropFormat::door_sys, MARK + join(door_sys(52), "\r\n"), 1800, true,
       "Mary Jones"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DropFile drop;
    // The row's format picks the parser, and the check of drop.format below shows that each parser
    // marks its result with its own format.
    ASSERT_NO_THROW(drop = c.format == server::DropFormat::dorinfo  ? server::parse_dorinfo(c.text)
                           : c.format == server::DropFormat::door32 ? server::parse_door32(c.text)
                                                                    : server::parse_door_sys(c.text));
    EXPECT_EQ(drop.format, c.format);
    EXPECT_EQ(drop.seconds_left, c.seconds_left);
    EXPECT_EQ(drop.ansi, c.ansi);
    EXPECT_EQ(drop.real_name, c.real_name);
    // This format has no alias line, so the user-id of such a caller has to come from the real
    // name.
    if (c.format == server::DropFormat::dorinfo) {
      EXPECT_EQ(drop.link, Link::standard_io);
      EXPECT_EQ(drop.alias, "");
    }
  }

  // Twelve lines are the least: 11 are refused here, while 12, without the last line, are read in
  // the table above.
  const struct {
    std::string text;
    const char* message;
  } errors[] = {
      {join(first_lines(dorinfo(), 11)), "DORINFO4.DEF: too short"},
      {join(dorinfo("color")), "DORINFO4.DEF line 10 (graphics): not a whole number"},
      {join(dorinfo("-1")), "DORINFO4.DEF line 10 (graphics)"},
      {join(dorinfo("1", "soon")), "DORINFO4.DEF line 12 (minutes left)"},
  };
  for (const auto& e : errors) {
    try {
      // The second argument is the name the errors begin with, so a message can speak of the very
      // file that was read.
      server::parse_dorinfo(e.text, "DORINFO4.DEF");
      ADD_FAILURE() << "no error for " << e.message;
    } catch (const DropFileError& error) {
      EXPECT_NE(std::string(error.what()).find(e.message), std::string::npos) << error.what();
    }
  }
}

TEST(DropFile, TheNodeOfADorinfoFileIsInItsName) {
  // The part after DORINFO is either a whole number or one letter in either case, counted on from
  // 9: A is 10 and Z is 10 + 25 = 35. A sign, a digit with a letter, two letters, nothing at all
  // or another extension gives no node.
  const struct {
    const char* name;
    std::optional<int64_t> node;
  } cases[] = {{"DORINFO1.DEF", 1},
               {"dorinfo2.def", 2},
               {"DorInfo12.Def", 12},
               {"DORINFOA.DEF", 10},
               {"dorinfoz.def", 35},
               {"DORINFO.DEF", std::nullopt},
               {"DORINFO-1.DEF", std::nullopt},
               {"DORINFO+1.DEF", std::nullopt},
               {"DORINFO1X.DEF", std::nullopt},
               {"DORINFO1.TXT", std::nullopt},
               {"DOOR32.SYS", std::nullopt},
               {"DORINFOAB.DEF", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(server::dorinfo_node(c.name), c.node) << c.name;
}

TEST_F(DropFileDir, ADorinfoFileIsFoundByNodeAndItsErrorsNameIt) {
  // With no node given, the directory search must still find this file, and the node then comes
  // from the 1 in its name.
  write("DORINFO1.DEF", join(dorinfo()));
  DropFile drop = server::read_drop_file(dir_);
  EXPECT_EQ(drop.format, server::DropFormat::dorinfo);
  EXPECT_EQ(drop.node, 1);

  // The launcher's node picks its own file, and is the node whatever the
  // name says.
  write("dorinfo3.def", join(dorinfo("0"), "\r\n"));
  auto found = server::find_drop_file(dir_, 3);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->filename(), "dorinfo3.def");
  drop = server::read_drop_file(dir_, 3);
  EXPECT_EQ(drop.node, 3);
  // The ascii setting is only in the dorinfo3.def text, so this shows that its contents were read
  // and not those of DORINFO1.DEF.
  EXPECT_FALSE(drop.ansi);
  EXPECT_EQ(server::read_drop_file(dir_ / "DORINFO3.DEF").node, 3) << "the node from the file's name";
  // The name says 3 and the caller of the function says 7: the number passed in wins.
  EXPECT_EQ(server::read_drop_file(dir_ / "DORINFO3.DEF", 7).node, 7);
  EXPECT_EQ(server::read_drop_file(dir_, 5).node, 5) << "no DORINFO5.DEF: DORINFO1.DEF, as node 5";
  EXPECT_EQ(server::read_drop_file(dir_ / "DORINFO1.DEF", 5).node, 5);

  // DOOR32.SYS comes first in a directory, as before.
  write("DOOR32.SYS", join(door32()));
  // Node 3 has a dorinfo file of its own here, and DOOR32.SYS is still taken before it.
  EXPECT_EQ(server::read_drop_file(dir_, 3).format, server::DropFormat::door32);

  const fs::path bad = write("DORINFO9.DEF", join(dorinfo("1", "lots")));
  try {
    server::read_drop_file(bad);
    ADD_FAILURE() << "no error";
  } catch (const DropFileError& e) {
    const std::string message = e.what();
    // The message has two parts: the full path, then the parser's own text with the bare file name
    // and the line.
    EXPECT_NE(message.find(bad.string() + ": DORINFO9.DEF line 12"), std::string::npos) << message;
    EXPECT_EQ(message.find("DOOR32.SYS"), std::string::npos) << message;
  }
}

// Callers' names in the order they come to the doors, and the user-id each
// plays as, or the name of the caller whose user-id it would take.
TEST(DropFile, EachUserIdBelongsToOneCallersName) {
  tv::RuntimeFixture host;
  // The claims below go through this path while the accounts are made and deleted through the
  // runtime, so both have to work on the same database.
  const fs::path database = host.dir() / "host.db";
  ASSERT_TRUE(host.runtime().create_account("OldTimer", 700));  // made before names were kept
  // The rows depend on their order, as each claim stays for those after it. "Mary!" and "Mary?"
  // both make the user-id "Mary": the first to come gets it, and the second is told "Mary!". The
  // two long names differ only beyond the cut, so the whole name, not the user-id, must tell the
  // callers apart.
  const struct {
    const char* name;
    const char* user_id;
    const char* owner;  // null: the caller plays as user_id
  } visits[] = {
      {"J.Smith", "JSmith", nullptr},
      {"JSmith", "JSmith", "J.Smith"},
      {"J.Smith", "JSmith", nullptr},  // the owner again
      {"j.smith", "jsmith", nullptr},  // names are one in any case, as user-ids are
      {"JSMITH", "JSMITH", "J.Smith"},
      {"J Smith", "J Smith", nullptr},
      {"John Smith", "John Smith", nullptr},
      {"Mary!", "Mary", nullptr},
      {"Mary?", "Mary", "Mary!"},
      {"Old.Timer", "OldTimer", nullptr},  // the first to come keeps the old account
      {"OldTimer", "OldTimer", "Old.Timer"},
      {"Abcdefghijklmnopqrstuvwxyzab cdef", "Abcdefghijklmnopqrstuvwxyzab", nullptr},
      {"Abcdefghijklmnopqrstuvwxyzab cdeg", "Abcdefghijklmnopqrstuvwxyzab", "Abcdefghijklmnopqrstuvwxyzab cdef"},
      {"007", "User 007", nullptr},
      {"User 007", "User 007", "007"},
  };
  for (const auto& v : visits) {
    SCOPED_TRACE(v.name);
    DropFile drop;
    drop.alias = v.name;
    const std::string id = server::drop_file_user_id(drop);
    EXPECT_EQ(id, v.user_id);
    EXPECT_EQ(server::drop_file_caller_name(drop), v.name);
    // No value means that the caller may play as this id, whether newly claimed or already his.
    // Otherwise the owner's name comes back, spelled as at the first claim: "JSMITH" is told
    // "J.Smith", though "j.smith" has called since.
    const std::optional<std::string> owner = server::claim_door_user_id(database, id, v.name);
    EXPECT_EQ(owner, v.owner ? std::optional<std::string>(v.owner) : std::nullopt);
    // The account is made only once the claim is granted, so a refused caller never reaches the
    // owner's account.
    if (!owner) host.runtime().ensure_account(id);
  }
  // The claim on the old account and the visit after it must leave its credits as they were.
  EXPECT_EQ(host.runtime().find_account("OldTimer")->credits, 700);

  // A deleted account's user-id is free for the next name.
  ASSERT_TRUE(host.runtime().delete_account("Mary"));
  EXPECT_EQ(server::claim_door_user_id(database, "Mary", "Mary?"), std::nullopt);
  host.runtime().ensure_account("Mary");
  // The owner has changed: "Mary!", who held the id before the deletion, is now the one refused.
  EXPECT_EQ(server::claim_door_user_id(database, "Mary", "Mary!"), std::optional<std::string>("Mary?"));
}
