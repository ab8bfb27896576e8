// web_policy.cpp - the Origin check and the forwarded address.
#include "transports/web/web_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

namespace web {

namespace {

// Decides whether a WebSocket request's Origin may connect, and picks a caller's address out of a
// proxy header. The constructor puts its origins through normalise_origin and allows() does the
// same with the one asked, so plain string equality is enough. Only a wildcard listen address
// makes allows() fall back to the request's Host header. numeric_address gates both that fallback
// and forwarded_for.
std::string lower(std::string_view text) {
  std::string out(text);
  // The unsigned char parameter matters: tolower is undefined for negative values other than EOF.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool numeric_address(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string copy(text);
  unsigned char buffer[16];
  return inet_pton(AF_INET, copy.c_str(), buffer) == 1 || inet_pton(AF_INET6, copy.c_str(), buffer) == 1;
}

// "host" or "[v6]" as it stands in a URL.
std::string url_host(std::string_view host) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]";
  return std::string(host);
}

}  // namespace

std::string normalise_origin(std::string_view origin) {
  std::string out = lower(trim(origin));
  while (!out.empty() && out.back() == '/') out.pop_back();
  for (std::string_view suffix : {std::string_view(":80"), std::string_view(":443")}) {
    std::string_view scheme = suffix == ":80" ? "http://" : "https://";
    if (out.size() > scheme.size() + suffix.size() && out.compare(0, scheme.size(), scheme) == 0 &&
        out.compare(out.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.erase(out.size() - suffix.size());
    }
  }
  return out;
}

OriginPolicy::OriginPolicy(std::string_view listen_host, uint16_t port, const std::vector<std::string>& extra)
    : port_(port) {
  std::string host = lower(listen_host);
  std::string port_text = ":" + std::to_string(port);
  if (host == "0.0.0.0" || host == "::" || host.empty()) {
    any_address_ = true;
  } else if (host == "127.0.0.1" || host == "::1" || host == "localhost") {
    for (std::string_view name : {"127.0.0.1", "[::1]", "localhost"})
      allowed_.push_back(normalise_origin("http://" + std::string(name) + port_text));
  } else {
    allowed_.push_back(normalise_origin("http://" + url_host(host) + port_text));
  }
  for (const std::string& origin : extra) allowed_.push_back(normalise_origin(origin));
}

bool OriginPolicy::allows(std::optional<std::string_view> origin, std::string_view host_header) const {
  if (!origin) return true;
  std::string asked = normalise_origin(*origin);
  if (std::find(allowed_.begin(), allowed_.end(), asked) != allowed_.end()) return true;
  if (!any_address_) return false;
  // The page's own address, as the browser asked for it.
  std::string host = lower(trim(host_header));
  // The last colon is the one before the port, even in "[::1]:8080", which splits into "[::1]" and
  // "8080".
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || host.substr(colon + 1) != std::to_string(port_)) return false;
  std::string name = host.substr(0, colon);
  // inet_pton takes no brackets, so they come off for the numeric check; host keeps them for the
  // comparison below.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!numeric_address(name)) return false;
  // Only an http origin can match here; an https one has to be in allowed_.
  return asked == normalise_origin("http://" + host);
}

std::optional<std::string> forwarded_for(std::string_view header) {
  size_t comma = header.rfind(',');
  // "a, b" gives "b", and a header without a comma is taken whole; a trailing comma leaves an
  // empty entry, which yields nullopt.
  std::string_view last = trim(comma == std::string_view::npos ? header : header.substr(comma + 1));
  if (!numeric_address(last)) return std::nullopt;
  return std::string(last);
}

}  // namespace web
