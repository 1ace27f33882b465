#ifndef ZORV_CLIENT_CONTEXT_H
#define ZORV_CLIENT_CONTEXT_H

// The client-services manager: the one owner of the local destinations made for client
// services (the registry, keyed by ident hash), the shared local destination, the address
// book and the services themselves. Start, Stop and Reload run on the caller's thread (the
// daemon's main thread, or the web console's for a reload) and never at the same time; the
// registry and the service maps are locked, and readers on other threads get copies.

#include <boost/asio.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "addressbook/AddressBook.h"
#include "data/Identity.h"
#include "destination/Destination.h"
#include "util/Mapping.h"

namespace i2p {
namespace client {

class MatchedTunnelDestination;
class I2PService;

// Signature and crypto types of keys the manager makes when none are configured.
constexpr uint16_t DEFAULT_SIGNATURE_TYPE = 7;  // EdDSA-SHA512-Ed25519
constexpr uint16_t DEFAULT_CRYPTO_TYPE = 0;     // ElGamal
// A signature type from this one on is not offered for new proxy keys.
constexpr uint16_t MAX_PROXY_SIGNATURE_TYPE = 12;
// Key-file names that begin with this give fresh keys every time and are never written.
constexpr std::string_view TRANSIENT_KEYS_PREFIX = "transient";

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
  void DeleteLocalDestination(std::shared_ptr<ClientDestination> destination);
  std::shared_ptr<ClientDestination> FindLocalDestination(const i2p::data::IdentHash& destination) const;
  // Files the destination registered under oldHash under newHash (it has new keys).
  bool RekeyLocalDestination(const i2p::data::IdentHash& oldHash, const i2p::data::IdentHash& newHash);
  // A copy of the registry.
  Destinations GetLocalDestinations() const;

  std::shared_ptr<ClientDestination> GetSharedLocalDestination() const;
  AddressBook& GetAddressBook() { return m_AddressBook; }
  // Through the address book: ".b32.i2p" names, b33 addresses and full Base64 destinations.
  std::shared_ptr<const Address> GetAddress(std::string_view name) { return m_AddressBook.GetAddress(name); }

  // The tunnels the configuration made, each stopped by Stop. False: the key is taken, and the
  // tunnel is not added.
  bool AddClientTunnel(const boost::asio::ip::tcp::endpoint& endpoint, std::shared_ptr<I2PService> tunnel);
  bool AddServerTunnel(const ServerTunnelKey& key, std::shared_ptr<I2PService> tunnel);
  // Copies, for the web console and I2PControl on their own threads.
  ClientTunnels GetClientTunnels() const;
  ServerTunnels GetServerTunnels() const;

  // Keys from a file of the data directory, created (owner-only) when it does not exist; a
  // name that begins with "transient" gives fresh keys and writes nothing. False: the file
  // does not hold keys, or new keys could not be written to it (both logged); keys is then
  // not to be used.
  bool LoadPrivateKeys(i2p::data::PrivateKeys& keys, std::string_view filename,
                       uint16_t sigType = DEFAULT_SIGNATURE_TYPE, uint16_t cryptoType = DEFAULT_CRYPTO_TYPE);

  // An option group of the main configuration ("shareddest.", "httpproxy.", ...) as the
  // parameters of a destination.
  void ReadI2cpOptionsFromConfig(const std::string& prefix, i2p::util::Mapping& params) const;

 private:
  // Registers the destination when its ident hash is free and then starts it; a taken hash
  // leaves it unregistered and not started.
  void AddLocalDestination(std::shared_ptr<ClientDestination> destination);
  void CreateSharedDestination();
  void StartHttpProxy();
  void StartSocksProxy();
  void LoadTunnelsConfig();
  void StopTunnels();

  mutable std::mutex m_DestinationsMutex;
  Destinations m_Destinations;
  mutable std::mutex m_SharedLocalDestinationMutex;
  std::shared_ptr<ClientDestination> m_SharedLocalDestination;
  AddressBook m_AddressBook;
  mutable std::mutex m_TunnelsMutex;  // the two tunnel maps
  ClientTunnels m_ClientTunnels;
  ServerTunnels m_ServerTunnels;
  bool m_IsRunning = false;
};

extern ClientServices context;

}  // namespace client
}  // namespace i2p

#endif
