// runtime_fixture.h - a host runtime for tests: a data directory of its own
// with copies of the default message file (quarnell.mcv) and description
// file (QUARNELL.MDF), a Runtime on it with a fixed seed, and a CaptureSink
// per channel.
//
//   tv::RuntimeFixture host;                      // a fresh directory, Runtime made
//   host.set_option(6, "0");              // edit the copied files first...
//   host.start();                         // ...then run _INIT__QUARNELL
//   host.login(0, "ALICE", /*ansi=*/true, /*graphics=*/true);
//   std::string menu = host.enter(0);     // what the caller received
//   std::string board = host.type(0, "P");
//
// The directory is removed when the fixture goes. Accounts made by login
// start with RuntimeOptions::starting_credits (1000 unless changed). Mail
// is only delivered to user-ids that have an account. To run a module
// operation directly with a channel current, use
// host.runtime().run_routine(channel, [] { ... }).
#pragma once

#include "host/runtime.h"
#include "module/state.h"
#include "testkit/temp_dir.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

class RuntimeFixture {
 public:
  // options.data_dir is replaced by the fixture's own directory; the seed
  // is 12345 unless options give one.
  explicit RuntimeFixture(host::RuntimeOptions options = {});
  ~RuntimeFixture();
  RuntimeFixture(const RuntimeFixture&) = delete;
  RuntimeFixture& operator=(const RuntimeFixture&) = delete;

  const std::filesystem::path& dir() const { return dir_.path(); }
  host::Runtime& runtime() { return *runtime_; }
  host::CaptureSink& sink(int channel);

  // Edits of the copied message file, before start(). The value is written
  // as the file has it (a number, yes/no, a text or a "quoted" text); an
  // option missing from the file is added.
  void set_option(int number, const std::string& value);
  void remove_option(int number);
  // Replaces message `number` (its plain form with plain) by text, given as
  // the bytes the caller should see (code page 437; \n for line feeds).
  void set_message(int number, std::string_view text, bool plain = false);
  void remove_message(int number);  // both forms

  // Runs the module's start-up entry; StartupError reaches the caller.
  void start(void (*entry)() = _INIT__QUARNELL);

  // Creates the account when missing (flags as given, operator or not) and
  // puts it on the channel, connected to the channel's sink.
  void login(int channel, const std::string& user_id, bool ansi = true, bool graphics = true, bool is_operator = false);
  // The caller selects the module / types a line; returns what the caller
  // received meanwhile (and anything sent since the last take).
  std::string enter(int channel);
  std::string type(int channel, std::string_view line);
  std::string take(int channel) { return sink(channel).take(); }
  // As type, one text per send of the host (what was waiting first).
  std::vector<std::string> type_sends(int channel, std::string_view line);
  bool in_module(int channel) const { return runtime_->in_module(channel); }

  // A new Runtime on the same directory (connections are dropped; start()
  // again to run the module).
  void reopen();

 private:
  std::vector<std::string> read_messages() const;
  void write_messages(const std::vector<std::string>& lines) const;

  TempDir dir_;
  host::RuntimeOptions options_;
  std::vector<std::unique_ptr<host::CaptureSink>> sinks_;
  std::unique_ptr<host::Runtime> runtime_;
};

// The details of the audit trail's entries with this summary, oldest first.
std::vector<std::string> audit_details(host::Runtime& runtime, const std::string& summary);

}  // namespace tv
