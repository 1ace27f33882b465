// The web console's view of the running router.
#include "ConsoleState.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <locale>
#include <sstream>

#include "ConsolePages.h"
#include "ClientContext.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/ElGamalAESSession.h"
#include "Daemon.h"
#include "i2cp/I2CP.h"
#include "netdb/NetDb.h"
#include "sam/SAMBridge.h"
#include "tunnel/TransitTunnel.h"
#include "torrent/TorrentsRPCServer.h"
#include "torrent/TorrentsTunnel.h"
#include "tunnels/ServerTunnel.h"
#include "tunnels/UDPTunnel.h"
#include "transport/NTCP2Server.h"
#include "transport/NTCP2Session.h"
#include "transport/SSU2Server.h"
#include "transport/SSU2Session.h"
#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"
#include "router/RouterContext.h"
#include "streaming/Streaming.h"
#include "transport/Transports.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/Config.h"
#include "util/FS.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace http {

namespace {

// A null pointer gives no value, so in Snapshot a null entry of the address list and a slot with
// no entry look the same.
std::optional<ConsoleAddress> ToConsoleAddress(const std::shared_ptr<i2p::data::RouterInfo::Address>& a) {
  if (!a) return std::nullopt;
  ConsoleAddress c;
  // The transports are tested in order, NTCP2 first; an address that is neither becomes eUnknown
  // rather than being dropped.
  c.transport = a->IsNTCP2() ? ConsoleAddress::eNTCP2 : a->IsSSU2() ? ConsoleAddress::eSSU2 : ConsoleAddress::eUnknown;
  c.isV6 = a->IsV6();
  // Set only for an address that serves both families: a pure IPv4 one has isV6 and alsoV4 both
  // false, a dual one has both true.
  c.alsoV4 = c.isV6 && a->IsV4();
  c.published = a->published;
  c.host = a->host.to_string();
  c.port = a->port;
  return c;
}


// The value of a future that another thread fulfils, when it arrives by the deadline.
template <typename T>
std::optional<T> TakeBy(std::future<T>& f, std::chrono::steady_clock::time_point deadline) {
  // The deadline is a fixed point in time, so a caller can spend one time budget over several
  // waits. A deadline already past still takes a value that is ready. On a timeout the future is
  // left unread, and what the other thread is doing is not cancelled.
  if (f.wait_until(deadline) != std::future_status::ready) return std::nullopt;
  try {
    // A promise destroyed without a value makes its future ready with a broken_promise error, so
    // the wait above succeeds and the error appears only here. Exceptions of other types pass on
    // to the caller. The call uses up the future, so TakeBy can succeed once per future.
    return f.get();
  } catch (const std::future_error&) {  // the task was dropped unrun: its loop stopped
    return std::nullopt;
  }
}

// The caller hands in the byte count because the directions count differently: inbound tunnels by
// bytes received, outbound ones by bytes sent. The exploratory mark comes from outside too, as it
// takes a comparison of pools.
ConsoleTunnel ToConsoleTunnel(const i2p::tunnel::Tunnel& t, uint64_t bytes, bool exploratory) {
  ConsoleTunnel c;
  c.id = t.GetTunnelID();
  c.state = int(t.GetState());
  c.latency = t.GetLatency();
  c.bytes = bytes;
  c.exploratory = exploratory;
  t.VisitTunnelHops([&c](std::shared_ptr<const i2p::data::IdentityEx> hop) {
    ConsoleTunnelHop h;
    h.ident = hop->GetIdentHash();
    // The hop's bandwidth comes from our own network database, not from the tunnel. For a router
    // that is not found there the field keeps its default, and the hop is listed all the same.
    if (auto ri = i2p::data::netdb.FindRouter(h.ident)) h.bandwidth = ri->GetBandwidthCap();
    c.hops.push_back(h);
  });
  return c;
}

// A pool's tunnels of every state, in the pool's order (its own copies).
void FillTunnels(ConsoleDestination& d, const std::shared_ptr<i2p::tunnel::TunnelPool>& pool) {
  // hasPool tells a destination without a pool from one whose pool has no tunnels at the moment;
  // both leave the two lists empty.
  d.hasPool = pool != nullptr;
  if (!pool) return;
  for (const auto& t : pool->CopyInboundTunnels()) d.inbound.push_back(ToConsoleTunnel(*t, t->GetNumReceivedBytes(), false));
  for (const auto& t : pool->CopyOutboundTunnels()) d.outbound.push_back(ToConsoleTunnel(*t, t->GetNumSentBytes(), false));
}

// Shared by GetLocalDestination and GetI2CPDestination. It copies everything at once except the
// ratchet sessions, which it leaves as a function to be called later, and the streams, which only
// GetLocalDestination adds.
ConsoleDestination ToConsoleDestination(const std::shared_ptr<i2p::client::LeaseSetDestination>& dest) {
  ConsoleDestination d;
  d.identity = dest->GetIdentity();
  d.nickname = dest->GetNickname();
  d.leaseSetType = dest->GetLeaseSetType();
  d.authType = dest->GetAuthType();
  d.isPublic = dest->IsPublic();
  for (const auto& ls : dest->ListRemoteLeaseSets()) {
    ConsoleRemoteLeaseSet r;
    r.ident = ls->GetIdentHash();
    r.storeType = ls->GetStoreType();
    // Without a usable key there is no encryption type to show, so the field keeps its default.
    if (!ls->IsNoUsableKey()) r.encryptionType = uint16_t(ls->GetEncryptionType());
    d.remoteLeaseSets.push_back(r);
  }
  FillTunnels(d, dest->GetTunnelPool());
  d.elGamalIncomingTags = dest->GetNumIncomingTags();
  d.ratchetIncomingTags = dest->GetNumIncomingECIESx25519Tags();
  for (const auto& [remote, session] : dest->CopyElGamalSessions())
    d.elGamalSessions.emplace_back(remote, uint32_t(session->GetNumOutgoingTags()));
  // The ratchet table belongs to the destination's thread: the list and the fields the page
  // shows are taken there.
  d.ratchetSessions = [dest](std::chrono::steady_clock::time_point deadline) -> std::optional<ConsoleRatchetSessions> {
    // The inner function turns each session into plain values where the table lives, so no
    // reference to a session leaves that thread. A session without a known destination keeps the
    // default remote.
    auto f = dest->GetECIESx25519SessionsList([](const i2p::garlic::ECIESX25519AEADRatchetSession& session) {
      ConsoleRatchetSession c;
      if (auto remote = session.GetDestination()) c.remote = *remote;
      c.state = int(session.GetState());
      return c;
    });
    // No value means that the list did not come by the deadline or that the request was dropped,
    // which is not the same as an empty list. The function holds the destination by shared
    // pointer, so it can still be called after the destination has left the client context.
    return TakeBy(f, deadline);
  };
  return d;
}

// One conversion serves both transports. The endpoint is fetched through a function because NTCP2
// and SSU2 sessions name that getter differently; TCP and UDP endpoints both offer address() and
// port().
template <typename Session, typename GetEndpoint>
ConsoleTransportSession ToConsoleSession(const Session& session, GetEndpoint endpoint) {
  ConsoleTransportSession c;
  const auto ep = endpoint(session);
  c.address = ep.address();
  c.port = ep.port();
  c.established = session.IsEstablished();
  c.outgoing = session.IsOutgoing();
  // A session may have no remote identity; ident then keeps its default while the address and the
  // counters are still filled in.
  if (auto identity = session.GetRemoteIdentity()) c.ident = identity->GetIdentHash();
  c.sent = session.GetNumSentBytes();
  c.received = session.GetNumReceivedBytes();
  c.relayTag = session.GetRelayTag();
  c.sendQueue = session.GetSendQueueSize();
  c.handshakeMs = session.GetHandshakeInterval();
  c.pqLevel = session.GetVersion();
  return c;
}

}  // namespace

std::string SocketEndpointText(const boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  if (ec) return std::string();
  std::ostringstream s;
  // Keeps the text independent of the process's global locale, which might group the digits of a
  // number.
  s.imbue(std::locale::classic());
  s << ep;
  return s.str();
}

namespace {

// Holds no data of its own: each method goes to the router's global objects when it is called. Two
// calls in a row can therefore disagree, and a destination that one call listed may be gone for
// the next, which is why the lookups by ident or id return an optional or a bool.
class RouterConsoleState : public ConsoleState {
 public:
  // Reads the options anew on each call and keeps nothing, so the result is as current as the
  // configuration itself.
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

  // The values are read one after another with no lock around the whole, so they can belong to
  // slightly different moments; do not rely on exact sums between fields.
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
    // One transport is enough for a family to count as supported: with only the eSSU2V4 bit set,
    // supportsV4 is true and supportsV6 is false.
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
    // The list is held by its pointer for the length of the loop. At most five addresses are
    // taken: with two, slots 0 and 1 are assigned and the rest keep their default; with seven, the
    // last two are left out.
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
    // These flags say only that the service object exists. GetServices can still leave a proxy's
    // address unset when that proxy has no local destination.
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
  // Only stores the number in the daemon object; nothing is started or waited for here. Snapshot
  // reports the countdown from the same object.
  void SetGracefulSecondsLeft(int32_t seconds) override {
    i2p::util::DaemonUnix::Instance().gracefulSecondsLeft = seconds;
  }
  // Clears the daemon's running flag and returns at once, so the caller can still finish its
  // reply.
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
  // False covers both an unknown local destination and a stream that the destination did not
  // delete.
  bool DeleteStream(const i2p::data::IdentHash& ident, uint32_t streamID) override {
    auto dest = i2p::client::context.FindLocalDestination(ident);
    return dest && dest->DeleteStream(streamID);
  }
  // Here ident names the local destination and remote the lease set that it holds. The method only
  // moves the expiration time, in milliseconds, and does not remove the entry itself.
  bool ExpireRemoteLeaseSet(const i2p::data::IdentHash& ident, const i2p::data::IdentHash& remote,
                            uint64_t expirationMs) override {
    auto dest = i2p::client::context.FindLocalDestination(ident);
    // An unknown destination yields a null lease set as well, so the single check below covers
    // both cases.
    auto ls = dest ? dest->FindLeaseSet(remote) : nullptr;
    if (!ls) return false;
    ls->UpdateExpirationTime(expirationMs);
    return true;
  }
  // The result carries the private keys of the destination, not just its public identity; no value
  // means that the ident is not local.
  std::optional<i2p::data::PrivateKeys> GetLocalDestinationKeys(const i2p::data::IdentHash& ident) const override {
    auto dest = i2p::client::context.FindLocalDestination(ident);
    if (!dest) return std::nullopt;
    return dest->GetPrivateKeys();
  }

  // Null entries are skipped, and the hash is taken from the destination itself rather than from
  // the map key.
  std::vector<i2p::data::IdentHash> ListLocalDestinations() const override {
    std::vector<i2p::data::IdentHash> out;
    for (const auto& [key, dest] : i2p::client::context.GetLocalDestinations())
      if (dest) out.push_back(dest->GetIdentHash());
    return out;
  }
  std::optional<ConsoleDestination> GetLocalDestination(const i2p::data::IdentHash& ident) const override {
    auto dest = i2p::client::context.FindLocalDestination(ident);
    if (!dest) return std::nullopt;
    ConsoleDestination d = ToConsoleDestination(dest);
    // Streams are added here because the shared conversion does not fill them. Each is reduced to
    // numbers, so the result holds no stream alive.
    for (const auto& stream : dest->GetAllStreams()) {
      ConsoleStream c;
      c.recvStreamID = stream->GetRecvStreamID();
      // The remote identity may not be known yet; the field then keeps its default.
      if (auto remote = stream->GetRemoteIdentity()) c.remote = remote->GetIdentHash();
      c.sent = stream->GetNumSentBytes();
      c.received = stream->GetNumReceivedBytes();
      // Two different queues are reported: unacked comes from the stream's send queue, sendBuffer
      // from its separate send buffer. Keep them apart when changing this.
      c.unacked = stream->GetSendQueueSize();
      c.receiveQueue = stream->GetReceiveQueueSize();
      c.sendBuffer = stream->GetSendBufferSize();
      c.rtt = stream->GetRTT();
      c.window = stream->GetWindowSize();
      c.status = int(stream->GetStatus());
      d.streams.push_back(c);
    }
    return d;
  }
  // No value means that no I2CP server is running; an empty list means that it runs without
  // sessions.
  std::optional<std::vector<ConsoleI2CPSession>> ListI2CPSessions() const override {
    auto server = i2p::client::context.GetI2CPServer();
    if (!server) return std::nullopt;
    std::vector<ConsoleI2CPSession> out;
    for (const auto& [id, session] : server->CopySessions()) {
      ConsoleI2CPSession c;
      c.id = id;
      // A session that has no destination, or a null one, is still listed, with its id alone.
      if (auto dest = session ? session->GetDestination() : nullptr) {
        c.ident = dest->GetIdentHash();
        c.nickname = dest->GetNickname();
      }
      out.push_back(c);
    }
    return out;
  }
  // A missing server, session or destination each passes a null down the chain, so one check at
  // the end answers them all. The streams of the result stay empty, unlike those from
  // GetLocalDestination.
  std::optional<ConsoleDestination> GetI2CPDestination(uint16_t sessionID) const override {
    auto server = i2p::client::context.GetI2CPServer();
    auto session = server ? server->FindSession(sessionID) : nullptr;
    auto dest = session ? session->GetDestination() : nullptr;
    if (!dest) return std::nullopt;
    return ToConsoleDestination(dest);
  }

  ConsoleTunnels GetTunnels() const override {
    auto& tunnels = i2p::tunnel::tunnels;
    ConsoleTunnels t;
    t.queueSize = tunnels.GetQueueSize();
    t.tbmQueueSize = tunnels.GetTransitTunnels().GetQueueSize();
    // Tunnels are marked exploratory by comparing their pool with this one. The pointer is also
    // tested for null in both loops: without that test, while no exploratory pool exists, each
    // tunnel without a pool would compare equal to it and be marked.
    const auto exploratory = tunnels.GetExploratoryPool();
    for (const auto& tunnel : tunnels.GetInboundTunnels())
      t.inbound.push_back(ToConsoleTunnel(*tunnel, tunnel->GetNumReceivedBytes(),
                                          exploratory && tunnel->GetTunnelPool() == exploratory));
    for (const auto& tunnel : tunnels.GetOutboundTunnels())
      t.outbound.push_back(ToConsoleTunnel(*tunnel, tunnel->GetNumSentBytes(),
                                           exploratory && tunnel->GetTunnelPool() == exploratory));
    return t;
  }
  int CountTransitTunnels() const override { return int(i2p::tunnel::tunnels.CountTransitTunnels()); }
  std::vector<ConsoleTransitTunnel> ListTransitTunnels() const override {
    std::vector<ConsoleTransitTunnel> out;
    for (const auto& t : i2p::tunnel::tunnels.GetTransitTunnels().GetTransitTunnels()) {
      ConsoleTransitTunnel c;
      // The kind follows from the object's class. A tunnel that is neither gateway nor endpoint
      // keeps the default kind of ConsoleTransitTunnel.
      if (dynamic_cast<const i2p::tunnel::TransitTunnelGateway*>(t.get()))
        c.kind = ConsoleTransitTunnel::eGateway;
      else if (dynamic_cast<const i2p::tunnel::TransitTunnelEndpoint*>(t.get()))
        c.kind = ConsoleTransitTunnel::eEndpoint;
      c.id = t->GetTunnelID();
      c.bytes = t->GetNumTransmittedBytes();
      c.next = t->GetNextHopLabel();
      out.push_back(c);
    }
    return out;
  }

  // Waits up to kConsoleListWait from the moment of the call, whereas SSU2Sessions gets its
  // deadline from the caller. No value means that there is no NTCP2 server; a table that does not
  // arrive in time gives an empty list.
  std::optional<ConsoleTransportSessions> NTCP2Sessions() const override {
    auto server = i2p::transport::transports.GetNTCP2Server();
    if (!server) return std::nullopt;
    auto f = server->CopySessions();
    auto table = TakeBy(f, std::chrono::steady_clock::now() + kConsoleListWait);
    ConsoleTransportSessions out;
    if (table)
      for (const auto& [ident, session] : *table)
        if (session)
          out.push_back(ToConsoleSession(*session, [](const auto& s) { return s.GetRemoteTCPEndpoint(); }));
    return out;
  }
  // Has three outcomes: no value without an SSU2 server, a reply with available false when the
  // table did not come by the deadline, and one with available true whose list may be empty.
  std::optional<SessionsReply> SSU2Sessions(std::chrono::steady_clock::time_point deadline) const override {
    auto server = i2p::transport::transports.GetSSU2Server();
    if (!server) return std::nullopt;
    auto f = server->GetSSU2Sessions();
    auto table = TakeBy(f, deadline);
    SessionsReply reply;
    reply.available = table.has_value();
    if (table)
      for (const auto& [id, session] : *table)
        if (session)
          reply.sessions.push_back(
              ToConsoleSession(*session, [](const auto& s) { return s.GetRemoteUdpEndpoint(); }));
    return reply;
  }

  // Works in two passes: the visit collects references and bytes while the database is locked, and
  // the loop after it builds the result without the lock. Keep slow work out of the visit, since
  // it would hold up other users of the database.
  std::vector<ConsoleStoredLeaseSet> ListNetDbLeaseSets() const override {
    // Under the lock only the references and, for the type-1 records that the database
    // updates in place, their bytes, appended to one buffer reserved beforehand; parsing and
    // verifying happen on the page.
    // bytes per record for the buffer's first size: a type-1 record with an Ed25519 identity
    // and two leases is about 830
    constexpr size_t kTypicalRecord = 1024;
    // Stores an offset and not a pointer, because the buffer may move when it grows during the
    // visit.
    struct Entry {
      i2p::data::IdentHash ident;
      std::shared_ptr<i2p::data::LeaseSet> ls;
      size_t offset, length;  // of a type-1 record's bytes in the buffer
    };
    std::vector<Entry> entries;
    // The extra 16 leave room for records added between this count and the visit. With 1000 lease
    // sets there is room for 1016 entries and 1016 * 1024 = 1040384 bytes; with none the buffer
    // still starts at 16384 bytes.
    const size_t expected = size_t(i2p::data::netdb.GetNumLeaseSets()) + 16;
    entries.reserve(expected);
    // sized (and so written once) before the lock: no page of it is first touched under it
    std::vector<uint8_t> bytes(expected * kTypicalRecord);
    size_t used = 0;
    i2p::data::netdb.VisitLeaseSets([&](const i2p::data::IdentHash& h, std::shared_ptr<i2p::data::LeaseSet> ls) {
      // For types other than 1 the length stays 0 and the offset is not used; the second pass
      // reads those through the pointer.
      Entry e{h, std::move(ls), used, 0};
      if (e.ls->GetStoreType() == i2p::data::NETDB_STORE_TYPE_LEASESET) {
        e.length = e.ls->GetBufferLen();
        // Doubling keeps repeated growth rare, and the maximum covers a record larger than that.
        // With 16384 bytes of which 16000 are used, a record of 900 needs 16900, so the size
        // becomes 32768.
        if (used + e.length > bytes.size()) bytes.resize(std::max(2 * bytes.size(), used + e.length));
        std::memcpy(bytes.data() + used, e.ls->GetBuffer(), e.length);
        used += e.length;
      }
      entries.push_back(std::move(e));
    });
    std::vector<ConsoleStoredLeaseSet> out;
    out.reserve(entries.size());
    // The entries share ownership of the lease sets, so a record that the database has dropped
    // since the visit can still be read here.
    for (const auto& e : entries) {
      ConsoleStoredLeaseSet c;
      c.ident = e.ident;
      c.storeType = e.ls->GetStoreType();
      // records of the other types are replaced, never changed, in the database
      const uint8_t* begin = c.storeType == i2p::data::NETDB_STORE_TYPE_LEASESET ? bytes.data() + e.offset
                                                                                 : e.ls->GetBuffer();
      // The length must come from the same source as the start. For a type-1 record that is the
      // length saved in the visit, as the live one may have changed since then.
      const size_t length = c.storeType == i2p::data::NETDB_STORE_TYPE_LEASESET ? e.length : e.ls->GetBufferLen();
      // Each record gets its own copy, because the common buffer is destroyed when the method
      // returns.
      c.record = std::make_shared<const std::vector<uint8_t>>(begin, begin + length);
      out.push_back(std::move(c));
    }
    return out;
  }

  std::optional<std::vector<ConsoleSAMSessionRow>> ListSAMSessions() const override {
    auto bridge = i2p::client::context.GetSAMBridge();
    if (!bridge) return std::nullopt;
    std::vector<ConsoleSAMSessionRow> out;
    for (const auto& [id, session] : bridge->ListSessions()) {
      auto dest = session->GetLocalDestination();
      // A session without a local destination is listed with an empty nickname; FindSAMSession
      // gives no value for such a session.
      out.push_back({id, dest ? dest->GetNickname() : std::string()});
    }
    return out;
  }
  // No value stands for a missing bridge, an unknown id or a session without a local destination
  // alike.
  std::optional<ConsoleSAMSession> FindSAMSession(const std::string& id) const override {
    auto bridge = i2p::client::context.GetSAMBridge();
    auto session = bridge ? bridge->FindSession(id) : nullptr;
    auto dest = session ? session->GetLocalDestination() : nullptr;
    if (!dest) return std::nullopt;
    ConsoleSAMSession c;
    c.ident = dest->GetIdentHash();
    for (const auto& socket : bridge->ListSockets(id)) {
      ConsoleSAMSocket row;
      row.type = int(socket->GetSocketType());
      // Closed sockets stay in the list, marked as not open and without an endpoint. An open one
      // can also have an empty endpoint, when its peer disconnects before the address is read.
      row.open = socket->GetSocket().is_open();
      if (row.open) row.endpoint = SocketEndpointText(socket->GetSocket());
      c.sockets.push_back(row);
    }
    return c;
  }
  // Tunnels that are null or have no local destination are left out. The last value of a row is
  // the port, which only server tunnels over streams fill in; the other kinds pass 0.
  ConsoleServices GetServices() const override {
    auto& cc = i2p::client::context;
    ConsoleServices s;
    for (const auto& [ep, tunnel] : cc.GetClientTunnels())
      if (auto dest = tunnel ? tunnel->GetLocalDestination() : nullptr)
        s.clientTunnels.push_back({tunnel->GetName(), dest->GetIdentHash(), 0});
    if (auto proxy = cc.GetHttpProxy())
      if (auto dest = proxy->GetLocalDestination()) s.httpProxy = dest->GetIdentHash();
    if (auto proxy = cc.GetSocksProxy())
      if (auto dest = proxy->GetLocalDestination()) s.socksProxy = dest->GetIdentHash();
    for (const auto& [key, tunnel] : cc.GetServerTunnels()) {
      auto dest = tunnel ? tunnel->GetLocalDestination() : nullptr;
      if (!dest) continue;
      int port = 0;
      // The port comes from the tunnel's own streaming destination if it has one, otherwise from
      // the default one of its local destination. It stays 0 when neither exists or when the
      // tunnel is of another class.
      if (auto server = std::dynamic_pointer_cast<i2p::client::I2PServerTunnel>(tunnel)) {
        auto streaming = server->GetPortDestination();
        if (!streaming) streaming = dest->GetStreamingDestination();
        if (streaming) port = streaming->GetLocalPort();
      }
      s.serverTunnels.push_back({tunnel->GetName(), dest->GetIdentHash(), port});
    }
    for (const auto& [ep, tunnel] : cc.GetUDPClientTunnels())
      if (auto dest = tunnel ? tunnel->GetLocalDestination() : nullptr)
        s.udpClients.push_back({tunnel->GetName(), dest->GetIdentHash(), 0});
    for (const auto& [key, tunnel] : cc.GetUDPServerTunnels())
      if (auto dest = tunnel ? tunnel->GetLocalDestination() : nullptr)
        s.udpServers.push_back({tunnel->GetName(), dest->GetIdentHash(), 0});
    return s;
  }
  // The engines with their destinations and web switches, and each RPC server's registry by
  // ascending path (an engine that has gone is named by nothing).
  ConsoleTorrents GetTorrentsTunnels() const override {
    ConsoleTorrents t;
    auto& cc = i2p::client::context;
    for (const auto& [ident, engine] : cc.GetTorrentsTunnels())
      if (engine) t.engines.push_back({engine->GetName(), ident, engine->IsWebEnabled()});
    for (const auto& server : cc.GetTorrentsRPCServers()) {
      // A null server still gets an empty entry, so that positions in the result match those in
      // the client context's list.
      if (!server) {
        t.servers.emplace_back();
        continue;
      }
      ConsoleRPCServer entry;
      entry.port = server->GetPort();
      for (const auto& [path, weak] : server->GetTunnels()) {
        std::optional<std::string> name;
        // The registry holds engines weakly. The lock keeps the engine alive just long enough to
        // copy its name.
        if (auto engine = weak.lock()) name = engine->GetName();
        entry.registry.emplace_back(path, std::move(name));
      }
      t.servers.push_back(std::move(entry));
    }
    return t;
  }
};

}  // namespace

// The class is local to this source file, so other code obtains it only through this function and
// sees only the ConsoleState interface.
std::unique_ptr<ConsoleState> MakeRouterConsoleState() { return std::make_unique<RouterConsoleState>(); }

}  // namespace http
}  // namespace i2p
