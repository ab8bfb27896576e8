// settings_dialogue.cpp - the caller's terminal settings (ANSI, graphics,
// encoding), kept for the account's next calls.
#include "callers/caller.h"
#include "callers/dialogues.h"

namespace callers {
namespace {

// Shows the terminal settings as a menu and flips one of them for each letter typed. A typed line
// changes a copy of the caller's settings, set_terminal takes that copy, and the menu is drawn
// again from what the caller then holds. Each drawing ends by asking for the next line, so the
// dialogue goes on until Q or an empty line leads back to the menu, or until a change fails.
class SettingsDialogue : public Dialogue {
 public:
  explicit SettingsDialogue(Caller& caller) : caller_(caller) {}

  void start() override { show(); }

  void line(const std::string& line) override {
    // A copy to work on: the caller's settings stay as they are until set_terminal takes the
    // changed ones.
    host::TerminalSettings t = caller_.terminal();
    switch (menu_key(line)) {
      case 'A': t.ansi = !t.ansi; break;
      case 'G': t.graphics = !t.graphics; break;
      case 'E': t.utf8 = !t.utf8; break;
      case '?': show("A letter and Enter changes that setting; Q (or Enter alone) goes back to the menu."); return;
      case 'Q':
      case 0: caller_.show_menu(); return;
      default: show(); return;
    }
    try {
      // The caller's choice: kept for the account's next calls.
      caller_.set_terminal(t, true);
    } catch (const std::exception& e) {
      caller_.runtime_failed("settings", e);
      return;
    }
    show();
  }

  std::string activity() const override { return "terminal settings"; }

 private:
  void show(std::string_view notice = {}) {
    const host::TerminalSettings& t = caller_.terminal();
    ScreenText s = caller_.text();
    s.clear().line().colour(Colour::Cyan, true).line("  Terminal settings").normal().line();
    auto setting = [&](char key, std::string_view label, std::string_view value) {
      std::string padded(label);
      // Pads each label to 36 characters so that the values line up: "Character encoding" has 18
      // and gets 18 blanks. A label longer than 36 would be cut.
      padded.resize(36, ' ');
      s.text("  ").colour(Colour::Yellow, true).text(std::string(1, key)).normal().text("  " + padded);
      s.colour(Colour::White, true).line(value).normal();
    };
    setting('A', "ANSI colour and cursor control", t.ansi ? "on" : "off");
    setting('G', "Graphics characters", t.graphics ? "on" : "off");
    setting('E', "Character encoding", t.utf8 ? "UTF-8" : "code page 437");
    s.item('Q', "Back to the menu").line();
    s.notice(notice);
    caller_.send(s.take());
    caller_.ask(caller_.text().prompt("Your choice: ").take());
  }

  Caller& caller_;
};

}  // namespace

std::unique_ptr<Dialogue> settings_dialogue(Caller& caller) { return std::make_unique<SettingsDialogue>(caller); }

}  // namespace callers
