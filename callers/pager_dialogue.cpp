// pager_dialogue.cpp - a long text (who is online) shown a screen at a
// time, then the host's menu.
#include "callers/caller.h"
#include "callers/dialogues.h"

namespace callers {
namespace {

// Shows a list of lines a page at a time, one page for each line the caller enters, and goes to
// the menu on Q or once the list is used up. pos_ carries the progress from one input to the next:
// show_page moves it on, line() tests it.
constexpr size_t PAGER_LINES = 18;

class PagerDialogue : public Dialogue {
 public:
  PagerDialogue(Caller& caller, std::vector<std::string> lines) : caller_(caller), lines_(std::move(lines)) {}

  void start() override { show_page(); }

  void line(const std::string& line) override {
    // Tested before drawing, so the last page stays up until one more input. 40 lines end their
    // pages at 18, 36 and 40; the fourth prompt is never a page.
    if (menu_key(line) == 'Q' || pos_ >= lines_.size()) {
      caller_.show_menu();
      return;
    }
    show_page();
  }

  std::string activity() const override { return "reading"; }

 private:
  void show_page() {
    ScreenText s = caller_.text();
    s.clear().line();
    size_t end = std::min(lines_.size(), pos_ + PAGER_LINES);
    for (size_t i = pos_; i < end; ++i) s.text(" ").line(lines_[i]);
    pos_ = end;
    caller_.send(s.take());
    bool more = pos_ < lines_.size();
    caller_.ask(
        caller_.text().prompt(more ? "-- Enter for more, Q for the menu -- " : "-- Enter for the menu -- ").take());
  }

  Caller& caller_;
  std::vector<std::string> lines_;  // code page 437, each within 78 columns
  size_t pos_ = 0;
};

}  // namespace

std::unique_ptr<Dialogue> pager_dialogue(Caller& caller, std::vector<std::string> lines) {
  return std::make_unique<PagerDialogue>(caller, std::move(lines));
}

}  // namespace callers
