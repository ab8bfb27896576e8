// facilities.cpp - the facilities and data of host.h (all but the keyed
// data files), acting on the active Runtime.
//
// The module calls these from its routines. None of them throws, except
// host_msg_open, the option readers and the allocations, whose failures
// stop the module's start-up with a StartupError.
#include "host/host.h"

#include "base/numbers.h"
#include "host/runtime_state.h"
#include "text/output.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <limits>
#include <new>

// ---- data describing the current call ---------------------------------
int current_channel = -1;
int channel_count = 0;
SessionRecord* current_session = nullptr;
SessionRecord* recipient_session = nullptr;
int recipient_channel = -1;
SessionTableEntry* session_table = nullptr;
AccountRecord* current_account = nullptr;
int input_word_count = 0;
char** input_words = nullptr;
char* host_text_buffer = nullptr;
int host_text_buffer_size = 0;
char* host_scratch_area = nullptr;
int host_scratch_size = 0;
SystemRecord* host_system_record = nullptr;
int mail_text_size = 0;

namespace host {

// ---- the pending output ------------------------------------------------

size_t Runtime::State::pending_length() const {
  // The module may write into the buffer itself (sprintf, fread); its last
  // byte is kept a terminator so that the length is always bounded.
  return strnlen(text_buffer.data(), text_buffer.size() - 1);
}

void Runtime::State::append_pending(std::string_view text) {
  size_t length = pending_length();
  const size_t room = text_buffer.size() - 1 - length;
  const size_t count = std::min(room, text.size());
  for (size_t i = 0; i < count; ++i) text_buffer[length + i] = text[i] == '\n' ? '\r' : text[i];
  text_buffer[length + count] = '\0';
  text_buffer.back() = '\0';
}

void Runtime::State::clear_pending() { text_buffer[0] = '\0'; }

void Runtime::State::write_to(int channel, std::string_view bytes) {
  if (!has_caller(channel) || !channels[channel].sink || bytes.empty()) return;
  if (channel == page_channel) {
    page_bytes.append(bytes);
    return;
  }
  if (in_routine) {
    std::vector<std::string>& output = channels[channel].routine_output;
    if (output.empty()) channels_with_output.push_back(channel);
    output.emplace_back(bytes);
  } else {
    send_or_hold(channel, 0, std::string(bytes));
  }
}

namespace {

// Whether the text shows something to read: a byte that is neither part of
// an escape sequence nor a blank, a line end, a tab, a bell or a backspace.
bool readable(std::string_view text) {
  return text::terminal_bytes(text, true).find_first_not_of(std::string_view(" \r\n\t\a\b\0", 7)) != std::string::npos;
}

}  // namespace

void Runtime::State::send_pending(int channel) {
  std::string_view text(text_buffer.data(), pending_length());
  if (in_routine && !routine_shown) routine_shown = readable(text);
  if (has_caller(channel)) write_to(channel, text::terminal_bytes(text, !ansi(channel)));
  clear_pending();
}

bool Runtime::State::quiet_command() const {
  return in_routine && ::input_word_count > 0 && !routine_shown &&
         !readable(std::string_view(text_buffer.data(), pending_length()));
}

}  // namespace host

namespace {

host::Runtime::State* state() { return host::active_state(); }

// The current caller's user-id as host.db has it; null when none.
const std::string* caller() {
  host::Runtime::State* s = state();
  if (!s || !s->has_caller(s->routine_channel)) return nullptr;
  return &s->channels[s->routine_channel].user_id;
}

// A host.db failure inside a facility: the facility reports failure (0) and
// the sysop finds the reason on standard error.
void db_failed(const char* facility, const std::exception& e) {
  std::cerr << "tarnvale: " << facility << ": " << e.what() << '\n';
}

std::string vformat(const char* format, va_list args) {
  if (!format) return {};
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int length = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (length < 0) return {};
  if (static_cast<size_t>(length) < sizeof small) return std::string(small, static_cast<size_t>(length));
  std::string text(static_cast<size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, args);
  text.resize(static_cast<size_t>(length));
  return text;
}

const host::MessageFile* selected_messages_or_throw(int option) {
  host::Runtime::State* s = state();
  if (!s || !s->selected_messages)
    throw host::StartupError("option " + std::to_string(option) + " read with no message file selected");
  return s->selected_messages;
}

void* allocate(size_t size) {
  host::Runtime::State* s = state();
  if (!s) throw host::StartupError("memory asked for with no host runtime");
  try {
    // Zeroed, so that nothing of an earlier run shows through.
    s->allocations.push_back(std::make_unique<std::byte[]>(size == 0 ? 1 : size));
  } catch (const std::bad_alloc&) {
    throw host::StartupError("out of memory: " + std::to_string(size) + " bytes asked for");
  }
  return s->allocations.back().get();
}

}  // namespace

// ---- module ------------------------------------------------------------

int host_register_module(ModuleBlock* block) {
  host::Runtime::State* s = state();
  if (!s || !block) return 0;
  s->block = block;
  s->module_number = 1;  // the host runs one module
  return s->module_number;
}

const char* host_module_description(const char* file) {
  host::Runtime::State* s = state();
  if (!s) return "";
  s->description.clear();
  if (!file) return "";
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return "";
  host::ModuleDescription description = host::read_module_description(file);
  s->description = description.name;
  s->payment_substate = description.payment_substate;
  return s->description.c_str();
}

void host_copy_limited(char* to, const char* from, int size) {
  if (!to || size <= 0) return;
  size_t count = from ? strnlen(from, static_cast<size_t>(size) - 1) : 0;
  if (count) std::memmove(to, from, count);
  to[count] = '\0';
}

void host_default_status() {}

void host_default_injection() {
  host::Runtime::State* s = state();
  if (!s) return;
  if (recipient_channel == s->page_channel) s->page_default_route = true;
  s->send_pending(recipient_channel);
}

// ---- output ------------------------------------------------------------

void host_printf(const char* format, ...) {
  host::Runtime::State* s = state();
  if (!s) return;
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  s->append_pending(text);
}

void host_print_message(int number, ...) {
  host::Runtime::State* s = state();
  if (!s || !s->selected_messages) return;
  const host::Message* message = s->selected_messages->message(number);
  if (!message) {
    if (s->missing_messages_reported.insert(number).second)
      s->report(s->selected_messages->file_name() + ": message " + std::to_string(number) +
                " is missing; nothing is shown for it");
    return;
  }
  // The plain form serves a caller whose terminal has no ANSI, the menu
  // form a caller whom the module has taken off its game board, the quiet
  // form a caller on the board whose command has shown nothing yet.
  const bool ansi = !current_account || (current_account->ansi_flags & ACCOUNT_ANSI);
  const bool on_board = !current_account || current_account->terminal_setting == TERMINAL_SETTING_BOARD;
  std::string text;
  va_list args;
  va_start(args, number);
  // The pending output is looked through only for a message with a quiet form.
  const bool quiet = (message->quiet || message->quiet_plain) && s->quiet_command();
  host::format_message(message->form(ansi, on_board, quiet), args, text);
  va_end(args);
  s->append_pending(text);
}

void host_send_output(int channel) {
  if (host::Runtime::State* s = state()) s->send_pending(channel);
}

void host_clear_output() {
  if (host::Runtime::State* s = state()) s->clear_pending();
}

void channel_transmit(int channel, const char* text) {
  host::Runtime::State* s = state();
  if (!s || !text) return;
  // A caller without ANSI gets the text without its escape sequences, as
  // every other text.
  if (s->has_caller(channel)) s->write_to(channel, text::terminal_bytes(text, !s->ansi(channel)));
}

void channel_signal(int channel, int /*value*/) {
  host::Runtime::State* s = state();
  if (s && s->has_caller(channel)) ++s->channels[channel].signals;
}

// ---- messages and options ----------------------------------------------

HostMessageFile* host_msg_open(const char* file, const MessageArguments* table) {
  host::Runtime::State* s = state();
  if (!s) throw host::StartupError("a message file opened with no host runtime");
  if (!file) throw host::StartupError("a message file without a name");
  // A text must fit the pending output, less its terminator.
  auto opened = std::make_unique<HostMessageFile>(file, table, static_cast<size_t>(s->options.text_buffer_size - 1));
  // The table names every message the module shows: each must be there.
  opened->file.require_messages(table);
  s->message_files.push_back(std::move(opened));
  return s->message_files.back().get();
}

void host_msg_select(HostMessageFile* file) {
  host::Runtime::State* s = state();
  if (!s) return;
  s->selected_messages = nullptr;
  for (const auto& open : s->message_files)
    if (open.get() == file) s->selected_messages = &open->file;
}

int host_cfg_int(int number, int min, int max) {
  return static_cast<int>(selected_messages_or_throw(number)->option_number(number, min, max));
}

int64_t host_cfg_long(int number, int64_t min, int64_t max) {
  return selected_messages_or_throw(number)->option_number(number, min, max);
}

int host_cfg_yes_no(int number) { return selected_messages_or_throw(number)->option_yes_no(number) ? 1 : 0; }

const char* host_cfg_text(int number) { return selected_messages_or_throw(number)->option_text(number); }

// ---- accounts and credits ----------------------------------------------

int host_user_has_key(const char* key_name) {
  if (!key_name || !*key_name) return 1;
  host::Runtime::State* s = state();
  const std::string* user = caller();
  if (!user) return 0;
  try {
    auto account = s->store->find_account(*user);
    if (!account) return 0;
    if (account->is_operator) return 1;
    return s->store->has_key(*user, key_name) ? 1 : 0;
  } catch (const std::exception& e) {
    db_failed("host_user_has_key", e);
    return 0;
  }
}

int host_can_afford(uint32_t amount) {
  host::Runtime::State* s = state();
  const std::string* user = caller();
  if (!user) return 0;
  try {
    auto balance = s->store->balance(*user);
    return balance && *balance >= static_cast<int64_t>(amount) ? 1 : 0;
  } catch (const std::exception& e) {
    db_failed("host_can_afford", e);
    return 0;
  }
}

namespace {

// Takes amount from the caller's one balance; as_much 1 takes what there is
// when it is short (never below 0). 1 only when the whole amount was taken.
// A charge is a payment of the routine: when anything the routine stores
// fails (the charge itself, the jackpot record, the player's record), the
// routine keeps nothing of it (Runtime::State::routine).
int charge(uint32_t amount, int as_much, const char* kind) {
  host::Runtime::State* s = state();
  const std::string* user = caller();
  if (!user) return 0;
  try {
    auto balance = s->store->balance(*user);
    if (!balance) return 0;
    const int64_t wanted = amount;
    const bool whole = *balance >= wanted;
    if (!whole && !(as_much && *balance > 0)) return 0;
    s->routine_charged = true;
    const bool changed = s->store->change_credits(*user, whole ? -wanted : -*balance, kind, s->now_text());
    return changed && whole ? 1 : 0;
  } catch (const std::exception& e) {
    s->routine_charged = true;
    s->routine_problem(std::string("host.db: the charge of ") + *user + " cannot be written (" + e.what() + ")");
    return 0;
  }
}

}  // namespace

int host_charge_credits(uint32_t amount, int as_much) { return charge(amount, as_much, "charge"); }

int host_charge_credits_real(uint32_t amount, int as_much) { return charge(amount, as_much, "charge-real"); }

int host_add_credits(const char* user_id, const char* amount_text, int flag) {
  host::Runtime::State* s = state();
  if (!s || !user_id || !amount_text) return 0;
  // Only plain decimal digits, within the 32-bit amounts of the module.
  const size_t length = strnlen(amount_text, 32);
  if (length == 0 || length >= 32) return 0;
  if (amount_text[0] < '0' || amount_text[0] > '9') return 0;  // no sign
  const std::optional<int64_t> parsed = base::parse_whole_number({amount_text, length}, 0, UINT32_MAX);
  if (!parsed) return 0;
  const auto amount = static_cast<uint32_t>(*parsed);
  try {
    return s->store->change_credits(std::string(user_id, strnlen(user_id, sizeof(AccountRecord::user_id))), amount,
                                    flag ? "award-paid" : "award", s->now_text())
               ? 1
               : 0;
  } catch (const std::exception& e) {
    db_failed("host_add_credits", e);
    return 0;
  }
}

// The settings live in the channel's account record, which the host reads
// whenever it shows the caller something: applying them is already done.
// The module switches the terminal setting for play and back again; that
// is session state and never reaches host.db (the host stores a caller's
// own choices when they change, and at hang-up).
void host_apply_user_settings() {}

// ---- memory ------------------------------------------------------------

void* host_alloc(size_t size) { return allocate(size); }

void* host_alloc_zeroed(size_t size) { return allocate(size); }

void* host_alloc_channel_blocks(int count, size_t size) {
  if (count <= 0 || size == 0 || size > std::numeric_limits<size_t>::max() / static_cast<size_t>(count))
    throw host::StartupError("channel blocks of " + std::to_string(count) + " x " + std::to_string(size) +
                             " bytes cannot be allocated");
  void* blocks = allocate(static_cast<size_t>(count) * size);
  state()->channel_blocks[blocks] = {count, size};
  return blocks;
}

void* host_channel_block(void* blocks, int channel) {
  host::Runtime::State* s = state();
  if (!s) return nullptr;
  auto it = s->channel_blocks.find(blocks);
  if (it == s->channel_blocks.end() || channel < 0 || channel >= it->second.count) return nullptr;
  return static_cast<std::byte*>(blocks) + static_cast<size_t>(channel) * it->second.size;
}

void host_fill(void* to, size_t count, int byte) {
  if (to && count) std::memset(to, byte, count);
}

void host_copy_text(char* to, const char* from, size_t count) {
  if (!to || !from) return;
  // As far as the terminator (copied too) or count characters.
  for (size_t i = 0; i < count; ++i) {
    to[i] = from[i];
    if (from[i] == '\0') break;
  }
}

// ---- other -------------------------------------------------------------

void host_audit(const char* summary, const char* detail_format, ...) {
  host::Runtime::State* s = state();
  if (!s) return;
  va_list args;
  va_start(args, detail_format);
  std::string detail = vformat(detail_format, args);
  va_end(args);
  try {
    s->store->add_audit(s->now_text(), summary ? summary : "", detail);
  } catch (const std::exception& e) {
    db_failed("host_audit", e);
  }
}

void host_count_event(int event) {
  host::Runtime::State* s = state();
  if (!s) return;
  // Outside a routine (there is none) it is kept at once.
  host::ModuleCounts& counts = s->in_routine ? s->routine_counts : s->module_counts;
  switch (event) {
    case HOST_EVENT_GAME_STARTED: ++counts.games_started; break;
    case HOST_EVENT_GAME_WON: ++counts.games_won; break;
    case HOST_EVENT_GAME_RESIGNED: ++counts.games_resigned; break;
    case HOST_EVENT_AWARD_RUN: ++counts.award_runs; break;
    default: break;
  }
}

void host_show_jackpot(uint32_t amount) {
  host::Runtime::State* s = state();
  if (!s) return;
  (s->in_routine ? s->routine_counts : s->module_counts).jackpot = amount;
}

const char* host_long_text(uint32_t amount) {
  host::Runtime::State* s = state();
  if (!s) return "";
  s->long_text = std::to_string(amount);
  return s->long_text.c_str();
}

namespace {

std::tm clock_fields() {
  host::Runtime::State* s = state();
  std::time_t t = 0;
  std::tm fields{};
  if (s) {
    t = static_cast<std::time_t>(s->now().time_since_epoch().count());
    gmtime_r(&t, &fields);
  } else {
    t = std::time(nullptr);
    localtime_r(&t, &fields);
  }
  return fields;
}

}  // namespace

uint16_t host_today() {
  std::tm t = clock_fields();
  int years = std::clamp(t.tm_year + 1900 - 1980, 0, 127);
  return static_cast<uint16_t>(t.tm_mday | (t.tm_mon + 1) << 5 | years << 9);
}

uint16_t host_now() {
  std::tm t = clock_fields();
  return static_cast<uint16_t>(std::min(t.tm_sec, 59) / 2 | t.tm_min << 5 | t.tm_hour << 11);
}

int host_random(int low, int high) {
  if (high <= low) return low;
  const uint64_t range = static_cast<uint64_t>(static_cast<int64_t>(high) - low);
  // rand() gives 0..RAND_MAX; two draws make a wider value when the range
  // needs it. Draws at or above the largest multiple of the range are
  // thrown back, so every value is equally likely.
  const uint64_t span = static_cast<uint64_t>(RAND_MAX) + 1;
  const bool wide = range > span;
  const uint64_t total = wide ? span * span : span;
  const uint64_t limit = total - total % range;
  uint64_t draw = 0;
  do {
    draw = static_cast<uint64_t>(std::rand());
    if (wide) draw = draw * span + static_cast<uint64_t>(std::rand());
  } while (draw >= limit);
  return static_cast<int>(static_cast<int64_t>(low) + static_cast<int64_t>(draw % range));
}

int host_compare_text(const char* a, const char* b) { return std::strcmp(a ? a : "", b ? b : ""); }

int mail_send(void* record, int /*option_1*/, int /*option_2*/) {
  host::Runtime::State* s = state();
  if (!s || !record) return 0;
  const auto* bytes = static_cast<const char*>(record);
  MailRecord header;
  std::memcpy(&header, bytes, sizeof header);
  auto field = [](const char* text, size_t size) { return std::string(text, strnlen(text, size)); };
  host::MailMessage mail;
  mail.number = header.number;
  mail.to = field(header.to, sizeof header.to);
  mail.from = field(header.from, sizeof header.from);
  mail.topic = field(header.topic, sizeof header.topic);
  mail.text = field(bytes + MAIL_TEXT_OFFSET, static_cast<size_t>(s->options.mail_text_size) - 1);
  mail.date = header.date;
  mail.time = header.time;
  try {
    auto account = s->store->find_account(mail.to);
    if (!account) return 0;  // no such recipient
    mail.to = account->user_id;
    s->store->add_mail(mail, s->now_text());
    s->system.mail_number = mail.number;
    return 1;
  } catch (const std::exception& e) {
    db_failed("mail_send", e);
    return 0;
  }
}
