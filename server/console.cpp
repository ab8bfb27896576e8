// console.cpp - the console front end: tarnvale play puts one caller on
// standard input and output, tarnvale nightly runs the module's nightly
// routine once.
#include "server/console.h"

#include "base/log.h"
#include "host/runtime.h"
#include "server/commands.h"
#include "server/data_dir.h"
#include "server/one_line.h"
#include "server/settings.h"
#include "text/common.h"
#include "transports/console.h"

#include <langinfo.h>

#include <clocale>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

namespace {

// Callers in the game (doors) get this long to leave before the nightly run.
constexpr auto NIGHTLY_WAIT = std::chrono::minutes(10);

// Hands back the status it was given, so that a caller can print the message and leave with one
// return statement. The commands below use 1 for a run that failed and 2 for a bad --date.
int fail(const std::string& what, int status) {
  std::fprintf(stderr, "tarnvale: %s\n", what.c_str());
  return status;
}

// Reads the settings file of data_dir, so prepare_data_dir must have run first; both commands
// below call it before this.
host::RuntimeOptions runtime_options(const std::string& data_dir) {
  host::RuntimeOptions options;
  options.data_dir = std::filesystem::absolute(data_dir);
  options.channels = 1;
  options.starting_credits = static_cast<uint32_t>(server::load_settings(data_dir).starting_credits);
  return options;
}

}  // namespace

std::optional<std::chrono::sys_seconds> parse_host_date(std::string_view text) {
  // The length is tested first, so the fixed positions used here and in the number calls below are
  // all inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  auto number = [&](size_t at, size_t length, int& out) {
    out = 0;
    for (size_t i = at; i < at + length; ++i) {
      // Digits only: a sign or a blank fails, so "2024-+1-05" is refused at the month.
      if (text[i] < '0' || text[i] > '9') return false;
      out = out * 10 + (text[i] - '0');
    }
    return true;
  };
  int year = 0, month = 0, day = 0;
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day)) return std::nullopt;
  // These types hold impossible values without complaint, so the check comes afterwards:
  // 2023-02-29 passes the digit tests but date.ok() is false for it.
  const std::chrono::year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (!date.ok() || year < 1980 || year > 2107) return std::nullopt;
  return std::chrono::sys_seconds(std::chrono::sys_days(date));
}

// The flag decides when it is given. Otherwise the codeset name is compared without dashes and
// case, so "utf-8" and "UTF8" both match, while an empty name means no UTF-8.
bool console_takes_utf8(std::optional<bool> flag, std::string_view codeset) {
  if (flag) return *flag;
  std::string name;
  for (char c : codeset)
    if (c != '-') name += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return name == "UTF8";
}

// Switches LC_CTYPE to the environment's locale just long enough to read its codeset, then puts
// the old one back. The old name is kept as a string of its own because a later setlocale may
// overwrite the one it returned.
std::string locale_codeset() {
  // The module's toupper and the host's texts stay in the "C" locale.
  const std::string saved = std::setlocale(LC_CTYPE, nullptr);
  std::string codeset;
  // A locale that is not installed makes setlocale return null and change nothing; codeset then
  // stays empty.
  if (std::setlocale(LC_CTYPE, "") != nullptr) codeset = nl_langinfo(CODESET);
  std::setlocale(LC_CTYPE, saved.c_str());
  return codeset;
}

// Notes how the ledger and the data records stand before the run; summary() later reports the
// difference. It must therefore be built before nightly_once is called.
NightlyWatch::NightlyWatch(host::Runtime& runtime) : records_(runtime.data_records()) {
  std::vector<host::LedgerRow> rows = runtime.ledger();
  // Takes the last row's id as the highest. With an empty ledger the mark is 0, so rows with ids
  // from 1 up count as new.
  last_ledger_row_ = rows.empty() ? 0 : rows.back().id;
}

std::string NightlyWatch::summary(host::Runtime& runtime) const {
  size_t awards = 0;
  int64_t credits = 0;
  for (const host::LedgerRow& row : runtime.ledger()) {
    // rfind with position 0 is a prefix test: each kind that begins with "award" is counted.
    if (row.id > last_ledger_row_ && row.kind.rfind("award", 0) == 0) {
      ++awards;
      credits += row.amount;
    }
  }
  const size_t records = runtime.data_records();
  // The counts are unsigned, so the comparison keeps the subtraction from wrapping: 120 before and
  // 100 after gives 20, 100 before and 120 after gives 0.
  const size_t cleared = records_ > records ? records_ - records : 0;
  if (awards == 0 && cleared == 0) return "Nothing to do today.\n";
  // The run closes the month before the host's date.
  using namespace std::chrono;
  year_month_day today{floor<days>(runtime.now())};
  // Subtracting from a year_month carries into the year: a run in January 2025 reports December
  // 2024.
  year_month closed = year_month{today.year(), today.month()} - months{1};
  const char* month = text::month_name(static_cast<unsigned>(closed.month()));
  std::string text =
      std::string("Monthly run for ") + month + " " + std::to_string(static_cast<int>(closed.year())) + ".\n";
  text += awards == 0
              ? std::string("Awards paid: none.\n")
              : "Awards paid: " + std::to_string(awards) + ", " + std::to_string(credits) + " credits in all.\n";
  text += "Records cleared: " + std::to_string(cleared) + ".\n";
  return text;
}

int run_play(const PlayOptions& given) {
  base::set_log_enabled(false);
  PlayOptions options = given;
  try {
    // Made absolute before the Runtime exists, since the Runtime works inside the directory and a
    // relative path would then name another place.
    options.data_dir = resolved_data_dir(given.data_dir);
    prepare_data_dir(options.data_dir);
    host::RuntimeOptions runtime_opts = runtime_options(options.data_dir);
    runtime_opts.seed = options.seed;
    host::Runtime runtime(runtime_opts);
    // From before the module's start-up: no award run comes between it and
    // the caller's visit.
    if (!runtime.reserve_module_area())
      return fail("the game is closed for the nightly clean-up; try again in a minute", 1);
    runtime.load_module(module_library_path());
    runtime.ensure_account(options.user_id);
    // One caller on standard input and output, through the same pipeline
    // as every other: the terminal as the command line asks (ANSI and
    // graphics unless turned off), the module at once, the end of input
    // or X in the module ends the visit.
    server::OneLine line(runtime);
    callers::CallerConfig config;
    config.module_only = true;
    config.terminal = {options.ansi.value_or(true), options.graphics.value_or(true),
                       console_takes_utf8(options.utf8, locale_codeset())};
    config.screen_optimiser = server::load_settings(options.data_dir).screen_optimiser && !options.raw_screen;
    // 8760 hours, a whole year, so in practice the idle limit does not end a console visit.
    config.idle_timeout = std::chrono::hours(24 * 365);
    line.run(transports::make_console_transport(line.loop(), options.user_id), std::move(config));
    return 0;
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  }
}

// Exit status 0 means the routine ran now or had already run today; the other outcomes and
// exceptions give 1. A bad date gives 2 and is refused before the data directory is touched.
int run_nightly(const NightlyOptions& given) {
  NightlyOptions options = given;
  std::optional<std::chrono::sys_seconds> date;
  if (options.date) {
    date = parse_host_date(*options.date);
    if (!date) {
      return fail(
          "--date must be a date from 1980-01-01 to 2107-12-31 written YYYY-MM-DD, not \"" + *options.date + "\"", 2);
    }
  }
  try {
    options.data_dir = resolved_data_dir(given.data_dir);
    prepare_data_dir(options.data_dir);
    const server::Settings settings = server::load_settings(options.data_dir);
    host::Runtime runtime(runtime_options(options.data_dir));
    // Set before the module is loaded, so that its start-up, the nightly run and the month named
    // in the summary all go by the same date.
    if (date) runtime.set_clock(*date);
    runtime.load_module(module_library_path());
    // Built after the module's start-up and before the run, so that changes made by the start-up
    // are not reported as the run's work.
    NightlyWatch watch(runtime);
    using Outcome = host::Runtime::NightlyOutcome;
    switch (runtime.nightly_once(NIGHTLY_WAIT)) {
      case Outcome::ran: std::fputs(watch.summary(runtime).c_str(), stdout); return 0;
      case Outcome::done_today:
        std::printf("tarnvale nightly: the nightly routine has run today already; nothing was done\n");
        return 0;
      case Outcome::server_runs_it: {
        char at[8];
        std::snprintf(at, sizeof at, "%02d:%02d", settings.nightly_hour, settings.nightly_minute);
        return fail("a server is running on " + given.data_dir + "; it runs the nightly clean-up itself at " + at +
                        " (nightly_time in tarnvale.toml); nothing was done",
                    1);
      }
      case Outcome::another_run: return fail("the nightly routine is running in another process; nothing was done", 1);
      case Outcome::callers_stay:
        return fail("callers stayed in the game; nothing was done (try again in a few minutes)", 1);
    }
    return 1;
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  }
}
