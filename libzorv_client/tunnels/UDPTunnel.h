#ifndef ZORV_UDP_TUNNEL_H
#define ZORV_UDP_TUNNEL_H

// UDP tunnels: local UDP programs reached through datagrams of a local destination. A server
// tunnel forwards each remote peer's packets to one local service from a socket of its own
// per peer (UDPSession), so that the service's replies find the way back; a client tunnel
// listens on a local endpoint and sends what it hears to one remote destination, telling its
// local senders apart by their source port. Both send through the reliability layer of
// UDPConnection.
//
// Threads: handlers, timers and socket completions run on the local destination's loop;
// GetSessions serves listings from the caller's thread under the sessions lock. The client's
// resolver thread is the only other thread.

#include <boost/asio.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "destination/Destination.h"
#include "tunnels/UDPConnection.h"

namespace i2p {
namespace garlic {
class ECIESX25519AEADRatchetSession;
}
namespace client {

constexpr size_t UDP_TUNNEL_BUFFER_SIZE = 65536;             // one local packet at most
constexpr int UDP_TUNNEL_SOCKET_BUFFER_SIZE = 4 * 1024 * 1024;  // send and receive buffers
constexpr uint64_t UDP_SESSION_TIMEOUT = 120000;             // ms without traffic before a session goes
constexpr int UDP_SERVER_CLEANUP_INTERVAL = 17;              // s
constexpr int UDP_TUNNEL_STATS_INTERVAL = 10;                // s
constexpr size_t UDP_SERVER_MAX_SESSIONS = 256;              // sessions (local sockets) of one server tunnel
constexpr size_t UDP_SERVER_MAX_SESSIONS_PER_SENDER = 16;    // of one remote destination
constexpr uint64_t UDP_CLIENT_RESTART_AFTER = 120000;        // ms unconfirmed before the sequence starts over
constexpr uint64_t UDP_CLIENT_UNCONFIRMED_INTERVAL = 1000;   // ms between packets while unconfirmed

// One line of the listing of UDP sessions.
struct DatagramSessionInfo {
  std::string TunnelName;
  std::shared_ptr<const i2p::data::IdentHash> LocalIdentHash;
  std::shared_ptr<const i2p::data::IdentHash> RemoteIdentHash;
  std::shared_ptr<const i2p::data::IdentHash> CurrentGateway;
  std::shared_ptr<const i2p::data::IdentHash> CurrentEndpoint;
  boost::asio::ip::udp::endpoint LocalAddress;
  boost::asio::ip::udp::endpoint RemoteAddress;
  uint64_t LastActivity = 0;
};

// The local address a server session binds to: with unique local on and a loopback local
// address, 127.h0.h1.h2 from the first three bytes of the sender's hash.
boost::asio::ip::address GetUDPSessionBindAddress(const boost::asio::ip::address& localAddress, bool uniqueLocal,
                                                  const i2p::data::IdentHash& sender);

class UDPSession : public UDPConnection {
 public:
  UDPSession(const boost::asio::ip::udp::endpoint& bindEndpoint,
             const std::shared_ptr<i2p::client::ClientDestination>& localDestination,
             const boost::asio::ip::udp::endpoint& forwardTo, const i2p::data::IdentHash& remoteIdent,
             uint16_t localPort, uint16_t remotePort);

  void Receive();
  void Close();  // ends the pending receive
  bool Forward(const uint8_t* buf, size_t len, uint64_t now);  // to the local service

  boost::asio::ip::udp::socket& GetSocket() { return m_Socket; }
  uint16_t GetLocalPort() const { return m_LocalPort; }
  uint16_t GetRemotePort() const { return m_RemotePort; }
  uint64_t GetLastActivity() const { return m_LastActivity; }
  void SetLastActivity(uint64_t t) { m_LastActivity = t; }
  uint64_t GetLastUse() const { return m_LastUse; }
  void SetLastUse(uint64_t tick) { m_LastUse = tick; }

 private:
  void HandleLocalPacket(const boost::system::error_code& ecode, size_t len);

  boost::asio::ip::udp::socket m_Socket;
  boost::asio::ip::udp::endpoint m_Sender;
  boost::asio::ip::udp::endpoint m_ForwardTo;
  uint64_t m_LastActivity;
  uint16_t m_LocalPort, m_RemotePort;
  uint64_t m_LastUse = 0;  // the tunnel's use tick, for least-recently-used eviction
  std::vector<uint8_t> m_Buffer;
};

class I2PUDPServerTunnel : public std::enable_shared_from_this<I2PUDPServerTunnel> {
 public:
  I2PUDPServerTunnel(const std::string& name, std::shared_ptr<i2p::client::ClientDestination> localDestination,
                     const boost::asio::ip::address& localAddress, const boost::asio::ip::udp::endpoint& forwardTo,
                     uint16_t port, bool gzip);
  ~I2PUDPServerTunnel();
  I2PUDPServerTunnel(const I2PUDPServerTunnel&) = delete;
  I2PUDPServerTunnel& operator=(const I2PUDPServerTunnel&) = delete;

  void Start();
  void Stop();
  std::vector<std::shared_ptr<DatagramSessionInfo>> GetSessions();

  void SetUniqueLocal(bool on) { m_IsUniqueLocal = on; }
  void SetMaxWindow(uint64_t w) { m_MaxWindow = w; }
  void SetUpdated(bool updated) { m_IsUpdated = updated; }
  bool IsUpdated() const { return m_IsUpdated; }
  const std::string& GetName() const { return m_Name; }
  std::shared_ptr<i2p::client::ClientDestination> GetLocalDestination() const { return m_LocalDestination; }
  uint16_t GetLocalPort() const { return m_Port; }
  const boost::asio::ip::udp::endpoint& GetForwardEndpoint() const { return m_ForwardTo; }
  bool IsRunning() const { return m_IsRunning; }

  void HandleRemoteDatagram(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                            const uint8_t* buf, size_t len, const i2p::util::Mapping* options);
  void HandleRemoteRawDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                               const i2p::garlic::ECIESX25519AEADRatchetSession* from);
  // Drops the sessions without traffic for UDP_SESSION_TIMEOUT (the clean-up timer's work).
  void ExpireSessions();
  void SetClock(UDPConnection::Clock clock) { m_Clock = std::move(clock); }
  size_t GetNumSessions();
  uint32_t GetRawDrops() const { return m_RawDrops; }
  std::shared_ptr<UDPSession> FindSession(const i2p::data::IdentHash& sender, uint16_t remotePort, uint16_t localPort);

 private:
  std::shared_ptr<UDPSession> FindOrCreateSession(const i2p::data::IdentityEx& from, uint16_t localPort,
                                                  uint16_t remotePort);
  // Makes room for one more session of the sender (under the lock).
  void EvictForNewSession(const i2p::data::IdentHash& sender);
  void ScheduleCleanup();
  void ScheduleStats();
  void LogStats();

  bool m_IsUniqueLocal = true;
  std::string m_Name;
  boost::asio::ip::address m_LocalAddress;
  boost::asio::ip::udp::endpoint m_ForwardTo;
  std::mutex m_SessionsMutex;
  // keyed by the sender's hash and the two ports
  std::unordered_map<std::string, std::shared_ptr<UDPSession>> m_Sessions;
  std::shared_ptr<i2p::client::ClientDestination> m_LocalDestination;
  std::shared_ptr<UDPSession> m_LastSession;
  uint16_t m_Port;
  bool m_Gzip;
  bool m_IsRunning = false;
  uint32_t m_RawDrops = 0;
  uint64_t m_MaxWindow = UDP_CONNECTION_MIN_WINDOW;
  uint64_t m_UseTick = 0;
  std::unique_ptr<boost::asio::steady_timer> m_StatsTimer, m_CleanupTimer;
  bool m_IsUpdated = true;
  UDPConnection::Clock m_Clock;
};

class I2PUDPClientTunnel : public UDPConnection {
 public:
  // Resolves a name to the destination's hash: false when not (yet) known; blinded is set
  // for an address that is no ident hash.
  using Resolver = std::function<bool(const std::string& name, i2p::data::IdentHash& out, bool& blinded)>;

  I2PUDPClientTunnel(const std::string& name, const std::string& remoteDestination,
                     const boost::asio::ip::udp::endpoint& localEndpoint,
                     std::shared_ptr<i2p::client::ClientDestination> localDestination, uint16_t remotePort,
                     bool gzip, int datagramVersion);
  ~I2PUDPClientTunnel() override;

  void Start() override;
  void Stop() override;
  void SetKeepAliveInterval(uint32_t seconds);
  std::vector<std::shared_ptr<DatagramSessionInfo>> GetSessions() { return {}; }
  void SetUpdated(bool updated) { m_IsUpdated = updated; }
  bool IsUpdated() const { return m_IsUpdated; }
  // Before Start; the default takes b32 addresses and Base64 destinations.
  void SetResolver(Resolver resolver) { m_Resolver = std::move(resolver); }
  // Before Start: local packets are taken only from this address (and from this port when it
  // is not 0); the others are dropped and counted.
  void SetSenderFilter(const boost::asio::ip::address& address, uint16_t port = 0);
  uint32_t GetFilteredDrops() const { return m_FilteredDrops; }

  const std::string& GetName() const { return m_Name; }
  std::shared_ptr<i2p::client::ClientDestination> GetLocalDestination() const { return m_LocalDestination; }
  const boost::asio::ip::udp::endpoint& GetLocalEndpoint() const { return m_LocalEndpoint; }
  boost::asio::ip::udp::endpoint GetBoundEndpoint() const;  // the socket's, after Start
  uint16_t GetRemotePort() const { return m_RemotePort; }
  bool IsRunning() const { return m_IsRunning; }
  // Whether Start took the destination's default receivers (the tunnel hears its replies).
  bool HasDefaultReceiver() const { return m_TookReceiver && m_TookRawReceiver; }
  bool IsResolved() const { return m_RemoteResolved; }

  void HandleRemoteDatagram(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                            const uint8_t* buf, size_t len, const i2p::util::Mapping* options);
  void HandleRemoteRawDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                               const i2p::garlic::ECIESX25519AEADRatchetSession* from);

  static bool DefaultResolve(const std::string& name, i2p::data::IdentHash& out, bool& blinded);

 private:
  struct LocalClient {
    boost::asio::ip::udp::endpoint endpoint;
    uint64_t lastActivity = 0;
  };

  void Receive();
  void HandleLocalPacket(const boost::system::error_code& ecode, size_t len, bool keepAlive);
  // Whether the sender filter (if any) lets a packet from this endpoint in; counts the drops.
  bool AdmitSender(const boost::asio::ip::udp::endpoint& sender);
  void DeliverToLocal(uint16_t toPort, const uint8_t* buf, size_t len);
  i2p::datagram::DatagramReceiver MakeReceiver();
  i2p::datagram::RawSessionDatagramReceiver MakeRawReceiver();
  // Without the default receivers: takes the answers to this local client port (the local
  // clients' lock held).
  void BindLocalClientPort(uint16_t port);
  void ResolveRemote(std::weak_ptr<I2PUDPClientTunnel> weak);
  void ScheduleKeepAlive();
  void ScheduleStats();
  std::shared_ptr<I2PUDPClientTunnel> Self() {
    return std::static_pointer_cast<I2PUDPClientTunnel>(shared_from_this());
  }

  std::string m_Name;
  std::mutex m_LocalClientsMutex;
  std::unordered_map<uint16_t, std::shared_ptr<LocalClient>> m_LocalClients;
  std::string m_RemoteDestination;
  std::shared_ptr<i2p::client::ClientDestination> m_LocalDestination;
  boost::asio::ip::udp::endpoint m_LocalEndpoint;
  std::unique_ptr<std::thread> m_ResolveThread;
  std::unique_ptr<boost::asio::ip::udp::socket> m_Socket;
  boost::asio::ip::udp::endpoint m_Sender;
  std::vector<uint8_t> m_Buffer;
  uint16_t m_RemotePort;
  uint16_t m_CurrentLocalPort = 0;
  std::atomic<bool> m_Stopping{false};
  std::atomic<bool> m_RemoteResolved{false};  // set after the remote hash is complete
  bool m_Gzip;
  bool m_IsRunning = false;
  int m_DatagramVersion;
  bool m_TookReceiver = false, m_TookRawReceiver = false;
  std::vector<uint16_t> m_BoundPorts;  // of BindLocalClientPort, under the local clients' lock
  std::shared_ptr<LocalClient> m_CurrentLocalClient;
  uint32_t m_KeepAliveInterval = 0;
  std::unique_ptr<boost::asio::steady_timer> m_KeepAliveTimer, m_StatsTimer;
  bool m_IsUpdated = true;
  Resolver m_Resolver;
  std::optional<boost::asio::ip::address> m_AllowedAddress;
  uint16_t m_AllowedPort = 0;
  uint32_t m_FilteredDrops = 0;
};

}  // namespace client
}  // namespace i2p

#endif
