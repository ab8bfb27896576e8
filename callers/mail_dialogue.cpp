// mail_dialogue.cpp - the caller's mail dialogue of the host's menu.
#include "callers/mail_dialogue.h"

#include "base/numbers.h"
#include "callers/screen_text.h"
#include "text/common.h"
#include "text/shown_text.h"

#include <cstdio>
#include <optional>

namespace callers {

namespace {

// read() puts one blank before each wrapped line, so 78 columns of text end at column 79 and the
// last column of an 80-column screen stays free.
constexpr size_t TEXT_COLUMNS = 78;
// A line of a message being typed: what its echo shows whole beside its
// number (" 1: ") on an 80-column screen, whose last column stays unwritten.
constexpr size_t BODY_COLUMNS = 80 - 1 - 4 - 1;
// The letters named here are the cases of command(); a new command needs its place in both, and in
// help().
constexpr const char* MAIL_PROMPT = "Mail (#, Enter = next new, R, D, S, L, ?, Q): ";

// The key of a command line and the rest after it: "d 3" -> 'D', "3".
char split_command(std::string_view line, std::string_view& rest) {
  // The key need not be followed by a blank: "d3" splits like "d 3". A blank line gives key 0,
  // which command() takes as Enter alone. The rest is a view into the caller's line, so it must
  // not outlive it.
  size_t at = line.find_first_not_of(' ');
  if (at == std::string_view::npos) {
    rest = {};
    return 0;
  }
  char c = line[at];
  rest = line.substr(at + 1);
  size_t more = rest.find_first_not_of(' ');
  rest = more == std::string_view::npos ? std::string_view() : rest.substr(more);
  // Only a-z are raised; digits and ? come back as typed.
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The number of one of `count` messages, blanks around it allowed; nullopt
// for anything else.
std::optional<size_t> message_number(std::string_view text, size_t count) {
  std::optional<int64_t> number = base::parse_whole_number(text::trim_blanks(text), 1, static_cast<int64_t>(count));
  if (!number) return std::nullopt;
  return static_cast<size_t>(*number);
}

bool starts_with_re(std::string_view topic) {
  // The length is tested first, so the three index reads stay within the topic. No blank is needed
  // after the colon: "RE:lunch" counts as well.
  return topic.size() >= 3 && (topic[0] == 'R' || topic[0] == 'r') && (topic[1] == 'E' || topic[1] == 'e') &&
         topic[2] == ':';
}

}  // namespace

MailDialogue::MailDialogue(host::Runtime& runtime, std::string user_id, bool ansi, SentHook sent)
    : runtime_(runtime), user_id_(std::move(user_id)), ansi_(ansi), sent_(std::move(sent)) {}

std::string MailDialogue::notice(std::string_view text, bool bad) const {
  return ScreenText(ansi_).colour(bad ? Colour::Red : Colour::Green, true).line(text).normal().take();
}

MailDialogue::Reply MailDialogue::at_prompt(std::string text) {
  // Whatever question was open is closed by this, so a handler that returns through here needs no
  // mode change of its own.
  mode_ = Mode::Command;
  return {std::move(text), ScreenText(ansi_).colour(Colour::Yellow, true).text(MAIL_PROMPT).normal().take()};
}

void MailDialogue::refresh() {
  mail_ = runtime_.mail_for(user_id_);
  // current_ is the 1-based number of the message last read, 0 for none. If 5 was read and only 4
  // messages are left, it falls back to 0, so that target() never hands out a number past the end.
  if (current_ > mail_.size()) current_ = 0;
}

MailDialogue::Reply MailDialogue::start() {
  refresh();
  list_from_ = 0;
  return list();
}

MailDialogue::Reply MailDialogue::list(std::string_view message) {
  size_t unread = 0;
  for (const host::MailMessage& m : mail_) unread += m.read ? 0 : 1;
  // After the last page list_from_ equals the size of the box, so the next L starts over at the
  // first message. The same test covers a box that has shrunk.
  if (list_from_ >= mail_.size()) list_from_ = 0;
  ScreenText s(ansi_);
  s.clear().line().colour(Colour::Cyan, true);
  s.line("  Your mail: " + std::to_string(mail_.size()) + (mail_.size() == 1 ? " message, " : " messages, ") +
         std::to_string(unread) + " new")
      .normal();
  s.line();
  if (mail_.empty()) {
    s.line("  Your mail box is empty. S sends a message.");
  } else {
    s.line("    #  New  From                 Subject                    Date");
    size_t end = std::min(mail_.size(), list_from_ + LIST_ROWS);
    for (size_t i = list_from_; i < end; ++i) {
      const host::MailMessage& m = mail_[i];
      char row[128];
      // Sender and topic are both padded and cut (20 and 26 characters), which keeps the date in
      // one column under the heading; snprintf also ends a row that would overrun the buffer.
      std::snprintf(row, sizeof row, " %4zu   %c   %-20.20s %-26.26s %s", i + 1, m.read ? ' ' : '*',
                    text::text_for_other_caller(m.from, reader_).c_str(),
                    text::text_for_other_caller(m.topic, reader_).c_str(),
                    text::packed_date_text(m.date, m.time).c_str());
      s.line(row);
    }
    if (end < mail_.size()) s.line("  L lists messages " + std::to_string(end + 1) + " on.");
    // Remembered as the start of the next page: L comes back here without resetting it, while
    // start() and a deletion set it to 0.
    list_from_ = end;
  }
  s.line();
  std::string text = s.take();
  // Added after the list, because the list begins by clearing the screen and would wipe a notice
  // sent before it.
  if (!message.empty()) text += notice(message);
  return at_prompt(std::move(text));
}

MailDialogue::Reply MailDialogue::help() {
  ScreenText s(ansi_);
  s.line().line("  A number reads that message; Enter alone reads the next new one.");
  s.line("  R replies to the message read (R 3: to message 3); D deletes it (D 3).");
  s.line("  S sends a new message (S Alice: to Alice). L lists your mail; Q goes back.");
  return at_prompt(s.take());
}

MailDialogue::Reply MailDialogue::input(std::string_view line) {
  // The mode says which question the line answers. Each handler either leaves the mode as it is,
  // to be asked again, or sets the next one.
  switch (mode_) {
    case Mode::Command: return command(line);
    case Mode::To: return on_to(line);
    case Mode::Subject: return on_subject(line);
    case Mode::Body: return on_body(line);
    case Mode::ConfirmDelete: return on_confirm_delete(line);
    case Mode::ConfirmAbandon: return on_confirm_abandon(line);
  }
  return at_prompt({});
}

MailDialogue::Reply MailDialogue::command(std::string_view line) {
  std::string_view rest;
  char key = split_command(line, rest);
  size_t number = 0;
  if (key >= '0' && key <= '9') {
    // The whole line is parsed, not the rest: for "12" the key is '1' and the rest only "2".
    const std::optional<size_t> typed = message_number(line, mail_.size());
    if (!typed) return at_prompt(notice("There is no message " + text::trim_blanks(line) + ".", true));
    return read(*typed);
  }
  std::string problem;
  switch (key) {
    case 0:
      // Mail that came since the list was read is looked for too.
      for (int pass = 0; pass < 2; ++pass) {
        if (pass == 1) refresh();
        // current_ is 1-based, so as an index it already points at the message after the one last
        // read. With 3 read of 5, this loop looks at 4 and 5 and the next one at 1, 2 and 3.
        for (size_t i = current_; i < mail_.size(); ++i)
          if (!mail_[i].read) return read(i + 1);
        for (size_t i = 0; i < current_ && i < mail_.size(); ++i)
          if (!mail_[i].read) return read(i + 1);
      }
      return at_prompt(notice("You have no new mail."));
    // The box is read again but list_from_ is kept, so repeated L goes page by page.
    case 'L': refresh(); return list();
    // The third member is done: MailBoxDialogue then shows the host's menu instead of asking
    // again.
    case 'Q': return {{}, {}, true};
    case '?': return help();
    case 'S': return begin_send(rest);
    case 'R':
      if (!target(rest, number, problem)) return at_prompt(notice(problem, true));
      return reply_to(number);
    case 'D':
      if (!target(rest, number, problem)) return at_prompt(notice(problem, true));
      // The number is kept until the answer comes. The mail is not read again in between, so it
      // still means the message named in the question.
      deleting_ = number;
      return ask(Mode::ConfirmDelete, "Delete message " + std::to_string(number) + " from " +
                                          text::text_for_other_caller(mail_[number - 1].from, reader_) + " (Y/N)? ");
    default: return at_prompt(notice("Please type a message number or one of the letters; ? explains them.", true));
  }
}

// Finds the message that R or D is about: the one typed, or without a number the one last read. On
// false only the problem is filled in and number is left alone.
bool MailDialogue::target(std::string_view rest, size_t& number, std::string& problem) const {
  if (rest.empty()) {
    if (current_ == 0) {
      problem = "Read a message first, or give its number.";
      return false;
    }
    number = current_;
    return true;
  }
  const std::optional<size_t> typed = message_number(rest, mail_.size());
  if (!typed) {
    problem = "There is no message " + text::trim_blanks(text::text_for_others(rest)) + ".";
    return false;
  }
  number = *typed;
  return true;
}

// The number must be 1 to mail_.size(); command() checks that before each call.
MailDialogue::Reply MailDialogue::read(size_t number) {
  host::MailMessage& m = mail_[number - 1];
  // The host's copy and the one held here are both marked, so the count of new mail, the star in
  // the list and the search for the next new message agree without reading the box again.
  if (!m.read) {
    runtime_.mark_mail_read(user_id_, m.id);
    m.read = true;
  }
  // From here on R and D without a number mean this message.
  current_ = number;
  ScreenText s(ansi_);
  s.clear().line().colour(Colour::Cyan, true);
  s.line(" Message " + std::to_string(number) + " of " + std::to_string(mail_.size())).normal();
  std::vector<std::string> lines;
  text::append_wrapped(lines, "From:    " + m.from, reader_, TEXT_COLUMNS);
  text::append_wrapped(lines, "Subject: " + m.topic, reader_, TEXT_COLUMNS);
  lines.push_back("Date:    " + text::packed_date_text(m.date, m.time));
  lines.emplace_back();
  text::append_wrapped(lines, m.text, reader_, TEXT_COLUMNS);
  for (const std::string& l : lines) s.text(" ").line(l);
  s.line();
  return at_prompt(s.take());
}

MailDialogue::Reply MailDialogue::ask(Mode mode, std::string question) {
  mode_ = mode;
  return {{}, ScreenText(ansi_).colour(Colour::Yellow, true).text(question).normal().take()};
}

// Only Y goes on; anything else keeps what there is.
static bool yes(std::string_view line) {
  const std::string typed = text::trim_blanks(line);
  // Only the first character counts, so "yes" does as well as "y"; an empty answer is a no.
  return !typed.empty() && (typed[0] == 'y' || typed[0] == 'Y');
}

MailDialogue::Reply MailDialogue::on_confirm_delete(std::string_view line) {
  mode_ = Mode::Command;
  // The range is tested again before remove() uses the number as an index. A number left behind by
  // a no does no harm, since D sets it anew before asking.
  if (!yes(line) || deleting_ == 0 || deleting_ > mail_.size()) return at_prompt(notice("Nothing was deleted."));
  return remove(std::exchange(deleting_, 0));
}

MailDialogue::Reply MailDialogue::on_confirm_abandon(std::string_view line) {
  if (yes(line)) return at_prompt(notice("The message was abandoned."));
  mode_ = Mode::Body;
  // body_ was not touched by the question, so the prompt goes on with the number of the line that
  // was due.
  return {notice("The message goes on."), body_prompt()};
}

MailDialogue::Reply MailDialogue::remove(size_t number) {
  const host::MailMessage& m = mail_[number - 1];
  // Deleted by id, not by place in the list. m refers into mail_, so it must not be used once
  // refresh() has replaced the list.
  if (!runtime_.delete_mail(user_id_, m.id)) {
    refresh();
    return list("That message was gone already.");
  }
  // Later messages move up by one: with 2 of 4 deleted, the old 3 is the new 2. A kept current_
  // could then mean another message.
  current_ = 0;
  refresh();
  list_from_ = 0;
  return list("Message " + std::to_string(number) + " deleted.");
}

MailDialogue::Reply MailDialogue::begin_send(std::string_view to) {
  to_.clear();
  subject_.clear();
  if (to.empty()) {
    mode_ = Mode::To;
    return {"\r\n",
            ScreenText(ansi_).colour(Colour::Yellow, true).text("To (user-id; Enter for none): ").normal().take()};
  }
  // "S Alice" answers the question in advance and takes the same path as a typed answer.
  return on_to(to);
}

MailDialogue::Reply MailDialogue::on_to(std::string_view line) {
  std::string id = text::trim_blanks(text::text_for_others(line));
  if (id.empty()) return at_prompt(notice("Nothing was sent."));
  std::optional<host::Account> account = runtime_.find_account(id);
  if (!account) return at_prompt(notice("There is no user-id " + id + ".", true));
  // The user-id as the account has it is kept, not as it was typed.
  to_ = account->user_id;
  mode_ = Mode::Subject;
  // MailBoxDialogue passes the limit on with the prompt.
  return {{}, subject_prompt(), false, runtime_.mail_limits().topic};
}

std::string MailDialogue::subject_prompt() const {
  return ScreenText(ansi_)
      .colour(Colour::Yellow, true)
      .text("Subject (up to " + std::to_string(runtime_.mail_limits().topic) + " characters): ")
      .normal()
      .take();
}

MailDialogue::Reply MailDialogue::on_subject(std::string_view line) {
  std::string subject = text::trim_blanks(text::text_for_others(line));
  const size_t limit = runtime_.mail_limits().topic;
  // A subject that is too long is refused, not cut. The mode stays Subject, so the next line comes
  // here again.
  if (subject.size() > limit) {
    // Asked again with the limit in the prompt.
    return {notice("A subject is at most " + std::to_string(limit) + " characters.", true),
            ScreenText(ansi_)
                .colour(Colour::Yellow, true)
                .text("(up to " + std::to_string(limit) + " characters) Subject: ")
                .normal()
                .take(),
            false, limit};
  }
  subject_ = subject.empty() ? "(no subject)" : subject;
  return begin_body();
}

MailDialogue::Reply MailDialogue::reply_to(size_t number) {
  const host::MailMessage& m = mail_[number - 1];
  std::optional<host::Account> sender = runtime_.find_account(m.from);
  if (!sender) return at_prompt(notice("There is no user-id " + text::text_for_others(m.from) + " to reply to.", true));
  to_ = sender->user_id;
  std::string topic = text::text_for_others(m.topic);
  subject_ = starts_with_re(topic) ? topic : "Re: " + topic;
  // The prefix adds four characters, so a topic already at the limit loses its last four here.
  if (subject_.size() > runtime_.mail_limits().topic) subject_.resize(runtime_.mail_limits().topic);
  return begin_body();
}

MailDialogue::Reply MailDialogue::begin_body() {
  mode_ = Mode::Body;
  body_.clear();
  body_size_ = 0;
  const host::MailLimits& limits = runtime_.mail_limits();
  ScreenText s(ansi_);
  s.line().line("To " + to_ + ", subject: " + subject_);
  s.line("Type your message: up to " + std::to_string(limits.lines) + " lines, " + std::to_string(limits.text) +
         " characters in all.");
  s.line("A line with only . or /s sends it; /a abandons it.");
  return {s.take(), body_prompt()};
}

std::string MailDialogue::body_prompt() const {
  char number[16];
  // Two digits, a colon and a blank make the 4 columns that BODY_COLUMNS sets aside for the
  // number.
  std::snprintf(number, sizeof number, "%2zu: ", body_.size() + 1);
  return ScreenText(ansi_).colour(Colour::Yellow).text(number).normal().take();
}

MailDialogue::Reply MailDialogue::on_body(std::string_view line) {
  // The trimmed copy serves only to recognise the commands; the text stored is made from the line
  // itself.
  std::string typed = text::trim_blanks(line);
  if (typed == "." || typed == "/s" || typed == "/S") return finish_send();
  if (typed == "/a" || typed == "/A") {
    if (body_.empty()) return at_prompt(notice("The message was abandoned."));
    return ask(Mode::ConfirmAbandon, "Abandon the " + std::to_string(body_.size()) +
                                         (body_.size() == 1 ? " line" : " lines") + " you typed (Y/N)? ");
  }
  // A long line goes in as several that fit beside their numbers.
  std::vector<std::string> pieces;
  text::append_wrapped(pieces, line, text::Charset::utf8, BODY_COLUMNS);
  // A blank line within the message is kept as an empty piece.
  if (pieces.empty()) pieces.emplace_back();
  size_t added = 0;
  for (const std::string& p : pieces) added += p.size() + 1;  // with its line end
  const host::MailLimits& limits = runtime_.mail_limits();
  // body_size_ counts a line end for each line, but finish_send() puts one only between lines,
  // hence the + 1: "abc" and "de" count 4 + 3 = 7 and are sent as 6 characters. The line is
  // refused as a whole, before any piece is stored.
  if (body_.size() + pieces.size() > limits.lines || body_size_ + added > limits.text + 1) {
    return {notice("That line does not fit: . sends what you typed, /a abandons it.", true), body_prompt()};
  }
  // The pieces after the first are shown with their numbers, so that the
  // numbering the caller sees goes on without a gap. The echo of a line
  // longer than a piece showed only its tail (it scrolls sideways): the
  // first piece is shown again, over the echo with ANSI (up a row and to
  // its start: a lone CR would go out as a line end), else below it.
  const bool scrolled = line.size() > BODY_COLUMNS;
  std::string shown;
  for (size_t i = 0; i < pieces.size(); ++i) {
    // An unscrolled first piece already stands on the screen as the caller's own echo. With
    // BODY_COLUMNS at 74, a line of 74 characters is shown whole and one of 75 has scrolled.
    if (i > 0 || scrolled) {
      const bool over_echo = i == 0 && ansi_;
      // body_prompt() numbers by the size of body_, so it must run before this piece is pushed.
      // The closing sequence clears what the echo left to the right of a shorter piece.
      shown += std::string(over_echo ? "\x1b[A\x1b[80D" : "") + body_prompt() +
               text::text_for_other_caller(pieces[i], reader_) + (over_echo ? "\x1b[K" : "") + "\n";
    }
    body_.push_back(std::move(pieces[i]));
  }
  body_size_ += added;
  return {shown, body_prompt()};
}

MailDialogue::Reply MailDialogue::finish_send() {
  while (!body_.empty() && text::trim_blanks(body_.back()).empty()) body_.pop_back();
  // Blank lines at the end are gone by now, so a message of nothing but blank lines counts as
  // empty.
  if (body_.empty()) return at_prompt(notice("Nothing was sent."));
  std::string text;
  for (size_t i = 0; i < body_.size(); ++i) {
    // Lines are joined by a single CR, with none after the last.
    if (i > 0) text += '\r';
    text += body_[i];
  }
  // Cleared before the outcome is known: a message that could not be sent is not kept for another
  // try.
  body_.clear();
  switch (runtime_.send_mail(user_id_, to_, subject_, text)) {
    case host::MailResult::Sent:
      // Called only once the mail is stored, and only if a hook was given; MailBoxDialogue uses it
      // to tell a recipient who is on line.
      if (sent_) sent_(to_);
      return at_prompt(notice("Your message went to " + to_ + "."));
    // on_to() or reply_to() found the account, but it may have been deleted while the message was
    // typed.
    case host::MailResult::NoRecipient: return at_prompt(notice("There is no user-id " + to_ + " any more.", true));
    case host::MailResult::BoxFull: return at_prompt(notice(to_ + "'s mail box is full; nothing was sent.", true));
    case host::MailResult::TooLong: return at_prompt(notice("The message is too long; nothing was sent.", true));
    case host::MailResult::Empty: break;
  }
  return at_prompt(notice("Nothing was sent."));
}

}  // namespace callers
