// dropfile.cpp - reading DOOR32.SYS, DOOR.SYS and DORINFOn.DEF.
#include "server/dropfile.h"

#include "base/numbers.h"
#include "callers/passwords.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <vector>

namespace server {
namespace {

// The file's lines without their line ends (LF, CR LF or a lone CR), with
// trailing blank lines dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views returned point into `text`, so the caller must keep that buffer alive while the
  // lines are in use.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.push_back(text.substr(start, i - start));
    // CR LF counts as one line end. Without this skip each such line would be followed by an empty
    // one and every later line number would double.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  // A last line without a line end still counts; a text that ends in a line end adds no empty line
  // after it.
  if (start < text.size()) lines.push_back(text.substr(start));
  auto blank = [](std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; };
  while (!lines.empty() && blank(lines.back())) lines.pop_back();
  return lines;
}

std::string_view trim(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

// ASCII letters only and independent of the locale, so bytes above 127 in a name compare as they
// are.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_any_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// The text of line `number` (counted from 1) and what it holds, for errors.
struct Lines {
  std::vector<std::string_view> lines;
  std::string_view format;

  // Unchecked: `number` must lie between 1 and lines.size(). checked_lines guarantees the lines a
  // format needs; a reader tests the size itself before it asks for an optional line further down.
  std::string_view at(size_t number) const { return trim(lines[number - 1]); }

  [[noreturn]] void fail(size_t number, std::string_view what, std::string_view problem) const {
    throw DropFileError(std::string(format) + " line " + std::to_string(number) + " (" + std::string(what) +
                        "): " + std::string(problem));
  }

  // A whole decimal number, optionally signed, in 64 bits; nullopt for
  // anything else.
  std::optional<int64_t> parse(size_t number) const {
    return base::parse_whole_number(at(number), INT64_MIN, INT64_MAX);
  }

  // The throwing counterpart of parse, for fields a reader cannot do without. The value is looked
  // at again only after a refusal, to choose the message.
  int64_t number(size_t number, std::string_view what) const {
    if (std::optional<int64_t> value = parse(number)) return *value;
    const std::string_view text = at(number);
    // Refused: a number too long for 64 bits, or no number at all.
    const std::string_view digits = text.substr(!text.empty() && (text.front() == '+' || text.front() == '-'));
    // With the sign cut off, "+99999999999999999999" is digits alone and so out of range, while
    // "12a", a lone "-" or a blank line is not a whole number.
    const bool too_long = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
    fail(number, what, too_long ? "number out of range" : "not a whole number");
  }
};

// The text without a UTF-8 byte-order mark in front, which some hosts'
// editors and writers put there.
std::string_view without_mark(std::string_view text) {
  constexpr std::string_view MARK = "\xEF\xBB\xBF";
  if (text.substr(0, MARK.size()) == MARK) text.remove_prefix(MARK.size());
  return text;
}

Lines checked_lines(std::string_view text, std::string_view format, size_t needed) {
  text = without_mark(text);
  if (text.find('\0') != std::string_view::npos)
    throw DropFileError(std::string(format) + ": not a text file (holds NUL bytes)");
  Lines lines{split_lines(text), format};
  // Trailing blank lines are gone by now, so a file whose last needed line is blank counts as too
  // short.
  if (lines.lines.size() < needed)
    throw DropFileError(std::string(format) + ": too short: " + std::to_string(lines.lines.size()) +
                        " lines, at least " + std::to_string(needed) + " needed");
  return lines;
}

}  // namespace

DropFile parse_door32(std::string_view text) {
  // Line 11 (the node) may be blank, and then trimmed away as a trailing
  // blank line, so 10 lines are enough.
  const Lines lines = checked_lines(text, "DOOR32.SYS", 10);
  DropFile drop;
  drop.format = DropFormat::door32;

  const int64_t comm = lines.number(1, "comm type");
  if (comm < 0 || comm > 2) lines.fail(1, "comm type", "must be 0 (local), 1 (serial) or 2 (telnet)");
  const int64_t handle = lines.number(2, "comm handle");
  // The upper bound keeps the narrowing to int further down lossless. The line is read before the
  // comm type is considered, so a local caller's file needs a number here too.
  if (handle < -1 || handle > INT_MAX) lines.fail(2, "comm handle", "not a descriptor");
  // Comm type 0, or a handle of 0 or -1, is the host's own connection on
  // standard input and output.
  if (comm == 0 || handle <= 0) {
    drop.link = Link::standard_io;
  } else {
    drop.link = comm == 2 ? Link::socket : Link::serial;
    drop.handle = static_cast<int>(handle);
  }

  drop.real_name = std::string(lines.at(6));
  drop.alias = std::string(lines.at(7));

  const int64_t left = lines.number(9, "time left");
  // The order of the tests matters, as the unlimited value is also above 1440. 1440 gives 86400
  // seconds, 1441 stays 1441 seconds (about 24 minutes), and -5 becomes 0, no time left.
  if (left >= UNLIMITED_MINUTES) drop.seconds_left = std::nullopt;
  else if (left > 1440) drop.seconds_left = left;  // more than a day of minutes: the host wrote seconds
  else drop.seconds_left = std::max<int64_t>(left, 0) * 60;

  const int64_t emulation = lines.number(10, "emulation");
  if (emulation < 0) lines.fail(10, "emulation", "must be 0 (ascii) or more");
  drop.ansi = emulation >= 1;

  // The size is tested first because a file of 10 lines is accepted. Without a node the default of
  // 0 stays.
  if (lines.lines.size() >= 11 && !lines.at(11).empty()) {
    drop.node = lines.number(11, "node");
    if (drop.node < 0) lines.fail(11, "node", "must not be negative");
  }
  return drop;
}

DropFile parse_door_sys(std::string_view text) {
  const Lines lines = checked_lines(text, "DOOR.SYS", 20);
  DropFile drop;
  drop.format = DropFormat::door_sys;

  // "COM1:", "COM0", "com2:": the host keeps the line, so standard I/O
  // whatever the port; the port is only checked to recognise the file.
  std::string_view port = lines.at(1);
  if (!port.empty() && port.back() == ':') port.remove_suffix(1);
  // "COM1:" has become "COM1" here. At least one digit is required, so a bare "COM:" is refused.
  if (port.size() < 4 || !equal_any_case(port.substr(0, 3), "com") ||
      !std::all_of(port.begin() + 3, port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    lines.fail(1, "port", "expected COM0: to COMn:");
  drop.link = Link::standard_io;

  drop.node = lines.number(4, "node");
  if (drop.node < 0) lines.fail(4, "node", "must not be negative");
  drop.real_name = std::string(lines.at(10));
  // Shorter files are accepted and leave the alias empty; drop_file_caller_name then falls back to
  // the real name.
  if (lines.lines.size() >= 36) drop.alias = std::string(lines.at(36));

  // Minutes first: only they carry the "unlimited" value. A host that
  // leaves the seconds blank or garbled still gives the minutes.
  const int64_t minutes = lines.number(19, "minutes left");
  if (minutes >= UNLIMITED_MINUTES) {
    drop.seconds_left = std::nullopt;
  } else {
    // parse rather than number, so that a bad seconds line is no error: with 60 minutes and blank
    // seconds the caller gets 3600.
    const std::optional<int64_t> seconds = lines.parse(18);
    if (!seconds) drop.seconds_left = std::max<int64_t>(minutes, 0) * 60;
    else if (*seconds >= UNLIMITED_MINUTES * 60) drop.seconds_left = std::nullopt;
    else drop.seconds_left = std::max<int64_t>(*seconds, 0);
  }

  const std::string_view mode = lines.at(20);
  // Any other mode, a blank one included, means no ANSI and is not an error.
  drop.ansi = equal_any_case(mode, "GR") || equal_any_case(mode, "RIP");
  return drop;
}

DropFile parse_dorinfo(std::string_view text, std::string_view name) {
  const Lines lines = checked_lines(text, name, 12);
  DropFile drop;
  drop.format = DropFormat::dorinfo;
  // Line 4 is the port ("COM0" local, "COM1" ...): the host keeps the line,
  // as with DOOR.SYS.
  drop.link = Link::standard_io;
  std::string real_name(lines.at(7));
  const std::string_view last = lines.at(8);
  // The separating blank is added only between two parts: "John" and "Smith" give "John Smith", an
  // empty first name gives just "Smith".
  if (!last.empty()) real_name += (real_name.empty() ? "" : " ") + std::string(last);
  drop.real_name = real_name;

  const int64_t graphics = lines.number(10, "graphics");
  if (graphics < 0) lines.fail(10, "graphics", "must be 0 (ascii) or more");
  drop.ansi = graphics >= 1;

  const int64_t minutes = lines.number(12, "minutes left");
  // Unlike DOOR32.SYS, a value above 1440 is still minutes here: 1441 gives 86460 seconds.
  if (minutes >= UNLIMITED_MINUTES) drop.seconds_left = std::nullopt;
  else drop.seconds_left = std::max<int64_t>(minutes, 0) * 60;
  return drop;
}

std::optional<int64_t> dorinfo_node(std::string_view file_name) {
  constexpr std::string_view HEAD = "dorinfo", TAIL = ".def";
  // Head and tail take 11 characters, so a longer name leaves at least one in the middle. That
  // makes the front() calls below valid, and "dorinfo.def" is no match.
  if (file_name.size() <= HEAD.size() + TAIL.size() || !equal_any_case(file_name.substr(0, HEAD.size()), HEAD) ||
      !equal_any_case(file_name.substr(file_name.size() - TAIL.size()), TAIL))
    return std::nullopt;
  const std::string_view middle = file_name.substr(HEAD.size(), file_name.size() - HEAD.size() - TAIL.size());
  const char first = lower(middle.front());
  // A single letter continues after node 9: "A" is 10 and "Z" is 35.
  if (middle.size() == 1 && first >= 'a' && first <= 'z') return 10 + (first - 'a');
  // Digits alone: no sign in a file name.
  if (middle.front() == '+') return std::nullopt;
  return base::parse_whole_number(middle, 0, INT64_MAX);
}

std::optional<std::filesystem::path> find_drop_file(const std::filesystem::path& given, std::optional<int64_t> node) {
  namespace fs = std::filesystem;
  // The error_code overloads keep the search from throwing: a directory that cannot be read simply
  // holds no match.
  std::error_code ec;
  auto match_in = [&](const fs::path& dir, std::string_view name) -> std::optional<fs::path> {
    std::vector<fs::path> found;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      // A separate code, since the loop stops on `ec`: one entry whose type cannot be read must
      // not end the search.
      std::error_code type_ec;
      if (equal_any_case(it->path().filename().string(), name) && it->is_regular_file(type_ec))
        found.push_back(it->path());
    }
    if (found.empty()) return std::nullopt;
    // Directory order is unspecified. Sorting makes the choice repeatable when names differ only
    // in case: "DOOR.SYS" comes before "door.sys".
    std::sort(found.begin(), found.end());
    return found.front();
  };

  if (fs::is_directory(given, ec)) {
    std::vector<std::string> names = {"door32.sys", "door.sys"};
    if (node) names.push_back("dorinfo" + std::to_string(*node) + ".def");
    names.push_back("dorinfo1.def");
    for (const std::string& name : names)
      if (auto path = match_in(given, name)) return path;
    return std::nullopt;
  }
  if (fs::is_regular_file(given, ec)) return given;
  // A bare file name has no parent path, and an empty path cannot be listed, so the current
  // directory stands in.
  const fs::path dir = given.has_parent_path() ? given.parent_path() : fs::path(".");
  const std::string name = given.filename().string();
  if (name.empty()) return std::nullopt;
  return match_in(dir, name);
}

DropFile read_drop_file(const std::filesystem::path& given, std::optional<int64_t> node) {
  const auto path = find_drop_file(given, node);
  if (!path)
    throw DropFileError("no drop file at " + given.string() + " (DOOR32.SYS, DOOR.SYS or DORINFOn.DEF, in any case)");

  std::ifstream in(*path, std::ios::binary);
  if (!in) throw DropFileError(path->string() + ": cannot be read");
  // One byte more than the limit: a file of exactly 65536 bytes passes, while a larger one fills
  // the extra byte and is refused without being read to its end.
  std::string text(MAX_DROP_FILE_SIZE + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer puts the stream in a failed state, which is expected; gcount
  // tells how much arrived.
  text.resize(static_cast<size_t>(in.gcount()));
  if (text.size() > MAX_DROP_FILE_SIZE) throw DropFileError(path->string() + ": too large for a drop file");

  const std::string name = path->filename().string();
  const std::optional<int64_t> dorinfo = dorinfo_node(name);
  bool door_sys = equal_any_case(name, "door.sys");
  if (!dorinfo && !door_sys && !equal_any_case(name, "door32.sys")) {
    // The parser strips the mark only later, so it is stripped here as well, or a marked "COM1:"
    // would be taken for DOOR32.SYS.
    const auto lines = split_lines(without_mark(text));
    door_sys = !lines.empty() && trim(lines[0]).size() >= 3 && equal_any_case(trim(lines[0]).substr(0, 3), "com");
  }
  try {
    // The parsers copy the names into strings, so the result does not depend on `text` after the
    // return.
    DropFile drop = dorinfo ? parse_dorinfo(text, name) : door_sys ? parse_door_sys(text) : parse_door32(text);
    if (dorinfo) drop.node = *dorinfo;
    // Last, so that the caller's node wins over the file's. The node line was parsed before this,
    // and a bad one still fails.
    if (node) drop.node = *node;
    return drop;
  } catch (const DropFileError& e) {
    throw DropFileError(path->string() + ": " + e.what());
  }
}

std::string make_user_id(std::string_view name) {
  std::string id;
  bool blank = false;
  for (const char c : name) {
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool digit = c >= '0' && c <= '9';
    if (c == ' ' || c == '\t') {
      // A blank is only noted and is written before the next kept character. Leading and trailing
      // blanks thus vanish, and "A - B" becomes "A B" because the dropped dash leaves the note
      // standing.
      blank = !id.empty();
    } else if (letter || digit) {
      if (blank) id += ' ';
      blank = false;
      id += c;
    }
  }
  if (id.empty()) return id;
  // The prefix comes before the padding and the cut: "7" becomes "User 7" and needs no padding,
  // "Al" becomes "Al0", and the prefix counts towards the 29 characters.
  if (id.front() >= '0' && id.front() <= '9') id.insert(0, "User ");
  if (id.size() < 3) id.append(3 - id.size(), '0');
  // The cut can fall just after a blank, which the loop below removes. The loop stops in time
  // because the id begins with a letter.
  if (id.size() > 29) id.resize(29);
  while (id.back() == ' ') id.pop_back();
  return id;
}

std::string drop_file_caller_name(const DropFile& drop) {
  // The test is on the user-id, not on the alias itself: an alias such as "***" is not empty but
  // makes no id, so the real name is used.
  return make_user_id(drop.alias).empty() ? drop.real_name : drop.alias;
}

std::string drop_file_user_id(const DropFile& drop) {
  const std::string id = make_user_id(drop_file_caller_name(drop));
  if (id.empty()) throw DropFileError("the drop file gives no usable user name (alias or real name)");
  // The right shape is not enough: the host's own check may still refuse the id, and its reason
  // completes the sentence of the error.
  if (auto problem = callers::user_id_problem(id))
    throw DropFileError("the caller's name makes the user-id \"" + id + "\", which " + *problem);
  return id;
}

}  // namespace server
