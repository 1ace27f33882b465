// The broker client against a fake broker over HTTPS on loopback (aiohttp), with a test
// certificate authority exported through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <fstream>

#include "ProxyTestSupport.h"
#include "lib/SignalingServer.h"

using namespace std::chrono_literals;
using namespace glimmet;
using namespace glimmet::test;

namespace {
// Exercises the broker client's poll, answer and raw post calls against a Python broker that
// records request bodies, so that what went over the wire can be compared byte for byte. The
// certificates, the broker process and the trust setting are made once and shared by the suite,
// while the transport belongs to a single test. A test picks the broker's behaviour through the
// URL prefix given to Server(), such as echo, status, size, stall or reply, then checks the
// returned value or error text. LastBody() returns the newest recording, so it has to be read
// before another request of the same name is sent.
class BrokerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new TempDir();
    ca = new TestCA(*dir);
    ca->IssueServer("broker", "DNS:localhost,IP:127.0.0.1");
    // Names neither localhost nor the loopback address, which is what WrongHostNameIsRefused
    // needs.
    ca->IssueServer("other", "DNS:other.glimmet.test");
    std::filesystem::create_directory(dir->File("rec"));
    broker = new HelperProcess({"/usr/bin/python3", SourceDir() + "/fake_broker.py", "--cert", dir->File("broker.pem"),
                                "--key", dir->File("broker.key"), "--record", dir->File("rec")});
    env = new ScopedEnv("SSL_CERT_FILE", ca->CertFile());
  }
  // Reverse order of creation: the directory goes last because the certificates and the broker's
  // recordings live in it.
  static void TearDownTestSuite() {
    delete env;
    delete broker;
    delete ca;
    delete dir;
  }
  // Reads the port of the running broker, so it works only after the suite is set up. The path
  // must start with a slash, since it directly follows the port.
  static std::string Base(const std::string& path, const std::string& host = "localhost") {
    return "https://" + host + ":" + std::to_string(broker->Port()) + path;
  }
  // The body of the last request whose path ended in name.
  static std::string LastBody(const std::string& name) {
    std::string found;
    // Recordings are numbered from zero or above, so the first match always beats -1. With no
    // match the result is an empty string.
    int best = -1;
    for (auto& e : std::filesystem::directory_iterator(dir->File("rec"))) {
      std::string f = e.path().filename().string();
      size_t dash = f.find('-');
      // The rest after the first dash must match in full: "12-proxy.body" counts for "proxy",
      // while reply.json has no dash and is skipped before stoi could throw on it.
      if (dash == std::string::npos || f.substr(dash + 1) != name + ".body") continue;
      int n = std::stoi(f.substr(0, dash));
      // Compared as numbers, because as text "10-proxy.body" would sort before "9-proxy.body".
      if (n > best) {
        best = n;
        found = ReadFile(e.path().string());
      }
    }
    return found;
  }
  std::shared_ptr<SignalingServer> Server(const std::string& path, const std::string& host = "localhost") {
    auto s = newSignalingServer(Base(path, host), false);
    // ASSERT_FALSE cannot be used in a function that returns a value, so a failure here is
    // recorded and the test goes on.
    EXPECT_FALSE(s.err);
    // Every call puts both timeouts back to these values, so a test that wants shorter ones must
    // set them after calling Server().
    transport.SetResponseHeaderTimeout(kBrokerHeaderTimeout);
    transport.SetExchangeTimeout(20s);
    s.value->transport = &transport;
    return s.value;
  }

  static TempDir* dir;
  static TestCA* ca;
  static HelperProcess* broker;
  static ScopedEnv* env;
  // The server keeps a plain pointer to this member. The fixture outlives the test body, so the
  // pointer stays valid for servers held in local variables.
  HttpTransport transport;
};
TempDir* BrokerTest::dir = nullptr;
TestCA* BrokerTest::ca = nullptr;
HelperProcess* BrokerTest::broker = nullptr;
ScopedEnv* BrokerTest::env = nullptr;

const char* kAnswerSdp =
    "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "c=IN IP4 0.0.0.0\r\na=candidate:1 1 udp 2130706431 192.168.1.2 5000 typ host\r\n"
    "a=candidate:2 1 udp 1694498815 203.0.113.9 6000 typ srflx raddr 192.168.1.2 rport 5000\r\n";
}  // namespace

TEST_F(BrokerTest, PollBodyIsByteExactWithClientsRoundedDown) {
  auto s = Server("/echo/");
  struct Case {
    int64_t clients;
    int64_t sent;
  } cases[] = {{0, 0}, {5, 0}, {7, 0}, {8, 8}, {15, 8}, {16, 16}};
  // Clients go out as the next lower multiple of 8: 7 becomes 0, 15 becomes 8 and 16 stays 16.
  for (const auto& c : cases) {
    auto r = s->pollOffer("AAAAAAAAAAAAAAAAAAAAAA", "standalone", "glimmet.test$", c.clients, "unknown");
    ASSERT_FALSE(r.err) << r.err.Text();
    std::string expected = R"({"Sid":"AAAAAAAAAAAAAAAAAAAAAA","Version":"1.3","Type":"standalone","NAT":"unknown","Clients":)" +
                           std::to_string(c.sent) + R"(,"AcceptedRelayPattern":"glimmet.test$"})";
    EXPECT_EQ(LastBody("proxy"), expected);
    EXPECT_EQ(r.value.Offer, expected);  // the fake broker hands the body back as the offer
    EXPECT_EQ(r.value.NAT, "unknown");
  }
}

TEST_F(BrokerTest, AnswerBodyIsByteExactWithoutLocalCandidates) {
  auto s = Server("/echo/");
  // The Answer member is a JSON document inside a JSON string, so a CRLF of the description is
  // escaped twice and reads \\r\\n in the recorded body.
  ASSERT_FALSE(s->sendAnswer("sid-1", util::SessionDescription{"answer", kAnswerSdp}));
  // The host candidate on a private address is gone; the server-reflexive one stays, its
  // related address included.
  EXPECT_EQ(LastBody("answer"),
            R"({"Version":"1.3","Sid":"sid-1","Answer":"{\"type\":\"answer\",\"sdp\":\")"
            R"(v=0\\r\\no=- 1 1 IN IP4 0.0.0.0\\r\\ns=-\\r\\nt=0 0\\r\\n)"
            R"(m=application 9 UDP/DTLS/SCTP webrtc-datachannel\\r\\nc=IN IP4 0.0.0.0\\r\\n)"
            R"(a=candidate:2 1 udp 1694498815 203.0.113.9 6000 typ srflx raddr 192.168.1.2 rport 5000\\r\\n)"
            R"(\"}"})");
  // Keeping local addresses sends the description unchanged.
  s->keepLocalAddresses = true;
  ASSERT_FALSE(s->sendAnswer("sid-2", util::SessionDescription{"answer", kAnswerSdp}));
  EXPECT_EQ(LastBody("answer"),
            R"({"Version":"1.3","Sid":"sid-2","Answer":"{\"type\":\"answer\",\"sdp\":\")"
            R"(v=0\\r\\no=- 1 1 IN IP4 0.0.0.0\\r\\ns=-\\r\\nt=0 0\\r\\n)"
            R"(m=application 9 UDP/DTLS/SCTP webrtc-datachannel\\r\\nc=IN IP4 0.0.0.0\\r\\n)"
            R"(a=candidate:1 1 udp 2130706431 192.168.1.2 5000 typ host\\r\\n)"
            R"(a=candidate:2 1 udp 1694498815 203.0.113.9 6000 typ srflx raddr 192.168.1.2 rport 5000\\r\\n)"
            R"(\"}"})");
}

TEST_F(BrokerTest, StatusOtherThan200FailsAndRedirectsAreNotFollowed) {
  // 204 is a success in HTTP but still an error here. For 302 the error names the redirect's own
  // code, which shows that its target was not fetched.
  for (int code : {204, 302, 404, 500}) {
    auto s = Server("/status/" + std::to_string(code) + "/");
    auto r = s->pollOffer("sid", "standalone", "$", 0, "unknown");
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.Text(), "remote returned status code " + std::to_string(code));
  }
  auto s = Server("/status/302/");
  // The answer call puts its own prefix before the text that a poll returns bare.
  Error e = s->sendAnswer("sid", util::SessionDescription{"answer", "v=0\r\n"});
  EXPECT_EQ(e.Text(), "error sending answer to broker: remote returned status code 302");
}

TEST_F(BrokerTest, BodyLimit) {
  auto s = Server("/size/100000/");
  // The limit is inclusive: 100000 bytes pass, and one more gives an error instead of a truncated
  // body. Post takes a full URL, so the path given to Server() plays no part.
  auto ok = s->Post(Base("/size/100000/proxy"), "x");
  ASSERT_FALSE(ok.err) << ok.err.Text();
  EXPECT_EQ(ok.value.size(), 100000u);
  auto over = s->Post(Base("/size/100001/proxy"), "x");
  ASSERT_TRUE(over.err);
  EXPECT_EQ(over.err.Text(), "unexpected EOF");
  auto far = s->Post(Base("/size/5000000/proxy"), "x");
  EXPECT_EQ(far.err.Text(), "unexpected EOF");
}

TEST_F(BrokerTest, StalledHeadersTimeOut) {
  auto s = Server("/stall/10/");
  transport.SetResponseHeaderTimeout(500ms);
  auto start = std::chrono::steady_clock::now();
  auto r = s->pollOffer("sid", "standalone", "$", 0, "unknown");
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("timeout awaiting response headers"), std::string::npos) << r.err.Text();
  // Well below the 20 s exchange limit set by Server(), so only the header timeout can have ended
  // the call in time.
  EXPECT_LT(took, 5s);
  // The whole exchange is bounded too.
  transport.SetResponseHeaderTimeout(30s);
  // The header limit was just raised to 30 s, leaving this one as the limit that can end the call
  // within 5 s.
  transport.SetExchangeTimeout(700ms);
  start = std::chrono::steady_clock::now();
  EXPECT_TRUE(s->Post(Base("/stall/10/proxy"), "x").err);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(BrokerTest, DecodedReplies) {
  // The temporary stream closes at the end of the statement, so the reply is fully written before
  // the broker is asked for it.
  std::ofstream(dir->File("rec/reply.json")) << R"({"Status":"client match","Offer":"o","NextPoll":300000,"RelayURL":"wss://r.glimmet.test/"})";
  auto s = Server("/reply/");
  auto r = s->pollOffer("sid", "standalone", "$", 0, "unknown");
  ASSERT_FALSE(r.err) << r.err.Text();
  EXPECT_EQ(r.value.NextPoll, 300000);
  EXPECT_EQ(r.value.RelayURL, "wss://r.glimmet.test/");
  std::ofstream(dir->File("rec/reply.json"), std::ios::trunc) << R"({"Status":"rate limited"})";
  // For a poll, this status text itself becomes the error, while the answer call below turns
  // "client gone" into its own wording.
  EXPECT_EQ(s->pollOffer("sid", "standalone", "$", 0, "unknown").err.Text(), "rate limited");
  std::ofstream(dir->File("rec/reply.json"), std::ios::trunc) << R"({"Status":"client gone"})";
  EXPECT_EQ(s->sendAnswer("sid", util::SessionDescription{"answer", "v=0\r\n"}).Text(), "broker returned client timeout");
}

TEST_F(BrokerTest, WrongAuthorityIsRefused) {
  TestCA other(*dir, "otherca");
  // Replaces the suite's authority for this test, so the broker's certificate chain leads to an
  // issuer that is not in the file.
  ScopedEnv wrong("SSL_CERT_FILE", other.CertFile());
  auto s = Server("/echo/");
  auto r = s->pollOffer("sid", "standalone", "$", 0, "unknown");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("certificate verify failed"), std::string::npos) << r.err.Text();
}

TEST_F(BrokerTest, WrongHostNameIsRefused) {
  // A certificate for another name, on a broker reached as localhost.
  HelperProcess otherBroker({"/usr/bin/python3", SourceDir() + "/fake_broker.py", "--cert", dir->File("other.pem"),
                             "--key", dir->File("other.key"), "--record", dir->File("rec")});
  // Built by hand because Server() always uses the port of the suite's broker.
  auto s = newSignalingServer("https://localhost:" + std::to_string(otherBroker.Port()) + "/echo/", false).value;
  s->transport = &transport;
  auto r = s->pollOffer("sid", "standalone", "$", 0, "unknown");
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Text().find("certificate verify failed"), std::string::npos) << r.err.Text();
  // The same certificate chain is accepted under the address it names.
  auto ok = Server("/echo/", "127.0.0.1");
  EXPECT_FALSE(ok->pollOffer("sid", "standalone", "$", 0, "unknown").err);
}

TEST_F(BrokerTest, ConnectionRefusedIsReported) {
  auto s = newSignalingServer("https://127.0.0.1:1/", false).value;
  s->transport = &transport;
  auto r = s->pollOffer("sid", "standalone", "$", 0, "unknown");
  ASSERT_TRUE(r.err);
  // Only the start is compared, as the rest of the message depends on how the connection failed.
  // The URL in it shows "proxy" appended to the base address.
  EXPECT_EQ(r.err.Text().rfind("Post \"https://127.0.0.1:1/proxy\": dial tcp", 0), 0u) << r.err.Text();
}
