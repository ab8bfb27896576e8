// events.cpp - the host's events: a text delivered to a caller in the
// module, a caller's hang-up, and the deletion of an account.
#include "game/record.h"
#include "module/menu.h"
#include "module/state.h"

#include <cstdio>

namespace {

// Clears screen lines 18 to 21, the message area below the board, and
// leaves the cursor at line 18, column 1.
constexpr char MESSAGE_AREA[] = "\x1b[18;1H\x1b[K\x1b[19;1H\x1b[K\x1b[20;1H\x1b[K\x1b[21;1H\x1b[K\x1b[18;1H";
static_assert(sizeof MESSAGE_AREA - 1 == 47);

// Set in the recipient's session-table entry: the module delivered the text itself.
constexpr uint32_t DELIVERED_BY_MODULE = 2;

bool playing(const SessionRecord* session) { return session != nullptr && session->substate == PLAYING; }

// The substates in which a game is on the board and not yet saved.
bool game_on_board(int16_t substate) {
  return substate == PLAYING || substate == RESIGN_QUESTION || substate == HELP_SHOWN;
}

}  // namespace

// Outside play the host delivers the text as usual. During play it goes
// straight to the caller's message area, so that the board stays where it
// is, and the pending output is given back as it was.
int module_injected_message() {
  if (!playing(recipient_session) && !playing(current_session)) {
    host_default_injection();
    return 1;
  }
  host_copy_text(host_scratch_area, host_text_buffer, host_scratch_size - 1);
  host_scratch_area[host_scratch_size - 1] = 0;
  host_clear_output();
  // A text too long to follow the message area within the buffer is cut.
  std::snprintf(host_text_buffer, host_text_buffer_size, "%s%s", MESSAGE_AREA, host_scratch_area);
  channel_transmit(recipient_channel, host_text_buffer);
  channel_signal(recipient_channel, 1);
  session_table[recipient_channel].delivery_flags |= DELIVERED_BY_MODULE;
  host_clear_output();
  host_printf("%s", host_scratch_area);
  return 1;
}

// A caller who hangs up with a game on the board (playing, asked to resign
// or reading the play help) has the game saved as it stands, and the
// terminal setting that play forced is given back.
void module_hangup() {
  if (current_session->module_number != module_number) return;
  if (!game_on_board(current_session->substate)) return;
  host_msg_select(message_file);
  host_db_select(data_file);
  working_record = static_cast<PlayerRecord*>(host_channel_block(working_records, current_channel));
  // A damaged record's user-id may lack its terminator; compare a bounded copy.
  char working_user_id[sizeof working_record->user_id];
  host_copy_limited(working_user_id, working_record->user_id, sizeof working_user_id);
  const int found = host_db_get(scan_record, current_account->user_id, 1, DB_GET_EQUAL);
  const int saved = found && host_compare_text(working_user_id, current_account->user_id) == 0
                        ? host_db_update(working_record)
                        : host_db_insert(working_record);
  if (!saved) host_printf("\nRecord update error, notify sysop");
  end_play_terminal();
}

// Removes the account's record, if it has one. The lookup reads into
// scan_record, so no channel's working record changes.
void module_delete_account(const char* user_id) {
  if (user_id == nullptr) return;
  host_db_select(data_file);
  if (host_db_get(scan_record, user_id, 1, DB_GET_EQUAL)) host_db_delete();
}
