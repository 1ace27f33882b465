// The reassembly state an endpoint keeps for fragments that came before their message's
// first fragment is bounded in count: a gateway that keeps inventing message ids pushes out
// the oldest fragments, not the memory limit.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "tunnel/TunnelEndpoint.h"
#include "tunnel/TunnelTestUtil.h"

namespace {

using i2p::tunnel::TUNNEL_ENDPOINT_MAX_OUT_OF_SEQUENCE_FRAGMENTS;
using namespace zorv_test;

TEST(TunnelEndpointBound, OutOfSequenceFragmentsAreBoundedAndTheOldestGoesFirst) {
  TunnelTraffic traffic;
  uint64_t now = 1000000;
  i2p::tunnel::TunnelEndpoint endpoint(true);
  endpoint.SetClock([&now] { return now; });
  auto follow = [&](uint32_t msgID, const uint8_t* data, size_t size, bool last) {
    now++;
    endpoint.HandleDecryptedTunnelDataMsg(MakeTunnelData(FollowOnFragment(data, size, msgID, 1, last)));
  };
  // two messages of 1500 bytes, each in a first fragment of 900 bytes and a last one of 600
  const uint32_t idOld = 0x0C0C0C0C, idNew = 0x0A0A0A0A;
  const auto oldMsg = Bytes(*MakeGarlicTypedMessage(1500, 11));
  const auto newMsg = Bytes(*MakeGarlicTypedMessage(1500, 12));
  const uint8_t filler[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  // the old message's second half first, then fragments of other messages up to the bound
  follow(idOld, oldMsg.data() + 900, 600, true);
  for (uint32_t i = 0; i + 2 < TUNNEL_ENDPOINT_MAX_OUT_OF_SEQUENCE_FRAGMENTS; i++) follow(0x10000 + i, filler, 8, false);
  follow(idNew, newMsg.data() + 900, 600, true);
  EXPECT_EQ(endpoint.GetNumOutOfSequenceFragments(), TUNNEL_ENDPOINT_MAX_OUT_OF_SEQUENCE_FRAGMENTS);
  // one more: the count stays, the oldest fragment (the old message's) is gone
  follow(0x20000, filler, 8, false);
  EXPECT_EQ(endpoint.GetNumOutOfSequenceFragments(), TUNNEL_ENDPOINT_MAX_OUT_OF_SEQUENCE_FRAGMENTS);

  // the first fragments arrive: the new message is whole, the old one waits for its lost half
  for (uint32_t id : {idOld, idNew}) {
    const auto& m = id == idOld ? oldMsg : newMsg;
    now++;
    endpoint.HandleDecryptedTunnelDataMsg(MakeTunnelData(FirstFragment(m.data(), 900, id)));
  }
  auto local = traffic.TakeLocal();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(Bytes(*local[0]), newMsg);
  EXPECT_EQ(endpoint.GetNumIncompleteMessages(), 1u);
  EXPECT_EQ(endpoint.GetNumOutOfSequenceFragments(), TUNNEL_ENDPOINT_MAX_OUT_OF_SEQUENCE_FRAGMENTS - 1);
}

}  // namespace
