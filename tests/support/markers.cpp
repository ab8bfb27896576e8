// markers.cpp - message markers from the module's argument table, and the
// one reader of them.
#include "tests/support/markers.h"

#include "module/messages.h"

#include <regex>
#include <stdexcept>

namespace tv {

std::string marker_text(int number) {
  // The table ends at the entry numbered 0, so asking for message 0 reaches the throw as any
  // unlisted number does.
  for (const MessageArguments* m = MESSAGE_ARGUMENTS; m->number != 0; ++m) {
    if (m->number != number) continue;
    std::string text = "<" + std::to_string(number);
    // The first argument follows a colon and later ones a bar, each as a percent sign and its
    // letter: "ds" for message 62 gives "<62:%d|%s>".
    for (const char* a = m->arguments; *a != '\0'; ++a) text += std::string(a == m->arguments ? ":" : "|") + "%" + *a;
    return text + ">";
  }
  throw std::invalid_argument("the module has no message " + std::to_string(number));
}

void mark_messages(RuntimeFixture& host, const std::vector<int>& numbers, std::string_view after) {
  for (int n : numbers) {
    const std::string text = marker_text(n) + std::string(after);
    host.set_message(n, text);
    host.set_message(n, text, /*plain=*/true);
  }
}

std::vector<int> session_messages() {
  std::vector<int> numbers;
  for (const MessageArguments* m = MESSAGE_ARGUMENTS; m->number != 0; ++m)
    if (m->number <= MSG_COLUMN_FULL) numbers.push_back(m->number);
  return numbers;
}

std::vector<int> shown_messages(std::string_view output) {
  // Only the opening is matched, so both "<41>" and "<31:None" count, whatever text the arguments
  // were formatted to.
  static const std::regex marker("<([0-9]+)[:>]");
  std::vector<int> numbers;
  // The regex iterators point into this copy, so it must outlive the loop.
  const std::string text(output);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), marker); it != std::sregex_iterator(); ++it)
    numbers.push_back(std::stoi((*it)[1]));
  return numbers;
}

}  // namespace tv
