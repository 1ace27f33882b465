// Broker records, session descriptions, local addresses, the removal of local candidates
// (also on SDP made by aiortc at test time), the log scrubber and session identifiers.
#include <gtest/gtest.h>

#include <set>

#include "ProxyTestSupport.h"
#include "common/Log.h"
#include "common/Messages.h"
#include "common/Sdp.h"
#include "common/Util.h"
#include "lib/SignalingServer.h"

using namespace glimmet;
using namespace glimmet::messages;
namespace ip = boost::asio::ip;

// Whole strings are compared, so key order, the lack of spaces and the bare integer for Clients
// are fixed along with the values. The order differs by message: the poll puts Sid before Version,
// the answer puts Version before Sid.
TEST(Messages, PollRequestEncodingIsByteExact) {
  ProxyPollRequest r;
  r.Sid = "abc";
  r.Version = "0.9";  // Encode sets the version
  r.Type = "standalone";
  r.NAT = "unknown";
  r.Clients = 8;
  r.AcceptedRelayPattern = "glimmet.test$";
  auto out = r.Encode();
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.value,
            R"({"Sid":"abc","Version":"1.3","Type":"standalone","NAT":"unknown","Clients":8,"AcceptedRelayPattern":"glimmet.test$"})");
  // Version is not assigned here at all and still comes out as 1.3. Answer holds JSON as text, so
  // its inner quotes must appear escaped in the outer object.
  ProxyAnswerRequest a;
  a.Sid = "abc";
  a.Answer = "{\"type\":\"answer\"}";
  EXPECT_EQ(a.Encode().value, R"({"Version":"1.3","Sid":"abc","Answer":"{\"type\":\"answer\"}"})");
  // Empty strings and a zero are written out rather than left out, so a reader of the message
  // finds each key present.
  ProxyPollResponse p{"client match", "o", "", 0, ""};
  EXPECT_EQ(p.Encode().value, R"({"Status":"client match","Offer":"o","NAT":"","NextPoll":0,"RelayURL":""})");
}

// Keys match in any letter case (sTaTuS, oFFer), but the status text does not: "CLIENT MATCH" is
// taken as a failure and becomes the error text itself. A match needs a non-empty offer, while "no
// match" succeeds and drops the offer it came with. A missing NAT turns into "unknown", and a
// negative NextPoll of -5 passes through without being clamped.
TEST(Messages, PollResponseDecoding) {
  struct Case {
    const char* json;
    const char* error;  // empty: success
    const char* offer;
    const char* nat;
    int64_t nextPoll;
    const char* relay;
  } cases[] = {
      {R"({"Status":"client match","Offer":"x","NAT":"open","NextPoll":300000,"RelayURL":"wss://r/"})", "", "x",
       "open", 300000, "wss://r/"},
      {R"({"status":"CLIENT MATCH"})", "CLIENT MATCH", "", "", 0, ""},
      {R"({"sTaTuS":"client match","oFFer":"y"})", "", "y", "unknown", 0, ""},
      {R"({"Status":"no match","Offer":"dropped"})", "", "", "unknown", 0, ""},
      {R"({"Status":"polled too soon","Unknown":[1,2]})", "", "", "unknown", 0, ""},
      {R"({"Status":"client match","Offer":""})", "no supplied offer", "", "", 0, ""},
      {R"({"Status":"client match"})", "no supplied offer", "", "", 0, ""},
      {R"({"Status":"rate limited, try later"})", "rate limited, try later", "", "", 0, ""},
      {R"({"Status":""})", "received invalid data", "", "", 0, ""},
      {R"({})", "received invalid data", "", "", 0, ""},
      {R"(null)", "received invalid data", "", "", 0, ""},
      {R"({"Status":"no match","NextPoll":-5})", "", "", "unknown", -5, ""},
  };
  for (const auto& c : cases) {
    auto r = DecodeProxyPollResponse(c.json);
    // True when the row names an error text. Such a row ends at the continue, so its offer, NAT,
    // poll and relay columns are placeholders that nothing compares.
    if (*c.error) {
      ASSERT_TRUE(r.err) << c.json;
      EXPECT_EQ(r.err.Text(), c.error) << c.json;
      continue;
    }
    ASSERT_FALSE(r.err) << c.json << ": " << r.err.Text();
    EXPECT_EQ(r.value.Offer, c.offer) << c.json;
    EXPECT_EQ(r.value.NAT, c.nat) << c.json;
    EXPECT_EQ(r.value.NextPoll, c.nextPoll) << c.json;
    EXPECT_EQ(r.value.RelayURL, c.relay) << c.json;
  }
}

// A value of the wrong kind fails the whole message instead of falling back to a default, even
// when the status alone would be valid. The two number edges are a fraction (1.5) and
// 18446744073709551615, which is above the int64 maximum of 9223372036854775807. The last two rows
// are a cut-off object and empty input. Only the presence of an error is checked, not its text.
TEST(Messages, WrongJsonTypesFailTheDecoding) {
  const char* bad[] = {
      R"({"Status":1})",
      R"({"Status":"no match","NextPoll":"5"})",
      R"({"Status":"no match","NextPoll":1.5})",
      R"({"Status":"no match","NextPoll":18446744073709551615})",
      R"({"Status":"no match","Offer":{}})",
      R"({"Status":"no match","RelayURL":true})",
      R"([1,2])",
      R"({"Status":"no match")",
      R"()",
  };
  for (const char* json : bad) EXPECT_TRUE(DecodeProxyPollResponse(json).err) << json;
  EXPECT_TRUE(DecodeProxyAnswerResponse(R"({"Status":5})").err);
}

// A refused answer is not an error: "client gone" decodes without one and gives false, so a caller
// has to look at both err and value. An error is kept for replies whose status is empty or absent.
TEST(Messages, AnswerResponses) {
  struct Case {
    const char* json;
    const char* error;
    bool success;
  } cases[] = {
      {R"({"Status":"success"})", "", true},
      {R"({"status":"client gone"})", "", false},
      {R"({"Status":""})", "received invalid data", false},
      {R"({"Other":"x"})", "received invalid data", false},
  };
  for (const auto& c : cases) {
    auto r = DecodeAnswerResponse(c.json);
    if (*c.error) {
      EXPECT_EQ(r.err.Text(), c.error) << c.json;
    } else {
      ASSERT_FALSE(r.err) << c.json;
      EXPECT_EQ(r.value, c.success) << c.json;
    }
  }
}

// The answer is JSON inside a JSON string. The raw literal keeps its backslashes, so the text is
// already escaped when it is pasted into the request.
TEST(Messages, ProbeAnswerRequests) {
  const std::string answer = R"({\"type\":\"answer\",\"sdp\":\"v=0\"})";
  // Joins the parts without escaping them, so each argument must already be valid inside a JSON
  // string.
  auto req = [&](const std::string& version, const std::string& sid, const std::string& ans) {
    return R"({"Version":")" + version + R"(","Sid":")" + sid + R"(","Answer":")" + ans + R"("})";
  };
  // The version is judged by its major number: "1", "1.3" and "1.9" pass, while "10" fails
  // although it begins with the same digit, so a plain prefix test would not do. The last row has
  // a well-formed request around a bad description, and its error is the description decoder's own
  // text behind a prefix.
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {req("1.3", "s", answer), ""},
      {req("1.9", "s", answer), ""},
      {req("1", "s", answer), ""},
      {req("2.0", "s", answer), "using unknown version"},
      {req("10", "s", answer), "using unknown version"},
      {req("", "s", answer), "using unknown version"},
      {req("1.3", "", answer), "no supplied sid or answer"},
      {req("1.3", "s", ""), "no supplied sid or answer"},
      {req("1.3", "s", R"({\"type\":\"bogus\",\"sdp\":\"\"})"), "malformed session description: Unknown SDP type"},
  };
  for (const auto& c : cases) {
    auto r = DecodeProxyAnswerRequest(c.json);
    // A good row expects the empty text, so this one comparison covers success and failure alike.
    EXPECT_EQ(r.err.Text(), c.error) << c.json;
  }
}

// Set equality ignores order but fails on an extra type as well as on a missing one, so a change
// to the known types has to be made here too.
TEST(Messages, KnownProxyTypes) {
  EXPECT_EQ(KnownProxyTypes(), (std::set<std::string>{"standalone", "webext", "badge", "iptproxy", "bloco"}));
}

// The description contains CR LF pairs and quotes, the characters that JSON must escape, so a
// round trip that lost or doubled an escape would show in the sdp comparison.
TEST(SessionDescription, RoundTripAndErrors) {
  util::SessionDescription sd{"answer", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n\"quoted\"\r\n"};
  auto text = util::SerializeSessionDescription(sd);
  ASSERT_FALSE(text.err);
  EXPECT_EQ(text.value, R"({"type":"answer","sdp":"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\n\"quoted\"\r\n"})");
  auto back = util::DeserializeSessionDescription(text.value);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value.type, "answer");
  EXPECT_EQ(back.value.sdp, sd.sdp);
  // An absent field and a field of the wrong type give different messages. Type names are
  // case-sensitive, so "Offer" is unknown although "offer" is valid.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"sdp":"x"})", "cannot deserialize SessionDescription without type field"},
      {R"({"type":"offer"})", "cannot deserialize SessionDescription without sdp field"},
      {R"({"type":1,"sdp":"x"})", "invalid SDP type"},
      {R"({"type":"offer","sdp":2})", "invalid SDP"},
      {R"({"type":"Offer","sdp":"x"})", "Unknown SDP type"},
  };
  for (const auto& c : cases) EXPECT_EQ(util::DeserializeSessionDescription(c.json).err.Text(), c.error) << c.json;
  // The sdp is empty in these four, which is accepted: the field has to be present but may hold
  // nothing.
  for (const char* t : {"offer", "pranswer", "answer", "rollback"})
    EXPECT_FALSE(util::DeserializeSessionDescription(std::string(R"({"type":")") + t + R"(","sdp":""})").err);
  EXPECT_TRUE(util::DeserializeSessionDescription("not json").err);
}

TEST(IsLocal, RangeEdges) {
  struct Case {
    const char* ip;
    bool local;
  } cases[] = {
      {"9.255.255.255", false},   {"10.0.0.0", true},          {"10.255.255.255", true},  {"11.0.0.0", false},
      {"172.15.255.255", false},  {"172.16.0.0", true},        {"172.31.255.255", true},  {"172.32.0.0", false},
      {"192.167.255.255", false}, {"192.168.0.0", true},       {"192.168.255.255", true}, {"192.169.0.0", false},
      {"169.253.255.255", false}, {"169.254.0.0", true},       {"169.254.255.255", true}, {"169.255.0.0", false},
      {"100.63.255.255", false},  {"100.64.0.0", true},        {"100.64.0.1", true},      {"100.127.255.254", true},
      {"100.128.0.1", false},     {"127.0.0.1", false},        {"0.0.0.0", false},        {"8.8.8.8", false},
      {"fbff::1", false},         {"fc00::", true},            {"fd00::1", true},         {"fdff:ffff::1", true},
      {"fe00::1", false},         {"fe7f::1", false},          {"fe80::", true},          {"febf:ffff::1", true},
      {"fec0::1", false},         {"::1", false},              {"::", false},             {"::ffff:10.1.2.3", true},
      {"::ffff:100.64.0.1", true}, {"::ffff:8.8.8.8", false},  {"2001:db8::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(util::IsLocal(ip::make_address(c.ip)), c.local) << c.ip;
  const uint8_t three[3] = {10, 0, 0};
  const uint8_t five[5] = {10, 0, 0, 1, 0};
  EXPECT_FALSE(util::IsLocal(std::span<const uint8_t>(three, 3)));
  EXPECT_FALSE(util::IsLocal(std::span<const uint8_t>(five, 5)));
}

namespace {
const char* kAnswer =
    "v=0\r\n"
    "o=- 123 2 IN IP4 127.0.0.1\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=candidate:0 1 udp 1 192.168.1.2 5000 typ host\r\n"  // session level: untouched
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=mid:0\r\n"
    "a=candidate:1 1 udp 2130706431 192.168.1.2 5000 typ host\r\n"
    "a=candidate:2 1 udp 1694498815 203.0.113.9 6000 typ srflx raddr 192.168.1.2 rport 5000\r\n"
    "a=candidate:3 1 udp 2130706431 100.64.0.1 5001 typ host\r\n"
    "a=candidate:4 1 udp 2130706431 100.127.255.254 5002 typ host\r\n"
    "a=candidate:5 1 udp 2130706431 100.128.0.1 5003 typ host\r\n"
    "a=candidate:6 1 udp 2130706431 127.0.0.1 5004 typ host\r\n"
    "a=candidate:7 1 udp 2130706431 0.0.0.0 5005 typ host\r\n"
    "a=candidate:8 1 udp 2130706431 3e2a1b.local 5006 typ host\r\n"
    "a=candidate:9 1 udp 2130706431 fe80::1 5007 typ host\r\n"
    "a=candidate:10 1 udp 2130706431 10.0.0.1 5008 typ relay raddr 1.2.3.4 rport 1\r\n"
    "a=end-of-candidates\r\n";
}  // namespace

// The expected text is the input with six lines cut out, so all other lines must come back byte
// for byte and in the same order.
TEST(StripLocalAddresses, RemovesOnlyLocalHostCandidatesOfMedia) {
  glimmet::test::LogCapture logs;
  std::string out = util::StripLocalAddresses(kAnswer);
  std::string expected = kAnswer;
  for (const char* gone : {"a=candidate:1 1 udp 2130706431 192.168.1.2 5000 typ host\r\n",
                           "a=candidate:3 1 udp 2130706431 100.64.0.1 5001 typ host\r\n",
                           "a=candidate:4 1 udp 2130706431 100.127.255.254 5002 typ host\r\n",
                           "a=candidate:6 1 udp 2130706431 127.0.0.1 5004 typ host\r\n",
                           "a=candidate:7 1 udp 2130706431 0.0.0.0 5005 typ host\r\n",
                           "a=candidate:9 1 udp 2130706431 fe80::1 5007 typ host\r\n"}) {
    // Finds the media line and not the session-level one with the same address, because that one
    // reads "candidate:0 1 udp 1". The check on the next line must come before the erase, which
    // would throw on npos.
    size_t at = expected.find(gone);
    ASSERT_NE(at, std::string::npos) << gone;
    expected.erase(at, std::strlen(gone));
  }
  EXPECT_EQ(out, expected);
  // The removal is logged, and the log line shows the candidate with its address already replaced.
  EXPECT_TRUE(logs.Has("Removed candidate candidate:1 1 udp 2130706431 [scrubbed] 5000 typ host"));
}

// Text that does not parse must come back as it was rather than emptied or cut short. The cases
// are empty text, plain words, a line without "=" and an o= line ahead of v=.
TEST(StripLocalAddresses, UnparsableTextIsReturnedUnchanged) {
  for (const char* text : {"", "not sdp", "v=0\r\nx\r\n", "o=- 1 1 IN IP4 1.1.1.1\r\nv=0\r\ns=-\r\n"})
    EXPECT_EQ(util::StripLocalAddresses(text), text);
  // Lines ending in LF alone are read and written back with CR LF.
  EXPECT_EQ(util::StripLocalAddresses("v=0\no=- 1 1 IN IP4 1.1.1.1\ns=-\n"), "v=0\r\no=- 1 1 IN IP4 1.1.1.1\r\ns=-\r\n");
}

// An offer made by a real WebRTC implementation on this machine; the expected result is
// worked out by the helper with Python's own address classes.
TEST(StripLocalAddresses, OnAiortcOffer) {
  glimmet::test::TempDir dir;
  const std::string offerFile = dir.File("offer.sdp"), expectedFile = dir.File("stripped.sdp");
  // The time limit turns a hanging helper into a non-zero status, which the next assertion
  // reports.
  std::string cmd = "timeout 60 /usr/bin/python3 " + glimmet::test::SourceDir() + "/gen_sdp.py " + offerFile + " " +
                    expectedFile;
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string offer = glimmet::test::ReadFile(offerFile);
  const std::string expected = glimmet::test::ReadFile(expectedFile);
  // Confirms that the helper wrote a real offer. With an empty file or no candidates, the
  // comparison below could pass without exercising the removal.
  ASSERT_EQ(offer.rfind("v=0", 0), 0u) << offer;
  ASSERT_NE(offer.find("a=candidate:"), std::string::npos) << offer;
  EXPECT_EQ(util::StripLocalAddresses(offer), expected);
  auto count = [](const std::string& text) {
    size_t n = 0;
    for (size_t at = text.find("a=candidate:"); at != std::string::npos; at = text.find("a=candidate:", at + 1)) ++n;
    return n;
  };
  // Printed for information only. The number removed depends on the addresses of the machine, so
  // no count is expected.
  std::cout << "aiortc offer: " << count(offer) << " candidates, " << count(offer) - count(expected)
            << " local removed\n";
}

TEST(Sdp, CandidateParsing) {
  auto c = sdp::ParseCandidate("candidate:842163049 1 udp 1677729535 203.0.113.7 49203 typ srflx raddr 0.0.0.0 rport 0");
  ASSERT_FALSE(c.err);
  EXPECT_EQ(c.value.address, "203.0.113.7");
  EXPECT_EQ(c.value.port, 49203);
  EXPECT_EQ(c.value.type, "srflx");
  for (const char* bad : {"", "1 1 udp 1 1.2.3.4 5 typ", "1 x udp 1 1.2.3.4 5 typ host", "1 1 udp 1 1.2.3.4 70000 typ host",
                          "1 1 udp 1 1.2.3.4 5 type host", "1 1 udp 1 1.2.3.4 5 typ bogus"})
    EXPECT_TRUE(sdp::ParseCandidate(bad).err) << bad;
}

// Only the address itself is replaced; a port, surrounding brackets or a closing full stop stays.
// An IPv6 address is also found when its colons are percent-encoded. Durations, two-part numbers
// such as 3.43 and names with digits must pass unchanged, or ordinary log lines would become
// unreadable.
TEST(LogScrubbing, AddressesAreReplaced) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"error dialing relay: wss://r.test/?client_ip=203.0.113.5 = refused",
       "error dialing relay: wss://r.test/?client_ip=[scrubbed] = refused"},
      {"client_ip=2001%3Adb8%3A%3A1&x=1", "client_ip=[scrubbed]&x=1"},
      {"c=IN IP6 2001:db8::7\n", "c=IN IP6 [scrubbed]\n"},
      {"Connected to relay: wss://[::1]:443/", "Connected to relay: wss://[[scrubbed]]:443/"},
      {"at 10.1.2.3.", "at [scrubbed]."},
      {"dial tcp 192.0.2.1:443: refused", "dial tcp [scrubbed]:443: refused"},
      {"Poll interval set to 1m30s", "Poll interval set to 1m30s"},
      {"version 1.3 and 3.43 KB/s", "version 1.3 and 3.43 KB/s"},
      {"Data Channel test-1 open", "Data Channel test-1 open"},
  };
  for (const auto& c : cases) EXPECT_EQ(ScrubAddresses(c.in), c.out) << c.in;
  glimmet::test::LogCapture logs;
  LogLine("from 198.51.100.4");
  // Verbose mode writes the line with its address intact, which is why the second address is
  // expected in full below.
  SetLogVerbose(true);
  LogLine("from 198.51.100.5");
  // The setting belongs to no object and would outlast this test, so it is put back before later
  // tests log.
  SetLogVerbose(false);
  EXPECT_TRUE(logs.Has("from [scrubbed]"));
  EXPECT_TRUE(logs.Has("from 198.51.100.5"));
}

// Base64 carries 6 bits a character, so 22 is the unpadded length of 16 bytes: 128 / 6 rounded up.
// A padding "=" or the "-" and "_" of the URL alphabet would fail the character check.
TEST(SessionID, TwentyTwoCharactersOfStandardBase64) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = genSessionID();
    ASSERT_EQ(id.size(), 22u);
    // The cast is needed because isalnum is undefined for a negative char.
    for (char ch : id) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '/') << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

// Names resolve as relative references: whatever follows the last slash of the base path is
// replaced. So /base/ gives /base/proxy, but /base gives /proxy, and /a/b?x=1 loses both b and the
// query. The port is kept.
TEST(SignalingServer, UrlResolution) {
  struct Case {
    const char* base;
    const char* proxy;
    const char* answer;
  } cases[] = {
      {"https://broker.test/", "https://broker.test/proxy", "https://broker.test/answer"},
      {"https://broker.test/base/", "https://broker.test/base/proxy", "https://broker.test/base/answer"},
      {"https://broker.test/base", "https://broker.test/proxy", "https://broker.test/answer"},
      {"https://broker.test:8443/a/b?x=1", "https://broker.test:8443/a/proxy", "https://broker.test:8443/a/answer"},
  };
  for (const auto& c : cases) {
    auto s = newSignalingServer(c.base, false);
    ASSERT_FALSE(s.err);
    EXPECT_EQ(s.value->Resolve("proxy").value, c.proxy);
    EXPECT_EQ(s.value->Resolve("answer").value, c.answer);
  }
  // A space in the host and a bad percent escape make the address invalid. Only the start of the
  // error is compared, since the rest is the parser's own detail.
  auto bad = newSignalingServer("https://bro ker/%zz", false);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Text().rfind("invalid broker url: ", 0), 0u) << bad.err.Text();
}
