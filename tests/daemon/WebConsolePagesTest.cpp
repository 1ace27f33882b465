// The console's pages about local destinations, tunnels, transports, lease sets and client
// services, built from a fixed console state: golden HTML per page, then the cases that
// matter one by one.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ConsolePages.h"
#include "FakeConsoleState.h"
#include "GoldenFile.h"
#include "I18N.h"
#include "WebConsole.h"
#include "data/Blinding.h"
#include "data/LeaseSet.h"
#include "netdb/NetDb.h"
#include "ClientContext.h"
#include "util/Base.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

using namespace i2p::http;
using i2p::data::IdentHash;
using zorv_test::FakeConsoleState;

namespace {

// Local time is the process's: the pages' timestamps are checked in UTC.
struct UtcZone {
  // Sets the process's TZ to UTC for the object's lifetime. The old value is copied into a string
  // before setenv runs, because the pointer from getenv may no longer be valid once the
  // environment changes.
  UtcZone() {
    const char* tz = std::getenv("TZ");
    if (tz) m_Saved = tz;
    // Keeps an unset TZ apart from an empty one: both leave m_Saved empty, but the destructor must
    // unset the first and set the second back.
    m_Had = tz != nullptr;
    setenv("TZ", "UTC", 1);
    // The C library's local time conversions use the zone that tzset reads, so it has to run after
    // the change here and again after the restore.
    tzset();
  }
  ~UtcZone() {
    if (m_Had)
      setenv("TZ", m_Saved.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::string m_Saved;
  bool m_Had = false;
};

struct English {
  // The expected texts are English, so tests that check page text create one before building a
  // page. Nothing is restored on destruction; the selected locale stays in place for whatever runs
  // next.
  English() { i2p::i18n::SelectLocale("english"); }
};

// Compares with the golden file (ZORV_UPDATE_GOLDEN=1 writes it instead); every line ends in CR LF.
void ExpectGolden(const std::string& name, const std::string& text) {
  zorv_test::ExpectGoldenFile(name, text);
  // Looks at each LF in turn. One is accepted after a CR, and also as the second LF of CR LF LF,
  // since the pages do emit an extra LF after some blocks (see the expected text in
  // BlocksPerFamily).
  for (size_t pos = text.find('\n'); pos != std::string::npos; pos = text.find('\n', pos + 1))
    if (pos == 0 || (text[pos - 1] != '\r' && text.compare(pos - 2, 3, "\r\n\n") != 0)) {
      ADD_FAILURE() << name << ": bare LF at " << pos;
      // One report per page is enough: a template with the wrong line ending would otherwise
      // produce a failure for every line.
      break;
    }
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Repeats one byte over the whole hash, so that different fills give different, recognisable
// hashes. Hash(0) would be 52 letters 'a' in Base32, the text that the ratchet table test expects
// for a session without a remote hash.
IdentHash Hash(uint8_t fill) {
  IdentHash h;
  h.Fill(fill);
  return h;
}

// A fixed destination identity: the RFC 8032 test key 1 as its Ed25519 signing key.
std::shared_ptr<const i2p::data::IdentityEx> FixedIdentity(uint8_t filler = 0x11) {
  // With this key and the filler constant, the identity hash is the same on each run, which lets
  // golden pages contain it. Only a public key is held here, so nothing can be signed with it;
  // LeaseSet1 takes real private keys for that.
  static const uint8_t ed25519[32] = {0xd7, 0x5a, 0x98, 0x01, 0x82, 0xb1, 0x0a, 0xb7, 0xd5, 0x4b, 0xfe,
                                      0xd3, 0xc9, 0x64, 0x07, 0x3a, 0x0e, 0xe1, 0x72, 0xf3, 0xda, 0xa6,
                                      0x23, 0x25, 0xaf, 0x02, 0x1a, 0x68, 0xf7, 0x07, 0x51, 0x1a};
  // 256 bytes of encryption key, the signing key at the end of its 128 bytes (fixed padding
  // before it), and a key certificate: Ed25519, ECIES-X25519
  std::vector<uint8_t> buf(256, filler);
  // The signing key is right-aligned in its 128-byte field: 96 bytes of padding and 32 of key.
  // With the 256 bytes before it and the 7 of the certificate, the buffer comes to 391 bytes.
  buf.insert(buf.end(), 96, 0x22);
  buf.insert(buf.end(), ed25519, ed25519 + 32);
  const uint8_t certificate[] = {5, 0, 4, 0, 7, 0, 4};
  buf.insert(buf.end(), certificate, certificate + sizeof(certificate));
  return std::make_shared<i2p::data::IdentityEx>(buf.data(), buf.size());
}

ConsoleTunnel Tunnel(uint32_t id, int state, int32_t latency, std::vector<ConsoleTunnelHop> hops, uint64_t bytes,
                     bool exploratory = false) {
  // Builds a tunnel row. A latency of -1 stands for one not measured, and the pages then print no
  // time; a hop whose second member is 0 is printed without the small grey letter.
  ConsoleTunnel t;
  t.id = id;
  t.state = state;
  t.latency = latency;
  t.hops = std::move(hops);
  t.bytes = bytes;
  t.exploratory = exploratory;
  return t;
}

// A destination with something in every part of its page.
ConsoleDestination FullDestination() {
  // Returned by value, so a test may change its own copy without affecting others. The lease set
  // type and the public flag are left at their defaults; RegistrationFormAndB33 sets them itself.
  ConsoleDestination d;
  d.identity = FixedIdentity();
  d.nickname = "site";
  // One remote lease set has the optional last value and the other lacks it, so the page has to
  // handle both in the same table.
  d.remoteLeaseSets = {{Hash(0x21), 3, uint16_t(4)}, {Hash(0x22), 1, std::nullopt}};
  d.hasPool = true;
  d.inbound = {Tunnel(1001, 3, 1499, {{Hash(0x31), 'X'}, {Hash(0x32), 0}}, 2048)};
  d.outbound = {Tunnel(2002, 0, -1, {{Hash(0x33), 'P'}}, 0)};
  d.elGamalIncomingTags = 4;
  // The two tag counts are different so that their sum is telling: the page must print 10 + 5 = 15
  // as the outgoing total.
  d.elGamalSessions = {{Hash(0x41), 10}, {Hash(0x42), 5}};
  d.ratchetIncomingTags = 9;
  // Sessions come from a callback that is given a deadline and may return nothing. This one
  // answers at once, with one session that has a remote hash and one that has none;
  // RatchetSessionsNotDelivered replaces it with callbacks that behave differently.
  d.ratchetSessions = [](std::chrono::steady_clock::time_point) {
    return std::optional<ConsoleRatchetSessions>(ConsoleRatchetSessions{{Hash(0x51), 2}, {std::nullopt, 0}});
  };
  ConsoleStream open;
  open.recvStreamID = 123456;
  open.remote = Hash(0x61);
  open.sent = 1000;
  open.received = 2000;
  open.unacked = 1;
  open.receiveQueue = 2;
  open.sendBuffer = 3;
  // The fractions are there to tell truncation from rounding: 1500.9 must be shown as 1500 and
  // 10.7 as 10, where rounding would give 1501 and 11.
  open.rtt = 1500.9;
  open.window = 10.7;
  open.status = 1;
  // Copied after the first stream is filled in, so the two rows differ only in the stream ID and
  // the status, both zero here.
  ConsoleStream unnumbered = open;
  unnumbered.recvStreamID = 0;
  unnumbered.status = 0;
  d.streams = {open, unnumbered};
  return d;
}

// Runs one page function against a string stream and returns what it wrote, so pages can be
// checked without a server or a request.
std::string Page(const std::function<void(std::ostream&)>& build) {
  std::ostringstream s;
  // A new stream takes the global locale, which could group digits or change the decimal point.
  // The classic locale keeps 1234567890 and "0.00 KiB" the same on every machine.
  s.imbue(std::locale::classic());
  build(s);
  return s.str();
}

struct Reply {
  int code = 0;
  std::string body;
};

// Takes the longer route that Page skips: the raw request is parsed, answered by the console and
// the reply is parsed again, so routing, parameter decoding and token checks take part too. The
// target goes into the request line as it is, so it must already be encoded and hold no spaces.
Reply Get(WebConsole& console, const std::string& target) {
  const std::string raw = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  RequestAccumulator acc;
  // The whole request is handed over in one piece and ends with the empty line, so a single Add
  // has to complete it before GetRequest is used.
  EXPECT_EQ(acc.Add(raw.data(), raw.size()), RequestAccumulator::eComplete);
  const std::string bytes = console.Answer(acc.GetRequest(), "127.0.0.1", "127.0.0.1");
  HTTPResponse r;
  // A positive result is the length of the status line and headers, which makes the rest of the
  // bytes the body. On failure the body stays empty, and the caller's checks fail rather than
  // substr being given a bad offset.
  const int len = r.Parse(bytes.data(), bytes.size());
  EXPECT_GT(len, 0);
  return {r.code, len > 0 ? bytes.substr(len) : std::string()};
}

// The value of a parameter in the first link of the page that carries it.
std::string LinkParam(const std::string& page, const std::string& key) {
  // The search is for plain text, not for a parsed parameter, so the key must not be the tail of a
  // longer parameter name that occurs earlier in the page.
  const size_t pos = page.find(key + "=");
  if (pos == std::string::npos) return {};
  const size_t start = pos + key.size() + 1;
  // The value ends at the next '&' or at either kind of quote. From "?page=x&b32=abc&token=1" the
  // key "b32" gives "abc". If no such character follows, substr stops at the end of the page.
  return page.substr(start, page.find_first_of("&\"'", start) - start);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Local destinations

TEST(WebConsolePagesDestinations, ListGolden) {
  English en;
  FakeConsoleState st;
  st.localDestinations = {Hash(1), Hash(2)};
  // The nickname holds quotes and a tag, so it shows whether the page escapes text that a client
  // chose. The second session has no destination and must leave no trace in the list, not even its
  // nickname.
  ConsoleI2CPSession withDest{7, Hash(3), "my \"nick\" <b>"};
  ConsoleI2CPSession withoutDest{8, std::nullopt, "never shown"};
  st.i2cpSessions = std::vector<ConsoleI2CPSession>{withDest, withoutDest};
  const std::string page = Page([&](std::ostream& s) { ShowLocalDestinations(s, st, st.settings); });
  ExpectGolden("local_destinations.html", page);
  EXPECT_FALSE(Has(page, "never shown"));
  EXPECT_FALSE(Has(page, "\"nick\""));
  EXPECT_TRUE(Has(page, "[ my &quot;nick&quot; &lt;b&gt; ]"));

  // without an I2CP server, or with no session, the I2CP list is left out
  struct Case {
    std::optional<std::vector<ConsoleI2CPSession>> sessions;
    bool listed;
  } cases[] = {{std::nullopt, false}, {std::vector<ConsoleI2CPSession>{}, false}, {st.i2cpSessions, true}};
  // The last case holds its own copy of the two sessions, made when the array was built, so it
  // still lists them after the earlier rounds have overwritten st.i2cpSessions.
  for (const auto& c : cases) {
    st.i2cpSessions = c.sessions;
    const std::string p = Page([&](std::ostream& s) { ShowLocalDestinations(s, st, st.settings); });
    EXPECT_EQ(Has(p, "I2CP"), c.listed);
    // The router's own destinations must be listed whatever the state of I2CP.
    EXPECT_TRUE(Has(p, "?page=local_destination&b32=" + Hash(2).ToBase32() + "\">"));
  }
}

TEST(WebConsolePagesDestinations, OneDestinationGolden) {
  English en;
  FakeConsoleState st;
  // A webroot other than the default shows in the golden file whether the links are built from the
  // setting.
  st.settings.webroot = "/console/";
  const ConsoleDestination d = FullDestination();
  const IdentHash h = d.identity->GetIdentHash();
  // The view is stored under the identity's real hash, because the page decodes its Base32
  // parameter and looks the destination up by the result.
  st.destinationViews[h] = d;
  const std::string page =
      Page([&](std::ostream& s) { ShowLocalDestination(s, st, st.settings, h.ToBase32(), 12345); });
  ExpectGolden("local_destination.html", page);
  EXPECT_TRUE(Has(page, "<td> !! FIXME !! </td>"));
  EXPECT_TRUE(Has(page, "<td>1500</td><td>10</td>"));  // rtt and window truncated
  // a ratchet session without its remote hash shows the all-zero hash
  EXPECT_TRUE(Has(page, "<tr><td>" + std::string(52, 'a') + ".b32.i2p</td><td>0</td></tr>"));
  EXPECT_TRUE(Has(page, "Outgoing: <i>15</i>"));
}

TEST(WebConsolePagesDestinations, B32Parameter) {
  English en;
  FakeConsoleState st;
  const ConsoleDestination d = FullDestination();
  const IdentHash h = d.identity->GetIdentHash();
  st.destinationViews[h] = d;
  const std::string b32 = h.ToBase32();
  std::string upper = b32;
  // toupper is defined only for values of unsigned char and EOF, hence the cast before the call
  // and the conversion back.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string param;
    bool found;
  } cases[] = {
      {b32, true},
      {b32 + ".b32.i2p", true},
      {b32 + "\"><script>alert(1)</script>", true},
      {upper, false},
      {b32.substr(0, 51), false},
      {"", false},
  };
  // A 32-byte hash takes 52 Base32 characters, as 51 of them carry only 255 bits; that is why the
  // parameter cut to 51 is not found. Text after the 52nd character is ignored, so the ".b32.i2p"
  // suffix and the script tail both still find the destination. Upper case does not decode.
  for (const auto& c : cases) {
    const std::string page = Page([&](std::ostream& s) { ShowLocalDestination(s, st, st.settings, c.param, 99); });
    EXPECT_EQ(Has(page, "Such destination is not found"), !c.found) << c.param;
    EXPECT_FALSE(Has(page, "<script>")) << c.param;
    // The tail of the parameter must not come back in a link, so the first link is compared with
    // the exact Base32 text, not merely searched for it.
    if (c.found) {
      // every link carries the Base32 of the decoded hash
      EXPECT_EQ(LinkParam(page, "b32"), b32) << c.param;
      EXPECT_TRUE(Has(page, "?cmd=closestream&b32=" + b32 + "&streamID=123456&token=99\"")) << c.param;
    }
  }
}

TEST(WebConsolePagesDestinations, RegistrationFormAndB33) {
  English en;
  struct Case {
    int leaseSetType;
    bool isPublic;
    uint32_t token;
    bool form, b33;
  } cases[] = {
      {3, true, 5, true, false},
      {3, false, 5, false, false},  // unpublished
      {3, true, 0, false, false},   // no token
      {5, true, 5, false, true},
      {5, false, 5, false, true},
  };
  const ConsoleSettings settings;
  // The form needs all three at once: type 3, a published lease set and a nonzero token. The B33
  // block depends on the type alone, so both type 5 cases show it, published or not.
  for (const auto& c : cases) {
    ConsoleDestination d = FullDestination();
    d.leaseSetType = c.leaseSetType;
    d.isPublic = c.isPublic;
    // The destination is passed in directly, so no console state or lookup is involved and only
    // the three varied inputs decide the result.
    const std::string page = Page([&](std::ostream& s) { ShowLeaseSetDestination(s, settings, d, c.token); });
    EXPECT_EQ(Has(page, "name=\"cmd\" value=\"get_reg_string\""), c.form) << c.leaseSetType << c.isPublic << c.token;
    EXPECT_EQ(Has(page, "slide-b33"), c.b33) << c.leaseSetType;
    if (c.b33) {
      // The expected address is derived from the same identity as the page's, so no blinded
      // address has to be written out here.
      const std::string b33 = i2p::data::BlindedPublicKey(d.identity).ToB33();
      EXPECT_TRUE(Has(page, "<div class=\"slidecontent\">\r\n" + b33 + ".b32.i2p<br>\r\n")) << page;
    }
  }
}

TEST(WebConsolePagesDestinations, RatchetSessionsNotDelivered) {
  English en;
  ConsoleDestination d = FullDestination();
  std::optional<std::chrono::steady_clock::duration> waited;
  // Records how much time the page allows and then reports that nothing arrived. The captured
  // optional also proves that the callback was called at all.
  d.ratchetSessions = [&](std::chrono::steady_clock::time_point deadline) {
    waited = deadline - std::chrono::steady_clock::now();
    return std::optional<ConsoleRatchetSessions>();
  };
  const std::string page = Page([&](std::ostream& s) { ShowLeaseSetDestination(s, ConsoleSettings(), d, 1); });
  // An undelivered answer must not look like an empty one: it adds the "not available" line, while
  // the count is 0 in both cases. The incoming tag count does not come from the callback and is
  // shown regardless.
  EXPECT_TRUE(Has(page, "Incoming Tags: <i>9</i><br>\r\nSessions are not available<br>\r\nTags sessions: <i>0</i><br>\r\n"));
  // Stops the test here if the callback never ran, since the next lines dereference the optional.
  ASSERT_TRUE(waited);
  // The page allows three seconds. The clock is read again inside the callback, later than when
  // the deadline was set, so the remainder can't exceed 3 s; the lower bound leaves 100 ms for a
  // slow machine.
  EXPECT_GT(*waited, std::chrono::milliseconds(2900));
  EXPECT_LE(*waited, std::chrono::seconds(3));

  // delivered and empty; no incoming ratchet tags: no ratchet part at all
  d.ratchetSessions = [](std::chrono::steady_clock::time_point) {
    return std::optional<ConsoleRatchetSessions>(ConsoleRatchetSessions{});
  };
  const std::string empty = Page([&](std::ostream& s) { ShowLeaseSetDestination(s, ConsoleSettings(), d, 1); });
  EXPECT_TRUE(Has(empty, "Incoming Tags: <i>9</i><br>\r\nTags sessions: <i>0</i><br>\r\n"));
  d.ratchetIncomingTags = 0;
  // With no incoming ratchet tags the page is expected not to ask for sessions. Calling an empty
  // std::function throws, so a page that called it unchecked would fail the test.
  d.ratchetSessions = nullptr;
  const std::string none = Page([&](std::ostream& s) { ShowLeaseSetDestination(s, ConsoleSettings(), d, 1); });
  EXPECT_FALSE(Has(none, "ECIESx25519"));
  // no ElGamal sessions: the count 0 without a table
  d.elGamalSessions.clear();
  const std::string noTags = Page([&](std::ostream& s) { ShowLeaseSetDestination(s, ConsoleSettings(), d, 1); });
  EXPECT_TRUE(Has(noTags, "Outgoing: <i>0</i><br>\r\n"));
  EXPECT_FALSE(Has(noTags, "slide-tags"));
}

TEST(WebConsolePagesDestinations, I2CPDestinationPage) {
  English en;
  FakeConsoleState st;
  st.router.i2cp = true;
  st.i2cpSessions = std::vector<ConsoleI2CPSession>{{7, Hash(3), "n"}};
  st.i2cpDestinations[7] = FullDestination();
  // The ID is read like a C number: leading blanks are skipped and reading stops at the first
  // character that is not a digit, so " 7" and "7abc" both mean session 7. Text without a number,
  // and a number too large for 32 bits, must end in "not found".
  struct Case {
    std::string id;
    bool found;
  } cases[] = {{"7", true}, {"7abc", true}, {" 7", true}, {"8", false}, {"abc", false}, {"", false},
               {"99999999999", false}};
  for (const auto& c : cases) {
    const std::string page = Page([&](std::ostream& s) { ShowI2CPLocalDestination(s, st, st.settings, c.id); });
    EXPECT_TRUE(Has(page, "<b>I2CP Local Destination:</b>")) << c.id;
    EXPECT_EQ(Has(page, "I2CP session not found"), !c.found) << c.id;
    if (c.found) {
      // An I2CP client's destination gets neither the registration form nor the stream table,
      // although FullDestination supplies streams. Its links carry token 0.
      EXPECT_FALSE(Has(page, "get_reg_string")) << c.id;
      EXPECT_FALSE(Has(page, "StreamID")) << c.id;
      EXPECT_TRUE(Has(page, "&token=0\" title=\"Expire LeaseSet\"")) << c.id;
    }
  }
  // the page's own expire button is refused for its token 0
  WebConsole console(st);
  const Reply page = Get(console, "/?page=i2cp_local_destination&i2cp_id=7abc");
  const size_t at = page.body.find("?cmd=expirelease");
  // Without this stop, substr below would be called with npos and throw.
  ASSERT_NE(at, std::string::npos);
  // Cuts the link out of the page up to its closing quote, so what is requested next is exactly
  // what the button would send.
  const std::string link = page.body.substr(at, page.body.find('"', at) - at);
  const Reply refused = Get(console, "/" + link);
  EXPECT_TRUE(Has(refused.body, "Invalid token")) << link;

  // No session list at all means that there is no I2CP server. The error then replaces the
  // heading, whereas an unknown session ID keeps the heading and puts the error under it.
  st.i2cpSessions = std::nullopt;
  const std::string off = Page([&](std::ostream& s) { ShowI2CPLocalDestination(s, st, st.settings, "7"); });
  EXPECT_TRUE(Has(off, "I2CP is not enabled"));
  EXPECT_FALSE(Has(off, "I2CP Local Destination"));
}

// ---------------------------------------------------------------------------------------
// Tunnels

TEST(WebConsolePagesTunnels, ListItems) {
  English en;
  const IdentHash known = Hash(0x31), unknown = Hash(0x32);
  // Hops are shown by the first four characters of their Base64 hash.
  const std::string k = known.ToBase64().substr(0, 4), u = unknown.ToBase64().substr(0, 4);
  struct Case {
    ConsoleTunnel tunnel;
    bool inbound;
    std::string expected;
  } cases[] = {
      {Tunnel(5, 3, 1499, {}, 0), true,
       "<div class=\"listitem\">&#8658; 5:me ( 1ms )<span class=\"tunnel established\"> established</span>, "
       "0.00 KiB\r\n</div>\r\n"},
      {Tunnel(5, 3, 1500, {}, 0), false,
       "<div class=\"listitem\">5:me &#8658; ( 2ms )<span class=\"tunnel established\"> established</span>, "
       "0.00 KiB\r\n</div>\r\n"},
      {Tunnel(6, 0, -1, {{known, 'X'}, {unknown, 0}}, 1024, true), true,
       "<div class=\"listitem\">&#8658; " + k + "<small style=\"color:gray\"> X</small> &#8658; " + u +
           " &#8658; 6:me<span class=\"tunnel building\"> building (exploratory)</span>, 1.00 KiB\r\n</div>\r\n"},
      {Tunnel(6, 6, -1, {{known, 'X'}, {unknown, 0}}, 0), false,
       "<div class=\"listitem\">6:me &#8658; " + k + "<small style=\"color:gray\"> X</small> &#8658; " + u +
           " &#8658;<span class=\"tunnel expiring\"> expiring</span>, 0.00 KiB\r\n</div>\r\n"},
  };
  // The expected texts fix several rules. Latency is rounded to the nearest millisecond, so 1499
  // gives 1ms and 1500 gives 2ms. Inbound tunnels list the hops first and end with "me"; outbound
  // ones start with "me" and keep an arrow after the last hop. Bytes are shown in KiB with two
  // decimals, so 1024 gives 1.00.
  for (const auto& c : cases) {
    const std::string item = Page([&](std::ostream& s) {
      if (c.inbound)
        ShowInboundTunnel(s, c.tunnel);
      else
        ShowOutboundTunnel(s, c.tunnel);
    });
    EXPECT_EQ(item, c.expected);
  }
  struct State {
    int state;
    std::string span;
  } states[] = {{0, "building\"> building"}, {1, "building\"> building"},  {2, "failed\"> declined"},
                {3, "established\"> established"}, {4, "failed\"> test failed"}, {5, "failed\"> failed"},
                {6, "expiring\"> expiring"},  {7, "unknown\"> unknown"},    {-1, "unknown\"> unknown"}};
  // States 0 and 1 share one text, while 2, 4 and 5 share the "failed" style but keep different
  // words. The values on either side of the range, 7 and -1, must fall back to "unknown".
  for (const auto& st : states) {
    const std::string d = Page([&](std::ostream& s) { FormatTunnelDetails(s, st.state, false, 0); });
    EXPECT_EQ(d, "<span class=\"tunnel " + st.span + "</span>, 0.00 KiB\r\n") << st.state;
  }
}

TEST(WebConsolePagesTunnels, TunnelsGolden) {
  English en;
  FakeConsoleState st;
  st.tunnels.queueSize = 3;
  st.tunnels.tbmQueueSize = 4;
  // Each direction has one exploratory and one ordinary tunnel, and tunnels with and without hops,
  // latency or traffic, so the golden file covers the combinations that single items do not.
  st.tunnels.inbound = {Tunnel(11, 3, 20000, {{Hash(0x71), 'O'}}, 4096, true), Tunnel(12, 3, 800, {}, 0)};
  st.tunnels.outbound = {Tunnel(21, 4, -1, {{Hash(0x72), 'N'}, {Hash(0x73), 0}}, 5000, true),
                         Tunnel(22, 2, -1, {}, 0)};
  const std::string page = Page([&](std::ostream& s) { ShowTunnels(s, st); });
  ExpectGolden("tunnels.html", page);
}

TEST(WebConsolePagesTunnels, TransitGolden) {
  English en;
  FakeConsoleState st;
  // Checked before anything is filled in: with a count of zero the page is one sentence and no
  // table.
  EXPECT_EQ(Page([&](std::ostream& s) { ShowTransitTunnels(s, st); }),
            "<b>Transit Tunnels:</b> no transit tunnels currently built.<br>\r\n");
  // The count is separate from the list of tunnels, so both have to be set for the table to be
  // built.
  st.transitCount = 3;
  st.transitTunnels = {{ConsoleTransitTunnel::eGateway, 7, 0, "AbCd-NTCP2V4"},
                       {ConsoleTransitTunnel::eEndpoint, 4000000000u, 1536, ""},
                       {ConsoleTransitTunnel::eParticipant, 1234567890, 1048576, "Wxyz-SSU2V6"}};
  const std::string page = Page([&](std::ostream& s) { ShowTransitTunnels(s, st); });
  ExpectGolden("transit_tunnels.html", page);
  // A gateway has only the arrow after the ID, an endpoint only the one before it and a
  // participant both. IDs are padded on the left to ten characters, the width of the largest
  // 32-bit number, and 4000000000 must not turn negative.
  EXPECT_TRUE(Has(page, "<td> &nbsp;</td><td class=\"tcell_right\">         7</td><td>&#8658;</td>"));
  EXPECT_TRUE(Has(page, "<td>&#8658;</td><td class=\"tcell_right\">4000000000</td><td> &nbsp;</td>"));
  EXPECT_TRUE(Has(page, "<td>&#8658;</td><td class=\"tcell_right\">1234567890</td><td>&#8658;</td>"));
}

// ---------------------------------------------------------------------------------------
// Transports

namespace {

// Derives the hash and both counters from one small number, so a row can be recognised by its
// traffic: 3 gives 300 sent and 30 received, shown as [300:30]. The established flag keeps its
// default, on which the tests rely to have these sessions listed.
ConsoleTransportSession Session(const std::string& address, uint16_t port, uint8_t hash, bool outgoing) {
  ConsoleTransportSession s;
  s.address = boost::asio::ip::make_address(address);
  s.port = port;
  s.ident = Hash(hash);
  s.outgoing = outgoing;
  s.sent = hash * 100;
  s.received = hash * 10;
  return s;
}

}  // namespace

TEST(WebConsolePagesTransports, Golden) {
  English en;
  FakeConsoleState st;
  auto v6 = Session("2001:db8::2", 9000, 1, false);
  auto v4b = Session("10.0.0.2", 80, 2, true);
  v4b.relayTag = 77;
  auto v4a = Session("10.0.0.1", 12345, 3, true);
  v4a.sendQueue = 5;
  v4a.pqLevel = 4;
  auto v4aPort = Session("10.0.0.1", 1000, 4, false);
  // Same address and port as v4a but another router hash. The page keeps the first of the two,
  // which the row with Hash(3) below confirms, and logs the second.
  auto dup = Session("10.0.0.1", 12345, 5, false);
  auto notEstablished = Session("9.9.9.9", 1, 6, false);
  notEstablished.established = false;
  auto scoped = Session("fe80::1%1", 9000, 7, true);
  // Deliberately out of order, so the order found in the page can only come from its own sorting.
  st.ntcp2 = ConsoleTransportSessions{v6, v4b, v4a, v4aPort, dup, notEstablished, scoped};
  // The SSU2 server exists but does not deliver its sessions, which is different from having no
  // server: the page must say so instead of leaving the block out.
  st.ssu2 = FakeConsoleState::SessionsReply{false, {}};
  // Has to exist before the page is built, as the duplicate is logged during that call.
  LogCapture log("error");
  const std::string page = Page([&](std::ostream& s) { ShowTransports(s, st); });
  EXPECT_EQ(log.Count("HTTPServer: Duplicate remote endpoint detected: 10.0.0.1:12345"), 1);
  ExpectGolden("transports.html", page);
  // v4 before v6, in endpoint order; the SSU2 line after the NTCP2 blocks
  const size_t a = page.find("10.0.0.1:1000"), b = page.find("10.0.0.1:12345"), c = page.find("10.0.0.2:80"),
               d = page.find("[2001:db8::2]:9000"), e = page.find("[fe80::1%1]:9000"),
               f = page.find("<b>SSU2</b>: Sessions are not available<br>\r\n");
  // Testing f alone against npos is enough: npos is the largest size_t, so if the whole chain is
  // increasing and f was found, all the others were found too.
  EXPECT_TRUE(a < b && b < c && c < d && d < e && e < f && f != std::string::npos) << page;
  EXPECT_FALSE(Has(page, "9.9.9.9"));
  EXPECT_TRUE(Has(page, " &#8658; " + Hash(3).ToBase64().substr(0, 4) + ": 10.0.0.1:12345 &nbsp;  [300:30] [queue:5] [pq=4]</div>"));
  EXPECT_TRUE(Has(page, "[itag:77]"));
  // The fake notes the time it was given to answer; without a call there would be nothing to
  // dereference below. The bounds follow the same reasoning as for the ratchet sessions.
  ASSERT_TRUE(st.ssu2Wait);
  EXPECT_GT(*st.ssu2Wait, std::chrono::milliseconds(2900));
  EXPECT_LE(*st.ssu2Wait, std::chrono::seconds(3));
}

TEST(WebConsolePagesTransports, Markers) {
  English en;
  struct Case {
    uint64_t handshakeMs;
    int pq;
    bool slow;
    bool pqShown;
  } cases[] = {{500, 2, false, false}, {501, 3, true, true},  {9999, 4, true, true},
               {10000, 5, false, true}, {0, 2, false, false}, {20, 1, false, false}};
  // Pairs around each limit: a handshake counts as slow above 500 ms and below 10000 ms, so 501
  // and 9999 are marked while 500 and 10000 are not. The pq marker starts at level 3; levels 1 and
  // 2 show nothing.
  for (const auto& c : cases) {
    FakeConsoleState st;
    auto s = Session("10.1.1.1", 1, 1, true);
    s.handshakeMs = c.handshakeMs;
    s.pqLevel = c.pq;
    st.ntcp2 = ConsoleTransportSessions{s};
    const std::string page = Page([&](std::ostream& o) { ShowTransports(o, st); });
    EXPECT_EQ(Has(page, " [slow]"), c.slow) << c.handshakeMs;
    EXPECT_EQ(Has(page, " [pq=" + std::to_string(c.pq) + "]"), c.pqShown) << c.pq;
  }
}

TEST(WebConsolePagesTransports, BlocksPerFamily) {
  English en;
  FakeConsoleState st;
  // only IPv6 SSU2 sessions: one block with the v6 ids
  st.ssu2 = FakeConsoleState::SessionsReply{true, {Session("2001:db8::5", 5, 1, false)}};
  const std::string page = Page([&](std::ostream& s) { ShowTransports(s, st); });
  // The whole page is compared, so a stray IPv4 or NTCP2 block would fail it. The session is
  // incoming, which puts the arrow after the endpoint; outgoing ones have it in front. The empty
  // list item that closes the block is part of the expected text.
  EXPECT_EQ(page,
            "<b>Transports:</b><br>\r\n<div class='slide'><label for='slide_ssu2v6'><b>SSU2v6</b> ( 1 )</label>\r\n"
            "<input type=\"checkbox\" id=\"slide_ssu2v6\" />\r\n<div class=\"slidecontent list\">\r\n\r\n"
            "<div class=\"listitem\">\r\n &nbsp; " +
                Hash(1).ToBase64().substr(0, 4) +
                ": [2001:db8::5]:5 &#8658;  [100:10]</div>\r\n\n<div class=\"listitem\">\r\n&nbsp; </div>\r\n\n"
                "</div>\r\n</div>\r\n\r\n");
  // no servers, empty tables, or none established: the heading only
  FakeConsoleState none;
  EXPECT_EQ(Page([&](std::ostream& s) { ShowTransports(s, none); }), "<b>Transports:</b><br>\r\n");
  none.ntcp2 = ConsoleTransportSessions{};
  auto idle = Session("10.0.0.1", 1, 1, true);
  // A block is left out when it would have no row, even if the server does hold sessions that are
  // not established yet.
  idle.established = false;
  none.ssu2 = FakeConsoleState::SessionsReply{true, {idle}};
  EXPECT_EQ(Page([&](std::ostream& s) { ShowTransports(s, none); }), "<b>Transports:</b><br>\r\n");
}

// ---------------------------------------------------------------------------------------
// Lease sets of the network database

namespace {

// The clock source is a plain function without arguments, so the time it returns has to live
// outside it. There is one value for the process, which means that only one WallClock may be alive
// at a time.
uint64_t g_NowUs = 0;
uint64_t FakeWall() { return g_NowUs; }

struct WallClock {
  explicit WallClock(uint64_t ms) {
    // The value is in microseconds and is set before the source is installed, so no reader sees an
    // earlier test's time.
    g_NowUs = ms * 1000;
    i2p::util::SetWallClockSource(FakeWall);
  }
  // Takes the fake clock out again; LeaseSetsFromTheDatabase needs the real time for its end
  // dates.
  ~WallClock() { i2p::util::SetWallClockSource(nullptr); }
};

// A signed type-1 record with leases (tunnel ID, end date in ms); gateways are Hash(id).
std::shared_ptr<const std::vector<uint8_t>> LeaseSet1(const i2p::data::PrivateKeys& keys,
                                                      const std::vector<std::pair<uint32_t, uint64_t>>& leases) {
  // Lays the record out in order: identity, 256 bytes of encryption key, an empty signing key
  // field, a one-byte lease count, the leases and the signature. The field lengths that depend on
  // the key type are taken from the identity, so the layout follows the keys passed in.
  auto id = keys.GetPublic();
  std::vector<uint8_t> buf(id->GetFullLen());
  id->ToBuffer(buf.data(), buf.size());
  buf.insert(buf.end(), 256, 0x11);
  buf.insert(buf.end(), id->GetSigningPublicKeyLen(), 0);
  // The count is a single byte, so the list may not hold more than 255 leases.
  buf.push_back(uint8_t(leases.size()));
  for (const auto& [tunnelID, end] : leases) {
    // Only the low byte of the tunnel ID goes into the gateway hash, so IDs that are equal modulo
    // 256 would share a gateway.
    auto gw = Hash(uint8_t(tunnelID));
    buf.insert(buf.end(), gw.data(), gw.data() + 32);
    // Each lease takes 44 bytes: the 32-byte gateway, then 4 bytes of tunnel ID and 8 of end date,
    // both big-endian.
    uint8_t b[12];
    i2p::util::PutBE32(b, tunnelID);
    i2p::util::PutBE64(b + 4, end);
    buf.insert(buf.end(), b, b + 12);
  }
  // The signature covers the bytes up to here and not its own space. The buffer is enlarged before
  // Sign is called, because a resize may move the data and would invalidate the pointers handed to
  // it.
  const size_t n = buf.size();
  buf.resize(n + id->GetSignatureLen());
  keys.Sign(buf.data(), n, buf.data() + n);
  return std::make_shared<const std::vector<uint8_t>>(std::move(buf));
}

}  // namespace

TEST(WebConsolePagesLeaseSets, Golden) {
  English en;
  UtcZone utc;
  constexpr uint64_t kEnd = 1700000000123;  // 14/11/2023 22:13:20.123 UTC
  // Puts the present two minutes before kEnd. The first record's lease is then still running,
  // while the second's, which ends ten minutes before kEnd, has been over for eight minutes.
  WallClock clock(kEnd - 120000);
  // The keys are new on each run, so the golden comparison holds only as long as the page shows
  // nothing derived from them. The headings come from the fixed hashes given with the records, not
  // from the identities inside.
  const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                            i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true);
  FakeConsoleState st;
  st.router.floodfill = true;
  auto current = LeaseSet1(keys, {{7, kEnd}});
  auto ended = LeaseSet1(keys, {{8, kEnd - 600000}});
  // The bytes are the same as in the current record; it is the store type 7 given below that keeps
  // the page from listing leases for it.
  auto broken = std::make_shared<const std::vector<uint8_t>>(*current);
  st.netDbLeaseSets = {{Hash(0x81), 1, current}, {Hash(0x82), 1, ended}, {Hash(0x83), 7, broken}};
  const std::string page = Page([&](std::ostream& s) { ShowLeasesSets(s, st, st.router); });
  ExpectGolden("leasesets.html", page);
  EXPECT_TRUE(Has(page, "for=\"slide1\">" + Hash(0x81).ToBase32()));
  EXPECT_TRUE(Has(page, "for=\"slide2\">" + Hash(0x82).ToBase32()));
  EXPECT_TRUE(Has(page, "<b>EndDate:</b> 14/11/2023 22:13:20.123<br>"));
  EXPECT_TRUE(Has(page, "<div class=\"leaseset listitem\">\r\n<div class=\"slide\"><label for=\"slide1\">"));
  // a record whose leases have all ended is expired, is refused by the parse and lists no lease
  EXPECT_TRUE(Has(page, "<div class=\"leaseset listitem expired\">\r\n<div class=\"invalid\">!! Invalid !! "
                       "</div>\r\n<div class=\"slide\"><label for=\"slide2\">"));
  // Starts at the second label and runs to the end of the page. The third block has no lease line,
  // as checked below, so the count found here belongs to the second.
  const std::string second = page.substr(page.find("for=\"slide2\""));
  EXPECT_TRUE(Has(second, "<b>Non Expired Leases: 0</b><br>"));
  // the type-7 block has no lease lines
  const std::string third = page.substr(page.find("for=\"slide3\""));
  EXPECT_TRUE(Has(third, "<b>Store type:</b> 7<br>"));
  EXPECT_FALSE(Has(third, "Non Expired Leases"));
}

TEST(WebConsolePagesLeaseSets, EmptyAndTimestamps) {
  English en;
  UtcZone utc;
  FakeConsoleState st;
  st.router.floodfill = true;
  EXPECT_EQ(Page([&](std::ostream& s) { ShowLeasesSets(s, st, st.router); }), "<b>LeaseSets:</b> 0<br>\r\n");
  // An empty list reads differently with floodfill off: the page gives the reason instead of a
  // count of 0.
  st.router.floodfill = false;
  EXPECT_EQ(Page([&](std::ostream& s) { ShowLeasesSets(s, st, st.router); }),
            "<b>LeaseSets:</b> floodfill mode is disabled.<br>\r\n");
  struct Case {
    uint64_t ms;
    const char* text;
  } cases[] = {{1700000000123, "14/11/2023 22:13:20.123"},
               {0, "01/01/1970 00:00:00.000"},
               {1709164800999, "29/02/2024 00:00:00.999"},
               {5, "01/01/1970 00:00:00.005"}};
  // Covers the epoch itself, a leap day and milliseconds that need leading zeros: 5 must become
  // ".005". The expected texts are in UTC and depend on the UtcZone above.
  for (const auto& c : cases) EXPECT_EQ(FormatTimestamp(c.ms), c.text);
}

// ---------------------------------------------------------------------------------------
// Client services

TEST(WebConsolePagesServices, SAMSessionsGolden) {
  English en;
  FakeConsoleState st;
  st.router.sam = true;
  // Session IDs are free text. One would split into two parameters if put into a link as it is,
  // the other is markup; both must survive as links and be escaped as text.
  st.samSessions = std::vector<ConsoleSAMSessionRow>{{"a&b=c", "nick"}, {"<script>x</script>", "<i>n</i>"}};
  ConsoleSAMSession session;
  session.ident = Hash(0x91);
  // Each entry is a socket type, whether it is open, and its endpoint text. The set mixes open and
  // closed sockets, a missing peer, an IPv6 address and an endpoint made of markup.
  session.sockets = {{5, true, "127.0.0.1:1"},        // terminated
                     {3, true, "127.0.0.1:40000"},    // open acceptor
                     {2, true, ""},                   // its peer has gone
                     {1, false, "127.0.0.1:2"},       // closed
                     {4, true, "[::1]:3"},
                     {0, true, "<b>"}};
  st.samSessionViews["a&b=c"] = session;
  st.samSessionViews["<script>x</script>"] = session;
  const std::string list = Page([&](std::ostream& s) { ShowSAMSessions(s, st, st.settings, st.router); });
  ExpectGolden("sam_sessions.html", list);
  EXPECT_FALSE(Has(list, "<script>"));
  EXPECT_TRUE(Has(list, "&lt;script&gt;x&lt;/script&gt;"));

  // each link leads to its session's page
  WebConsole console(st);
  for (const std::string id : {"a&b=c", "<script>x</script>"}) {
    // The links carry the ID in Base64, which keeps '&', '=' and '<' out of the query. The request
    // below then checks that the console decodes it back to the same session.
    const std::string b64 = i2p::data::EncodeBase64(reinterpret_cast<const uint8_t*>(id.data()), id.size());
    ASSERT_TRUE(Has(list, "?page=sam_session&sam_id=" + b64 + "\">")) << id;
    const Reply reply = Get(console, "/?page=sam_session&sam_id=" + b64);
    EXPECT_EQ(reply.code, 200);
    EXPECT_TRUE(Has(reply.body, "<b>SAM Session:</b>")) << id;
    EXPECT_FALSE(Has(reply.body, "<script>")) << id;
  }
  const std::string one = Page([&](std::ostream& s) {
    ShowSAMSession(s, st, st.settings, st.router, i2p::data::EncodeBase64(reinterpret_cast<const uint8_t*>("a&b=c"), 5));
  });
  ExpectGolden("sam_session.html", one);
  // Only the acceptor's endpoint is asked for in brackets. The bare "stream" and "session" items
  // below match the socket without a peer and the closed one, whose endpoints are not shown.
  EXPECT_TRUE(Has(one, "<div class=\"listitem\">unknown</div>\r\n<div class=\"listitem\">acceptor [127.0.0.1:40000]</div>"));
  EXPECT_TRUE(Has(one, "<div class=\"listitem\">stream</div>"));
  EXPECT_TRUE(Has(one, "<div class=\"listitem\">session</div>"));
}

TEST(WebConsolePagesServices, SAMErrors) {
  English en;
  FakeConsoleState st;
  st.router.sam = true;
  st.samSessions = std::vector<ConsoleSAMSessionRow>{};
  EXPECT_EQ(Page([&](std::ostream& s) { ShowSAMSessions(s, st, st.settings, st.router); }),
            "<b>SAM sessions:</b> no sessions currently running.<br>\r\n");
  struct Case {
    std::string samID;
    const char* error;
  } cases[] = {{"", "No sam_id"}, {"!!!!", "Invalid sam_id"}, {"YWJj", "SAM session not found"}};
  // The checks run in steps, each with its own message: an empty parameter, then text that is not
  // Base64, then a well-formed ID for which there is no session.
  for (const auto& c : cases)
    EXPECT_EQ(Page([&](std::ostream& s) { ShowSAMSession(s, st, st.settings, st.router, c.samID); }),
              std::string("<b>ERROR:</b>&nbsp;") + c.error + "<br>\r\n")
        << c.samID;
  // With SAM off both pages give the same error. The ID that was "not found" a moment ago now
  // reports "disabled", so the switch is looked at before the parameter.
  st.router.sam = false;
  st.samSessions = std::nullopt;
  EXPECT_EQ(Page([&](std::ostream& s) { ShowSAMSessions(s, st, st.settings, st.router); }),
            "<b>ERROR:</b>&nbsp;SAM disabled<br>\r\n");
  EXPECT_EQ(Page([&](std::ostream& s) { ShowSAMSession(s, st, st.settings, st.router, "YWJj"); }),
            "<b>ERROR:</b>&nbsp;SAM disabled<br>\r\n");
}

TEST(WebConsolePagesServices, I2PTunnelsGolden) {
  English en;
  FakeConsoleState st;
  st.services.clientTunnels = {{"irc <client>", Hash(1), 0}};
  st.services.httpProxy = Hash(2);
  st.services.socksProxy = Hash(3);
  st.services.serverTunnels = {{"web", Hash(4), 80}};
  st.services.udpClients = {{"udp-c", Hash(5), 0}};
  st.services.udpServers = {{"udp-s", Hash(6), 0}};
  // The four engines differ in what a web link needs. "plain" and "pathed" have a panel and an RPC
  // path, "noweb" has a path but no panel, and "alone" has a panel but no server that routes to
  // it.
  st.torrents.engines = {{"plain", Hash(7), true}, {"pathed", Hash(8), true}, {"noweb", Hash(9), false},
                         {"alone", Hash(10), true}};
  // An RPC path names the engine it serves or none. The panel's address is the path with its last
  // part "rpc" replaced by "web", so "/rpc" on 9091 gives "/web/" and "/t/rpc" on 9092 gives
  // "/t/web/".
  ConsoleRPCServer first{9091, {{"/rpc", std::string("plain")}, {"/x/rpc", std::nullopt}}};
  ConsoleRPCServer second{9092, {{"/noweb/rpc", std::string("noweb")}, {"/t/rpc", std::string("pathed")},
                                 {"/t/rpc/", std::string("pathed")}}};
  // The empty entry in the middle must be logged and skipped; the links for the server after it
  // show that the loop goes on.
  st.torrents.servers = {first, std::nullopt, second};
  LogCapture log("debug");
  const std::string page = Page([&](std::ostream& s) { ShowI2PTunnels(s, st, st.settings); });
  ExpectGolden("i2p_tunnels.html", page);
  EXPECT_GE(log.Count("HTTPServer: GetTorrentsRPCServers return nothing"), 1);
  // Cuts out one engine's row, from its name to the end of its div, so a link in a neighbouring
  // row can't satisfy or break a check. An unknown name gives an empty string.
  auto row = [&](const std::string& name) {
    const size_t at = page.find(">" + name + "</a>");
    return at == std::string::npos ? std::string() : page.substr(at, page.find("</div>", at) - at);
  };
  EXPECT_TRUE(Has(row("plain"), "<a href='http://localhost:9091/web/' "));
  EXPECT_TRUE(Has(row("pathed"), "<a href='http://localhost:9092/t/web/' "));
  EXPECT_TRUE(Has(row("pathed"), "location.hostname + ':' + 9092 + '/t/web/'"));
  EXPECT_FALSE(Has(row("noweb"), "Web Panel"));
  EXPECT_FALSE(Has(row("alone"), "Web Panel"));
  EXPECT_FALSE(Has(page, "<client>"));
  EXPECT_TRUE(Has(page, ">web</a> &#8658; " + i2p::data::MakeB32Address(Hash(4)) + ":80</div>"));
}

TEST(WebConsolePagesServices, I2PTunnelsSections) {
  English en;
  FakeConsoleState st;
  // Without services or torrents the page is empty, with no headings either. With the HTTP proxy
  // alone, only the client section appears, which the full comparison below confirms.
  EXPECT_EQ(Page([&](std::ostream& s) { ShowI2PTunnels(s, st, st.settings); }), "");
  st.services.httpProxy = Hash(2);
  EXPECT_EQ(Page([&](std::ostream& s) { ShowI2PTunnels(s, st, st.settings); }),
            "<b>Client Tunnels:</b><br>\r\n<div class=\"list\">\r\n<div class=\"listitem\"><a href=\"/?page=local_"
            "destination&b32=" +
                Hash(2).ToBase32() + "\">HTTP Proxy</a> &#8656; " + i2p::data::MakeB32Address(Hash(2)) +
                "</div>\r\n\n</div>\r\n<br>\r\n");
}

// A SAM socket's endpoint as the real side reads it: none for a socket without a peer.
TEST(WebConsolePagesServices, SocketEndpoint) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free one, so the test can't collide with another program; the
  // real port is read back from local_endpoint.
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  boost::asio::ip::tcp::socket unconnected(io);
  // Opened but never connected, so the socket is valid and yet has no remote endpoint to report.
  // The function must return an empty text for it.
  unconnected.open(boost::asio::ip::tcp::v4());
  EXPECT_EQ(SocketEndpointText(unconnected), "");
  boost::asio::ip::tcp::socket client(io), server(io);
  // The blocking connect returns before accept is called, since the listening socket queues the
  // connection. That is why one thread is enough and the io_context is never run.
  client.connect(acceptor.local_endpoint());
  acceptor.accept(server);
  // Each end must report the other's address: the server side the client's temporary port, the
  // client side the listening port.
  EXPECT_EQ(SocketEndpointText(server), "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
  EXPECT_EQ(SocketEndpointText(client), "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()));
}

// ---------------------------------------------------------------------------------------
// The running router's side, with no transport, tunnel or client service started

TEST(WebConsolePagesRouter, PagesWithNothingRunning) {
  English en;
  // From here on the state is the program's real one and not the fake, so these tests see whatever
  // the process has set up so far.
  auto state = MakeRouterConsoleState();
  const ConsoleSettings settings;
  struct Case {
    const char* name;
    std::function<void(std::ostream&)> build;
    std::string expected;  // the whole page, or a part of it when partial
    bool partial;
  } cases[] = {
      {"transports", [&](std::ostream& s) { ShowTransports(s, *state); }, "<b>Transports:</b><br>\r\n", false},
      {"tunnels", [&](std::ostream& s) { ShowTunnels(s, *state); },
       "<b>Queue size:</b> 0<br>\r\n<br>\r\n<b>TBM Queue size:</b> 0<br>\r\n", true},
      {"transit", [&](std::ostream& s) { ShowTransitTunnels(s, *state); },
       "<b>Transit Tunnels:</b> no transit tunnels currently built.<br>\r\n", false},
      // other tests of this program may have left destinations registered: the list is checked below
      {"destinations", [&](std::ostream& s) { ShowLocalDestinations(s, *state, settings); },
       "<b>Local Destinations:</b><br>\r\n<div class=\"list\">\r\n", true},
      {"destination", [&](std::ostream& s) { ShowLocalDestination(s, *state, settings, Hash(9).ToBase32(), 1); },
       "<b>ERROR:</b>&nbsp;Such destination is not found<br>\r\n", true},
      {"i2cp", [&](std::ostream& s) { ShowI2CPLocalDestination(s, *state, settings, "1"); },
       "<b>ERROR:</b>&nbsp;I2CP is not enabled<br>\r\n", false},
      {"i2p tunnels", [&](std::ostream& s) { ShowI2PTunnels(s, *state, settings); }, "", false},
  };
  // Pages whose text depends only on services that are not running are compared in full, the
  // others by a part. A failure prints the case's name, and for partial ones the page too.
  for (const auto& c : cases) {
    const std::string page = Page(c.build);
    if (c.partial)
      EXPECT_TRUE(Has(page, c.expected)) << c.name << "\n" << page;
    else
      EXPECT_EQ(page, c.expected) << c.name;
  }
  const std::string list = Page([&](std::ostream& s) { ShowLocalDestinations(s, *state, settings); });
  const auto registered = i2p::client::context.GetLocalDestinations();
  // The expected rows are taken from the client context itself, so destinations left by earlier
  // tests do no harm. Together with the row count below, this means that each one is listed and
  // nothing else is.
  for (const auto& [key, dest] : registered) EXPECT_TRUE(Has(list, "&b32=" + key.ToBase32() + "\">")) << list;
  size_t rows = 0;
  for (size_t pos = list.find("<div class=\"listitem\">"); pos != std::string::npos;
       pos = list.find("<div class=\"listitem\">", pos + 1))
    rows++;
  EXPECT_EQ(rows, registered.size());
  EXPECT_FALSE(Has(list, "I2CP"));
  // These return optionals, so the checks demand no value at all, which means "not running"; an
  // empty list would be a different answer and would fail.
  EXPECT_FALSE(state->ListSAMSessions());
  EXPECT_FALSE(state->NTCP2Sessions());
  // A deadline of now leaves no time for waiting, so the call can't hold up the test.
  EXPECT_FALSE(state->SSU2Sessions(std::chrono::steady_clock::now()));
}

// The network database's lease sets reach the page as copies that it parses itself.
TEST(WebConsolePagesRouter, LeaseSetsFromTheDatabase) {
  English en;
  const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                            i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, true);
  // Five minutes ahead of the real clock, so both leases are still running when the record is
  // added and when the page counts them.
  const uint64_t end = i2p::util::NowMilliseconds() + 300000;
  const auto record = LeaseSet1(keys, {{3, end}, {4, end}});
  // Unlike in the golden test, the record is stored under the hash of its own identity.
  const IdentHash ident = keys.GetPublic()->GetIdentHash();
  ASSERT_TRUE(i2p::data::netdb.AddLeaseSet(ident, record->data(), record->size()));
  auto state = MakeRouterConsoleState();
  const auto stored = state->ListNetDbLeaseSets();
  // Expects an otherwise empty database: a lease set left there by another test in the same
  // process would break this count.
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ident, ident);
  EXPECT_EQ(stored[0].storeType, 1);
  ASSERT_TRUE(stored[0].record);
  // Compares contents, not pointers: the record must come back byte for byte, signature included,
  // because the page parses these bytes again.
  EXPECT_EQ(*stored[0].record, *record);
  RouterSnapshot router;
  const std::string page = Page([&](std::ostream& s) { ShowLeasesSets(s, *state, router); });
  EXPECT_TRUE(Has(page, "<div class=\"leaseset listitem\">\r\n<div class=\"slide\"><label for=\"slide1\">" +
                            ident.ToBase32()))
      << page;
  EXPECT_TRUE(Has(page, "<b>Non Expired Leases: 2</b><br>")) << page;
}
