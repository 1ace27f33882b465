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

#include "BigEndian.h"
#include "Base.h"
#include "I2NPProtocol.h"
#include "Identity.h"
#include "Log.h"
#include "NetDb.h"
#include "RouterInfo.h"
#include "Timestamp.h"
#include "Transports.h"
#include "Tunnel.h"
#include "TunnelPool.h"

namespace netdbfuzz {

inline std::atomic<bool> g_Floodfill{false}, g_Connected{false};

struct DropTunnel : i2p::tunnel::OutboundTunnel {
  void SendTunnelDataMsgTo(const uint8_t*, uint32_t, std::shared_ptr<i2p::I2NPMessage> msg) override {
    if (msg && msg->GetLength() > msg->maxLen) abort();
  }
};

struct OnePool : i2p::tunnel::TunnelPool {
  std::shared_ptr<i2p::tunnel::OutboundTunnel> GetNextOutboundTunnel(std::shared_ptr<i2p::tunnel::OutboundTunnel>,
                                                                     uint8_t) const override {
    return tunnel;
  }
  std::shared_ptr<i2p::tunnel::OutboundTunnel> tunnel = std::make_shared<DropTunnel>();
};

inline void PutString(std::vector<uint8_t>& out, const std::string& s) {
  out.push_back(uint8_t(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

inline std::vector<uint8_t> Mapping(const std::vector<std::pair<std::string, std::string>>& options) {
  std::vector<uint8_t> body;
  for (const auto& [k, v] : options) {
    PutString(body, k);
    body.push_back('=');
    PutString(body, v);
    body.push_back(';');
  }
  std::vector<uint8_t> out(2);
  i2p::util::PutBE16(out.data(), uint16_t(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

inline std::vector<uint8_t> Record(const std::string& caps) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(7, 4);
  std::vector<uint8_t> rec(keys.GetPublic()->GetFullLen());
  keys.GetPublic()->ToBuffer(rec.data(), rec.size());
  uint8_t ts[8];
  i2p::util::PutBE64(ts, i2p::util::NowMilliseconds() - 60000);
  rec.insert(rec.end(), ts, ts + 8);
  rec.push_back(1);
  rec.push_back(5);
  rec.insert(rec.end(), 8, 0);
  PutString(rec, "NTCP2");
  std::vector<uint8_t> s(32, 0x11), i(16, 0x22);
  auto a = Mapping({{"host", "8.8.4.4"},
                    {"i", i2p::data::EncodeBase64(i.data(), i.size())},
                    {"port", "12345"},
                    {"s", i2p::data::EncodeBase64(s.data(), s.size())},
                    {"v", "2"}});
  rec.insert(rec.end(), a.begin(), a.end());
  rec.push_back(0);
  auto m = Mapping({{"caps", caps}, {"netId", "2"}, {"router.version", "0.9.66"}});
  rec.insert(rec.end(), m.begin(), m.end());
  const size_t len = rec.size();
  rec.resize(len + keys.GetSignatureLen());
  keys.Sign(rec.data(), len, rec.data() + len);
  return rec;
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
  static auto pool = std::make_shared<OnePool>();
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
