// runtime_state.h - the inner state of the host runtime, shared by the
// Runtime's methods (runtime.cpp) and the facilities of host.h
// (facilities.cpp). Not for the module.
#pragma once

#include "host/datafile.h"
#include "host/flusher.h"
#include "host/locks.h"
#include "host/message_file.h"
#include "host/runtime.h"
#include "host/sqlite.h"
#include "host/store.h"

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace host {

// Longest typed line kept and most words made of it; the rest is dropped.
inline constexpr size_t MAX_LINE = MAX_INPUT_LINE;
inline constexpr size_t MAX_WORDS = 40;

// A module library opened with dlopen, closed with the handle.
class LibraryHandle {
 public:
  explicit LibraryHandle(void* handle) : handle_(handle) {}
  ~LibraryHandle();
  LibraryHandle(const LibraryHandle&) = delete;
  LibraryHandle& operator=(const LibraryHandle&) = delete;
  void* get() const { return handle_; }

 private:
  void* handle_;
};

struct Channel {
  bool connected = false;
  OutputSink* sink = nullptr;
  std::string user_id;                      // as stored in host.db
  int signals = 0;                          // channel_signal calls since connect
  std::optional<UserLock> user_lock;        // held while the caller is in the module
  std::vector<std::string> routine_output;  // each send of the running routine
  uint64_t held_for = 0;                    // the last commit its sink holds output for, until released
  bool account_closed = false;              // the account is gone (host/missing_account.cpp)
};

struct Runtime::State {
  explicit State(RuntimeOptions opts);

  RuntimeOptions options;
  std::filesystem::path previous_dir;  // the working directory to return to

  // Declared first so that it is closed last, after everything that may
  // still point into the module's code or data.
  std::unique_ptr<LibraryHandle> library;

  std::unique_ptr<Database> db;  // host.db, shared by the Store and the data files
  std::unique_ptr<Store> store;
  std::unique_ptr<DataFiles> data_files;
  std::unique_ptr<CommitFlusher> flusher;  // with group commit
  std::unique_ptr<DataDirLocks> locks;
  bool holds_server = false;  // this runtime is the directory's server (hold_server_lock)
  uint64_t commits = 0;       // commits that changed host.db (group commit)
  int64_t changes_seen = 0;   // host.db's change count at the last of them
  // Work waiting for a commit to be durable (after_durable), in order.
  std::deque<std::pair<uint64_t, std::function<void()>>> durable_waiters;
  // (commit, channel) for each output a sink holds for a commit, in commit
  // order: a flush tells the sinks whose output waits for it and touches no
  // other. (The output itself waits in the sink's HeldOutput; what the sink
  // is given behind it waits there too.)
  std::deque<std::pair<uint64_t, int>> held_for_commit;

  // One of each per channel; session_table and friends point into these.
  std::vector<Channel> channels;
  // Channels with routine_output, each once, in the order first written.
  std::vector<int> channels_with_output;
  std::vector<SessionRecord> sessions;
  std::vector<AccountRecord> account_records;
  // Each channel's settings as host.db has them: a record is written only
  // when its settings differ.
  std::vector<AccountRecord> stored_records;
  std::vector<SessionTableEntry> table;

  std::vector<char> text_buffer;
  std::vector<char> scratch;
  SystemRecord system{};

  // The typed line of the current input call, split into words in place.
  std::array<char, MAX_LINE + 1> line{};
  std::array<char*, MAX_WORDS + 1> words{};

  // The module and what its start-up took.
  void (*entry)() = nullptr;
  ModuleBlock* block = nullptr;
  int module_number = 0;
  bool starting = false;  // inside the start-up entry
  std::vector<std::unique_ptr<std::byte[]>> allocations;
  struct Blocks {
    int count;
    size_t size;
  };
  std::map<const void*, Blocks> channel_blocks;
  std::vector<std::unique_ptr<HostMessageFile>> message_files;
  const MessageFile* selected_messages = nullptr;
  std::set<int> missing_messages_reported;

  std::optional<std::chrono::sys_seconds> fixed_clock;
  std::string long_text;    // host_long_text's result
  std::string description;  // host_module_description's result
  // What the module's description file names as its payment question's
  // substate (read with the description); nullopt: none.
  std::optional<int16_t> payment_substate;

  // The channel this routine call was made for (-1: none). The module may
  // set current_channel itself; credits and keys go by this one.
  int routine_channel = -1;
  bool in_routine = false;
  // The module's counts kept, and those of the routine that runs (kept
  // with its commit).
  ModuleCounts module_counts;
  ModuleCounts routine_counts;
  // Of the running routine: it charged credits, and what failed meanwhile.
  bool routine_charged = false;
  std::vector<std::string> routine_problems;
  // Of the running routine: it has sent its caller something readable, not
  // only screen controls and blanks (a message's quiet form is for a
  // command answered with nothing readable).
  bool routine_shown = false;

  // While Runtime::deliver runs: the recipient, whose output is gathered
  // into page_bytes and handed to its sink as one page.
  int page_channel = -1;
  std::string page_bytes;
  bool page_default_route = false;  // host_default_injection delivered it

  bool valid_channel(int channel) const { return channel >= 0 && channel < static_cast<int>(channels.size()); }
  bool has_caller(int channel) const { return valid_channel(channel) && channels[channel].connected; }
  bool ansi(int channel) const { return (account_records[channel].ansi_flags & ACCOUNT_ANSI) != 0; }

  // Makes channel current (-1: nobody) in the facility data.
  void make_current(int channel);
  // Runs body as one routine call: current channel, one transaction of
  // host.db (data files included), pending output emptied afterwards.
  // false: a payment the routine made could not be stored whole (a record
  // or the ledger could not be written): nothing of the routine was kept,
  // its output included, and the problems are in the log and the audit.
  // false too when it ran for a caller whose account is gone
  // (refuse_for_missing_account): nothing of it was kept either.
  bool routine(int channel, const std::function<void()>& body);
  // A failure of stored data inside the running routine (logged and
  // audited); a payment in the same routine is then undone.
  void routine_problem(const std::string& problem);

  // The pending output.
  size_t pending_length() const;
  void append_pending(std::string_view text);  // line feeds become CRs; cut at the end
  void clear_pending();
  void send_pending(int channel);
  // A command typed in the running input routine has been answered with
  // nothing readable so far, pending output included.
  bool quiet_command() const;
  // Output for a caller: during a routine it is kept until the routine's
  // end; otherwise it goes to the sink, behind any output it still holds.
  void write_to(int channel, std::string_view bytes);
  // After a commit: the number the output must wait for (0: nothing was
  // changed, or every commit is flushed by itself).
  uint64_t note_commit();
  // A write of the host's own: flushed soon like any commit (its answer is
  // not held). Inside a routine it is part of the routine's commit, which
  // is counted when the routine ends.
  bool flushed(bool result) {
    if (!in_routine) note_commit();
    return result;
  }
  // Hands what the routine sent to its callers, held for commit (0: none).
  void send_routine_output(uint64_t commit);
  // Bytes for a channel's sink, to be held until commit is durable (0: not
  // held; the sink puts them behind what it holds), or a page.
  void send_or_hold(int channel, uint64_t commit, std::string bytes, std::optional<PageRoute> page = std::nullopt);

  std::string now_text() const;  // ISO local time of the host clock
  std::chrono::sys_seconds now() const;
  void report(const std::string& problem);  // to the audit trail, or stderr when that fails
  // Stores the channel's graphics, ANSI and terminal settings when they
  // differ from what host.db holds.
  void store_settings(int channel);
  void free_module_resources();
  // What the start-up must leave whole, checked once its entry returned;
  // throws StartupError naming what is missing or damaged.
  void check_startup();
  // The caller left the module: its locks go.
  void left_module(int channel);

  // A caller whose account was deleted meanwhile (host/missing_account.cpp).
  bool account_gone(int channel) const;
  // Before a routine's commit: rolls the routine back when it ran for a
  // caller whose account is gone; true when it did.
  bool refuse_for_missing_account(int channel);
  // Before a caller's line: a caller whose account is gone is told and
  // taken out of the module; true when that happened.
  bool close_for_missing_account(int channel);
};

// The active runtime's state; null when there is none.
Runtime::State* active_state();

}  // namespace host
