#ifndef ZORV_CLIENT_CONTEXT_H
#define ZORV_CLIENT_CONTEXT_H

// The client-services manager: the one owner of the local destinations made for client
// services (the registry, keyed by ident hash), the shared local destination, the address
// book and the services themselves. Start, Stop and Reload run on the caller's thread (the
// daemon's main thread, or the web console's for a reload) and never at the same time; the
// registry and the service maps are locked, and readers on other threads get copies.

#include <boost/asio.hpp>
#include <boost/property_tree/ptree.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "addressbook/AddressBook.h"
#include "data/Identity.h"
#include "destination/Destination.h"
#include "util/Mapping.h"

namespace i2p {
namespace torrents {
class TorrentsTunnel;
}
}  // namespace i2p

namespace i2p {
namespace proxy {
class HTTPProxy;
class SOCKSServer;
}  // namespace proxy
namespace torrents {
class TorrentsRPCServer;
class TorrentsRpcEngine;
}  // namespace torrents
namespace client {

class MatchedTunnelDestination;
class I2PService;
class I2PUDPClientTunnel;
class I2PUDPServerTunnel;
class SAMBridge;
class I2CPServer;
class BOBCommandChannel;

// Signature and crypto types of keys the manager makes when none are configured.
constexpr uint16_t DEFAULT_SIGNATURE_TYPE = 7;  // EdDSA-SHA512-Ed25519
constexpr uint16_t DEFAULT_CRYPTO_TYPE = 0;     // ElGamal
// A signature type from this one on is not offered for new proxy keys.
constexpr uint16_t MAX_PROXY_SIGNATURE_TYPE = 12;
// Key-file names that begin with this give fresh keys every time and are never written.
constexpr std::string_view TRANSIENT_KEYS_PREFIX = "transient";
// The keys value of a section that runs on the shared local destination.
constexpr std::string_view SHARED_DESTINATION_KEYS = "shareddest";
// The window of a UDP tunnel's reliability layer when a section gives none, and the bounds a
// given value is clamped to.
constexpr uint64_t UDP_TUNNEL_DEFAULT_MAX_WINDOW = 1000;  // packets
constexpr uint64_t UDP_TUNNEL_LOWEST_MAX_WINDOW = 500;
constexpr uint64_t UDP_TUNNEL_HIGHEST_MAX_WINDOW = 8192;

class ClientServices {
 public:
  using Destinations = std::map<i2p::data::IdentHash, std::shared_ptr<ClientDestination>>;
  // Client tunnels by their local endpoint; server tunnels by their destination and port.
  using ClientTunnels = std::map<boost::asio::ip::tcp::endpoint, std::shared_ptr<I2PService>>;
  // Not a std::pair: its synthesized ordering would compare ident hashes through their
  // conversion to pointers, that is by address.
  struct ServerTunnelKey {
    i2p::data::IdentHash ident;
    int port = 0;
    bool operator<(const ServerTunnelKey& other) const {
      return ident < other.ident || (ident == other.ident && port < other.port);
    }
  };
  using ServerTunnels = std::map<ServerTunnelKey, std::shared_ptr<I2PService>>;
  using UDPClientTunnels = std::map<boost::asio::ip::udp::endpoint, std::shared_ptr<I2PUDPClientTunnel>>;
  using UDPServerTunnels = std::map<ServerTunnelKey, std::shared_ptr<I2PUDPServerTunnel>>;
  // The torrents engines, by the ident hash of their destinations.
  using TorrentsTunnels = std::map<i2p::data::IdentHash, std::shared_ptr<i2p::torrents::TorrentsTunnel>>;
  // One section of a tunnels file.
  using Section = boost::property_tree::ptree;

  ClientServices();
  ~ClientServices();
  ClientServices(const ClientServices&) = delete;
  ClientServices& operator=(const ClientServices&) = delete;

  void Start();
  void Stop();
  // Re-reads the tunnels configuration and restarts the proxies.
  void Reload();
  bool IsRunning() const { return m_IsRunning; }

  // Local destinations. A fresh destination gets random keys of the two types; one made from
  // keys that are registered already is the running one (started again).
  std::shared_ptr<ClientDestination> CreateNewLocalDestination(bool isPublic = false,
                                                               uint16_t sigType = DEFAULT_SIGNATURE_TYPE,
                                                               uint16_t cryptoType = DEFAULT_CRYPTO_TYPE,
                                                               const i2p::util::Mapping* params = nullptr);
  // The same on the given event loop (no thread of its own).
  std::shared_ptr<ClientDestination> CreateNewLocalDestination(boost::asio::io_context& service, bool isPublic = false,
                                                               uint16_t sigType = DEFAULT_SIGNATURE_TYPE,
                                                               uint16_t cryptoType = DEFAULT_CRYPTO_TYPE,
                                                               const i2p::util::Mapping* params = nullptr);
  std::shared_ptr<ClientDestination> CreateNewLocalDestination(const i2p::data::PrivateKeys& keys,
                                                               bool isPublic = true,
                                                               const i2p::util::Mapping* params = nullptr);
  std::shared_ptr<ClientDestination> CreateNewLocalDestination(boost::asio::io_context& service,
                                                               const i2p::data::PrivateKeys& keys,
                                                               bool isPublic = true,
                                                               const i2p::util::Mapping* params = nullptr);
  // A destination whose outbound tunnels end at the inbound gateways of remoteName.
  std::shared_ptr<ClientDestination> CreateNewMatchedTunnelDestination(const i2p::data::PrivateKeys& keys,
                                                                       const std::string& remoteName,
                                                                       const i2p::util::Mapping* params = nullptr);
  // Registers the destination when its ident hash is free and then starts it; a taken hash
  // leaves it unregistered and not started.
  void AddLocalDestination(std::shared_ptr<ClientDestination> destination);
  void DeleteLocalDestination(std::shared_ptr<ClientDestination> destination);
  std::shared_ptr<ClientDestination> FindLocalDestination(const i2p::data::IdentHash& destination) const;
  // Files the destination registered under oldHash under newHash (it has new keys).
  bool RekeyLocalDestination(const i2p::data::IdentHash& oldHash, const i2p::data::IdentHash& newHash);
  // A copy of the registry.
  Destinations GetLocalDestinations() const;

  std::shared_ptr<ClientDestination> GetSharedLocalDestination() const;
  // The proxies of the main configuration; null when disabled or not started.
  std::shared_ptr<i2p::proxy::HTTPProxy> GetHttpProxy() const;
  std::shared_ptr<i2p::proxy::SOCKSServer> GetSocksProxy() const;
  // The SAM bridge while it runs, else empty.
  std::shared_ptr<SAMBridge> GetSAMBridge() const;
  AddressBook& GetAddressBook() { return m_AddressBook; }
  // Null unless i2cp.enabled started it.
  I2CPServer* GetI2CPServer() const { return m_I2CPServer.get(); }
  // The BOB command channel while it runs (bob.enabled), else empty.
  std::shared_ptr<BOBCommandChannel> GetBOBCommandChannel() const;
  // Through the address book: ".b32.i2p" names, b33 addresses and full Base64 destinations.
  std::shared_ptr<const Address> GetAddress(std::string_view name) { return m_AddressBook.GetAddress(name); }

  // The tunnels the configuration made, each stopped by Stop. False: the key is taken, and the
  // tunnel is not added.
  bool AddClientTunnel(const boost::asio::ip::tcp::endpoint& endpoint, std::shared_ptr<I2PService> tunnel);
  bool AddServerTunnel(const ServerTunnelKey& key, std::shared_ptr<I2PService> tunnel);
  // Copies, for the web console and I2PControl on their own threads.
  ClientTunnels GetClientTunnels() const;
  ServerTunnels GetServerTunnels() const;
  UDPClientTunnels GetUDPClientTunnels() const;
  UDPServerTunnels GetUDPServerTunnels() const;
  TorrentsTunnels GetTorrentsTunnels() const;

  // Reads one tunnels file and creates, or keeps, the services of its sections; the counters
  // grow by the client services (client, UDP client) and TCP server tunnels newly started.
  // A section that fails is logged and skipped; the others are read all the same.
  void LoadTunnelSections(const std::string& file, int& numClientTunnels, int& numServerTunnels);
  // The file once more, chunk by chunk from one "[" line to the next, into the tree; a chunk
  // that does not parse is logged and left out. The number of chunks taken.
  int ReadTunnelsSectionBySection(const std::string& file, boost::property_tree::ptree& tree);
  // The destination options of a tunnels section: its values or the defaults, for a server
  // (or torrents) section or a client one.
  void ReadI2cpOptions(const Section& section, bool isServer, i2p::util::Mapping& params) const;

  // Where "Unable to start ..." reports go besides the log (the daemon's fatal-error report).
  void SetFatalErrorHandler(std::function<void(const std::string&)> handler) { m_FatalErrorHandler = std::move(handler); }
  // Hands the text to that report (services started on request, like BOB's proxies).
  void ReportFatalError(const std::string& text) const { ReportFatal(text); }

  // Keys from a file of the data directory, created (owner-only) when it does not exist; a
  // name that begins with "transient" gives fresh keys and writes nothing. False: the file
  // does not hold keys, or new keys could not be written to it (both logged); keys is then
  // not to be used.
  bool LoadPrivateKeys(i2p::data::PrivateKeys& keys, std::string_view filename,
                       uint16_t sigType = DEFAULT_SIGNATURE_TYPE, uint16_t cryptoType = DEFAULT_CRYPTO_TYPE);

  // Torrents RPC servers, one per port: the server of the port, made on the address when the
  // port has none yet (null when it cannot be made and the port has none); a snapshot of all.
  std::shared_ptr<i2p::torrents::TorrentsRPCServer> CreateTorrentsRpcServer(std::string_view address, uint16_t port);
  std::vector<std::shared_ptr<i2p::torrents::TorrentsRPCServer>> GetTorrentsRPCServers() const;
  // A torrents section's engine registered with the server its rpcport, rpcaddress, rpcpath,
  // rpcauth, rpcuser and rpcpass keys name; nothing without rpcport.
  void RegisterTorrentsRpc(const Section& section, std::shared_ptr<i2p::torrents::TorrentsRpcEngine> engine);

  // An option group of the main configuration ("shareddest.", "httpproxy.", ...) as the
  // parameters of a destination.
  void ReadI2cpOptionsFromConfig(const std::string& prefix, i2p::util::Mapping& params) const;

 private:
  void CreateSharedDestination();
  void StartHttpProxy();
  void StartSocksProxy();
  void StopProxies();
  // The proxy's own destination from its keys option, or null (the shared one then serves).
  std::shared_ptr<ClientDestination> ProxyDestination(const std::string& prefix, const std::string& keys,
                                                      const char* nickname, const char* failure);
  void StartSAMBridge();
  void StopSAMBridge();
  void LoadTunnelsConfig();
  void StopTunnels();
  void StopUDPTunnels();
  void StopTorrentsTunnels();
  void ReportFatal(const std::string& text) const;
  // One section of a tunnels file; throws when it cannot be used.
  void LoadTunnelSection(const std::string& file, const std::string& name, const Section& section,
                         std::map<std::string, std::shared_ptr<ClientDestination>>& keysMap,
                         int& numClientTunnels, int& numServerTunnels);
  void LoadClientSection(const std::string& name, const std::string& type, const Section& section,
                         std::map<std::string, std::shared_ptr<ClientDestination>>& keysMap,
                         int& numClientTunnels);
  void LoadServerSection(const std::string& name, const std::string& type, const Section& section,
                         std::map<std::string, std::shared_ptr<ClientDestination>>& keysMap,
                         int& numServerTunnels);
  void LoadTorrentsSection(const std::string& name, const Section& section);
  // The running destination an earlier reading of this very section made from transient keys.
  std::shared_ptr<ClientDestination> KeptTransientDestination(const std::string& sectionText);
  void RegisterClientTunnel(const boost::asio::ip::tcp::endpoint& endpoint, std::shared_ptr<I2PService> tunnel,
                            int& numClientTunnels);
  void RegisterUDPClientTunnel(const boost::asio::ip::udp::endpoint& endpoint,
                               std::shared_ptr<I2PUDPClientTunnel> tunnel, int& numClientTunnels);
  void RegisterServerTunnel(const ServerTunnelKey& key, std::shared_ptr<I2PService> tunnel, int& numServerTunnels);
  void RegisterUDPServerTunnel(const ServerTunnelKey& key, std::shared_ptr<I2PUDPServerTunnel> tunnel,
                               const std::string& host, uint16_t port, const std::string& address);
  // Clears every tunnel's updated mark (remove false), or stops and drops the tunnels whose
  // mark is clear and clears the others' (remove true).
  void SweepTunnels(bool remove);

  mutable std::mutex m_DestinationsMutex;
  Destinations m_Destinations;
  mutable std::mutex m_SharedLocalDestinationMutex;
  std::shared_ptr<ClientDestination> m_SharedLocalDestination;
  AddressBook m_AddressBook;
  mutable std::mutex m_ProxiesMutex;  // the two proxy slots
  std::shared_ptr<i2p::proxy::HTTPProxy> m_HttpProxy;
  std::shared_ptr<i2p::proxy::SOCKSServer> m_SocksProxy;
  mutable std::mutex m_TunnelsMutex;  // the two tunnel maps
  ClientTunnels m_ClientTunnels;
  ServerTunnels m_ServerTunnels;
  // The destinations made for client sections with transient keys, by the whole text of the
  // section (name, then its lines): a reload of an unchanged section keeps its destination
  // and the streams on it. Under m_TunnelsMutex.
  std::map<std::string, std::weak_ptr<ClientDestination>> m_TransientClientDestinations;
  mutable std::mutex m_UDPTunnelsMutex;  // the two UDP maps
  UDPClientTunnels m_UDPClientTunnels;
  UDPServerTunnels m_UDPServerTunnels;
  mutable std::mutex m_TorrentsTunnelsMutex;
  TorrentsTunnels m_TorrentsTunnels;
  std::function<void(const std::string&)> m_FatalErrorHandler;
  mutable std::mutex m_SAMBridgeMutex;
  std::shared_ptr<SAMBridge> m_SAMBridge;
  bool m_IsRunning = false;
  std::unique_ptr<I2CPServer> m_I2CPServer;
  void StartI2CP();
  mutable std::mutex m_BOBMutex;
  std::shared_ptr<BOBCommandChannel> m_BOBCommandChannel;
  void StartBOB();
  void StopBOB();
  mutable std::mutex m_TorrentsRPCServersMutex;
  std::unordered_map<uint16_t, std::shared_ptr<i2p::torrents::TorrentsRPCServer>> m_TorrentsRPCServers;
};

extern ClientServices context;

}  // namespace client
}  // namespace i2p

#endif
