// address_test.cpp - a peer's address as every way in makes it: its log text
// and the network it is counted as, from a socket address and from text.
#include "base/address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

namespace {

using base::PeerAddress;

PeerAddress from_v4(const char* address, uint16_t port) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET, address, &v4.sin_addr), 1) << address;
  return PeerAddress::from_socket(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
}

PeerAddress from_v6(const char* address, uint16_t port) {
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(port);
  EXPECT_EQ(inet_pton(AF_INET6, address, &v6.sin6_addr), 1) << address;
  return PeerAddress::from_socket(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
}

// Each socket address gives one text and one network, and reading the text
// back gives the same peer: the form the log shows is the form counted.
TEST(PeerAddress, OneTextAndOneNetworkForEverySocketAddress) {
  struct Case {
    PeerAddress peer;
    const char* text;
    const char* network;
  } cases[] = {
      {from_v4("192.0.2.7", 40000), "192.0.2.7:40000", "192.0.2.7"},
      {from_v4("127.0.0.1", 0), "127.0.0.1:0", "127.0.0.1"},
      {from_v6("::1", 51454), "[::1]:51454", "::/64"},
      {from_v6("2001:db8:1:2:aaaa:bbbb:cccc:dddd", 22), "[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:22", "2001:db8:1:2::/64"},
      {from_v6("2001:DB8:1:2::1", 22), "[2001:db8:1:2::1]:22", "2001:db8:1:2::/64"},
      {from_v6("fe80::1", 8080), "[fe80::1]:8080", "fe80::/64"},
      // A dual-stack socket's IPv4 caller is that IPv4 address.
      {from_v6("::ffff:192.0.2.7", 23), "192.0.2.7:23", "192.0.2.7"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.peer.text(), c.text);
    EXPECT_EQ(c.peer.network(), c.network) << c.text;
    std::optional<PeerAddress> back = PeerAddress::parse(c.peer.text());
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.peer) << c.text;
  }
  // Two calls from one IPv6 host, or from one /64, are one network; the
  // next /64 is another.
  EXPECT_EQ(from_v6("::1", 1).network(), from_v6("::1", 2).network());
  EXPECT_EQ(from_v6("2001:db8:1:2::1", 1).network(), from_v6("2001:db8:1:2:ffff::9", 2).network());
  EXPECT_NE(from_v6("2001:db8:1:2::1", 1).network(), from_v6("2001:db8:1:3::1", 1).network());
}

// Text read as an address (the forms the log and the settings use), and
// what is refused; the network of each as the gatekeeper counts it.
TEST(PeerAddress, TextIsReadOnlyInTheFormsItIsWritten) {
  struct Case {
    const char* text;
    const char* network;  // nullptr: not an address
  } cases[] = {
      {"192.0.2.7:40000", "192.0.2.7"},
      {"192.0.2.7", "192.0.2.7"},
      {"[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:22", "2001:db8:1:2::/64"},
      {"[2001:DB8:1:2::1]:22", "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", "2001:db8:1:2::/64"},
      {"[::ffff:192.0.2.7]:23", "192.0.2.7"},
      {"[::1]", "::/64"},
      {"console", nullptr},
      {"", nullptr},
      {"192.0.2.7:", nullptr},
      {"192.0.2.7:65536", nullptr},
      {"192.0.2.7:+1", nullptr},
      {"192.0.2.7:1x", nullptr},
      {"[192.0.2.7]:23", nullptr},
      {"[::1:23", nullptr},
      {"[::1]23", nullptr},
      // Without brackets every colon is the address's: the old telnet form
      // is refused, or read as another address altogether.
      {"::1:51454", nullptr},
      {"::1:2323", "::/64"},
      {"999.0.2.7:1", nullptr},
  };
  for (const Case& c : cases) {
    std::optional<PeerAddress> peer = PeerAddress::parse(c.text);
    if (c.network == nullptr) {
      EXPECT_FALSE(peer) << c.text;
      continue;
    }
    ASSERT_TRUE(peer) << c.text;
    EXPECT_EQ(peer->network(), c.network) << c.text;
  }
  EXPECT_EQ(PeerAddress::parse("[2001:db8::5]:2222")->port(), 2222);
  EXPECT_EQ(PeerAddress::parse("2001:db8::5")->port(), 0);
}

// A way in without an address is counted as its name; a note is for the
// log only.
TEST(PeerAddress, NamesAndNotes) {
  EXPECT_EQ(PeerAddress("console").text(), "console");
  EXPECT_EQ(PeerAddress("console").network(), "console");
  EXPECT_EQ(PeerAddress("").network(), "");
  EXPECT_FALSE(PeerAddress("door").is_ip());

  PeerAddress proxy = from_v6("2001:db8::7", 443);
  PeerAddress noted = proxy.with_note("forwarded for 198.51.100.4");
  EXPECT_EQ(noted.text(), "[2001:db8::7]:443 (forwarded for 198.51.100.4)");
  EXPECT_EQ(noted.network(), proxy.network());

  sockaddr_un local{};
  local.sun_family = AF_UNIX;
  EXPECT_EQ(PeerAddress::from_socket(reinterpret_cast<const sockaddr*>(&local), sizeof local).text(), "unix");
  sockaddr_in short_one{};
  short_one.sin_family = AF_INET;
  EXPECT_FALSE(PeerAddress::from_socket(reinterpret_cast<const sockaddr*>(&short_one), 4).is_ip())
      << "a truncated address is not read past its length";
}

}  // namespace
