// runtime.cpp - the Runtime: its data directory and host.db, the module's
// start-up, the channels, and each call of a module routine.
#include "host/runtime_state.h"

#include "host/limits.h"
#include "text/output.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace host {

namespace {
Runtime* g_active = nullptr;

// What a caller reads when the module cannot take them (carriage returns
// end the lines, as in the module's own output).
constexpr const char* NIGHTLY_NOTICE = "\rThe game is closed for the nightly clean-up. Please come back in a minute.\r";
constexpr const char* OPEN_ELSEWHERE =
    "\rYour game is open on another line. Finish it there, or come back in a minute.\r";
constexpr const char* PAYMENT_NOT_STORED =
    "\rYour payment could not be stored, so nothing was charged. The sysop has been told.\r";

// A notice of the runtime's own, on the channel's output path as the
// module's output goes.
void tell(Runtime::State& s, int channel, std::string_view text) {
  if (s.has_caller(channel)) s.write_to(channel, text::terminal_bytes(text, !s.ansi(channel)));
}

// Names of host.db's system values for the nightly clean-up.
constexpr const char* NIGHTLY_DAY = "nightly_day";                  // YYYYMMDD of the last run
constexpr const char* NIGHTLY_REPORT_SIZE = "nightly_report_size";  // the report's size before a run

}  // namespace

Runtime::State* active_state() { return g_active ? &g_active->state() : nullptr; }

LibraryHandle::~LibraryHandle() {
  if (handle_) dlclose(handle_);
}

Runtime::State::State(RuntimeOptions opts) : options(std::move(opts)) {}

// ---- the routine frame ---------------------------------------------------

void Runtime::State::make_current(int channel) {
  routine_channel = has_caller(channel) ? channel : -1;
  ::current_channel = routine_channel;
  ::current_session = routine_channel >= 0 ? &sessions[routine_channel] : nullptr;
  ::current_account = routine_channel >= 0 ? &account_records[routine_channel] : nullptr;
}

void Runtime::State::routine_problem(const std::string& problem) {
  std::cerr << "tarnvale: " << problem << '\n';
  report(problem);
  if (in_routine) routine_problems.push_back(problem);
}

bool Runtime::State::routine(int channel, const std::function<void()>& body) {
  if (in_routine) throw std::logic_error("a module routine is already running");
  routine_charged = false;
  routine_problems.clear();
  routine_shown = false;
  routine_counts = ModuleCounts{};
  // The routine's transaction is taken by its first use of host.db, so a
  // command that touches no stored data (most play commands) costs no
  // locking; from then on it holds the write lock (BEGIN IMMEDIATE), so a
  // read-modify-write is safe against other processes.
  db->begin_on_first_use();
  const uint32_t mail_before = system.mail_number;

  in_routine = true;
  make_current(channel);
  auto finish = [&] {
    in_routine = false;
    make_current(-1);
    ::recipient_channel = -1;
    ::recipient_session = nullptr;
    ::input_word_count = 0;
    words[0] = nullptr;
    clear_pending();
  };
  // The audit entries of the problems met are part of the transaction:
  // when it is undone they are written again on their own.
  auto audit_again = [&](const std::vector<std::string>& problems) {
    for (const std::string& problem : problems) report(problem);
    note_commit();
  };
  try {
    body();
    if (routine_charged && !routine_problems.empty()) {
      // A charge, the jackpot it raises and the player's record are one
      // commit: when any of them could not be written, none is kept, and
      // what the routine told the caller (a game as if paid) goes too.
      std::vector<std::string> problems = std::exchange(routine_problems, {});
      data_files->forget_transaction();
      db->rollback();
      for (const int ch : std::exchange(channels_with_output, {})) channels[ch].routine_output.clear();
      finish();
      audit_again(problems);
      const std::string who = has_caller(channel) ? channels[channel].user_id : std::string("nobody");
      const std::string undone =
          "a payment of " + who + " was not stored, and nothing was charged: " + problems.front();
      std::cerr << "tarnvale: " << undone << '\n';
      report(undone);
      note_commit();
      return false;
    }
    if (system.mail_number != mail_before) store->set_system_value("mail_number", system.mail_number);
    data_files->prepare_commit();
    if (refuse_for_missing_account(channel)) {
      send_routine_output(0);
      finish();
      return false;
    }
    db->commit();
    module_counts.games_started += routine_counts.games_started;
    module_counts.games_won += routine_counts.games_won;
    module_counts.games_resigned += routine_counts.games_resigned;
    module_counts.award_runs += routine_counts.award_runs;
    if (routine_counts.jackpot) module_counts.jackpot = routine_counts.jackpot;
  } catch (...) {
    std::vector<std::string> problems = std::exchange(routine_problems, {});
    data_files->forget_transaction();
    db->rollback();
    send_routine_output(0);  // nothing of the routine is kept: nothing to wait for
    finish();
    try {
      audit_again(problems);
    } catch (...) {
    }
    throw;
  }
  send_routine_output(note_commit());
  finish();
  return true;
}

uint64_t Runtime::State::note_commit() {
  if (!flusher) return 0;
  const int64_t changes = db->total_changes();
  if (changes == changes_seen) return 0;
  changes_seen = changes;
  flusher->committed(++commits);
  return commits;
}

void Runtime::State::send_routine_output(uint64_t commit) {
  // Only the channels the routine wrote to: a command of one caller costs
  // nothing per line of the host.
  for (const int ch : std::exchange(channels_with_output, {})) {
    // Each send goes to the sink as it was made, held or not.
    for (std::string& bytes : std::exchange(channels[ch].routine_output, {}))
      send_or_hold(ch, commit, std::move(bytes));
  }
}

void Runtime::State::send_or_hold(int channel, uint64_t commit, std::string bytes, std::optional<PageRoute> page) {
  Channel& ch = channels[channel];
  if (!ch.connected || !ch.sink || bytes.empty()) return;
  if (page) {
    ch.sink->page(bytes, *page);
  } else if (commit == 0) {
    ch.sink->write(bytes);
  } else {
    ch.sink->write_held(bytes, commit);
    ch.held_for = commit;
    held_for_commit.emplace_back(commit, channel);
  }
}

// ---- construction ----------------------------------------------------------

Runtime::Runtime(RuntimeOptions options) {
  if (g_active) throw std::logic_error("another Runtime is active in this process");
  if (options.channels < 1 || options.channels > MAX_CHANNELS)
    throw std::invalid_argument("channels must be 1 to " + std::to_string(MAX_CHANNELS));
  if (options.text_buffer_size < 2 || options.scratch_size < 2 || options.mail_text_size < 2)
    throw std::invalid_argument("buffer sizes must be at least 2");

  state_ = std::make_unique<State>(std::move(options));
  State& s = *state_;
  std::error_code ec;
  s.previous_dir = std::filesystem::current_path(ec);
  const auto dir = std::filesystem::absolute(s.options.data_dir);
  std::filesystem::create_directories(dir);
  std::filesystem::current_path(dir);
  s.options.data_dir = dir;
  try {
    DatabaseOptions db_options;
    db_options.busy_timeout_ms = s.options.busy_timeout_ms;
    db_options.deferred_flush = s.options.group_commit;
    s.db = std::make_unique<Database>(dir / "host.db", db_options);
    s.store = std::make_unique<Store>(*s.db);
    s.locks = std::make_unique<DataDirLocks>(dir);
    if (s.options.group_commit) s.flusher = std::make_unique<CommitFlusher>(s.db->path(), s.options.busy_timeout_ms);
    s.data_files = std::make_unique<DataFiles>(*s.db);
    // A record that cannot be read or written is found by the sysop in the
    // log and the audit trail, with the file and the record's position.
    s.data_files->set_reporter([&s](const std::string& problem) { s.routine_problem(problem); });
    // A record whose account is gone (its deletion raced a session that
    // wrote it back) is never handed to the module: not shown in the
    // standings, not paid by the award run, not resumed by a newcomer of
    // the same user-id.
    s.data_files->set_owner_check(
        [&s](std::string_view owner) { return !user_id_form(owner) || s.store->has_account(std::string(owner)); },
        [&s](const std::string& notice) {
          std::cerr << "tarnvale: " << notice << '\n';
          s.report(notice);
        });
  } catch (const DatabaseStartupError& e) {
    std::filesystem::current_path(s.previous_dir, ec);
    throw StartupError(e.what());
  } catch (const DatabaseError& e) {
    std::filesystem::current_path(s.previous_dir, ec);
    throw StartupError(e.what());
  } catch (...) {
    std::filesystem::current_path(s.previous_dir, ec);
    throw;
  }

  const auto n = static_cast<size_t>(s.options.channels);
  s.channels.resize(n);
  s.sessions.resize(n);
  s.account_records.resize(n);
  s.stored_records.resize(n);
  s.table.resize(n);
  s.text_buffer.assign(static_cast<size_t>(s.options.text_buffer_size), '\0');
  s.scratch.assign(static_cast<size_t>(s.options.scratch_size), '\0');
  s.system.mail_number = static_cast<uint32_t>(s.store->system_value("mail_number", 0));

  g_active = this;
  set_active_data_files(s.data_files.get());
  ::channel_count = s.options.channels;
  ::session_table = s.table.data();
  ::host_text_buffer = s.text_buffer.data();
  ::host_text_buffer_size = s.options.text_buffer_size;
  ::host_scratch_area = s.scratch.data();
  ::host_scratch_size = s.options.scratch_size;
  ::host_system_record = &s.system;
  ::mail_text_size = s.options.mail_text_size;
  ::input_words = s.words.data();
  ::input_word_count = 0;
  ::recipient_channel = -1;
  ::recipient_session = nullptr;
  s.make_current(-1);
}

Runtime::~Runtime() {
  State& s = *state_;
  s.free_module_resources();
  // Everything committed is made durable, and the connection's last
  // checkpoint (when it closes) is flushed too.
  s.flusher.reset();
  if (s.db) s.db->flush_each_commit();
  set_active_data_files(nullptr);
  ::channel_count = 0;
  ::session_table = nullptr;
  ::host_text_buffer = nullptr;
  ::host_text_buffer_size = 0;
  ::host_scratch_area = nullptr;
  ::host_scratch_size = 0;
  ::host_system_record = nullptr;
  ::mail_text_size = 0;
  ::input_words = nullptr;
  ::input_word_count = 0;
  ::current_channel = -1;
  ::current_session = nullptr;
  ::current_account = nullptr;
  ::recipient_channel = -1;
  ::recipient_session = nullptr;
  g_active = nullptr;
  std::error_code ec;
  if (!s.previous_dir.empty()) std::filesystem::current_path(s.previous_dir, ec);
}

Runtime* Runtime::active() { return g_active; }
const RuntimeOptions& Runtime::options() const { return state_->options; }

// ---- the module ------------------------------------------------------------

void Runtime::State::free_module_resources() {
  if (data_files) data_files->close_all();
  selected_messages = nullptr;
  message_files.clear();
  channel_blocks.clear();
  allocations.clear();
  missing_messages_reported.clear();
  block = nullptr;
}

void Runtime::State::check_startup() {
  // Damage the start-up met (the jackpot record unreadable) stops it: the
  // module would otherwise go on as if the record were not there.
  if (!routine_problems.empty())
    throw StartupError(routine_problems.front() + "; the start-up stops, and the data is left as it is");
  // The options the description files declare, also those the start-up
  // did not happen to read (the starting jackpot, read only while there
  // is no jackpot record).
  for (const auto& open : message_files) {
    const std::filesystem::path name = std::filesystem::path(open->file.file_name()).filename();
    open->file.require_options(declared_options(options.data_dir, name.string()));
  }
}

void Runtime::start_module(void (*entry)()) {
  State& s = *state_;
  if (!entry) throw std::invalid_argument("no start-up entry");
  if (s.block) throw std::logic_error("a module is loaded already; restart_module runs its start-up again");
  s.entry = entry;
  s.starting = true;
  try {
    s.routine(-1, [&] {
      entry();
      s.check_startup();
    });
  } catch (...) {
    s.starting = false;
    s.free_module_resources();
    throw;
  }
  s.starting = false;
  if (!s.block) {
    s.free_module_resources();
    throw StartupError("the module's start-up did not register the module");
  }
  if (s.options.seed) std::srand(*s.options.seed);
}

void Runtime::load_module(const std::string& library, const std::string& entry) {
  State& s = *state_;
  if (s.block) throw std::logic_error("a module is loaded already");
  dlerror();
  auto handle = std::make_unique<LibraryHandle>(dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!handle->get()) {
    const char* why = dlerror();
    throw StartupError("cannot load module " + library + ": " + (why ? why : "unknown error"));
  }
  void* symbol = dlsym(handle->get(), entry.c_str());
  if (!symbol) throw StartupError("module " + library + " has no entry " + entry);
  // POSIX guarantees that a function's address survives the round trip.
  auto function = reinterpret_cast<void (*)()>(symbol);
  s.library = std::move(handle);
  try {
    start_module(function);
  } catch (...) {
    s.library.reset();
    throw;
  }
}

void Runtime::restart_module() {
  State& s = *state_;
  if (!s.entry) throw std::logic_error("no module was started");
  if (s.block) {
    for (int ch = 0; ch < static_cast<int>(s.channels.size()); ++ch) {
      if (!in_module(ch)) continue;
      if (s.block->hangup) s.routine(ch, [&] { s.block->hangup(); });
      s.sessions[ch].module_number = 0;
      s.sessions[ch].substate = 0;
      s.left_module(ch);
    }
  }
  s.free_module_resources();
  void (*entry)() = s.entry;
  start_module(entry);
}

bool Runtime::module_loaded() const { return state_->block != nullptr; }
int Runtime::module_number() const { return state_->block ? state_->module_number : 0; }

// ---- the clock -------------------------------------------------------------

void Runtime::set_clock(std::optional<std::chrono::sys_seconds> local_time) { state_->fixed_clock = local_time; }

std::chrono::sys_seconds Runtime::State::now() const {
  if (fixed_clock) return *fixed_clock;
  std::time_t t = std::time(nullptr);
  std::tm local{};
  localtime_r(&t, &local);
  return std::chrono::sys_seconds(std::chrono::seconds(timegm(&local)));
}

std::chrono::sys_seconds Runtime::now() const { return state_->now(); }

std::string Runtime::State::now_text() const {
  std::time_t t = static_cast<std::time_t>(now().time_since_epoch().count());
  std::tm fields{};
  gmtime_r(&t, &fields);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  return text;
}

void Runtime::State::report(const std::string& problem) {
  try {
    store->add_audit(now_text(), "HOST", problem);
  } catch (const std::exception& e) {
    std::cerr << "tarnvale: " << problem << " (" << e.what() << ")\n";
  }
}

// ---- accounts ----------------------------------------------------------------

// A user-id fits the account record (29 characters), is printable ASCII,
// has no blanks at either end and holds a letter or a digit (so that a key
// of the module's own, such as the jackpot record's stars, is none).
bool user_id_form(std::string_view id) {
  if (id.empty() || id.size() > sizeof(AccountRecord::user_id) - 1) return false;
  if (id.front() == ' ' || id.back() == ' ') return false;
  bool alphanumeric = false;
  for (char c : id) {
    if (c < 0x20 || c > 0x7E) return false;
    alphanumeric = alphanumeric || std::isalnum(static_cast<unsigned char>(c));
  }
  return alphanumeric;
}

namespace {
bool valid_user_id(const std::string& id) { return user_id_form(id); }
}  // namespace

bool Runtime::create_account(const std::string& user_id, int64_t credits, bool is_operator) {
  State& s = *state_;
  if (!valid_user_id(user_id)) return false;
  // A record left under this user-id by an account deleted before (written
  // back by a session that outlived the deletion) is not the new account's:
  // the module's deletion routine removes it first, so that the newcomer
  // never resumes the old player's game or counts.
  if (s.block && s.block->delete_account && !s.in_routine && !s.store->has_account(user_id))
    s.routine(-1, [&] { s.block->delete_account(user_id.c_str()); });
  return s.flushed(s.store->create_account(user_id, credits, is_operator, s.now_text()));
}

void Runtime::ensure_account(const std::string& user_id) {
  if (!valid_user_id(user_id)) throw std::invalid_argument("not a valid user-id: " + user_id);
  if (!find_account(user_id)) create_account(user_id, state_->options.starting_credits);
}

std::optional<Account> Runtime::find_account(const std::string& user_id) const {
  return state_->store->find_account(user_id);
}

std::vector<Account> Runtime::accounts() const { return state_->store->accounts(); }

bool Runtime::add_credits(const std::string& user_id, int64_t amount, const std::string& kind) {
  return state_->flushed(state_->store->change_credits(user_id, amount, kind, state_->now_text()));
}

bool Runtime::grant_key(const std::string& user_id, const std::string& key) {
  return state_->flushed(state_->store->grant_key(user_id, key));
}

bool Runtime::revoke_key(const std::string& user_id, const std::string& key) {
  return state_->store->revoke_key(user_id, key);
}

bool Runtime::set_operator(const std::string& user_id, bool is_operator) {
  State& s = *state_;
  if (!s.flushed(s.store->set_operator(user_id, is_operator))) return false;
  const std::string stored_id = s.store->find_account(user_id)->user_id;
  for (size_t ch = 0; ch < s.channels.size(); ++ch)
    if (s.channels[ch].connected && s.channels[ch].user_id == stored_id)
      s.account_records[ch].operator_flags = is_operator ? ACCOUNT_OPERATOR : 0;
  return true;
}

bool Runtime::save_account_record(const std::string& user_id, const AccountRecord& record) {
  return state_->flushed(state_->store->save_record(user_id, record));
}

bool Runtime::set_password_hash(const std::string& user_id, const std::string& hash) {
  return state_->flushed(state_->store->set_password_hash(user_id, hash));
}

std::optional<std::string> Runtime::password_hash(const std::string& user_id) const {
  return state_->store->password_hash(user_id);
}

namespace {
// The system value that keeps an account's chosen terminal: bit 0 set
// (chosen), bit 1 ANSI, bit 2 graphics, bit 3 UTF-8.
std::string terminal_choice_name(const std::string& user_id) {
  std::string name = "terminal:";
  for (char c : user_id) name += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return name;
}
}  // namespace

bool Runtime::delete_account(const std::string& user_id) {
  State& s = *state_;
  auto account = s.store->find_account(user_id);
  if (!account) return false;
  // A caller still on a channel keeps the account until the connection ends.
  for (const Channel& ch : s.channels)
    if (ch.connected && ch.user_id == account->user_id) return false;
  bool deleted = false;
  s.routine(-1, [&] {
    if (s.block && s.block->delete_account) s.block->delete_account(account->user_id.c_str());
    deleted = s.store->delete_account(account->user_id);
    // A new account of the same name starts without the old one's choice.
    if (deleted) s.store->set_system_value(terminal_choice_name(account->user_id), 0);
  });
  return deleted;
}

std::vector<LedgerRow> Runtime::ledger(const std::string& user_id) const { return state_->store->ledger(user_id); }
std::vector<LedgerDay> Runtime::charges_by_day(const std::string& from) const {
  return state_->store->charges_by_day(from);
}
std::vector<AuditEntry> Runtime::audit(size_t tail) const { return state_->store->audit(tail); }
std::vector<MailMessage> Runtime::mail_for(const std::string& user_id) const {
  return state_->store->mail_for(user_id);
}
size_t Runtime::unread_mail(const std::string& user_id) const { return state_->store->mail_count(user_id, true); }
const MailLimits& Runtime::mail_limits() const { return state_->options.mail; }

MailResult Runtime::send_mail(const std::string& from, const std::string& to, const std::string& topic,
                              const std::string& text) {
  State& s = *state_;
  const MailLimits& limits = s.options.mail;
  if (text.empty()) return MailResult::Empty;
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\r')) + (text.back() != '\r');
  if (topic.size() > limits.topic || text.size() > limits.text || lines > limits.lines) return MailResult::TooLong;
  auto account = s.store->find_account(to);
  if (!account) return MailResult::NoRecipient;
  if (s.store->mail_count(account->user_id, false) >= limits.box) return MailResult::BoxFull;
  MailMessage mail;
  mail.to = account->user_id;
  mail.from = from;
  mail.topic = topic;
  mail.text = text;
  mail.number = s.system.mail_number + 1;
  mail.date = ::host_today();
  mail.time = ::host_now();
  s.store->add_mail(mail, s.now_text());
  s.system.mail_number = mail.number;
  if (!s.in_routine) s.note_commit();
  return MailResult::Sent;
}

// The mail dialogue's writes are the host's own, made outside routines.
bool Runtime::mark_mail_read(const std::string& user_id, int64_t id) {
  return state_->flushed(state_->store->mark_mail_read(user_id, id));
}
bool Runtime::delete_mail(const std::string& user_id, int64_t id) {
  return state_->flushed(state_->store->delete_mail(user_id, id));
}

SshKeyAdded Runtime::add_ssh_key(const std::string& user_id, const SshKey& key) {
  SshKeyAdded added = state_->store->add_ssh_key(user_id, key, state_->now_text(), MAX_SSH_KEYS);
  state_->flushed(added == SshKeyAdded::Added);
  return added;
}

std::vector<SshKey> Runtime::ssh_keys(const std::string& user_id) const { return state_->store->ssh_keys(user_id); }

std::optional<SshKey> Runtime::remove_ssh_key(const std::string& user_id, size_t number) {
  std::optional<SshKey> removed = state_->store->remove_ssh_key(user_id, number);
  state_->flushed(removed.has_value());
  return removed;
}

bool Runtime::has_ssh_key(const std::string& user_id, const std::string& type, const std::string& base64) const {
  return state_->store->has_ssh_key(user_id, type, base64);
}

void Runtime::write_audit(const std::string& summary, const std::string& detail) {
  state_->store->add_audit(state_->now_text(), summary, detail);
  state_->note_commit();
}

// ---- channels ----------------------------------------------------------------

void Runtime::connect(int channel, const std::string& user_id, OutputSink& sink) {
  State& s = *state_;
  if (!s.valid_channel(channel)) throw std::out_of_range("no channel " + std::to_string(channel));
  if (s.channels[channel].connected) throw std::logic_error("channel " + std::to_string(channel) + " is in use");
  auto account = s.store->find_account(user_id);
  if (!account) throw std::invalid_argument("no account " + user_id);
  Channel& ch = s.channels[channel];
  ch.connected = true;
  ch.sink = &sink;
  ch.user_id = account->user_id;
  ch.signals = 0;
  ch.account_closed = false;
  s.account_records[channel] = account->record;
  // A caller who hung up during a game keeps the setting the module forces
  // for its board (the module does not restore it then); a new call starts
  // off the board, so that the messages' menu forms serve it.
  AccountRecord& record = s.account_records[channel];
  if (record.terminal_setting == TERMINAL_SETTING_BOARD) record.terminal_setting = 0;
  s.stored_records[channel] = account->record;
  s.sessions[channel] = SessionRecord{};
  s.table[channel] = SessionTableEntry{};
}

bool Runtime::connected(int channel) const { return state_->has_caller(channel); }

int Runtime::channel_count() const { return static_cast<int>(state_->channels.size()); }

AccountRecord& Runtime::account_record(int channel) {
  if (!state_->valid_channel(channel)) throw std::out_of_range("no channel " + std::to_string(channel));
  return state_->account_records[channel];
}

void Runtime::apply_settings(int channel) { state_->store_settings(channel); }

void Runtime::State::store_settings(int channel) {
  if (!has_caller(channel)) return;
  const AccountRecord& now = account_records[channel];
  AccountRecord& stored = stored_records[channel];
  if (now.graphics == stored.graphics && now.ansi_flags == stored.ansi_flags &&
      now.terminal_setting == stored.terminal_setting)
    return;
  store->save_record(channels[channel].user_id, now);
  stored = now;
  if (!in_routine) note_commit();
}

void Runtime::set_terminal(int channel, const TerminalSettings& terminal, bool chosen) {
  State& s = *state_;
  if (!s.has_caller(channel)) return;
  AccountRecord& record = s.account_records[channel];
  record.ansi_flags = terminal.ansi ? static_cast<uint8_t>(record.ansi_flags | ACCOUNT_ANSI)
                                    : static_cast<uint8_t>(record.ansi_flags & ~ACCOUNT_ANSI);
  record.graphics = terminal.graphics ? 1 : 0;
  s.store_settings(channel);  // written only when they change
  if (chosen) {
    const int64_t bits = 1 | (terminal.ansi ? 2 : 0) | (terminal.graphics ? 4 : 0) | (terminal.utf8 ? 8 : 0);
    const std::string name = terminal_choice_name(s.channels[channel].user_id);
    if (s.store->system_value(name, 0) != bits) {
      s.store->set_system_value(name, bits);
      if (!s.in_routine) s.note_commit();
    }
  }
}

std::optional<TerminalSettings> Runtime::chosen_terminal(const std::string& user_id) const {
  const int64_t bits = state_->store->system_value(terminal_choice_name(user_id), 0);
  if ((bits & 1) == 0) return std::nullopt;
  return TerminalSettings{(bits & 2) != 0, (bits & 4) != 0, (bits & 8) != 0};
}

SessionRecord& Runtime::session(int channel) {
  if (!state_->valid_channel(channel)) throw std::out_of_range("no channel " + std::to_string(channel));
  return state_->sessions[channel];
}

bool Runtime::awaits_payment(int channel) const {
  const State& s = *state_;
  return s.payment_substate && in_module(channel) && s.sessions[channel].substate == *s.payment_substate;
}

bool Runtime::in_module(int channel) const {
  const State& s = *state_;
  return s.block && s.has_caller(channel) && s.sessions[channel].module_number == s.module_number;
}

bool Runtime::enter_module(int channel) {
  State& s = *state_;
  if (!s.block || !s.block->input || !s.has_caller(channel)) return false;
  Channel& ch = s.channels[channel];
  if (!ch.user_lock) {
    if (!s.locks->enter_module_area()) {
      tell(s, channel, NIGHTLY_NOTICE);
      return false;
    }
    ch.user_lock = s.locks->lock_user(ch.user_id);
    if (!ch.user_lock) {
      s.locks->leave_module_area();
      tell(s, channel, OPEN_ELSEWHERE);
      return false;
    }
  }
  s.sessions[channel].module_number = static_cast<int16_t>(s.module_number);
  s.sessions[channel].substate = 0;
  return input(channel, {});
}

bool Runtime::input(int channel, std::string_view line) {
  State& s = *state_;
  if (!in_module(channel) || !s.block->input) return false;
  if (s.close_for_missing_account(channel)) return false;
  if (s.locks->nightly_running()) {
    // A nightly run waits for this caller: the game is saved as on a
    // hang-up, and the caller leaves the module.
    if (s.block->hangup) s.routine(channel, [&] { s.block->hangup(); });
    s.sessions[channel].module_number = 0;
    s.sessions[channel].substate = 0;
    s.left_module(channel);
    tell(s, channel, NIGHTLY_NOTICE);
    return false;
  }
  int result = 0;
  const uint8_t terminal_setting = s.account_records[channel].terminal_setting;
  const bool kept = s.routine(channel, [&] {
    // The line, cut to MAX_LINE bytes, split on blanks into at most
    // MAX_WORDS words in place; what lies beyond is dropped.
    const size_t length = std::min(line.size(), MAX_LINE);
    if (length > 0) std::memcpy(s.line.data(), line.data(), length);
    s.line[length] = '\0';
    int count = 0;
    char* p = s.line.data();
    while (*p && count < static_cast<int>(MAX_WORDS)) {
      while (*p == ' ' || *p == '\t') *p++ = '\0';
      if (!*p) break;
      s.words[static_cast<size_t>(count++)] = p;
      while (*p && *p != ' ' && *p != '\t') ++p;
    }
    if (*p) *p = '\0';  // the words beyond the last kept one are dropped
    s.words[static_cast<size_t>(count)] = nullptr;
    ::input_word_count = count;
    result = s.block->input();
  });
  if (s.channels[channel].account_closed) return !s.close_for_missing_account(channel);
  if (!kept) {
    // The payment was undone with all the routine did; the caller is told
    // once, and the visit starts again from what is stored (the module's
    // entry reads the caller's record anew), off the game board.
    s.account_records[channel].terminal_setting = terminal_setting;
    tell(s, channel, PAYMENT_NOT_STORED);
    s.sessions[channel].substate = 0;
    if (!line.empty()) return input(channel, {});
    result = 0;  // the entry itself was undone: the caller is back at the host
  }
  if (result == 0) {
    s.sessions[channel].module_number = 0;
    s.sessions[channel].substate = 0;
    s.left_module(channel);
  }
  return result != 0;
}

void Runtime::deliver(int from_channel, int to_channel, std::string_view text) {
  State& s = *state_;
  if (!s.has_caller(to_channel)) return;
  const bool to_module = in_module(to_channel) && s.block->injected_message;
  // What the recipient is sent meanwhile is its page, handed over whole.
  s.page_channel = to_channel;
  s.page_bytes.clear();
  s.page_default_route = !to_module;
  struct EndPage {
    State& s;
    ~EndPage() { s.page_channel = -1; }
  } end_page{s};
  s.routine(from_channel, [&] {
    s.clear_pending();
    s.append_pending(text);
    ::recipient_channel = to_channel;
    ::recipient_session = &s.sessions[to_channel];
    if (to_module) s.block->injected_message();
    else host_default_injection();
  });
  s.page_channel = -1;
  std::string bytes = std::exchange(s.page_bytes, {});
  // Behind any answer of the recipient's still held for its flush.
  if (!bytes.empty() && s.has_caller(to_channel))
    s.send_or_hold(to_channel, 0, std::move(bytes), s.page_default_route ? PageRoute::Standard : PageRoute::ModuleArea);
}

void Runtime::hangup(int channel) {
  State& s = *state_;
  if (!s.has_caller(channel)) return;
  auto free_channel = [&] {
    Channel& ch = s.channels[channel];
    ch.connected = false;
    ch.account_closed = false;
    ch.sink = nullptr;
    ch.user_id.clear();
    ch.routine_output.clear();
    ch.held_for = 0;
    s.left_module(channel);
    s.sessions[channel] = SessionRecord{};
    s.account_records[channel] = AccountRecord{};
    s.stored_records[channel] = AccountRecord{};
    s.table[channel] = SessionTableEntry{};
  };
  try {
    s.routine(channel, [&] {
      // The routine is called also for a caller outside the module: it
      // checks the session's module number itself.
      if (s.block && s.block->hangup) s.block->hangup();
    });
  } catch (...) {
    free_channel();
    throw;
  }
  free_channel();
}

void Runtime::nightly() {
  State& s = *state_;
  if (!s.block || !s.block->nightly) return;
  s.routine(-1, [&] { s.block->nightly(); });
}

std::optional<StandingsReport> Runtime::standings_report() {
  State& s = *state_;
  if (!s.block || !s.block->report_standings) return std::nullopt;
  StandingsReport report{};
  int given = 0;
  s.routine(-1, [&] { given = s.block->report_standings(&report); });
  if (!given) return std::nullopt;
  return report;
}

std::optional<PlayerReport> Runtime::player_report(const std::string& user_id) {
  State& s = *state_;
  if (!s.block || !s.block->report_player) return std::nullopt;
  PlayerReport report{};
  int given = 0;
  s.routine(-1, [&] { given = s.block->report_player(user_id.c_str(), &report); });
  if (!given) return std::nullopt;
  return report;
}

size_t Runtime::data_records() { return state_->data_files->record_count(); }
int Runtime::durable_fd() const { return state_->flusher ? state_->flusher->wake_fd() : -1; }

uint64_t Runtime::flushes() const { return state_->flusher ? state_->flusher->flushes() : 0; }

std::vector<std::chrono::nanoseconds> Runtime::take_flush_times() {
  return state_->flusher ? state_->flusher->take_flush_times() : std::vector<std::chrono::nanoseconds>{};
}

ModuleCounts Runtime::module_counts() const { return state_->module_counts; }

bool Runtime::output_held() const {
  for (const Channel& ch : state_->channels)
    if (ch.connected && ch.held_for != 0) return true;
  return false;
}

uint64_t Runtime::last_commit() const { return state_->flusher ? state_->commits : 0; }

uint64_t Runtime::durable_commit() const {
  return state_->flusher ? state_->flusher->durable() : std::numeric_limits<uint64_t>::max();
}

bool Runtime::after_durable(uint64_t commit, std::function<void()> then) {
  State& s = *state_;
  if (!s.flusher || commit == 0 || s.flusher->durable() >= commit) return false;
  s.durable_waiters.emplace_back(commit, std::move(then));
  return true;
}

void Runtime::flush_and_release() {
  if (!state_->flusher) return;
  state_->flusher->flush_now();
  release_durable_output();
}

void Runtime::release_durable_output() {
  State& s = *state_;
  if (!s.flusher) return;
  s.flusher->take_wakeup();
  const uint64_t durable = s.flusher->durable();
  int told = -1;  // the channel told last: one with many entries in a row is told once
  while (!s.held_for_commit.empty() && s.held_for_commit.front().first <= durable) {
    const int channel = s.held_for_commit.front().second;
    s.held_for_commit.pop_front();
    Channel& ch = s.channels[static_cast<size_t>(channel)];
    if (ch.held_for <= durable) ch.held_for = 0;
    if (channel != told && ch.connected && ch.sink) ch.sink->released(durable);
    told = channel;
  }
  // What waits may add waiters of its own: those wait for a later flush.
  std::deque<std::pair<uint64_t, std::function<void()>>> due;
  while (!s.durable_waiters.empty() && s.durable_waiters.front().first <= durable) {
    due.push_back(std::move(s.durable_waiters.front()));
    s.durable_waiters.pop_front();
  }
  for (auto& [commit, then] : due) then();
}

void Runtime::State::left_module(int channel) {
  Channel& ch = channels[channel];
  if (!ch.user_lock) return;
  ch.user_lock.reset();
  locks->leave_module_area();
}

bool Runtime::hold_server_lock() { return state_->holds_server = state_->locks->hold_server(); }
bool Runtime::reserve_module_area() { return state_->locks->enter_module_area(); }

Runtime::NightlyOutcome Runtime::nightly_once(std::chrono::milliseconds wait_for_callers) {
  State& s = *state_;
  if (s.locks->server_elsewhere()) return NightlyOutcome::server_runs_it;
  DataDirLocks::NightlyRefusal refusal;
  auto held = s.locks->take_nightly(wait_for_callers, refusal);
  if (!held)
    return refusal == DataDirLocks::NightlyRefusal::another_run ? NightlyOutcome::another_run
                                                                : NightlyOutcome::callers_stay;
  std::time_t t = static_cast<std::time_t>(s.now().time_since_epoch().count());
  std::tm fields{};
  gmtime_r(&t, &fields);
  const int64_t today = (fields.tm_year + 1900) * 10000 + (fields.tm_mon + 1) * 100 + fields.tm_mday;
  if (s.store->system_value(NIGHTLY_DAY, 0) == today) return NightlyOutcome::done_today;

  // The winners report is the one thing the routine writes outside
  // host.db. Its size before the run is stored (durably) first; a run
  // killed part way left no commit, and the next run cuts the report back
  // to that size before it writes its block again.
  const std::filesystem::path report = s.options.data_dir / "QUARNELL.TXT";
  std::error_code ec;
  const int64_t size_now =
      std::filesystem::exists(report, ec) ? static_cast<int64_t>(std::filesystem::file_size(report, ec)) : 0;
  const int64_t before = s.store->system_value(NIGHTLY_REPORT_SIZE, -1);
  if (before >= 0) {
    if (size_now > before && ::truncate(report.c_str(), before) != 0)
      throw std::runtime_error(report.string() +
                               ": cannot be cut back to before the killed run: " + std::strerror(errno));
  } else {
    s.store->set_system_value(NIGHTLY_REPORT_SIZE, size_now);
    s.note_commit();
    if (s.flusher) s.flusher->flush_now();
  }
  s.routine(-1, [&] {
    if (s.block && s.block->nightly) s.block->nightly();
    // The report's new block is on the disk before the commit that ends
    // the run.
    if (int fd = ::open(report.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
      ::fsync(fd);
      ::close(fd);
    }
    s.store->set_system_value(NIGHTLY_DAY, today);
    s.store->set_system_value(NIGHTLY_REPORT_SIZE, -1);
  });
  if (s.flusher) s.flusher->flush_now();
  return NightlyOutcome::ran;
}

void Runtime::run_routine(int channel, const std::function<void()>& body) { state_->routine(channel, body); }

}  // namespace host
