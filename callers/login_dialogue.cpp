// login_dialogue.cpp - logging in and signing up: the welcome screen, the
// user-id and password of an account, or a new account's user-id and
// password; a password is checked (or hashed) by the PasswordWorker while
// the caller's input waits.
#include "base/lines.h"
#include "base/log.h"
#include "callers/caller.h"
#include "callers/dialogues.h"
#include "callers/login_check.h"
#include "host/reserved_names.h"
#include "text/common.h"
#include "text/shown_text.h"

namespace callers {
namespace {

class LoginDialogue : public Dialogue {
 public:
  LoginDialogue(Caller& caller, bool signing_up) : caller_(caller), start_signing_up_(signing_up) {}
  ~LoginDialogue() override { wipe(pending_password_); }

  void start() override {
    if (start_signing_up_) {
      start_signup();
    } else {
      show_welcome();
    }
  }

  void line(const std::string& line) override {
    switch (step_) {
      case Step::LoginId: on_login_id(line); break;
      case Step::LoginPassword: on_login_password(line); break;
      case Step::SignupId: on_signup_id(line); break;
      case Step::SignupPassword: on_signup_password(line); break;
      case Step::SignupConfirm: on_signup_confirm(line); break;
      case Step::Checking: break;
    }
  }

  std::string activity() const override {
    switch (step_) {
      case Step::LoginId:
      case Step::LoginPassword: return "logging in";
      case Step::Checking: return signing_up_ ? "signing up" : "logging in";
      default: return "signing up";
    }
  }

  void stop() override {
    wipe(pending_password_);
    login_check_.reset();
  }
  bool holds_input() const override { return step_ == Step::Checking; }
  bool awaits(PasswordWorker::Ticket ticket) const override { return step_ == Step::Checking && ticket == ticket_; }

  void password_done(const PasswordWorker::Result& result) override {
    ticket_ = 0;
    if (signing_up_) {
      signup_hashed(result);
    } else {
      login_checked(result.ok);
    }
  }

 private:
  enum class Step {
    LoginId,
    LoginPassword,
    SignupId,
    SignupPassword,
    SignupConfirm,
    Checking,  // the password being hashed or checked; input held
  };

  void ask(Step step, std::string_view prompt, Echo echo = Echo::On) {
    step_ = step;
    caller_.ask(caller_.text().prompt(prompt).take(), echo);
  }
  void ask_login_id() { ask(Step::LoginId, "User-id: "); }
  void ask_signup_id() { ask(Step::SignupId, "New user-id: "); }
  void ask_signup_password() {
    ask(Step::SignupPassword,
        "Choose a password for " + pending_id_ + " (6 to 128 characters; Enter goes back): ", Echo::Hidden);
  }
  void tell_problem(std::string_view text) { caller_.send(caller_.text().problem(text).take()); }

  void show_welcome() {
    ScreenText s = caller_.text();
    s.clear().line().colour(Colour::Cyan, true).line("  T A R N V A L E").normal().line();
    s.line("  A patience game of ten columns and four towers.").line();
    s.line("  Enter your user-id to log in, or NEW to sign up.").line();
    caller_.send(s.take());
    ask_login_id();
  }

  void on_login_id(const std::string& line) {
    std::string id = text::trim_blanks(line);
    if (id.empty()) {
      caller_.ask(caller_.prompt());
      return;
    }
    if (text::equal_ignoring_case(id, "new")) {
      start_signup();
      return;
    }
    if (id == "?") {
      caller_.send(caller_.text().line("Type your user-id and Enter to log in, or NEW to make an account.").take());
      ask_login_id();
      return;
    }
    pending_id_ = id;
    ask(Step::LoginPassword, "Password: ", Echo::Hidden);
  }

  void start_signup() {
    host::Gatekeeper* gate = caller_.board().gatekeeper();
    if (gate != nullptr && !gate->may_sign_up(caller_.address(), caller_.board().loop().now())) {
      refuse_signup();
      return;
    }
    caller_.send(caller_.text()
                     .line()
                     .line("Choose a user-id: 3 to 29 letters, digits and single blanks,")
                     .line("beginning with a letter. Enter on its own goes back.")
                     .take());
    ask_signup_id();
  }

  // A wrong password (or user-id) at login: counted, and after
  // MAX_FAILED_TRIES the call ends. Mistakes while signing up are not
  // counted: they are asked again.
  void failed_login(std::string_view why) {
    if (++failed_logins_ >= MAX_FAILED_TRIES) {
      caller_.note(std::to_string(failed_logins_) + " failed logins; hung up");
      caller_.hang_up(CallEnd::Failed, std::string(why) + "\nToo many failed tries. Goodbye.\n");
      return;
    }
    tell_problem(why);
  }

  void wrong_login() {
    failed_login("Wrong user-id or password.");
    if (caller_.ended()) return;
    ask_login_id();
  }

  void start_check(bool signing_up, PasswordWorker::Ticket ticket) {
    signing_up_ = signing_up;
    ticket_ = ticket;
    step_ = Step::Checking;
  }

  void on_login_password(const std::string& line) {
    if (line.empty()) {  // Enter alone: back to the user-id, nothing counted
      ask_login_id();
      return;
    }
    if (caller_.board().passwords() == nullptr) {
      caller_.hang_up(CallEnd::Failed, "No logins here.\n");
      return;
    }
    // The check waits for the Gatekeeper: after failed logins of this
    // account or from this address it begins later, and one at a time.
    // Input is held meanwhile, as while the check runs.
    signing_up_ = false;
    ticket_ = 0;
    step_ = Step::Checking;
    login_check_.emplace(caller_.board(), caller_.address(), pending_id_,
                         [this](std::string_view text) { caller_.note(text); });
    LoginCheck::Hooks hooks;
    hooks.waiting = [this](std::chrono::seconds wait) {
      tell_problem("After failed logins the check waits " + std::to_string(wait.count()) + " seconds.");
    };
    hooks.checking = [this](PasswordWorker::Ticket ticket) { start_check(false, ticket); };
    hooks.failed = [this](const std::exception& e) { caller_.runtime_failed("password check", e); };
    login_check_->begin(line, std::move(hooks));
  }

  void refuse_signup() {
    caller_.note("sign-up refused: the address has made its accounts for this hour");
    tell_problem("No more accounts can be made from your address for now; please call again later.");
    ask_login_id();
  }

  void login_checked(bool good) {
    if (login_check_) login_check_->finish(good);
    login_check_.reset();
    if (!good) {
      wrong_login();
      return;
    }
    std::optional<host::Account> account;
    try {
      account = caller_.runtime().find_account(pending_id_);
    } catch (const std::exception& e) {
      caller_.runtime_failed("account look-up", e);
      return;
    }
    if (!account) {  // deleted in the meantime
      wrong_login();
      return;
    }
    int other = caller_.board().line_of(account->user_id);
    if (other >= 0) {
      tell_problem(account->user_id + " is on line " + std::to_string(base::shown_line(other)) + " now.");
      ask_login_id();
      return;
    }
    caller_.log_in(account->user_id);
  }

  void on_signup_id(const std::string& line) {
    std::string id = text::trim_blanks(line);
    if (id.empty()) {
      show_welcome();
      return;
    }
    std::string problem;
    if (auto why = user_id_problem(id)) {
      problem = "A user-id " + *why + ".";
    } else if (host::is_reserved_user_id(id) || caller_.runtime().find_account(id)) {
      problem = "That user-id is taken; please choose another.";
    }
    if (!problem.empty()) {
      tell_problem(problem);
      caller_.ask(caller_.prompt());
      return;
    }
    pending_id_ = id;
    ask_signup_password();
  }

  // Enter alone goes back one step; a password that cannot be used, or a
  // confirmation that differs, is asked for again with the user-id kept.
  void on_signup_password(const std::string& line) {
    if (line.empty()) {
      ask_signup_id();
      return;
    }
    if (auto why = password_problem(line)) {
      caller_.note("sign-up: a password refused (it " + *why + ")");
      tell_problem("A password " + *why + "; please choose another.");
      ask_signup_password();
      return;
    }
    pending_password_ = line;
    ask(Step::SignupConfirm, "The same password again: ", Echo::Hidden);
  }

  void on_signup_confirm(const std::string& line) {
    if (line.empty()) {
      wipe(pending_password_);
      ask_signup_password();
      return;
    }
    if (line != pending_password_) {
      wipe(pending_password_);
      caller_.note("sign-up: the two passwords differed");
      tell_problem("The two passwords differ; please choose a password again.");
      ask_signup_password();
      return;
    }
    PasswordWorker* worker = caller_.board().passwords();
    if (worker == nullptr) {
      caller_.hang_up(CallEnd::Failed, "No sign-up here.\n");
      return;
    }
    // The account is made once the hash is ready: a caller who hangs up
    // meanwhile leaves nothing behind.
    PasswordWorker::Ticket ticket = worker->hash(pending_password_);
    wipe(pending_password_);
    start_check(true, ticket);
  }

  void signup_hashed(const PasswordWorker::Result& result) {
    if (!result.ok) {
      caller_.note("the password of a new account could not be hashed");
      caller_.hang_up(CallEnd::Failed, "Your account could not be made; please call again later.\n");
      return;
    }
    host::Runtime& runtime = caller_.runtime();
    // Other calls from the address may have made accounts meanwhile.
    host::Gatekeeper* gate = caller_.board().gatekeeper();
    if (gate != nullptr && !gate->may_sign_up(caller_.address(), caller_.board().loop().now())) {
      refuse_signup();
      return;
    }
    try {
      if (!runtime.create_account(pending_id_, caller_.config().starting_credits)) {
        tell_problem("That user-id was taken just now; please choose another.");
        ask_signup_id();
        return;
      }
      if (!runtime.set_password_hash(pending_id_, result.hash)) {
        // An account nobody can log in to is of no use: it goes again.
        runtime.delete_account(pending_id_);
        caller_.note("the password of a new account could not be stored");
        caller_.hang_up(CallEnd::Failed, "Your account could not be made; please call again later.\n");
        return;
      }
    } catch (const std::exception& e) {
      caller_.runtime_failed("sign-up", e);
      return;
    }
    if (gate != nullptr) gate->signed_up(caller_.address(), caller_.board().loop().now());
    caller_.note("new account " + pending_id_);
    caller_.log_in(pending_id_);
  }

  Caller& caller_;
  bool start_signing_up_;
  Step step_ = Step::LoginId;
  std::string pending_id_;                 // user-id being logged in or signed up
  std::string pending_password_;           // sign-up: first entry, until confirmed
  std::optional<LoginCheck> login_check_;  // the wait for the Gatekeeper, then the check
  int failed_logins_ = 0;                  // wrong passwords (or user-ids) at login
  PasswordWorker::Ticket ticket_ = 0;      // of the result awaited while Checking
  bool signing_up_ = false;                // what the result is for
};

}  // namespace

std::unique_ptr<Dialogue> login_dialogue(Caller& caller) { return std::make_unique<LoginDialogue>(caller, false); }
std::unique_ptr<Dialogue> signup_dialogue(Caller& caller) { return std::make_unique<LoginDialogue>(caller, true); }

}  // namespace callers
