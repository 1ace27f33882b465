/*
 * Runs the client side of an I2P router: it keeps a registry of local destinations by identity
 * hash and starts, stops and reloads the services built over them, namely proxies, tunnels, SAM,
 * BOB, I2CP and torrents RPC. Start creates the shared destination first, since the address book
 * and services may ask for it; Stop ends services before destinations. Reload replaces the shared
 * destination and proxies, rereads the tunnels and drops what is no longer used. Shared maps and
 * pointers sit behind their own mutexes, and the code mostly copies or swaps them out under the
 * lock, then calls Start or Stop outside it.
 */
#include "ClientContext.h"

#include <vector>

#include "proxy/HTTPProxy.h"
#include "proxy/SOCKS.h"
#include "sam/SAMBridge.h"
#include "bob/BOB.h"
#include "i2cp/I2CP.h"
#include "tunnels/I2PService.h"
#include "tunnels/MatchedDestination.h"
#include "tunnels/ServerTunnel.h"
#include "tunnels/UDPTunnel.h"
#include "util/Config.h"
#include "util/FS.h"
#include "torrent/TorrentsRPCServer.h"
#include "util/Log.h"

namespace i2p {
namespace client {

// Being a namespace-scope object, it is constructed during static initialisation, normally before
// main has read any configuration. Options are therefore read from Start onwards and not in the
// constructor.
ClientServices context;

namespace {

std::string B32Address(const i2p::data::IdentHash& hash) { return hash.ToBase32() + ".b32.i2p"; }

// The options of a destination's group, in the main configuration under a prefix; what a
// group yields is what the option table declares under that prefix.
constexpr const char* kI2cpGroupOptions[] = {
    I2CP_PARAM_INBOUND_TUNNEL_LENGTH,
    I2CP_PARAM_INBOUND_TUNNELS_QUANTITY,
    I2CP_PARAM_INBOUND_TUNNELS_LENGTH_VARIANCE,
    I2CP_PARAM_OUTBOUND_TUNNEL_LENGTH,
    I2CP_PARAM_OUTBOUND_TUNNELS_QUANTITY,
    I2CP_PARAM_OUTBOUND_TUNNELS_LENGTH_VARIANCE,
    I2CP_PARAM_MIN_TUNNEL_LATENCY,
    I2CP_PARAM_MAX_TUNNEL_LATENCY,
    I2CP_PARAM_LEASESET_TYPE,
    I2CP_PARAM_LEASESET_ENCRYPTION_TYPE,
    I2CP_PARAM_LEASESET_PRIV_KEY,
    I2CP_PARAM_STREAMING_PROFILE,
    I2CP_PARAM_STREAMING_MAX_WINDOW_SIZE,
    I2CP_PARAM_STREAMING_MAX_RESENDS,
};

}  // namespace

// The address book gets callbacks instead of pointers, so each call sees the registry and the
// shared destination as they are at that moment. After Reload has replaced the shared destination,
// the next call yields the new one. Both lambdas capture this, so they must not be called once
// this object is gone.
ClientServices::ClientServices()
    : m_AddressBook([this]() { return GetSharedLocalDestination(); },
                    [this](const i2p::data::IdentHash& ident) { return FindLocalDestination(ident); }) {}

// Defaulted here and not inline, because the headers included above complete the service types
// whose pointers the members hold. It makes no call to Stop, so an orderly shutdown has to call
// that first.
ClientServices::~ClientServices() = default;

// ---------------------------------------------------------------------------------------
// The registry of local destinations

void ClientServices::AddLocalDestination(std::shared_ptr<ClientDestination> destination) {
  if (!destination) return;
  bool inserted;
  {
    std::lock_guard<std::mutex> l(m_DestinationsMutex);
    // emplace leaves an entry already stored under this hash in place. Only a destination that
    // really went in is started below.
    inserted = m_Destinations.emplace(destination->GetIdentHash(), destination).second;
  }
  // Started after the lock is released, so that whatever the start runs can look destinations up
  // without blocking on this mutex.
  if (inserted) destination->Start();
}

// Makes a destination with fresh random keys, so each call yields a new address. No lookup for an
// existing one is made, unlike in the overloads that are given keys.
std::shared_ptr<ClientDestination> ClientServices::CreateNewLocalDestination(bool isPublic, uint16_t sigType,
                                                                             uint16_t cryptoType,
                                                                             const i2p::util::Mapping* params) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(sigType, cryptoType, true);
  auto destination = std::make_shared<RunnableClientDestination>(keys, isPublic, params);
  AddLocalDestination(destination);
  return destination;
}

// As above, but the destination is given the caller's io_context, where the overload without one
// builds a RunnableClientDestination.
std::shared_ptr<ClientDestination> ClientServices::CreateNewLocalDestination(boost::asio::io_context& service,
                                                                             bool isPublic, uint16_t sigType,
                                                                             uint16_t cryptoType,
                                                                             const i2p::util::Mapping* params) {
  auto keys = i2p::data::PrivateKeys::CreateRandomKeys(sigType, cryptoType, true);
  auto destination = std::make_shared<ClientDestination>(service, keys, isPublic, params);
  AddLocalDestination(destination);
  return destination;
}

namespace {

// The registered destination of these keys, refreshed and started again, or null.
std::shared_ptr<ClientDestination> Existing(std::shared_ptr<ClientDestination> existing,
                                            const i2p::data::PrivateKeys& keys) {
  // Null passes straight through, which lets the callers test the result in an if and go on to
  // create a destination.
  if (!existing) return nullptr;
  LogPrint(eLogWarning, "Clients: Local destination ", B32Address(keys.GetPublic()->GetIdentHash()), " exists");
  // Keys with an offline signature may carry a newer signature for the same identity, so the
  // running destination is given them before it is started again.
  if (keys.IsOfflineSignature()) existing->RefreshOfflineSignature(keys);
  existing->Start();
  return existing;
}

}  // namespace

std::shared_ptr<ClientDestination> ClientServices::CreateNewLocalDestination(const i2p::data::PrivateKeys& keys,
                                                                             bool isPublic,
                                                                             const i2p::util::Mapping* params) {
  // One identity keeps one registered destination: a second request with the same keys gets the
  // first object back. In that case isPublic and params have no effect, as the existing
  // destination keeps the settings it was created with.
  if (auto existing = Existing(FindLocalDestination(keys.GetPublic()->GetIdentHash()), keys)) return existing;
  auto destination = std::make_shared<RunnableClientDestination>(keys, isPublic, params);
  AddLocalDestination(destination);
  return destination;
}

std::shared_ptr<ClientDestination> ClientServices::CreateNewLocalDestination(boost::asio::io_context& service,
                                                                             const i2p::data::PrivateKeys& keys,
                                                                             bool isPublic,
                                                                             const i2p::util::Mapping* params) {
  if (auto existing = Existing(FindLocalDestination(keys.GetPublic()->GetIdentHash()), keys)) return existing;
  auto destination = std::make_shared<ClientDestination>(service, keys, isPublic, params);
  AddLocalDestination(destination);
  return destination;
}

std::shared_ptr<ClientDestination> ClientServices::CreateNewMatchedTunnelDestination(
    const i2p::data::PrivateKeys& keys, const std::string& remoteName, const i2p::util::Mapping* params) {
  auto destination = std::make_shared<MatchedTunnelDestination>(keys, remoteName, params);
  AddLocalDestination(destination);
  return destination;
}

void ClientServices::DeleteLocalDestination(std::shared_ptr<ClientDestination> destination) {
  if (!destination) return;
  bool removed;
  {
    std::lock_guard<std::mutex> l(m_DestinationsMutex);
    auto it = m_Destinations.find(destination->GetIdentHash());
    // The pointer is compared as well as the hash, so a different object registered under the same
    // identity is neither erased nor stopped.
    removed = it != m_Destinations.end() && it->second == destination;
    if (removed) m_Destinations.erase(it);
  }
  // Stopped outside the lock, because stopping can run pending work that calls
  // FindLocalDestination, which takes the same mutex and would deadlock.
  if (removed) destination->Stop();
}

// Returns null for an unknown hash. The returned pointer shares ownership, so the object stays
// valid even if it is removed from the registry right afterwards, though it may by then be
// stopped.
std::shared_ptr<ClientDestination> ClientServices::FindLocalDestination(const i2p::data::IdentHash& destination) const {
  std::lock_guard<std::mutex> l(m_DestinationsMutex);
  auto it = m_Destinations.find(destination);
  return it != m_Destinations.end() ? it->second : nullptr;
}

// Moves a destination to a new key without stopping it. Both steps happen under one lock, so a
// concurrent lookup can't fall into a gap where neither hash is known. The new hash has to match
// what the destination's GetIdentHash returns from then on, since DeleteLocalDestination searches
// by that.
bool ClientServices::RekeyLocalDestination(const i2p::data::IdentHash& oldHash, const i2p::data::IdentHash& newHash) {
  std::lock_guard<std::mutex> l(m_DestinationsMutex);
  auto node = m_Destinations.extract(oldHash);
  if (node.empty() || !node.mapped()) return false;
  auto destination = std::move(node.mapped());
  m_Destinations[newHash] = std::move(destination);
  return true;
}

// Returns a copy of the map, so callers can iterate without the lock. Later additions and removals
// don't show in it.
ClientServices::Destinations ClientServices::GetLocalDestinations() const {
  std::lock_guard<std::mutex> l(m_DestinationsMutex);
  return m_Destinations;
}

// Null until CreateSharedDestination has run and again after Stop. Reload swaps the pointer, so a
// caller that keeps the result may be holding the previous shared destination.
std::shared_ptr<ClientDestination> ClientServices::GetSharedLocalDestination() const {
  std::lock_guard<std::mutex> l(m_SharedLocalDestinationMutex);
  return m_SharedLocalDestination;
}

// Each option is looked up under prefix plus name but stored under the bare name. With the prefix
// "shareddest.", an option named x is read from "shareddest.x" and inserted as x, so one table
// serves the shared destination and both proxies.
void ClientServices::ReadI2cpOptionsFromConfig(const std::string& prefix, i2p::util::Mapping& params) const {
  for (const char* name : kI2cpGroupOptions) {
    std::string value;
    if (!i2p::config::QueryOption((prefix + name).c_str(), value)) continue;
    // An empty private key counts as not set and is left out of the mapping; the other options are
    // passed on even when empty. The string_view makes this a comparison of text and not of
    // pointers.
    if (value.empty() && std::string_view(name) == I2CP_PARAM_LEASESET_PRIV_KEY) continue;
    params.Insert(name, value);
  }
}

// Each run creates random keys, so the shared destination has a new address after every Reload. It
// is also put in the registry, which means Stop reaches it through the common loop.
void ClientServices::CreateSharedDestination() {
  i2p::util::Mapping params;
  ReadI2cpOptionsFromConfig("shareddest.", params);
  params.Insert(I2CP_PARAM_OUTBOUND_NICKNAME, "SharedDest");
  auto destination = CreateNewLocalDestination(false, DEFAULT_SIGNATURE_TYPE, DEFAULT_CRYPTO_TYPE, &params);
  // This use belongs to the context itself. It keeps the count at one or more, so the cleanup in
  // Reload doesn't take the shared destination for an unused one. Reload and Stop give it back
  // with DecUseCount.
  destination->IncUseCount();
  std::lock_guard<std::mutex> l(m_SharedLocalDestinationMutex);
  m_SharedLocalDestination = std::move(destination);
}

// ---------------------------------------------------------------------------------------
// Keys

bool ClientServices::LoadPrivateKeys(i2p::data::PrivateKeys& keys, std::string_view filename, uint16_t sigType,
                                     uint16_t cryptoType) {
  // A name beginning with the transient prefix is not a file: keys are generated and kept in
  // memory only, so the address changes whenever this runs again. A name shorter than the prefix
  // can't match, since substr just returns what there is.
  if (filename.substr(0, TRANSIENT_KEYS_PREFIX.size()) == TRANSIENT_KEYS_PREFIX) {
    keys = i2p::data::PrivateKeys::CreateRandomKeys(sigType, cryptoType, true);
    LogPrint(eLogInfo, "Clients: New transient keys address ", B32Address(keys.GetPublic()->GetIdentHash()),
             " created");
    return true;
  }
  const std::string path = i2p::fs::JoinDataDir(filename);
  std::vector<uint8_t> buf;
  std::string error;
  switch (i2p::fs::ReadWholeFile(path, buf, &error)) {
    case i2p::fs::ReadResult::eOk:
      // An empty or unparsable file ends in failure, not in new keys. The file stays as it is,
      // because overwriting it would lose the address it may still hold.
      if (!buf.empty() && keys.FromBuffer(buf.data(), buf.size())) {
        LogPrint(eLogInfo, "Clients: Local address ", B32Address(keys.GetPublic()->GetIdentHash()), " loaded");
        return true;
      }
      LogPrint(eLogCritical, "Clients: Failed to load keyfile ", filename);
      return false;
    case i2p::fs::ReadResult::eError:
      // something is there: it is never replaced by new keys
      LogPrint(eLogCritical, "Clients: Can't read keyfile ", path, ": ", error);
      return false;
    // Only a file that doesn't exist leads on to the creation of keys below.
    case i2p::fs::ReadResult::eMissing:
      break;
  }
  LogPrint(eLogInfo, "Clients: Can't open file ", path, " Creating new one with signature type ", sigType,
           " crypto type ", cryptoType);
  auto fresh = i2p::data::PrivateKeys::CreateRandomKeys(sigType, cryptoType, true);
  std::vector<uint8_t> out(fresh.GetFullLen());
  // The buffer is allocated at the full length and then cut to the number of bytes ToBuffer
  // reports. A result of 0 leaves it empty, which the next check treats as a failed write.
  out.resize(fresh.ToBuffer(out.data(), out.size()));
  if (out.empty() || !i2p::fs::WriteFileAtomic(path, out.data(), out.size(), i2p::fs::kPrivateFileMode, &error)) {
    // keys that are not on disk would give the service a new address at its next start
    LogPrint(eLogError, "Clients: Can't write new private keys file ", path, ": ", error);
    return false;
  }
  // Assigned only once the file has been written, so after a failed write the caller's object
  // doesn't hold keys that exist nowhere on disk.
  keys = fresh;
  LogPrint(eLogInfo, "Clients: New private keys file ", path, " for ", B32Address(keys.GetPublic()->GetIdentHash()),
           " created");
  return true;
}

// ---------------------------------------------------------------------------------------
// Start, stop, reload

namespace {

}  // namespace

// Null while the proxy is disabled, failed to start or has been stopped. StartSocksProxy uses this
// to find a destination it can share.
std::shared_ptr<i2p::proxy::HTTPProxy> ClientServices::GetHttpProxy() const {
  std::lock_guard<std::mutex> l(m_ProxiesMutex);
  return m_HttpProxy;
}

void ClientServices::StartSAMBridge() {
  bool enabled = false;
  i2p::config::QueryOption("sam.enabled", enabled);
  if (!enabled) return;
  std::string address;
  uint16_t port = 0, portUDP = 0;
  bool singleThread = true;
  i2p::config::QueryOption("sam.address", address);
  i2p::config::QueryOption("sam.port", port);
  i2p::config::QueryOption("sam.portudp", portUDP);
  i2p::config::QueryOption("sam.singlethread", singleThread);
  LogPrint(eLogInfo, "Clients: Starting SAM bridge at ", address, ":[", port, "|", portUDP, "]");
  try {
    auto bridge = std::make_shared<SAMBridge>(address, port, portUDP, singleThread);
    bridge->Start();
    // The bridge is published only after Start has returned. If the constructor or Start throws,
    // the member is not touched and the half-built bridge is released with the local pointer.
    std::lock_guard<std::mutex> l(m_SAMBridgeMutex);
    m_SAMBridge = std::move(bridge);
  } catch (std::exception& e) {
    LogPrint(eLogCritical, "Clients: Exception in SAM bridge: ", e.what());
    ReportFatal("Unable to start SAM bridge at " + address + ":[" + std::to_string(port) + "|" +
                std::to_string(portUDP) + "]: " + e.what());
  }
}

void ClientServices::StopSAMBridge() {
  std::shared_ptr<SAMBridge> bridge;
  {
    std::lock_guard<std::mutex> l(m_SAMBridgeMutex);
    // Swapping takes the pointer out in one step, so a second call finds null and returns. The
    // lock is not held during Stop, so GetSAMBridge never waits for the shutdown.
    bridge.swap(m_SAMBridge);
  }
  if (!bridge) return;
  LogPrint(eLogInfo, "Clients: Stopping SAM bridge");
  bridge->Stop();
}

std::shared_ptr<SAMBridge> ClientServices::GetSAMBridge() const {
  std::lock_guard<std::mutex> l(m_SAMBridgeMutex);
  return m_SAMBridge;
}


std::shared_ptr<i2p::proxy::SOCKSServer> ClientServices::GetSocksProxy() const {
  std::lock_guard<std::mutex> l(m_ProxiesMutex);
  return m_SocksProxy;
}

// Chooses the destination of a proxy from its keys setting: the shared keyword gives the shared
// destination, an empty value gives null, and anything else is loaded or created as a key file.
// Null also means that loading failed; the callers don't tell the two apart and pass it on to the
// proxy.
std::shared_ptr<ClientDestination> ClientServices::ProxyDestination(const std::string& prefix, const std::string& keys,
                                                                    const char* nickname, const char* failure) {
  if (keys == SHARED_DESTINATION_KEYS) return GetSharedLocalDestination();
  if (keys.empty()) return nullptr;
  uint16_t sigType = i2p::config::GetOption<uint16_t>((prefix + "signaturetype").c_str());
  // The limit itself is already out of range. A type at or above it is replaced by the default
  // without a message, and this matters only when LoadPrivateKeys has to generate keys, as loaded
  // ones bring their own type.
  if (sigType >= MAX_PROXY_SIGNATURE_TYPE) sigType = DEFAULT_SIGNATURE_TYPE;
  i2p::data::PrivateKeys k;
  if (!LoadPrivateKeys(k, keys, sigType, DEFAULT_CRYPTO_TYPE)) {
    LogPrint(eLogCritical, failure);
    return nullptr;
  }
  i2p::util::Mapping params;
  ReadI2cpOptionsFromConfig(prefix, params);
  params.Insert(I2CP_PARAM_OUTBOUND_NICKNAME, nickname);
  // If these keys are already registered, the existing destination comes back and the params
  // gathered here are not applied to it.
  return CreateNewLocalDestination(k, false, &params);
}

void ClientServices::StartHttpProxy() {
  if (!i2p::config::GetOption<bool>("httpproxy.enabled")) return;
  const auto keys = i2p::config::GetOption<std::string>("httpproxy.keys");
  const auto address = i2p::config::GetOption<std::string>("httpproxy.address");
  const auto port = i2p::config::GetOption<uint16_t>("httpproxy.port");
  const auto outproxy = i2p::config::GetOption<std::string>("httpproxy.outproxy");
  bool addressHelper = i2p::config::GetOption<bool>("httpproxy.addresshelper");
  // Address helpers need both settings: with the address book disabled, the flag is false whatever
  // the proxy's own option says.
  if (addressHelper) addressHelper = i2p::config::GetOption<bool>("addressbook.enabled");
  const bool sendUserAgent = i2p::config::GetOption<bool>("httpproxy.senduseragent");
  LogPrint(eLogInfo, "Clients: Starting HTTP Proxy at ", address, ":", port);
  try {
    auto destination = ProxyDestination("httpproxy.", keys, "HTTPProxy", "Clients: Failed to load HTTP Proxy key");
    auto proxy = std::make_shared<i2p::proxy::HTTPProxy>("HTTP Proxy", address, port, outproxy, addressHelper,
                                                          sendUserAgent, destination);
    // An idle time of 0 turns the whole block off, so newDestOnResume is read only when idle
    // closing is in use.
    if (const auto idle = i2p::config::GetOption<uint64_t>("httpproxy.i2cp.closeIdleTime")) {
      proxy->SetIdleCloseTime(idle);
      proxy->SetNewDestOnResume(i2p::config::GetOption<bool>("httpproxy.i2cp.newDestOnResume"));
    }
    proxy->Start();
    std::lock_guard<std::mutex> l(m_ProxiesMutex);
    // Set after a successful Start, so the SOCKS proxy, which is started next, sees either a
    // started HTTP proxy or null.
    m_HttpProxy = std::move(proxy);
  } catch (const std::exception& e) {
    LogPrint(eLogCritical, "Clients: Exception in HTTP Proxy: ", e.what());
    ReportFatal("Unable to start HTTP Proxy at " + address + ":" + std::to_string(port) + ": " + e.what());
  }
}

// Has to run after StartHttpProxy, because it may take over that proxy's destination.
void ClientServices::StartSocksProxy() {
  if (!i2p::config::GetOption<bool>("socksproxy.enabled")) return;
  const auto httpKeys = i2p::config::GetOption<std::string>("httpproxy.keys");
  const auto keys = i2p::config::GetOption<std::string>("socksproxy.keys");
  const auto address = i2p::config::GetOption<std::string>("socksproxy.address");
  const auto port = i2p::config::GetOption<uint16_t>("socksproxy.port");
  const bool outEnabled = i2p::config::GetOption<bool>("socksproxy.outproxy.enabled");
  const auto outAddress = i2p::config::GetOption<std::string>("socksproxy.outproxy");
  const auto outPort = i2p::config::GetOption<uint16_t>("socksproxy.outproxyport");
  const auto user = i2p::config::GetOption<std::string>("socksproxy.user");
  const auto password = i2p::config::GetOption<std::string>("socksproxy.password");
  LogPrint(eLogInfo, "Clients: Starting SOCKS Proxy at ", address, ":", port);
  try {
    std::shared_ptr<ClientDestination> destination;
    auto http = GetHttpProxy();
    // Equal keys settings put both proxies on one destination. If both name "proxy.dat", SOCKS
    // takes the HTTP proxy's destination; if the HTTP proxy isn't there, it loads the file itself.
    // For transient keys this is the only way to share, since loading them twice gives two
    // addresses. The shared keyword is excluded because ProxyDestination resolves it anyway.
    if (keys != SHARED_DESTINATION_KEYS && keys == httpKeys && http)
      destination = http->GetLocalDestination();
    else
      destination = ProxyDestination("socksproxy.", keys, "SOCKSProxy", "Clients: Failed to load SOCKS Proxy key");
    auto proxy = std::make_shared<i2p::proxy::SOCKSServer>("SOCKS", address, port, outEnabled, outAddress, outPort,
                                                           destination);
    // One non-empty field is enough to set credentials; only when both are empty is the proxy left
    // without them.
    if (!user.empty() || !password.empty()) proxy->SetCredentials(i2p::proxy::SOCKSCredentials{user, password});
    if (const auto idle = i2p::config::GetOption<uint64_t>("socksproxy.i2cp.closeIdleTime")) {
      proxy->SetIdleCloseTime(idle);
      proxy->SetNewDestOnResume(i2p::config::GetOption<bool>("socksproxy.i2cp.newDestOnResume"));
    }
    proxy->Start();
    std::lock_guard<std::mutex> l(m_ProxiesMutex);
    m_SocksProxy = std::move(proxy);
  } catch (const std::exception& e) {
    LogPrint(eLogCritical, "Clients: Exception in SOCKS Proxy: ", e.what());
    ReportFatal("Unable to start SOCKS Proxy at " + address + ":" + std::to_string(port) + ": " + e.what());
  }
}

void ClientServices::StopProxies() {
  std::shared_ptr<i2p::proxy::HTTPProxy> http;
  std::shared_ptr<i2p::proxy::SOCKSServer> socks;
  {
    // Both pointers leave under one lock, so no reader sees one proxy taken out and the other
    // still in place.
    std::lock_guard<std::mutex> l(m_ProxiesMutex);
    http.swap(m_HttpProxy);
    socks.swap(m_SocksProxy);
  }
  if (http) {
    LogPrint(eLogInfo, "Clients: Stopping HTTP Proxy");
    http->Stop();
  }
  if (socks) {
    LogPrint(eLogInfo, "Clients: Stopping SOCKS Proxy");
    socks->Stop();
  }
}

// Registers a tunnel but doesn't start it. The first tunnel on an endpoint stays: a second one for
// the same endpoint, or a null tunnel, gives false, and the caller has to deal with the one that
// was refused.
bool ClientServices::AddClientTunnel(const boost::asio::ip::tcp::endpoint& endpoint,
                                     std::shared_ptr<I2PService> tunnel) {
  if (!tunnel) return false;
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  return m_ClientTunnels.emplace(endpoint, std::move(tunnel)).second;
}

// Follows the same rule as client tunnels, with one tunnel per key and false for a duplicate or
// null.
bool ClientServices::AddServerTunnel(const ServerTunnelKey& key, std::shared_ptr<I2PService> tunnel) {
  if (!tunnel) return false;
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  return m_ServerTunnels.emplace(key, std::move(tunnel)).second;
}

// This and the next three getters return copies, so callers can walk the maps without a lock and
// call into tunnels that take their time. The tunnels themselves are shared, and one in the copy
// may be stopped meanwhile.
ClientServices::ClientTunnels ClientServices::GetClientTunnels() const {
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  return m_ClientTunnels;
}

ClientServices::ServerTunnels ClientServices::GetServerTunnels() const {
  std::lock_guard<std::mutex> l(m_TunnelsMutex);
  return m_ServerTunnels;
}

ClientServices::UDPClientTunnels ClientServices::GetUDPClientTunnels() const {
  std::lock_guard<std::mutex> l(m_UDPTunnelsMutex);
  return m_UDPClientTunnels;
}

ClientServices::UDPServerTunnels ClientServices::GetUDPServerTunnels() const {
  std::lock_guard<std::mutex> l(m_UDPTunnelsMutex);
  return m_UDPServerTunnels;
}

void ClientServices::StopTunnels() {
  // Taken out under the lock and stopped outside it: a reader holds its copy meanwhile.
  ClientTunnels clients;
  ServerTunnels servers;
  {
    std::lock_guard<std::mutex> l(m_TunnelsMutex);
    clients.swap(m_ClientTunnels);
    servers.swap(m_ServerTunnels);
  }
  for (auto& [endpoint, tunnel] : clients) {
    LogPrint(eLogInfo, "Clients: Stopping I2P client tunnel on port ", endpoint.address().to_string(), ":",
             endpoint.port());
    tunnel->Stop();
  }
  for (auto& [key, tunnel] : servers) {
    LogPrint(eLogInfo, "Clients: Stopping I2P server tunnel");
    tunnel->Stop();
  }
}

void ClientServices::StopUDPTunnels() {
  LogPrint(eLogInfo, "Clients: Stopping UDP Tunnels");
  UDPClientTunnels clients;
  UDPServerTunnels servers;
  {
    std::lock_guard<std::mutex> l(m_UDPTunnelsMutex);
    servers.swap(m_UDPServerTunnels);
    clients.swap(m_UDPClientTunnels);
  }
  // stopped, not only released: their receivers and sockets live on their destinations' loops
  for (auto& [key, tunnel] : servers) tunnel->Stop();
  for (auto& [endpoint, tunnel] : clients) tunnel->Stop();
}

// One half of a mark and sweep around LoadTunnelsConfig. With remove false it clears the updated
// flag on every tunnel and erases none; with remove true it erases the tunnels whose flag is still
// clear. If A and B exist and the reading marks only A, the second pass keeps A, clears its flag
// again, and erases and stops B.
void ClientServices::SweepTunnels(bool remove) {
  // Picked under the locks and stopped outside them.
  std::vector<std::shared_ptr<I2PService>> services;
  std::vector<std::shared_ptr<I2PUDPClientTunnel>> udpClients;
  std::vector<std::shared_ptr<I2PUDPServerTunnel>> udpServers;
  // Generic, so that one body serves four maps with different key and tunnel types.
  auto sweep = [remove](auto& map, auto& stopped) {
    for (auto it = map.begin(); it != map.end();) {
      if (!remove || it->second->IsUpdated()) {
        it->second->SetUpdated(false);
        ++it;
      } else {
        // The pointer is saved before the erase, which would otherwise drop what may be the last
        // reference before the tunnel could be stopped. erase then returns the next valid
        // iterator, so the loop doesn't increment in this branch.
        stopped.push_back(it->second);
        it = map.erase(it);
      }
    }
  };
  {
    std::lock_guard<std::mutex> l(m_TunnelsMutex);
    sweep(m_ClientTunnels, services);
    sweep(m_ServerTunnels, services);
  }
  {
    std::lock_guard<std::mutex> l(m_UDPTunnelsMutex);
    sweep(m_UDPClientTunnels, udpClients);
    sweep(m_UDPServerTunnels, udpServers);
  }
  for (auto& t : services) {
    LogPrint(eLogInfo, "Clients: Stopping tunnel ", t->GetName(), ": no longer configured");
    t->Stop();
  }
  for (auto& t : udpClients) {
    LogPrint(eLogInfo, "Clients: Stopping UDP client tunnel ", t->GetName(), ": no longer configured");
    t->Stop();
  }
  for (auto& t : udpServers) {
    LogPrint(eLogInfo, "Clients: Stopping UDP server tunnel ", t->GetName(), ": no longer configured");
    t->Stop();
  }
}

void ClientServices::Start() {
  // A shared destination that already exists is kept; only Reload replaces one that is in use.
  if (!GetSharedLocalDestination()) CreateSharedDestination();
  m_AddressBook.Start();
  StartHttpProxy();
  StartSocksProxy();
  LoadTunnelsConfig();
  // The RPC servers start after the tunnels configuration is read, so that sections which ask for
  // one have been registered by then.
  for (auto& server : GetTorrentsRPCServers()) server->Start();
  StartSAMBridge();
  StartBOB();
  StartI2CP();
  m_AddressBook.StartResolvers();
  // Set last, so the flag turns true only after every service has had its start attempt, including
  // those that failed and were logged.
  m_IsRunning = true;
}

void ClientServices::StartI2CP() {
  bool enabled = false;
  i2p::config::QueryOption("i2cp.enabled", enabled);
  if (!enabled) return;
  std::string address = "127.0.0.1";
  uint16_t port = 7654;
  bool singleThread = true;
  i2p::config::QueryOption("i2cp.address", address);
  i2p::config::QueryOption("i2cp.port", port);
  i2p::config::QueryOption("i2cp.singlethread", singleThread);
  LogPrint(eLogInfo, "Clients: Starting I2CP at ", address, ":", port);
  try {
    // This member is set and cleared without a lock, unlike the bridges, so StartI2CP and Stop
    // must not run at the same time.
    m_I2CPServer = std::make_unique<I2CPServer>(address, port, singleThread);
    m_I2CPServer->Start();
  } catch (std::exception& e) {
    LogPrint(eLogCritical, "Clients: Exception in I2CP: ", e.what());
  }
}

void ClientServices::StartBOB() {
  bool enabled = false;
  i2p::config::QueryOption("bob.enabled", enabled);
  if (!enabled) return;
  std::string address = "127.0.0.1";
  uint16_t port = 2827;
  i2p::config::QueryOption("bob.address", address);
  i2p::config::QueryOption("bob.port", port);
  LogPrint(eLogInfo, "Clients: Starting BOB command channel at ", address, ":", port);
  {
    // the channel has no authentication and hands out tunnels' keys to whoever connects
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(address, ec);
    if (!ec && !addr.is_loopback())
      LogPrint(eLogCritical, "Clients: BOB command channel listens on ", address,
               ", which is not loopback: anyone who reaches it controls its tunnels");
  }
  try {
    auto channel = std::make_shared<BOBCommandChannel>(address, port);
    channel->Start();
    // As with the SAM bridge, the channel is stored only once it has started, so the getter
    // returns a started channel or null.
    std::lock_guard<std::mutex> l(m_BOBMutex);
    m_BOBCommandChannel = std::move(channel);
  } catch (const std::exception& e) {
    LogPrint(eLogCritical, "Clients: Exception in BOB bridge: ", e.what());
    ReportFatal("Unable to start BOB bridge at " + address + ":" + std::to_string(port) + ": " + e.what());
  }
}

void ClientServices::StopBOB() {
  std::shared_ptr<BOBCommandChannel> channel;
  {
    std::lock_guard<std::mutex> l(m_BOBMutex);
    // Leaves null behind, so repeated calls do nothing further.
    channel.swap(m_BOBCommandChannel);
  }
  if (!channel) return;
  LogPrint(eLogInfo, "Clients: Stopping BOB command channel");
  channel->Stop();
}

std::shared_ptr<BOBCommandChannel> ClientServices::GetBOBCommandChannel() const {
  std::lock_guard<std::mutex> l(m_BOBMutex);
  return m_BOBCommandChannel;
}

// The order matters: everything that runs over destinations is stopped before the destinations
// are. The UDP tunnels in particular need their destinations' loops while they shut down.
void ClientServices::Stop() {
  // the RPC servers wait on the torrents engines' loops: they stop first
  for (auto& server : GetTorrentsRPCServers()) server->Stop();
  StopProxies();
  if (m_I2CPServer) {
    LogPrint(eLogInfo, "Clients: Stopping I2CP");
    m_I2CPServer->Stop();
    m_I2CPServer = nullptr;
  }
  StopTunnels();
  StopTorrentsTunnels();
  StopSAMBridge();
  StopBOB();
  LogPrint(eLogInfo, "Clients: Stopping AddressBook");
  m_AddressBook.Stop();
  StopUDPTunnels();
  LogPrint(eLogInfo, "Clients: Stopping Destinations");
  {
    // stopped outside the lock: a stop runs what the destination's loop still holds, and that
    // may look destinations up
    Destinations destinations;
    {
      std::lock_guard<std::mutex> l(m_DestinationsMutex);
      // The swap empties the registry at once, so lookups made while the destinations stop find
      // nothing, and the local map keeps the objects alive until the loop is done.
      destinations.swap(m_Destinations);
    }
    for (auto& [hash, destination] : destinations) destination->Stop();
    LogPrint(eLogInfo, "Clients: Stopping Destinations - Clear");
  }
  LogPrint(eLogInfo, "Clients: Stopping SharedLocalDestination");
  std::lock_guard<std::mutex> l(m_SharedLocalDestinationMutex);
  // The shared destination was already stopped with the registry above; here only the context's
  // use and reference are given up. The null left behind makes the next Start create a new one.
  if (m_SharedLocalDestination) m_SharedLocalDestination->DecUseCount();
  m_SharedLocalDestination = nullptr;
  m_IsRunning = false;
}

// Servers are keyed by port alone, so a second request for a port gets the existing server even if
// it names another address. The server is not started here; Start and Reload do that for the whole
// list. Returns null if construction fails.
std::shared_ptr<i2p::torrents::TorrentsRPCServer> ClientServices::CreateTorrentsRpcServer(std::string_view address,
                                                                                         uint16_t port) {
  std::shared_ptr<i2p::torrents::TorrentsRPCServer> server;
  {
    std::lock_guard<std::mutex> l(m_TorrentsRPCServersMutex);
    auto it = m_TorrentsRPCServers.find(port);
    if (it != m_TorrentsRPCServers.end()) return it->second;
  }
  try {
    server = std::make_shared<i2p::torrents::TorrentsRPCServer>(address, port);
  } catch (const std::exception& e) {
    LogPrint(eLogError, "Clients: Can't create torrents RPC server of port: ", port, " :", e.what());
    return nullptr;
  }
  std::lock_guard<std::mutex> l(m_TorrentsRPCServersMutex);
  // The lock was released during construction, so another thread may have added a server for this
  // port. emplace then keeps that one, and returning the stored entry gives both callers the same
  // server.
  return m_TorrentsRPCServers.emplace(port, server).first->second;
}

// Collects the pointers so that callers can start or stop the servers without holding the mutex.
std::vector<std::shared_ptr<i2p::torrents::TorrentsRPCServer>> ClientServices::GetTorrentsRPCServers() const {
  std::lock_guard<std::mutex> l(m_TorrentsRPCServersMutex);
  std::vector<std::shared_ptr<i2p::torrents::TorrentsRPCServer>> servers;
  for (const auto& [port, server] : m_TorrentsRPCServers) servers.push_back(server);
  return servers;
}

void ClientServices::RegisterTorrentsRpc(const Section& section,
                                         std::shared_ptr<i2p::torrents::TorrentsRpcEngine> engine) {
  auto port = section.get<uint16_t>("rpcport", 0);
  // A missing rpcport reads as 0, which means the section wants no RPC.
  if (!port) return;
  auto server = CreateTorrentsRpcServer(section.get<std::string>("rpcaddress", "127.0.0.1"), port);
  if (!server) return;
  // User and password are read only when rpcauth is on; otherwise empty strings are passed, even
  // if the section contains values.
  bool auth = section.get<bool>("rpcauth", false);
  std::string user = auth ? section.get<std::string>("rpcuser", "") : "";
  std::string pass = auth ? section.get<std::string>("rpcpass", "") : "";
  // Sections with the same port share a server, to which each adds its engine under its own
  // rpcpath.
  server->AddTunnel(section.get<std::string>("rpcpath", ""), std::move(engine), auth, user, pass);
}

// Applies a changed configuration while running. The SAM bridge, BOB and I2CP are not restarted
// here, so changes to their options wait for the next Stop and Start.
void ClientServices::Reload() {
  LogPrint(eLogInfo, "Clients: Reloading the tunnels configuration");
  // a new shared destination; services bound to the old one keep it until they go
  if (auto old = GetSharedLocalDestination()) old->DecUseCount();
  // Runs before the proxies and tunnels are set up again, so that those configured for the shared
  // destination pick up the new one.
  CreateSharedDestination();
  m_AddressBook.RestartTimers();
  // The proxies are rebuilt completely, not compared with their settings, so connections through
  // them end on every reload.
  StopProxies();
  StartHttpProxy();
  StartSocksProxy();
  // the reading installs the acceptors again for the server tunnels it keeps
  for (auto& [key, tunnel] : GetServerTunnels())
    if (auto server = std::dynamic_pointer_cast<I2PServerTunnel>(tunnel)) server->StopAccepting();
  // Clears the marks before the reading sets new ones; a mark left from earlier would keep a
  // tunnel that has gone from the configuration.
  SweepTunnels(false);
  LoadTunnelsConfig();
  // Has to come after the reading, and before the check of use counts below, so that removed
  // tunnels can give up their destinations first.
  SweepTunnels(true);
  // servers that a new torrents section asked for (the running ones stay as they are)
  for (auto& server : GetTorrentsRPCServers()) server->Start();
  // destinations that no service uses any more
  std::vector<std::shared_ptr<ClientDestination>> unused;
  {
    std::lock_guard<std::mutex> l(m_DestinationsMutex);
    for (auto it = m_Destinations.begin(); it != m_Destinations.end();) {
      // The old shared destination shows how this works: with one service still counted on it,
      // DecUseCount took it from 2 to 1 and it stays; with none, it went from 1 to 0 and is
      // removed here. The new one holds the context's own use and is kept.
      if (it->second->GetUseCount() < 1) {
        unused.push_back(it->second);
        it = m_Destinations.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& d : unused) {
    LogPrint(eLogInfo, "Clients: Stopping unused local destination ", B32Address(d->GetIdentHash()));
    d->Stop();
  }
}

}  // namespace client
}  // namespace i2p
