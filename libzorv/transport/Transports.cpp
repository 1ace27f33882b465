/*
 * Manages the router's sessions to other routers. InitTransports puts the enabled addresses into
 * the router context, and Start builds the NTCP2 and SSU2 servers, arms the timers and launches
 * one "Transports" thread that runs m_Service. Messages given to SendMessage or SendMessages are
 * posted to that thread, where they go to a peer's first session or wait in its queue while
 * ConnectToPeer tries the peer's transports in turn. Sessions report back through PeerConnected
 * and PeerDisconnected, which are posted as well. m_Peers is shared with callers on other threads
 * under m_PeersMutex. Outside services are reached through the hooks in m_Env, and Stop must undo
 * Start before the servers and peers go away.
 */
#include "transport/Transports.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>

#include <boost/asio/post.hpp>

#include "util/Config.h"
#include "util/HTTP.h"
#include "i2np/I2NPProtocol.h"
#include "util/Log.h"
#include "util/NetIface.h"
#include "transport/NTCP2Server.h"
#include "transport/NTCP2Session.h"
#include "router/RouterContext.h"  // upward: the transports publish their addresses and status in the router's own record
#include "transport/SSU2Server.h"
#include "util/ThreadName.h"
#include "util/Timestamp.h"
#include "netdb/NetDb.h"                   // upward: records, lookups and reachability of the routers we connect to
#include "netdb/Profiling.h"               // upward: the profiles' unreachable window and connected mark
#include "netdb/RouterHashClassifier.h"    // upward: the tunnel pools' classifier of first hops

namespace i2p {
namespace transport {

// Constructing this global only fills in the hooks; sockets, timers and the thread wait for Start.
// Its destructor calls Stop at process exit.
Transports transports;

// Fills in the local address options from interface names. An address set by hand wins, since only
// options still at their default are replaced, and a disabled family is skipped. With ifname eth0
// and ifname6 tun0, address4 is taken from eth0 and address6 from tun0. This has to run before
// Start, which reads both options.
void InitAddressFromIface() {
  const std::string ifname = i2p::config::GetOption<std::string>("ifname");
  struct Family {
    const char* enabled;
    const char* address;
    const char* ifnameKey;
    bool ipv6;
  };
  for (const Family& f : {Family{"ipv4", "address4", "ifname4", false}, Family{"ipv6", "address6", "ifname6", true}}) {
    if (!i2p::config::GetOption<bool>(f.enabled) || !i2p::config::OptionIsDefault(f.address)) continue;
    std::string name = i2p::config::GetOption<std::string>(f.ifnameKey);
    // The family's own interface name comes first and the common one is the fallback; with
    // neither, the address option stays as it is.
    if (name.empty()) name = ifname;
    if (name.empty()) continue;
    i2p::config::StoreOption(f.address, i2p::util::GetInterfaceAddress(name, f.ipv6).to_string());
  }
}

namespace {

// The router context behind the transports' view of it.
class RouterContextAdapter : public TransportsRouterContext {
 public:
  void UpdatePort(int port) override { i2p::context.UpdatePort(port); }
  void SetSupportsV4(bool on) override { i2p::context.SetSupportsV4(on); }
  void SetSupportsV6(bool on) override { i2p::context.SetSupportsV6(on); }
  void SetSupportsMesh(bool on, const boost::asio::ip::address_v6& host) override {
    i2p::context.SetSupportsMesh(on, host);
  }
  void PublishNTCP2Address(int port, bool publish, bool v4, bool v6, bool ygg, int version) override {
    i2p::context.PublishNTCP2Address(port, publish, v4, v6, ygg, version);
  }
  void UpdateNTCP2AddressHost(const boost::asio::ip::address& host) override {
    i2p::context.UpdateNTCP2AddressHost(host);
  }
  void PublishSSU2Address(int port, bool publish, bool v4, bool v6, int version) override {
    i2p::context.PublishSSU2Address(port, publish, v4, v6, version);
  }
  void SetMTU(int mtu, bool v4) override { i2p::context.SetMTU(mtu, v4); }
  i2p::RouterStatus GetStatus() const override { return i2p::context.GetStatus(); }
  i2p::RouterStatus GetStatusV6() const override { return i2p::context.GetStatusV6(); }
  void ChangeNetworkStatusV4(i2p::RouterStatus status) override { i2p::context.ChangeNetworkStatusV4(status); }
  void ChangeNetworkStatusV6(i2p::RouterStatus status) override { i2p::context.ChangeNetworkStatusV6(status); }
  void SetError(i2p::RouterError error) override { i2p::context.SetError(error); }
  bool GetTesting() const override { return i2p::context.GetTesting(); }
  bool GetTestingV6() const override { return i2p::context.GetTestingV6(); }
  void SetTesting(bool testing) override { i2p::context.SetTesting(testing); }
  void SetTestingV6(bool testing) override { i2p::context.SetTestingV6(testing); }
  uint8_t GetSupportedTransports() const override { return i2p::context.GetRouterInfo().GetSupportedTransports(); }
  i2p::data::IdentHash GetIdentHash() const override { return i2p::context.GetIdentHash(); }
};

}  // namespace

// The adapter is built on the first call, so it does not depend on the order in which globals are
// constructed. It holds no state and forwards to i2p::context.
TransportsRouterContext& RouterContextForTransports() {
  static RouterContextAdapter adapter;
  return adapter;
}

// Replaces the user-info part so that a proxy URL can be logged without its password. For
// u:p@h:8080 there is no scheme, so from is 0 and at is 3, which gives ***@h:8080. A URL without
// '@' comes back unchanged.
std::string MaskProxyURL(const std::string& url) {
  const auto scheme = url.find("://");
  const size_t from = scheme == std::string::npos ? 0 : scheme + 3;
  // Everything up to the last '@' is taken for user-info: a password may hold '/' or '@'.
  const size_t at = url.rfind('@');
  if (at == std::string::npos || at < from) return url;
  return url.substr(0, from) + "***" + url.substr(at);
}

void InitTransports() { InitTransports(RouterContextForTransports()); }

// Turns the configuration into the addresses the router publishes. The three flags ipv4, ipv6 and
// ygg are settled first, because the calls that follow pass them on; a family that turns out to be
// missing on this host is switched off with a warning instead of stopping the router.
void InitTransports(TransportsRouterContext& context) {
  using i2p::config::GetOption;
  bool ipv6 = GetOption<bool>("ipv6");
  const bool ipv4 = GetOption<bool>("ipv4");
  bool ygg = GetOption<bool>("meshnets.yggdrasil");
  const uint16_t port = GetOption<uint16_t>("port");
  const bool stan = GetOption<bool>("stan");
  boost::asio::ip::address_v6 yggAddr;
  if (ygg) {
    const std::string text = GetOption<std::string>("meshnets.yggaddress");
    if (!text.empty()) {
      boost::system::error_code ec;
      auto addr = boost::asio::ip::make_address(text, ec);
      // A configured mesh address counts only if it parses, lies in the Yggdrasil range and
      // belongs to a local interface. Otherwise the mesh is turned off, since peers could not
      // reach the published host.
      if (!ec && addr.is_v6() && !addr.is_unspecified() && i2p::util::IsYggdrasilAddress(addr) &&
          i2p::util::IsLocalInterfaceAddress(addr))
        yggAddr = addr.to_v6();
      else {
        LogPrint(eLogWarning, "Transports: Can't find Yggdrasil address ", text);
        ygg = false;
      }
    } else {
      auto addr = i2p::util::GetYggdrasilInterfaceAddress();
      if (addr.is_v6() && !addr.is_unspecified())
        yggAddr = addr.to_v6();
      else {
        LogPrint(eLogWarning, "Transports: Yggdrasil is not running. Disabled");
        ygg = false;
      }
    }
  }
  // A missing public IPv6 address disables the family only when no proxy is set, because a proxy
  // may have IPv6 where this host has none.
  if (ipv6 && i2p::util::GetPublicIPv6InterfaceAddress().is_unspecified() &&
      GetOption<std::string>("ntcp2.proxy").empty() && GetOption<std::string>("ssu2.proxy").empty()) {
    LogPrint(eLogWarning, "Transports: Clearnet ipv6 not found. Disabled");
    ipv6 = false;
  }
  if (!i2p::config::OptionIsDefault("port")) {
    LogPrint(eLogInfo, "Transports: Accepting incoming connections at port ", port);
    context.UpdatePort(port);
  }
  context.SetSupportsV6(ipv6);
  context.SetSupportsV4(ipv4);
  context.SetSupportsMesh(ygg, yggAddr);
  const int ntcp2Version = GetOption<int>("ntcp2.version");
  if (GetOption<bool>("ntcp2.enabled")) {
    // NTCP2 is published only if the option asks for it, the router is not in Stan mode and no
    // proxy is used. In the other cases the address is still registered below, with the publish
    // flag off.
    const bool published =
        !stan && GetOption<bool>("ntcp2.published") && GetOption<std::string>("ntcp2.proxy").empty();
    if (published) {
      uint16_t ntcp2Port = GetOption<uint16_t>("ntcp2.port");
      // A zero ntcp2.port means that the common port is used.
      if (!ntcp2Port) ntcp2Port = port;
      context.PublishNTCP2Address(ntcp2Port, true, ipv4, ipv6, false, ntcp2Version);
      if (ipv6) {
        boost::system::error_code ec;
        auto addr = boost::asio::ip::make_address(GetOption<std::string>("ntcp2.addressv6"), ec);
        // The IPv6 host is overridden only by a valid, specified IPv6 address; the error_code
        // overload makes a malformed option fall through instead of throwing.
        if (!ec && addr.is_v6() && !addr.is_unspecified()) context.UpdateNTCP2AddressHost(addr);
      }
    } else
      context.PublishNTCP2Address(port, false, ipv4, ipv6, false, ntcp2Version);
  }
  // The mesh address is published apart from the clearnet ones, even when ntcp2.enabled is off.
  // Start matches this by creating an NTCP2 server when the mesh transport is supported.
  if (ygg) {
    context.PublishNTCP2Address(port, true, false, false, true, 2);
    context.UpdateNTCP2AddressHost(yggAddr);
    // The mesh status is for routers with no clearnet family at all. Stan mode, set last in this
    // function, overrides it.
    if (!ipv4 && !ipv6) context.ChangeNetworkStatusV4(i2p::eRouterStatusMesh);
  }
  // A mesh-only router gets no SSU2 address from the default setting; it takes an explicit
  // ssu2.enabled to add one. With IPv4 or IPv6 on, the plain value of the option decides.
  if (GetOption<bool>("ssu2.enabled") && (!i2p::config::OptionIsDefault("ssu2.enabled") || ipv4 || ipv6)) {
    uint16_t ssu2Port = GetOption<uint16_t>("ssu2.port");
    if (!ssu2Port && port) ssu2Port = port;
    const bool published = !stan && GetOption<bool>("ssu2.published");
    context.PublishSSU2Address(ssu2Port, published, ipv4, ipv6, GetOption<int>("ssu2.version"));
  }
  if (stan) context.ChangeNetworkStatusV4(i2p::eRouterStatusStan);
}

// The generator is seeded from the clock and serves jitter and load spreading. The empty
// environment makes SetEnvironment install its defaults, so hooks can be called without a null
// check, except context and openNTCP2Session, which are tested where they are used.
Transports::Transports()
    : m_PeerCleanupTimer(m_Service),
      m_UpdateBandwidthTimer(m_Service),
      m_BanCleanupTimer(m_Service),
      m_PeerTestTimer(m_Service),
      m_Rng(uint32_t(i2p::util::ClockSeed())) {
  SetEnvironment({});
}

// Stop copes with a manager that was never started or is already stopped: without m_Work it runs
// no handlers, and the remaining steps work on empty members.
Transports::~Transports() { Stop(); }

// Each hook the caller left empty gets a default that reaches the network database, the profiles
// or the router context when it is called. Nothing from an earlier environment is kept, so a
// second call that sets one hook resets the others to their defaults.
void Transports::SetEnvironment(TransportsEnvironment env) {
  using i2p::data::netdb;
  if (!env.findRouter) env.findRouter = [](const IdentHash& h) { return netdb.FindRouter(h); };
  if (!env.requestRouter)
    env.requestRouter = [](const IdentHash& h, std::function<void(std::shared_ptr<i2p::data::RouterInfo>)> done) {
      netdb.RequestDestination(h, std::move(done), true);
    };
  if (!env.isRouterUnreachable) env.isRouterUnreachable = [](const IdentHash& h) { return i2p::data::IsRouterUnreachable(h); };
  if (!env.excludeReachableTransports)
    env.excludeReachableTransports = [](const IdentHash& h, uint8_t t) { netdb.ExcludeReachableTransports(h, t); };
  if (!env.setUnreachable) env.setUnreachable = [](const IdentHash& h, bool u) { netdb.SetUnreachable(h, u); };
  if (!env.profileConnected)
    env.profileConnected = [](const IdentHash& h) {
      i2p::data::UpdateRouterProfile(h, [](std::shared_ptr<i2p::data::RouterProfile> p) {
        if (p) p->Connected();
      });
    };
  if (!env.randomRouterInFamily) env.randomRouterInFamily = [](int id) { return netdb.GetRandomRouterInFamily(id); };
  if (!env.familyID) env.familyID = [](const std::string& f) { return netdb.GetFamilies().GetFamilyID(f); };
  // This default leads back into the manager. PostMessages and the handlers dial through the hook,
  // so a replacement takes over the whole connection step, including the erasing of a peer that
  // cannot be reached.
  if (!env.connectToPeer)
    env.connectToPeer = [this](const IdentHash& h, std::shared_ptr<Peer> p) { return ConnectToPeer(h, std::move(p)); };
  // The defaults for identity, transports and status read i2p::context directly. Setting
  // env.context alone does not redirect them.
  if (!env.localIdentHash) env.localIdentHash = [] { return i2p::context.GetIdentHash(); };
  if (!env.localSupportedTransports)
    env.localSupportedTransports = [] { return i2p::context.GetRouterInfo().GetSupportedTransports(); };
  if (!env.isProxyOrStan)
    env.isProxyOrStan = [] {
      const auto status = i2p::context.GetStatus();
      return status == i2p::eRouterStatusProxy || status == i2p::eRouterStatusStan;
    };
  if (!env.bandwidthLimit) env.bandwidthLimit = [] { return i2p::context.GetBandwidthLimit(); };
  if (!env.shareRatio) env.shareRatio = [] { return i2p::context.GetShareRatio(); };
  if (!env.routerProfile)
    env.routerProfile = [](const IdentHash& h, bool load) -> std::shared_ptr<i2p::data::RouterProfile> {
      // The profile table loads what it does not hold; without a load nothing is asked.
      return load ? i2p::data::FindOrCreateRouterProfile(h) : nullptr;
    };
  if (!env.randomPeerTestRouter)
    env.randomPeerTestRouter = [](bool v4, const std::set<IdentHash>& excluded) {
      return netdb.GetRandomSSU2PeerTestRouter(v4, excluded);
    };
  if (!env.createSSU2Server)
    env.createSSU2Server = [](boost::asio::io_context& service) { return std::make_unique<SSU2Server>(service); };
  if (!env.cryptoRandom16)
    env.cryptoRandom16 = [] {
      uint16_t r = 0;
      RAND_bytes(reinterpret_cast<uint8_t*>(&r), sizeof(r));
      return r;
    };
  m_Env = std::move(env);
}

// The generator's state is shared by the "Transports" thread and by callers on other threads,
// hence the mutex. Random is called with m_PeersMutex or one of the restriction mutexes held, so
// it must not take another lock itself.
uint32_t Transports::Random() {
  std::lock_guard<std::mutex> l(m_RngMutex);
  return m_Rng();
}

// The NTCP2 server's configuration steps. Its sessions report to this manager.
std::unique_ptr<NTCP2Server> Transports::NewNTCP2Server() {
  // The hooks hold a plain pointer to this manager, so the server must not outlive it; Stop
  // destroys the server. PeerConnected and PeerDisconnected merely post work to m_Service, while
  // the address and byte hooks run on the thread that calls them.
  auto server = std::make_unique<NTCP2Server>();
  NTCP2ServerEnvironment env;
  env.peerConnected = [this](std::shared_ptr<TransportSession> s) { PeerConnected(std::move(s)); };
  env.peerDisconnected = [this](std::shared_ptr<TransportSession> s) { PeerDisconnected(std::move(s)); };
  env.updatePeerRouterInfo = [this](std::shared_ptr<const i2p::data::RouterInfo> r) { UpdatePeerRouterInfo(std::move(r)); };
  env.isInReservedRange = [this](const boost::asio::ip::address& a) { return IsInReservedRange(a); };
  env.isBanned = [this](const boost::asio::ip::address& a) { return IsBanned(a); };
  env.addBan = [this](const boost::asio::ip::address& a) { return AddBan(a); };
  env.updateSentBytes = [this](uint64_t n) { UpdateSentBytes(n); };
  env.updateReceivedBytes = [this](uint64_t n) { UpdateReceivedBytes(n); };
  server->SetEnvironment(std::move(env));
  return server;
}

// The number is cast straight to ProxyType: Start passes 1 for a socks URL and 2 for an http one,
// and the enum has to agree. Like the small setters below, this needs m_NTCP2Server to exist.
void Transports::SetNTCP2Proxy(int type, const std::string& host, uint16_t port, const std::string& user,
                               const std::string& password) {
  m_NTCP2Server->SetProxy(ProxyType(type), host, port, user, password);
}

void Transports::SetNTCP2Version(int version) { m_NTCP2Server->SetVersion(version); }

void Transports::SetNTCP2LocalAddress(const boost::asio::ip::address& addr) { m_NTCP2Server->SetLocalAddress(addr); }

void Transports::StartNTCP2Server() { m_NTCP2Server->StartListening(); }

// Returns true once the dial has been handed to the server, not once it is connected. The outcome
// arrives later through PeerConnected or PeerDisconnected, and the latter makes ConnectToPeer go
// on to the next transport. A hook in m_Env replaces the dial entirely.
bool Transports::OpenNTCP2Session(std::shared_ptr<i2p::data::RouterInfo> r,
                                  std::shared_ptr<const i2p::data::RouterInfo::Address> address, bool mesh) {
  if (m_Env.openNTCP2Session) return m_Env.openNTCP2Session(std::move(r), std::move(address), mesh);
  auto session = std::make_shared<NTCP2Session>(*m_NTCP2Server, r, address);
  // Mesh addresses are dialled directly even when a proxy is configured.
  if (!mesh && m_NTCP2Server->HasProxy())
    m_NTCP2Server->OpenOutgoingThroughProxy(std::move(session));
  else
    m_NTCP2Server->OpenOutgoing(std::move(session));
  return true;
}

TransportsRouterContext& Transports::Context() const {
  return m_Env.context ? *m_Env.context : RouterContextForTransports();
}

// Ownership passes to the manager, and servers held before are destroyed by the assignment. A null
// pointer is allowed: the dialling code skips a transport whose server is absent.
void Transports::SetServers(std::unique_ptr<NTCP2Server> ntcp2, std::unique_ptr<SSU2Server> ssu2) {
  m_NTCP2Server = std::move(ntcp2);
  m_SSU2Server = std::move(ssu2);
}

namespace {

int ClampMTU(int mtu) { return std::clamp(mtu, SSU2_MIN_MTU, SSU2_MAX_MTU); }

// Empty and malformed text both give no value, so callers leave the server's local address alone
// instead of handling an exception.
std::optional<boost::asio::ip::address> ParseAddress(const std::string& text) {
  if (text.empty()) return std::nullopt;
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(text, ec);
  if (ec) return std::nullopt;
  return addr;
}

}  // namespace

// Brings everything up on the calling thread, in an order that matters: the loop is made runnable,
// the servers are created and configured, then they are started, the timers are armed and the
// thread is launched last. A call while running does nothing.
void Transports::Start(bool enableNTCP2, bool enableSSU2) {
  if (m_IsRunning) return;
  auto& ctx = Context();
  // Stop leaves the io_context in its stopped state, in which run() would return at once; restart
  // clears that for a second Start.
  m_Service.restart();
  // The guard keeps run() from returning while no handler is waiting. Stop also takes a non-null
  // m_Work as the sign that Start has run.
  m_Work = std::make_unique<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>>(
      m_Service.get_executor());
  bool ipv4 = true, ipv6 = false, nat = true;
  i2p::config::QueryOption("ipv4", ipv4);
  i2p::config::QueryOption("ipv6", ipv6);
  i2p::config::QueryOption("nat", nat);
  m_IsNAT = nat;
  m_X25519KeysPairSupplier.Start();
  {
    std::lock_guard<std::mutex> l(m_FamilyMutex);
    // The caller must hold m_FamilyMutex, since the list of IDs is rebuilt in place.
    ResolveTrustedFamilies();
  }
  // Has to be set before the thread starts, because Run loops only while the flag is true and the
  // timer handlers arm themselves again only then.
  m_IsRunning = true;

  std::string ntcp2Proxy, ssu2Proxy;
  int ntcp2Version = 2, ssu2Version = 2;
  i2p::config::QueryOption("ntcp2.proxy", ntcp2Proxy);
  i2p::config::QueryOption("ntcp2.version", ntcp2Version);
  i2p::config::QueryOption("ssu2.version", ssu2Version);
  i2p::config::QueryOption("ssu2.proxy", ssu2Proxy);

  // The mesh transport runs over NTCP2, so the server is needed for it even when NTCP2 itself is
  // disabled. In that case the proxy setting is not applied.
  if (enableNTCP2 || (ctx.GetSupportedTransports() & i2p::data::RouterInfo::eNTCP2V6Mesh)) {
    // An unusable proxy URL leaves m_NTCP2Server null, so no NTCP2 connection is made at all
    // instead of a direct one past the proxy the user asked for.
    if (enableNTCP2 && !ntcp2Proxy.empty()) {
      i2p::http::HTTPUrl url;
      if (!url.Parse(ntcp2Proxy))
        LogPrint(eLogCritical, "Transports: Invalid NTCP2 proxy URL ", MaskProxyURL(ntcp2Proxy));
      else if (url.scheme != "socks" && url.scheme != "http")
        LogPrint(eLogCritical, "Transports: Unsupported NTCP2 proxy URL ", MaskProxyURL(ntcp2Proxy));
      else {
        m_NTCP2Server = NewNTCP2Server();
        SetNTCP2Proxy(url.scheme == "socks" ? 1 : 2, url.host, url.port, url.user, url.pass);
        // This status does more than inform: PeerTest returns early on it, GetExtraLatency adds
        // the proxy's delay, and failed dials no longer mark a router as unreachable.
        ctx.ChangeNetworkStatusV4(i2p::eRouterStatusProxy);
        if (ipv6) ctx.ChangeNetworkStatusV6(i2p::eRouterStatusProxy);
      }
    } else
      m_NTCP2Server = NewNTCP2Server();
    // The pointer is null here if the proxy URL was rejected above.
    if (m_NTCP2Server) SetNTCP2Version(ntcp2Version);
  }

  if (enableSSU2) {
    m_SSU2Server = m_Env.createSSU2Server(m_Service);
    m_SSU2Server->SetVersion(ssu2Version);
    if (!ssu2Proxy.empty()) {
      i2p::http::HTTPUrl url;
      if (url.Parse(ssu2Proxy) && url.scheme == "socks") {
        if (m_SSU2Server->SetProxy(url.host, url.port)) {
          ctx.ChangeNetworkStatusV4(i2p::eRouterStatusProxy);
          if (ipv6) ctx.ChangeNetworkStatusV6(i2p::eRouterStatusProxy);
        } else
          LogPrint(eLogCritical, "Transports: Can't set SSU2 proxy ", MaskProxyURL(ssu2Proxy));
      } else
        LogPrint(eLogCritical, "Transports: Invalid SSU2 proxy URL ", MaskProxyURL(ssu2Proxy));
    }
  }

  struct Family {
    bool enabled;
    const char* address;
    const char* mtu;
    bool v4;
  };
  for (const Family& f : {Family{ipv4, "address4", "ssu2.mtu4", true}, Family{ipv6, "address6", "ssu2.mtu6", false}}) {
    if (!f.enabled) continue;
    std::string text;
    i2p::config::QueryOption(f.address, text);
    // An address that is empty or does not parse leaves the servers at their own choice of local
    // address.
    if (auto addr = ParseAddress(text)) {
      if (m_NTCP2Server) SetNTCP2LocalAddress(*addr);
      if (m_SSU2Server) m_SSU2Server->SetLocalAddress(*addr);
    }
    uint16_t mtu = 0;
    i2p::config::QueryOption(f.mtu, mtu);
    // Zero means that no MTU was configured and the context keeps its value; other values are
    // pulled into the SSU2 range by ClampMTU.
    if (enableSSU2 && mtu) ctx.SetMTU(ClampMTU(mtu), f.v4);
  }
  bool ygg = false;
  i2p::config::QueryOption("meshnets.yggdrasil", ygg);
  if (ygg && m_NTCP2Server) {
    std::string text;
    i2p::config::QueryOption("meshnets.yggaddress", text);
    auto addr = ParseAddress(text);
    if (addr && i2p::util::IsYggdrasilAddress(*addr)) SetNTCP2LocalAddress(*addr);
  }

  // Started only after the proxy, version and local addresses are set, so that listening begins
  // with the full configuration.
  if (m_NTCP2Server) StartNTCP2Server();
  if (m_SSU2Server) {
    m_SSU2Server->Start();
    if (m_SSU2Server) DetectExternalIP();
  }

  SchedulePeerCleanup(PEER_CLEANUP_FIRST_INTERVAL);
  // The start time must be in place before the first sample, which the timer armed next takes a
  // second later.
  InitBandwidth();
  ScheduleBandwidthUpdate();
  if (m_IsNAT) SchedulePeerTest();
  ScheduleBanCleanup();
  // Launched last, so the code above can arm timers and start the servers while no handler runs.
  // Asio timers must not be used from two threads at once.
  m_Thread = std::make_unique<std::thread>([this] { Run(); });
}

// Body of the "Transports" thread. An exception thrown by a handler leaves run(), is logged, and
// the loop enters run() again, so one failing handler does not end message delivery. Asio allows
// this without a restart.
void Transports::Run() {
  i2p::util::SetThreadName("Transports");
  while (m_IsRunning) {
    try {
      m_Service.run();
      // A normal return means that the loop was stopped or ran out of work, so there is nothing to
      // come back for.
      break;
    } catch (const std::exception& e) {
      LogPrint(eLogError, "Transports: Runtime exception: ", e.what());
    }
  }
}

// Shuts down in the reverse sense of Start: end the loop, join the thread, then finish the pending
// handlers on the calling thread, and only then destroy servers and peers. It must not be called
// on the "Transports" thread, which cannot join itself.
void Transports::Stop() {
  // Cleared first: a timer handler running meanwhile on the "Transports" thread does not arm
  // its timer again, so the loop below runs out.
  m_IsRunning = false;
  // A timer belongs to the thread that runs the loop: while the "Transports" thread runs, the
  // cancel is posted to it (a handler there may be arming the same timer); once that thread
  // is joined, this thread runs the loop and cancels them itself.
  auto cancelTimers = [this] {
    m_PeerCleanupTimer.cancel();
    m_UpdateBandwidthTimer.cancel();
    m_BanCleanupTimer.cancel();
    m_PeerTestTimer.cancel();
    std::lock_guard<std::mutex> l(m_PeerTestDelaysMutex);
    // Cancelling under the mutex cannot deadlock with the handlers that lock it too: asio queues
    // an aborted handler and does not call it from inside cancel().
    for (auto& t : m_PeerTestDelays) t->cancel();
  };
  // The loop may stop before it gets to this handler, which is why the timers are cancelled once
  // more after the join.
  if (m_Thread) boost::asio::post(m_Service, cancelTimers);
  m_X25519KeysPairSupplier.Stop();
  // Noted now, because m_Work is released further down.
  const bool started = m_Work != nullptr;
  m_Service.stop();
  if (m_Thread) {
    if (m_Thread->joinable()) m_Thread->join();
    m_Thread.reset();
  }
  cancelTimers();
  if (started) {
    // The loop is stopped: close the servers' sockets here and let their aborted handlers
    // (and the work posted meanwhile) run out. A manager never started runs nothing here, so
    // the process exit does not run handlers against components already destroyed.
    if (m_SSU2Server) m_SSU2Server->Stop();
    if (m_NTCP2Server) m_NTCP2Server->Stop();
    // Without releasing the guard, the run() below would wait forever; with it gone, run() returns
    // when the last handler is done. Promises still waiting from SendMessages are fulfilled here
    // as well.
    m_Work.reset();
    m_Service.restart();
    m_Service.run();
  }
  // The servers go only after the drain, as handlers run there may still use them.
  m_SSU2Server.reset();
  m_NTCP2Server.reset();
  std::unordered_map<IdentHash, std::shared_ptr<Peer>, IdentHashHash> peers;
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    // The map is swapped out so that peers and their sessions are destroyed without m_PeersMutex
    // held; a destructor that calls back into the manager would otherwise block on it.
    peers.swap(m_Peers);
    m_NumPeers = 0;
  }
  peers.clear();
  // Sessions dropped with the map may not pass through HandlePeerDisconnected, so their subnet
  // counts are reset in one go.
  m_SubnetPeerCounts.Clear();
}

// Repeated calls with the same state are ignored. Coming back online starts a peer test for both
// families, since the external address may have changed; going offline only records the error, and
// SendMessage drops messages from then on.
void Transports::SetOnline(bool online) {
  if (m_IsOnline == online) return;
  m_IsOnline = online;
  LogPrint(eLogInfo, "Transports: Network is ", online ? "online" : "offline");
  if (online)
    PeerTest(true, true);
  else
    Context().SetError(i2p::eRouterErrorOffline);
}

int Transports::GetExtraLatency() const {
  return Context().GetStatus() == i2p::eRouterStatusProxy ? PROXY_EXTRA_LATENCY : 0;
}

// Under restricted routes PeerTest does nothing, so the IPv4 status is set to OK by hand and does
// not wait for a result that would never come.
void Transports::DetectExternalIP() {
  if (RoutesRestricted()) {
    LogPrint(eLogInfo, "Transports: Restricted routes enabled, not detecting IP");
    Context().ChangeNetworkStatusV4(i2p::eRouterStatusOK);
  } else if (m_SSU2Server)
    PeerTest(true, true);
  else
    LogPrint(eLogWarning, "Transports: Can't detect external IP. SSU or SSU2 is not available");
}

// Arms a single wait of PEER_TEST_INTERVAL seconds plus a random part below the variance, and the
// handler arms the next one. The jitter keeps routers started together from testing in step.
void Transports::SchedulePeerTest() {
  m_PeerTestTimer.expires_after(std::chrono::seconds(PEER_TEST_INTERVAL + Random() % PEER_TEST_INTERVAL_VARIANCE));
  m_PeerTestTimer.async_wait([this](const boost::system::error_code& ec) {
    // A cancelled wait still calls its handler, with this code; returning here keeps it from
    // starting work during shutdown.
    if (ec == boost::asio::error::operation_aborted) return;
    PeerTest(true, true);
    if (m_IsRunning) SchedulePeerTest();
  });
}

// Tests need direct SSU2 traffic to freely chosen routers, so they are skipped under restricted
// routes, without an SSU2 server, through a proxy and in Stan mode. A family is tested only if the
// router has a transport of that family.
void Transports::PeerTest(bool ipv4, bool ipv6) {
  if (RoutesRestricted() || !m_SSU2Server || m_SSU2Server->IsThroughProxy()) return;
  const auto status = Context().GetStatus();
  if (status == i2p::eRouterStatusProxy || status == i2p::eRouterStatusStan) return;
  using RI = i2p::data::RouterInfo;
  const uint8_t local = Context().GetSupportedTransports();
  if (ipv4 && (local & (RI::eNTCP2V4 | RI::eSSU2V4))) PeerTestFamily(true);
  if (ipv6 && (local & (RI::eNTCP2V6 | RI::eSSU2V6))) PeerTestFamily(false);
}

// Asks up to PEER_TEST_NUM_ROUTERS different routers for a test. If no test is running, the first
// router is asked at once and sets the testing flag; the later ones then find the flag set and are
// spread out by timers. If a test was already running, the first one is delayed too.
void Transports::PeerTestFamily(bool v4) {
  auto& ctx = Context();
  LogPrint(eLogInfo, "Transports: Started peer test ", v4 ? "IPv4" : "IPv6");
  // Starts with our own hash, so that we are not picked, and collects each router chosen. A size
  // of 1 at the end therefore means that none was found.
  std::set<IdentHash> excluded{ctx.GetIdentHash()};
  int delay = 0;
  for (int i = 0; i < PEER_TEST_NUM_ROUTERS; i++) {
    auto router = m_Env.randomPeerTestRouter(v4, excluded);
    if (!router) continue;
    if (!(v4 ? ctx.GetTesting() : ctx.GetTestingV6())) {
      if (v4)
        ctx.SetTesting(true);
      else
        ctx.SetTestingV6(true);
      m_SSU2Server->StartPeerTest(router, v4);
    } else {
      // The delay adds up over the loop: if two delayed routers draw 1000 and 1200 ms, their tests
      // start after 1000 and 2200 ms.
      delay += PEER_TEST_DELAY_INTERVAL + int(Random() % PEER_TEST_DELAY_INTERVAL_VARIANCE);
      auto timer = std::make_shared<boost::asio::steady_timer>(m_Service, std::chrono::milliseconds(delay));
      {
        std::lock_guard<std::mutex> l(m_PeerTestDelaysMutex);
        // Registered before the wait begins, so that Stop can find and cancel it. The handler
        // holds a reference of its own, which keeps the timer alive until it has run.
        m_PeerTestDelays.insert(timer);
      }
      timer->async_wait([this, timer, router, v4](const boost::system::error_code& ec) {
        {
          std::lock_guard<std::mutex> l(m_PeerTestDelaysMutex);
          // Removed before the abort check, so that cancelled timers leave the set as well.
          m_PeerTestDelays.erase(timer);
        }
        if (ec == boost::asio::error::operation_aborted || !m_SSU2Server) return;
        m_SSU2Server->StartPeerTest(router, v4);
      });
    }
    excluded.insert(router->GetIdentHash());
  }
  if (excluded.size() == 1) LogPrint(eLogWarning, "Transports: Can't find routers for peer test ", v4 ? "IPv4" : "IPv6");
}

// The interval is a parameter because Start uses a special first one; afterwards CleanupPeers arms
// the timer itself with a random interval.
void Transports::SchedulePeerCleanup(int seconds) {
  m_PeerCleanupTimer.expires_after(std::chrono::seconds(seconds));
  m_PeerCleanupTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    CleanupPeers();
  });
}

void Transports::ScheduleBandwidthUpdate() {
  m_UpdateBandwidthTimer.expires_after(std::chrono::seconds(1));
  m_UpdateBandwidthTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    UpdateBandwidth();
    if (m_IsRunning) ScheduleBandwidthUpdate();
  });
}

void Transports::ScheduleBanCleanup() {
  m_BanCleanupTimer.expires_after(std::chrono::seconds(BAN_CLEANUP_INTERVAL + Random() % BAN_CLEANUP_INTERVAL_VARIANCE));
  m_BanCleanupTimer.async_wait([this](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    CleanupBans();
    if (m_IsRunning) ScheduleBanCleanup();
  });
}

// ---------------------------------------------------------------------------------------
// Delivery

Transports::SessionFuture Transports::SendMessage(const IdentHash& ident, std::shared_ptr<I2NPMessage> msg) {
  // A default-constructed future has no shared state, so the caller must check valid() before
  // calling get() on the result.
  if (!m_IsOnline) return {};
  MessageList msgs;
  msgs.push_back(std::move(msg));
  return SendMessages(ident, msgs);
}

// Takes over the messages, leaving msgs empty, and has PostMessages deliver them on the
// "Transports" thread. The future yields the session used; null does not prove a failure, because
// messages queued for a connection in progress also give null. Waiting for the future on the
// "Transports" thread would block the loop that has to fulfil it.
Transports::SessionFuture Transports::SendMessages(const IdentHash& ident, MessageList& msgs) {
  MessageSink sink;
  {
    std::lock_guard<std::mutex> l(m_SinkMutex);
    // Copied under the mutex and called outside it, so the sink may itself call methods that lock
    // m_SinkMutex.
    sink = m_MessageSink;
  }
  if (sink) {
    for (auto& m : msgs) sink(ident, std::move(m));
    msgs.clear();
    std::promise<std::shared_ptr<TransportSession>> done;
    done.set_value(nullptr);
    return done.get_future();
  }
  // The promise and the list are shared with the posted handler, because both must live on after
  // this call returns.
  auto promise = std::make_shared<std::promise<std::shared_ptr<TransportSession>>>();
  auto future = promise->get_future();
  auto list = std::make_shared<MessageList>(std::move(msgs));
  msgs.clear();
  boost::asio::post(m_Service, [this, ident, list, promise] {
    try {
      promise->set_value(PostMessages(ident, *list));
    } catch (...) {
      // Passes the exception on to whoever calls get(); otherwise it would end up in Run's catch
      // and leave the promise broken.
      promise->set_exception(std::current_exception());
    }
  });
  return future;
}

// An existing entry is kept and the new peer is not stored. m_NumPeers mirrors the map's size and
// is updated under the same lock wherever the map changes.
void Transports::InsertPeer(const IdentHash& ident, std::shared_ptr<Peer> peer) {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  if (m_Peers.emplace(ident, std::move(peer)).second) m_NumPeers = int(m_Peers.size());
}

// Messages waiting in the peer are lost with it once the last reference is gone. Erasing an absent
// router has no effect.
void Transports::ErasePeer(const IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  m_Peers.erase(ident);
  m_NumPeers = int(m_Peers.size());
}

// Hands out a reference of its own, so the peer stays valid for the caller even if it is erased
// from the map right afterwards.
std::shared_ptr<Peer> Transports::FindPeer(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  auto it = m_Peers.find(ident);
  return it == m_Peers.end() ? nullptr : it->second;
}

// The front session is the one PostMessages sends on. It may not be established yet or any more,
// which HasEstablishedSession checks in addition.
std::shared_ptr<TransportSession> Transports::GetSession(const IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_PeersMutex);
  auto it = m_Peers.find(ident);
  if (it == m_Peers.end() || it->second->sessions.empty()) return nullptr;
  return it->second->sessions.front();
}

bool Transports::HasEstablishedSession(const IdentHash& ident) const {
  auto session = GetSession(ident);
  return session && session->IsEstablished();
}

// Runs on the "Transports" thread. It hands messages to the peer's session if there is one;
// otherwise it creates the peer if necessary, starts dialling and queues the messages until
// HandlePeerConnected sends them. A null result covers local delivery, queued messages and refused
// ones.
std::shared_ptr<TransportSession> Transports::PostMessages(const IdentHash& ident, MessageList& msgs) {
  // Messages to ourselves never touch the network: the loopback handler collects them, and Flush
  // passes on the batch.
  if (ident == m_Env.localIdentHash()) {
    for (auto& m : msgs) m_LoopbackHandler.PutNextMessage(std::move(m));
    msgs.clear();
    m_LoopbackHandler.Flush();
    return nullptr;
  }
  if (RoutesRestricted() && !IsRestrictedPeer(ident)) return nullptr;
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    auto it = m_Peers.find(ident);
    if (it != m_Peers.end()) {
      // A peer marked as terminated is treated as absent, so that a new connection attempt can
      // start with a new entry.
      if (it->second->isTerminated) {
        m_Peers.erase(it);
        m_NumPeers = int(m_Peers.size());
      } else
        peer = it->second;
    }
  }
  if (!peer) {
    if (m_Env.isRouterUnreachable(ident)) return nullptr;
    try {
      auto r = m_Env.findRouter(ident);
      // A missing record is no error: the peer is then created without a router, and ConnectToPeer
      // requests the record. A known record must share a reachable transport with us, and a router
      // at or below the minimum version must at least be high-bandwidth.
      if (r) {
        const uint8_t local = m_Env.localSupportedTransports();
        if (r->IsUnreachable() || !(r->GetReachableTransports() & local) ||
            (r->GetVersion() <= int(i2p::data::NETDB_MIN_HIGHBANDWIDTH_VERSION) && !r->IsHighBandwidth()))
          return nullptr;
      }
      peer = std::make_shared<Peer>(r, i2p::util::NowSeconds());
      {
        std::lock_guard<std::mutex> l(m_PeersMutex);
        auto res = m_Peers.emplace(ident, peer);
        // If another entry got in first, that one is used, so there is a single queue per router.
        if (!res.second) peer = res.first->second;
        m_NumPeers = int(m_Peers.size());
      }
      // Dialling before queueing loses nothing: a successful connection is reported through a post
      // to this same thread, so it cannot be handled before the messages below are in the queue.
      // On false, ConnectToPeer has already erased the peer.
      if (!m_Env.connectToPeer(ident, peer)) return nullptr;
    } catch (const std::exception& e) {
      LogPrint(eLogError, "Transports: PostMessages exception:", e.what());
      return nullptr;
    }
  }
  // Read without m_PeersMutex, which works because the session list is changed only by handlers on
  // this thread. Those changes do take the mutex, since other threads read the list. Code that
  // changes sessions elsewhere would break this.
  if (!peer->sessions.empty()) {
    auto session = peer->sessions.front();
    session->SendI2NPMessages(msgs);
    return session;
  }
  // The limits below are compared with the queue length before this batch is added, so a large
  // batch may carry the queue past them.
  const size_t n = peer->delayedMessages.size();
  if (n >= MAX_NUM_DELAYED_MESSAGES) {
    LogPrint(eLogWarning, "Transports: Delayed messages queue size to ", ident.ToBase64(), " exceeds ",
             MAX_NUM_DELAYED_MESSAGES);
    // A queue this long means that the connection is not coming up. The peer is given up with all
    // it holds, and a later message starts again from nothing.
    ErasePeer(ident);
    return nullptr;
  }
  if (n > MAX_NUM_DELAYED_MESSAGES_WHOLE) {
    for (auto& m : msgs) {
      if (!m) continue;
      // In a queue that is filling up, messages with an onDrop handler are given up and their
      // owner is told; those without one are still queued, because nobody would learn of the loss.
      if (m->onDrop)
        m->Drop();
      else
        peer->delayedMessages.push_back(std::move(m));
    }
    msgs.clear();
    return nullptr;
  }
  // Asks about reachability once, when the batch carries the queue over the threshold. Were it 10,
  // a queue of 8 and 3 new messages would trigger the check, and the next call, starting from 11,
  // would not.
  if (n < MAX_NUM_DELAYED_MESSAGES_CHECK && n + msgs.size() >= MAX_NUM_DELAYED_MESSAGES_CHECK &&
      m_Env.isRouterUnreachable(ident)) {
    LogPrint(eLogWarning, "Transports: Router ", ident.ToBase64(), " is banned. Peer dropped");
    ErasePeer(ident);
    return nullptr;
  }
  // splice relinks the list nodes, so nothing is copied and msgs ends up empty.
  peer->delayedMessages.splice(peer->delayedMessages.end(), msgs);
  return nullptr;
}

// Makes one dialling step. numAttempts is a cursor into priority: the first call tries entry 0 and
// leaves the cursor at 1; if that session fails, HandlePeerDisconnected calls again and entry 1 is
// tried. True means that a dial or a record lookup is under way; false means that no transport is
// left and the peer has been erased.
bool Transports::ConnectToPeer(const IdentHash& ident, std::shared_ptr<Peer> peer) {
  if (!peer->router) {
    if (auto r = m_Env.findRouter(ident)) {
      // Takes back the release that HandlePeerDisconnected may have scheduled for this record,
      // since its contents are needed again.
      r->CancelBufferToDelete();
      std::lock_guard<std::mutex> l(m_PeersMutex);
      // The router pointer is replaced under the mutex because GetRandomPeer reads it from other
      // threads.
      peer->SetRouter(r);
    }
  }
  if (!peer->router) {
    if (m_Env.isRouterUnreachable(ident)) {
      LogPrint(eLogWarning, "Transports: Router ", ident.ToBase64(), " is banned. Peer dropped");
      ErasePeer(ident);
      peer->Done();
      return false;
    }
    LogPrint(eLogInfo, "Transports: RouterInfo for ", ident.ToBase64(), " not found, requested");
    m_Env.requestRouter(ident, [this, ident](std::shared_ptr<i2p::data::RouterInfo> r) { RequestComplete(r, ident); });
    // The peer stays in the map and goes on collecting messages until HandleRequestComplete dials
    // it or drops it.
    return true;
  }
  // The list is built once. On a retry it is not empty, so the cursor is kept and failed
  // transports are not tried again.
  if (peer->priority.empty()) SetPriority(peer);
  using RI = i2p::data::RouterInfo;
  auto r = peer->router;
  // An address whose host lies in a reserved range counts as absent while the check is on.
  auto usable = [this](std::shared_ptr<RI::Address> a) -> std::shared_ptr<RI::Address> {
    if (a && m_CheckReserved && i2p::util::IsInReservedRange(a->host)) return nullptr;
    return a;
  };
  while (size_t(peer->numAttempts) < peer->priority.size()) {
    const auto t = peer->priority[size_t(peer->numAttempts)];
    // Advanced before the attempt, so that a transport that cannot be used is passed over, and so
    // that HandlePeerConnected finds the one that worked at numAttempts - 1.
    peer->numAttempts++;
    switch (t) {
      case RI::eNTCP2V4:
      case RI::eNTCP2V6: {
        if (!m_NTCP2Server) break;
        auto a = usable(t == RI::eNTCP2V4 ? r->GetPublishedNTCP2V4Address() : r->GetPublishedNTCP2V6Address());
        if (a && OpenNTCP2Session(r, a, false)) return true;
        break;
      }
      case RI::eSSU2V4:
      case RI::eSSU2V6: {
        if (!m_SSU2Server) break;
        auto a = usable(t == RI::eSSU2V4 ? r->GetSSU2V4Address() : r->GetSSU2V6Address());
        // An SSU2 address without a published endpoint is still usable through an introducer. One
        // with neither cannot be dialled.
        if (a && (a->published || a->UsesIntroducer()) && m_SSU2Server->CreateSession(r, a, false)) return true;
        break;
      }
      case RI::eNTCP2V6Mesh: {
        if (!m_NTCP2Server) break;
        // The mesh address skips the reserved-range test that the clearnet addresses go through.
        auto a = r->GetMeshAddress();
        if (a && OpenNTCP2Session(r, a, true)) return true;
        break;
      }
      default:
        LogPrint(eLogError, "Transports: Unknown transport ", int(t));
    }
  }
  LogPrint(eLogInfo, "Transports: No compatible addresses available");
  // Failures through a proxy or in Stan mode say nothing about the peer.
  if (!m_Env.isProxyOrStan() && (r->GetReachableTransports() & m_Env.localSupportedTransports()))
    m_Env.setUnreachable(ident, true);
  // Reached when the list is exhausted. The waiting messages go with the peer, and Done tells it
  // that the attempt is over.
  ErasePeer(ident);
  peer->Done();
  return false;
}

namespace {

using RI = i2p::data::RouterInfo;
// The orders transports are tried in, first entry first.
constexpr RI::SupportedTransports NTCP2_PRIORITY[] = {RI::eNTCP2V6, RI::eNTCP2V4, RI::eSSU2V6, RI::eSSU2V4,
                                                      RI::eNTCP2V6Mesh};
// Both orders put IPv6 before IPv4 within a protocol and the mesh last; they differ only in which
// protocol leads.
constexpr RI::SupportedTransports SSU2_PRIORITY[] = {RI::eSSU2V6, RI::eSSU2V4, RI::eNTCP2V6, RI::eNTCP2V4,
                                                     RI::eNTCP2V6Mesh};
constexpr uint8_t SSU2_TRANSPORTS = RI::eSSU2V4 | RI::eSSU2V6;
constexpr uint8_t NTCP2_IP_TRANSPORTS = RI::eNTCP2V4 | RI::eNTCP2V6;

// Connected before, or answered a tunnel build.
bool IsRealProfile(const i2p::data::RouterProfile& p) {
  return p.IsConnected() || p.GetTunnelsAgreed() > 0 || p.GetTunnelsDeclined() > 0;
}

// None of the record's SSU2 addresses offers the standard variant.
bool OffersOnlyPostQuantumSSU2(const RI& r) {
  // An absent address is null and does not count, so a record without any SSU2 address also gives
  // true. SetPriority asks only when SSU2 is among the compatible transports.
  for (const auto& a : {r.GetSSU2V4Address(), r.GetSSU2V6Address()})
    if (a && a->pqLevel == i2p::data::DEFAULT_PQ_LEVEL) return false;
  return true;
}

}  // namespace

// Builds the dialling order and resets the cursor. Transports with a published address come first,
// then the other reachable ones, each group in the same protocol order. With NTCP2 and SSU2
// published over IPv4 and a router that counts as real, one side of the coin gives NTCP2V4, SSU2V4
// and the other SSU2V4, NTCP2V4.
void Transports::SetPriority(std::shared_ptr<Peer> peer) {
  if (!peer || !peer->router) return;
  const auto& r = *peer->router;
  const IdentHash& ident = r.GetIdentHash();
  const uint8_t local = m_Env.localSupportedTransports();
  uint8_t compatible = local & r.GetReachableTransports();
  const uint8_t direct = compatible & r.GetPublishedTransports();
  peer->numAttempts = 0;
  peer->priority.clear();

  auto profile = m_Env.routerProfile(ident, false);
  bool isReal = true, ssu2 = false;
  if (profile && !IsRealProfile(*profile))
    isReal = false;
  else {
    // A coin flip puts SSU2 first for about half the connections, so that both protocols get used,
    // provided that SSU2 is possible at all.
    ssu2 = (Random() & 1) && (compatible & SSU2_TRANSPORTS);
    if (ssu2 && !profile &&
        !(m_SSU2Server && m_SSU2Server->GetVersion() >= 3 && OffersOnlyPostQuantumSSU2(r))) {
      // Loading a profile may be costly, so it happens only when SSU2 was chosen and no profile is
      // at hand. A router without a record of working falls back to the NTCP2 order.
      profile = m_Env.routerProfile(ident, true);
      if (!profile || !IsRealProfile(*profile)) {
        ssu2 = false;
        isReal = false;
      }
    }
  }
  const auto& order = ssu2 ? SSU2_PRIORITY : NTCP2_PRIORITY;
  if (direct) {
    uint8_t pass = direct;
    // A router never seen working is not worth a UDP attempt when TCP is there.
    if (!isReal && (pass & NTCP2_IP_TRANSPORTS)) pass &= uint8_t(~SSU2_TRANSPORTS);
    for (auto t : order)
      if (pass & t) peer->priority.push_back(t);
    // Clears all the direct bits, including SSU2 ones just taken out of pass, so the second loop
    // does not bring them back. An unproven router with NTCP2V4 and SSU2V4 published is thus tried
    // over NTCP2V4 alone.
    compatible &= uint8_t(~direct);
  }
  if (compatible)
    for (auto t : order)
      if (compatible & t) peer->priority.push_back(t);

  if (peer->priority.empty() && m_SSU2Server) {
    // Nothing published: a router that was in contact with our SSU2 server a moment ago
    // may still be reached at that endpoint.
    const uint8_t supported = local & r.GetSupportedTransports();
    if (!(supported & SSU2_TRANSPORTS)) return;
    if (!profile) profile = m_Env.routerProfile(ident, false);
    if (!profile) return;
    const auto ep = profile->GetLastEndpoint();
    const auto& addr = ep.address();
    if (!ep.port() || addr.is_unspecified()) return;
    if (addr.is_v4()) {
      if ((supported & RI::eSSU2V4) && m_SSU2Server->IsConnectedRecently(ep, false))
        peer->priority.push_back(RI::eSSU2V4);
    } else if ((supported & RI::eSSU2V6) && m_SSU2Server->IsConnectedRecently(ep, true))
      peer->priority.push_back(RI::eSSU2V6);
  }
}

// The lookup may answer on another thread, so the result is posted to the thread that owns the
// dialling state.
void Transports::RequestComplete(std::shared_ptr<i2p::data::RouterInfo> r, const IdentHash& ident) {
  boost::asio::post(m_Service, [this, r, ident] { HandleRequestComplete(r, ident); });
}

// A failed lookup erases the peer together with its waiting messages. A successful one is used
// only if the peer still exists and has not obtained its record some other way in the meantime.
void Transports::HandleRequestComplete(std::shared_ptr<i2p::data::RouterInfo> r, const IdentHash& ident) {
  std::shared_ptr<Peer> peer;
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    auto it = m_Peers.find(ident);
    if (it != m_Peers.end()) {
      if (r)
        peer = it->second;
      else {
        m_Peers.erase(it);
        m_NumPeers = int(m_Peers.size());
      }
    }
  }
  if (peer && !peer->router) {
    LogPrint(eLogDebug, "Transports: RouterInfo for ", ident.ToBase64(), " found, trying to connect");
    {
      std::lock_guard<std::mutex> l(m_PeersMutex);
      peer->SetRouter(r);
    }
    // The router may have connected to us during the lookup, and then no dial is needed.
    if (peer->sessions.empty()) m_Env.connectToPeer(ident, peer);
  }
  if (!r) LogPrint(eLogInfo, "Transports: RouterInfo not found, failed to send messages");
}

// May be called from any thread; the shared pointer in the handler keeps the session alive until
// it is handled. PeerDisconnected works the same way.
void Transports::PeerConnected(std::shared_ptr<TransportSession> session) {
  if (!session) return;
  boost::asio::post(m_Service, [this, session] { HandlePeerConnected(session); });
}

void Transports::PeerDisconnected(std::shared_ptr<TransportSession> session) {
  if (!session) return;
  boost::asio::post(m_Service, [this, session] { HandlePeerDisconnected(session); });
}

// Links an established session to its router. If a peer is waiting, the result of the dialling is
// recorded and the queue is sent; if none exists, as for an inbound connection, a peer is created
// around the session. A session without a remote identity is ignored.
void Transports::HandlePeerConnected(const std::shared_ptr<TransportSession>& session) {
  auto remote = session->GetRemoteIdentity();
  if (!remote) return;
  const IdentHash ident = remote->GetIdentHash();
  auto peer = FindPeer(ident);
  if (peer) {
    const int attempts = peer->numAttempts;
    // The entries before the current one have failed. With attempts at 3, tried is 2: priority[0]
    // and priority[1] are excluded as unreachable, and priority[2] is taken as the transport that
    // worked.
    const size_t tried = std::min(size_t(attempts > 0 ? attempts - 1 : 0), peer->priority.size());
    if (attempts >= 2) {
      uint8_t excluded = 0;
      for (size_t i = 0; i < tried; i++) excluded |= peer->priority[i];
      if (excluded) m_Env.excludeReachableTransports(ident, excluded);
    }
    if (peer->router && attempts && size_t(attempts) <= peer->priority.size()) {
      const auto t = peer->priority[attempts - 1];
      if (t == i2p::data::RouterInfo::eNTCP2V4 || t == i2p::data::RouterInfo::eNTCP2V6 ||
          t == i2p::data::RouterInfo::eNTCP2V6Mesh)
        m_Env.profileConnected(ident);
      m_Env.setUnreachable(ident, false);
    }
    peer->numAttempts = 0;
    bool routerInfoQueued = false;
    if (!peer->delayedMessages.empty()) {
      const auto& first = peer->delayedMessages.front();
      // The length is tested before the key is read, so a short message is not read past its end.
      // If our own record already leads the queue, sending it again is pointless, and the session
      // gets a special termination timeout instead.
      routerInfoQueued = first && first->GetTypeID() == eI2NPDatabaseStore &&
                         first->GetPayloadLength() >= DATABASE_STORE_HEADER_SIZE &&
                         IdentHash(first->GetPayload() + DATABASE_STORE_KEY_OFFSET) == m_Env.localIdentHash();
    }
    if (routerInfoQueued)
      session->SetTerminationTimeout(SESSION_TERMINATION_TIMEOUT_AFTER_ROUTER_INFO);
    else
      session->SendLocalRouterInfo(false);
    {
      std::lock_guard<std::mutex> l(m_PeersMutex);
      // The record is needed only for dialling. GetRandomPeer also takes a non-null router as a
      // sign that the peer is not connected yet, so leaving it set would keep the peer from being
      // selected.
      peer->router.reset();
      peer->sessions.push_back(session);
    }
    session->SendI2NPMessages(peer->delayedMessages);
    peer->delayedMessages.clear();
  } else {
    // Outgoing traffic is filtered in PostMessages; this is the matching check for routers that
    // connect to us.
    if (RoutesRestricted() && !IsRestrictedPeer(ident)) {
      LogPrint(eLogWarning, "Transports: Closing untrusted inbound connection from ", ident.ToBase64());
      session->Done();
      return;
    }
    if (!session->IsOutgoing()) session->SendLocalRouterInfo(false);
    auto r = m_Env.findRouter(ident);
    m_Env.profileConnected(ident);
    // The record, which may be null, is passed only to construct the peer and is released again
    // before the peer becomes visible in the map.
    peer = std::make_shared<Peer>(r, i2p::util::NowSeconds());
    peer->sessions.push_back(session);
    peer->router.reset();
    InsertPeer(ident, peer);
  }
  if (m_CheckReserved) {
    const auto key = GetSubnetKey(session->GetRemoteEndpoint());
    if (!key.is_unspecified()) {
      m_SubnetPeerCounts.Add(key);
      // The session remembers the key under which it was counted, so the count is lowered for the
      // same subnet even if the check is switched off later.
      session->SetCountedSubnet(key);
    }
  }
}

// Serves both a lost connection and a failed dial. With messages still waiting, the peer is
// dialled again; otherwise it is erased.
void Transports::HandlePeerDisconnected(const std::shared_ptr<TransportSession>& session) {
  // Only a session counted when it was established lowers its subnet's count.
  if (auto key = session->TakeCountedSubnet()) m_SubnetPeerCounts.Remove(*key);
  auto remote = session->GetRemoteIdentity();
  if (!remote) return;
  const IdentHash ident = remote->GetIdentHash();
  auto peer = FindPeer(ident);
  if (!peer) return;
  // Taken before the removal, because it tells the two cases apart. After a lost session the
  // cursor returns to the first transport; after a failed dial it stays, and ConnectToPeer moves
  // on to the next one.
  const bool hadSessions = !peer->sessions.empty();
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    peer->sessions.remove(session);
  }
  if (!peer->sessions.empty()) return;
  // Replaced by a session with the same router (both dialled at once): the new one is up or
  // about to report itself, and takes the waiting messages; no next transport is tried.
  if (session->IsReplaced()) return;
  if (!peer->delayedMessages.empty()) {
    if (hadSessions) peer->numAttempts = 0;  // start over with the first transport
    m_Env.connectToPeer(ident, peer);
  } else {
    ErasePeer(ident);
    // With the peer gone, the record's buffer can be released, unless the record is marked as
    // updated. ConnectToPeer cancels the release when the router is needed again.
    if (auto r = m_Env.findRouter(ident))
      if (!r->IsUpdated()) r->ScheduleBufferToDelete();
  }
}

// The peer does not keep the record while connected, so its derived parameters must be refreshed
// whenever a newer record arrives.
void Transports::UpdatePeerRouterInfo(std::shared_ptr<const i2p::data::RouterInfo> r) {
  if (!r) return;
  if (auto peer = FindPeer(r->GetIdentHash())) peer->UpdateParams(r);
}

// True as soon as a peer entry exists, even one still being dialled; HasEstablishedSession is the
// stricter question. A check that was installed replaces the lookup.
bool Transports::IsConnected(const IdentHash& ident) const {
  ConnectedCheck check;
  {
    std::lock_guard<std::mutex> l(m_SinkMutex);
    check = m_ConnectedCheck;
  }
  if (check) return check(ident);
  std::lock_guard<std::mutex> l(m_PeersMutex);
  return m_Peers.count(ident) > 0;
}

// Whatever is not SSU2 over IPv4 or IPv6 is counted as NTCP2, which includes mesh sessions.
Transports::SessionCounts Transports::CountEstablishedSessions() const {
  SessionCounts counts;
  std::lock_guard<std::mutex> l(m_PeersMutex);
  for (const auto& [hash, peer] : m_Peers)
    for (const auto& s : peer->sessions) {
      if (!s || !s->IsEstablished()) continue;
      const auto type = s->GetTransportType();
      if (type == i2p::data::RouterInfo::eSSU2V4 || type == i2p::data::RouterInfo::eSSU2V6)
        counts.ssu2++;
      else
        counts.ntcp2++;
    }
  return counts;
}

// Periodic upkeep in two phases. Under the mutex it only sorts out what has to go or be refreshed;
// destroying sessions, sending and calling Done follow after the unlock, because they may lead
// back into the manager and lock the mutex again.
void Transports::CleanupPeers() {
  const uint64_t ts = i2p::util::NowSeconds();
  std::list<std::shared_ptr<TransportSession>> removedSessions, updateRouterInfo;
  std::list<std::shared_ptr<Peer>> removedPeers;
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    for (auto it = m_Peers.begin(); it != m_Peers.end();) {
      auto& peer = *it->second;
      for (auto s = peer.sessions.begin(); s != peer.sessions.end();) {
        if (!*s || !(*s)->IsEstablished()) {
          removedSessions.push_back(std::move(*s));
          s = peer.sessions.erase(s);
        } else
          ++s;
      }
      if (!peer.sessions.empty()) {
        if (ts > peer.nextRouterInfoUpdateTime) {
          updateRouterInfo.push_back(peer.sessions.front());
          peer.nextRouterInfoUpdateTime = ts + PEER_ROUTER_INFO_UPDATE_INTERVAL + Random() % PEER_ROUTER_INFO_UPDATE_INTERVAL_VARIANCE;
        }
      } else if (ts > peer.creationTime + SESSION_CREATION_TIMEOUT) {
        LogPrint(eLogWarning, "Transports: Session to peer ", it->first.ToBase64(), " has not been created in ",
                 SESSION_CREATION_TIMEOUT, " seconds");
        // Erasing does not reach callers that copied the pointer earlier, such as GetRandomPeer;
        // the flag tells them that the peer is finished.
        peer.isTerminated = true;
        removedPeers.push_back(it->second);
        it = m_Peers.erase(it);
        // erase already returned the next position, so the increment below must be skipped.
        continue;
      } else if (ts > peer.nextRouterInfoUpdateTime)
        peer.nextRouterInfoUpdateTime = ts + PEER_ROUTER_INFO_UPDATE_INTERVAL + Random() % PEER_ROUTER_INFO_UPDATE_INTERVAL_VARIANCE;
      ++it;
    }
    m_NumPeers = int(m_Peers.size());
  }
  removedSessions.clear();
  {
    // A test still running, or a family whose reachability is not known yet, is tested again.
    auto& ctx = Context();
    const uint8_t local = ctx.GetSupportedTransports();
    const bool v4 = ctx.GetTesting() ||
                    ((local & i2p::data::RouterInfo::eSSU2V4) && ctx.GetStatus() == i2p::eRouterStatusUnknown);
    const bool v6 = ctx.GetTestingV6() ||
                    ((local & i2p::data::RouterInfo::eSSU2V6) && ctx.GetStatusV6() == i2p::eRouterStatusUnknown);
    if (v4 || v6) PeerTest(v4, v6);
  }
  for (auto& s : updateRouterInfo) s->SendLocalRouterInfo(true);
  if (m_IsRunning) SchedulePeerCleanup(PEER_CLEANUP_INTERVAL + int(Random() % PEER_CLEANUP_INTERVAL_VARIANCE));
  for (auto& p : removedPeers) p->Done();
}

// ---------------------------------------------------------------------------------------
// Traffic

void Transports::InitBandwidth() { m_Bandwidth.Init(i2p::util::NowMilliseconds()); }

// Passes the running totals, not the bytes of the last second.
void Transports::UpdateBandwidth() {
  m_Bandwidth.AddSample(i2p::util::NowMilliseconds(), m_TotalReceivedBytes, m_TotalSentBytes,
                        m_TotalTransitTransmittedBytes);
}

// The limit and the share are read on each call, so a changed setting takes effect at once.
int Transports::GetCongestionLevel(bool longTerm) const {
  return m_Bandwidth.GetCongestionLevel(longTerm, m_Env.bandwidthLimit(), m_Env.shareRatio());
}

// ---------------------------------------------------------------------------------------
// Selection, trust, bans and subnets

bool Transports::IsInReservedRange(const boost::asio::ip::address& addr) const {
  return m_CheckReserved && i2p::util::IsInReservedRange(addr);
}

// Bans are stored, checked and cleaned up by the monotonic clock, so setting the system time
// neither prolongs nor shortens them. The three methods must go on using the same clock.
bool Transports::IsBanned(const boost::asio::ip::address& addr) {
  return m_BannedIPs.IsBanned(addr, i2p::util::MonotonicSeconds());
}

bool Transports::AddBan(const boost::asio::ip::address& addr) {
  // The random part keeps addresses banned together from being released together.
  const uint64_t expiry = i2p::util::MonotonicSeconds() + TRANSPORTS_BAN_DURATION + Random() % TRANSPORTS_BAN_DURATION_SPREAD;
  return m_BannedIPs.Add(addr, expiry);
}

void Transports::CleanupBans() { m_BannedIPs.Cleanup(i2p::util::MonotonicSeconds()); }

int Transports::GetSubnetPeerCount(const boost::asio::ip::address& addr) const {
  const auto key = GetSubnetKey(addr);
  return key.is_unspecified() ? 0 : m_SubnetPeerCounts.Get(key);
}

// One full subnet among the record's addresses is enough to refuse it. Subnets are counted only
// while m_CheckReserved is on, so with it off the answer is false.
bool Transports::HasTooManyPeersInSubnet(std::shared_ptr<const i2p::data::RouterInfo> r) const {
  if (!r || !m_CheckReserved) return false;
  auto addresses = r->GetAddresses();
  if (!addresses) return false;
  for (const auto& a : *addresses) {
    if (!a || a->host.is_unspecified()) continue;
    const auto key = GetSubnetKey(a->host);
    if (!key.is_unspecified() && m_SubnetPeerCounts.IsFull(key)) return true;
  }
  return false;
}

// Picks a connected peer as a tunnel's first hop. The peers are copied under the lock and tested
// outside it, starting at a random place. The result is null if no peer qualifies or if its record
// is no longer found.
std::shared_ptr<const i2p::data::RouterInfo> Transports::GetRandomPeer(bool isHighBandwidth,
                                                                       i2p::data::RouterHashClassifier* classifier) {
  // Through a proxy or in Stan mode the classifier is ignored.
  if (classifier && m_Env.isProxyOrStan()) classifier = nullptr;
  // Everything the test needs is copied under the mutex: the session list and the record
  // pointer change on the "Transports" thread.
  struct Candidate {
    IdentHash ident;
    std::shared_ptr<Peer> peer;
    std::shared_ptr<TransportSession> session;
    bool hasRouter;
  };
  std::vector<Candidate> candidates;
  {
    std::lock_guard<std::mutex> l(m_PeersMutex);
    if (m_Peers.empty()) return nullptr;
    candidates.reserve(m_Peers.size());
    for (const auto& [ident, peer] : m_Peers)
      candidates.push_back(
          {ident, peer, peer->sessions.empty() ? nullptr : peer->sessions.front(), peer->router != nullptr});
  }
  const uint64_t ts = i2p::util::NowSeconds();
  const uint16_t r0 = m_Env.cryptoRandom16(), r1 = m_Env.cryptoRandom16(), r2 = m_Env.cryptoRandom16();
  const size_t n = candidates.size();
  const bool checkSubnets = m_CheckReserved;
  auto acceptable = [&](const Candidate& c) {
    const Peer& p = *c.peer;
    // Keeps one peer from being chosen in quick succession. If the interval were 1, a peer picked
    // at second 100 would be refused at 101 and accepted again at 102.
    if (p.isTerminated || p.lastSelectionTime + PEER_SELECTION_MIN_INTERVAL >= ts) return false;
    if (classifier && classifier->Classify(c.ident) != 0) return false;
    if (c.hasRouter || !c.session) return false;
    const bool highBandwidth = p.isHighBandwidth;
    if (!p.isEligible || (isHighBandwidth && !highBandwidth)) return false;
    // A peer whose queue is long or whose link is slow or used up would delay the tunnel, so it is
    // passed over.
    if (c.session->GetSendQueueSize() > PEER_SELECTION_MAX_SEND_QUEUE_SIZE || c.session->IsSlow() ||
        c.session->IsBandwidthExceeded(highBandwidth))
      return false;
    if (checkSubnets) {
      const auto key = GetSubnetKey(c.session->GetRemoteEndpoint());
      if (!key.is_unspecified() && m_SubnetPeerCounts.IsFull(key)) return false;
    }
    return true;
  };
  const size_t i0 = r0 % n;
  const Candidate* found = nullptr;
  if (acceptable(candidates[i0]))
    found = &candidates[i0];
  else {
    // Chooses a random start below i0, and the next line a random end above it; the guards avoid a
    // remainder by zero at either edge. With n = 10, i0 = 4, r1 = 7 and r2 = 8, a is (3 + 4) / 2 =
    // 3 and b is 4 + 3 / 2 = 5.
    const size_t a = i0 > 0 ? ((r1 % i0) + i0) / 2 : 0;
    const size_t b = i0 + 1 < n ? i0 + (r2 % (n - 1 - i0)) / 2 : i0;
    auto scan = [&](size_t from, size_t to) {
      for (size_t i = from; i < to && !found; i++)
        if (acceptable(candidates[i])) found = &candidates[i];
    };
    // The three ranges together cover the whole list: for a = 3 and b = 5 they are 3 to 4, 0 to 2
    // and 5 to 9. A suitable peer is therefore found if there is one, and each scan ends at once
    // when an earlier one succeeded.
    scan(a, b);
    scan(0, a);
    scan(b, n);
  }
  if (!found) return nullptr;
  found->peer->lastSelectionTime = ts;
  return m_Env.findRouter(found->ident);
}

// Replaces the whole list; an empty one lifts the family restriction. Names are stored in lower
// case and turned into IDs at once, as far as they are known.
void Transports::RestrictRoutesToFamilies(const std::vector<std::string_view>& families) {
  std::lock_guard<std::mutex> l(m_FamilyMutex);
  m_TrustedFamilies.clear();
  for (auto f : families) {
    std::string name(f);
    // Goes through unsigned char because tolower is undefined for negative values, which a plain
    // char can have.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    m_TrustedFamilies.insert(name);
  }
  ResolveTrustedFamilies();
}

// The names are configured before the network database has loaded the family certificates,
// so Start looks them up again; names the store does not know are skipped.
void Transports::ResolveTrustedFamilies() {
  // Callers hold m_FamilyMutex. An ID of 0 stands for an unknown family and is never stored.
  m_TrustedFamilyIDs.clear();
  for (const auto& name : m_TrustedFamilies)
    if (const int id = m_Env.familyID(name)) m_TrustedFamilyIDs.push_back(id);
}

void Transports::RestrictRoutesToRouters(const std::vector<i2p::data::IdentHash>& routers) {
  std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
  m_TrustedRouters.clear();
  m_TrustedRouters.insert(routers.begin(), routers.end());
}

// Looks at the configured names, not at the resolved IDs. If no name could be resolved, routes
// stay restricted and no router qualifies by family, instead of the restriction vanishing
// unnoticed.
bool Transports::RoutesRestricted() const {
  {
    std::lock_guard<std::mutex> l(m_FamilyMutex);
    if (!m_TrustedFamilies.empty()) return true;
  }
  std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
  return !m_TrustedRouters.empty();
}

bool Transports::IsTrustedRouter(const i2p::data::IdentHash& ih) const {
  std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
  return m_TrustedRouters.count(ih) > 0;
}

// A router qualifies by its own hash or by its family. The family needs a local record, so an
// unknown router is refused.
bool Transports::IsRestrictedPeer(const i2p::data::IdentHash& ih) const {
  if (IsTrustedRouter(ih)) return true;
  std::lock_guard<std::mutex> l(m_FamilyMutex);
  if (m_TrustedFamilyIDs.empty()) return false;
  // The hook is called with m_FamilyMutex held, so it must not call back into methods that lock
  // it.
  auto r = m_Env.findRouter(ih);
  if (!r || !r->GetFamilyID()) return false;
  return std::find(m_TrustedFamilyIDs.begin(), m_TrustedFamilyIDs.end(), r->GetFamilyID()) != m_TrustedFamilyIDs.end();
}

// Families take precedence: once one is resolved, its answer is returned even if it is null, and
// the list of routers is used only when no family ID exists.
std::shared_ptr<const i2p::data::RouterInfo> Transports::GetRestrictedPeer() {
  {
    std::lock_guard<std::mutex> l(m_FamilyMutex);
    int id = 0;
    if (m_TrustedFamilyIDs.size() > 1)
      id = m_TrustedFamilyIDs[Random() % m_TrustedFamilyIDs.size()];
    else if (m_TrustedFamilyIDs.size() == 1)
      id = m_TrustedFamilyIDs[0];
    if (id) return m_Env.randomRouterInFamily(id);
  }
  IdentHash ident;
  {
    std::lock_guard<std::mutex> l(m_TrustedRoutersMutex);
    if (m_TrustedRouters.empty()) return nullptr;
    auto it = m_TrustedRouters.begin();
    std::advance(it, Random() % m_TrustedRouters.size());
    ident = *it;
  }
  // Looked up after the lock is released; the result is null when the chosen router's record is
  // not known.
  return m_Env.findRouter(ident);
}

// From now on SendMessages hands messages to the sink instead of the network; an empty function
// restores normal delivery. Calls that have already copied the old sink still finish with it.
void Transports::SetMessageSink(MessageSink sink) {
  std::lock_guard<std::mutex> l(m_SinkMutex);
  m_MessageSink = std::move(sink);
}

void Transports::SetConnectedCheck(ConnectedCheck check) {
  std::lock_guard<std::mutex> l(m_SinkMutex);
  m_ConnectedCheck = std::move(check);
}

}  // namespace transport
}  // namespace i2p
