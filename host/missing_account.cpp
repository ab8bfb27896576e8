// missing_account.cpp - a caller whose account is gone keeps nothing.
//
// An account can be deleted by another process sharing the data directory
// (`tarnvale account delete` beside a door or the console) while its
// caller is still in the module. From then on nothing the module writes
// for that caller is kept: a routine that ran for the channel is rolled
// back whole before its commit, and the caller's next line tells them and
// takes them out of the module, as the server's callers are told.
#include "host/runtime_state.h"
#include "host/store.h"
#include "text/output.h"

namespace host {

namespace {

// Carriage returns end the lines, as in the module's own output.
constexpr std::string_view ACCOUNT_CLOSED_NOTICE = "\rYour account has been closed by the sysop. Goodbye.\r";

}  // namespace

bool Runtime::State::account_gone(int channel) const {
  return has_caller(channel) && !store->find_account(channels[channel].user_id);
}

bool Runtime::State::refuse_for_missing_account(int channel) {
  // Only a routine that used host.db can have written anything; its open
  // transaction holds the write lock, so the answer cannot change before
  // the commit.
  if (!db->open_transaction() || !account_gone(channel)) return false;
  data_files->forget_transaction();
  db->rollback();
  channels[channel].routine_output.clear();  // what it showed was not kept
  channels[channel].account_closed = true;
  return true;
}

bool Runtime::State::close_for_missing_account(int channel) {
  // A server ends a call before it deletes the account, and every deletion
  // on its directory goes through it (the control socket), so only a
  // runtime beside which another process may delete one (a door, the
  // console) looks the account up at each line: a server's lines pay
  // nothing for it.
  if (!channels[channel].account_closed && (holds_server || !account_gone(channel))) return false;
  channels[channel].account_closed = true;
  sessions[channel].module_number = 0;
  sessions[channel].substate = 0;
  left_module(channel);
  if (has_caller(channel)) write_to(channel, text::terminal_bytes(ACCOUNT_CLOSED_NOTICE, !ansi(channel)));
  return true;
}

}  // namespace host
