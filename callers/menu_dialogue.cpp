// menu_dialogue.cpp - the host's menu: what the caller may do once logged
// in, and logging off.
#include "base/lines.h"
#include "callers/caller.h"
#include "callers/dialogues.h"
#include "callers/who.h"
#include "text/common.h"
#include "text/shown_text.h"

namespace callers {
namespace {

// "12 minutes", "1 hour 5 minutes", "less than a minute".
std::string duration_text(std::chrono::steady_clock::duration elapsed) {
  // The cast drops the odd seconds, so 59 seconds count as 0 minutes and give "less than a
  // minute". 125 minutes give "2 hours 5 minutes", while 120 give "2 hours", because a remainder
  // of 0 is left out.
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(elapsed).count();
  if (minutes < 1) return "less than a minute";
  auto unit = [](long long n, const char* one, const char* many) { return std::to_string(n) + (n == 1 ? one : many); };
  if (minutes < 60) return unit(minutes, " minute", " minutes");
  std::string text = unit(minutes / 60, " hour", " hours");
  if (minutes % 60 != 0) text += " " + unit(minutes % 60, " minute", " minutes");
  return text;
}

// One flag decides what a typed line means: a menu choice, or the answer to the log-off question.
// A choice either hands the caller on to another dialogue through go(), or stays here and ends in
// a new prompt.
class MenuDialogue : public Dialogue {
 public:
  MenuDialogue(Caller& caller, std::string notice) : caller_(caller), notice_(std::move(notice)) {}

  void start() override { show(notice_); }

  void line(const std::string& line) override {
    if (confirming_goodbye_) {
      on_confirm_goodbye(line);
      return;
    }
    on_menu(line);
  }

  std::string activity() const override { return confirming_goodbye_ ? "logging off" : "at the host menu"; }

 private:
  // Reads the account and the mail anew on every draw, so the credits and the counts of mail are
  // those of this moment. The look-ups come before any text is built: when one throws, no
  // half-drawn menu goes out.
  void show(std::string_view notice) {
    int64_t credits = 0;
    size_t mail = 0, unread = 0;
    host::Runtime& runtime = caller_.runtime();
    try {
      // With no account found, credits stay 0 and the operator flag stays as it was. The flag has
      // to be refreshed before the items are listed, since it decides whether O is offered.
      if (auto account = runtime.find_account(caller_.user_id())) {
        credits = account->credits;
        caller_.set_operator(account->is_operator);
      }
      mail = runtime.mail_for(caller_.user_id()).size();
      unread = runtime.unread_mail(caller_.user_id());
    } catch (const std::exception& e) {
      caller_.runtime_failed("account look-up", e);
      return;
    }
    ScreenText s = caller_.text();
    s.clear().line().colour(Colour::Cyan, true).line("  Tarnvale host").normal();
    s.line("  " + caller_.user_id() + " on line " + std::to_string(base::shown_line(caller_.line())) + ", " +
           std::to_string(credits) + " credits.")
        .line();
    s.item('P', "Play Tarnvale");
    s.item('M', mail == 0 ? "Mail (none)" : "Mail (" + std::to_string(mail) + ", " + std::to_string(unread) + " new)");
    s.item('W', "Who is online");
    s.item('S', "Send a page to a caller (user-id or line)");
    s.item('Q', caller_.pages_off() ? "Pages to you: off (Q turns them on)" : "Pages to you: on (Q turns them off)");
    s.item('T', "Terminal settings");
    s.item('K', "SSH keys (log in by SSH without a password)");
    if (caller_.is_operator()) s.item('O', "Operator tools");
    s.item('G', "Goodbye");
    s.line();
    s.notice(notice);
    caller_.send(s.take());
    // Each completed draw goes back to reading menu choices, which is how an unconfirmed goodbye
    // is dropped.
    confirming_goodbye_ = false;
    caller_.ask(caller_.text().prompt("Your choice: ").take());
  }

  // What follows a one-letter command on its line ("S Bob": "Bob").
  static std::string argument_of(std::string_view line) {
    // Leading blanks are skipped and a blank must follow the letter: "  S  Bob" gives "Bob", while
    // "SBob", "S" and "S  " give an empty string. Blanks after the argument are kept here; the
    // page dialogue trims them.
    const size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos || start + 1 >= line.size() || line[start + 1] != ' ') return {};
    const size_t rest = line.find_first_not_of(' ', start + 1);
    return rest == std::string_view::npos ? std::string() : std::string(line.substr(rest));
  }

  void on_menu(const std::string& line) {
    // The whole word is tested before the line is cut down to a key. The call to itself goes one
    // level deep, as "?" is not "help".
    if (text::equal_ignoring_case(text::trim_blanks(line), "help")) {
      on_menu("?");
      return;
    }
    switch (menu_key(line)) {
      case 'P': caller_.go(module_dialogue(caller_)); return;
      case 'M': caller_.go(mail_box_dialogue(caller_)); return;
      case 'W': {
        std::vector<std::string> lines{"Callers online", ""};
        for (std::string& row : who_table(caller_.board(), caller_.charset(), "", "Where"))
          lines.push_back(std::move(row));
        caller_.go(pager_dialogue(caller_, std::move(lines)));
        return;
      }
      // An empty argument makes the page dialogue ask whom to page; any other is handled there as
      // if typed at that question.
      case 'S': caller_.go(page_dialogue(caller_, argument_of(line))); return;
      case '?': show("Type a letter and Enter. S with a user-id or line pages at once: S Bob, S 2."); return;
      case 'Q':
        caller_.set_pages_off(!caller_.pages_off());
        show(caller_.pages_off() ? "Pages are off: only operators' pages reach you." : "Pages are on.");
        return;
      case 'T': caller_.go(settings_dialogue(caller_)); return;
      case 'K': caller_.go(ssh_keys_dialogue(caller_)); return;
      case 'O':
        // Without the operator flag this leaves the switch and gets the same answer as an unknown
        // letter.
        if (caller_.is_operator()) {
          caller_.go(operator_dialogue(caller_));
          return;
        }
        break;
      case 'G':
        // Set before asking, so that the next line reaches on_confirm_goodbye. The menu stays on
        // screen, as only the prompt changes.
        confirming_goodbye_ = true;
        caller_.ask(caller_.text().prompt("Log off now (Y/N)? ").take());
        return;
      // No choice was made: the prompt is asked again without drawing the menu anew.
      case 0: caller_.ask(caller_.prompt()); return;
      default: break;
    }
    show("Please choose one of the letters above.");
  }

  void on_confirm_goodbye(const std::string& line) {
    // Anything but Y means no, Enter alone included.
    if (menu_key(line) != 'Y') {
      show({});
      return;
    }
    caller_.hang_up(CallEnd::Goodbye, "Goodbye, and thank you for calling. Your call lasted " +
                                          duration_text(caller_.board().loop().now() - caller_.call_start()) + ".\n");
  }

  Caller& caller_;
  // Shown with the first draw only; later draws bring their own notice or none.
  std::string notice_;
  bool confirming_goodbye_ = false;
};

}  // namespace

std::unique_ptr<Dialogue> menu_dialogue(Caller& caller, std::string notice) {
  return std::make_unique<MenuDialogue>(caller, std::move(notice));
}

}  // namespace callers
