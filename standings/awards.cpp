// awards.cpp - the nightly routine: on the first day of a month it pays the
// best player and the ten standings positions from the jackpot, logs and
// reports each award, mails the winners and empties the data file.
#include "standings/awards.h"

#include "module/messages.h"
#include "module/state.h"
#include "standings/standings.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

constexpr const char* REPORT_FILE = "QUARNELL.TXT";
constexpr const char* AWARD_SUMMARY = "Tarnvale Jackpot Awarded";
constexpr int WALK_FIRST = DB_GET_LAST + DB_KEY_ONLY;     // 63
constexpr int WALK_NEXT = DB_GET_PREVIOUS + DB_KEY_ONLY;  // 57

constexpr const char* MONTH_NAMES[12] = {"January", "February", "March",     "April",   "May",      "June",
                                         "July",    "August",   "September", "October", "November", "December"};

// Formats one report text and appends it; nothing when the file is not open.
void write_report(FILE* report, const char* format, ...) HOST_PRINTF_LIKE(2, 3);
void write_report(FILE* report, const char* format, ...) {
  if (report == nullptr) return;
  char text[256];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  std::fwrite(text, std::strlen(text), 1, report);
}

// The audit entry of one award. The detail is formatted here and handed
// over as an argument, so that a user-id is never read as a format.
void audit_award(const char* format, ...) HOST_PRINTF_LIKE(1, 2);
void audit_award(const char* format, ...) {
  char detail[128];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(detail, sizeof detail, format, arguments);
  va_end(arguments);
  host_audit(AWARD_SUMMARY, "%s", detail);
}

void pay_award(const char* user_id, uint32_t amount) {
  host_add_credits(user_id, host_long_text(amount), module_config.award_credit_flag);
}

// Pays the best player's bonus, with its audit entry, report text and mail.
void award_best_player(FILE* report) {
  uint32_t award = best_player_bonus();
  audit_award("Best Player: %s  Award: %13u", best_player.user_id, award);
  write_report(report, "\n\nBest Win Ratio: %-30s  Award: %u\n", best_player.user_id, award);
  pay_award(best_player.user_id, award);
  if (module_config.mail_winners) {
    host_clear_output();
    host_print_message(MSG_BEST_PLAYER_MAIL, host_long_text(award));
    send_award_mail(module_config.mail_sender, best_player.user_id, module_config.best_mail_topic, host_text_buffer);
  }
}

// Pays a position its share when the row has wins and the share is above 0.
void award_position(FILE* report, int position) {
  const StandingsRow& row = standings[position - 1];
  if (row.wins == 0) return;
  uint32_t share = position_share(position);
  if (share == 0) return;
  audit_award("Winner # %d  User: %s  Award: %13u", position, row.user_id, share);
  write_report(report, "\nPosition # %2d  Player: %-30s  Award: %u", position, row.user_id, share);
  pay_award(row.user_id, share);
  if (module_config.mail_winners) {
    host_clear_output();
    host_print_message(MSG_POSITION_MAIL, position, host_long_text(share));
    send_award_mail(module_config.mail_sender, row.user_id, module_config.position_mail_topic, host_text_buffer);
    host_clear_output();
  }
}

// Deletes every record of the selected data file, the jackpot record
// included, walking key 0 downwards; overwrites scan_record.
void delete_all_records() {
  if (!host_db_query(nullptr, 0, WALK_FIRST)) return;
  do {
    host_db_read_at(scan_record, host_db_position(), 0);
    host_db_delete();
  } while (host_db_step(WALK_NEXT));
}

void run_awards(FILE* report, int month) {
  current_channel = -1;
  host_msg_select(message_file);
  host_db_select(data_file);
  scan_standings();
  write_report(report, "\n\n-------------------------------------------------------------------------------");
  write_report(report, "\nTarnvale Solitaire Winners for %s", month_name(month));
  if (best_player.ratio > 0) award_best_player(report);
  for (int position = 1; position <= 10; ++position) award_position(report, position);
}

}  // namespace

const char* month_name(int month) { return month >= 1 && month <= 12 ? MONTH_NAMES[month - 1] : ""; }

int report_month(uint16_t packed_date) {
  int month = (packed_date >> 5) & 0x0F;
  return month == 1 ? 12 : month - 1;
}

// Opens (creating) the report on every call; on the first day of a month
// runs the awards for the month before and then empties the data file.
// Changes standings, best_player, scan_record, mail_record, the pending
// output and current_channel (-1).
void module_nightly() {
  FILE* report = std::fopen(REPORT_FILE, "a+");
  if (report == nullptr) host_audit("ERROR:QTX Tarnvale", "COULD NOT OPEN QUARNELL.TXT FOR WRITE!");
  uint16_t today = host_today();
  bool first_of_month = (today & 0x1F) == 1;
  if (first_of_month) run_awards(report, report_month(today));
  if (report != nullptr) std::fclose(report);
  if (!first_of_month) return;
  host_db_select(data_file);
  delete_all_records();
  host_count_event(HOST_EVENT_AWARD_RUN);
  host_show_jackpot(0);  // the jackpot record went with the rest
}

void send_award_mail(const char* sender, const char* recipient, const char* topic, char* text) {
  uint32_t number = host_system_record->mail_number + 1;
  host_system_record->mail_number = number;
  mail_record->number = number;
  host_copy_limited(mail_record->to, recipient, sizeof mail_record->to);
  host_copy_limited(mail_record->from, sender, sizeof mail_record->from);
  host_copy_limited(mail_record->topic, topic, sizeof mail_record->topic);
  if (mail_text_size > 0 && std::strlen(text) >= static_cast<size_t>(mail_text_size)) text[mail_text_size - 1] = '\0';
  for (char* c = text; *c != '\0'; ++c) {
    if (*c == '\n') *c = '\r';
  }
  char* mail_text = reinterpret_cast<char*>(mail_record) + MAIL_TEXT_OFFSET;
  std::memcpy(mail_text, text, std::strlen(text) + 1);
  mail_record->date = host_today();
  mail_record->time = host_now();
  mail_send(mail_record, 0, 0);
}
