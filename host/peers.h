// peers.h - the BBSes that send their callers to this host by RLogin (its
// peers) and the players they bring, kept in host.db.
//
// A peer is named by a short tag (DSK) and has a full name, the addresses
// its calls may come from (CIDR networks; none listed: any), its own cap of
// calls at once, the order it fills the RLogin user fields in, whether its
// players start with the host's starting credits or with none (credits the
// sysop grants), and the hash of the secret it sends (Argon2id, as
// passwords are kept; never the secret itself).
//
// A remote player is an account of this host that belongs to a peer: the
// peer's caller "Alice" of DSK is the account "Alice@DSK". Such an account
// has no password and logs in only by its peer's RLogin calls. Every call
// into a PeerStore belongs to the Runtime's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

class Runtime;

inline constexpr size_t PEER_TAG_MAX_LENGTH = 8;

struct Peer {
  std::string tag;                     // 1 to 8 letters and digits
  std::string name;                    // the BBS's full name
  std::vector<std::string> addresses;  // CIDR networks or single addresses; empty: any
  int max_calls = 0;                   // 0: as many as the host has lines
  bool secret_first = true;            // the secret in the first user field, the name in the second
  bool sysop_credits = false;          // players start with 0 credits (the sysop grants them)
  std::string secret_hash;             // crypto_pwhash_str text
  std::string added;                   // ISO local time of the host clock
};

struct RemotePlayer {
  std::string user_id;      // the account: "Alice@DSK"
  std::string peer;         // the tag
  std::string remote_name;  // the name as the peer sent it
};

// Why a tag cannot be used, or nullopt: 1 to 8 ASCII letters and digits.
std::optional<std::string> peer_tag_problem(std::string_view tag);
// Whether text is an IPv4 or IPv6 address or network ("192.0.2.0/24",
// "2001:db8::/32", "192.0.2.7").
bool valid_network(std::string_view text);
// Whether the address (a caller's base::PeerAddress::host(), "192.0.2.7" or
// "2001:db8::1"; a network such as "2001:db8::/64" is taken too) lies in one
// of the peer's networks; true for a peer that lists none.
bool peer_allows(const Peer& peer, std::string_view address);

// The account of a peer's caller: base (a user-id made from the caller's
// name) and "@TAG", the base cut to fit the account record's 29
// characters; number 2 and up ends the base with "~N" instead, for a
// second name of the same peer that comes out the same.
std::string remote_user_id(std::string_view base, std::string_view tag, int number = 1);

class PeerStore {
 public:
  // Creates the peers' tables where missing.
  explicit PeerStore(Runtime& runtime);

  // false: the tag is taken (in any case).
  bool add(const Peer& peer);
  std::optional<Peer> find(std::string_view tag) const;
  std::vector<Peer> all() const;  // by tag
  bool remove(std::string_view tag);
  bool set_secret(std::string_view tag, const std::string& hash);

  // The account of a peer's caller, by the name as the peer sends it (any
  // case); nullopt for a caller not seen yet.
  std::optional<std::string> player_of(std::string_view tag, std::string_view remote_name) const;
  // Makes the account of a new caller of the peer (remote_user_id of base,
  // with the first number not taken), with the credits, and records whose
  // it is; in one transaction. nullopt when no number up to 99 is free.
  std::optional<std::string> add_player(const Peer& peer, std::string_view remote_name, std::string_view base,
                                        int64_t credits);
  std::optional<RemotePlayer> remote_player(std::string_view user_id) const;
  std::vector<RemotePlayer> players_of(std::string_view tag) const;

 private:
  Runtime& runtime_;
};

}  // namespace host
