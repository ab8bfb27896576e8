// ssh_keys_dialogue.cpp - a caller's own public keys, for logging in by
// SSH: listed, added by pasting a key's line, removed by number.
//
// The line editor takes 160 characters, which holds an ed25519 line (about
// 80 and its comment) but not an RSA or most ECDSA ones: those the sysop
// adds (tarnvale account ssh-key add).
#include "base/numbers.h"
#include "callers/caller.h"
#include "callers/dialogues.h"
#include "keys/public_keys.h"
#include "text/common.h"
#include "text/shown_text.h"

namespace callers {
namespace {

// Lets a caller list, add and remove their own SSH keys through a small state machine. step_ says
// what the next typed line means: a menu choice, a pasted key or a key number. on_choice moves to
// the other two steps, and their answers end in show(), which reads the keys again, draws the menu
// and puts step_ back to Choice. An exception from the runtime goes to runtime_failed instead, and
// the dialogue then asks for nothing more.
class SshKeysDialogue : public Dialogue {
 public:
  SshKeysDialogue(Caller& caller, std::string notice) : caller_(caller), notice_(std::move(notice)) {}

  // notice_ appears on this first drawing only; later ones get their own notice or none.
  void start() override { show(notice_); }

  void line(const std::string& line) override {
    switch (step_) {
      case Step::Choice: on_choice(line); break;
      case Step::Add: on_add(line); break;
      case Step::Remove: on_remove(line); break;
    }
  }

  std::string activity() const override { return "SSH keys"; }

 private:
  enum class Step { Choice, Add, Remove };

  // The keys are fetched on every drawing, so the numbers shown follow each addition and removal.
  // Fetching comes before any text is built: when it fails, no half-made menu is sent.
  void show(std::string_view notice = {}) {
    std::vector<host::SshKey> keys;
    try {
      keys = caller_.runtime().ssh_keys(caller_.user_id());
    } catch (const std::exception& e) {
      caller_.runtime_failed("SSH keys", e);
      return;
    }
    ScreenText s = caller_.text();
    s.clear().line().colour(Colour::Cyan, true).line("  SSH keys").normal().line();
    if (keys.empty()) s.line("  You have no SSH keys: you log in with your password.");
    for (size_t i = 0; i < keys.size(); ++i) {
      // Numbers count from 1, as on_remove reads them, which leaves 0 free to mean no key.
      s.text("  ").colour(Colour::Yellow, true).text(std::to_string(i + 1)).normal();
      s.line("  " + keys[i].type + (keys[i].comment.empty() ? "" : "  " + keys[i].comment));
      s.line("     " + keys::fingerprint_of(keys[i]) + "  added " + keys[i].added.substr(0, 10));
    }
    s.line();
    if (keys.size() < host::MAX_SSH_KEYS) s.item('A', "Add a key (paste the line of your .pub file)");
    if (!keys.empty()) s.item('R', "Remove a key");
    s.item('Q', "Back to the menu");
    s.line();
    s.notice(notice);
    caller_.send(s.take());
    // Has to be set before the next line comes in: after an add or a remove, that line would
    // otherwise be read as another key or number.
    step_ = Step::Choice;
    caller_.ask(caller_.text().prompt("Your choice: ").take());
  }

  void on_choice(const std::string& line) {
    switch (menu_key(line)) {
      case 'A':
        caller_.send(caller_.text()
                         .line()
                         .line("  Paste the line of your public key file, such as ~/.ssh/id_ed25519.pub.")
                         .line("  An ed25519 key's line fits; RSA and most ECDSA lines are too long")
                         .line("  to type here: the sysop can add those.")
                         .take());
        step_ = Step::Add;
        caller_.ask(caller_.text().prompt("Key (Enter for none): ").take());
        return;
      case 'R':
        step_ = Step::Remove;
        caller_.ask(caller_.text().prompt("Remove key number (Enter for none): ").take());
        return;
      case '?': show("A letter and Enter picks an item; Q (or Enter alone) goes back to the menu."); return;
      case 'Q':
      case 0: caller_.show_menu(); return;
      default: show(); return;
    }
  }

  // `why` carries the outcome: empty after the try block means the key was added, anything else is
  // the reason shown to the caller. parse_key_line therefore has to give a reason whenever it
  // returns no key. The parsed key serves for the type and fingerprint in the audit, while
  // add_account_key is given the typed line itself.
  void on_add(const std::string& line) {
    if (text::trim_blanks(line).empty()) {
      show();
      return;
    }
    const std::string& user_id = caller_.user_id();
    std::string why, fingerprint;
    try {
      // The line editor hands code page 437; a key line is ASCII, and
      // anything else in it is refused by the key's reader.
      std::optional<host::SshKey> key = keys::parse_key_line(line, why);
      if (key) why = keys::add_account_key(caller_.runtime(), user_id, line);
      if (key && why.empty()) {
        fingerprint = keys::fingerprint_of(*key);
        caller_.runtime().write_audit("Caller: SSH key added", user_id + " " + key->type + " " + fingerprint);
      }
    } catch (const std::exception& e) {
      caller_.runtime_failed("SSH keys", e);
      return;
    }
    if (!why.empty()) {
      // A line that fills the editor may have lost its end, so the reason alone could mislead; the
      // hint is added only to a refusal.
      if (line.size() >= MAX_LINE_LENGTH) why += " (the line may be too long to type here)";
      show("Not added: " + why + ".");
      return;
    }
    caller_.note("SSH key added: " + fingerprint);
    show("Key added: you may log in by SSH with it.");
  }

  // Input that is no number, or one outside 1 to MAX_SSH_KEYS, becomes 0 and never reaches the
  // runtime. "abc" thus gets the same answer as a number that no key has.
  void on_remove(const std::string& line) {
    std::string typed = text::trim_blanks(line);
    if (typed.empty()) {
      show();
      return;
    }
    // 0: no key has that number.
    const auto number = static_cast<size_t>(base::parse_whole_number(typed, 1, host::MAX_SSH_KEYS).value_or(0));
    const std::string& user_id = caller_.user_id();
    // Holds the key that was taken out, since its type and fingerprint are still needed for the
    // audit, and the fingerprint for the note, once the account no longer has it. Empty means
    // nothing was removed.
    std::optional<host::SshKey> removed;
    try {
      if (number > 0) removed = caller_.runtime().remove_ssh_key(user_id, number);
      if (removed)
        caller_.runtime().write_audit("Caller: SSH key removed",
                                      user_id + " " + removed->type + " " + keys::fingerprint_of(*removed));
    } catch (const std::exception& e) {
      caller_.runtime_failed("SSH keys", e);
      return;
    }
    if (!removed) {
      show("There is no key of that number.");
      return;
    }
    caller_.note("SSH key removed: " + keys::fingerprint_of(*removed));
    show("Key " + std::to_string(number) + " removed.");
  }

  // Held by reference, not owned: the caller has to outlive the dialogue.
  Caller& caller_;
  std::string notice_;
  Step step_ = Step::Choice;
};

}  // namespace

std::unique_ptr<Dialogue> ssh_keys_dialogue(Caller& caller, std::string notice) {
  return std::make_unique<SshKeysDialogue>(caller, std::move(notice));
}

}  // namespace callers
