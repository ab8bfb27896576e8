// mail.cpp - tarnvale mail ID: an account's mail box as its owner sees
// it, read or not, numbered as the caller's mail box numbers it.
#include "sysop/commands.h"
#include "sysop/common.h"
#include "text/common.h"

#include <cstdio>

using sysop::BadArgument;
using sysop::Refusal;

int run_mail(const std::string& data_dir, const std::string& user_id) {
  return sysop::run([&] {
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::Account account = sysop::existing_account(*runtime, user_id);
    std::vector<host::MailMessage> mail = runtime->mail_for(account.user_id);
    if (mail.empty()) {
      std::printf("No mail for \"%s\".\n", account.user_id.c_str());
      return 0;
    }
    for (size_t i = 0; i < mail.size(); ++i) {
      const host::MailMessage& m = mail[i];
      if (i > 0) std::printf("\n");
      // Numbered as the caller's mail box numbers them: oldest first, from 1.
      std::printf("Message %zu of %zu  %s%s\nFrom:  %s\nTo:    %s\nTopic: %s\n\n", i + 1, mail.size(),
                  text::packed_date_text(m.date, m.time, true).c_str(), m.read ? "" : "  (unread)",
                  sysop::terminal_text(m.from).c_str(), sysop::terminal_text(m.to).c_str(),
                  sysop::terminal_text(m.topic).c_str());
      std::string text = sysop::terminal_text(m.text);
      if (!text.empty() && text.back() != '\n') text += '\n';
      std::fputs(text.c_str(), stdout);
    }
    return 0;
  });
}
