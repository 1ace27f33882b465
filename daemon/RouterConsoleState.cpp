// The web console's view of the running router.
#include "ConsoleState.h"

#include "ClientContext.h"
#include "Daemon.h"
#include "netdb/NetDb.h"
#include "router/RouterContext.h"
#include "streaming/Streaming.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace http {

namespace {

std::optional<ConsoleAddress> ToConsoleAddress(const std::shared_ptr<i2p::data::RouterInfo::Address>& a) {
  if (!a) return std::nullopt;
  ConsoleAddress c;
  c.transport = a->IsNTCP2() ? ConsoleAddress::eNTCP2 : a->IsSSU2() ? ConsoleAddress::eSSU2 : ConsoleAddress::eUnknown;
  c.isV6 = a->IsV6();
  c.alsoV4 = c.isV6 && a->IsV4();
  c.published = a->published;
  c.host = a->host.to_string();
  c.port = a->port;
  return c;
}

class RouterConsoleState : public ConsoleState {
 public:
  ConsoleSettings Settings() const override {
    using i2p::config::GetOption;
    ConsoleSettings s;
    s.webroot = GetOption<std::string>("http.webroot");
    s.theme = GetOption<std::string>("http.theme");
    s.hostname = GetOption<std::string>("http.hostname");
    s.user = GetOption<std::string>("http.user");
    s.pass = GetOption<std::string>("http.pass");
    s.auth = GetOption<bool>("http.auth");
    s.strictHeaders = GetOption<bool>("http.strictheaders");
    s.showTotalTCSR = GetOption<bool>("http.showTotalTCSR");
    s.i2pcontrolEnabled = GetOption<bool>("i2pcontrol.enabled");
    s.dataDir = i2p::fs::GetDataDirectoryCopy();
    return s;
  }

  RouterSnapshot Snapshot() const override {
    RouterSnapshot r;
    auto& ctx = i2p::context;
    r.uptime = ctx.GetUptime();
    r.status = ctx.GetStatus();
    r.statusV6 = ctx.GetStatusV6();
    r.error = ctx.GetError();
    r.errorV6 = ctx.GetErrorV6();
    r.testing = ctx.GetTesting();
    r.testingV6 = ctx.GetTestingV6();
    auto& ri = ctx.GetRouterInfo();
    using RI = i2p::data::RouterInfo;
    const auto supported = ri.GetSupportedTransports();
    r.supportsV4 = supported & (RI::eNTCP2V4 | RI::eSSU2V4);
    r.supportsV6 = supported & (RI::eNTCP2V6 | RI::eSSU2V6);
    r.gracefulSecondsLeft = i2p::util::DaemonUnix::Instance().GracefulSecondsLeft();
    r.family = ctx.GetFamily();
    r.tunnelCreationSuccessRate = i2p::tunnel::tunnels.GetTunnelCreationSuccessRate();
    r.totalSuccessfulBuilds = i2p::tunnel::tunnels.GetTotalSuccessfulBuilds();
    r.totalFailedBuilds = i2p::tunnel::tunnels.GetTotalFailedBuilds();
    auto& tr = i2p::transport::transports;
    r.totalReceived = tr.GetTotalReceivedBytes();
    r.totalSent = tr.GetTotalSentBytes();
    r.totalTransit = tr.GetTotalTransitTransmittedBytes();
    r.inBandwidth = tr.GetInBandwidth();
    r.outBandwidth = tr.GetOutBandwidth();
    r.transitBandwidth = tr.GetTransitBandwidth();
    r.dataDir = i2p::fs::GetDataDirectoryCopy();
    r.identBase64 = ctx.GetIdentHash().ToBase64();
    r.routerFamily = ctx.GetFamily();  // the "family" property, read under the record's lock
    r.routerCaps = ri.GetProperty("caps");
    if (auto addresses = ri.GetAddresses())
      for (size_t i = 0; i < 5 && i < addresses->size(); i++) r.addresses[i] = ToConsoleAddress((*addresses)[i]);
    r.numRouters = i2p::data::netdb.GetNumRouters();
    r.numFloodfills = i2p::data::netdb.GetNumFloodfills();
    r.numLeaseSets = i2p::data::netdb.GetNumLeaseSets();
    r.numClientTunnels =
        int(i2p::tunnel::tunnels.CountInboundTunnels() + i2p::tunnel::tunnels.CountOutboundTunnels());
    r.numTransitTunnels = int(i2p::tunnel::tunnels.CountTransitTunnels());
    r.floodfill = ctx.IsFloodfill();
    r.acceptsTunnels = ctx.AcceptsTunnels();
    auto& cc = i2p::client::context;
    r.httpProxy = cc.GetHttpProxy() != nullptr;
    r.socksProxy = cc.GetSocksProxy() != nullptr;
    r.sam = cc.GetSAMBridge() != nullptr;
    r.i2cp = cc.GetI2CPServer() != nullptr;
    r.bob = cc.GetBOBCommandChannel() != nullptr;
    return r;
  }

  uint64_t NowSeconds() const override { return i2p::util::NowSeconds(); }
  uint64_t NowMilliseconds() const override { return i2p::util::NowMilliseconds(); }

  void SetAcceptsTunnels(bool accepts) override { i2p::context.SetAcceptsTunnels(accepts); }
  void SetGracefulSecondsLeft(int32_t seconds) override {
    i2p::util::DaemonUnix::Instance().gracefulSecondsLeft = seconds;
  }
  void Terminate() override { i2p::util::DaemonUnix::Instance().isRunning = false; }
  void PeerTest() override { i2p::transport::transports.PeerTest(true, true); }
  void ReloadTunnels() override { i2p::client::context.Reload(); }
  int GetLogLevel() const override { return i2p::log::GetLogWriter().GetLogLevel(); }
  void SetLogLevelByName(const std::string& name) override { i2p::log::GetLogWriter().SetLogLevelByName(name); }
  void ReopenLog() override { i2p::log::GetLogWriter().Reopen(); }
  uint32_t GetMaxTransitTunnels() const override { return i2p::tunnel::tunnels.GetMaxNumTransitTunnels(); }
  void SetMaxTransitTunnels(uint32_t limit) override { i2p::tunnel::tunnels.SetMaxNumTransitTunnels(limit); }

  bool HasLocalDestination(const i2p::data::IdentHash& ident) const override {
    return i2p::client::context.FindLocalDestination(ident) != nullptr;
  }
  bool DeleteStream(const i2p::data::IdentHash& ident, uint32_t streamID) override {
    auto dest = i2p::client::context.FindLocalDestination(ident);
    return dest && dest->DeleteStream(streamID);
  }
  bool ExpireRemoteLeaseSet(const i2p::data::IdentHash& ident, const i2p::data::IdentHash& remote,
                            uint64_t expirationMs) override {
    auto dest = i2p::client::context.FindLocalDestination(ident);
    auto ls = dest ? dest->FindLeaseSet(remote) : nullptr;
    if (!ls) return false;
    ls->UpdateExpirationTime(expirationMs);
    return true;
  }
  std::optional<i2p::data::PrivateKeys> GetLocalDestinationKeys(const i2p::data::IdentHash& ident) const override {
    auto dest = i2p::client::context.FindLocalDestination(ident);
    if (!dest) return std::nullopt;
    return dest->GetPrivateKeys();
  }
};

}  // namespace

std::unique_ptr<ConsoleState> MakeRouterConsoleState() { return std::make_unique<RouterConsoleState>(); }

}  // namespace http
}  // namespace i2p
