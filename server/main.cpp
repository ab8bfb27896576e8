// main.cpp - the tarnvale command: parses the command line and runs one
// subcommand (play, nightly, serve, door, account, audit, mail).
#include "server/commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

// Builds the tree of subcommands, binds their options to local variables, and leaves the work to
// callbacks that run inside app.parse. The chosen callback calls one run_ function and puts its
// result in status, which becomes the exit code. Callbacks and options hold references to these
// locals, so each must stay alive until parse returns. Where a command must tell "not given" from
// a value, the option is parsed into a plain local and copied over only if it was on the command
// line.
int main(int argc, char** argv) {
  CLI::App app{"Tarnvale: a patience game for a multi-line BBS host"};
  // Exactly one subcommand must be named; the later sharing of data_dir and user_id between
  // commands relies on this.
  app.require_subcommand(1);
  int status = 0;

  PlayOptions play;
  auto* play_cmd = app.add_subcommand("play", "play one caller on standard input and output");
  // capture_default_str puts the value the field holds at this moment into the help text, so a
  // default must be set before the option is added.
  play_cmd->add_option("--data-dir", play.data_dir, "data directory")->capture_default_str();
  play_cmd->add_option("--user", play.user_id, "user-id to log in (created when new)")->capture_default_str();
  bool ansi = false, no_ansi = false, graphics = false, no_graphics = false;
  play_cmd->add_flag("--ansi", ansi, "ANSI terminal");
  play_cmd->add_flag("--no-ansi", no_ansi, "plain terminal");
  play_cmd->add_flag("--graphics", graphics, "code page 437 graphics");
  play_cmd->add_flag("--no-graphics", no_graphics, "plain characters only");
  bool utf8 = false, cp437 = false;
  play_cmd->add_flag("--utf8", utf8, "the terminal takes UTF-8 (default: as the locale says)");
  play_cmd->add_flag("--cp437", cp437, "the terminal takes code page 437");
  play_cmd->add_flag("--raw-screen", play.raw_screen, "send the module's bytes unchanged (no screen optimiser)");
  uint32_t seed = 0;
  auto* seed_opt = play_cmd->add_option("--seed", seed, "fixed seed for the deals");
  // Runs once the options of play are parsed, so the order of the flags on the command line makes
  // no difference.
  play_cmd->callback([&] {
    // With neither flag play.ansi keeps its initial state. With both, the plain one wins: true &&
    // !true is false. The graphics pair works the same way.
    if (ansi || no_ansi) play.ansi = ansi && !no_ansi;
    if (graphics || no_graphics) play.graphics = graphics && !no_graphics;
    // With both flags code page 437 wins; with neither, play.utf8 is left alone and the locale
    // decides.
    if (utf8 || cp437) play.utf8 = utf8 && !cp437;
    // The option tests true when it was given, so --seed 0 is a fixed seed and not the same as no
    // seed.
    if (*seed_opt) play.seed = seed;
    status = run_play(play);
  });

  NightlyOptions nightly;
  auto* nightly_cmd = app.add_subcommand("nightly", "run the module's nightly routine once");
  nightly_cmd->add_option("--data-dir", nightly.data_dir, "data directory")->capture_default_str();
  std::string date;
  auto* date_opt = nightly_cmd->add_option("--date", date, "the host's date, YYYY-MM-DD");
  nightly_cmd->callback([&] {
    if (*date_opt) nightly.date = date;
    status = run_nightly(nightly);
  });

  ServeOptions serve;
  auto* serve_cmd = app.add_subcommand("serve", "run the multi-line telnet host");
  serve_cmd->add_option("--data-dir", serve.data_dir, "data directory")->capture_default_str();
  std::string listen;
  // This 0 is not a line count in use: without --lines, serve.lines stays unset and run_serve
  // takes the number from the settings.
  int lines = 0;
  auto* listen_opt = serve_cmd->add_option("--listen", listen, "ADDR:PORT (default 127.0.0.1:2323)");
  auto* lines_opt = serve_cmd->add_option("--lines", lines, "number of lines (default 64)");
  std::string ssh;
  auto* ssh_opt = serve_cmd->add_option("--ssh", ssh, "ADDR:PORT of the SSH host (default: ssh_listen; off when unset)");
  serve_cmd->add_flag("--raw-screen", serve.raw_screen, "send the bytes unchanged (no screen optimiser)");
  std::string web;
  auto* web_opt = serve_cmd->add_option("--web", web, "ADDR:PORT of the web terminal (default: web_listen)");
  serve_cmd->callback([&] {
    // A flag that was given overrides the data directory's setting in run_serve; one left out must
    // stay unset, or the setting would be ignored.
    if (*listen_opt) serve.listen = listen;
    if (*ssh_opt) serve.ssh = ssh;
    if (*web_opt) serve.web = web;
    if (*lines_opt) serve.lines = lines;
    status = run_serve(serve);
  });

  DoorOptions door;
  auto* door_cmd = app.add_subcommand("door", "play one caller handed over by a BBS host");
  door_cmd->add_option("DROPFILE", door.drop_file, "DOOR32.SYS or DOOR.SYS")->required();
  door_cmd->add_option("--data-dir", door.data_dir, "data directory")->capture_default_str();
  door_cmd->add_flag("--utf8", door.utf8, "send UTF-8 instead of code page 437");
  door_cmd->add_flag("--raw-screen", door.raw_screen, "send the module's bytes unchanged (no screen optimiser)");
  door_cmd->callback([&] { status = run_door(door); });

  // Shared by account, audit and mail, as user_id is by the account actions and mail. One run
  // executes one of them, so the values cannot mix.
  std::string data_dir = "var";
  auto* account_cmd = app.add_subcommand("account", "manage accounts");
  account_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  // An action is required as well: "account" alone is a parse error.
  account_cmd->require_subcommand(1);
  account_cmd->fallthrough();  // --data-dir may follow the action too
  std::string user_id, key;
  bool is_operator = false;
  int64_t credits = 0, amount = 0;
  auto* add_cmd = account_cmd->add_subcommand("add", "add an account (password from the terminal or standard input)");
  add_cmd->add_option("ID", user_id)->required();
  add_cmd->add_flag("--operator", is_operator, "system operator");
  auto* credits_opt = add_cmd->add_option("--credits", credits, "starting credits");
  add_cmd->callback([&] {
    // --credits 0 passes a real 0, while leaving it out passes nullopt, so the two cases stay
    // apart.
    status = run_account_add(data_dir, user_id, is_operator,
                             *credits_opt ? std::optional<int64_t>(credits) : std::nullopt);
  });
  account_cmd->add_subcommand("list", "list the accounts")->callback([&] { status = run_account_list(data_dir); });
  auto* credit_cmd = account_cmd->add_subcommand("credit", "add credits (negative: take)");
  credit_cmd->add_option("ID", user_id)->required();
  credit_cmd->add_option("N", amount)->required()->allow_extra_args(false);
  credit_cmd->callback([&] { status = run_account_credit(data_dir, user_id, amount); });
  auto* key_cmd = account_cmd->add_subcommand("key", "give an account a key");
  key_cmd->add_option("ID", user_id)->required();
  key_cmd->add_option("KEY", key)->required();
  key_cmd->callback([&] { status = run_account_key(data_dir, user_id, key); });
  auto* delete_cmd = account_cmd->add_subcommand("delete", "delete an account and its game");
  delete_cmd->add_option("ID", user_id)->required();
  delete_cmd->callback([&] { status = run_account_delete(data_dir, user_id); });

  auto* audit_cmd = app.add_subcommand("audit", "show the audit trail");
  audit_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  size_t tail = 0;
  auto* tail_opt = audit_cmd->add_option("--tail", tail, "only the last N entries");
  audit_cmd->callback([&] {
    // As with --credits, --tail 0 is passed on as 0 and only a missing --tail becomes nullopt.
    status = run_audit(data_dir, *tail_opt ? std::optional<size_t>(tail) : std::nullopt);
  });

  auto* mail_cmd = app.add_subcommand("mail", "show an account's mail");
  mail_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  mail_cmd->add_option("ID", user_id)->required();
  mail_cmd->callback([&] { status = run_mail(data_dir, user_id); });

  try {
    // The chosen command runs to its end within this call, so exceptions from its run_ function
    // surface here too.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Must come before the std::exception handler, which would catch ParseError as well. --help
    // also arrives this way: exit prints the help and returns 0, or prints the error and returns
    // its non-zero code.
    return app.exit(e);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarnvale: %s\n", e.what());
    return 1;
  }
  return status;
}
