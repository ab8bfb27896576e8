// commands.h - the subcommands of the tarnvale command that run the host:
// play (the console), nightly, serve and door. Each returns the process's
// exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct PlayOptions {
  std::string data_dir = "var";
  std::string user_id = "Player";
  std::optional<bool> ansi;      // default: ANSI on
  std::optional<bool> graphics;  // default: graphics on
  std::optional<bool> utf8;      // default: as the locale's character set says
  bool raw_screen = false;       // the module's bytes unchanged, no screen optimiser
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
  std::optional<std::string> ssh;     // ADDR:PORT of the SSH host; default ssh_listen (off)
  std::optional<int> lines;           // default 64
  bool raw_screen = false;            // the bytes unchanged, no screen optimiser
  std::optional<std::string> web;     // ADDR:PORT of the web terminal; settings' web_listen otherwise
  std::optional<std::string> rlogin;  // ADDR:PORT of the RLogin game server; settings' rlogin_listen otherwise
};
int run_serve(const ServeOptions& options);

struct DoorOptions {
  std::string drop_file;  // the file, or the node's directory holding it
  std::string data_dir = "var";
  std::optional<int64_t> node;  // the launcher's -N: the caller's node
  std::optional<int> handle;    // the launcher's -H: the caller's telnet socket
  bool utf8 = false;
  bool raw_screen = false;  // the module's bytes unchanged, no screen optimiser
};
int run_door(const DoorOptions& options);

// `tarnvale connect HOST:PORT --tag TAG --secret-file FILE DROPFILE`: a
// door that sends its caller on to an RLogin game server (another
// Tarnvale host) and relays the bytes both ways until either side ends or
// the drop file's time is up.
struct ConnectOptions {
  std::string address;  // HOST:PORT
  std::string tag;      // this BBS's tag on the game server (for the log)
  std::string secret_file;
  std::string drop_file;
  std::string order = "secret-first";  // or "user-first", as the game server's entry says
  std::string terminal = "xtrn=tarnvale";
};
int run_connect(const ConnectOptions& options);
