// terminal.h - the current caller's two terminal settings that decide how
// the board is drawn.
#pragma once

#include "host/host.h"

// ANSI cursor addressing and colour: bit 0 of the account's byte 208.
inline bool caller_has_ansi() { return (current_account->ansi_flags & ACCOUNT_ANSI) != 0; }

// Code page 437 graphics: the account's byte 206 is 1, and no other value.
inline bool caller_has_graphics() { return current_account->graphics == 1; }
