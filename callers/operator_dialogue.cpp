// operator_dialogue.cpp - the operators' tools at the host's menu: who does
// what, a notice to every caller, ending a call.
#include "base/lines.h"
#include "callers/caller.h"
#include "callers/dialogues.h"
#include "callers/who.h"
#include "text/caller_text.h"
#include "text/common.h"
#include "text/shown_text.h"

namespace callers {
namespace {

// A small state machine: step_ names the question that the next typed line answers. Broadcast
// takes one answer, Disconnect a line number and then a Y. Every outcome returns through show(),
// apart from leaving for the host's menu.
class OperatorDialogue : public Dialogue {
 public:
  OperatorDialogue(Caller& caller, std::string notice) : caller_(caller), notice_(std::move(notice)) {}

  void start() override { show(notice_); }

  void line(const std::string& line) override {
    switch (step_) {
      case Step::Choice: on_choice(line); break;
      case Step::Broadcast: on_broadcast(line); break;
      case Step::Disconnect: on_disconnect(line); break;
      case Step::ConfirmDisconnect: on_confirm_disconnect(line); break;
    }
  }

  std::string activity() const override { return "operator tools"; }

 private:
  enum class Step { Choice, Broadcast, Disconnect, ConfirmDisconnect };

  // Resetting the step here lets any handler give up simply by calling show() with its reason. The
  // table of callers is built anew each time, so the line numbers on screen are fresh when D is
  // picked.
  void show(std::string_view notice = {}) {
    step_ = Step::Choice;
    ScreenText s = caller_.text();
    s.clear().line().colour(Colour::Cyan, true).line("  Operator tools").normal().line();
    for (const std::string& row : who_table(caller_.board(), caller_.charset(), "  ", "Doing")) s.line(row);
    s.line();
    s.item('B', "Broadcast a notice to every caller");
    s.item('D', "Disconnect a line");
    s.item('W', "Who is on (again)");
    s.item('Q', "Back to the menu");
    s.line();
    s.notice(notice);
    caller_.send(s.take());
    caller_.ask(caller_.text().prompt("Your choice: ").take());
  }

  void on_choice(const std::string& line) {
    switch (menu_key(line)) {
      case 'B':
        step_ = Step::Broadcast;
        caller_.ask(caller_.text().prompt("Notice to every caller (Enter for none): ").take());
        return;
      case 'D':
        step_ = Step::Disconnect;
        caller_.ask(caller_.text().prompt("End the call on line (Enter for none): ").take());
        return;
      case '?': show("A letter and Enter picks an item; Q (or Enter alone) goes back to the menu."); return;
      case 'Q':
      case 0: caller_.show_menu(); return;
      // W lands here too: drawing the screen again is all it needs, since that lists the callers
      // afresh. An unknown letter gets the same redraw, with no notice.
      default: show(); return;
    }
  }

  void on_broadcast(const std::string& line) {
    // Cleaned first and tested afterwards, so a line with nothing left to show counts as empty and
    // is not broadcast.
    std::string message = text::trim_blanks(text::text_for_others(line));
    if (message.empty()) {
      show("Nothing was sent.");
      return;
    }
    size_t reached = caller_.board().broadcast("Notice from " + caller_.user_id() + ": " + message, caller_.line());
    show("The notice reached " + std::to_string(reached) + (reached == 1 ? " caller." : " callers."));
  }

  void on_disconnect(const std::string& line) {
    std::string typed = text::trim_blanks(line);
    if (typed.empty()) {
      show();
      return;
    }
    // Only digits pass, so "-1" or "3a" is turned down here, before any conversion to a line.
    if (typed.find_first_not_of("0123456789") != std::string::npos) {
      show("Please give a line number.");
      return;
    }
    // Lines as the who table numbers them, from 1.
    const int lines = caller_.runtime().channel_count();
    // Turns the number as shown into the board's own numbering, within the lines the host has;
    // shown_line() below turns it back for messages. No value means no such line, and the notice
    // then names the valid range.
    std::optional<int> typed_target = base::typed_line(typed, lines);
    if (!typed_target) {
      show("There is no line " + typed + " (lines 1-" + std::to_string(lines) + ").");
      return;
    }
    const int target = *typed_target;
    const std::string shown = std::to_string(base::shown_line(target));
    if (target == caller_.line()) {
      show("That is your own line: G at the menu logs you off.");
      return;
    }
    Caller* other = caller_.board().caller_on(target);
    // A call that has ended can still be found on its line, so it is treated like an empty one.
    // The null test has to come first.
    if (other == nullptr || other->ended()) {
      show("Line " + shown + " is free.");
      return;
    }
    // Ending a call cannot be undone: asked first.
    target_ = target;
    const std::string who =
        other->logged_in() ? text::text_for_other_caller(other->user_id(), caller_.charset()) + "'s call" : "the call";
    step_ = Step::ConfirmDisconnect;
    caller_.ask(caller_.text().prompt("End " + who + " on line " + shown + " (Y/N)? ").take());
  }

  void on_confirm_disconnect(const std::string& line) {
    const std::string shown = std::to_string(base::shown_line(target_));
    if (menu_key(line) != 'Y') {
      show("Nothing was done.");
      return;
    }
    // The call may have ended by itself while the question waited, so the result decides which
    // notice is shown, and the note is made only when a call was really ended.
    if (!caller_.board().disconnect(target_)) {
      show("Line " + shown + " is free.");
      return;
    }
    caller_.note("ended the call on line " + shown);
    show("The call on line " + shown + " ended.");
  }

  Caller& caller_;
  std::string notice_;
  Step step_ = Step::Choice;
  // Read only in the ConfirmDisconnect step, which on_disconnect enters after setting it; the -1
  // is never used as a line.
  int target_ = -1;  // the line whose call is to end, once confirmed
};

}  // namespace

std::unique_ptr<Dialogue> operator_dialogue(Caller& caller, std::string notice) {
  return std::make_unique<OperatorDialogue>(caller, std::move(notice));
}

}  // namespace callers
