// The build message of our own tunnels: slots, phony and random records, pre-masking, and
// the reading of the reply after every hop has answered.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "netdb/Profiling.h"
#include "router/RouterContext.h"
#include "tunnel/TunnelBuildRecords.h"
#include "tunnel/TunnelConfig.h"
#include "tunnel/TunnelHopSimulator.h"
#include "util/LogCapture.h"

namespace {

using i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE;
using i2p::tunnel::TunnelConfig;
using zorv_test::SimulatedHop;

std::unique_ptr<TunnelConfig> MakeConfig(const std::vector<SimulatedHop>& hops, bool inbound) {
  TunnelConfig::Peers peers;
  for (const auto& h : hops) peers.push_back(h.keys.GetPublic());
  i2p::data::IdentHash reply;
  std::memset(reply.data(), 0x42, 32);
  return inbound ? std::make_unique<TunnelConfig>(peers) : std::make_unique<TunnelConfig>(peers, 99, reply);
}

// Each hop in chain order finds its own record unmasked by its ident prefix, opens it, writes
// its answer there and masks every other record, as a hop does. Returns false when a hop
// found no readable record.
bool RunHops(const std::vector<SimulatedHop>& hops, std::vector<uint8_t>& payload, const std::vector<uint8_t>& codes) {
  const int n = payload[0];
  uint8_t* records = payload.data() + 1;
  for (size_t h = 0; h < hops.size(); h++) {
    int mine = -1;
    for (int i = 0; i < n && mine < 0; i++)
      if (hops[h].IsFor(records + i * SHORT_TUNNEL_BUILD_RECORD_SIZE)) mine = i;
    if (mine < 0) return false;
    auto opened = hops[h].Open(records + mine * SHORT_TUNNEL_BUILD_RECORD_SIZE);
    if (!opened.ok) return false;
    opened.WriteReply(records + mine * SHORT_TUNNEL_BUILD_RECORD_SIZE, mine, codes[h]);
    for (int i = 0; i < n; i++)
      if (i != mine) opened.Mask(records + i * SHORT_TUNNEL_BUILD_RECORD_SIZE, i);
  }
  return true;
}

TEST(TunnelBuildRecords, RecordCountsPhonyAndRandomSlots) {
  struct Case {
    size_t numHops;
    bool inbound;
    size_t records, phony, random;
  } cases[] = {
      {3, true, 4, 1, 0},  // three hops and the phony record fill the four slots
      {4, false, 4, 0, 0},
      {4, true, 8, 1, 3},
      {8, true, 8, 0, 0},  // no room left for a phony record
      {2, false, 4, 0, 2},
      {5, false, 8, 0, 3},
  };
  const i2p::data::IdentHash& own = i2p::context.GetIdentHash();
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.numHops) + (c.inbound ? " inbound" : " outbound"));
    auto hops = zorv_test::MakeSimulatedHops(c.numHops);
    auto config = MakeConfig(hops, c.inbound);
    std::vector<uint8_t> payload(i2p::tunnel::BuildPayloadSize(8));
    const size_t len = i2p::tunnel::WriteBuildRecords(*config, 0x31323334, rng, payload.data());
    EXPECT_EQ(len, 1 + c.records * SHORT_TUNNEL_BUILD_RECORD_SIZE);  // 873 or 1745
    EXPECT_EQ(payload[0], c.records);
    EXPECT_EQ(config->GetNumHops(), int(c.numHops));  // a phony hop is gone again
    const uint8_t* records = payload.data() + 1;

    // before any hop: only the first hop's record is readable as it stands
    std::vector<bool> real(c.records, false);
    for (auto* h = config->GetFirstHop(); h; h = h->m_Next) {
      ASSERT_LT(size_t(h->m_RecordIndex), c.records);
      EXPECT_FALSE(real[h->m_RecordIndex]) << "two hops in one slot";
      real[h->m_RecordIndex] = true;
      const bool first = h == config->GetFirstHop();
      EXPECT_EQ(hops[0].IsFor(records + h->m_RecordIndex * SHORT_TUNNEL_BUILD_RECORD_SIZE), first);
    }
    ASSERT_TRUE(RunHops(hops, payload, std::vector<uint8_t>(c.numHops, 0)));
    // every hop's masks are off the phony record now; random slots stay random
    size_t phony = 0, random = 0;
    for (size_t i = 0; i < c.records; i++) {
      if (real[i]) continue;
      if (std::memcmp(records + i * SHORT_TUNNEL_BUILD_RECORD_SIZE, own.data(), 16) == 0)
        phony++;
      else
        random++;
    }
    EXPECT_EQ(phony, c.phony);
    EXPECT_EQ(random, c.random);
    EXPECT_TRUE(i2p::tunnel::ReadBuildResponseRecords(*config, payload.data(), len));
  }
}

TEST(TunnelBuildRecords, LastRealHopCarriesTheReplyMessageID) {
  auto hops = zorv_test::MakeSimulatedHops(3);
  for (bool inbound : {true, false}) {
    SCOPED_TRACE(inbound ? "inbound" : "outbound");
    auto config = MakeConfig(hops, inbound);
    std::mt19937 rng(8);
    std::vector<uint8_t> payload(i2p::tunnel::BuildPayloadSize(8));
    i2p::tunnel::WriteBuildRecords(*config, 0xA1B2C3D4, rng, payload.data());
    // records are read in chain order; each hop removes its own mask from the later ones
    std::vector<uint32_t> ids;
    uint8_t* records = payload.data() + 1;
    for (size_t h = 0; h < hops.size(); h++) {
      int mine = -1;
      for (int i = 0; i < payload[0]; i++)
        if (hops[h].IsFor(records + i * SHORT_TUNNEL_BUILD_RECORD_SIZE)) mine = i;
      ASSERT_GE(mine, 0);
      auto opened = hops[h].Open(records + mine * SHORT_TUNNEL_BUILD_RECORD_SIZE);
      ASSERT_TRUE(opened.ok);
      ids.push_back(uint32_t(opened.text[52]) << 24 | uint32_t(opened.text[53]) << 16 | uint32_t(opened.text[54]) << 8 |
                    opened.text[55]);
      for (int i = 0; i < payload[0]; i++)
        if (i != mine) opened.Mask(records + i * SHORT_TUNNEL_BUILD_RECORD_SIZE, i);
    }
    EXPECT_EQ(ids.back(), 0xA1B2C3D4u);
    EXPECT_NE(ids[0], 0xA1B2C3D4u);
    EXPECT_NE(ids[1], 0xA1B2C3D4u);
  }
}

class TunnelBuildResponse : public testing::Test {
 protected:
  void SetUp() override { i2p::data::DropProfiles(); }
  void TearDown() override { i2p::data::DropProfiles(); }
};

TEST_F(TunnelBuildResponse, CountsLengthsAndDeclines) {
  auto hops = zorv_test::MakeSimulatedHops(3);
  std::vector<std::shared_ptr<i2p::data::RouterProfile>> profiles;
  for (const auto& h : hops) profiles.push_back(i2p::data::FindOrCreateRouterProfile(h.keys.GetPublic()->GetIdentHash()));
  struct Case {
    const char* name;
    std::vector<uint8_t> codes;
    int countByte;  // -1: as written
    size_t length;  // 0: as written
    bool accepted;
    const char* logLine;
    std::vector<uint32_t> declined;  // profile counts after the case
  } cases[] = {
      {"nine records", {0, 0, 0}, 9, 0, false, "Tunnel: Too many records in TunnelBuildResponse9", {0, 0, 0}},
      {"872 bytes for four records", {0, 0, 0}, -1, 872, false,
       "Tunnel: TunnelBuildResponse of 4 records is too short 872", {0, 0, 0}},
      {"873 bytes for four records", {0, 0, 0}, -1, 873, true, nullptr, {0, 0, 0}},
      {"second hop declines", {0, 30, 0}, -1, 0, false, nullptr, {0, 1, 0}},
  };
  uint32_t agreedBefore[3] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < 3; i++) agreedBefore[i] = profiles[i]->GetTunnelsAgreed();
    auto config = MakeConfig(hops, true);
    std::mt19937 rng(5);
    std::vector<uint8_t> payload(i2p::tunnel::BuildPayloadSize(8));
    size_t len = i2p::tunnel::WriteBuildRecords(*config, 1, rng, payload.data());
    ASSERT_TRUE(RunHops(hops, payload, c.codes));
    if (c.countByte >= 0) payload[0] = uint8_t(c.countByte);
    if (c.length) len = c.length;
    LogCapture log("debug");
    EXPECT_EQ(i2p::tunnel::ReadBuildResponseRecords(*config, payload.data(), len), c.accepted);
    const auto lines = log.StopAndRead();
    if (c.logLine) {
      EXPECT_EQ(LogCapture::Count(lines, c.logLine), 1u);
    }
    const bool read = !c.logLine;  // records were opened and the codes counted
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(profiles[i]->GetTunnelsDeclined(), c.declined[i]) << i;
      EXPECT_EQ(profiles[i]->GetTunnelsAgreed(), agreedBefore[i] + (read && !c.declined[i] && !(c.codes[i]) ? 1 : 0))
          << i;
    }
    if (read) {
      EXPECT_EQ(LogCapture::Count(lines, "Tunnel: Build response ret code="), 3u);
    }
    EXPECT_EQ(config->GetNumHops(), 3);  // the config and its keys stay
  }
}

TEST_F(TunnelBuildResponse, ChangedReplyOrIndexFails) {
  auto hops = zorv_test::MakeSimulatedHops(2);
  struct Case {
    const char* name;
    int hop;     // whose record is spoiled (0, 1), or whose index is moved out of range
    bool index;  // move the index instead of changing a byte
    const char* logLine;
  } cases[] = {{"last hop's reply changed", 1, false, "Tunnel: Response AEAD decryption failed"},
               {"first hop's reply changed", 0, false, "Tunnel: Response AEAD decryption failed"},
               {"last hop's index out of range", 1, true, "Tunnel: Hop index 4 is out of range"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = MakeConfig(hops, false);
    std::mt19937 rng(6);
    std::vector<uint8_t> payload(i2p::tunnel::BuildPayloadSize(8));
    const size_t len = i2p::tunnel::WriteBuildRecords(*config, 1, rng, payload.data());
    ASSERT_TRUE(RunHops(hops, payload, {0, 0}));
    auto* hop = c.hop ? config->GetLastHop() : config->GetFirstHop();
    if (c.index)
      hop->m_RecordIndex = 4;
    else
      payload[1 + hop->m_RecordIndex * SHORT_TUNNEL_BUILD_RECORD_SIZE + 100] ^= 1;
    LogCapture log("warn");
    EXPECT_FALSE(i2p::tunnel::ReadBuildResponseRecords(*config, payload.data(), len));
    EXPECT_EQ(log.Count(c.logLine), 1);
  }
}

}  // namespace
