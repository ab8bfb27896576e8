// web_settings_test.cpp - the web port's keys of tarnvale.toml: their
// defaults (no web port), values read back, and bad values named; the
// metrics on an address of their own, and then not on the web port.
#include "server/serve.h"
#include "server/settings.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

// Checks how web and metrics settings travel from a file on disk into the Settings fields and, for
// the metrics and sysop keys, on into the ServeConfig. Each test gets its own temporary directory,
// so the tests share no file. A test either loads from the still empty directory to see the
// defaults or calls write first. Since write replaces the whole file, a later load sees only the
// keys of the latest write, with defaults for the rest.
class WebSettings : public ::testing::Test {
 protected:
  WebSettings() {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "tarnvale-web-settings-XXXXXX").string();
    dir_ = mkdtemp(pattern.data());
  }
  ~WebSettings() override { fs::remove_all(dir_); }
  // The stream is a temporary that is closed at the end of the statement, so the text is on disk
  // before the next load_settings call.
  void write(const std::string& text) { std::ofstream(dir_ / server::SETTINGS_FILE_NAME) << text; }
  fs::path dir_;
};

TEST_F(WebSettings, OffByDefaultAndWrittenIntoTheDefaultFile) {
  server::Settings s = server::load_settings(dir_);
  EXPECT_EQ(s.web_listen, "");
  EXPECT_TRUE(s.web_origins.empty());
  EXPECT_FALSE(s.web_trust_forwarded);
  // Nothing was written by the test itself, so a file found here was created by load_settings.
  std::ifstream in(dir_ / server::SETTINGS_FILE_NAME);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  for (const char* key : {"web_listen", "web_origins", "web_trust_forwarded"})
    EXPECT_NE(text.find(key), std::string::npos) << key;
}

TEST_F(WebSettings, ValuesAreRead) {
  write(
      "web_listen = \"[::1]:8080\"\nweb_origins = [\"https://bbs.example.org\", \"http://10.0.0.5:8080\"]\n"
      "web_trust_forwarded = true\n");
  server::Settings s = server::load_settings(dir_);
  EXPECT_EQ(s.web_listen, "[::1]:8080");
  EXPECT_EQ(s.web_origins, (std::vector<std::string>{"https://bbs.example.org", "http://10.0.0.5:8080"}));
  EXPECT_TRUE(s.web_trust_forwarded);
}

TEST_F(WebSettings, TheSysopViewIsOffAndTheMetricsGoWhereTheyAreTold) {
  server::Settings s = server::load_settings(dir_);
  EXPECT_FALSE(s.web_sysop);
  EXPECT_EQ(s.metrics_listen, "");
  server::ServeConfig config = server::make_serve_config(s, nullptr, nullptr);
  EXPECT_FALSE(config.web_sysop);
  EXPECT_FALSE(config.metrics);
  EXPECT_FALSE(config.metrics_listen);

  // Only the loaded struct is changed here; metrics_listen stays empty, which is the case where
  // the metrics go on the web port.
  s.metrics = true;
  s.web_sysop = true;
  config = server::make_serve_config(s, nullptr, nullptr);
  EXPECT_TRUE(config.metrics) << "on the web port";
  EXPECT_TRUE(config.web_sysop);

  write("metrics = true\nmetrics_listen = \"127.0.0.1:9180\"\n");
  config = server::make_serve_config(server::load_settings(dir_), nullptr, nullptr);
  EXPECT_FALSE(config.metrics) << "also on the web port";
  // Fatal, unlike the other checks, because the next lines dereference the value.
  ASSERT_TRUE(config.metrics_listen);
  EXPECT_EQ(config.metrics_listen->host, "127.0.0.1");
  EXPECT_EQ(config.metrics_listen->port, 9180);
}

TEST_F(WebSettings, ABadValueIsAnErrorNamingTheKey) {
  // The cases mix values of the wrong TOML type (8080 without quotes) with strings of the wrong
  // form (an origin without a scheme or with a path).
  for (const char* text :
       {"web_listen = \"8080\"", "web_listen = 8080", "web_origins = \"https://a.example\"",
        "web_origins = [\"bbs.example.org\"]", "web_origins = [\"https://a.example/path\"]", "web_origins = [1]",
        "web_trust_forwarded = \"yes\"", "metrics_listen = \"9180\"", "web_sysop = 1"}) {
    write(text);
    try {
      server::load_settings(dir_);
      // Reached only if nothing was thrown; the failure is not fatal, so the remaining texts are
      // still tried.
      ADD_FAILURE() << text << ": no error";
    } catch (const server::SettingsError& e) {
      std::string key = std::string(text).substr(0, std::string(text).find(' '));
      EXPECT_NE(std::string(e.what()).find(key), std::string::npos) << text << ": " << e.what();
    }
  }
}

}  // namespace
