// common.cpp - the pieces every sysop command shares, and host text made
// safe for the sysop's terminal.
#include "sysop/common.h"

#include "base/numbers.h"
#include "server/data_dir.h"
#include "text/cp437.h"

#include <cstdio>
#include <filesystem>

namespace sysop {

// Checks arguments, opens the data directory, looks up accounts and asks the running server for
// the sysop's commands. What goes wrong is thrown as Refusal or BadArgument, which sysop::run
// turns into one printed line and an exit status. Bad numbers, unknown user-ids and the server's
// error replies pass through terminal_text before they enter a message.
void say_refused(const std::string& text) { std::fprintf(stderr, "tarnvale: %s\n", text.c_str()); }

int64_t number_argument(const std::string& name, const std::string& text, int64_t min, int64_t max) {
  std::optional<int64_t> value = base::parse_whole_number(text, min, max);
  if (!value) throw BadArgument(base::whole_number_rule(name, min, max) + ", not \"" + terminal_text(text) + "\"");
  return *value;
}

std::unique_ptr<host::Runtime> open_data(const std::string& data_dir, bool create) {
  std::filesystem::path dir(data_dir);
  if (create) {
    prepare_data_dir(data_dir);
  } else {
    require_data_dir(data_dir);
  }
  host::RuntimeOptions options;
  // Resolved against the current directory now, so a later change of directory cannot move the
  // data.
  options.data_dir = std::filesystem::absolute(dir);
  options.channels = 1;
  return std::make_unique<host::Runtime>(options);
}

void require_data_dir(const std::string& data_dir) {
  if (!std::filesystem::is_directory(data_dir)) throw Refusal("no data directory " + data_dir);
}

host::Account existing_account(host::Runtime& runtime, const std::string& user_id) {
  std::optional<host::Account> account = runtime.find_account(user_id);
  if (!account) throw Refusal("no account \"" + terminal_text(user_id) + "\"");
  return *account;
}

std::optional<server::ControlReply> ask_server(const std::string& data_dir, const std::string& request) {
  std::optional<server::ControlReply> reply;
  try {
    reply = server::control_request(data_dir, request);
  } catch (const std::exception& e) {
    throw Refusal(std::string("the server's control socket: ") + e.what());
  }
  if (reply && !reply->ok) throw Refusal(terminal_text(reply->error));
  return reply;
}

// Line ends are settled first, while each character is one byte: "a\r\nb" and "a\rb" both become
// "a\nb", and "\r\r" gives two line ends.
std::string terminal_text(std::string_view cp437) {
  std::string lines;
  lines.reserve(cp437.size());
  for (size_t i = 0; i < cp437.size(); ++i) {
    if (cp437[i] == '\r') {
      lines.push_back('\n');
      if (i + 1 < cp437.size() && cp437[i + 1] == '\n') ++i;
    } else {
      lines.push_back(cp437[i]);
    }
  }
  std::string text = text::cp437_to_utf8(lines);
  for (char& c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Testing single bytes of UTF-8 works because every byte of a multi-byte character is 0x80 or
    // above.
    if ((u < 0x20 && c != '\n' && c != '\t') || u == 0x7f) c = '?';
  }
  return text;
}

}  // namespace sysop
