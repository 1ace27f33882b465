// A network database for the DatabaseStore and DatabaseLookup fuzz targets: our own record,
// a few routers and floodfills, replies dropped by the transports' sink and by an exploratory
// outbound tunnel. The first input byte sets the floodfill flag and where replies go.
#ifndef ZORV_FUZZ_NETDB_COMMON_H
#define ZORV_FUZZ_NETDB_COMMON_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tunnel/FixedTunnelPool.h"
#include "i2np/I2NPProtocol.h"
#include "data/Identity.h"
#include "util/Log.h"
#include "netdb/NetDb.h"
#include "netdb/NetDbTestUtil.h"
#include "data/RouterInfo.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"

namespace netdbfuzz {

inline std::atomic<bool> g_Floodfill{false}, g_Connected{false};

struct DropTunnel : i2p::tunnel::OutboundTunnel {
  void SendTunnelDataMsgTo(const uint8_t*, uint32_t, std::shared_ptr<i2p::I2NPMessage> msg) override {
    if (msg && msg->GetLength() > msg->maxLen) abort();
  }
};

using OnePool = zorv_test::FixedTunnelPool<DropTunnel, i2p::tunnel::InboundTunnel>;

// A signed record of a fresh router with one published NTCP2 address.
inline std::vector<uint8_t> Record(const std::string& caps) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
  return zorv_test::BuildPeerRecord(keys, i2p::util::NowMilliseconds() - 60000, caps);
}

// The database, built on the first call.
inline i2p::data::NetDb& Database() {
  static i2p::data::NetDb* db = [] {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    auto* d = new i2p::data::NetDb();
    auto ownBytes = Record("LR");
    static auto own = std::make_shared<i2p::data::RouterInfo>(ownBytes.data(), ownBytes.size());
    i2p::data::NetDbEnvironment env;
    env.isFloodfill = [] { return g_Floodfill.load(); };
    env.ownRouterInfo = [] { return own; };
    d->SetEnvironment(std::move(env));
    i2p::SetLocalRouterInfoSource([] { return std::shared_ptr<const i2p::data::RouterInfo>(own); });
    for (int n = 0; n < 8; n++) {
      auto r = Record(n < 5 ? "fLR" : "LR");
      d->AddRouterInfo(r.data(), r.size());
    }
    i2p::transport::transports.SetMessageSink([](const i2p::data::IdentHash&, std::shared_ptr<i2p::I2NPMessage> m) {
      if (m && m->GetLength() > m->maxLen) abort();
    });
    i2p::transport::transports.SetConnectedCheck([](const i2p::data::IdentHash&) { return g_Connected.load(); });
    return d;
  }();
  return *db;
}

// Applies the control byte; returns the message built from the rest.
inline std::shared_ptr<i2p::I2NPMessage> Prepare(uint8_t type, const uint8_t* data, size_t size) {
  static auto pool = [] {
    auto p = std::make_shared<OnePool>();
    p->outbound = std::make_shared<DropTunnel>();
    return p;
  }();
  const uint8_t control = data[0];
  g_Floodfill = control & 1;
  g_Connected = control & 2;
  i2p::tunnel::tunnels.SetExploratoryPool((control & 4) ? pool : nullptr);
  auto m = i2p::CreateI2NPMessage(type, data + 1, size - 1);
  if (control & 8) m->from = std::make_shared<i2p::tunnel::InboundTunnel>(data, 1, 0);
  return m;
}

}  // namespace netdbfuzz

#endif
