// I2PControl's view of the running router.
#include "I2PControlState.h"

#include "ClientContext.h"
#include "Daemon.h"
#include "addressbook/AddressBook.h"
#include "data/Blinding.h"
#include "netdb/NetDb.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"
#include "router/RouterContext.h"
#include "sam/SAMBridge.h"
#include "streaming/Streaming.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnels/ServerTunnel.h"
#include "tunnels/UDPTunnel.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

namespace {

// A missing destination gives an empty string, so callers can pass on whatever a tunnel, proxy or
// session returns without testing it.
std::string AddressOf(const std::shared_ptr<ClientDestination>& dest) {
  return dest ? i2p::data::MakeB32Address(dest->GetIdentHash()) : std::string();
}

// Holds no data of its own: each call reads the router's global objects afresh, so nothing here
// can go stale between requests.
class RouterI2PControlState : public I2PControlState {
 public:
  // The HTTP Date header converts this value to calendar time and token expiry is counted from it,
  // so it must be seconds since the Unix epoch.
  uint64_t NowSeconds() const override { return i2p::util::NowSeconds(); }

  // The figures are collected one call after another with no lock held across them, so they may
  // belong to slightly different moments.
  I2PControlRouterStats RouterStats() const override {
    I2PControlRouterStats r;
    auto& ctx = i2p::context;
    auto& tr = i2p::transport::transports;
    auto& tunnels = i2p::tunnel::tunnels;
    r.uptime = ctx.GetUptime();
    auto shared = i2p::client::context.GetSharedLocalDestination();
    // Without a shared destination this is false, the same as for one that is not ready yet.
    r.sharedDestinationReady = shared && shared->IsReady();
    r.knownPeers = i2p::data::netdb.GetNumRouters();
    r.activePeers = tr.GetNumPeers();
    r.floodfills = i2p::data::netdb.GetNumFloodfills();
    r.leaseSets = i2p::data::netdb.GetNumLeaseSets();
    r.inBandwidth1s = tr.GetInBandwidth();
    r.inBandwidth15s = tr.GetInBandwidth15s();
    r.outBandwidth1s = tr.GetOutBandwidth();
    r.outBandwidth15s = tr.GetOutBandwidth15s();
    r.transitBandwidth15s = tr.GetTransitBandwidth15s();
    r.status = ctx.GetStatus();
    r.statusV6 = ctx.GetStatusV6();
    r.error = ctx.GetError();
    r.errorV6 = ctx.GetErrorV6();
    r.testing = ctx.GetTesting();
    r.testingV6 = ctx.GetTestingV6();
    r.transitTunnels = int(tunnels.CountTransitTunnels());
    r.inboundTunnels = int(tunnels.CountInboundTunnels());
    r.outboundTunnels = int(tunnels.CountOutboundTunnels());
    r.tunnelCreationSuccessRate = tunnels.GetTunnelCreationSuccessRate();
    r.totalSuccessfulBuilds = tunnels.GetTotalSuccessfulBuilds();
    r.totalFailedBuilds = tunnels.GetTotalFailedBuilds();
    r.tunnelsQueue = int(tunnels.GetQueueSize());
    r.transitQueue = int(tunnels.GetTBMQueueSize());
    r.totalReceived = tr.GetTotalReceivedBytes();
    r.totalSent = tr.GetTotalSentBytes();
    r.totalTransit = tr.GetTotalTransitTransmittedBytes();
    return r;
  }

  void SetBandwidth(int limit) override { i2p::context.SetBandwidth(limit); }
  int GetBandwidthLimit() const override { return int(i2p::context.GetBandwidthLimit()); }
  void Reseed() override { i2p::data::netdb.Reseed(); }
  void SetAcceptsTunnels(bool accepts) override { i2p::context.SetAcceptsTunnels(accepts); }
  int GetTransitTunnelsExpirationTimeout() const override {
    return i2p::tunnel::tunnels.GetTransitTunnelsExpirationTimeout();
  }
  // Only lowers the run flag and returns; nothing is torn down within this call.
  void StopRouter() override { i2p::util::DaemonUnix::Instance().isRunning = false; }

  // Builds a copy of names, addresses and ports, so the result writers need not touch the live
  // tunnels or sessions. Null entries are skipped throughout.
  I2PControlClientServices ClientServices() const override {
    I2PControlClientServices c;
    auto& cc = i2p::client::context;
    for (const auto& [endpoint, tunnel] : cc.GetClientTunnels())
      if (tunnel) c.clientTunnels.push_back({tunnel->GetName(), AddressOf(tunnel->GetLocalDestination()), {}});
    for (const auto& [key, tunnel] : cc.GetServerTunnels()) {
      if (!tunnel) continue;
      I2PControlTunnelInfo t{tunnel->GetName(), AddressOf(tunnel->GetLocalDestination()), {}};
      // The cast gives null for a server tunnel of another class. The port then comes from the map
      // key, as it also does when the tunnel has no port destination.
      auto server = std::dynamic_pointer_cast<I2PServerTunnel>(tunnel);
      if (server && server->GetPortDestination()) t.port = server->GetPortDestination()->GetLocalPort();
      else t.port = uint16_t(key.port);
      c.serverTunnels.push_back(t);
    }
    // UDP tunnels join the same two lists, after the other tunnels. Their port keeps its default
    // value, for servers as well.
    for (const auto& [endpoint, tunnel] : cc.GetUDPClientTunnels())
      if (tunnel) c.clientTunnels.push_back({tunnel->GetName(), AddressOf(tunnel->GetLocalDestination()), {}});
    for (const auto& [key, tunnel] : cc.GetUDPServerTunnels())
      if (tunnel) c.serverTunnels.push_back({tunnel->GetName(), AddressOf(tunnel->GetLocalDestination()), {}});
    // Left at its default when no proxy exists; a proxy without a destination gives an empty
    // address.
    if (auto proxy = cc.GetHttpProxy()) c.httpProxy = AddressOf(proxy->GetLocalDestination());
    if (auto proxy = cc.GetSocksProxy()) c.socksProxy = AddressOf(proxy->GetLocalDestination());
    if (auto bridge = cc.GetSAMBridge()) {
      // Creating the list before the loop separates a bridge with no sessions (an empty list) from
      // no bridge at all (no list).
      c.sam.emplace();
      for (const auto& session : bridge->GetSessions()) {
        if (!session) continue;
        // A session without a destination is still listed, with empty nickname and address.
        auto dest = session->GetLocalDestination();
        I2PControlSamSessionInfo info{session->GetID(), dest ? dest->GetNickname() : std::string(), AddressOf(dest), {}};
        for (const auto& socket : bridge->ListSockets(session->GetID())) {
          if (!socket) continue;
          // With an error code the query does not throw for a socket that is no longer connected,
          // so one closed connection cannot spoil the whole listing.
          boost::system::error_code ec;
          const auto peer = socket->GetSocket().remote_endpoint(ec);
          std::string text;  // empty once the connection has gone
          if (!ec) {
            const auto ip = peer.address().to_string();
            // The brackets keep the colons inside a v6 address apart from the one before the port.
            text = (peer.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(peer.port());
          }
          // A socket whose peer is unknown is still reported, with its type and an empty text.
          info.sockets.push_back({int(socket->GetSocketType()), text});
        }
        c.sam->push_back(std::move(info));
      }
    }
    // For these two services only their presence is reported.
    c.i2cp = cc.GetI2CPServer() != nullptr;
    c.bob = cc.GetBOBCommandChannel() != nullptr;
    return c;
  }

  // Resolves the name to an address, then looks for a destination of this router with that hash.
  // An unknown name, an address that is not an identity hash and a hash that is not local all give
  // the same empty result.
  std::optional<I2PControlLocalDestination> FindLocalDestination(const std::string& name) const override {
    auto address = i2p::client::context.GetAddress(name);
    if (!address || !address->IsIdentHash()) return std::nullopt;
    auto dest = i2p::client::context.FindLocalDestination(address->identHash);
    if (!dest) return std::nullopt;
    I2PControlLocalDestination d;
    d.address = AddressOf(dest);
    for (const auto& ls : dest->ListRemoteLeaseSets())
      if (ls)
        d.leaseSets.push_back({i2p::data::MakeB32Address(ls->GetIdentHash()), int(ls->GetStoreType()),
                               int(ls->GetEncryptionType())});
    for (const auto& s : dest->GetAllStreams()) {
      if (!s) continue;
      auto remote = s->GetRemoteIdentity();
      // A stream may have no remote identity; it is then listed with an empty address and its byte
      // counts.
      d.streams.push_back({s->GetRecvStreamID(), remote ? i2p::data::MakeB32Address(remote->GetIdentHash()) : "",
                           uint64_t(s->GetNumSentBytes()), uint64_t(s->GetNumReceivedBytes())});
    }
    return d;
  }
};

}  // namespace

// The class is private to this file, so callers own and see it only through the interface.
std::unique_ptr<I2PControlState> MakeRouterI2PControlState() { return std::make_unique<RouterI2PControlState>(); }

}  // namespace client
}  // namespace i2p
