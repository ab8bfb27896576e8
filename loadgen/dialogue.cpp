// dialogue.cpp - the module's prompts from its message file.
#include "loadgen/dialogue.h"

#include "host/message_file.h"
#include "host/runtime.h"
#include "module/messages.h"
#include "text/cp437.h"
#include "text/output.h"

#include <stdexcept>

namespace loadgen {

namespace {

// The last line of a text (after its last line end), or the whole text:
// what stays on the screen as the prompt, left of the cursor.
std::string last_line(const std::string& text) {
  size_t at = text.rfind('\n');
  return at == std::string::npos ? text : text.substr(at + 1);
}

// The first line of a text that shows more than blanks, or the whole text:
// a notice's recognisable start.
std::string first_line(const std::string& text) {
  size_t from = 0;
  while (from < text.size()) {
    size_t end = text.find("\r\n", from);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(from, end - from);
    if (line.find_first_not_of(' ') != std::string::npos) return line;
    from = end + 2;
  }
  return text;
}

}  // namespace

Dialogue tarnvale_dialogue(const std::filesystem::path& mcv, const std::string& user_id, const std::string& password) {
  const host::MessageFile file(mcv, MESSAGE_ARGUMENTS);
  // A message's text as the caller's screen shows it (UTF-8, no escape
  // sequences), its conversions left as '%' (what the module puts there
  // varies).
  auto message = [&](int number) {
    const host::Message* m = file.message(number);
    if (m == nullptr) throw std::runtime_error(mcv.string() + ": no message " + std::to_string(number));
    std::string text;
    for (const host::MessagePiece& piece : m->normal.pieces) {
      text += piece.literal;
      if (piece.kind != 0) text += '%';
    }
    return text::cp437_to_utf8(text::terminal_bytes(text, true));
  };
  // A marker stops before the first conversion.
  auto fixed = [](std::string text) { return text.substr(0, text.find('%')); };
  Dialogue d;
  d.login = {{"User-id: ", user_id}, {"Password: ", password}, {"Your choice: ", "P"}};
  d.menu_prompt = fixed(last_line(message(32)));
  d.play_prompt = fixed(last_line(message(41)));
  d.pay_question = fixed(last_line(message(35)));
  d.win_text = fixed(first_line(message(51)));
  d.poor_text = fixed(first_line(message(37)));
  d.resign_question = fixed(last_line(message(53)));
  d.resigned_text = fixed(first_line(message(55)));
  for (const std::string* marker : {&d.menu_prompt, &d.play_prompt, &d.pay_question, &d.win_text, &d.poor_text,
                                    &d.resign_question, &d.resigned_text}) {
    if (marker->empty()) throw std::runtime_error(mcv.string() + ": a prompt begins with a conversion");
  }
  return d;
}

}  // namespace loadgen
