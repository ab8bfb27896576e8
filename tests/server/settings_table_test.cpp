// settings_table_test.cpp - the one settings table and what comes from it:
// the defaults file names every row with its default and reads back as
// the defaults, each integer row refuses the values just outside its range,
// the server's own defaults agree with it, and README.md lists it as it is.
#include "server/serve.h"
#include "server/settings.h"
#include "testkit/files.h"
#include "testkit/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

class SettingsTable : public ::testing::Test {
 protected:
  void write(const std::string& text) { std::ofstream(dir_ / server::SETTINGS_FILE_NAME) << text; }
  tv::TempDir temp_{"tarnvale-settings-table"};
  const fs::path dir_ = temp_.path();
};

TEST_F(SettingsTable, TheDefaultsFileWritesEveryRowsDefault) {
  const std::string text = server::default_settings_text();
  for (const server::SettingRow& row : server::SETTINGS_TABLE) {
    const std::string line = "\n" + std::string(row.name) + " = " + server::default_value_text(row) + "\n";
    EXPECT_NE(text.find(line), std::string::npos) << row.name << "\n" << text;
  }
  // Written and read back: the same values as the defaults of Settings.
  server::Settings read = server::load_settings(dir_);
  server::Settings defaults;
  EXPECT_EQ(read.listen, defaults.listen);
  EXPECT_EQ(read.lines, defaults.lines);
  EXPECT_EQ(read.nightly_hour, defaults.nightly_hour);
  EXPECT_EQ(read.nightly_minute, defaults.nightly_minute);
  EXPECT_EQ(read.web_listen, defaults.web_listen);
  EXPECT_EQ(read.screen_optimiser, defaults.screen_optimiser);
  EXPECT_EQ(read.page_burst, defaults.page_burst);
}

TEST_F(SettingsTable, EveryIntegerRowTakesItsBoundsAndNothingBeyond) {
  for (const server::SettingRow& row : server::SETTINGS_TABLE) {
    if (row.type != server::SettingType::integer) continue;
    for (int64_t value : {row.min, row.max}) {
      write(std::string(row.name) + " = " + std::to_string(value) + "\n");
      EXPECT_NO_THROW(server::load_settings(dir_)) << row.name << " = " << value;
    }
    for (int64_t value : {row.min - 1, row.max + 1}) {
      write(std::string(row.name) + " = " + std::to_string(value) + "\n");
      try {
        server::load_settings(dir_);
        ADD_FAILURE() << row.name << " = " << value << ": no error";
      } catch (const server::SettingsError& e) {
        EXPECT_NE(std::string(e.what()).find(std::string(row.name) + " must be a whole number from " +
                                             std::to_string(row.min) + " to " + std::to_string(row.max)),
                  std::string::npos)
            << e.what();
      }
    }
  }
}

TEST(SettingsDefaults, TheServerStartsFromTheTablesDefaults) {
  const server::ServeConfig config;
  const server::ServeConfig from_settings = server::make_serve_config(server::Settings(), nullptr, nullptr);
  EXPECT_EQ(config.lines, from_settings.lines);
  EXPECT_EQ(config.starting_credits, from_settings.starting_credits);
  EXPECT_EQ(config.idle_timeout, from_settings.idle_timeout);
  EXPECT_EQ(config.login_deadline, from_settings.login_deadline);
  EXPECT_EQ(config.idle_warning, from_settings.idle_warning);
  EXPECT_EQ(config.gate.connections_per_address, from_settings.gate.connections_per_address);
  EXPECT_EQ(config.gate.signups_per_hour, from_settings.gate.signups_per_hour);
  EXPECT_EQ(config.page_limits.per_minute, from_settings.page_limits.per_minute);
  EXPECT_EQ(config.page_limits.burst, from_settings.page_limits.burst);
  EXPECT_EQ(config.nightly_hour, from_settings.nightly_hour);
  EXPECT_EQ(config.screen_optimiser, from_settings.screen_optimiser);
  EXPECT_EQ(config.lines, server::setting_default("lines"));
  // What each caller is given follows the server's configuration.
  const callers::CallerConfig caller = server::caller_config_of(from_settings);
  EXPECT_EQ(caller.idle_timeout, from_settings.idle_timeout);
  EXPECT_EQ(caller.starting_credits, from_settings.starting_credits);
  EXPECT_EQ(caller.page_limits.burst, from_settings.page_limits.burst);
}

// README.md's list of tarnvale.toml is the table's, line for line, each
// indented as a code block in the list item.
TEST(SettingsReadme, TheReadmeListsTheTable) {
  const std::string readme = tv::read_file(fs::path(TARNVALE_MESSAGES_DIR).parent_path() / "README.md");
  std::string expected;
  const std::string table = server::settings_summary_text();
  for (size_t at = 0, end; (end = table.find('\n', at)) != std::string::npos; at = end + 1)
    expected += "      " + table.substr(at, end - at + 1);
  EXPECT_NE(readme.find("\n\n" + expected + "\n"), std::string::npos) << "README.md should list:\n" << expected;
}

}  // namespace
