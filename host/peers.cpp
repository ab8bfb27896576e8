// peers.cpp - the peers' and remote players' tables of host.db.
#include "host/peers.h"

#include "base/numbers.h"
#include "host/runtime.h"
#include "host/runtime_state.h"
#include "host/sqlite.h"
#include "host/store.h"

#include <arpa/inet.h>
#include <sqlite3.h>

#include <cstring>

namespace host {

namespace {

// NOCASE makes tags and remote names compare without regard to the case of ASCII letters, in
// lookups as in the PRIMARY KEY and UNIQUE rules. remote_players.peer has no REFERENCES to peers,
// so the schema lets a player's row stand without its peer.
const char* const SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS peers (
  tag TEXT PRIMARY KEY COLLATE NOCASE,
  name TEXT NOT NULL,
  addresses TEXT NOT NULL,
  max_calls INTEGER NOT NULL DEFAULT 0,
  secret_first INTEGER NOT NULL DEFAULT 1,
  sysop_credits INTEGER NOT NULL DEFAULT 0,
  secret_hash TEXT NOT NULL,
  added TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS remote_players (
  account_id INTEGER PRIMARY KEY REFERENCES accounts(id) ON DELETE CASCADE,
  peer TEXT NOT NULL COLLATE NOCASE,
  remote_name TEXT NOT NULL COLLATE NOCASE,
  UNIQUE (peer, remote_name)
);
)sql";

// The field is an array in the account record; one byte of it is left for the closing NUL.
constexpr size_t USER_ID_ROOM = sizeof(AccountRecord::user_id) - 1;

// An address or network as bytes and a prefix length.
struct Network {
  int family = 0;
  // Most significant byte first, as inet_pton writes them. An IPv4 address fills the first 4 and
  // leaves the rest zero.
  unsigned char bytes[16] = {};
  int prefix = 0;
};

std::optional<Network> parse_network(std::string_view text) {
  Network net;
  std::string address(text);
  std::optional<int> prefix;
  if (size_t slash = address.find('/'); slash != std::string::npos) {
    std::string_view digits = std::string_view(address).substr(slash + 1);
    // The family's own bound follows below.
    std::optional<int64_t> value = base::parse_whole_number(digits, 0, 128);
    if (!value) return std::nullopt;
    prefix = static_cast<int>(*value);
    // Must come after the digits are parsed, since they are a view into this same string.
    address.resize(slash);
  }
  if (inet_pton(AF_INET, address.c_str(), net.bytes) == 1) {
    net.family = AF_INET;
    net.prefix = prefix.value_or(32);
    // Catches what the common bound of 128 let through, such as an IPv4 network with /64.
    if (net.prefix < 0 || net.prefix > 32) return std::nullopt;
    return net;
  }
  if (inet_pton(AF_INET6, address.c_str(), net.bytes) == 1) {
    net.family = AF_INET6;
    net.prefix = prefix.value_or(128);
    if (net.prefix < 0 || net.prefix > 128) return std::nullopt;
    return net;
  }
  return std::nullopt;
}

bool contains(const Network& net, const Network& address) {
  if (net.family != address.family) return false;
  // An IPv6 caller is known by its /64 network only: a peer's longer
  // prefix is matched on its first 64 bits.
  int bits = std::min(net.prefix, address.prefix);
  // Walks from the highest bit down: bit 9 lies in byte 1 under the mask 0x80 >> 1 = 0x40. A
  // prefix of 0 compares nothing and so takes in every address of its family.
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, mask = 0x80 >> (i % 8);
    if ((net.bytes[byte] & mask) != (address.bytes[byte] & mask)) return false;
  }
  // For IPv4 the listed network must be at least as wide as the caller's: /24 takes in a /32, but
  // a /32 does not take in a /24.
  return net.prefix <= address.prefix || address.family == AF_INET6;
}

// Builds the text of the addresses column, which split takes apart again. An item must hold no
// blank, or it would come back as two.
std::string join(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) {
    if (!text.empty()) text += ' ';
    text += item;
  }
  return text;
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> items;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    // Skips the empty pieces between several blanks. An empty column gives an empty list, which
    // peer_allows reads as no restriction.
    if (end > at) items.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return items;
}

// Reads by position, so the indexes must follow the order of PEER_COLUMNS; a column added or moved
// there has to be changed here too.
Peer peer_of(const Use& q) {
  Peer peer;
  peer.tag = q.bytes(0);
  peer.name = q.bytes(1);
  peer.addresses = split(q.bytes(2));
  peer.max_calls = static_cast<int>(q.integer(3));
  peer.secret_first = q.integer(4) != 0;
  peer.sysop_credits = q.integer(5) != 0;
  peer.secret_hash = q.bytes(6);
  peer.added = q.bytes(7);
  return peer;
}

constexpr const char* PEER_COLUMNS = "tag, name, addresses, max_calls, secret_first, sysop_credits, secret_hash, added";

}  // namespace

// Returns nullopt for a good tag, otherwise the end of a sentence for the caller to complete. With
// '@' and '~' kept out, a tag cannot be confused with the signs that remote_user_id puts before
// it.
std::optional<std::string> peer_tag_problem(std::string_view tag) {
  if (tag.empty() || tag.size() > PEER_TAG_MAX_LENGTH)
    return "must be 1 to " + std::to_string(PEER_TAG_MAX_LENGTH) + " characters long";
  for (char c : tag) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!ok) return "may hold only letters and digits";
  }
  return std::nullopt;
}

bool valid_network(std::string_view text) { return parse_network(text).has_value(); }

bool peer_allows(const Peer& peer, std::string_view address) {
  // An empty list lets every address in, even one that cannot be parsed; once something is listed,
  // an unreadable caller address is refused.
  if (peer.addresses.empty()) return true;
  std::optional<Network> caller = parse_network(address);
  if (!caller) return false;
  for (const std::string& listed : peer.addresses) {
    std::optional<Network> net = parse_network(listed);
    // A listed entry that does not parse is passed over, and the others still count.
    if (net && contains(*net, *caller)) return true;
  }
  return false;
}

std::string remote_user_id(std::string_view base, std::string_view tag, int number) {
  // For the base Ann and the tag HUB, number 1 gives "Ann@HUB" and number 2 gives "Ann~2@HUB".
  const std::string suffix = (number > 1 ? "~" + std::to_string(number) : std::string()) + "@" + std::string(tag);
  // The name is shortened, not the suffix, so the number and tag survive and two numbers do not
  // end up as the same id. The comparison keeps the unsigned subtraction from wrapping when the
  // suffix alone fills the room.
  std::string name(base.substr(0, USER_ID_ROOM > suffix.size() ? USER_ID_ROOM - suffix.size() : 0));
  while (!name.empty() && name.back() == ' ') name.pop_back();  // a cut may end on a blank
  return name + suffix;
}

// The other methods' statements need these tables, so they are made here; IF NOT EXISTS leaves
// existing ones and their rows alone.
PeerStore::PeerStore(Runtime& runtime) : runtime_(runtime) { runtime_.state().db->exec(SCHEMA); }

// The time of adding is taken from the runtime's clock; the value in peer.added is not used.
bool PeerStore::add(const Peer& peer) {
  Runtime::State& s = runtime_.state();
  Use insert(
      s.db->cached("INSERT INTO peers (tag, name, addresses, max_calls, secret_first, sysop_credits, "
                   "secret_hash, added) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (tag) DO NOTHING"));
  insert.bind_text(1, peer.tag)
      .bind_text(2, peer.name)
      .bind_text(3, join(peer.addresses))
      .bind(4, peer.max_calls)
      .bind(5, int64_t{peer.secret_first})
      .bind(6, int64_t{peer.sysop_credits})
      .bind_text(7, peer.secret_hash)
      .bind_text(8, s.now_text())
      .run();
  // A tag already there, in whatever case, makes the insert do nothing, so the count is 0 and the
  // result false. sqlite3_changes tells of the latest change on the connection, so no other write
  // may come in between.
  return s.flushed(sqlite3_changes(s.db->get()) > 0);
}

std::optional<Peer> PeerStore::find(std::string_view tag) const {
  // Static, so the text is built once and the pointer given to cached stays valid for the whole
  // run.
  static const std::string sql = std::string("SELECT ") + PEER_COLUMNS + " FROM peers WHERE tag = ?";
  Use q(runtime_.state().db->cached(sql.c_str()));
  q.bind_text(1, tag);
  if (!q.step()) return std::nullopt;
  return peer_of(q);
}

std::vector<Peer> PeerStore::all() const {
  static const std::string sql = std::string("SELECT ") + PEER_COLUMNS + " FROM peers ORDER BY tag";
  Use q(runtime_.state().db->cached(sql.c_str()));
  std::vector<Peer> peers;
  while (q.step()) peers.push_back(peer_of(q));
  return peers;
}

// Deletes the peer's row alone; its players' accounts and their rows in remote_players are not
// touched here.
bool PeerStore::remove(std::string_view tag) {
  Runtime::State& s = runtime_.state();
  Use q(s.db->cached("DELETE FROM peers WHERE tag = ?"));
  q.bind_text(1, tag).run();
  return s.flushed(sqlite3_changes(s.db->get()) > 0);
}

bool PeerStore::set_secret(std::string_view tag, const std::string& hash) {
  Runtime::State& s = runtime_.state();
  Use q(s.db->cached("UPDATE peers SET secret_hash = ? WHERE tag = ?"));
  q.bind_text(1, hash).bind_text(2, tag).run();
  return s.flushed(sqlite3_changes(s.db->get()) > 0);
}

std::optional<std::string> PeerStore::player_of(std::string_view tag, std::string_view remote_name) const {
  Use q(
      runtime_.state().db->cached("SELECT a.user_id FROM remote_players r JOIN accounts a ON a.id = r.account_id "
                                  "WHERE r.peer = ? AND r.remote_name = ?"));
  q.bind_text(1, tag).bind_text(2, remote_name);
  if (!q.step()) return std::nullopt;
  return q.bytes(0);
}

// Creates the account and its link to the remote name in one transaction, so that neither is kept
// without the other. Gives back the user-id made, or nullopt when all 99 numbers were refused.
std::optional<std::string> PeerStore::add_player(const Peer& peer, std::string_view remote_name, std::string_view base,
                                                 int64_t credits) {
  Runtime::State& s = runtime_.state();
  Database& db = *s.db;
  // Inside a transaction that the caller has open, this neither commits nor rolls back; on an
  // exception the caller must undo the work.
  const bool own = !db.in_transaction();
  if (own) db.begin();
  try {
    std::optional<std::string> made;
    for (int number = 1; number <= 99 && !made; ++number) {
      std::string user_id = remote_user_id(base, peer.tag, number);
      // A false result moves on to the next number, so the plain name is tried first, then ~2, up
      // to ~99.
      if (s.store->create_account(user_id, credits, false, s.now_text())) made = user_id;
    }
    if (made) {
      Use q(
          db.cached("INSERT INTO remote_players (account_id, peer, remote_name) "
                    "SELECT id, ?, ? FROM accounts WHERE user_id = ?"));
      q.bind_text(1, peer.tag).bind_text(2, remote_name).bind_text(3, *made).run();
    }
    if (own) db.commit();
    s.flushed(made.has_value());
    return made;
  } catch (...) {
    if (own) db.rollback();
    throw;
  }
}

// The join needs a row in remote_players, so an ordinary local account gives nullopt just as an
// unknown user-id does.
std::optional<RemotePlayer> PeerStore::remote_player(std::string_view user_id) const {
  Use q(
      runtime_.state().db->cached("SELECT a.user_id, r.peer, r.remote_name FROM remote_players r "
                                  "JOIN accounts a ON a.id = r.account_id WHERE a.user_id = ?"));
  q.bind_text(1, user_id);
  if (!q.step()) return std::nullopt;
  return RemotePlayer{q.bytes(0), q.bytes(1), q.bytes(2)};
}

std::vector<RemotePlayer> PeerStore::players_of(std::string_view tag) const {
  Use q(
      runtime_.state().db->cached("SELECT a.user_id, r.peer, r.remote_name FROM remote_players r "
                                  "JOIN accounts a ON a.id = r.account_id WHERE r.peer = ? ORDER BY a.user_id"));
  q.bind_text(1, tag);
  std::vector<RemotePlayer> players;
  while (q.step()) players.push_back({q.bytes(0), q.bytes(1), q.bytes(2)});
  return players;
}

}  // namespace host
