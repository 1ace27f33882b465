// I2NP dispatch by type and origin, the collector's batches and the tunnel-build burst limit.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "i2np/I2NPDispatch.h"
#include "i2np/I2NPProtocol.h"
#include "util/LogCapture.h"
#include "util/Timestamp.h"

namespace i2p {
namespace tunnel {
// A forward declaration is enough here: the tests only store pointers of this type in msg->from
// and use their addresses as map keys.
class InboundTunnel;
}
}  // namespace i2p

namespace {

using i2p::I2NPMessage;

// Msg uses the numeric value as an index into m_Tags, so a new enumerator also needs a larger
// array there. eDirect leaves msg->from unset.
enum class Origin { eDirect, eTunnelWithoutPool, eExploratoryPool, eClientPool };

// Records where every message went.
struct Recorder {
  std::vector<std::string> seen;
  // One entry for each list handed over, holding its length, so both the grouping and the order of
  // the lists can be compared.
  std::vector<size_t> batches;
};

// Holds the Recorder by reference, so the recorder must outlive the pool. The fixture declares m_R
// before its pool pointers, which makes it the last of them to be destroyed.
class FakePool : public i2p::I2NPTunnelPoolHandlers {
 public:
  FakePool(Recorder& r, bool exploratory) : m_R(r), m_Exploratory(exploratory) {}
  bool IsExploratory() const override { return m_Exploratory; }
  void ProcessGarlicMessage(std::shared_ptr<I2NPMessage>) override { m_R.seen.push_back("pool garlic"); }
  void ProcessDeliveryStatus(std::shared_ptr<I2NPMessage>) override { m_R.seen.push_back("pool status"); }
  void ProcessTunnelTestMsg(std::shared_ptr<I2NPMessage>) override { m_R.seen.push_back("pool test"); }

 private:
  Recorder& m_R;
  bool m_Exploratory;
};

class I2NPDispatchTest : public testing::Test {
 protected:
  // The clock source reports microseconds while s_Now counts milliseconds, hence the factor 1000.
  // It is static because it is installed as a plain function pointer.
  static uint64_t Clock() { return s_Now * 1000; }

  void SetUp() override {
    i2p::util::SetMonotonicClockSource(&Clock);
    // s_Now is static and keeps its value from the previous test, so it is reset for each one.
    s_Now = 1000000;
    m_Exploratory = std::make_shared<FakePool>(m_R, true);
    m_Client = std::make_shared<FakePool>(m_R, false);
    i2p::I2NPDispatchTargets t;
    // The handlers made here capture the fixture's this pointer. TearDown has to remove them
    // before the fixture is destroyed.
    auto note = [this](const char* what) { return [this, what](std::shared_ptr<I2NPMessage>) { m_R.seen.push_back(what); }; };
    t.netDbPostI2NPMsg = note("netdb");
    t.netDbPostDatabaseSearchReplyMsg = note("netdb reply");
    t.tunnelsPostTunnelData = note("tunnels");
    // The list comes by reference. Its size is noted before it is emptied, since afterwards the
    // record would be 0.
    t.tunnelsPostTunnelDataList = [this](std::list<std::shared_ptr<I2NPMessage>>& l) {
      m_R.batches.push_back(l.size());
      l.clear();
    };
    t.routerProcessGarlicMessage = note("router garlic");
    t.routerProcessDeliveryStatus = note("router status");
    t.isFloodfill = [this]() { return m_Floodfill; };
    // Null means that the message has no pool. That is the result for a direct message and for a
    // tunnel Msg did not register in m_Pools.
    t.tunnelPoolOf = [this](const I2NPMessage& msg) -> std::shared_ptr<i2p::I2NPTunnelPoolHandlers> {
      auto it = m_Pools.find(msg.from.get());
      return it == m_Pools.end() ? nullptr : it->second;
    };
    i2p::SetI2NPDispatchTargets(std::move(t));
  }

  // Targets and clock are process-wide, so both are put back; otherwise the next test would call
  // into a destroyed fixture.
  void TearDown() override {
    i2p::SetI2NPDispatchTargets({});
    i2p::util::SetMonotonicClockSource(nullptr);
  }

  std::shared_ptr<I2NPMessage> Msg(uint8_t type, Origin origin = Origin::eDirect) {
    auto msg = i2p::CreateI2NPMessage(type, m_Payload, sizeof(m_Payload));
    if (origin != Origin::eDirect) {
      // a stand-in for the inbound tunnel: only its address is looked at
      uint8_t* tag = &m_Tags[int(origin)];
      // The aliasing constructor shares ownership with m_Anchor but points at the tag. The pointer
      // is non-null and distinct for each origin, and releasing it does not try to delete a
      // tunnel.
      msg->from = std::shared_ptr<i2p::tunnel::InboundTunnel>(m_Anchor, reinterpret_cast<i2p::tunnel::InboundTunnel*>(tag));
      if (origin == Origin::eExploratoryPool) m_Pools[msg->from.get()] = m_Exploratory;
      if (origin == Origin::eClientPool) m_Pools[msg->from.get()] = m_Client;
    }
    return msg;
  }

  // Clears the record first, so the result belongs to this message alone. No handler called reads
  // as "dropped".
  std::string DispatchOne(uint8_t type, Origin origin) {
    m_R.seen.clear();
    i2p::DispatchI2NPMessage(Msg(type, origin));
    return m_R.seen.empty() ? "dropped" : m_R.seen.front();
  }

  static inline uint64_t s_Now = 0;  // milliseconds
  Recorder m_R;
  bool m_Floodfill = false;
  std::shared_ptr<FakePool> m_Exploratory, m_Client;
  std::map<const void*, std::shared_ptr<i2p::I2NPTunnelPoolHandlers>> m_Pools;
  std::shared_ptr<int> m_Anchor = std::make_shared<int>(0);
  uint8_t m_Tags[4] = {};
  uint8_t m_Payload[12] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2};
};

// Each row gives the outcome for the four origins. Type 1, for example, reaches the netdb from
// everywhere except a client pool, while type 2 needs both a floodfill and a direct origin.
TEST_F(I2NPDispatchTest, TableByTypeAndOrigin) {
  struct Row {
    uint8_t type;
    bool floodfill;
    const char* direct;
    const char* noPool;
    const char* exploratory;
    const char* client;
  } rows[] = {
      {1, false, "netdb", "netdb", "netdb", "dropped"},
      {2, false, "dropped", "dropped", "dropped", "dropped"},
      {2, true, "netdb", "dropped", "dropped", "dropped"},
      {3, false, "netdb reply", "netdb reply", "netdb reply", "dropped"},
      {10, false, "router status", "router status", "pool status", "pool status"},
      {11, false, "router garlic", "router garlic", "pool garlic", "pool garlic"},
      {18, false, "tunnels", "dropped", "dropped", "dropped"},
      {19, false, "tunnels", "dropped", "dropped", "dropped"},
      {21, false, "tunnels", "dropped", "dropped", "dropped"},
      {23, false, "tunnels", "dropped", "dropped", "dropped"},
      {25, false, "tunnels", "dropped", "dropped", "dropped"},
      {22, false, "tunnels", "tunnels", "tunnels", "tunnels"},
      {24, false, "tunnels", "tunnels", "tunnels", "tunnels"},
      {26, false, "tunnels", "tunnels", "tunnels", "tunnels"},
      {231, false, "dropped", "dropped", "pool test", "pool test"},
      {20, false, "dropped", "dropped", "dropped", "dropped"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE("type " + std::to_string(r.type) + (r.floodfill ? " floodfill" : ""));
    // Must precede the dispatches, because the isFloodfill target reads the member when it is
    // called.
    m_Floodfill = r.floodfill;
    EXPECT_EQ(DispatchOne(r.type, Origin::eDirect), r.direct);
    EXPECT_EQ(DispatchOne(r.type, Origin::eTunnelWithoutPool), r.noPool);
    EXPECT_EQ(DispatchOne(r.type, Origin::eExploratoryPool), r.exploratory);
    EXPECT_EQ(DispatchOne(r.type, Origin::eClientPool), r.client);
  }
}

TEST_F(I2NPDispatchTest, UnknownTypesAndMissingHandlers) {
  {
    LogCapture log("error");
    i2p::DispatchI2NPMessage(Msg(99));
    i2p::DispatchI2NPMessage(nullptr);
    // The null message must add no such line, so the count stays at 1.
    EXPECT_EQ(log.Count("I2NP: Unexpected I2NP message with type 99 during handling; skipping"), 1);
  }
  // nothing installed: dropped, no crash
  i2p::SetI2NPDispatchTargets({});
  // There is no expectation in this loop: it passes when each dispatch returns with no target set.
  for (uint8_t type : {1, 2, 3, 10, 11, 18, 22, 231}) i2p::DispatchI2NPMessage(Msg(type, Origin::eTunnelWithoutPool));
  i2p::I2NPMessageCollector c;
  c.PutNextMessage(Msg(18));
  c.Flush();
  // Flush empties the list even when nobody is there to receive it.
  EXPECT_EQ(c.GetNumTunnelData(), 0u);
}

TEST_F(I2NPDispatchTest, CollectorBatchesTunnelMessages) {
  {
    i2p::I2NPMessageCollector c;
    c.Flush();  // both lists empty: nothing handed over
    EXPECT_TRUE(m_R.batches.empty());
    for (int i = 0; i < 3; i++) c.PutNextMessage(Msg(18));
    c.PutNextMessage(Msg(19));
    c.PutNextMessage(nullptr);
    EXPECT_TRUE(m_R.seen.empty());  // not dispatched before Flush
    c.PutNextMessage(Msg(11));      // other types go at once
    EXPECT_EQ(m_R.seen, std::vector<std::string>{"router garlic"});
    c.Flush();
    // The three messages of type 18 come as one list, followed by the single one of type 19,
    // although both were waiting together.
    EXPECT_EQ(m_R.batches, (std::vector<size_t>{3, 1}));
    EXPECT_EQ(c.GetNumTunnelData(), 0u);
    EXPECT_EQ(c.GetNumTunnelGateway(), 0u);
    // Leaves one message pending, so the destructor has something to hand over.
    c.PutNextMessage(Msg(19));
  }
  // the destructor flushes
  EXPECT_EQ(m_R.batches, (std::vector<size_t>{3, 1, 1}));
}

TEST_F(I2NPDispatchTest, BuildBurstLimit) {
  i2p::I2NPMessageCollector c;
  // seven build requests 100 ms apart: six go on, the seventh is dropped
  const uint8_t types[] = {21, 23, 25, 21, 23, 25, 25};
  for (uint8_t type : types) {
    c.PutNextMessage(Msg(type));
    // The seventh message goes in at 600 ms and the loop ends at 700. Adding 500 below gives 1200,
    // which is 600 after the seventh.
    s_Now += 100;
  }
  EXPECT_EQ(m_R.seen.size(), 6u);
  // 600 ms after the seventh: a new burst, after the report of one dropped message
  s_Now += 500;
  LogCapture log("warn");
  c.PutNextMessage(Msg(25));
  EXPECT_EQ(m_R.seen.size(), 7u);
  EXPECT_EQ(log.Count("I2NP: 1 tunnel build messages dropped"), 1);
  // replies and other messages are not limited
  for (int i = 0; i < 10; i++) c.PutNextMessage(Msg(26));
  // The clock stands still during the ten replies, and all of them pass: 7 + 10 = 17.
  EXPECT_EQ(m_R.seen.size(), 17u);
}

// The clock does not move here, so only the number of dropped messages can open the new burst: six
// pass, 1001 are dropped and the last one passes, which makes seven.
TEST_F(I2NPDispatchTest, LongFloodStartsANewBurstAfterAThousandDropped) {
  i2p::I2NPMessageCollector c;
  LogCapture log("warn");
  // all within one millisecond of each other
  for (int i = 0; i < 6 + 1001 + 1; i++) c.PutNextMessage(Msg(21));
  EXPECT_EQ(m_R.seen.size(), 7u);
  EXPECT_EQ(log.Count("I2NP: 1001 tunnel build messages dropped"), 1);
}

}  // namespace
