// host.h - everything a module may use of the Tarnvale host.
//
// A module reaches callers, files, credits and mail only through the
// facilities and data declared here. The host calls the module's routines
// one at a time, from one thread, each to completion; the data below
// describes the channel the host made current for that call.
//
// Conventions of every facility: results are ints, 0 meaning failure, not
// found or no. Memory handed out by the host (allocations, texts it returns)
// belongs to the host; the module never frees it. Texts are NUL-terminated
// code page 437.
#pragma once

#include <cstddef>
#include <cstdint>

#define HOST_PRINTF_LIKE(fmt, args) __attribute__((format(printf, fmt, args)))

#pragma pack(push, 1)

// The channel's session record. The module owns `substate` while the caller
// is in it; the host sets it to 0 when the caller selects the module.
struct SessionRecord {
  uint8_t res_0[6];
  int16_t module_number;  // 6: module the channel is in (0: the host's own menu)
  int16_t substate;       // 8: the module's place in its own dialogue
  uint8_t res_10[54];
};
static_assert(sizeof(SessionRecord) == 64);
static_assert(offsetof(SessionRecord, module_number) == 6);
static_assert(offsetof(SessionRecord, substate) == 8);

// A caller's account as the module sees it.
struct AccountRecord {
  char user_id[30];  // 0: NUL-terminated, at most 29 characters
  uint8_t res_30[176];
  uint8_t graphics;  // 206: 1 = terminal shows code page 437 graphics
  uint8_t res_207;
  uint8_t ansi_flags;  // 208: bit 0 = ANSI cursor addressing and colour
  uint8_t res_209;
  uint8_t terminal_setting;  // 210: host screen setting, forced by the module during play
  uint8_t res_211[9];
  uint16_t operator_flags;  // 220: bit 0 = system operator
  uint8_t res_222[34];
};
static_assert(sizeof(AccountRecord) == 256);
static_assert(offsetof(AccountRecord, user_id) == 0);
static_assert(offsetof(AccountRecord, graphics) == 206);
static_assert(offsetof(AccountRecord, ansi_flags) == 208);
static_assert(offsetof(AccountRecord, terminal_setting) == 210);
static_assert(offsetof(AccountRecord, operator_flags) == 220);

inline constexpr uint8_t ACCOUNT_ANSI = 0x01;       // bit of ansi_flags
inline constexpr uint16_t ACCOUNT_OPERATOR = 0x01;  // bit of operator_flags
// The terminal setting the module forces while its game board is on the
// caller's screen; off it, the host shows a message's menu form.
inline constexpr uint8_t TERMINAL_SETTING_BOARD = 2;

// One entry per channel of the host's session table.
struct SessionTableEntry {
  uint8_t res_0[20];
  uint32_t delivery_flags;  // 20: value 2 = a module delivered a text to this channel itself
  uint8_t res_24[17];
};
static_assert(sizeof(SessionTableEntry) == 41);
static_assert(offsetof(SessionTableEntry, delivery_flags) == 20);

// The host's system record.
struct SystemRecord {
  uint8_t res_0[450];
  uint32_t mail_number;  // 450: number of the last mail message written
  uint8_t res_454[58];
};
static_assert(sizeof(SystemRecord) == 512);
static_assert(offsetof(SystemRecord, mail_number) == 450);

// A mail message as handed to mail_send. The text follows the header at
// MAIL_TEXT_OFFSET, NUL-terminated, at most mail_text_size - 1 characters,
// lines separated by carriage returns.
struct MailRecord {
  uint32_t number;  // 0
  char to[30];      // 4: recipient user-id
  char from[60];    // 34: sender name
  char topic[108];  // 94: topic
  uint16_t date;    // 202: host_today() when written
  uint16_t time;    // 204: host_now() when written
  uint8_t res_206[9];
};
static_assert(sizeof(MailRecord) == 215);
static_assert(offsetof(MailRecord, to) == 4);
static_assert(offsetof(MailRecord, from) == 34);
static_assert(offsetof(MailRecord, topic) == 94);
static_assert(offsetof(MailRecord, date) == 202);
static_assert(offsetof(MailRecord, time) == 204);
inline constexpr size_t MAIL_TEXT_OFFSET = 215;

#pragma pack(pop)

// What a module shows of its standings to those outside it (the host's
// public pages), as its own standings display works it out: the places,
// what each would be paid now, the best player and the jackpot.
struct StandingsReport {
  struct Place {
    char user_id[30];  // NUL-terminated; "" for an empty place
    uint32_t wins;
    uint32_t losses;
    uint16_t ratio;  // whole percentage of games won
    uint32_t award;  // what the place would be paid now; 0 for an empty place
  };
  Place places[10];                 // place 1 first; a place of no wins is empty
  char best_user_id[30];            // "" when no one is eligible
  uint16_t best_ratio;              // 0: no one is eligible
  uint32_t best_award;              // the best player's bonus now; 0 when no one
  uint32_t jackpot;                 // credits
  int32_t min_games;                // finished games a best player needs
  uint32_t best_award_base;         // the bonus: this,
  int32_t best_jackpot_percent;     // this percentage of the jackpot,
  uint32_t best_award_per_percent;  // and this for each percent of ratio
  int32_t place_percent[10];        // each place's share of the jackpot
};

// One player's figures as a module reports them.
struct PlayerReport {
  char user_id[30];  // as the module's record holds it
  uint32_t wins;
  uint32_t losses;
  uint16_t ratio;  // whole percentage of games won
  uint32_t place;  // 1 for the leader, in the standings' order
};

// The record a module registers with host_register_module. Routine slots
// that a module leaves empty are null.
struct ModuleBlock {
  char description[25];  // display name, at most 24 characters
  int (*slot_1)();
  int (*input)();             // a caller's arrival and every typed line; 0: the caller leaves
  void (*status)();           // the channel's status changed
  int (*injected_message)();  // a text is delivered to a caller in the module
  // Fills the report of the standings; no caller current. 0: none to give.
  int (*report_standings)(StandingsReport* report);
  void (*hangup)();   // the caller's connection ended
  void (*nightly)();  // once a day, no caller current
  void (*delete_account)(const char* user_id);
  // Fills the report of the player with that user-id; no caller current.
  // 0: the module has no such player.
  int (*report_player)(const char* user_id, PlayerReport* report);
};

// Which arguments a message takes, one character per conversion in order:
// 's' a text, 'c' a character (passed as int), 'd' an int, 'u' an unsigned
// 32-bit number. A table ends with number 0. The host refuses to open a
// message file whose texts do not take exactly these arguments.
struct MessageArguments {
  int number;
  const char* arguments;
};

struct HostMessageFile;  // an open message and option file
struct HostDataFile;     // an open keyed data file

// ---- data describing the current call ---------------------------------
extern int current_channel;  // -1: no caller
extern int channel_count;
extern SessionRecord* current_session;    // of current_channel; null when none
extern SessionRecord* recipient_session;  // of the channel an injected text is for
extern int recipient_channel;
extern SessionTableEntry* session_table;  // channel_count entries
extern AccountRecord* current_account;    // of current_channel; null when none
extern int input_word_count;              // words of the typed line
extern char** input_words;                // input_word_count words, NUL-terminated
extern char* host_text_buffer;            // the pending output, NUL-terminated
extern int host_text_buffer_size;         // capacity of host_text_buffer in bytes
extern char* host_scratch_area;
extern int host_scratch_size;
extern SystemRecord* host_system_record;
extern int mail_text_size;  // capacity of a mail text, terminator included

// ---- module ------------------------------------------------------------
// Registers the block; returns the module's number (1 or more).
int host_register_module(ModuleBlock* block);
// The display name given in a module description file; "" when the file or
// its name is missing. The text is the host's, valid until the next call.
const char* host_module_description(const char* file);
// Copies at most size - 1 characters of from and a terminator.
void host_copy_limited(char* to, const char* from, int size);
// The host's standard status routine.
void host_default_status();
// The host's standard delivery of the pending output to recipient_channel.
void host_default_injection();

// ---- output ------------------------------------------------------------
// Append to the pending output. Line feeds become carriage returns; what
// does not fit in host_text_buffer is cut.
void host_printf(const char* format, ...) HOST_PRINTF_LIKE(1, 2);
// Append message `number` of the selected message file, formatted with the
// arguments its declaration names. For a caller without ANSI the message's
// plain form is used when the file gives one.
void host_print_message(int number, ...);
// Hand the pending output to the channel's caller and empty it. A carriage
// return goes out as CR LF; without ANSI, escape sequences are removed.
void host_send_output(int channel);
// Empty the pending output.
void host_clear_output();
// Send text to the channel at once, unchanged but for CR -> CR LF.
void channel_transmit(int channel, const char* text);
// Tell the channel's caller that a text arrived (value 1).
void channel_signal(int channel, int value);

// ---- messages and options ----------------------------------------------
// Opens a message and option file and checks every text against the
// argument table. Failure (missing file, bad line, mismatched message)
// stops the module's start-up with an error naming the file and line.
HostMessageFile* host_msg_open(const char* file, const MessageArguments* table);
void host_msg_select(HostMessageFile* file);
// Option readers of the selected file. A missing option or a value outside
// min..max stops the start-up with an error naming the option and range.
int host_cfg_int(int number, int min, int max);
int64_t host_cfg_long(int number, int64_t min, int64_t max);
int host_cfg_yes_no(int number);        // 1 yes, 0 no
const char* host_cfg_text(int number);  // valid for the whole run

// ---- keyed data files --------------------------------------------------
// Operation codes (add DB_KEY_ONLY to position without reading the record).
inline constexpr int DB_GET_EQUAL = 5;
inline constexpr int DB_GET_NEXT = 6;
inline constexpr int DB_GET_PREVIOUS = 7;
inline constexpr int DB_GET_GREATER = 8;
inline constexpr int DB_GET_GREATER_OR_EQUAL = 9;
inline constexpr int DB_GET_LESS = 10;
inline constexpr int DB_GET_LESS_OR_EQUAL = 11;
inline constexpr int DB_GET_FIRST = 12;
inline constexpr int DB_GET_LAST = 13;
inline constexpr int DB_KEY_ONLY = 50;

// Opens (creating when missing) a data file of fixed-length records whose
// keys are defined in the module's description file. Failure stops the
// start-up with an error.
HostDataFile* host_db_open(const char* file, int record_length);
void host_db_select(HostDataFile* file);
// Finds a record by key (code as above), copies it into buffer and
// positions on it. 0: not found; buffer and position are then unchanged.
int host_db_get(void* buffer, const void* key, int key_number, int code);
// Inserts a record; positions on it. 0: refused (duplicate unique key).
int host_db_insert(const void* buffer);
// Replace / delete the record positioned on. 0: no position, or refused.
int host_db_update(const void* buffer);
int host_db_delete();
// As host_db_get without reading the record. key may be null for first/last.
int host_db_query(const void* key, int key_number, int code);
// Steps from the current position along the key last used (next/previous).
int host_db_step(int code);
// The current record's position: a stable 32-bit number; 0 when none.
uint32_t host_db_position();
// Reads the record at a position and makes key_number the current key.
int host_db_read_at(void* buffer, uint32_t position, int key_number);
// How many entries a walk from the current entry along the current key
// would still meet with code (DB_GET_NEXT or DB_GET_PREVIOUS, key only or
// not), counted from the key's index without reading them; 0 when there is
// no current entry.
uint32_t host_db_count_beyond(int code);

// ---- accounts and credits ----------------------------------------------
// Whether the current caller holds the key. Operators hold every key; an
// empty name is held by everyone.
int host_user_has_key(const char* key_name);
int host_can_afford(uint32_t amount);
// Charge the current caller. as_much 1: take what the balance holds when it
// is short. Returns 1 when the whole amount was charged.
int host_charge_credits(uint32_t amount, int as_much);
// As host_charge_credits, counted as spending of paid-for credits.
int host_charge_credits_real(uint32_t amount, int as_much);
// Credit a decimal amount to an account. flag 1: count as paid-for credits.
// 0: unknown account or not a decimal amount.
int host_add_credits(const char* user_id, const char* amount_text, int flag);
// Put the current account's terminal settings into effect.
void host_apply_user_settings();

// ---- memory ------------------------------------------------------------
// Allocations live until the host unloads the module; they are zeroed. A
// failure stops the start-up.
void* host_alloc(size_t size);
void* host_alloc_zeroed(size_t size);
// count blocks of size bytes, one per channel, all zero.
void* host_alloc_channel_blocks(int count, size_t size);
// The channel's block of blocks; null for a channel outside them.
void* host_channel_block(void* blocks, int channel);
void host_fill(void* to, size_t count, int byte);
// Copies characters of from up to its terminator or count characters.
void host_copy_text(char* to, const char* from, size_t count);

// ---- other -------------------------------------------------------------
// One audit-trail entry; the detail is a format.
void host_audit(const char* summary, const char* detail_format, ...) HOST_PRINTF_LIKE(2, 3);
// Decimal text of an amount, valid until the next call.
const char* host_long_text(uint32_t amount);
// Packed date: day bits 0-4, month bits 5-8, years since 1980 bits 9-15.
uint16_t host_today();
// Packed time: seconds/2 bits 0-4, minutes bits 5-10, hours bits 11-15.
uint16_t host_now();
// Uniform from low to high - 1, drawn from the generator seeded by srand.
int host_random(int low, int high);
// 0 when the texts are equal.
int host_compare_text(const char* a, const char* b);
// What the host shows of the module's games (its metrics, the sysop's
// view). An event counts only when the routine's work is kept.
inline constexpr int HOST_EVENT_GAME_STARTED = 1;  // a new game begun, paid or free
inline constexpr int HOST_EVENT_GAME_WON = 2;
inline constexpr int HOST_EVENT_GAME_RESIGNED = 3;
inline constexpr int HOST_EVENT_AWARD_RUN = 4;  // the monthly awards paid
void host_count_event(int event);
// The jackpot's amount as the module now holds it (at start-up, after a
// raise, after the award run).
void host_show_jackpot(uint32_t amount);
// Delivers the mail in record (a MailRecord followed by its text) under the
// number the record holds. 0: refused (no account has the recipient's
// user-id, or the mail store failed).
int mail_send(void* record, int option_1, int option_2);
