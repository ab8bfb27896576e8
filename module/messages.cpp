// messages.cpp - the one table of message arguments the host checks the
// message file against: s text, c character, d int, u unsigned.
#include "module/messages.h"

const MessageArguments MESSAGE_ARGUMENTS[] = {
    {MSG_NO_ACCESS_KEY, ""},
    {MSG_MAIN_MENU, "sss"},  // jackpot text, suit symbols, automatic-play word
    {MSG_MENU_PROMPT, ""},
    {MSG_INSTRUCTIONS, ""},
    {MSG_PLAY_HELP, ""},
    {MSG_PAY_QUESTION, "s"},  // price
    {MSG_PAY_QUESTION_NO_FREE, "s"},
    {MSG_CANNOT_PAY, "s"},
    {MSG_PREPARE_SCREEN, ""},
    {MSG_NO_WINNERS_REPORT, ""},
    {MSG_PLAY_PROMPT, ""},
    {MSG_BEFORE_COMMAND, ""},
    {MSG_MOVE_NOT_READ, ""},
    {MSG_KING_ONLY, ""},  // king onto a column with cards / non-king into an empty column
    {MSG_DOES_NOT_FIT, ""},
    {MSG_TOWERS_FULL, ""},
    {MSG_COLUMN_EMPTY, ""},
    {MSG_NO_TOWER_FITS, ""},
    {MSG_NOTHING_TO_UNDO, ""},
    {MSG_FOUNDATION_KEEPS, ""},  // cards on foundations are not taken back
    {MSG_WON, ""},
    {MSG_AFTER_STANDINGS, ""},
    {MSG_RESIGN_QUESTION, ""},
    {MSG_RESIGN_AGAIN, ""},
    {MSG_RESIGNED, ""},
    {MSG_STATISTICS, "ss"},  // wins, losses
    {MSG_STANDINGS_HEADING, ""},
    {MSG_STANDINGS_FOOTING, ""},
    {MSG_LEAVING_GAME, ""},
    {MSG_LEAVING_MODULE, ""},
    {MSG_BEST_PLAYER_MAIL, "s"},  // award
    {MSG_POSITION_MAIL, "ds"},    // position, share
    {MSG_COLUMN_FULL, ""},
    {MSG_BLANK, ""},
    {MSG_EMPTY_PLACE_GRAPHICS, ""},
    {MSG_WHOLE_CARD_GRAPHICS, "sccscc"},  // colour, rank, suit, colour, rank, suit
    {MSG_COVERED_CARD_GRAPHICS, "scc"},   // colour, rank, suit
    {MSG_EMPTY_PLACE_PLAIN, ""},
    {MSG_WHOLE_CARD_PLAIN, "sccscc"},
    {MSG_COVERED_CARD_PLAIN, "scc"},
    {0, nullptr},
};
