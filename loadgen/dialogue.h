// dialogue.h - what a simulated caller waits for and types: the host's
// login and the module's prompts, taken from the data directory's message
// file with the host's own reader.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace loadgen {

// What a caller waits for: the host's dialogue up to the module, then the
// module's prompts. Texts are as the caller's screen shows them (UTF-8,
// without escape sequences): a prompt stands left of the cursor when an
// answer is complete, a notice somewhere on the screen.
struct Dialogue {
  struct Step {
    std::string expect;  // shown by the host
    std::string send;    // then typed (without the line end)
  };
  std::vector<Step> login;      // from connecting to the module's main menu
  std::string menu_prompt;      // the module's main-menu prompt
  std::string play_prompt;      // the play prompt: the end of every play command's answer
  std::string pay_question;     // the payment question's last line
  std::string win_text;         // the first line of the win notice
  std::string poor_text;        // the first line of "you cannot pay"
  std::string resign_question;  // the question after Q, its last line
  std::string resigned_text;    // the first line of "you gave up"
};

// The dialogue of the telnet host and the Tarnvale module for one caller
// with an account: the host's login, its menu key P, then the module's
// prompts as the data directory's message file words them, as an ANSI
// caller's screen shows them. Throws when the file cannot be read
// or lacks one of them.
Dialogue tarnvale_dialogue(const std::filesystem::path& mcv, const std::string& user_id, const std::string& password);

}  // namespace loadgen
