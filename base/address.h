// address.h - the address a caller comes from, kept as data: an IPv4 or
// IPv6 address and its port, or a name for a way in that has no address
// ("console", "door").
//
// Every way in makes one of these from what its socket reports, and every
// user of it takes the two forms from here, so that they agree:
//
// - text(): how the log names the peer: "192.0.2.7:40000",
//   "[2001:db8::1]:22" (brackets, so that the port cannot be read as part
//   of the address), or the name; a note, if any, follows in parentheses.
// - network(): what one caller is counted as (calls at once, sign-ups,
//   login back-off): the IPv4 address, or the /64 network of an IPv6
//   address ("2001:db8:1:2::/64"), since a subscriber is usually given a
//   whole /64 and can pick any address in it; or the name.
//
// An IPv4-mapped IPv6 address (a dual-stack socket's "::ffff:192.0.2.7") is
// kept as the IPv4 address it carries, so that it counts as that address.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class PeerAddress {
 public:
  // A peer with no address, known by its name.
  explicit PeerAddress(std::string name = {});

  // What accept or getpeername gave; a family other than IPv4 or IPv6 is
  // named by its kind ("unix").
  static PeerAddress from_socket(const sockaddr* address, socklen_t length);
  // "192.0.2.7:40000", "[2001:db8::1]:22", or a bare address without a port
  // (port 0); nullopt for anything else.
  static std::optional<PeerAddress> parse(std::string_view text);

  // The same peer with a note for the log ("forwarded for 198.51.100.4"),
  // which changes neither the address nor how it is counted.
  PeerAddress with_note(std::string note) const;

  bool is_ip() const { return family_ != Family::Name; }
  bool is_v6() const { return family_ == Family::V6; }
  uint16_t port() const { return port_; }
  // The address alone ("192.0.2.7", "2001:db8::1"), or the name.
  std::string host() const;
  std::string text() const;
  std::string network() const;

  bool operator==(const PeerAddress&) const = default;

 private:
  enum class Family { Name, V4, V6 };
  Family family_ = Family::Name;
  std::array<unsigned char, 16> bytes_{};  // network order; IPv4 in the first four
  uint16_t port_ = 0;
  std::string name_;  // a Name's
  std::string note_;
};

}  // namespace base
