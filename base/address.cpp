// address.cpp - a peer's address as data, its log text and its network.
#include "base/address.h"

#include "base/numbers.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace base {

// The family stays Name and the port 0, so is_ip() is false and name_ is what the peer is shown
// and counted as.
PeerAddress::PeerAddress(std::string name) : name_(std::move(name)) {}

PeerAddress PeerAddress::from_socket(const sockaddr* address, socklen_t length) {
  PeerAddress peer;
  if (address == nullptr) return PeerAddress("unknown");
  // The length is checked before the copy so that no bytes past the caller's buffer are read. A
  // structure too short for its family falls through to "unknown".
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    // Copied rather than cast, since the buffer need not have the type or alignment of a
    // sockaddr_in.
    std::memcpy(&v4, address, sizeof v4);
    peer.family_ = Family::V4;
    std::memcpy(peer.bytes_.data(), &v4.sin_addr, 4);
    peer.port_ = ntohs(v4.sin_port);
    return peer;
  }
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    std::memcpy(&v6, address, sizeof v6);
    peer.port_ = ntohs(v6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
      peer.family_ = Family::V4;
      std::memcpy(peer.bytes_.data(), v6.sin6_addr.s6_addr + 12, 4);
    } else {
      peer.family_ = Family::V6;
      std::memcpy(peer.bytes_.data(), v6.sin6_addr.s6_addr, 16);
    }
    return peer;
  }
  return PeerAddress(address->sa_family == AF_UNIX ? "unix" : "unknown");
}

std::optional<PeerAddress> PeerAddress::parse(std::string_view text) {
  std::string_view host = text;
  std::optional<std::string_view> port_text;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // In "[2001:db8::1]:22" the bracket closes at 12, so host is the 11 characters between and
    // rest is ":22".
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port_text = rest.substr(1);
    }
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6
  } else if (size_t colon = text.find(':'); colon != std::string_view::npos && text.rfind(':') == colon) {
    host = text.substr(0, colon);  // IPv4 and a port; more colons are an IPv6 address alone
    port_text = text.substr(colon + 1);
  }
  uint16_t port = 0;
  if (port_text) {
    if (port_text->empty() || port_text->front() == '+') return std::nullopt;  // digits alone after the colon
    // The range makes the cast below exact: 65535 passes, 65536 gives nullopt.
    std::optional<int64_t> number = parse_whole_number(*port_text, 0, 65535);
    if (!number) return std::nullopt;
    port = static_cast<uint16_t>(*number);
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string host_text(host);
  sockaddr_in v4{};
  sockaddr_in6 v6{};
  if (inet_pton(AF_INET, host_text.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    return from_socket(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
  }
  // Going through from_socket keeps one rule for both ways in: a mapped address given as text also
  // becomes IPv4.
  if (inet_pton(AF_INET6, host_text.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    return from_socket(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
  }
  return std::nullopt;
}

// Works on a copy. The note takes part in operator==, so a noted peer differs from the plain one,
// while network() is the same for both.
PeerAddress PeerAddress::with_note(std::string note) const {
  PeerAddress noted = *this;
  noted.note_ = std::move(note);
  return noted;
}

std::string PeerAddress::host() const {
  char text[INET6_ADDRSTRLEN] = "";
  switch (family_) {
    case Family::Name: return name_;
    case Family::V4: return inet_ntop(AF_INET, bytes_.data(), text, sizeof text) ? text : "?";
    case Family::V6: return inet_ntop(AF_INET6, bytes_.data(), text, sizeof text) ? text : "?";
  }
  return name_;
}

std::string PeerAddress::text() const {
  std::string text;
  if (family_ == Family::Name) text = name_;
  else if (family_ == Family::V6) text = "[" + host() + "]:" + std::to_string(port_);
  else text = host() + ":" + std::to_string(port_);
  if (!note_.empty()) text += " (" + note_ + ")";
  return text;
}

// The port and note are left out, so calls from different ports count together. Zeroing the last 8
// of 16 bytes turns 2001:db8:1:2:3:4:5:6 into "2001:db8:1:2::/64".
std::string PeerAddress::network() const {
  if (family_ != Family::V6) return family_ == Family::V4 ? host() : name_;
  PeerAddress network = *this;
  std::memset(network.bytes_.data() + 8, 0, 8);
  return network.host() + "/64";
}

}  // namespace base
