// One-time garlic messages to a router (Noise N to its static X25519 key): ours opened by an
// independent oracle written with Python's cryptography package from the public ECIES-X25519
// description, the oracle's opened by us, and every flipped byte refused.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>

#include "garlic/GarlicTestUtil.h"
#include "util/LogCapture.h"

using namespace garlictest;

namespace {

// Two lower-case digits per byte, high half first and without separators (10 gives "0a"), so a
// buffer that is not empty passes through the shell as one plain argument.
std::string Hex(const uint8_t* p, size_t len) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < len; i++) {
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  return s;
}

// Testing i + 1 keeps an empty string from underflowing and ignores an odd last digit. A pair that
// does not start with a hex digit makes stoi throw.
std::vector<uint8_t> FromHex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs the oracle with a bounded time; returns its standard output, rc its exit code.
std::string RunOracle(const std::string& args, int& rc) {
  // The arguments reach the shell unquoted, so callers pass only hex, digits and plain words.
  // Error output is merged in so that a failed run can be shown in the assertion message.
  const std::string cmd = "timeout 60 /usr/bin/python3 " ZORV_SOURCE_DIR "/tests/libzorv/garlic/garlic_router_oracle.py " +
                          args + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  if (!p) {
    rc = -1;
    return out;
  }
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // The output is read to its end first, then pclose waits for the child and gives a wait status
  // from which the exit code must be extracted. A run cut off by timeout gives 124.
  const int status = pclose(p);
  rc = WEXITSTATUS(status);
  return out;
}

// Starts the Noise state from the router's public key, as the sender does. The session gets the
// router's address, so the router must outlive it.
std::shared_ptr<i2p::garlic::RouterIncomingRatchetSession> RouterSession(TestDestination& router) {
  i2p::crypto::NoiseSymmetricState st;
  i2p::crypto::InitNoiseNState(st, router.GetEncryptionPublicKey(4));
  return std::make_shared<i2p::garlic::RouterIncomingRatchetSession>(&router, st);
}

// The garlic body: after the 4-byte length.
std::vector<uint8_t> Body(const std::shared_ptr<I2NPMessage>& garlic) {
  // The length field is taken as it stands, so this is for messages just wrapped here;
  // OursOpenedByTheOracle checks the field against the real payload length.
  const uint32_t L = i2p::util::BufBE32(garlic->GetPayload());
  return std::vector<uint8_t>(garlic->GetPayload() + 4, garlic->GetPayload() + 4 + L);
}

}  // namespace

TEST(GarlicRouterMessage, OursOpenedByTheOracle) {
  TestDestination router({4});
  auto inner = MakeDataMessage(300);
  auto garlic = i2p::garlic::WrapECIESX25519MessageForRouter(inner, router.GetEncryptionPublicKey(4));
  ASSERT_TRUE(garlic);
  EXPECT_EQ(garlic->GetTypeID(), i2p::eI2NPGarlic);
  const auto body = Body(garlic);
  EXPECT_EQ(body.size() + 4, garlic->GetPayloadLength());
  int rc = 0;
  const auto out = RunOracle("open " + Hex(router.GetKey(4).priv.data(), 32) + " " + Hex(body.data(), body.size()), rc);
  ASSERT_EQ(rc, 0) << out;
  std::istringstream lines(out);
  int type;
  std::string hex;
  std::vector<std::pair<int, std::vector<uint8_t>>> blocks;
  while (lines >> type >> hex) blocks.emplace_back(type, FromHex(hex));
  // The time and the clove must be there; padding is optional, so a third block may be missing.
  ASSERT_GE(blocks.size(), 2u) << out;
  EXPECT_EQ(blocks[0].first, 0);  // DateTime
  ASSERT_EQ(blocks[0].second.size(), 4u);
  const uint32_t ts = i2p::util::BufBE32(blocks[0].second.data());
  // This test runs on the real clock, and the 5 s leave room for the oracle process to start and
  // finish.
  EXPECT_NEAR(double(ts), double(i2p::util::NowSeconds()), 5.0);
  EXPECT_EQ(blocks[1].first, 11);  // the clove: flag, type, id, expiration, body
  const auto& clove = blocks[1].second;
  // The 10 bytes are flag 1, type 1, message id 4 and expiration 4.
  ASSERT_EQ(clove.size(), 10 + inner->GetPayloadLength());
  EXPECT_EQ(clove[0], 0);
  EXPECT_EQ(clove[1], i2p::eI2NPData);
  EXPECT_EQ(i2p::util::BufBE32(clove.data() + 2), inner->GetMsgID());
  EXPECT_EQ(0, std::memcmp(clove.data() + 10, inner->GetPayload(), inner->GetPayloadLength()));
  if (blocks.size() > 2) {
    EXPECT_EQ(blocks.back().first, 254);
  }
}

TEST(GarlicRouterMessage, OraclesOpenedByUs) {
  TestDestination router({4});
  auto session = RouterSession(router);
  std::vector<uint8_t> payload(123);
  RAND_bytes(payload.data(), int(payload.size()));
  int rc = 0;
  // Type 20 is I2NP Data. The id 305419896 is 0x12345678, four different bytes, so a wrong byte
  // order would show in the check below.
  const auto out = RunOracle("seal " + Hex(router.GetEncryptionPublicKey(4), 32) + " 20 305419896 " +
                                 std::to_string(i2p::util::NowSeconds() + 8) + " " + Hex(payload.data(), payload.size()),
                             rc);
  ASSERT_EQ(rc, 0) << out;
  // Only the first line is the sealed message, and it has no length field in front, which is the
  // form HandleNextMessage takes.
  auto msg = FromHex(out.substr(0, out.find_first_of("\r\n")));
  // A 32-byte ephemeral key and a 16-byte MAC already make 48, so anything with a payload is
  // longer.
  ASSERT_GT(msg.size(), 48u);
  ASSERT_TRUE(session->HandleNextMessage(msg.data(), msg.size()));
  ASSERT_EQ(router.received.size(), 1u);
  EXPECT_EQ(router.received[0].type, i2p::eI2NPData);
  EXPECT_EQ(router.received[0].msgID, 305419896u);
  EXPECT_EQ(router.received[0].payload, payload);
}

TEST(GarlicRouterMessage, EveryFlippedByteIsRefused) {
  TestDestination router({4});
  auto session = RouterSession(router);
  auto garlic = i2p::garlic::WrapECIESX25519MessageForRouter(MakeDataMessage(60), router.GetEncryptionPublicKey(4));
  ASSERT_TRUE(garlic);
  const auto body = Body(garlic);
  LogCapture log;
  for (size_t offset = 0; offset < body.size(); offset++) {
    // Each attempt gets a fresh copy, so exactly one bit differs from the good message and no
    // earlier attempt can affect it.
    auto copy = body;
    copy[offset] ^= 0x01;
    EXPECT_FALSE(session->HandleNextMessage(copy.data(), copy.size())) << offset;
  }
  // Cut short: each length below the payload MAC.
  for (size_t len : {size_t(0), size_t(31), size_t(32), size_t(47)}) {
    auto copy = body;
    EXPECT_FALSE(session->HandleNextMessage(copy.data(), len)) << len;
  }
  EXPECT_TRUE(router.received.empty());
  const auto lines = log.StopAndRead();
  // A flipped key byte may be refused as a key or just lead to another shared secret and a failed
  // MAC, so the two lines are counted together: one for each offset.
  EXPECT_EQ(LogCapture::Count(lines, "Garlic: Payload for router AEAD verification failed") +
                LogCapture::Count(lines, "Garlic: Incorrect N ephemeral public key"),
            body.size() + 0);
  // Lengths 0 and 31 cannot hold the 32-byte key; 32 and 47 hold it but leave less than the
  // 16-byte MAC.
  EXPECT_EQ(LogCapture::Count(lines, "Garlic: Message for router is too short"), 2u);
  EXPECT_EQ(LogCapture::Count(lines, "Garlic: Payload for router is too short"), 2u);
  // The untouched message still opens: nothing was changed by the failures.
  auto copy = body;
  EXPECT_TRUE(session->HandleNextMessage(copy.data(), copy.size()));
  EXPECT_EQ(router.received.size(), 1u);
}

TEST(GarlicRouterMessage, WrapForRouterByEncryptionType) {
  // Type 4 routers get Noise N; the same body opened through the router session.
  TestDestination router({4}), sender({4});
  auto remote = std::make_shared<TestRemote>(router, 4, false);
  auto inner = MakeDataMessage(40);
  bool dropped = false;
  // Wrapping must carry this handler over to the outer message, or the sender would never learn
  // that its message was dropped.
  inner->onDrop = [&dropped] { dropped = true; };
  auto garlic = sender.WrapMessageForRouter(remote, inner);
  ASSERT_TRUE(garlic);
  EXPECT_FALSE(inner->onDrop) << "the drop handler moved to the garlic message";
  garlic->Drop();
  EXPECT_TRUE(dropped);
  auto body = Body(garlic);
  EXPECT_TRUE(RouterSession(router)->HandleNextMessage(body.data(), body.size()));
  EXPECT_EQ(router.received.size(), 1u);
}

TEST(GarlicRouterMessage, StandalonePayloadPadding) {
  // The clove reaching 956 - 3 bytes leaves no padding block; below, 0 to 15 bytes of it.
  uint8_t buf[2000];
  // A clove block adds 13 bytes: 3 of block header and 10 of clove header. 940 + 13 = 953, and the
  // 3 bytes left would fit just an empty padding header.
  auto exact = MakeDataMessage(956 - 3 - 13);
  EXPECT_EQ(i2p::garlic::CreateStandalonePayload(exact, false, 956, buf, sizeof(buf)), 956u - 3);
  // The padding length is random, so the bounds are tried many times.
  for (int i = 0; i < 50; i++) {
    auto small = MakeDataMessage(100);
    const size_t n = i2p::garlic::CreateStandalonePayload(small, false, 956, buf, sizeof(buf));
    // 100 + 13 = 113 bytes of clove, then a 3-byte padding header and 0 to 15 bytes: 116 to 131 in
    // all, with the padding type at index 113.
    ASSERT_GE(n, 113u + 3);
    ASSERT_LE(n, 113u + 3 + 15);
    EXPECT_EQ(buf[113], i2p::garlic::eECIESx25519BlkPadding);
  }
}
