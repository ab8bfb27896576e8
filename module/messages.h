// messages.h - the module's message numbers, each named once here, and the
// arguments each message takes. Every text a caller reads comes from
// quarnell.mcv by one of these numbers.
#pragma once

#include "host/host.h"

// The main menu and the session around play.
inline constexpr int MSG_NO_ACCESS_KEY = 30;
inline constexpr int MSG_MAIN_MENU = 31;  // jackpot text, suit symbols, automatic-play word
inline constexpr int MSG_MENU_PROMPT = 32;
inline constexpr int MSG_INSTRUCTIONS = 33;
inline constexpr int MSG_PLAY_HELP = 34;
inline constexpr int MSG_PAY_QUESTION = 35;          // price; unpaid games allowed
inline constexpr int MSG_PAY_QUESTION_NO_FREE = 36;  // price; unpaid games not allowed
inline constexpr int MSG_CANNOT_PAY = 37;            // price
inline constexpr int MSG_PREPARE_SCREEN = 38;
inline constexpr int MSG_NO_WINNERS_REPORT = 39;

// Play.
inline constexpr int MSG_PLAY_PROMPT = 41;
inline constexpr int MSG_BEFORE_COMMAND = 42;
inline constexpr int MSG_MOVE_NOT_READ = 43;
inline constexpr int MSG_KING_ONLY = 44;
inline constexpr int MSG_DOES_NOT_FIT = 45;
inline constexpr int MSG_TOWERS_FULL = 46;
inline constexpr int MSG_COLUMN_EMPTY = 47;
inline constexpr int MSG_NO_TOWER_FITS = 48;
inline constexpr int MSG_NOTHING_TO_UNDO = 49;
inline constexpr int MSG_FOUNDATION_KEEPS = 50;
inline constexpr int MSG_WON = 51;
inline constexpr int MSG_COLUMN_FULL = 63;

// Standings, resigning, statistics, leaving.
inline constexpr int MSG_AFTER_STANDINGS = 52;
inline constexpr int MSG_RESIGN_QUESTION = 53;
inline constexpr int MSG_RESIGN_AGAIN = 54;
inline constexpr int MSG_RESIGNED = 55;
inline constexpr int MSG_STATISTICS = 56;  // wins, losses
inline constexpr int MSG_STANDINGS_HEADING = 57;
inline constexpr int MSG_STANDINGS_FOOTING = 58;
inline constexpr int MSG_LEAVING_GAME = 59;
inline constexpr int MSG_LEAVING_MODULE = 60;

// The award mails.
inline constexpr int MSG_BEST_PLAYER_MAIL = 61;  // award
inline constexpr int MSG_POSITION_MAIL = 62;     // position, share

// The board's pictures, drawn at a cursor address.
inline constexpr int MSG_BLANK = 64;
inline constexpr int MSG_EMPTY_PLACE_GRAPHICS = 65;
inline constexpr int MSG_WHOLE_CARD_GRAPHICS = 66;    // colour, rank, suit, colour, rank, suit
inline constexpr int MSG_COVERED_CARD_GRAPHICS = 67;  // colour, rank, suit
inline constexpr int MSG_EMPTY_PLACE_PLAIN = 68;
inline constexpr int MSG_WHOLE_CARD_PLAIN = 69;
inline constexpr int MSG_COVERED_CARD_PLAIN = 70;

// Which arguments each message of quarnell.mcv takes (see MessageArguments).
extern const MessageArguments MESSAGE_ARGUMENTS[];
