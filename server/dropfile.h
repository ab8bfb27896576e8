// dropfile.h - the drop files a BBS host writes for a door: DOOR32.SYS and
// DOOR.SYS, found and read leniently, and the caller they describe.
//
// Hosts disagree on the details (line ends, trailing blank lines, "COM0"
// with or without a colon, seconds where minutes belong, huge values for
// unlimited time), so the readers accept every such variant. What they
// cannot use (too few lines, a number that is no number, a value outside
// its range, no usable name) is a DropFileError naming the file's line.
//
// Time left on DOOR32.SYS line 9: a day has 1440 minutes, so a value up to
// 1440 is minutes; 1441 to 32698 is seconds (hosts that write seconds
// there); 32699 and above means unlimited time. DOOR.SYS gives seconds on
// line 18 and minutes on line 19: 32699 or more minutes is unlimited,
// otherwise the seconds are taken when they are a number, else the minutes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace server {

class DropFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class DropFormat { door32, door_sys };

// How the door reaches the caller.
enum class Link {
  standard_io,  // the host owns the connection and hands us stdin/stdout
  socket,       // a telnet socket inherited from the host: the door does telnet
  serial,       // another inherited descriptor (a serial line): raw bytes
};

struct DropFile {
  DropFormat format = DropFormat::door32;
  Link link = Link::standard_io;
  int handle = -1;                      // descriptor of a socket or serial link
  std::string real_name;                // as written, trimmed
  std::string alias;                    // as written, trimmed; may be empty
  std::optional<int64_t> seconds_left;  // nullopt: unlimited
  bool ansi = false;                    // emulation 1 or more / "GR"
  int64_t node = 0;
};

// Minutes at or above this mean "no time limit" in every drop file.
inline constexpr int64_t UNLIMITED_MINUTES = 32699;
// Largest drop file read; real ones are well under 4 KiB.
inline constexpr size_t MAX_DROP_FILE_SIZE = 64 * 1024;

// The readers of the two formats. Lines may end in LF or CR LF; line
// numbers in errors count from 1.
DropFile parse_door32(std::string_view text);
DropFile parse_door_sys(std::string_view text);

// The drop file that `given` names: a file whose name matches in any case
// in its directory (the exact name first), or, for a directory, DOOR32.SYS
// and then DOOR.SYS in it in any case. nullopt when there is none.
std::optional<std::filesystem::path> find_drop_file(const std::filesystem::path& given);

// Finds, reads and parses a drop file. The format follows from the name
// (DOOR32.SYS, DOOR.SYS in any case); another name is recognised by its
// first line ("COMn" is DOOR.SYS). Errors name the file.
DropFile read_drop_file(const std::filesystem::path& given);

// A host user-id made from a caller's name: letters, digits and single
// blanks, 3 to 29 characters, beginning with a letter. Other characters are
// dropped and runs of blanks become one; a name that begins with a digit
// gets the prefix "User ", one shorter than 3 is padded with '0'; the rest
// is cut at 29. Empty when the name holds no letter or digit.
std::string make_user_id(std::string_view name);

// The user-id of the caller of a drop file: from the alias, else from the
// real name. Throws DropFileError when neither gives one.
std::string drop_file_user_id(const DropFile& drop);

}  // namespace server
