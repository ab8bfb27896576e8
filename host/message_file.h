// message_file.h - a message and option file, read and checked once when
// the module opens it, then held in memory for the module's run.
//
// The file is UTF-8 text; every text is kept as code page 437 bytes. Its
// line format is described in the header comment of messages/quarnell.mcv.
// Opening checks every message against the module's table of argument
// kinds, so that formatting a message later can take each argument with
// the right type and nothing else.
#pragma once

#include "host/host.h"

#include <cstdarg>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// A piece of a message text: literal text ("%%" already made one '%'),
// then at most one conversion.
struct MessagePiece {
  std::string literal;
  char kind = 0;       // 's', 'c', 'd' or 'u': the argument taken; 0: none
  std::string format;  // a printf conversion rebuilt for that argument type
};

// A message text split at its conversions.
struct MessageText {
  std::vector<MessagePiece> pieces;
  std::string kinds;  // the kinds of the conversions, in order
  int line = 0;       // where the text begins in the file
};

struct Message {
  int number = 0;
  MessageText normal;
  std::optional<MessageText> plain;  // for callers without ANSI
  // For a caller off the game board (the terminal setting is not the one
  // the module forces for play): the play prompt shown after a win, when
  // the caller is back at the menu. Without ANSI menu_plain, else plain.
  std::optional<MessageText> menu;
  std::optional<MessageText> menu_plain;
  // For a caller on the game board whose typed command the module has so
  // far answered with nothing readable (screen controls and blanks only):
  // the play prompt after automatic play that found no card to move says
  // so. Without ANSI quiet_plain, else plain.
  std::optional<MessageText> quiet;
  std::optional<MessageText> quiet_plain;

  // The form for a caller with or without ANSI, on or off the board, after
  // a command answered with nothing readable or not.
  const MessageText& form(bool ansi, bool on_board, bool quiet_command = false) const {
    if (!on_board && !ansi && menu_plain) return *menu_plain;
    if (!on_board && ansi && menu) return *menu;
    if (on_board && quiet_command && !ansi && quiet_plain) return *quiet_plain;
    if (on_board && quiet_command && ansi && quiet) return *quiet;
    if (!ansi && plain) return *plain;
    return normal;
  }
};

struct Option {
  int number = 0;
  std::string name;
  std::string value;  // code page 437
  int line = 0;
};

class MessageFile {
 public:
  // Reads and checks the file; throws StartupError naming the file and line
  // (or the message and line) of the first fault found. A UTF-8 byte-order
  // mark at the start is skipped. max_text is the longest text (code page
  // 437 bytes, conversions not counted) the host can hold; the host passes
  // the room of its text buffer, and a longer text is a fault.
  MessageFile(const std::filesystem::path& path, const MessageArguments* table,
              size_t max_text = std::numeric_limits<size_t>::max());

  const std::string& file_name() const { return file_name_; }
  // The file checked whole: every message the module's table names (the
  // table lists each message the module shows) and every option number
  // given must be in it. Throws StartupError naming the first one missing.
  void require_messages(const MessageArguments* table) const;
  void require_options(const std::vector<int>& numbers) const;
  const Message* message(int number) const;
  const Option* option(int number) const;

  // Option readers: a missing option or a value that is not of the kind or
  // not within min..max throws StartupError naming the option, its name,
  // the range and the value found.
  int64_t option_number(int number, int64_t min, int64_t max) const;
  bool option_yes_no(int number) const;
  const char* option_text(int number) const;  // lives as long as this file

 private:
  std::string file_name_;
  std::map<int, Message> messages_;
  std::map<int, Option> options_;
};

// Appends the text formatted with the arguments in args to out. Each
// argument is taken with va_arg of the kind its conversion was checked
// against (s: const char*, null shown as empty; c, d: int; u: unsigned).
void format_message(const MessageText& text, va_list args, std::string& out);

}  // namespace host

// The handle the module holds for an open message file.
struct HostMessageFile {
  HostMessageFile(const std::filesystem::path& path, const MessageArguments* table, size_t max_text)
      : file(path, table, max_text) {}
  host::MessageFile file;
};
