// dropfile.h - the drop files a BBS host writes for a door: DOOR32.SYS,
// DOOR.SYS and DORINFOn.DEF, found and read leniently, and the caller they
// describe.
//
// Hosts disagree on the details (line ends, trailing blank lines, "COM0"
// with or without a colon, seconds where minutes belong, huge values for
// unlimited time, a UTF-8 byte-order mark before the first line), so the
// readers accept every such variant. What they
// cannot use (too few lines, a number that is no number, a value outside
// its range, no usable name) is a DropFileError naming the file's line.
//
// Time left on DOOR32.SYS line 9: a day has 1440 minutes, so a value up to
// 1440 is minutes; 1441 to 32698 is seconds (hosts that write seconds
// there); 32699 and above means unlimited time. DOOR.SYS gives seconds on
// line 18 and minutes on line 19: 32699 or more minutes is unlimited,
// otherwise the seconds are taken when they are a number, else the minutes.
// DORINFOn.DEF gives minutes on line 12, 32699 or more meaning unlimited.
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

enum class DropFormat { door32, door_sys, dorinfo };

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

// The readers of the three formats. Lines may end in LF or CR LF; line
// numbers in errors count from 1. A DORINFOn.DEF's errors carry `name`,
// the file's own name; its node is not in the file (see dorinfo_node).
DropFile parse_door32(std::string_view text);
DropFile parse_door_sys(std::string_view text);
DropFile parse_dorinfo(std::string_view text, std::string_view name = "DORINFO1.DEF");

// The node a DORINFOn.DEF file name gives, in any case: n is the node's
// number (DORINFO1.DEF, DORINFO12.DEF), or one letter for nodes from 10 on
// (DORINFOA.DEF is node 10). nullopt for any other name.
std::optional<int64_t> dorinfo_node(std::string_view file_name);

// The drop file that `given` names: a file whose name matches in any case
// in its directory (the exact name first), or, for a directory,
// DOOR32.SYS, DOOR.SYS, DORINFOn.DEF for the node (when known) and
// DORINFO1.DEF in it, in that order, in any case. nullopt when there is
// none.
std::optional<std::filesystem::path> find_drop_file(const std::filesystem::path& given,
                                                    std::optional<int64_t> node = std::nullopt);

// Finds, reads and parses a drop file. The format follows from the name
// (DOOR32.SYS, DOOR.SYS, DORINFOn.DEF in any case); another name is
// recognised by its first line ("COMn" is DOOR.SYS, else DOOR32.SYS).
// node, when given (the launcher's -N), is the caller's node whatever the
// file says; a DORINFOn.DEF gives it by its name otherwise. Errors name the
// file.
DropFile read_drop_file(const std::filesystem::path& given, std::optional<int64_t> node = std::nullopt);

// A host user-id made from a caller's name; a name that is a valid
// user-id as it stands is that user-id: letters, digits and single
// blanks, 3 to 29 characters, beginning with a letter. Other characters are
// dropped and runs of blanks become one; a name that begins with a digit
// gets the prefix "User ", one shorter than 3 is padded with '0'; the rest
// is cut at 29. Empty when the name holds no letter or digit.
std::string make_user_id(std::string_view name);

// The caller's name that the user-id is made from: the alias when it
// gives a user-id, else the real name (trimmed, as written).
std::string drop_file_caller_name(const DropFile& drop);

// The user-id of the caller of a drop file: made from
// drop_file_caller_name, and one that the host's sign-up would accept
// (callers::valid_user_id). Throws DropFileError when there is none. Two
// names may make one user-id: the door keeps it for the first of them
// (server/door_names.h).
std::string drop_file_user_id(const DropFile& drop);

}  // namespace server
