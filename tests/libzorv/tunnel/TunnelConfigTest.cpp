// Hop chains of tunnels under construction, their request records, reply records and masks.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/CryptoKey.h"
#include "data/Identity.h"
#include "transport/Transports.h"
#include "tunnel/TunnelConfig.h"
#include "tunnel/TunnelHopSimulator.h"
#include "util/BigEndian.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace {

using i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE;
using i2p::tunnel::TunnelConfig;
using i2p::tunnel::TunnelHopConfig;
using zorv_test::SimulatedHop;

// Each case builds a chain, has the builder write every hop's record, and lets the simulated hop
// holding the matching private keys open it. The builder's fields are thus compared with what a
// hop really decrypts and derives.
TEST(TunnelConfig, ChainsLinkIdsFlagsAndReplyTarget) {
  auto hops = zorv_test::MakeSimulatedHops(3);
  i2p::data::IdentHash reply;
  std::memset(reply.data(), 0x77, 32);
  struct Case {
    const char* name;
    size_t numHops;
    bool inbound;
    // 0x80 marks the gateway of an inbound tunnel, its first hop, and 0x40 the endpoint of an
    // outbound one, its last. The other end is our own router and gets no record, so a single hop
    // carries just one of the two.
    std::vector<uint8_t> flags;  // of the request records, hop by hop
  } cases[] = {
      {"three outbound", 3, false, {0x00, 0x00, 0x40}},
      {"two inbound", 2, true, {0x80, 0x00}},
      {"one inbound", 1, true, {0x80}},
      {"one outbound", 1, false, {0x40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelConfig::Peers peers;
    // Peers go in chain order, so hops[i] can open the record of the i-th hop of the config.
    for (size_t i = 0; i < c.numHops; i++) peers.push_back(hops[i].keys.GetPublic());
    std::unique_ptr<TunnelConfig> config = c.inbound ? std::make_unique<TunnelConfig>(peers, 12)
                                                     : std::make_unique<TunnelConfig>(peers, 0x0A0B0C0D, reply, 12);
    EXPECT_EQ(config->IsInbound(), c.inbound);
    EXPECT_EQ(config->GetNumHops(), int(c.numHops));
    EXPECT_EQ(config->GetFarEndTransports(), 12);
    EXPECT_EQ(config->GetNextIdentHash(), hops[0].keys.GetPublic()->GetIdentHash());
    EXPECT_EQ(config->GetLastIdentHash(), hops[c.numHops - 1].keys.GetPublic()->GetIdentHash());
    EXPECT_EQ(config->GetNextTunnelID(), config->GetFirstHop()->m_TunnelID);
    // inbound: the id on which the last hop sends to us; outbound: the first hop's
    EXPECT_EQ(config->GetTunnelID(),
              c.inbound ? config->GetLastHop()->m_NextTunnelID : config->GetFirstHop()->m_TunnelID);

    std::vector<uint8_t> records(c.numHops * SHORT_TUNNEL_BUILD_RECORD_SIZE);
    int i = 0;
    for (TunnelHopConfig* h = config->GetFirstHop(); h; h = h->m_Next, i++) {
      // The index has to be set before the write: WriteRequestRecord gets the whole buffer and
      // picks the slot by it. With i = 2 the record starts at byte 2 * 218 = 436, where Open looks
      // for it.
      h->m_RecordIndex = i;
      h->WriteRequestRecord(records.data(), 0x55667788);
      EXPECT_NE(h->m_TunnelID, 0u);
      auto clear = hops[i].Open(records.data() + i * SHORT_TUNNEL_BUILD_RECORD_SIZE);
      ASSERT_TRUE(clear.ok);
      // Clear text offsets: 0 receive tunnel id, 4 next tunnel id, 8 next router's hash (32
      // bytes), 40 flags, all integers big-endian.
      const uint8_t* t = clear.text.data();
      EXPECT_EQ(t[40], c.flags[i]);
      EXPECT_EQ(i2p::util::BufBE32(t), h->m_TunnelID);
      EXPECT_EQ(i2p::util::BufBE32(t + 4), h->m_NextTunnelID);
      if (h->m_Next) {  // the successor's hash and id
        EXPECT_EQ(0, std::memcmp(t + 8, h->m_Next->m_Ident->GetIdentHash().data(), 32));
        EXPECT_EQ(h->m_NextTunnelID, h->m_Next->m_TunnelID);
      } else if (c.inbound) {
        EXPECT_NE(h->m_NextTunnelID, 0u);  // a random id of ours
      } else {
        // The outbound endpoint has no successor in the chain, so its record names the router and
        // tunnel id that the build reply goes to, as passed to the constructor.
        EXPECT_EQ(0, std::memcmp(t + 8, reply.data(), 32));
        EXPECT_EQ(h->m_NextTunnelID, 0x0A0B0C0Du);
      }
      // the keys the hop derives are the builder's
      EXPECT_EQ(0, std::memcmp(clear.replyKey.data(), h->m_ReplyKey, 32));
      EXPECT_EQ(0, std::memcmp(clear.layerKey.data(), h->m_LayerKey, 32));
      // The IV key depends on the flags, as in MakeShortRequest: an endpoint takes one more HKDF
      // step for it, while other hops use the chaining key left after the layer key. The cases
      // cover both ways.
      EXPECT_EQ(0, std::memcmp(clear.ivKey.data(), h->m_IVKey, 32));
      const auto garlic = h->GetReplyGarlicKey();
      // Only an endpoint derives a garlic key and tag. The pointer is asserted first because
      // memcmp would read through it.
      if (c.flags[i] & 0x40) {
        ASSERT_NE(garlic.first, nullptr);
        EXPECT_EQ(0, std::memcmp(garlic.first, clear.garlicKey.data(), 32));
        EXPECT_EQ(garlic.second, clear.garlicTag);
      }
    }
  }
}

TEST(TunnelConfig, RequestClearTextLayout) {
  auto hops = zorv_test::MakeSimulatedHops(1);
  TunnelConfig config({hops[0].keys.GetPublic()}, 3, hops[0].keys.GetPublic()->GetIdentHash());
  std::vector<uint8_t> records(SHORT_TUNNEL_BUILD_RECORD_SIZE);
  // The time is taken on both sides of the write, so a minute that turns in between does not fail
  // the test: with 100 before and 101 after, a record saying either one passes.
  const uint32_t before = i2p::util::NowMinutes();
  config.GetFirstHop()->WriteRequestRecord(records.data(), 0xCAFEBABE);
  const uint32_t after = i2p::util::NowMinutes();
  // The ident prefix stays outside the encryption, since a hop finds its own record by it.
  EXPECT_EQ(0, std::memcmp(records.data(), hops[0].keys.GetPublic()->GetIdentHash().data(), 16));
  auto clear = hops[0].Open(records.data());
  ASSERT_TRUE(clear.ok);
  const uint8_t* t = clear.text.data();
  EXPECT_EQ(t[41], 0);
  EXPECT_EQ(t[42], 0);
  EXPECT_EQ(t[43], 0);
  const uint32_t minutes = i2p::util::BufBE32(t + 44);
  EXPECT_TRUE(minutes >= before && minutes <= after);
  // 0x0258 is 2 * 256 + 88 = 600. Comparing the bytes themselves pins the byte order without
  // relying on the BigEndian helpers.
  EXPECT_EQ(std::vector<uint8_t>(t + 48, t + 52), (std::vector<uint8_t>{0x00, 0x00, 0x02, 0x58}));
  EXPECT_EQ(i2p::util::BufBE32(t + 52), 0xCAFEBABE);
  // 154 is 56 + 98, the end of the options area. An empty mapping is a two-byte size of zero, so
  // it needs no exception here.
  for (size_t i = 56; i < 154; i++) EXPECT_EQ(t[i], 0) << i;  // empty options, zero padding
}

TEST(TunnelConfig, ReplyRecordsOpenAndMasksUndoThemselves) {
  auto hops = zorv_test::MakeSimulatedHops(2);
  TunnelConfig config({hops[0].keys.GetPublic(), hops[1].keys.GetPublic()}, 5, hops[1].keys.GetPublic()->GetIdentHash());
  std::vector<uint8_t> records(4 * SHORT_TUNNEL_BUILD_RECORD_SIZE);
  auto* hop = config.GetFirstHop()->m_Next;
  // The second hop of the chain sits in slot 3 of 4, so the slot offset and the index in the nonce
  // are both tested with a value other than zero or the chain position.
  hop->m_RecordIndex = 3;
  hop->WriteRequestRecord(records.data(), 1);
  auto clear = hops[1].Open(records.data() + 3 * SHORT_TUNNEL_BUILD_RECORD_SIZE);
  ASSERT_TRUE(clear.ok);

  struct Case {
    const char* name;
    uint8_t code;
    size_t spoilAt;  // byte of the record changed; 218: none
    bool opens;
  } cases[] = {{"accepted", 0, 218, true}, {"declined", 30, 218, true}, {"tag changed", 0, 217, false},
               {"ciphertext changed", 0, 10, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // WriteReply overwrites the request, so each case starts from a fresh copy. The keys in clear
    // come from the one Open above and serve every case.
    auto copy = records;
    uint8_t* record = copy.data() + 3 * SHORT_TUNNEL_BUILD_RECORD_SIZE;
    clear.WriteReply(record, 3, c.code);
    // Byte 217 is the last of the 16-byte tag at 202 to 217, and byte 10 lies in the ciphertext.
    // One flipped bit in either must fail the authentication.
    if (c.spoilAt < SHORT_TUNNEL_BUILD_RECORD_SIZE) record[c.spoilAt] ^= 0x04;
    LogCapture log("warn");
    EXPECT_EQ(hop->OpenReplyRecord(copy.data()), c.opens);
    EXPECT_EQ(log.Count("Tunnel: Response AEAD decryption failed"), c.opens ? 0 : 1);
    if (c.opens) {
      // A declining reply opens as well: OpenReplyRecord tells whether the answer is authentic,
      // and the code, read afterwards from the same buffer, whether the hop agreed.
      EXPECT_EQ(hop->GetReplyCode(copy.data()), c.code);
    }
  }

  // a mask laid twice with the same index restores the record; the hop lays the same mask
  for (int index : {0, 1, 2, 3, 7}) {
    SCOPED_TRACE(index);
    std::vector<uint8_t> many(8 * SHORT_TUNNEL_BUILD_RECORD_SIZE);
    for (size_t i = 0; i < many.size(); i++) many[i] = uint8_t(i * 31 + 7);
    const auto original = many;
    hop->MaskRecord(many.data(), index);
    EXPECT_NE(many, original);
    auto byHop = original;
    clear.Mask(byHop.data() + index * SHORT_TUNNEL_BUILD_RECORD_SIZE, index);
    // All eight slots are compared, so a mask that ran into a neighbouring record would show too.
    EXPECT_EQ(many, byHop);
    hop->MaskRecord(many.data(), index);
    EXPECT_EQ(many, original);
  }
}

TEST(TunnelConfig, PhonyHopsAndEmptyConfigs) {
  auto hops = zorv_test::MakeSimulatedHops(2);
  {
    // The capture starts before the constructors because they log the errors themselves.
    LogCapture log("error");
    TunnelConfig inbound(TunnelConfig::Peers{}, 255);
    TunnelConfig outbound(TunnelConfig::Peers{}, 1, i2p::data::IdentHash(), 255);
    EXPECT_EQ(inbound.GetNumHops(), 0);
    EXPECT_EQ(inbound.GetTunnelID(), 0u);
    EXPECT_EQ(outbound.GetNextTunnelID(), 0u);
    inbound.AppendPhonyHop();  // nothing to append to
    EXPECT_EQ(inbound.GetNumHops(), 0);
    const auto lines = log.StopAndRead();
    EXPECT_EQ(LogCapture::Count(lines, "Tunnel: Can't create inbound tunnel config with no peers"), 1u);
    EXPECT_EQ(LogCapture::Count(lines, "Tunnel: Can't create outbound tunnel config with no peers"), 1u);
  }
  TunnelConfig config({hops[0].keys.GetPublic(), hops[1].keys.GetPublic()}, 255);
  // Kept to show that adding and removing a phony hop leaves this same object as the last real
  // one.
  auto* last = config.GetLastHop();
  const uint32_t nextTunnelID = last->m_NextTunnelID;
  config.RemovePhonyHop();  // the last hop is real
  EXPECT_EQ(config.GetNumHops(), 2);
  config.AppendPhonyHop();
  EXPECT_EQ(config.GetNumHops(), 3);
  // A phony hop is one without an identity.
  EXPECT_EQ(config.GetLastHop()->m_Ident, nullptr);
  EXPECT_EQ(config.GetLastHop()->m_Prev, last);
  EXPECT_EQ(last->m_NextTunnelID, nextTunnelID);  // the former last hop keeps its target
  EXPECT_FALSE(last->m_IsEndpoint);
  config.AppendPhonyHop();  // already phony
  EXPECT_EQ(config.GetNumHops(), 3);

  // the phony record: our ident prefix, a key of the pool, random bytes
  auto fixed = std::make_shared<i2p::crypto::X25519Keys>();
  fixed->GenerateKeys();
  i2p::transport::transports.GetX25519KeysPairSupplier().Drain();  // pairs others left would go first
  i2p::transport::transports.ReuseX25519KeysPair(fixed);
  // Zero-filled, so that a write outside slot 2 shows in the check of the first two slots.
  std::vector<uint8_t> records(3 * SHORT_TUNNEL_BUILD_RECORD_SIZE, 0);
  auto* phony = config.GetLastHop();
  phony->m_RecordIndex = 2;
  phony->WriteRequestRecord(records.data(), 9);
  const uint8_t* r = records.data() + 2 * SHORT_TUNNEL_BUILD_RECORD_SIZE;
  EXPECT_EQ(0, std::memcmp(r + 16, fixed->GetPublicKey(), 32));
  EXPECT_EQ(phony->GetReplyCode(records.data()), 0);
  // No router answers a phony record, so it reports an opened reply with code 0, and masking with
  // it changes nothing. Code that walks the chain can treat it like any other hop.
  EXPECT_TRUE(phony->OpenReplyRecord(records.data()));
  EXPECT_EQ(phony->GetReplyGarlicKey().second, 0u);
  const auto before = records;
  phony->MaskRecord(records.data(), 0);
  EXPECT_EQ(records, before);
  EXPECT_TRUE(std::all_of(records.begin(), records.begin() + 2 * SHORT_TUNNEL_BUILD_RECORD_SIZE,
                          [](uint8_t b) { return b == 0; }));  // its own slot only

  config.RemovePhonyHop();
  EXPECT_EQ(config.GetNumHops(), 2);
  EXPECT_EQ(config.GetLastHop(), last);
  // Walks along m_Next must end at the last real hop again.
  EXPECT_EQ(last->m_Next, nullptr);
}

TEST(TunnelConfig, ZeroHopsConfig) {
  i2p::tunnel::ZeroHopsTunnelConfig config;
  EXPECT_TRUE(config.IsInbound());
  EXPECT_EQ(config.GetNumHops(), 0);
  // Without hops the tunnel starts and ends at our own router, so the id to send to and the id to
  // receive on are the same.
  EXPECT_EQ(config.GetTunnelID(), config.GetNextTunnelID());
  EXPECT_EQ(config.GetFarEndTransports(), 255);
  EXPECT_EQ(config.GetNextIdentHash(), config.GetLastIdentHash());
}

}  // namespace
