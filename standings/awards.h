// awards.h - the monthly award run's helpers: the report month and the
// award mail. The run itself is module_nightly (module/state.h).
#pragma once

#include <cstdint>

// English name of month 1-12; "" for any other number.
const char* month_name(int month);
// The month before the one of a packed host date: 12 after January.
int report_month(uint16_t packed_date);
// Fills mail_record (next mail number of the system record, recipient,
// sender, topic, date, time and the text) and hands it to mail_send. The
// text is changed in place: cut to mail_text_size - 1 characters, line
// feeds turned into carriage returns.
void send_award_mail(const char* sender, const char* recipient, const char* topic, char* text);
