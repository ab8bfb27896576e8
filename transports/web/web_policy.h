// web_policy.h - who may open a caller's WebSocket on the web port, and how
// a caller who comes through a reverse proxy is named in the log.
//
// Origin: a browser names the page that opens a WebSocket in the Origin
// header, and any page on any site can try to open one. The host's own page
// may: its origins are the web port's address (for a loopback address also
// its other loopback names), plus those a setting lists (the public address
// of a reverse proxy in front of the host). When the port listens on every
// address (0.0.0.0, ::), the page's own origin is the address the browser
// asked for, if that is a numeric address and the port is the web port's;
// a host name must be listed, since a name can be made to point anywhere.
// A request with no Origin header comes from a program that is no browser;
// it is let in, as it could send any Origin it liked.
//
// Forwarded address: a reverse proxy adds the caller's address to the
// X-Forwarded-For header. Only the last entry is the proxy's own word (the
// ones before it came from the caller), and it counts only when it is a
// numeric address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace web {

class OriginPolicy {
 public:
  // listen_host: the web port's address as set ("127.0.0.1", "::1",
  // "localhost", "0.0.0.0", ...); extra: more origins, "scheme://host[:port]".
  OriginPolicy(std::string_view listen_host, uint16_t port, const std::vector<std::string>& extra);

  // origin: the Origin header, nullopt when there is none; host_header: the
  // request's Host header.
  bool allows(std::optional<std::string_view> origin, std::string_view host_header) const;

  const std::vector<std::string>& origins() const { return allowed_; }

 private:
  std::vector<std::string> allowed_;  // normalised
  bool any_address_ = false;
  uint16_t port_ = 0;
};

// An origin in the form compared: lower case, no trailing '/', no default
// port (80 for http, 443 for https).
std::string normalise_origin(std::string_view origin);

// The caller's address a proxy gave in X-Forwarded-For; nullopt when the
// last entry is not a numeric IPv4 or IPv6 address.
std::optional<std::string> forwarded_for(std::string_view header);

}  // namespace web
