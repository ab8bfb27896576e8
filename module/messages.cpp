// messages.cpp - the one table of message arguments the host checks the
// message file against: s text, c character, d int, u unsigned.
#include "module/messages.h"

const MessageArguments MESSAGE_ARGUMENTS[] = {
    {30, ""},        // no access key
    {31, "sss"},     // main menu: jackpot text, suit symbols, automatic-play word
    {32, ""},        // main-menu prompt
    {33, ""},        // instructions
    {34, ""},        // play help
    {35, "s"},       // payment question, unpaid games allowed: price
    {36, "s"},       // payment question, unpaid games not allowed: price
    {37, "s"},       // cannot pay: price
    {38, ""},        // prepares the play screen
    {39, ""},        // no winners report
    {41, ""},        // play prompt
    {42, ""},        // before every play command
    {43, ""},        // move not understood
    {44, ""},        // king onto a column with cards / non-king into an empty column
    {45, ""},        // card does not fit
    {46, ""},        // towers full
    {47, ""},        // empty column
    {48, ""},        // no tower card fits
    {49, ""},        // nothing to undo
    {50, ""},        // cards on foundations are not taken back
    {51, ""},        // the game is won
    {52, ""},        // after the standings
    {53, ""},        // resign question
    {54, ""},        // resign question again
    {55, ""},        // resigned
    {56, "ss"},      // statistics: wins, losses
    {57, ""},        // standings heading
    {58, ""},        // standings footing
    {59, ""},        // leaving the game
    {60, ""},        // leaving the module
    {61, "s"},       // best player's award mail: award
    {62, "ds"},      // position's award mail: position, share
    {63, ""},        // move onto a full column
    {64, ""},        // blank card area
    {65, ""},        // empty place, graphics
    {66, "sccscc"},  // whole card, graphics: colour, rank, suit, colour, rank, suit
    {67, "scc"},     // covered card, graphics: colour, rank, suit
    {68, ""},        // empty place, plain
    {69, "sccscc"},  // whole card, plain
    {70, "scc"},     // covered card, plain
    {0, nullptr},
};
