// runtime.h - the host runtime behind the facilities of host.h.
//
// A Runtime owns the channels and their sessions, the accounts with their
// credits and keys, the credits ledger, the audit trail, the mail store and
// a clock that tests can set. Its data lives in one SQLite database,
// host.db, in the data directory; the host works in that directory, so a
// module's files (message file, data file, report) are found there.
//
// One Runtime at a time is active in a process: the facilities of host.h
// act on it. It calls the module's routines one at a time, each in one
// transaction of the host's databases that it commits when the routine
// returns.
#pragma once

#include "host/held_output.h"
#include "host/host.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace host {

// The longest line a caller can type, whatever way they came in: the line
// editor keeps no more, and a routine is never handed more.
inline constexpr size_t MAX_INPUT_LINE = 160;

// How a text delivered to a caller (a page) reached them.
enum class PageRoute {
  Standard,    // the host's standard delivery: a text of its own
  ModuleArea,  // the module put it in its own place on the screen (its message area)
};

// Where a channel's output goes: bytes ready for the caller's terminal
// (code page 437, CR LF line ends). Output reaches the caller in the order
// it is given, held or not: what is given after held output waits behind it.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual void write(std::string_view bytes) = 0;
  // What Runtime::deliver sent the caller, all of it at once; by default
  // written as any other output.
  virtual void page(std::string_view bytes, PageRoute /*route*/) { write(bytes); }
  // Output that tells of commit `commit`: taken now, handed to the caller
  // once released() reports the commit durable (kept in a HeldOutput).
  virtual void write_held(std::string_view bytes, uint64_t commit) = 0;
  // The commits up to `durable` are durable: what waited for them goes on.
  virtual void released(uint64_t durable) = 0;
};

// Keeps every byte a channel was sent (tests, benchmarks, the console);
// held output joins them once it is released.
class CaptureSink : public OutputSink {
 public:
  void write(std::string_view bytes) override {
    if (held_.empty()) keep(bytes);
    else held_.add(bytes, 0);
  }
  void write_held(std::string_view bytes, uint64_t commit) override { held_.add(bytes, commit); }
  void released(uint64_t durable) override { keep(held_.release(durable)); }
  const std::string& bytes() const { return bytes_; }
  std::string take() {
    ends_.clear();
    return std::exchange(bytes_, {});
  }
  // What was written since the last take, one text per write.
  std::vector<std::string> take_writes() {
    std::vector<std::string> writes;
    size_t at = 0;
    for (size_t end : ends_) {
      writes.push_back(bytes_.substr(at, end - at));
      at = end;
    }
    take();
    return writes;
  }
  void clear() { take(); }

 private:
  void keep(std::string_view bytes) {
    if (bytes.empty()) return;
    bytes_.append(bytes);
    ends_.push_back(bytes_.size());
  }

  std::string bytes_;
  std::vector<size_t> ends_;  // where each write ended in bytes_
  HeldOutput held_;
};

// A start-up that cannot go on: a missing or bad message file, option,
// description file or data file. The text names the file, line or option.
class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Mail from one caller to another.
struct MailLimits {
  size_t topic = 40;   // characters
  size_t lines = 15;   // of the body: a message fits one screen
  size_t text = 1200;  // characters of the body, line ends included
  size_t box = 100;    // messages kept for one recipient
};
enum class MailResult { Sent, NoRecipient, BoxFull, TooLong, Empty };

struct RuntimeOptions {
  std::filesystem::path data_dir = "var";  // created when missing
  int channels = 4;
  std::optional<uint32_t> seed;  // reseeds the generator after start-up
  int text_buffer_size = 16384;
  int scratch_size = 4096;
  int mail_text_size = 4096;
  uint32_t starting_credits = 1000;  // of accounts created by ensure_account
  int busy_timeout_ms = 10000;       // other processes sharing the data
  MailLimits mail;                   // of callers' mail to each other
  // Group commit: commits are flushed by a thread of their own, and what a
  // routine that changed stored data sends its callers is held until its
  // commit is durable. The loop then waits on durable_fd() and calls
  // release_durable_output() when it is readable. Off: every commit is
  // flushed before it returns (doors, the console, the command line).
  bool group_commit = false;
};

// What a caller's terminal shows.
struct TerminalSettings {
  bool ansi = false;      // cursor addressing and colour
  bool graphics = false;  // code page 437 line and block characters
  bool utf8 = false;      // sent UTF-8 rather than code page 437
};

// Whether id can be an account's user-id: 1 to 29 printable ASCII
// characters, no blank at either end, a letter or digit among them. An
// owner key of a data file holding anything else is a record of the
// module's own, not an account's.
bool user_id_form(std::string_view id);

struct Account {
  std::string user_id;
  int64_t credits = 0;
  bool is_operator = false;
  std::vector<std::string> keys;
  AccountRecord record{};  // graphics, ANSI, terminal setting as stored
};

struct LedgerRow {
  int64_t id = 0;
  std::string when;  // ISO local time of the host clock
  std::string user_id;
  int64_t amount = 0;  // negative: a charge
  std::string kind;    // "charge", "charge-real", "award", "award-paid", "sysop", "start"
};

// The games charged for on one day: what the ledger's charges add up to.
struct LedgerDay {
  std::string day;      // "YYYY-MM-DD" of the host clock
  int64_t charges = 0;  // charges made that day
  int64_t credits = 0;  // credits they took
};

// A public key an account logs in with by SSH: its type name and base64
// blob as libssh writes them, so that two writings of one key are one.
struct SshKey {
  int64_t id = 0;  // the store's own
  std::string type;
  std::string base64;
  std::string comment;
  std::string added;  // ISO local time of the host clock
};

enum class SshKeyAdded { Added, NoAccount, Duplicate, Full };

// Keys one account may hold.
inline constexpr size_t MAX_SSH_KEYS = 16;

// What the module told the host of its games (host_count_event) since
// the runtime started, and its jackpot (host_show_jackpot).
struct ModuleCounts {
  uint64_t games_started = 0;
  uint64_t games_won = 0;
  uint64_t games_resigned = 0;
  uint64_t award_runs = 0;
  std::optional<uint32_t> jackpot;  // nullopt: not told yet
};

struct AuditEntry {
  int64_t id = 0;
  std::string when;
  std::string summary;
  std::string detail;
};

struct MailMessage {
  int64_t id = 0;                     // the store's own, for marking and deleting
  uint32_t number = 0;                // the host's running mail number
  std::string to, from, topic, text;  // text with CR line ends, as sent
  uint16_t date = 0, time = 0;
  bool read = false;  // read by its recipient
};

class Runtime {
 public:
  explicit Runtime(RuntimeOptions options);  // opens host.db; becomes the active runtime
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime* active();
  const RuntimeOptions& options() const;

  // --- the module ---------------------------------------------------------
  // Runs a module's start-up entry; throws StartupError.
  void start_module(void (*entry)());
  // Loads a module library by path (dlopen) and runs the named entry.
  void load_module(const std::string& library, const std::string& entry = "_INIT__QUARNELL");
  // Runs the module's start-up entry again (after the nightly clean-up),
  // freeing what the earlier start-up allocated and closing its message and
  // data files. Callers in the module are first taken out of it through its
  // hang-up routine (which saves a game on the board) and are back at the
  // host afterwards: their working records do not survive the restart.
  void restart_module();
  bool module_loaded() const;
  int module_number() const;

  // --- the clock ----------------------------------------------------------
  // Fixes the host's local date and time (tests, `nightly --date`); nullopt
  // goes back to the real clock.
  void set_clock(std::optional<std::chrono::sys_seconds> local_time);
  std::chrono::sys_seconds now() const;  // local time as seconds

  // --- accounts, credits, audit, mail -------------------------------------
  bool create_account(const std::string& user_id, int64_t credits, bool is_operator = false);
  // Creates the account with the starting credits when it is missing.
  void ensure_account(const std::string& user_id);
  std::optional<Account> find_account(const std::string& user_id) const;  // any case
  std::vector<Account> accounts() const;
  bool add_credits(const std::string& user_id, int64_t amount, const std::string& kind);
  bool grant_key(const std::string& user_id, const std::string& key);
  bool revoke_key(const std::string& user_id, const std::string& key);  // false: not held
  bool set_operator(const std::string& user_id, bool is_operator);
  bool save_account_record(const std::string& user_id, const AccountRecord& record);
  // The login secret is the server's: the host only keeps its hash.
  bool set_password_hash(const std::string& user_id, const std::string& hash);
  std::optional<std::string> password_hash(const std::string& user_id) const;
  // Runs the module's account-deletion routine, then removes the account.
  bool delete_account(const std::string& user_id);
  std::vector<LedgerRow> ledger(const std::string& user_id = {}) const;
  // The charges of each day from the host clock's date `from` ("YYYY-MM-DD")
  // on, oldest first; days without any are left out.
  std::vector<LedgerDay> charges_by_day(const std::string& from) const;
  std::vector<AuditEntry> audit(size_t tail = 0) const;                 // 0: all, oldest first
  std::vector<MailMessage> mail_for(const std::string& user_id) const;  // oldest first
  size_t unread_mail(const std::string& user_id) const;
  // A caller's mail to another account, dated by the host's clock and
  // numbered like the module's mail. The text has CR line ends.
  MailResult send_mail(const std::string& from, const std::string& to, const std::string& topic,
                       const std::string& text);
  const MailLimits& mail_limits() const;
  // Both act only on user_id's own box: false for mail of another.
  bool mark_mail_read(const std::string& user_id, int64_t id);
  bool delete_mail(const std::string& user_id, int64_t id);
  void write_audit(const std::string& summary, const std::string& detail);
  // SSH public keys of an account, oldest first. The key must have been
  // read by keys/public_keys.h (add_account_key checks it and
  // adds it); removal is by the key's number in that list, from 1.
  SshKeyAdded add_ssh_key(const std::string& user_id, const SshKey& key);
  std::vector<SshKey> ssh_keys(const std::string& user_id) const;
  std::optional<SshKey> remove_ssh_key(const std::string& user_id, size_t number);  // nullopt: no such key
  bool has_ssh_key(const std::string& user_id, const std::string& type, const std::string& base64) const;

  // --- channels -----------------------------------------------------------
  // Puts a logged-in caller on a free channel: loads the account record.
  // The sink must outlive the connection.
  void connect(int channel, const std::string& user_id, OutputSink& sink);
  bool connected(int channel) const;
  int channel_count() const;                   // the channels are 0 to channel_count() - 1
  AccountRecord& account_record(int channel);  // change, then apply_settings
  void apply_settings(int channel);            // stores the account record when it changed
  // The one writer of a connected caller's terminal settings: the account
  // record's ANSI and graphics (what the module reads) are set and stored.
  // chosen: the caller chose them (the host's T); they are kept for the
  // account's next calls, where detection no longer overrides them.
  void set_terminal(int channel, const TerminalSettings& terminal, bool chosen = false);
  // What the account's caller last chose; nullopt when never.
  std::optional<TerminalSettings> chosen_terminal(const std::string& user_id) const;
  SessionRecord& session(int channel);

  // The module's routines, each run as the module expects. Each call is
  // one transaction; one that cannot begin or commit (another process holds
  // the files past the busy timeout) throws, and nothing of it is kept.
  bool enter_module(int channel);                  // false: the caller left at once
  bool input(int channel, std::string_view line);  // false: the caller left the module
  bool in_module(int channel) const;
  // Whether the caller in the module is being asked its payment question,
  // by the substate the module's description names for it.
  bool awaits_payment(int channel) const;
  // A text for a caller: the module's injected-message routine when the
  // recipient is in the module, the host's standard delivery otherwise.
  void deliver(int from_channel, int to_channel, std::string_view text);
  // The connection ended: the module's hang-up routine, then the channel
  // is freed (with any output still held for it). The account's settings
  // are stored when the host changes them, not here.
  void hangup(int channel);
  // The module's nightly routine, run once now with no caller (the
  // routine as the module sees it; the host's clean-up is nightly_once).
  void nightly();
  // The module's standings as its own standings display works them out,
  // and one player's figures, for those outside the module (the public
  // pages); each is a routine with no caller. nullopt: the module gives
  // none (none loaded, a module without the routine, no such player).
  std::optional<StandingsReport> standings_report();
  std::optional<PlayerReport> player_report(const std::string& user_id);
  // Records in the module's data files (the sysop's summary of a nightly run).
  size_t data_records();

  // --- the data directory's coordination (host/locks.h) ------------------
  // Holds the directory for this process's server; false: another server
  // holds it.
  bool hold_server_lock();
  // Counts this process as having a caller in the module (a door or the
  // console, from before the module's start-up, so that no award run can
  // come between the start-up and the caller's visit); false: an award
  // run is on.
  bool reserve_module_area();

  // The host's nightly clean-up: the module's nightly routine at most once
  // a day per data directory, and never while a caller is in the module in
  // any process sharing the directory. It waits for such callers (at most
  // wait_for_callers; callers in the module are taken out at their next
  // line). A run killed part way is undone and can be run again: its
  // routine is one commit, and the winners report is cut back to where it
  // ended before the run.
  enum class NightlyOutcome {
    ran,
    done_today,      // the routine ran today already
    server_runs_it,  // a server holds the directory (it runs the clean-up itself)
    another_run,     // another process is running it now
    callers_stay,    // callers stayed in the module past the wait
  };
  NightlyOutcome nightly_once(std::chrono::milliseconds wait_for_callers);

  // --- group commit -------------------------------------------------------
  // Readable when more commits are durable (-1 without group commit).
  int durable_fd() const;
  // Sends every caller the output held for commits now durable.
  void release_durable_output();
  // Makes every commit durable now, on the calling thread, and sends what
  // was held (before the callers are hung up).
  void flush_and_release();
  // Output is waiting for a commit to be durable.
  bool output_held() const;
  // The number of the last commit that changed host.db (0: none yet, or
  // no group commit: then every commit is durable when it returns).
  uint64_t last_commit() const;
  // The last commit known to be durable (without group commit, every one:
  // the largest number).
  uint64_t durable_commit() const;
  // Runs then once commit `commit` is durable, from release_durable_output()
  // or flush_and_release(), after the output held for it. Returns false,
  // and keeps nothing, when it is durable already.
  bool after_durable(uint64_t commit, std::function<void()> then);
  // Flushes of host.db's log made by the group commit so far.
  uint64_t flushes() const;
  // How long each flush took, since the last call (oldest first; the
  // flusher keeps the latest few thousand between calls).
  std::vector<std::chrono::nanoseconds> take_flush_times();

  ModuleCounts module_counts() const;

  // Runs body as a routine of the module would run: channel current (-1:
  // none), inside the routine's transaction, the pending output emptied
  // afterwards. For tests of the module's own operations.
  void run_routine(int channel, const std::function<void()>& body);

  // The runtime's inner state (host/runtime_state.h), for the host's own
  // facility code.
  struct State;
  State& state() { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

}  // namespace host
