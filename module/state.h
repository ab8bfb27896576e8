// state.h - the module-wide state: the module block, the file handles, the
// per-channel working records, the shared record buffers and the options.
// Created by the start-up routine, never freed; every routine that serves
// a caller points working_record at its channel's block first.
#pragma once

#include "game/record.h"
#include "host/host.h"

#include <cstdint>

// Session substates kept in the session record's substate word.
inline constexpr int16_t ENTRY = 0;
inline constexpr int16_t MAIN_MENU = 31;
inline constexpr int16_t HELP_SHOWN = 34;
inline constexpr int16_t PAY_QUESTION = 35;
inline constexpr int16_t PLAYING = 40;
inline constexpr int16_t RESIGN_QUESTION = 53;

// The options of the message file, read once at start-up.
struct ModuleConfig {
  const char* access_key;           // 3
  uint32_t game_price;              // 6
  int free_games;                   // 8
  int alternate_charge;             // 9
  uint32_t best_award_base;         // 10
  uint32_t best_award_per_percent;  // 11
  int16_t min_games;                // 12
  int16_t best_jackpot_percent;     // 13
  int16_t position_percent[10];     // 14 to 23
  int award_credit_flag;            // 24
  int mail_winners;                 // 25
  const char* mail_sender;          // 26
  const char* best_mail_topic;      // 27
  const char* position_mail_topic;  // 28
};

extern ModuleBlock module_block;
extern int module_number;
extern HostMessageFile* message_file;
extern HostDataFile* data_file;
extern void* working_records;
extern PlayerRecord* working_record;
extern PlayerRecord* scan_record;
extern PlayerRecord* jackpot_record;
extern uint8_t* saved_terminal_setting;
extern MailRecord* mail_record;
extern ModuleConfig module_config;

// The module's start-up entry, called once by the host when it loads the module.
extern "C" void _INIT__QUARNELL();

// Routines of the module block.
int module_input();
int module_injected_message();
void module_hangup();
void module_nightly();
void module_delete_account(const char* user_id);
// The standings and a player's figures for the host's public pages
// (standings/standings.cpp).
int module_report_standings(StandingsReport* report);
int module_report_player(const char* user_id, PlayerReport* report);
