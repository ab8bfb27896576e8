// main.cpp - the tarnvale command: parses the command line and runs one
// subcommand (play, nightly, serve, door and the sysop's commands).
#include "app/version.h"
#include "server/commands.h"
#include "sysop/commands.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <exception>

namespace {

// The last subcommand given, and " account credit" of those given, for
// the usage hint.
const CLI::App* last_command(const CLI::App& app, std::string& path) {
  // Starts at the program itself and goes one level down for each subcommand the parser recorded.
  // For "tarnvale account credit bob" it visits account, then credit, and path ends as " account
  // credit".
  const CLI::App* at = &app;
  for (;;) {
    // Called without a filter, get_subcommands gives the subcommands met on this command line, not
    // the ones declared, so the result has meaning only once parse has run or thrown.
    std::vector<CLI::App*> given = at->get_subcommands();
    // When no subcommand was given at all, this returns the program itself and leaves path as it
    // came.
    if (given.empty()) return at;
    at = given.front();
    // The space goes in front of the name so that the caller can put path directly after
    // "tarnvale".
    path += " " + at->get_name();
  }
}

// One line for a command line that cannot be used.
std::string usage_error(const CLI::App& app, const CLI::ParseError& e) {
  std::string path;
  // Fills path for the hint at the end and gives the command whose missing action is tested below.
  const CLI::App* command = last_command(app, path);
  std::string message = e.what();
  // CLI11 says "Could not convert: --lines = abc".
  const std::string convert = "Could not convert: ";
  // The search from position 0 is a prefix test. "Could not convert: --lines = abc" becomes:
  // --lines must be a number, not "abc".
  if (message.rfind(convert, 0) == 0 && message.find(" = ") != std::string::npos) {
    // The first " = " ends the option's name, so a value that holds " = " itself is still quoted
    // whole.
    size_t equals = message.find(" = ");
    // The prefix is 19 characters long. In the example " = " stands at 26, so the name is the 7
    // characters from 19 and the value starts at 29.
    message = message.substr(convert.size(), equals - convert.size()) + " must be a number, not \"" +
              message.substr(equals + 3) + "\"";
  }
  // True for the program, account, ssh-key and peer when the line stops before naming one of their
  // actions. The parser's own text is then replaced by one that says what is missing or unknown.
  if (command->get_require_subcommand_min() > 0 && command->get_subcommands().empty()) {
    std::vector<std::string> rest = command->remaining();
    if (rest.empty()) rest = app.remaining();  // a word falls through to the top
    // "tarnvale account" gives "a command is missing", while "tarnvale account frob" names "frob"
    // as the command that does not exist.
    message = rest.empty() ? "a command is missing" : "there is no command \"" + rest.front() + "\"";
  }
  // Keeps the report to a single line even when the parser's message spans several.
  for (char& c : message)
    if (c == '\n') c = ' ';
  return "tarnvale: " + message + " (see tarnvale" + path + " --help)";
}

}  // namespace

// Options are bound to locals of this function: parse writes the values into them, then runs the
// chosen command's callback, which leaves its result in status. The callbacks capture by
// reference, so whatever they use must stay alive until parse returns; moving a declaration into
// an inner block would leave a dangling reference.
int main(int argc, char** argv) {
  CLI::App app{"Tarnvale: a patience game for a multi-line BBS host"};
  // Exactly one command per run. A bare "tarnvale" is therefore a parse error and ends with status
  // 2.
  app.require_subcommand(1);
  // The version and commit are joined to the text as adjacent string literals, so both macros must
  // expand to string literals.
  app.set_version_flag("--version", "tarnvale " TARNVALE_VERSION " (commit " TARNVALE_COMMIT ")",
                       "the version and the commit it was built from");
  int status = 0;

  PlayOptions play;
  auto* play_cmd = app.add_subcommand("play", "play one caller on standard input and output");
  // capture_default_str copies the value the field holds at this moment into the help text, so the
  // default shown is the one PlayOptions starts with.
  play_cmd->add_option("--data-dir", play.data_dir, "data directory")->capture_default_str();
  play_cmd->add_option("--user", play.user_id, "user-id to log in (created when new)")->capture_default_str();
  // Each setting has a pair of flags, so that giving neither can be told from switching it off.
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
  // The returned option is kept because the callback must know whether --seed was given; the value
  // alone cannot tell, as 0 is also a seed a caller may ask for.
  auto* seed_opt = play_cmd->add_option("--seed", seed, "fixed seed for the deals");
  play_cmd->callback([&] {
    // With neither flag the field keeps its initial state. With both, "--ansi --no-ansi" works out
    // as true && !true, so the negative flag wins.
    if (ansi || no_ansi) play.ansi = ansi && !no_ansi;
    if (graphics || no_graphics) play.graphics = graphics && !no_graphics;
    // The same rule for the character set: if both are given, --cp437 wins.
    if (utf8 || cp437) play.utf8 = utf8 && !cp437;
    // An option converts to true when it appeared on the command line, so "--seed 0" sets the seed
    // to 0 and no --seed leaves it unset.
    if (*seed_opt) play.seed = seed;
    status = run_play(play);
  });

  NightlyOptions nightly;
  auto* nightly_cmd = app.add_subcommand("nightly", "run the module's nightly routine once");
  nightly_cmd->add_option("--data-dir", nightly.data_dir, "data directory")->capture_default_str();
  std::string date;
  auto* date_opt = nightly_cmd->add_option("--date", date, "the host's date, YYYY-MM-DD");
  nightly_cmd->callback([&] {
    // The text is handed on as typed; its form is not checked here.
    if (*date_opt) nightly.date = date;
    status = run_nightly(nightly);
  });

  ServeOptions serve;
  auto* serve_cmd = app.add_subcommand("serve", "run the multi-line telnet host");
  serve_cmd->add_option("--data-dir", serve.data_dir, "data directory")->capture_default_str();
  std::string listen;
  // This 0 is only a place for the parser to write to. It reaches serve only if the user typed it.
  int lines = 0;
  auto* listen_opt = serve_cmd->add_option("--listen", listen, "ADDR:PORT (default 127.0.0.1:2323)");
  auto* lines_opt = serve_cmd->add_option("--lines", lines, "number of lines (default 64)");
  std::string ssh;
  auto* ssh_opt =
      serve_cmd->add_option("--ssh", ssh, "ADDR:PORT of the SSH host (default: ssh_listen; off when unset)");
  serve_cmd->add_flag("--raw-screen", serve.raw_screen, "send the bytes unchanged (no screen optimiser)");
  std::string web;
  auto* web_opt = serve_cmd->add_option("--web", web, "ADDR:PORT of the web terminal (default: web_listen)");
  std::string rlogin;
  auto* rlogin_opt = serve_cmd->add_option(
      "--rlogin", rlogin, "ADDR:PORT of the RLogin game server for peer BBSes (default: rlogin_listen)");
  serve_cmd->callback([&] {
    if (*rlogin_opt) serve.rlogin = rlogin;
    if (*listen_opt) serve.listen = listen;
    if (*ssh_opt) serve.ssh = ssh;
    if (*web_opt) serve.web = web;
    if (*lines_opt) serve.lines = lines;
    status = run_serve(serve);
  });

  DoorOptions door;
  auto* door_cmd = app.add_subcommand("door", "play one caller handed over by a BBS host");
  door_cmd->add_option("DROPFILE", door.drop_file, "DOOR32.SYS, DOOR.SYS or DORINFOn.DEF, or the node's directory")
      ->required();
  door_cmd->add_option("--data-dir", door.data_dir, "data directory")->capture_default_str();
  // As BBS launchers pass them: the node, and the caller's socket when the
  // drop file does not name it.
  int64_t node = 0;
  int handle = 0;
  // A negative node fails the check during parsing, so the callback does not run and the program
  // ends with status 2.
  auto* node_opt = door_cmd->add_option("-N,--node", node, "the caller's node")->check(CLI::NonNegativeNumber);
  auto* handle_opt = door_cmd->add_option("-H,--handle", handle, "the caller's telnet socket, inherited")
                         ->check(CLI::NonNegativeNumber);
  door_cmd->add_flag("--utf8", door.utf8, "send UTF-8 instead of code page 437");
  door_cmd->add_flag("--raw-screen", door.raw_screen, "send the module's bytes unchanged (no screen optimiser)");
  door_cmd->callback([&] {
    if (*node_opt) door.node = node;
    // Descriptor 0 is a valid handle, so the test is whether the option was given and not whether
    // the number is nonzero.
    if (*handle_opt) door.handle = handle;
    status = run_door(door);
  });

  ConnectOptions connect;
  auto* connect_cmd =
      app.add_subcommand("connect", "as a door: send the caller on to an RLogin game server and relay the call");
  // Positional arguments are filled in the order they are declared: the server's address first,
  // the drop file second. Swapping the two declarations would change the command line.
  connect_cmd->add_option("HOST:PORT", connect.address, "the game server's RLogin address")->required();
  connect_cmd->add_option("DROPFILE", connect.drop_file, "DOOR32.SYS or DOOR.SYS")->required();
  connect_cmd->add_option("--tag", connect.tag, "this BBS's tag on the game server")->required();
  connect_cmd->add_option("--secret-file", connect.secret_file, "file holding this BBS's secret (mode 600)")
      ->required();
  // Any word is accepted at this point; run_connect receives it unchecked.
  connect_cmd->add_option("--order", connect.order, "secret-first (default) or user-first");
  connect_cmd->add_option("--terminal", connect.terminal, "terminal type sent (default xtrn=tarnvale)");
  connect_cmd->callback([&] { status = run_connect(connect); });

  // The sysop's commands. Numbers are taken as text and checked by the
  // command, so that a bad one gets a message naming it.
  std::string data_dir = "var";
  // This command and those below share one data_dir, except restore. Its initial "var" holds
  // unless --data-dir is given.
  auto* account_cmd = app.add_subcommand("account", "manage accounts");
  account_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  account_cmd->require_subcommand(1);
  // Must be set before the actions are added, because a subcommand copies this setting from its
  // parent when it is created. It is the action's own copy that passes an option it does not know
  // up to account.
  account_cmd->fallthrough();  // --data-dir may follow the action too
  // Several commands bind the same strings: amount takes the N of credit and the NUMBER of ssh-key
  // remove, and line takes a KEYLINE or the LINE of disconnect. This works because one action runs
  // per process, so no two commands fill the same string.
  std::string user_id, key, amount, yes_no, credits, tail, text, line;
  bool is_operator = false;
  auto* add_cmd = account_cmd->add_subcommand("add", "add an account (password from the terminal or standard input)");
  add_cmd->add_option("ID", user_id)->required();
  add_cmd->add_flag("--operator", is_operator, "system operator");
  auto* credits_opt = add_cmd->add_option("--credits", credits, "starting credits");
  add_cmd->callback([&] {
    // Without --credits the command gets nullopt, which differs from "--credits 0", passed as the
    // text "0".
    status = run_account_add(data_dir, user_id, is_operator,
                             *credits_opt ? std::optional<std::string>(credits) : std::nullopt);
  });
  account_cmd->add_subcommand("list", "list the accounts")->callback([&] { status = run_account_list(data_dir); });
  auto* credit_cmd = account_cmd->add_subcommand("credit", "add credits (negative: take)");
  credit_cmd->add_option("ID", user_id)->required();
  credit_cmd->add_option("N", amount)->required();
  credit_cmd->callback([&] { status = run_account_credit(data_dir, user_id, amount); });
  auto* key_cmd = account_cmd->add_subcommand("key", "give an account a key");
  key_cmd->add_option("ID", user_id)->required();
  key_cmd->add_option("KEY", key)->required();
  key_cmd->callback([&] { status = run_account_key(data_dir, user_id, key); });
  auto* unkey_cmd = account_cmd->add_subcommand("unkey", "take a key from an account");
  unkey_cmd->add_option("ID", user_id)->required();
  unkey_cmd->add_option("KEY", key)->required();
  unkey_cmd->callback([&] { status = run_account_unkey(data_dir, user_id, key); });
  auto* ssh_key_cmd = account_cmd->add_subcommand("ssh-key", "an account's SSH public keys");
  // A third level with a required action of its own: "account ssh-key" alone is refused, and the
  // hint then reads "see tarnvale account ssh-key --help".
  ssh_key_cmd->require_subcommand(1);
  ssh_key_cmd->fallthrough();
  auto* ssh_add_cmd = ssh_key_cmd->add_subcommand("add", "register a public key (KEYLINE - : from standard input)");
  ssh_add_cmd->add_option("ID", user_id)->required();
  ssh_add_cmd->add_option("KEYLINE", line)->required();
  ssh_add_cmd->callback([&] { status = run_account_ssh_key_add(data_dir, user_id, line); });
  auto* ssh_list_cmd = ssh_key_cmd->add_subcommand("list", "list the public keys, numbered");
  ssh_list_cmd->add_option("ID", user_id)->required();
  ssh_list_cmd->callback([&] { status = run_account_ssh_key_list(data_dir, user_id); });
  auto* ssh_remove_cmd = ssh_key_cmd->add_subcommand("remove", "remove a public key by its number");
  ssh_remove_cmd->add_option("ID", user_id)->required();
  ssh_remove_cmd->add_option("NUMBER", amount)->required();
  ssh_remove_cmd->callback([&] { status = run_account_ssh_key_remove(data_dir, user_id, amount); });
  auto* operator_cmd = account_cmd->add_subcommand("operator", "make an account an operator (yes) or not (no)");
  operator_cmd->add_option("ID", user_id)->required();
  // The name "yes|no" is just the label shown in the help. The parser does not restrict the word,
  // which goes to run_account_operator as typed.
  operator_cmd->add_option("yes|no", yes_no)->required();
  operator_cmd->callback([&] { status = run_account_operator(data_dir, user_id, yes_no); });
  auto* password_cmd =
      account_cmd->add_subcommand("password", "set a new password (from the terminal or standard input)");
  // The ID is the only argument; a password given here would show in the process list and the
  // shell's history.
  password_cmd->add_option("ID", user_id)->required();
  password_cmd->callback([&] { status = run_account_password(data_dir, user_id); });
  auto* delete_cmd = account_cmd->add_subcommand("delete", "delete an account and its game");
  delete_cmd->add_option("ID", user_id)->required();
  delete_cmd->callback([&] { status = run_account_delete(data_dir, user_id); });

  auto* peer_cmd = app.add_subcommand("peer", "manage the BBSes that send their callers by RLogin");
  peer_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  peer_cmd->require_subcommand(1);
  // As for account, this comes before the actions are added so that they inherit it and --data-dir
  // may follow them.
  peer_cmd->fallthrough();
  // The options write straight into the fields of this struct, so the callback has nothing to copy
  // and passes it whole.
  PeerAddOptions peer_add;
  auto* peer_add_cmd =
      peer_cmd->add_subcommand("add", "register a peer BBS (its secret from the terminal or standard input)");
  peer_add_cmd->add_option("TAG", peer_add.tag, "1 to 8 letters and digits: its players are Name@TAG")->required();
  peer_add_cmd->add_option("--name", peer_add.name, "the BBS's full name")->required();
  peer_add_cmd->add_option("--address", peer_add.addresses, "an address or network it calls from (repeatable)");
  peer_add_cmd->add_option("--max-calls", peer_add.max_calls, "its calls at once (default: the lines)");
  peer_add_cmd->add_option("--order", peer_add.order, "secret-first (default) or user-first");
  peer_add_cmd->add_option("--credits", peer_add.credits,
                           "start: players start with starting_credits (default); sysop: with 0");
  peer_add_cmd->callback([&] { status = run_peer_add(data_dir, peer_add); });
  peer_cmd->add_subcommand("list", "list the peers")->callback([&] { status = run_peer_list(data_dir); });
  std::string tag;
  bool with_players = false;
  auto* peer_remove_cmd = peer_cmd->add_subcommand("remove", "remove a peer");
  peer_remove_cmd->add_option("TAG", tag)->required();
  // Stays false unless the flag is given, so deleting the players has to be asked for.
  peer_remove_cmd->add_flag("--with-players", with_players, "delete its players and their games too");
  peer_remove_cmd->callback([&] { status = run_peer_remove(data_dir, tag, with_players); });
  auto* peer_secret_cmd = peer_cmd->add_subcommand("secret", "set a peer's new secret");
  peer_secret_cmd->add_option("TAG", tag)->required();
  peer_secret_cmd->callback([&] { status = run_peer_secret(data_dir, tag); });

  auto* audit_cmd = app.add_subcommand("audit", "show the audit trail");
  audit_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  auto* tail_opt = audit_cmd->add_option("--tail", tail, "only the last N entries");
  audit_cmd->callback(
      [&] { status = run_audit(data_dir, *tail_opt ? std::optional<std::string>(tail) : std::nullopt); });

  auto* ledger_cmd = app.add_subcommand("ledger", "show the credits ledger (of one account)");
  ledger_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  // Not required, unlike the ID of the other commands: without it the ledger is not narrowed to
  // one account.
  auto* ledger_id_opt = ledger_cmd->add_option("ID", user_id, "only this account's rows");
  auto* ledger_tail_opt = ledger_cmd->add_option("--tail", tail, "only the last N rows");
  ledger_cmd->callback([&] {
    // "ledger bob --tail 5" passes "bob" and "5"; plain "ledger" passes nullopt twice. An absent
    // argument is thus kept apart from an empty one.
    status = run_ledger(data_dir, *ledger_id_opt ? std::optional<std::string>(user_id) : std::nullopt,
                        *ledger_tail_opt ? std::optional<std::string>(tail) : std::nullopt);
  });

  auto* mail_cmd = app.add_subcommand("mail", "show an account's mail");
  mail_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  mail_cmd->add_option("ID", user_id)->required();
  mail_cmd->callback([&] { status = run_mail(data_dir, user_id); });

  auto* who_cmd = app.add_subcommand("who", "show who is on line at the running server");
  who_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  who_cmd->callback([&] { status = run_who(data_dir); });
  auto* broadcast_cmd = app.add_subcommand("broadcast", "send a notice to every caller on line");
  broadcast_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  // Takes one argument, so a notice with spaces must be quoted; a second bare word is left over
  // and makes the command line invalid.
  broadcast_cmd->add_option("TEXT", text)->required();
  broadcast_cmd->callback([&] { status = run_broadcast(data_dir, text); });
  auto* disconnect_cmd = app.add_subcommand("disconnect", "end the call on a line");
  disconnect_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  disconnect_cmd->add_option("LINE", line)->required();
  disconnect_cmd->callback([&] { status = run_disconnect(data_dir, line); });
  auto* shutdown_cmd = app.add_subcommand("shutdown", "stop the running server, the callers warned");
  shutdown_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  // The default is text, like what the user would type, so the callback can pass minutes on
  // without asking whether it was given.
  std::string minutes = "0";
  shutdown_cmd->add_option("MINUTES", minutes, "minutes from now (default 0: now)");
  shutdown_cmd->callback([&] { status = run_shutdown(data_dir, minutes); });

  auto* backup_cmd = app.add_subcommand("backup", "copy the data directory's state into DIR, also while serving");
  std::string backup_dir;
  backup_cmd->add_option("--data-dir", data_dir, "data directory")->capture_default_str();
  backup_cmd->add_option("DIR", backup_dir, "a new directory for the backup")->required();
  backup_cmd->callback([&] { status = run_backup(data_dir, backup_dir); });
  auto* restore_cmd = app.add_subcommand("restore", "make a new data directory from a backup");
  std::string restore_to;
  // The same string is the destination for backup and the source for restore.
  restore_cmd->add_option("DIR", backup_dir, "the backup's directory")->required();
  // Bound to its own variable and required, so a restore does not fall back to "var" as the other
  // commands do.
  restore_cmd->add_option("--data-dir", restore_to, "the new data directory")->required();
  restore_cmd->callback([&] { status = run_restore(backup_dir, restore_to); });

  try {
    // The chosen command runs inside this call, through its callback, so the handlers below also
    // catch what the command itself throws.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    // Help and version requests are thrown as kinds of ParseError, so their handlers must come
    // before the general one; otherwise --help would be reported as a bad argument. exit prints
    // the text and returns 0.
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    // Every bad argument: one line and status 2.
    std::fprintf(stderr, "%s\n", usage_error(app, e).c_str());
    return 2;
  } catch (const std::exception& e) {
    // A command that fails by throwing ends here with status 1, apart from the 2 of a bad command
    // line. ParseError is a std::exception too, so this handler has to stay last.
    std::fprintf(stderr, "tarnvale: %s\n", e.what());
    return 1;
  }
  return status;
}
