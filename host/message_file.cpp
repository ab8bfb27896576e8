// message_file.cpp - reading, checking and formatting the message and
// option file.
#include "host/message_file.h"

#include "base/numbers.h"
#include "host/runtime.h"
#include "text/cp437.h"
#include "text/utf8.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace host {
namespace {

// Widths and precisions beyond this are a fault of the file, not a layout.
constexpr int MAX_FIELD = 1000;

// A fault found while reading one line; turned into a StartupError that
// names the file and the line.
struct LineError {
  int line;
  std::string what;
};

// Throws and does not return, so a caller can use it where a value is still owed. The constructor
// catches LineError in two places and adds the file name there, which the helpers here do not
// know.
[[noreturn]] void fail(int line, std::string what) { throw LineError{line, std::move(what)}; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The carriage return goes from the end only, so a file with CR LF line ends reads like one with
// LF. The result is a view into the caller's text and lives no longer than that text.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && (is_blank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The line's UTF-8 characters as code page 437 bytes.
std::string to_cp437(std::string_view utf8, int line) {
  std::string out;
  out.reserve(utf8.size());
  text::decode_utf8(
      utf8,
      [&](char32_t c) {
        // Texts are handed on as C strings (option_text returns c_str), so a NUL inside one would
        // cut it short. read_escape refuses \x00 for the same reason.
        if (c == 0) fail(line, "a NUL character");
        auto byte = text::unicode_to_cp437(c);
        if (!byte) {
          std::string shown;
          text::append_utf8(shown, c);
          char code[16];
          // The longest result is "U+", eight digits and the closing NUL, 11 bytes, so 16 are
          // enough.
          std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
          fail(line, "character " + shown + " (" + code + ") has no code page 437 form");
        }
        out += static_cast<char>(*byte);
      },
      [&] { fail(line, "invalid UTF-8"); });
  return out;
}

// Returns -1 for anything but a hexadecimal digit, so that a digit 0 and no digit stay apart.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads the escape at s[i] (the character after the backslash); appends
// what it stands for and returns the index after it.
size_t read_escape(std::string_view s, size_t i, int line, std::string& out) {
  // The index is already past the backslash, so reaching the end here means that the backslash was
  // the last character.
  if (i >= s.size()) fail(line, "a backslash at the end of the line");
  switch (s[i]) {
    case 'e': out += '\x1b'; return i + 1;
    case 'n': out += '\n'; return i + 1;
    case 'r': out += '\r'; return i + 1;
    case '\\': out += '\\'; return i + 1;
    case '"': out += '"'; return i + 1;
    case 'x': {
      // Each position is tested before it is read; a digit missing at the end of the line becomes
      // -1 and gets the same error as a wrong one.
      int high = i + 1 < s.size() ? hex_value(s[i + 1]) : -1;
      int low = i + 2 < s.size() ? hex_value(s[i + 2]) : -1;
      if (high < 0 || low < 0) fail(line, "\\x needs two hexadecimal digits");
      if (high == 0 && low == 0) fail(line, "\\x00: a text cannot hold a NUL byte");
      // \x1b gives 1 * 16 + 11 = 27. The line is already in code page 437 at this point, so a
      // value above 127 goes in as that code page's byte and is not converted again.
      out += static_cast<char>(high * 16 + low);
      return i + 3;
    }
    default: fail(line, std::string("unknown escape \\") + s[i]);
  }
}

// A block line: every escape replaced.
std::string unescape_line(std::string_view s, int line) {
  std::string out;
  // The index has no step of its own here: read_escape returns the position after the whole
  // escape, two characters for \n and four for \x1b, counted from the backslash.
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '\\') i = read_escape(s, i + 1, line, out);
    else out += s[i++];
  }
  return out;
}

// A quoted text starting at s[0] == '"'; nothing but blanks may follow it.
std::string read_quoted(std::string_view s, int line) {
  std::string out;
  size_t i = 1;
  for (;;) {
    if (i >= s.size()) fail(line, "the quoted text has no closing quote");
    // An escaped quote does not get here, since read_escape consumes it together with its
    // backslash; a bare quote ends the text.
    if (s[i] == '"') break;
    if (s[i] == '\\') i = read_escape(s, i + 1, line, out);
    else out += s[i++];
  }
  if (!trim(s.substr(i + 1)).empty()) fail(line, "text after the closing quote");
  return out;
}

// Splits the next blank-separated word off s.
std::string_view next_word(std::string_view& s) {
  // Stops at '=' and '{' as well as at blanks, so 12="text" gives the word 12 and leaves ="text"
  // in s. The word is empty when s is used up or begins with one of those two signs.
  s = trim(s);
  size_t end = 0;
  while (end < s.size() && !is_blank(s[end]) && s[end] != '=' && s[end] != '{') ++end;
  auto word = s.substr(0, end);
  s.remove_prefix(end);
  return word;
}

int read_number(std::string_view word, int line, const char* what) {
  // Numbers start at 1 because 0 marks the end of the module's message table. The upper bound
  // makes the cast to int below lossless.
  std::optional<int64_t> value = base::parse_whole_number(word, 1, INT_MAX);
  if (!value) fail(line, std::string(what) + " number expected, found \"" + std::string(word) + "\"");
  return static_cast<int>(*value);
}

// Splits a text at its conversions and checks each: flags, width and
// precision, an 'l' before an integer conversion, and the conversions
// s, c, d, i, u, x and X only. The format kept for each is rebuilt with only
// what is defined for its conversion, so formatting never meets a flag
// whose meaning the C library leaves open.
MessageText parse_conversions(const std::string& text, int line) {
  MessageText result;
  result.line = line;
  // Collects literal text until a conversion closes it, then starts afresh. "Hi %s, %d%%" becomes
  // "Hi " with %s, ", " with %d, and a last piece "%" without a conversion; kinds is then "sd".
  MessagePiece piece;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '%') {
      piece.literal += text[i++];
      continue;
    }
    size_t start = i++;
    if (i < text.size() && text[i] == '%') {
      // The doubled sign is reduced here because format_message appends literals directly and does
      // not pass them through printf.
      piece.literal += '%';
      ++i;
      continue;
    }
    // strchr also finds the NUL that ends its list, so the loop tests for a NUL character
    // separately.
    std::string flags;
    while (i < text.size() && std::strchr("-+ #0", text[i]) && text[i] != '\0') flags += text[i++];
    std::string width, precision;
    // Kept apart from the digits because a bare point means something: "%.s" has precision zero
    // and prints nothing, while "%s" prints the whole string.
    bool has_precision = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') width += text[i++];
    if (i < text.size() && text[i] == '.') {
      has_precision = true;
      ++i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9') precision += text[i++];
    }
    bool long_modifier = false;
    // One 'l' is taken. In "%lld" the second becomes the conversion letter and is refused as
    // unsupported below.
    if (i < text.size() && text[i] == 'l') {
      long_modifier = true;
      ++i;
    }
    if (i >= text.size()) fail(line, "an incomplete conversion at the end of the text");
    char conversion = text[i++];
    std::string written = text.substr(start, i - start);
    // A '*' would make printf take a further int that appears neither in kinds nor in the module's
    // table, and every later argument would be read from the wrong place.
    if (written.find('*') != std::string::npos || conversion == '*')
      fail(line, "conversion " + written + ": '*' is not allowed");
    // No digits means that no width or precision was given, which is no fault. 1000 passes and
    // 1001 does not.
    auto above_most = [](const std::string& digits) {
      return !digits.empty() && !base::parse_whole_number(digits, 0, MAX_FIELD);
    };
    if (above_most(width) || above_most(precision))
      fail(line, "conversion " + written + ": width or precision above 1000");
    // The kind names the type of the argument, not how it is shown: %i counts as 'd' (int), and %x
    // and %X count as 'u' (unsigned). These are the letters compared with the module's table.
    char kind = 0;
    switch (conversion) {
      case 's': kind = 's'; break;
      case 'c': kind = 'c'; break;
      case 'd':
      case 'i': kind = 'd'; break;
      case 'u':
      case 'x':
      case 'X': kind = 'u'; break;
      default: fail(line, "conversion " + written + " is not supported");
    }
    // Before an integer the 'l' is accepted but not copied into the rebuilt format: "%ld" becomes
    // "%d", which matches the int that format_message takes.
    if (long_modifier && (kind == 's' || kind == 'c')) fail(line, "conversion " + written + " is not supported");
    bool integer = kind == 'd' || kind == 'u';
    std::string format = "%";
    for (char f : flags) {
      // '-' suits every kind, '0' integers, '+' and blank signed numbers, '#' hexadecimal. "%-05s"
      // is rebuilt as "%-5s" and "%+05u" as "%05u".
      bool keep = f == '-' || (f == '0' && integer) || ((f == '+' || f == ' ') && kind == 'd') ||
                  (f == '#' && (conversion == 'x' || conversion == 'X'));
      // At this point the format holds nothing but '%' and the flags kept so far, so the search
      // finds just a repeated flag. The width must therefore be added after this loop.
      if (keep && format.find(f) == std::string::npos) format += f;
    }
    format += width;
    // A precision has no defined meaning for %c, so "%.3c" becomes "%c". A bare point is kept for
    // the other kinds.
    if (has_precision && kind != 'c') format += "." + precision;
    format += conversion;
    piece.kind = kind;
    piece.format = std::move(format);
    result.kinds += kind;
    result.pieces.push_back(std::move(piece));
    // The strings were moved out, so the piece is set back to empty text and kind 0 before the
    // next literal is collected.
    piece = {};
  }
  // Added even when empty, so the text after the last conversion is kept and every parsed text has
  // at least one piece, the last of them without a conversion.
  result.pieces.push_back(std::move(piece));
  return result;
}

// Turns the kinds into words for an error text: "sd" is shown as "%s %d". What is shown is the
// kind, so a %x in the file appears as %u.
std::string describe_kinds(const std::string& kinds) {
  if (kinds.empty()) return "none";
  std::string out;
  for (char k : kinds) {
    if (!out.empty()) out += ' ';
    out += '%';
    out += k;
  }
  return out;
}

}  // namespace

// Works in two passes: the lines are first sorted into options and raw texts, then each text is
// split at its conversions and compared with the table. Any fault throws, so a MessageFile that
// exists has passed both.
MessageFile::MessageFile(const std::filesystem::path& path, const MessageArguments* table, size_t max_text)
    : file_name_(path.string()) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw StartupError(file_name_ + ": cannot be opened");
  std::ostringstream content;
  content << in.rdbuf();
  std::string source = content.str();
  // Editors on some systems begin a UTF-8 file with a byte-order mark.
  if (source.starts_with("\xEF\xBB\xBF")) source.erase(0, 3);

  // The table ends at the entry numbered 0. A null table declares nothing, and null arguments
  // count as none; in both cases a message with a conversion is refused later.
  std::map<int, std::string> declared;
  for (const MessageArguments* entry = table; entry && entry->number != 0; ++entry)
    declared[entry->number] = entry->arguments ? entry->arguments : "";

  // Raw texts first; conversions are checked once the whole file is read.
  struct RawText {
    std::string text;
    int line;
  };
  // One map for each form, so that a number may appear once in each of them and a repeat is found
  // within its own form.
  std::map<int, RawText> normal, plain, menu, menu_plain, quiet, quiet_plain;

  try {
    // The lines are views into source, which must stay unchanged until the loop over them ends.
    std::vector<std::string_view> lines;
    // With <= a file that ends in a newline gets one more, empty line: "a\n" gives "a" and "".
    // Outside a block that line is skipped like any blank one.
    for (size_t at = 0; at <= source.size();) {
      size_t end = source.find('\n', at);
      if (end == std::string::npos) end = source.size();
      lines.push_back(std::string_view(source).substr(at, end - at));
      at = end + 1;
    }
    // The block loop further down moves this same index on, so the lines of a block are not read
    // again as options or messages.
    for (size_t index = 0; index < lines.size(); ++index) {
      const int line = static_cast<int>(index) + 1;
      std::string_view raw = trim(lines[index]);
      // Comments are skipped before the conversion, so they may hold characters that code page 437
      // lacks. Inside a block this test does not run: there a line starting with '#' and an empty
      // line are text.
      if (raw.empty() || raw.front() == '#') continue;
      // Owns the bytes that rest and keyword point into during this round; whatever must last
      // longer is copied into a std::string.
      const std::string decoded = to_cp437(raw, line);
      std::string_view rest = decoded;
      std::string_view keyword = next_word(rest);
      if (keyword == "option") {
        Option option;
        option.line = line;
        option.number = read_number(next_word(rest), line, "option");
        option.name = std::string(next_word(rest));
        if (option.name.empty()) fail(line, "option name expected");
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=') fail(line, "'=' expected after the option name");
        rest = trim(rest.substr(1));
        // Quotes allow escapes and blanks at either end. A value without them is taken as it
        // stands, backslashes included, and may be empty.
        option.value = !rest.empty() && rest.front() == '"' ? read_quoted(rest, line) : std::string(rest);
        if (option.value.size() > max_text)
          fail(line, "option " + std::to_string(option.number) + " is " + std::to_string(option.value.size()) +
                         " bytes long; the host holds at most " + std::to_string(max_text));
        // Without this test the later line would silently replace the earlier one in the map.
        if (options_.count(option.number))
          fail(line, "option " + std::to_string(option.number) + " is given twice (first on line " +
                         std::to_string(options_[option.number].line) + ")");
        options_[option.number] = std::move(option);
      } else if (keyword == "message") {
        int number = read_number(next_word(rest), line, "message");
        rest = trim(rest);
        // The forms: "plain" for callers without ANSI, "menu" for a caller
        // off the game board, "quiet" after a command answered with nothing
        // readable (see Message), in that order.
        bool is_menu = false, is_quiet = false, is_plain = false;
        // Compares the beginning of the rest, not a whole word; whatever is left after the form
        // words must begin with '=' or '{'. "plain menu" is thus refused, since "menu" is still
        // there after "plain" is taken.
        if (rest.substr(0, 4) == "menu") {
          is_menu = true;
          rest = trim(rest.substr(4));
        } else if (rest.substr(0, 5) == "quiet") {
          is_quiet = true;
          rest = trim(rest.substr(5));
        }
        if (rest.substr(0, 5) == "plain") {
          is_plain = true;
          rest = trim(rest.substr(5));
        }
        auto& texts = is_menu    ? (is_plain ? menu_plain : menu)
                      : is_quiet ? (is_plain ? quiet_plain : quiet)
                                 : (is_plain ? plain : normal);
        if (texts.count(number))
          fail(line, std::string(is_menu ? "the menu form of " : "") + (is_quiet ? "the quiet form of " : "") +
                         (is_plain ? "the plain form of " : "") + "message " + std::to_string(number) +
                         " is given twice (first on line " + std::to_string(texts[number].line) + ")");
        // Keeps the line of the message's head, so a wrong conversion deep in a block is reported
        // at the line where the message begins.
        RawText text{{}, line};
        if (!rest.empty() && rest.front() == '=') {
          rest = trim(rest.substr(1));
          if (rest.empty() || rest.front() != '"') fail(line, "a quoted text expected after '='");
          text.text = read_quoted(rest, line);
        } else if (!rest.empty() && rest.front() == '{') {
          if (!trim(rest.substr(1)).empty()) fail(line, "text after '{'");
          bool closed = false;
          // A newline goes between two lines and not after the last: the lines a and b give
          // "a\nb", and a block without lines gives an empty text.
          bool first = true;
          // Stops on the line with the closing brace, and the outer loop's own step then moves
          // past it.
          while (++index < lines.size()) {
            const int text_line = static_cast<int>(index) + 1;
            std::string_view body = lines[index];
            // Blanks at either end of a block line belong to the text, so just the carriage return
            // of a CR LF line end is removed, not what trim would take.
            if (!body.empty() && body.back() == '\r') body.remove_suffix(1);
            // A brace alone on its line, with or without blanks around it, ends the block. A text
            // that needs such a line can write it as \x7D, which is compared here before its
            // escape is replaced.
            if (trim(body) == "}") {
              closed = true;
              break;
            }
            if (!first) text.text += '\n';
            first = false;
            // The order matters: were the escapes replaced first, a byte written as \xB0 would be
            // read as UTF-8 and refused.
            text.text += unescape_line(to_cp437(body, text_line), text_line);
          }
          if (!closed) fail(line, "message " + std::to_string(number) + ": the block has no closing '}'");
        } else {
          fail(line, "'=' or '{' expected after the message number");
        }
        texts[number] = std::move(text);
      } else {
        fail(line, "unknown line \"" + std::string(keyword) + "\"");
      }
    }
    // The second pass walks the normal texts and looks up the other forms from there, so a form
    // without a normal text would otherwise be dropped without a word.
    for (const auto* forms : {&plain, &menu, &menu_plain, &quiet, &quiet_plain})
      for (const auto& [number, text] : *forms)
        if (!normal.count(number))
          fail(text.line, "the " +
                              std::string(forms == &plain                            ? "plain"
                                          : forms == &quiet || forms == &quiet_plain ? "quiet"
                                                                                     : "menu") +
                              " form of message " + std::to_string(number) + " has no message");
  } catch (const LineError& e) {
    throw StartupError(file_name_ + ": line " + std::to_string(e.line) + ": " + e.what);
  }

  // Each text must take exactly the arguments the module passes.
  auto check = [&](int number, const RawText& raw) {
    MessageText text;
    try {
      text = parse_conversions(raw.text, raw.line);
    } catch (const LineError& e) {
      throw StartupError(file_name_ + ": message " + std::to_string(number) + " (line " + std::to_string(e.line) +
                         "): " + e.what);
    }
    // Counts literal bytes after escapes and "%%" are reduced: "Hi %s" counts as 3. The length of
    // the arguments is not known here.
    size_t length = 0;
    for (const MessagePiece& piece : text.pieces) length += piece.literal.size();
    if (length > max_text)
      throw StartupError(file_name_ + ": message " + std::to_string(number) + " (line " + std::to_string(raw.line) +
                         ") is " + std::to_string(length) + " bytes long; the host holds at most " +
                         std::to_string(max_text));
    auto found = declared.find(number);
    // A message that the table does not name is accepted as long as it takes no arguments.
    const std::string expected = found == declared.end() ? "" : found->second;
    // Number, order and type must all agree: "sd" does not pass for "ds". format_message relies on
    // this when it takes its arguments without a further test.
    if (text.kinds != expected)
      throw StartupError(file_name_ + ": message " + std::to_string(number) + " (line " + std::to_string(raw.line) +
                         ") has the conversions " + describe_kinds(text.kinds) + " but the module passes " +
                         describe_kinds(expected));
    return text;
  };
  for (const auto& [number, raw] : normal) {
    Message message;
    message.number = number;
    message.normal = check(number, raw);
    if (auto p = plain.find(number); p != plain.end()) message.plain = check(number, p->second);
    if (auto p = menu.find(number); p != menu.end()) message.menu = check(number, p->second);
    if (auto p = menu_plain.find(number); p != menu_plain.end()) message.menu_plain = check(number, p->second);
    if (auto p = quiet.find(number); p != quiet.end()) message.quiet = check(number, p->second);
    if (auto p = quiet_plain.find(number); p != quiet_plain.end()) message.quiet_plain = check(number, p->second);
    messages_[number] = std::move(message);
  }
}

// The constructor accepts a file that lacks messages; this is the separate test for that. Messages
// in the file that the table does not name are no fault.
void MessageFile::require_messages(const MessageArguments* table) const {
  for (const MessageArguments* entry = table; entry && entry->number != 0; ++entry)
    if (!messages_.count(entry->number))
      throw StartupError(file_name_ + ": message " + std::to_string(entry->number) +
                         " is missing; the module shows it (with the arguments " +
                         describe_kinds(entry->arguments ? entry->arguments : "") + ")");
}

void MessageFile::require_options(const std::vector<int>& numbers) const {
  for (int number : numbers)
    if (!options_.count(number))
      throw StartupError(file_name_ + ": option " + std::to_string(number) + " is missing; the module reads it");
}

// Null when the file has no such message. No method changes the maps after construction, so the
// pointer holds as long as this object does.
const Message* MessageFile::message(int number) const {
  auto it = messages_.find(number);
  return it == messages_.end() ? nullptr : &it->second;
}

const Option* MessageFile::option(int number) const {
  auto it = options_.find(number);
  return it == options_.end() ? nullptr : &it->second;
}

namespace {

std::string range_text(int64_t min, int64_t max) { return std::to_string(min) + " to " + std::to_string(max); }

}  // namespace

int64_t MessageFile::option_number(int number, int64_t min, int64_t max) const {
  const Option* found = option(number);
  if (!found)
    throw StartupError(file_name_ + ": option " + std::to_string(number) + " is missing (a number, " +
                       range_text(min, max) + ")");
  const std::optional<int64_t> parsed = base::parse_whole_number(found->value, min, max);
  if (!parsed)
    throw StartupError(file_name_ + ": option " + std::to_string(number) + " (" + found->name + ", line " +
                       std::to_string(found->line) + ") must be a number from " + range_text(min, max) + ", found \"" +
                       found->value + "\"");
  return *parsed;
}

bool MessageFile::option_yes_no(int number) const {
  const Option* found = option(number);
  if (!found) throw StartupError(file_name_ + ": option " + std::to_string(number) + " is missing (yes or no)");
  std::string lower;
  // Lowers ASCII letters by hand, so the result does not depend on the locale. Blanks kept by
  // quotes are not removed: a quoted "yes " is refused.
  for (char c : found->value) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "yes") return true;
  if (lower == "no") return false;
  throw StartupError(file_name_ + ": option " + std::to_string(number) + " (" + found->name + ", line " +
                     std::to_string(found->line) + ") must be yes or no, found \"" + found->value + "\"");
}

// The pointer leads into the stored option. Reading refused NUL bytes, so the C string shows the
// whole value.
const char* MessageFile::option_text(int number) const {
  const Option* found = option(number);
  if (!found) throw StartupError(file_name_ + ": option " + std::to_string(number) + " is missing (a text)");
  return found->value.c_str();
}

// Takes the arguments strictly in the order of the pieces. The caller's va_list is used up
// afterwards and needs a va_copy beforehand if it is to be read again.
void format_message(const MessageText& text, va_list args, std::string& out) {
  for (const MessagePiece& piece : text.pieces) {
    out += piece.literal;
    if (!piece.kind) continue;
    char small[64];
    std::string large;
    auto emit = [&](auto value) {
    // The formats were checked at open: the format is one conversion of the
    // type given here, with width and precision of at most 1000.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
      int length = std::snprintf(small, sizeof small, piece.format.c_str(), value);
      // The argument was already taken from args before this call, so leaving out a failed
      // conversion does not shift the ones after it.
      if (length < 0) return;
      // snprintf returns the length without the closing NUL, so 63 characters fit in 64 bytes and
      // 64 do not; the longer result was cut and is formatted again below.
      if (static_cast<size_t>(length) < sizeof small) {
        out.append(small, static_cast<size_t>(length));
        return;
      }
      // The one byte more is for the NUL that snprintf writes; the append below leaves it out. The
      // second call can use value again because it is a copy, not read from args.
      large.resize(static_cast<size_t>(length) + 1);
      std::snprintf(large.data(), large.size(), piece.format.c_str(), value);
#pragma GCC diagnostic pop
      out.append(large.data(), static_cast<size_t>(length));
    };
    switch (piece.kind) {
      case 's': {
        const char* value = va_arg(args, const char*);
        emit(value ? value : "");
        break;
      }
      case 'c':
      // A char passed through variable arguments arrives as an int, so %c and %d are taken alike.
      case 'd': emit(va_arg(args, int)); break;
      case 'u': emit(va_arg(args, unsigned)); break;
    }
  }
}

}  // namespace host
