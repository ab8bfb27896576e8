// mail_dialogue.h - the host's mail as a caller uses it from the host's
// menu: the list of their mail with new messages marked, reading, deleting,
// replying, and sending a message to a user-id with a subject and a body
// typed line by line.
//
// At the mail prompt:
//   #           reads message # of the list (and marks it read)
//   Enter       reads the next new message
//   R [#]       replies to message # (or the one read last)
//   D [#]       deletes message # (or the one read last), once Y confirms it
//   S [ID]      sends a new message (to ID, or asks for the user-id)
//   L           lists the mail again (the next part of a long list)
//   ?           shows these commands;   Q  back to the host's menu
// A body ends with a line holding only "." or "/s" (sent) or "/a"
// (abandoned, once Y confirms it when lines were typed); the limits
// (lines, characters) are shown before it. A line longer than the screen
// goes in as several, broken at blanks, each shown with its number.
//
// The dialogue knows nothing of connections: each typed line gives back
// the text to show and the next prompt. It speaks code page 437.
#pragma once

#include "host/runtime.h"

#include "text/caller_text.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace callers {

class MailDialogue {
 public:
  struct Reply {
    std::string text;    // to show first
    std::string prompt;  // then ask this (empty when done)
    bool done = false;   // back to the host's menu
    size_t limit = 0;    // the most characters the prompt's field takes (0: a line's)
  };
  // Called after a message went to an account: its user-id, and the sender.
  using SentHook = std::function<void(const std::string& to)>;

  MailDialogue(host::Runtime& runtime, std::string user_id, bool ansi, SentHook sent = {});

  // The reader's character set, for what others wrote (code page 437 until
  // set: the C1 range then shows as letters).
  void set_reader(text::Charset reader) { reader_ = reader; }

  Reply start();  // the list
  Reply input(std::string_view line);

  static constexpr size_t LIST_ROWS = 14;

 private:
  enum class Mode { Command, To, Subject, Body, ConfirmDelete, ConfirmAbandon };

  Reply command(std::string_view line);
  Reply list(std::string_view notice = {});
  Reply read(size_t number);
  Reply begin_send(std::string_view to);
  Reply on_to(std::string_view line);
  Reply on_subject(std::string_view line);
  Reply begin_body();
  Reply on_body(std::string_view line);
  Reply finish_send();
  Reply reply_to(size_t number);
  Reply remove(size_t number);
  Reply ask(Mode mode, std::string question);  // a Y/N question before a loss
  Reply on_confirm_delete(std::string_view line);
  Reply on_confirm_abandon(std::string_view line);
  Reply at_prompt(std::string text);
  Reply help();
  void refresh();
  // The number a command names ("D 3"), or the message read last.
  bool target(std::string_view rest, size_t& number, std::string& problem) const;
  std::string body_prompt() const;
  std::string subject_prompt() const;
  std::string notice(std::string_view text, bool bad = false) const;

  host::Runtime& runtime_;
  std::string user_id_;
  bool ansi_;
  text::Charset reader_ = text::Charset::cp437;
  SentHook sent_;
  Mode mode_ = Mode::Command;
  std::vector<host::MailMessage> mail_;  // as last listed; numbers are positions + 1
  size_t list_from_ = 0;
  size_t current_ = 0;   // the message read last (1-based; 0: none)
  size_t deleting_ = 0;  // the message a D asks about
  std::string to_, subject_;
  std::vector<std::string> body_;
  size_t body_size_ = 0;
};

}  // namespace callers
