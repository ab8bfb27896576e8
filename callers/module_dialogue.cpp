// module_dialogue.cpp - the bridge to the module: the caller's lines go to
// its input routine until the caller leaves it; beside its payment question
// the host shows the caller's balance.
#include "callers/caller.h"
#include "callers/dialogues.h"
#include "text/common.h"
#include "text/output.h"
#include "text/shown_text.h"

namespace callers {
namespace {

class ModuleDialogue : public Dialogue {
 public:
  explicit ModuleDialogue(Caller& caller) : caller_(caller) {}

  void start() override {
    caller_.enter_module_screen();
    bool stays = false;
    try {
      stays = caller_.runtime().enter_module(caller_.line());
    } catch (const std::exception& e) {
      caller_.runtime_failed("entering Tarnvale", e);
      return;
    }
    if (!stays) {
      left();
      return;
    }
    show_balance_if_asked();
  }

  void line(const std::string& line) override {
    bool stays = false;
    try {
      const auto began = std::chrono::steady_clock::now();
      stays = caller_.runtime().input(caller_.line(), line);
      caller_.board().count_command(std::chrono::steady_clock::now() - began);
    } catch (const std::exception& e) {
      caller_.runtime_failed("Tarnvale", e);
      return;
    }
    if (!stays) {
      left();
      return;
    }
    // A page shown in the message area goes once the caller's command has
    // been answered: the board shows again what the module drew there.
    caller_.screen().restore_covered();
    show_balance_if_asked();
  }

  std::string activity() const override { return "in Tarnvale"; }
  bool in_module() const override { return true; }

  // The module's last words (its farewell when the caller leaves it), held
  // for the host's menu, which would otherwise wipe them at once.
  void module_output(std::string_view bytes) override {
    const std::string shown = text::terminal_bytes(bytes, true);
    const size_t end = shown.find_last_not_of("\r\n ");
    if (end == std::string::npos) return;
    const size_t before = shown.find_last_of("\r\n", end);
    const size_t start = before == std::string::npos ? 0 : before + 1;
    last_line_ = text::trim_blanks(shown.substr(start, end + 1 - start));
  }

 private:
  // The balance beside the module's payment question (its text is the
  // module's own), never over it: on the bottom line when the question
  // leaves it free, else a line of its own with the question's last line
  // again.
  void show_balance_if_asked() {
    if (caller_.ended() || caller_.config().module_only) return;
    int64_t credits = 0;
    try {
      if (!caller_.runtime().awaits_payment(caller_.line())) return;
      std::optional<host::Account> account = caller_.runtime().find_account(caller_.user_id());
      if (!account) return;
      credits = account->credits;
    } catch (const std::exception& e) {
      caller_.runtime_failed("balance", e);
      return;
    }
    const std::string balance = "Your balance: " + std::to_string(credits) + " credits.";
    Screen& screen = caller_.screen();
    const int row = screen.cursor_row();
    if (screen.ansi() && row > 0 && row < Screen::ROWS) {
      // Below the question: the bottom line, the cursor back at the
      // question; the line goes with the caller's answer.
      screen.write_page_in_place(
          "\x1b[24;1H" + caller_.text().colour(Colour::Cyan, true).text(" " + balance).normal().take() + "\x1b[K");
      return;
    }
    // A question that reaches the bottom row (after a text that scrolled,
    // and on a terminal taller than the board, whose rows the scroll has
    // moved), and a plain terminal: a line of its own under the question,
    // and the question's last line again.
    const std::string question = screen.line_text();
    caller_.send("\n(" + balance + ")\n" + question);
  }

  void left() {
    caller_.leave_module_screen();
    if (caller_.config().module_only) {
      caller_.hang_up(CallEnd::Goodbye);
      return;
    }
    // The module's farewell stays readable under the menu that clears an
    // ANSI screen (a plain screen still shows it above the menu).
    std::string farewell = std::exchange(last_line_, {});
    if (!caller_.screen().ansi()) farewell.clear();
    caller_.show_menu(caller_.runtime().module_loaded() ? farewell : "Tarnvale is closed for now.");
  }

  Caller& caller_;
  std::string last_line_;  // the last line of text the module sent, for the menu
};

}  // namespace

std::unique_ptr<Dialogue> module_dialogue(Caller& caller) { return std::make_unique<ModuleDialogue>(caller); }

}  // namespace callers
