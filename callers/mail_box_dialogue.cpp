// mail_box_dialogue.cpp - the caller's mail from the host's menu: the
// MailDialogue's replies shown and asked through the Caller; a new message
// to a caller on line is told them.
#include "callers/caller.h"
#include "callers/dialogues.h"
#include "callers/mail_dialogue.h"

namespace callers {
namespace {

class MailBoxDialogue : public Dialogue {
 public:
  explicit MailBoxDialogue(Caller& caller) : caller_(caller) {}

  void start() override {
    // A new message to a caller on line is told them on the path of a
    // page, and as a page: not to a caller with pages off, and within the
    // sender's pages (the mail itself is kept either way).
    auto sent = [this](const std::string& to) {
      Switchboard& board = caller_.board();
      int line = board.line_of(to);
      Caller* recipient = line >= 0 && line != caller_.line() ? board.caller_on(line) : nullptr;
      if (recipient == nullptr || recipient->queued_output() > caller_.config().page_limits.recipient_backlog) return;
      if (!recipient->takes_pages(caller_.is_operator())) return;
      if (!caller_.page_bucket().take(board.loop().now())) return;
      try {
        caller_.runtime().deliver(caller_.line(), line,
                                  "New mail from " + caller_.user_id() + ": M at the host menu reads it.");
      } catch (const std::exception& e) {
        caller_.note(std::string("mail notice failed: ") + e.what());
      }
    };
    try {
      mail_ = std::make_unique<MailDialogue>(caller_.runtime(), caller_.user_id(), caller_.screen().ansi(), sent);
      mail_->set_reader(caller_.charset());
      show(mail_->start());
    } catch (const std::exception& e) {
      caller_.runtime_failed("mail", e);
    }
  }

  void line(const std::string& line) override {
    MailDialogue::Reply reply;
    try {
      reply = mail_->input(line);
    } catch (const std::exception& e) {
      caller_.runtime_failed("mail", e);
      return;
    }
    if (reply.done) {
      caller_.show_menu(reply.text);
      return;
    }
    show(reply);
  }

  std::string activity() const override { return "mail"; }

 private:
  void show(const MailDialogue::Reply& reply) {
    caller_.send(reply.text);
    caller_.ask(reply.prompt, Echo::On, reply.limit);
  }

  Caller& caller_;
  std::unique_ptr<MailDialogue> mail_;
};

}  // namespace

std::unique_ptr<Dialogue> mail_box_dialogue(Caller& caller) { return std::make_unique<MailBoxDialogue>(caller); }

}  // namespace callers
