// commands.h - the subcommands of the tarnvale command. Each returns the
// process's exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

struct PlayOptions {
  std::string data_dir = "var";
  std::string user_id = "Player";
  std::optional<bool> ansi;      // default: ANSI on
  std::optional<bool> graphics;  // default: graphics on
  std::optional<uint32_t> seed;
};
int run_play(const PlayOptions& options);

struct NightlyOptions {
  std::string data_dir = "var";
  std::optional<std::string> date;  // YYYY-MM-DD
};
int run_nightly(const NightlyOptions& options);

struct ServeOptions {
  std::string data_dir = "var";
  std::optional<std::string> listen;  // ADDR:PORT, default 127.0.0.1:2323
  std::optional<int> lines;           // default 64
};
int run_serve(const ServeOptions& options);

struct DoorOptions {
  std::string drop_file;
  std::string data_dir = "var";
  bool utf8 = false;
};
int run_door(const DoorOptions& options);

// Sysop commands: tarnvale account / audit / mail. args are the words after
// the subcommand name.
int run_account_add(const std::string& data_dir, const std::string& user_id, bool is_operator,
                    std::optional<int64_t> credits);
int run_account_list(const std::string& data_dir);
int run_account_credit(const std::string& data_dir, const std::string& user_id, int64_t amount);
int run_account_key(const std::string& data_dir, const std::string& user_id, const std::string& key);
int run_account_delete(const std::string& data_dir, const std::string& user_id);
int run_audit(const std::string& data_dir, std::optional<size_t> tail);
int run_mail(const std::string& data_dir, const std::string& user_id);
