// The name matcher, the relay URL policy, the client's address from its offer and the
// "client_ip" query.
#include <gtest/gtest.h>

#include "ProxyTestSupport.h"
#include "common/NameMatcher.h"
#include "lib/RelayConnection.h"

using namespace glimmet;
namespace ip = boost::asio::ip;

// A leading "^" asks for the exact name. Without it, the name itself or any number of labels in
// front is accepted, and a leading dot demands at least one such label.
TEST(NameMatcher, ExactAndLabelSuffix) {
  struct Case {
    const char* pattern;
    const char* host;
    bool member;
  } cases[] = {
      {"^relay.glimmet.test$", "relay.glimmet.test", true},
      {"^relay.glimmet.test$", "a.relay.glimmet.test", false},
      {"^relay.glimmet.test$", "relay.glimmet.test.evil", false},
      {"glimmet.test$", "glimmet.test", true},
      {"glimmet.test$", "relay.glimmet.test", true},
      {"glimmet.test$", "a.b.glimmet.test", true},
      // Whole labels only: another registrable domain with the same ending is refused.
      {"glimmet.test$", "evilglimmet.test", false},
      {"glimmet.test$", "glimmet.test.evil", false},
      {".glimmet.test$", "relay.glimmet.test", true},
      {".glimmet.test$", "glimmet.test", false},
      {"glimmet.test$", "RELAY.GLIMMET.TEST", false},  // letter case matters
      {"$", "anything.at.all", true},
      {"^$", "", true},
      {"^$", "x", false},
      {"glimmet.test", "relay.glimmet.test", true},  // "$" is optional for the matcher
  };
  for (const auto& c : cases)
    EXPECT_EQ(namematcher::NewNameMatcher(c.pattern).IsMember(c.host), c.member) << c.pattern << " " << c.host;
  // The rule check is stricter than the matcher: a rule must end in "$" with nothing after it, so
  // a trailing blank makes it invalid even though the matcher takes a pattern without "$".
  EXPECT_TRUE(namematcher::IsValidRule("glimmet.test$"));
  EXPECT_TRUE(namematcher::IsValidRule("$"));
  EXPECT_FALSE(namematcher::IsValidRule(""));
  EXPECT_FALSE(namematcher::IsValidRule("glimmet.test"));
  EXPECT_FALSE(namematcher::IsValidRule("glimmet.test$ "));
}

namespace {
// Name resolution for the policy tests, without any DNS.
HostResolver FakeResolver() {
  // The "inside" host has one public and one private address, which shows that a single private
  // address among several is enough for a refusal.
  return [](const std::string& host) -> Result<std::vector<ip::address>> {
    if (host == "relay.glimmet.test") return std::vector<ip::address>{ip::make_address("198.51.100.10")};
    if (host == "inside.glimmet.test")
      return std::vector<ip::address>{ip::make_address("198.51.100.11"), ip::make_address("10.0.0.5")};
    if (host == "loop.glimmet.test") return std::vector<ip::address>{ip::make_address("127.0.0.1")};
    // This text comes back at the end of the "cannot resolve host name" error expected for the
    // "gone" host.
    return Error("no such host");
  };
}
}  // namespace

// The expected texts also fix the order of the checks. An https URL is first refused as non-TLS
// and gets the WebSocket message only once non-TLS is allowed; a private address is refused before
// the pattern is looked at.
TEST(RelayPolicy, Table) {
  const std::string pattern = "glimmet.test$";
  const std::string denied = "rejected Relay URL: hostname does not match allowed pattern \"glimmet.test$\"";
  struct Case {
    const char* url;
    bool allowPrivate;
    bool allowNonTLS;
    const char* error;  // empty: accepted
  } cases[] = {
      {"wss://relay.glimmet.test/", false, false, ""},
      {"wss://relay.glimmet.test:8443/path?x=1", false, false, ""},
      {"wss://evilglimmet.test/", false, false, "match"},
      {"wss://RELAY.GLIMMET.TEST/", false, false, "match"},
      {"ws://relay.glimmet.test/", false, false, "rejected Relay URL protocol: non-TLS not allowed"},
      {"ws://relay.glimmet.test/", false, true, ""},
      {"WSS://relay.glimmet.test/", false, false, ""},
      {"https://relay.glimmet.test/", false, false, "rejected Relay URL protocol: non-TLS not allowed"},
      {"https://relay.glimmet.test/", false, true, "rejected Relay URL protocol: only WebSocket is allowed"},
      {"wss://[fd00::1]/", false, false, "rejected Relay URL: private IPs are not allowed"},
      {"wss://127.0.0.1/", false, false, "rejected Relay URL: private IPs are not allowed"},
      {"wss://0.0.0.0/", false, false, "rejected Relay URL: private IPs are not allowed"},
      {"wss://169.254.1.1/", false, false, "rejected Relay URL: private IPs are not allowed"},
      {"wss://100.64.0.1/", false, false, "rejected Relay URL: private IPs are not allowed"},
      {"wss://[::1]/", false, false, "rejected Relay URL: private IPs are not allowed"},
      {"ws://127.0.0.1/", false, true, "rejected Relay URL: private IPs are not allowed"},
      {"wss://[fd00::1]/", true, false, "match"},  // allowed as private, then fails the pattern
      {"wss://198.51.100.1/", false, false, "match"},
      // Names are resolved: one that leads to a local or loopback address is refused.
      {"wss://inside.glimmet.test/", false, false, "rejected Relay URL: private IPs are not allowed"},
      {"wss://loop.glimmet.test/", false, false, "rejected Relay URL: private IPs are not allowed"},
      {"wss://loop.glimmet.test/", true, false, ""},
      {"wss://gone.glimmet.test/", false, false,
       "rejected Relay URL: cannot resolve host name: no such host"},
      {"wss://gone.glimmet.test/", true, false, ""},  // not resolved when private addresses are allowed
  };
  for (const auto& c : cases) {
    // Passing the resolver in keeps the outcome independent of the machine's DNS.
    Error e = checkIsRelayURLAcceptable(pattern, c.allowPrivate, c.allowNonTLS, c.url, FakeResolver());
    // "match" in the table is shorthand for the long pattern error; an empty text stands for an
    // accepted URL, whose Error has no text.
    std::string want = std::string(c.error) == "match" ? denied : c.error;
    EXPECT_EQ(e.Text(), want) << c.url << " private=" << c.allowPrivate << " nonTLS=" << c.allowNonTLS;
  }
  // The host contains a blank and the path a broken percent escape, so this has to fail as a
  // malformed URL before any policy applies. Only the start of the text is compared.
  Error bad = checkIsRelayURLAcceptable(pattern, false, false, "wss://relay glimmet/%zz", FakeResolver());
  EXPECT_EQ(bad.Text().rfind("bad Relay URL ", 0), 0u) << bad.Text();
  // Exact pattern.
  EXPECT_FALSE(checkIsRelayURLAcceptable("^relay.glimmet.test$", false, false, "wss://relay.glimmet.test/", FakeResolver()));
  // With "^" in the pattern, even a subdomain of the permitted name is refused.
  EXPECT_TRUE(checkIsRelayURLAcceptable("^relay.glimmet.test$", false, false, "wss://x.relay.glimmet.test/", FakeResolver()));
}

TEST(RelayPolicy, SystemResolverOnLocalhost) {
  // localhost resolves to loopback addresses only.
  EXPECT_EQ(checkIsRelayURLAcceptable("^localhost$", false, false, "wss://localhost:1/").Text(),
            "rejected Relay URL: private IPs are not allowed");
  // The same URL passes once private addresses are allowed, so the refusal above came from the
  // address and not from the pattern.
  EXPECT_FALSE(checkIsRelayURLAcceptable("^localhost$", true, false, "wss://localhost:1/"));
}

TEST(RemoteAddress, IsRemote) {
  for (const char* a : {"203.0.113.1", "2001:db8::1", "8.8.8.8"}) EXPECT_TRUE(isRemoteAddress(ip::make_address(a))) << a;
  for (const char* a : {"127.0.0.1", "0.0.0.0", "::", "::1", "10.1.1.1", "fe80::1", "::ffff:127.0.0.1", "::ffff:0.0.0.0"})
    EXPECT_FALSE(isRemoteAddress(ip::make_address(a))) << a;
}

namespace {
std::string Offer(const std::string& media) {
  return "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n" + media;
}
}  // namespace

TEST(RemoteIPFromSDP, CandidatesThenConnectionLines) {
  struct Case {
    std::string sdp;
    const char* ip;  // empty: none
  } cases[] = {
      {Offer("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
             "a=candidate:1 1 udp 1 192.168.1.5 5000 typ host\r\n"
             "a=candidate:2 1 udp 1 203.0.113.77 6000 typ srflx raddr 192.168.1.5 rport 5000\r\n"),
       "203.0.113.77"},
      // Only private candidates, a public IPv4 connection line.
      {Offer("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 198.51.100.20\r\n"
             "a=candidate:1 1 udp 1 10.0.0.2 5000 typ host\r\n"),
       "198.51.100.20"},
      // Time to live and count after the address.
      {Offer("m=audio 9 RTP/AVP 0\r\nc=IN IP4 198.51.100.21/127/2\r\n"), "198.51.100.21"},
      {Offer("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP6 2001:db8::5\r\n"), "2001:db8::5"},
      // Everything private: none.
      {Offer("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 10.0.0.1\r\n"
             "a=candidate:1 1 udp 1 10.0.0.2 5000 typ host\r\n"
             "a=candidate:2 1 udp 1 fd00::3 5000 typ host\r\n"),
       ""},
      // A host candidate given by name is no address.
      {Offer("m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\n"
             "a=candidate:1 1 udp 1 abc.local 5000 typ host\r\n"),
       ""},
      // Only the first IPv4 connection line counts.
      {Offer("m=application 9 X 0\r\nc=IN IP4 10.0.0.1\r\nm=application 9 X 0\r\nc=IN IP4 198.51.100.30\r\n"), ""},
      {"garbage", ""},
  };
  for (const auto& c : cases) {
    auto ip = remoteIPFromSDP(c.sdp);
    // Tests the first character: an empty string in the table means that no address is expected.
    if (*c.ip) {
      // An ASSERT rather than an EXPECT, since the next line dereferences the optional.
      ASSERT_TRUE(ip.has_value()) << c.sdp;
      EXPECT_EQ(ip->to_string(), c.ip) << c.sdp;
    } else {
      EXPECT_FALSE(ip.has_value()) << c.sdp;
    }
  }
}

TEST(RemoteIPFromSDP, ParseErrorIsLogged) {
  glimmet::test::LogCapture logs;
  // A description that cannot be parsed is no hard failure: the caller gets no address and the
  // reason goes to the log. The two blanks after the colon are part of the expected text.
  EXPECT_FALSE(remoteIPFromSDP("x=1\r\n").has_value());
  EXPECT_TRUE(logs.Has("Error parsing SDP:  sdp: invalid syntax"));
}

TEST(RemoteIPFromSDP, LongConnectionLineIsNoAddress) {
  // The 200,000 digits cannot form an address; the parser has to get through such a line and still
  // return normally with no result.
  std::string longLine = "c=IN IP4 " + std::string(200000, '1') + "\r\n";
  EXPECT_FALSE(remoteIPFromSDP(Offer("m=application 9 X 0\r\n" + longLine)).has_value());
}

// The query is taken apart and written again sorted by key, so zeta=1&alpha=x+y comes out with
// alpha first. A client_ip already present is replaced, not added to, and repeated keys keep their
// order.
TEST(ClientIPQuery, SetSortedAndEncoded) {
  struct Case {
    const char* url;
    const char* ip;
    const char* out;
  } cases[] = {
      {"wss://relay.test/", "203.0.113.5", "wss://relay.test/?client_ip=203.0.113.5"},
      {"wss://relay.test/?zeta=1&alpha=x+y", "203.0.113.5", "wss://relay.test/?alpha=x+y&client_ip=203.0.113.5&zeta=1"},
      {"wss://relay.test/p?client_ip=1.1.1.1&b=%2F", "2001:db8::1", "wss://relay.test/p?b=%2F&client_ip=2001%3Adb8%3A%3A1"},
      {"wss://relay.test/?a=1&a=2", "::ffff:198.51.100.1", "wss://relay.test/?a=1&a=2&client_ip=198.51.100.1"},
  };
  for (const auto& c : cases) {
    // The colons of an IPv6 address are escaped as %3A, while a wrapped IPv4 address is written in
    // its plain dotted form.
    auto r = RelayURLWithClientIP(c.url, ip::make_address(c.ip));
    ASSERT_FALSE(r.err) << c.url;
    EXPECT_EQ(r.value, c.out) << c.url;
  }
}
