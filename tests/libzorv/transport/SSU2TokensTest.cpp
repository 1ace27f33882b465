// Handshake tokens: lifetimes of Retry tokens, NewToken tokens and the tokens of peers.

#include <gtest/gtest.h>

#include "transport/SSU2TestUtil.h"
#include "transport/SSU2Tokens.h"

using namespace i2p::transport;
using namespace ssu2_test;

namespace {

const boost::asio::ip::udp::endpoint kPeer(boost::asio::ip::make_address("127.0.0.5"), 4000);
const boost::asio::ip::udp::endpoint kOther(boost::asio::ip::make_address("127.0.0.5"), 4001);

// Trace of the expiry: the token drawn at 0 s is still given at 7 s and replaced at 8 s, so it
// ends at 9 s. The one drawn at 8 s ends at 17 s and is given again at 15 s. kOther differs from
// kPeer in the port alone, so tokens belong to address and port together.
TEST(SSU2Tokens, RetryTokenIsReusedWhileTwoSecondsRemain) {
  FixedClock clock(1700000000);
  uint64_t next = 100;
  SSU2Tokens tokens([&] { return next++; });
  const uint64_t first = tokens.RetryTokenFor(kPeer);
  EXPECT_EQ(first, 100u);
  clock.Advance(7);  // expiry 2 s ahead
  EXPECT_EQ(tokens.RetryTokenFor(kPeer), first);
  EXPECT_NE(tokens.RetryTokenFor(kOther), first);
  clock.Advance(1);  // expiry 1 s ahead
  const uint64_t second = tokens.RetryTokenFor(kPeer);
  EXPECT_NE(second, first);
  clock.Advance(7);
  EXPECT_EQ(tokens.RetryTokenFor(kPeer), second);
}

// Both draws end up as 1, so equal numbers can't tell the two tokens apart. The proof is the
// lifetime: 3000 s later a Retry token would be long gone, yet RetryTokenFor still returns the
// fresh one.
TEST(SSU2Tokens, FreshTokenReplacesTheRetryTokenAndLivesLong) {
  FixedClock clock(1700000000);
  uint64_t next = 0;  // the first draw is 0: replaced by 1
  SSU2Tokens tokens([&] { return next++; });
  EXPECT_EQ(tokens.RetryTokenFor(kPeer), 1u);
  const auto [token, expiry] = tokens.IssueFreshToken(kPeer);
  EXPECT_EQ(token, 1u);  // the generator's second draw
  EXPECT_EQ(expiry, 1700000000u + 3120);
  clock.Advance(3000);
  EXPECT_EQ(tokens.RetryTokenFor(kPeer), token);
  tokens.CleanUp(1700000000 + 3121);
  EXPECT_EQ(tokens.GetNumIncoming(), 0u);
}

// Two seconds left is still enough, one is not: token 78 reads as 0 and its entry is erased by the
// lookup, leaving one.
TEST(SSU2Tokens, PeerTokenIsForgottenOnceItExpiresWithinTwoSeconds) {
  FixedClock clock(1700000000);
  SSU2Tokens tokens;
  tokens.StorePeerToken(kPeer, 77, 1700000002);
  tokens.StorePeerToken(kOther, 78, 1700000001);
  EXPECT_EQ(tokens.PeerTokenFor(kPeer), 77u);
  EXPECT_EQ(tokens.PeerTokenFor(kOther), 0u);
  EXPECT_EQ(tokens.GetNumOutgoing(), 1u);
  tokens.StorePeerToken(kPeer, 79, 1700000100);  // overwrites
  EXPECT_EQ(tokens.PeerTokenFor(kPeer), 79u);
  EXPECT_EQ(tokens.PeerTokenFor(boost::asio::ip::udp::endpoint()), 0u);
}

}  // namespace
