// dialogues.h - the host's dialogues with a caller, one file each
// (callers/*_dialogue.cpp), made for the Caller that runs them.
#pragma once

#include "callers/dialogue.h"

#include <memory>
#include <string>
#include <vector>

namespace callers {

class Caller;

// Login and sign-up (login_dialogue.cpp): the welcome screen and its
// user-id, or straight to choosing a new user-id.
std::unique_ptr<Dialogue> login_dialogue(Caller& caller);
std::unique_ptr<Dialogue> signup_dialogue(Caller& caller);
// The host's menu, with a notice under it (menu_dialogue.cpp).
std::unique_ptr<Dialogue> menu_dialogue(Caller& caller, std::string notice);
// The module, until the caller leaves it (module_dialogue.cpp).
std::unique_ptr<Dialogue> module_dialogue(Caller& caller);
// A long text a screen at a time, then the menu (pager_dialogue.cpp).
std::unique_ptr<Dialogue> pager_dialogue(Caller& caller, std::vector<std::string> lines);
// Paging a caller; whom: typed with the menu's S, or empty to ask
// (page_dialogue.cpp).
std::unique_ptr<Dialogue> page_dialogue(Caller& caller, std::string whom);
// The caller's mail (mail_box_dialogue.cpp, over MailDialogue).
std::unique_ptr<Dialogue> mail_box_dialogue(Caller& caller);
// Terminal settings (settings_dialogue.cpp).
std::unique_ptr<Dialogue> settings_dialogue(Caller& caller);
// The caller's SSH keys (ssh_keys_dialogue.cpp).
std::unique_ptr<Dialogue> ssh_keys_dialogue(Caller& caller, std::string notice = {});
// The operators' tools (operator_dialogue.cpp).
std::unique_ptr<Dialogue> operator_dialogue(Caller& caller, std::string notice = {});

}  // namespace callers
