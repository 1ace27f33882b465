/*
 * Drives the SOCKS request parser with byte strings in memory, with no socket involved. Feed hands
 * the input over whole or in single bytes, collects the replies in a Run and stops at the first
 * final result. The tables of the first and third tests expect the same outcome for both ways, so
 * an answer may not depend on how the stream was cut into reads. The last two tests call the reply
 * builders and the table of fake addresses directly, without a parser.
 */
#include "proxy/SOCKSRequest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace i2p::proxy;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An empty input never enters the loop of Feed, so the initial eNeedMore is then the result. The
// bytes after the request are filled in only on eComplete; after a failure they stay empty even if
// input was left.
struct Run {
  SOCKSRequest::Result result = SOCKSRequest::eNeedMore;
  Bytes replies;
  Bytes early;  // bytes after the request
};

// Feeds the input in one piece or a byte at a time, as the handler would: stopping at the
// first result other than "need more".
Run Feed(SOCKSRequest& req, const Bytes& in, bool bytewise) {
  Run run;
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t n = bytewise ? 1 : in.size() - pos;
    size_t consumed = 0;
    // The same vector goes into each call, so replies pile up in the order they were produced. An
    // expected value in the tables is therefore the method answer followed directly by the final
    // reply, if there is one.
    run.result = req.Feed(in.data() + pos, n, run.replies, consumed);
    if (run.result == SOCKSRequest::eComplete) {
      // The consumed count is relative to the piece, so the start of the piece has to be added.
      // For an 18-byte request followed by "GET /", the whole input gives 0 + 18 and the bytewise
      // run 17 + 1.
      run.early.assign(in.begin() + long(pos + consumed), in.end());
      return run;
    }
    if (run.result != SOCKSRequest::eNeedMore) return run;
    // On eNeedMore the whole piece counts as used and is not offered again, so the parser has to
    // keep half-read fields itself.
    pos += n;
  }
  return run;
}

const Bytes kHello = {0x05, 0x01, 0x00};

}  // namespace

TEST(SOCKSRequest, RequestsAndRepliesInOneReadAndByteByByte) {
  const std::string host11 = "abcdefg.i2p";
  // One byte more than a SOCKS5 length byte can express. A 4a name ends at a zero byte instead of
  // carrying a length, so the parser has to limit it by itself.
  const std::string host256(256, 'a');
  struct Case {
    std::string name;
    Bytes in;
    SOCKSRequest::Result result;
    Bytes replies;
  } cases[] = {
      {"v5 connect by name", Cat({kHello, {0x05, 0x01, 0x00, 0x03, 0x0B}, Text(host11), {0x00, 0x50}}),
       SOCKSRequest::eComplete, {0x05, 0x00}},
      {"v4 numeric", Cat({{0x04, 0x01, 0x00, 0x50, 0x0A, 0x00, 0x00, 0x01}, Text("user"), {0x00}}),
       SOCKSRequest::eFail, {0x00, 0x5B, 0x00, 0x50, 0x0A, 0x00, 0x00, 0x01}},
      {"v4a", Cat({{0x04, 0x01, 0x00, 0x50, 0x00, 0x00, 0x00, 0x01, 0x00}, Text("site.i2p"), {0x00}}),
       SOCKSRequest::eComplete, {}},
      {"v4a too long", Cat({{0x04, 0x01, 0x00, 0x50, 0x00, 0x00, 0x00, 0x01, 0x00}, Text(host256), {0x00}}),
       SOCKSRequest::eFail, {0x00, 0x5B, 0x00, 0x50, 0x00, 0x00, 0x00, 0x01}},
      {"v4 udp is no command", {0x04, 0x03}, SOCKSRequest::eFail, {0x00, 0x5B, 0, 0, 0, 0, 0, 0}},
      {"v5 ipv4", Cat({kHello, {0x05, 0x01, 0x00, 0x01, 10, 0, 0, 1, 0x1F, 0x90}}), SOCKSRequest::eFail,
       {0x05, 0x00, 0x05, 0x08, 0x00, 0x01, 10, 0, 0, 1, 0x1F, 0x90}},
      {"v5 ipv6", Cat({kHello, {0x05, 0x01, 0x00, 0x04}, Bytes(15, 0), {1, 0x00, 0x50}}), SOCKSRequest::eFail,
       Cat({{0x05, 0x00, 0x05, 0x08, 0x00, 0x04}, Bytes(15, 0), {1, 0x00, 0x50}})},
      {"v5 bind by i2p name", Cat({kHello, {0x05, 0x02, 0x00, 0x03, 0x08}, Text("site.i2p"), {0x00, 0x50}}),
       SOCKSRequest::eFail, {0x05, 0x00, 0x05, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {"v5 bind by other name", Cat({kHello, {0x05, 0x02, 0x00, 0x03, 0x03}, Text("a.b"), {0x00, 0x50}}),
       SOCKSRequest::eFail, Cat({{0x05, 0x00, 0x05, 0x07, 0x00, 0x03, 0x03}, Text("a.b"), {0x00, 0x50}})},
      {"v5 address type 2", Cat({kHello, {0x05, 0x01, 0x00, 0x02}}), SOCKSRequest::eFail,
       {0x05, 0x00, 0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {"v5 reserved", Cat({kHello, {0x05, 0x01, 0x01}}), SOCKSRequest::eFail,
       {0x05, 0x00, 0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {"v5 request version", Cat({kHello, {0x04}}), SOCKSRequest::eFail,
       {0x05, 0x00, 0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {"v5 command", Cat({kHello, {0x05, 0x09}}), SOCKSRequest::eFail,
       {0x05, 0x00, 0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
      {"v5 host length 0", Cat({kHello, {0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x50}}), SOCKSRequest::eFail,
       {0x05, 0x00, 0x05, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00}},
      {"method count 0", {0x05, 0x00}, SOCKSRequest::eFail, {0x05, 0xFF}},
      {"only method 1", {0x05, 0x01, 0x01}, SOCKSRequest::eFail, {0x05, 0xFF}},
      {"http to the socks port", Text("GET / HTTP/1.1\r\n\r\n"), SOCKSRequest::eClose, {}},
      {"auth version", {0x05, 0x01, 0x02, 0x02}, SOCKSRequest::eFail,
       {0x05, 0x02, 0x05, 0x01, 0x00, 0x01, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases)
    for (bool bytewise : {false, true}) {
      // The parser keeps its state between calls, so each run needs a new one.
      SOCKSRequest req;
      auto run = Feed(req, c.in, bytewise);
      EXPECT_EQ(run.result, c.result) << c.name << (bytewise ? " bytewise" : "");
      EXPECT_EQ(run.replies, c.replies) << c.name << (bytewise ? " bytewise" : "");
    }
}

TEST(SOCKSRequest, CompleteRequestFieldsAndEarlyData) {
  for (bool bytewise : {false, true}) {
    SOCKSRequest req;
    auto run = Feed(req, Cat({kHello, {0x05, 0x01, 0x00, 0x03, 0x08}, Text("site.i2p"), {0x1F, 0x90}, Text("GET /")}),
                    bytewise);
    // The getters below are checked only for a completed request, hence the assertion that ends
    // the test.
    ASSERT_EQ(run.result, SOCKSRequest::eComplete);
    EXPECT_EQ(req.GetState(), REQUEST_COMPLETE);
    EXPECT_EQ(req.GetVersion(), 5);
    EXPECT_EQ(req.GetCommand(), SOCKS_CMD_CONNECT);
    EXPECT_EQ(req.GetHost(), "site.i2p");
    // The port arrives high byte first: 0x1F * 256 + 0x90 = 8080.
    EXPECT_EQ(req.GetPort(), 8080);
    EXPECT_EQ(run.early, Text("GET /"));
    EXPECT_EQ(req.SuccessReply("x.b32.i2p", 0), (Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(req.FailureReply(SOCKS5_HOST_UNREACH), (Bytes{0x05, 0x04, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
    // nothing may follow a complete request
    Bytes out;
    size_t consumed;
    const uint8_t more = 0;
    EXPECT_EQ(req.Feed(&more, 1, out, consumed), SOCKSRequest::eClose);
    EXPECT_TRUE(out.empty());
  }
  SOCKSRequest v4;
  auto run = Feed(v4, Cat({{0x04, 0xF0, 0x00, 0x50, 0x00, 0x00, 0x00, 0x07, 0x00}, Text("site.i2p"), {0x00}}), false);
  ASSERT_EQ(run.result, SOCKSRequest::eComplete);
  EXPECT_EQ(v4.GetCommand(), SOCKS_CMD_RESOLVE);
  EXPECT_EQ(v4.SuccessReply("", 0), (Bytes{0x00, 0x5A, 0x00, 0x50, 0, 0, 0, 7}));
  EXPECT_EQ(v4.FailureReply(SOCKS5_HOST_UNREACH), (Bytes{0x00, 0x5B, 0x00, 0x50, 0, 0, 0, 7}));
}

TEST(SOCKSRequest, MethodChoiceAndCredentials) {
  const Bytes connect = Cat({{0x05, 0x01, 0x00, 0x03, 0x08}, Text("site.i2p"), {0x00, 0x50}});
  // Builds the login message: version 1, then user and password, each after a length byte, so
  // neither may exceed 255 bytes.
  auto auth = [](const std::string& user, const std::string& pass) {
    return Cat({{0x01, uint8_t(user.size())}, Text(user), {uint8_t(pass.size())}, Text(pass)});
  };
  const SOCKSCredentials creds{"alice", "s3cret"};
  // Without configured credentials, method 0 wins in whichever order it is offered, and a login
  // with method 2 accepts even empty strings. With them, method 2 is required and an offer of 0
  // alone gets FF. A wrong login ends at 01 01, and the connect request behind it gets no reply.
  struct Case {
    std::string name;
    bool configured;
    Bytes in;
    SOCKSRequest::Result result;
    Bytes replies;
  } cases[] = {
      {"00 02 without credentials", false, Cat({{0x05, 0x02, 0x00, 0x02}, connect}), SOCKSRequest::eComplete,
       {0x05, 0x00}},
      {"02 00 without credentials", false, Cat({{0x05, 0x02, 0x02, 0x00}, connect}), SOCKSRequest::eComplete,
       {0x05, 0x00}},
      {"02 only: a label", false, Cat({{0x05, 0x01, 0x02}, auth("any", "thing"), connect}), SOCKSRequest::eComplete,
       {0x05, 0x02, 0x01, 0x00}},
      {"empty user and password", false, Cat({{0x05, 0x01, 0x02}, {0x01, 0x00, 0x00}, connect}),
       SOCKSRequest::eComplete, {0x05, 0x02, 0x01, 0x00}},
      {"00 02 with credentials", true, Cat({{0x05, 0x02, 0x00, 0x02}, auth("alice", "s3cret"), connect}),
       SOCKSRequest::eComplete, {0x05, 0x02, 0x01, 0x00}},
      {"00 only with credentials", true, {0x05, 0x01, 0x00}, SOCKSRequest::eFail, {0x05, 0xFF}},
      {"wrong password", true, Cat({{0x05, 0x01, 0x02}, auth("alice", "s3creT"), connect}), SOCKSRequest::eFail,
       {0x05, 0x02, 0x01, 0x01}},
      {"wrong user", true, Cat({{0x05, 0x01, 0x02}, auth("alic", "s3cret"), connect}), SOCKSRequest::eFail,
       {0x05, 0x02, 0x01, 0x01}},
      {"password as prefix", true, Cat({{0x05, 0x01, 0x02}, auth("alice", "s3cre"), connect}), SOCKSRequest::eFail,
       {0x05, 0x02, 0x01, 0x01}},
      {"empty password", true, Cat({{0x05, 0x01, 0x02}, auth("alice", ""), connect}), SOCKSRequest::eFail,
       {0x05, 0x02, 0x01, 0x01}},
  };
  for (const auto& c : cases)
    for (bool bytewise : {false, true}) {
      SOCKSRequest req(c.configured ? std::optional<SOCKSCredentials>(creds) : std::nullopt);
      auto run = Feed(req, c.in, bytewise);
      EXPECT_EQ(run.result, c.result) << c.name;
      EXPECT_EQ(run.replies, c.replies) << c.name;
    }
  EXPECT_TRUE(ConstantTimeEquals("abc", "abc"));
  EXPECT_FALSE(ConstantTimeEquals("abc", "abd"));
  // The explicit length keeps the zero byte in the view, so 3 bytes are compared with 4. A
  // comparison that stopped at the zero would call them equal.
  EXPECT_FALSE(ConstantTimeEquals("abc", std::string_view("abc\0", 4)));
  EXPECT_FALSE(ConstantTimeEquals("", "a"));
}

TEST(SOCKSRequest, ReplyBuilders) {
  // The address is passed as a number with its first octet highest: 0x7F000001 is written as 127,
  // 0, 0, 1.
  EXPECT_EQ(GenerateSOCKS4Response(90, 0x7F000001, 8080), (Bytes{0x00, 90, 0x1F, 0x90, 127, 0, 0, 1}));
  EXPECT_EQ(GenerateSOCKS5Response(0, SOCKS_ADDR_DNS, 0, {}, "example.com", 443),
            Cat({{0x05, 0x00, 0x00, 0x03, 11}, Text("example.com"), {0x01, 0xBB}}));
  // ".i2p" alone is four bytes ending in the suffix
  EXPECT_EQ(GenerateSOCKS5Response(0, SOCKS_ADDR_DNS, 0, {}, ".i2p", 443),
            (Bytes{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  // Three bytes are too short to hold the suffix, so the text goes out as an ordinary name with
  // its length and port.
  EXPECT_EQ(GenerateSOCKS5Response(0, SOCKS_ADDR_DNS, 0, {}, "i2p", 1), (Bytes{0x05, 0x00, 0x00, 0x03, 3, 'i', '2', 'p', 0, 1}));
}

TEST(SOCKSRequest, FakeAddresses) {
  FakeAddressTable table;
  const uint32_t a = table.Allocate("site.i2p");
  EXPECT_EQ(a >> 24, 255u);
  EXPECT_EQ(table.Allocate("site.i2p"), a);
  EXPECT_EQ(table.Size(), 1u);
  EXPECT_EQ(table.Find(a), "site.i2p");
  // Flipping the lowest bit gives an address that was not handed out, and looking it up yields an
  // empty name.
  EXPECT_EQ(table.Find(a ^ 1), "");

  // names that hash alike get addresses of their own
  FakeAddressTable colliding([](const std::string&) { return uint64_t(0x1234FFFFFFull); });
  // The low 24 bits of this hash are all ones, so the first name gets 255.255.255.255. Adding one
  // to that would overflow out of the 255 range, yet the second name must still get an address
  // inside it.
  const uint32_t first = colliding.Allocate("one.i2p"), second = colliding.Allocate("two.i2p");
  EXPECT_EQ(first, 0xFFFFFFFFu);
  EXPECT_NE(second, first);
  EXPECT_EQ(second >> 24, 255u);
  EXPECT_EQ(colliding.Find(first), "one.i2p");
  EXPECT_EQ(colliding.Find(second), "two.i2p");
  EXPECT_EQ(colliding.Allocate("two.i2p"), second);

  // bounded: the oldest name goes
  FakeAddressTable small(nullptr, 2);
  // With a limit of 2, x and y fill the table and z pushes out x, whose address then no longer
  // resolves.
  const uint32_t x = small.Allocate("x.i2p");
  small.Allocate("y.i2p");
  small.Allocate("z.i2p");
  EXPECT_EQ(small.Size(), 2u);
  EXPECT_EQ(small.Find(x), "");

  struct Case {
    std::string text;
    std::optional<uint32_t> value;
  } cases[] = {
      {"255.1.2.3", 0xFF010203u}, {"255.255.255.255", 0xFFFFFFFFu}, {"255.1.2", std::nullopt},
      {"255.1.2.256", std::nullopt}, {"254.1.2.3", std::nullopt}, {"255.1.2.3.", std::nullopt},
      {"255.1.2.3x", std::nullopt}, {"255..2.3", std::nullopt}, {"255.0001.2.3", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFakeAddress(c.text), c.value) << c.text;
}
