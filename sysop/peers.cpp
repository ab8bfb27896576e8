// peers.cpp - the sysop's commands for the host's peers: tarnvale peer
// add/list/remove/secret. A peer's secret is read as a password is and
// kept only as its Argon2id hash; the audit trail names what changed,
// never the secret.
#include "host/peers.h"
#include "callers/passwords.h"
#include "server/control.h"
#include "server/data_dir.h"
#include "sysop/commands.h"
#include "sysop/common.h"
#include "sysop/sysop.h"
#include "text/common.h"

#include <cstdio>

using sysop::BadArgument;
using sysop::Refusal;

namespace {

// Adds, lists and removes peers and changes their secrets, each command running inside sysop::run
// so that a throw becomes a message and a status. The commands open a Runtime on the data
// directory and put a PeerStore on top of it, which the Runtime must outlive. Adding a peer and
// changing a secret both get the hash from hashed_secret, and the audit entry is written only once
// the store has accepted the change. Removal can also delete the peer's players, through the
// running server or in this process.
constexpr size_t SECRET_MIN_LENGTH = 4;
constexpr size_t SECRET_MAX_LENGTH = 128;
constexpr size_t PEER_NAME_MAX_LENGTH = 60;

// A BBS's RLogin password: what its software can send in a start field.
std::optional<std::string> secret_problem(std::string_view secret) {
  // Length is counted in bytes, both bounds included: 4 and 128 pass, 3 and 129 do not. The
  // returned text has no subject because read_new_password puts "the password " in front of it.
  if (secret.size() < SECRET_MIN_LENGTH || secret.size() > SECRET_MAX_LENGTH)
    return "must be " + std::to_string(SECRET_MIN_LENGTH) + " to " + std::to_string(SECRET_MAX_LENGTH) +
           " characters long";
  for (char c : secret) {
    // Without the cast, a byte such as 0x82 would be negative where char is signed and would count
    // as a control character.
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return "must not hold control characters";
  }
  return std::nullopt;
}

// The tag stands in the prompt where an account's user-id would, and secret_problem replaces the
// account password rule. Input that is missing, differs the second time or breaks the rule arrives
// here as nullopt with the reason in error.
std::string hashed_secret(const std::string& tag) {
  std::string error;
  std::optional<std::string> secret = sysop::read_new_password(tag, stdin, error, secret_problem);
  if (!secret) throw Refusal(error);
  // Declared after the secret and before the hashing, so the plain text is cleared both on return
  // and when the throw below leaves the function.
  sysop::Wipe wipe{*secret};
  std::optional<std::string> hash = callers::hash_password(*secret);
  if (!hash) throw Refusal("the secret could not be hashed");
  return *hash;
}

void check_tag(const std::string& tag) {
  if (std::optional<std::string> problem = host::peer_tag_problem(tag))
    throw BadArgument("tag \"" + sysop::terminal_text(tag) + "\" " + *problem);
}

// A malformed tag ends with status 2 from check_tag, a well-formed one that no peer has with
// status 1.
host::Peer existing_peer(host::PeerStore& peers, const std::string& tag) {
  check_tag(tag);
  std::optional<host::Peer> peer = peers.find(tag);
  if (!peer) throw Refusal("no peer \"" + tag + "\"");
  return *peer;
}

// Items "a" and "b" give "a b"; an empty list gives the text of none, which must not be null.
std::string join(const std::vector<std::string>& items, const char* none) {
  if (items.empty()) return none;
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : " ") + item;
  return text;
}

}  // namespace

int run_peer_add(const std::string& data_dir, const PeerAddOptions& options) {
  return sysop::run([&] {
    check_tag(options.tag);
    if (options.name.empty() || options.name.size() > PEER_NAME_MAX_LENGTH ||
        sysop::terminal_text(options.name) != options.name)
      throw BadArgument("--name must be 1 to " + std::to_string(PEER_NAME_MAX_LENGTH) +
                        " characters without control characters");
    host::Peer peer;
    peer.tag = options.tag;
    peer.name = options.name;
    for (const std::string& address : options.addresses) {
      if (!host::valid_network(address))
        throw BadArgument("--address \"" + sysop::terminal_text(address) +
                          "\" must be an IPv4 or IPv6 address or network (192.0.2.0/24)");
      peer.addresses.push_back(address);
    }
    // Left out, max_calls keeps the default of host::Peer. The bound of 10000 also makes the
    // narrowing to int lossless.
    if (options.max_calls)
      peer.max_calls = static_cast<int>(sysop::number_argument("--max-calls", *options.max_calls, 1, 10000));
    if (options.order != "secret-first" && options.order != "user-first")
      throw BadArgument("--order must be secret-first or user-first, not \"" + sysop::terminal_text(options.order) +
                        "\"");
    peer.secret_first = options.order == "secret-first";
    if (options.credits != "start" && options.credits != "sysop")
      throw BadArgument("--credits must be start or sysop, not \"" + sysop::terminal_text(options.credits) + "\"");
    peer.sysop_credits = options.credits == "sysop";
    // Made only after the options have been checked, so a bad argument leaves no new directory
    // behind.
    prepare_data_dir(data_dir);
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::PeerStore peers(*runtime);
    // Looked up before the prompt, so that nobody types a secret for a tag already in use. The add
    // below can still fail, as the tag may be taken while the prompt waits.
    if (peers.find(peer.tag)) throw Refusal("the tag \"" + peer.tag + "\" is taken");
    peer.secret_hash = hashed_secret(peer.tag);
    if (!peers.add(peer)) throw Refusal("the tag \"" + peer.tag + "\" is taken");
    const std::string limit = peer.max_calls > 0 ? std::to_string(peer.max_calls) : "the lines";
    runtime->write_audit("Sysop: peer added", peer.tag + " (" + peer.name +
                                                  "), addresses: " + join(peer.addresses, "any") + ", calls: " + limit +
                                                  ", " + options.order + ", credits: " + options.credits);
    std::printf("Peer %s (%s) added; its callers are Name@%s here.\n", peer.tag.c_str(), peer.name.c_str(),
                peer.tag.c_str());
    if (peer.addresses.empty()) std::printf("It may call from any address: give --address to hold it to its own.\n");
    return 0;
  });
}

// A call limit of zero or less is shown as "lines", and a peer without addresses as "any". The
// player count comes from a separate players_of lookup for each row.
int run_peer_list(const std::string& data_dir) {
  return sysop::run([&] {
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::PeerStore peers(*runtime);
    std::vector<host::Peer> all = peers.all();
    if (all.empty()) {
      std::printf("No peers.\n");
      return 0;
    }
    std::printf("%-8s %-30s %-9s %-12s %-6s %7s  %s\n", "TAG", "NAME", "CALLS", "ORDER", "CREDIT", "PLAYERS",
                "ADDRESSES");
    for (const host::Peer& peer : all) {
      std::printf("%-8s %-30s %-9s %-12s %-6s %7zu  %s\n", peer.tag.c_str(), sysop::terminal_text(peer.name).c_str(),
                  peer.max_calls > 0 ? std::to_string(peer.max_calls).c_str() : "lines",
                  peer.secret_first ? "secret-first" : "user-first", peer.sysop_credits ? "sysop" : "start",
                  peers.players_of(peer.tag).size(), join(peer.addresses, "any").c_str());
    }
    return 0;
  });
}

int run_peer_remove(const std::string& data_dir, const std::string& tag, bool with_players) {
  return sysop::run([&] {
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::PeerStore peers(*runtime);
    const host::Peer peer = existing_peer(peers, tag);
    // Fetched while the peer still exists; the same list later gives the count that stays or the
    // players to delete.
    std::vector<host::RemotePlayer> players = peers.players_of(peer.tag);
    // The peer goes first: no new call of its comes in while its players go.
    if (!peers.remove(peer.tag)) throw Refusal("the peer \"" + peer.tag + "\" could not be removed");
    runtime->write_audit("Sysop: peer removed", peer.tag + (with_players ? ", with its players" : ""));
    std::printf("Peer %s removed.\n", peer.tag.c_str());
    if (!with_players) {
      if (!players.empty())
        std::printf("Its %zu players stay (they cannot call until a peer %s is added again).\n", players.size(),
                    peer.tag.c_str());
      return 0;
    }
    // Each as `account delete` does it: by the running server, which ends
    // the player's call first, or here with the module's deletion routine.
    bool module_loaded = false;
    size_t deleted = 0;
    for (const host::RemotePlayer& player : players) {
      // Asks control_request directly, since sysop::ask_server would throw on an error reply and
      // end the loop. Here one refused player is reported and the rest still get their turn. An
      // exception from the request itself does stop the command, with the peer already removed.
      std::optional<server::ControlReply> reply = server::control_request(data_dir, "delete " + player.user_id);
      if (reply && !reply->ok) {
        sysop::say_refused(player.user_id + ": " + sysop::terminal_text(reply->error));
        continue;
      }
      if (!reply) {
        // Loaded at the first player for whom no server answers, and not again for later ones;
        // with a server answering throughout, it is not loaded at all.
        if (!module_loaded) runtime->load_module(module_library_path());
        module_loaded = true;
        if (!runtime->delete_account(player.user_id)) {
          sysop::say_refused(player.user_id + " could not be deleted");
          continue;
        }
        runtime->write_audit("Sysop: account deleted", player.user_id);
      }
      ++deleted;
    }
    std::printf("%zu of its %zu players deleted.\n", deleted, players.size());
    // With 3 players and one refusal, the line above reads "2 of its 3 players deleted." and the
    // status is 1. A peer without players gives 0 of 0 and status 0.
    return deleted == players.size() ? 0 : 1;
  });
}

// The peer is looked up before hashed_secret prompts, so a mistyped tag fails without asking for a
// secret. Only the hash reaches the store.
int run_peer_secret(const std::string& data_dir, const std::string& tag) {
  return sysop::run([&] {
    std::unique_ptr<host::Runtime> runtime = sysop::open_data(data_dir, false);
    host::PeerStore peers(*runtime);
    const host::Peer peer = existing_peer(peers, tag);
    if (!peers.set_secret(peer.tag, hashed_secret(peer.tag)))
      throw Refusal("the secret of \"" + peer.tag + "\" could not be stored");
    runtime->write_audit("Sysop: peer secret set", peer.tag);
    std::printf("The secret of %s is changed; its sysop must enter the new one.\n", peer.tag.c_str());
    return 0;
  });
}
