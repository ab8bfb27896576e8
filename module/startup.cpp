// startup.cpp - the module-wide state and the start-up entry that creates
// it: registration with the host, the two files, the per-channel working
// records, the jackpot record and the options.
#include "module/jackpot.h"
#include "module/messages.h"
#include "module/state.h"

#include <cstdlib>
#include <ctime>

// The routine slots are fixed here; the description is filled in at start-up.
ModuleBlock module_block = {
    "",                       // description
    nullptr,                  // slot 1
    module_input,             // slot 2
    host_default_status,      // slot 3
    module_injected_message,  // slot 4
    module_report_standings,  // slot 5
    module_hangup,            // slot 6
    module_nightly,           // slot 7
    module_delete_account,    // slot 8
    module_report_player,     // slot 9
};

int module_number = 0;
HostMessageFile* message_file = nullptr;
HostDataFile* data_file = nullptr;
void* working_records = nullptr;
PlayerRecord* working_record = nullptr;
PlayerRecord* scan_record = nullptr;
PlayerRecord* jackpot_record = nullptr;
uint8_t* saved_terminal_setting = nullptr;
MailRecord* mail_record = nullptr;
ModuleConfig module_config = {};

namespace {

constexpr int32_t MAX_AMOUNT = 2000000000;

// Allocates the module-wide buffers and zeroes every record buffer.
void allocate_module_state() {
  working_records = host_alloc_channel_blocks(channel_count, RECORD_LENGTH);
  scan_record = static_cast<PlayerRecord*>(host_alloc(RECORD_LENGTH));
  jackpot_record = static_cast<PlayerRecord*>(host_alloc(RECORD_LENGTH));
  mail_record = static_cast<MailRecord*>(host_alloc_zeroed(mail_text_size + 216));
  saved_terminal_setting = static_cast<uint8_t*>(host_alloc(channel_count));
  for (int channel = 0; channel < channel_count; ++channel) {
    host_fill(host_channel_block(working_records, channel), RECORD_LENGTH, 0);
  }
  host_fill(scan_record, RECORD_LENGTH, 0);
  host_fill(jackpot_record, RECORD_LENGTH, 0);
}

// Finds the stored jackpot record, or creates it with option 7's amount.
// Option 7 is read only here, so a stored jackpot never depends on it.
void find_or_create_jackpot_record() {
  prepare_jackpot_key();
  if (find_jackpot_record()) {
    host_show_jackpot(jackpot_record->jackpot_amount);
    return;
  }
  jackpot_record->jackpot_amount = static_cast<uint32_t>(host_cfg_long(7, 0, MAX_AMOUNT));
  if (!host_db_insert(jackpot_record)) {
    current_channel = -1;
    host_audit("Tarnvale", "Btrieve insert fail on jackpot record.");
    return;
  }
  host_show_jackpot(jackpot_record->jackpot_amount);
}

// Reads the options into module_config, always in this order.
void read_module_config() {
  ModuleConfig& c = module_config;
  c.access_key = host_cfg_text(3);
  c.game_price = static_cast<uint32_t>(host_cfg_long(6, 0, MAX_AMOUNT));
  c.free_games = host_cfg_yes_no(8);
  c.alternate_charge = host_cfg_yes_no(9);
  c.award_credit_flag = host_cfg_yes_no(24);
  c.mail_winners = host_cfg_yes_no(25);
  c.mail_sender = host_cfg_text(26);
  c.best_mail_topic = host_cfg_text(27);
  c.position_mail_topic = host_cfg_text(28);
  c.best_award_base = static_cast<uint32_t>(host_cfg_long(10, 0, MAX_AMOUNT));
  c.best_award_per_percent = static_cast<uint32_t>(host_cfg_long(11, 0, MAX_AMOUNT));
  c.min_games = static_cast<int16_t>(host_cfg_int(12, 0, 1000));
  c.best_jackpot_percent = static_cast<int16_t>(host_cfg_int(13, 0, 100));
  for (int position = 0; position < 10; ++position) {
    c.position_percent[position] = static_cast<int16_t>(host_cfg_int(14 + position, 0, 100));
  }
}

}  // namespace

extern "C" void _INIT__QUARNELL() {
  host_copy_limited(module_block.description, host_module_description("QUARNELL.MDF"), sizeof module_block.description);
  module_number = host_register_module(&module_block);
  message_file = host_msg_open("quarnell.mcv", MESSAGE_ARGUMENTS);
  data_file = host_db_open("quarnell.dat", RECORD_LENGTH);
  host_msg_select(message_file);
  host_db_select(data_file);
  current_channel = -1;
  host_audit("QTX - Tarnvale Solitaire", "Tarnvale Vers 2.00");
  allocate_module_state();
  find_or_create_jackpot_record();
  read_module_config();
  srand(static_cast<unsigned>(time(nullptr)) & 0xFFFFu);
}
