#ifndef ZORV_TRANSPORTS_H
#define ZORV_TRANSPORTS_H

// The transports manager: owns the NTCP2 and SSU2 servers and their event loop, the
// reserved-range check, the online flag and the trusted routes.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include "crypto/CryptoKey.h"
#include "data/Identity.h"

namespace i2p {
struct I2NPMessage;
namespace transport {

class NTCP2Server;
class SSU2Server;

class Transports {
 public:
  Transports();
  ~Transports();

  void SetCheckReserved(bool check) { m_CheckReserved = check; }
  // With the check on, whether the address lies in a reserved range; false with it off.
  bool IsInReservedRange(const boost::asio::ip::address& addr) const;
  bool IsCheckReserved() const { return m_CheckReserved; }

  void Start(bool enableNTCP2, bool enableSSU2);
  void Stop();
  bool IsRunning() const { return m_IsRunning; }
  bool HasNTCP2Server() const { return m_NTCP2Server != nullptr; }
  bool HasSSU2Server() const { return m_SSU2Server != nullptr; }

  void SetOnline(bool online);
  bool IsOnline() const { return m_IsOnline; }
  int GetNumPeers() const { return m_NumPeers; }

  void RestrictRoutesToFamilies(const std::vector<std::string_view>& families);
  void RestrictRoutesToRouters(const std::vector<i2p::data::IdentHash>& routers);
  bool RoutesRestricted() const;
  bool IsTrustedRouter(const i2p::data::IdentHash& ih) const;

  // Ephemeral X25519 key pairs for handshakes: a pair given back unused is handed out again.
  std::shared_ptr<i2p::crypto::X25519Keys> GetNextX25519KeysPair();
  void ReuseX25519KeysPair(std::shared_ptr<i2p::crypto::X25519Keys> pair);
  // Sends an I2NP message to a router, connecting when needed.
  void SendMessage(const i2p::data::IdentHash& ident, std::shared_ptr<I2NPMessage> msg);
  // Whether a session with that router is established.
  bool IsConnected(const i2p::data::IdentHash& ident) const;
  // Percent 0..100 of the bandwidth limit in use (long term: over the longer window).
  int GetCongestionLevel(bool longTerm) const;

  // A router run without its session layer (tools, tests of the layers above) hands every
  // outgoing message to the sink and asks the check which peers count as connected; null
  // restores the default.
  using MessageSink = std::function<void(const i2p::data::IdentHash&, std::shared_ptr<I2NPMessage>)>;
  using ConnectedCheck = std::function<bool(const i2p::data::IdentHash&)>;
  void SetMessageSink(MessageSink sink);
  void SetConnectedCheck(ConnectedCheck check);

 private:
  void Run();

  std::atomic<bool> m_IsRunning{false}, m_IsOnline{true}, m_CheckReserved{true};
  std::atomic<int> m_NumPeers{0};
  std::unique_ptr<boost::asio::io_context> m_Service;
  std::unique_ptr<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_Work;
  std::unique_ptr<std::thread> m_Thread;
  std::unique_ptr<NTCP2Server> m_NTCP2Server;
  std::unique_ptr<SSU2Server> m_SSU2Server;

  std::mutex m_X25519KeysMutex;
  std::vector<std::shared_ptr<i2p::crypto::X25519Keys>> m_X25519Keys;  // at most kMaxX25519Keys
  static constexpr size_t kMaxX25519Keys = 64;

  mutable std::mutex m_FamilyMutex;
  std::set<std::string> m_TrustedFamilies;
  mutable std::mutex m_SinkMutex;
  MessageSink m_MessageSink;
  ConnectedCheck m_ConnectedCheck;

  mutable std::mutex m_TrustedRoutersMutex;
  std::set<i2p::data::IdentHash> m_TrustedRouters;
};

extern Transports transports;

// Fills `address4`/`address6` from the interface named by `ifname4`/`ifname6` (or `ifname`)
// while they hold their defaults; called once during start-up, before the router context.
void InitAddressFromIface();
// Applies the address, port, transport, mesh and `stan` options to the router context's
// addresses; called once during start-up, right after the router context is initialised.
void InitTransports();

// The local endpoints the transports listen on: one per enabled address family, from the
// options `ipv4`/`address4`, `ipv6`/`address6` and the port options.
std::vector<boost::asio::ip::address> GetListenAddresses();

}  // namespace transport
}  // namespace i2p

#endif
