// page_dialogue.cpp - paging a caller: whom (a user-id or a line), then the
// text, made safe for the recipient's terminal.
#include "base/lines.h"
#include "callers/caller.h"
#include "callers/dialogues.h"
#include "text/caller_text.h"
#include "text/common.h"
#include "text/shown_text.h"

namespace callers {
namespace {

class PageDialogue : public Dialogue {
 public:
  PageDialogue(Caller& caller, std::string whom) : caller_(caller), whom_(std::move(whom)) {}

  void start() override {
    if (!whom_.empty()) {
      on_whom(whom_);
      return;
    }
    caller_.ask(caller_.text().prompt("Page whom (user-id or line; Enter for none)? ").take());
  }

  void line(const std::string& line) override {
    if (to_line_ < 0) {
      on_whom(line);
    } else {
      on_text(line);
    }
  }

  std::string activity() const override { return "paging"; }

 private:
  void on_whom(const std::string& line) {
    std::string whom = text::trim_blanks(text::text_for_others(line));
    if (whom.empty()) {
      caller_.show_menu();
      return;
    }
    Switchboard& board = caller_.board();
    // A line number (from 1, as the who table shows it) or a user-id.
    int to = -1;
    if (whom.find_first_not_of("0123456789") == std::string::npos) {
      to = base::typed_line(whom, caller_.runtime().channel_count()).value_or(-1);
      Caller* on_line = board.caller_on(to);
      if (on_line == nullptr || !on_line->logged_in()) {
        caller_.show_menu("Nobody is logged in on line " + whom + ".");
        return;
      }
    } else {
      to = board.line_of(whom);
      if (to < 0) {
        caller_.show_menu("No caller " + whom + " is on now.");
        return;
      }
    }
    Caller* recipient = board.caller_on(to);
    if (recipient == nullptr || recipient->ended()) {
      caller_.show_menu("No caller " + whom + " is on now.");
      return;
    }
    if (recipient == &caller_) {
      caller_.show_menu("You cannot page yourself.");
      return;
    }
    if (!recipient->takes_pages(caller_.is_operator())) {
      caller_.show_menu(recipient->user_id() + " has pages turned off.");
      return;
    }
    // Told before the text is typed, not after.
    if (!caller_.page_bucket().ready(board.loop().now())) {
      caller_.show_menu("You are sending pages too fast; please wait a little.");
      return;
    }
    to_ = recipient->user_id();
    to_line_ = to;
    caller_.ask(caller_.text().prompt("Your page to " + to_ + ": ").take());
  }

  void on_text(const std::string& line) {
    // No caller may put escape sequences or controls on another's screen.
    std::string message = text::trim_blanks(text::text_for_others(line));
    if (message.empty()) {
      caller_.show_menu("Nothing was sent.");
      return;
    }
    Caller* recipient = caller_.board().caller_on(to_line_);
    if (recipient == nullptr || recipient->ended() || !text::equal_ignoring_case(recipient->user_id(), to_)) {
      caller_.show_menu(to_ + " has left.");
      return;
    }
    if (!recipient->takes_pages(caller_.is_operator())) {
      caller_.show_menu(to_ + " has pages turned off.");
      return;
    }
    // Too many pages, or a recipient whose terminal is not taking what it
    // is sent: the sender is told, the recipient never hears of it.
    if (recipient->queued_output() > caller_.config().page_limits.recipient_backlog) {
      caller_.show_menu(to_ + " is not reading just now; your page was not sent.");
      return;
    }
    if (!caller_.page_bucket().take(caller_.board().loop().now())) {
      caller_.show_menu("You are sending pages too fast; please wait a little.");
      return;
    }
    // In the module the text goes to its message area (or its own
    // delivery); at the host it is a line of its own, and the recipient's
    // prompt is shown again (Caller::page). The text is made safe for the
    // recipient's terminal.
    // Broken at blanks into lines short of the screen's last column, so
    // that no word is cut and the page takes the fewest rows.
    std::vector<std::string> lines;
    text::append_wrapped(lines, "Page from " + caller_.user_id() + ": " + message, recipient->charset(), 79);
    std::string page;
    for (const std::string& row : lines) page += (page.empty() ? "" : "\n") + row;
    try {
      caller_.runtime().deliver(caller_.line(), to_line_, page);
    } catch (const std::exception& e) {
      caller_.runtime_failed("page", e);
      return;
    }
    caller_.show_menu("Your page went to " + to_ + ".");
  }

  Caller& caller_;
  std::string whom_;  // typed with the menu's S
  std::string to_;    // user-id being paged
  int to_line_ = -1;  // and their line
};

}  // namespace

std::unique_ptr<Dialogue> page_dialogue(Caller& caller, std::string whom) {
  return std::make_unique<PageDialogue>(caller, std::move(whom));
}

}  // namespace callers
