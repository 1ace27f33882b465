#ifndef ZORV_SSU2_SERVER_H
#define ZORV_SSU2_SERVER_H

// The SSU2 server: the IPv4 and IPv6 UDP sockets, a receive thread ("SSU2r") that reads them
// in batches, and the server thread ("SSU2") that dispatches each datagram by its connection
// id to a session or to the start of a new incoming one. It keeps the session tables (by
// connection id, by router, pending outgoing by endpoint), the relay and peer-test tables,
// the handshake tokens, the endpoints connected recently and the clock-offset vote, and runs
// the termination, cleanup and resend timers.
//
// What the server needs of the router (its keys and record, the network database, the
// transports manager) comes through SSU2ServerEnvironment, so that tests run several servers
// in one process.

#include <array>
#include <chrono>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <future>
#include <unordered_map>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "data/Identity.h"
#include "data/RouterInfo.h"
#include "transport/SSU2DataPhase.h"
#include "transport/SSU2Handshake.h"
#include "transport/SSU2Packet.h"
#include "transport/SSU2Tokens.h"
#include "util/util.h"

namespace i2p {
struct I2NPMessage;
namespace transport {

class SSU2Session;
class SSU2PeerTestSession;
class TransportSession;

// Receive path
constexpr size_t SSU2_MIN_RECEIVED_PACKET_SIZE = 40;   // shorter datagrams are dropped on receipt
constexpr size_t SSU2_MAX_NUM_PACKETS_PER_BATCH = 64;  // datagrams read in one wake-up
constexpr size_t SSU2_MAX_NUM_PACKETS_PER_READ = 16;   // datagrams of one recvmmsg call
constexpr size_t SSU2_MAX_NUM_PACKETS_PER_SEND = 64;   // datagrams of one sendmmsg call
constexpr size_t SSU2_MAX_RECEIVED_QUEUE_SIZE = 2500;  // a batch or packet arriving beyond this is dropped
constexpr size_t SSU2_RECEIVED_QUEUE_SIZE_THRESHOLD = 500;  // no new incoming sessions from here
// Socket buffers: a fifth of a second of the configured bandwidth, within these bounds.
constexpr size_t SSU2_SOCKET_MIN_BUFFER_SIZE = 131072;
constexpr size_t SSU2_SOCKET_MAX_BUFFER_SIZE = 4194304;
// Tables and timers (seconds unless stated)
constexpr uint64_t SSU2_MIN_CONNECTED_RECENTLY_INTERVAL = 30;
constexpr uint64_t SSU2_MAX_CONNECTED_RECENTLY_INTERVAL = 160;
constexpr uint64_t SSU2_PEER_TEST_EXPIRATION_TIMEOUT = 60;
constexpr int64_t SSU2_CLOCK_VOTE_WINDOW = 60;  // two offsets this far apart or more disagree
constexpr int SSU2_TERMINATION_CHECK_TIMEOUT = 23;
constexpr int SSU2_TERMINATION_CHECK_TIMEOUT_VARIANCE = 5;
constexpr int SSU2_CLEANUP_INTERVAL = 72;
constexpr int SSU2_RESEND_CHECK_TIMEOUT = 40;  // ms
constexpr int SSU2_RESEND_CHECK_TIMEOUT_VARIANCE = 10;
constexpr int SSU2_RESEND_CHECK_MORE_TIMEOUT = 4;  // ms, when the last round stopped early
constexpr int SSU2_RESEND_CHECK_MORE_TIMEOUT_VARIANCE = 9;
constexpr uint64_t SSU2_RESEND_SPACING = 40;  // ms between two resend rounds of one session
constexpr size_t SSU2_MAX_RESEND_PACKETS = 128;  // packets resent in one round
// Peer tests and relaying
constexpr size_t SSU2_MAX_PEER_TESTS = 256;            // open peer tests at Bob, and our own as Alice
constexpr uint64_t SSU2_RELAY_NONCE_EXPIRATION_TIMEOUT = 10;  // s a relayed request waits for its response
constexpr size_t SSU2_MAX_PENDING_RELAYS = 64;         // per session
// Own introducers
constexpr int SSU2_MAX_NUM_INTRODUCERS = 3;
constexpr uint32_t SSU2_TO_INTRODUCER_SESSION_DURATION = 3600;  // s an introducer is published
constexpr uint32_t SSU2_TO_INTRODUCER_SESSION_EXPIRATION = 4800;  // s kept, and the published expiry
constexpr uint32_t SSU2_INTRODUCER_CANDIDATE_MAX_AGE = 1800;   // s: only younger sessions become introducers
constexpr int SSU2_KEEP_ALIVE_INTERVAL = 15;                    // s between introducer rounds
constexpr int SSU2_KEEP_ALIVE_INTERVAL_VARIANCE = 4;

struct SSU2ServerEnvironment {
  std::function<std::shared_ptr<const SSU2LocalRouter>()> localRouter;
  // The own record's addresses; the sockets open for its SSU2 ones, on their ports.
  std::function<std::shared_ptr<i2p::data::RouterInfo::Addresses>()> localAddresses;
  std::function<void(int mtu, bool v4)> setMTU;
  std::function<uint64_t()> bandwidthLimit;  // KB/s
  // A record received in SessionConfirmed: parsed, verified and stored; empty when refused.
  std::function<std::shared_ptr<const i2p::data::RouterInfo>(const uint8_t*, size_t)> addRouterInfo;
  std::function<void(std::shared_ptr<TransportSession>)> peerConnected, peerDisconnected;
  std::function<bool(const boost::asio::ip::address&)> isInReservedRange, isBanned;
  std::function<void(uint64_t)> updateSentBytes, updateReceivedBytes;
  // Each received I2NP message, as it is rebuilt; empty (the router's own): the session's
  // collector dispatches them, tunnel messages batched until the end of a received batch.
  std::function<void(std::shared_ptr<I2NPMessage>)> receivedMessage;
  // Tests only: fixes the inputs of each handshake a session starts (ephemeral keys, ML-KEM
  // randomness, packet numbers, padding, relay tag) before it runs; empty: none are fixed.
  std::function<void(SSU2Handshake&)> prepareHandshake;
  // The own record's wire bytes, sent again from time to time over established sessions.
  std::function<std::shared_ptr<const i2p::data::RouterInfo::Buffer>()> ownRecord;
  // Our external address as a peer saw it (an Address block).
  std::function<void(const boost::asio::ip::address&)> updateAddress;
  // A record received in the data phase, offered to the transports manager.
  std::function<void(std::shared_ptr<const i2p::data::RouterInfo>)> updatePeerRouterInfo;
  // The UDP endpoint of the router's last connection, kept in its profile (unspecified: none).
  std::function<boost::asio::ip::udp::endpoint(const i2p::data::IdentHash&, bool v4)> lastEndpoint;
  // Remembers the endpoint where the router was last reached, in its profile.
  std::function<void(const i2p::data::IdentHash&, const boost::asio::ip::udp::endpoint&)> storeLastEndpoint;

  // Peer tests, relaying and introducers.
  // A known router's record (empty when unknown or unreachable).
  std::function<std::shared_ptr<const i2p::data::RouterInfo>(const i2p::data::IdentHash&)> findRouter;
  // Signs with the router's own keys; signatureLen bytes.
  std::function<void(const uint8_t* data, size_t len, uint8_t* signature)> sign;
  std::function<size_t()> signatureLen;
  std::function<bool()> acceptsTunnels;
  // The router's status, error and testing flag of a family (i2p::RouterStatus, RouterError).
  std::function<int(bool v4)> routerStatus, routerError;
  std::function<void(bool v4, int status)> setRouterStatus;
  std::function<void(bool v4, int error)> setRouterError;
  std::function<bool(bool v4)> isTesting;
  std::function<void(bool v4, bool on)> setTesting;
  // The published introducers of the own SSU2 address of a family.
  std::function<bool(const i2p::data::RouterInfo::Introducer&, bool v4)> addIntroducer;
  std::function<void(const i2p::data::IdentHash&, bool v4)> removeIntroducer;
  std::function<void(const i2p::data::IdentHash&, bool v4, uint32_t tag, uint32_t exp)> updateIntroducer;
  std::function<void(bool v4)> clearIntroducers;
  std::function<void(bool v4)> setUnreachable;
  // A random router usable as SSU2 introducer of the family, none of the excluded.
  std::function<std::shared_ptr<const i2p::data::RouterInfo>(bool v4, const std::set<i2p::data::IdentHash>&)>
      randomIntroducer;
  // Asks the network database for a router's record.
  std::function<void(const i2p::data::IdentHash&)> requestRouter;
};
// The router's own: the router context, the network database, the transports manager.
SSU2ServerEnvironment DefaultSSU2ServerEnvironment();

class SSU2Server : private i2p::util::RunnableServiceWithWork {
 public:
  struct Packet {
    uint8_t buf[SSU2_MAX_PACKET_SIZE];
    size_t len;
    boost::asio::ip::udp::endpoint from;
  };

  SSU2Server();
  // The manager's loop is not used: the server runs its own thread.
  explicit SSU2Server(boost::asio::io_context& managerService);
  virtual ~SSU2Server();
  SSU2Server(const SSU2Server&) = delete;
  SSU2Server& operator=(const SSU2Server&) = delete;

  void SetEnvironment(SSU2ServerEnvironment env) { m_Env = std::move(env); }
  const SSU2ServerEnvironment& GetEnvironment() const { return m_Env; }

  // The protocol version handed to new sessions (2 standard, 3 and 4 post-quantum).
  void SetVersion(int version) { m_Version = version; }
  int GetVersion() const { return m_Version; }
  // Every datagram through the UDP relay of a SOCKS5 proxy at the address (an IP literal)
  // and port; false for an unparsable or unspecified address or a port of 0.
  virtual bool SetProxy(const std::string& address, uint16_t port);
  bool IsThroughProxy() const { return m_IsThroughProxy; }
  // The relay endpoint of the current UDP association (empty while there is none).
  std::shared_ptr<const boost::asio::ip::udp::endpoint> GetProxyRelayEndpoint() const { return m_ProxyRelayEndpoint.load(); }
  // The wait before another attempt after an I/O error with the proxy (30 s; shorter in tests).
  void SetProxyReconnectInterval(std::chrono::milliseconds t) { m_ProxyReconnectInterval = t; }
  // The own address of that family that the socket binds (the unspecified one until set).
  virtual void SetLocalAddress(const boost::asio::ip::address& addr);

  // Opens a socket for each SSU2 address of the own record, on the record's port.
  virtual void Start();
  // The same after SetLocalAddress of each address given.
  void Start(const std::vector<boost::asio::ip::address>& addrs);
  virtual void Stop();
  bool IsRunning() const { return RunnableServiceWithWork::IsRunning(); }
  std::vector<boost::asio::ip::udp::endpoint> GetLocalEndpoints() const;
  uint16_t GetPort(bool v4) const;
  bool IsSupported(const boost::asio::ip::address& addr) const;

  // A new outgoing session to the router's address, or to the endpoint its profile remembers
  // when that was in contact within 30 s, or through its introducers; true when its
  // connecting was started. False when a session to the router exists or one to the
  // endpoint is pending.
  virtual bool CreateSession(std::shared_ptr<const i2p::data::RouterInfo> router,
                             std::shared_ptr<const i2p::data::RouterInfo::Address> address, bool peerTest);
  bool CheckPendingOutgoingSession(const boost::asio::ip::udp::endpoint& ep, bool peerTest);
  // Server thread: waits for an introduction; ends the session when no introducer is usable.
  void ConnectThroughIntroducer(std::shared_ptr<SSU2Session> session);
  // Whether the endpoint was in contact within the short (30 s) or, with max, the long (160 s)
  // window.
  virtual bool IsConnectedRecently(const boost::asio::ip::udp::endpoint& ep, bool max) const;
  void AddConnectedRecently(const boost::asio::ip::udp::endpoint& ep, uint64_t ts);
  // A peer test with the router over the family: on its session, or on a new one once
  // established; true when started or scheduled.
  virtual bool StartPeerTest(std::shared_ptr<const i2p::data::RouterInfo> router, bool v4);
  bool IsFirewallForced(bool v4) const { return v4 ? m_IsForcedFirewalled4 : m_IsForcedFirewalled6; }
  void SetFirewallForced(bool v4, bool on) { (v4 ? m_IsForcedFirewalled4 : m_IsForcedFirewalled6) = on; }

  boost::asio::io_context& GetService() { return GetIOService(); }
  // The receive thread's loop (the sockets' reads run there).
  boost::asio::io_context& GetReceiveService() { return m_ReceiveService.GetIOService(); }
  const std::shared_ptr<const SSU2LocalRouter>& GetLocalRouter() const { return m_Local; }
  // The local router without Start (Start takes it from the environment): for a dispatch
  // driven directly, as a fuzzer does.
  void SetLocalRouter(std::shared_ptr<const SSU2LocalRouter> local) { m_Local = std::move(local); }
  SSU2Tokens& GetTokens() { return m_Tokens; }
  // The sent packets, incomplete messages and fragments the sessions' data phases take.
  const std::shared_ptr<SSU2DataPhasePools>& GetDataPhasePools() const { return m_DataPhasePools; }
  uint32_t Rand() { return m_Rng(); }
  // How long a handshake or an introduction may take (SSU2_CONNECT_TIMEOUT seconds; shorter in tests).
  void SetConnectTimeout(std::chrono::milliseconds t) { m_ConnectTimeout = t; }
  std::chrono::milliseconds GetConnectTimeout() const { return m_ConnectTimeout; }
  bool UsesPeerClock() const { return m_SyncClockFromPeers; }

  // Session tables (server thread unless stated)
  bool AddSession(std::shared_ptr<SSU2Session> session);
  void RemoveSession(uint64_t connID);
  // Enters the session under its remote router; a live session there before is replaced.
  void RegisterRouterSession(const std::shared_ptr<SSU2Session>& session);
  void PostRemoveSession(uint64_t connID);
  std::shared_ptr<SSU2Session> FindSession(const i2p::data::IdentHash& ident);  // any thread
  std::shared_ptr<SSU2Session> FindSessionByConnID(uint64_t connID) const;
  bool AddPendingOutgoingSession(std::shared_ptr<SSU2Session> session);  // any thread
  std::shared_ptr<SSU2Session> FindPendingOutgoingSession(const boost::asio::ip::udp::endpoint& ep) const;
  void RemovePendingOutgoingSession(const boost::asio::ip::udp::endpoint& ep);
  std::shared_ptr<SSU2Session> PickPeerTestSession(uint8_t transports, const i2p::data::IdentHash& excluded);
  size_t GetNumSessions() const { return m_Sessions.size(); }
  // A copy of the session table, taken on the server thread (not to be called from it).
  std::vector<std::shared_ptr<SSU2Session>> GetSessions();
  // The same table by connection ID, handed over through the future's own state so that a
  // caller may stop waiting (the console waits 3 s); a copy finished later is dropped with it.
  using SessionTable = std::unordered_map<uint64_t, std::shared_ptr<SSU2Session>>;
  std::future<SessionTable> GetSSU2Sessions();

  bool AddRelay(uint32_t tag, std::shared_ptr<SSU2Session> session);
  void RemoveRelay(uint32_t tag);
  std::shared_ptr<SSU2Session> FindRelaySession(uint32_t tag);
  bool AddPeerTest(uint32_t nonce, std::shared_ptr<SSU2Session> session, uint64_t ts);
  std::shared_ptr<SSU2Session> GetPeerTest(uint32_t nonce);
  // Alice's own tests by nonce, until message 4 takes them.
  bool AddRequestedPeerTest(uint32_t nonce, std::shared_ptr<SSU2PeerTestSession> session, uint64_t ts);
  std::shared_ptr<SSU2PeerTestSession> GetRequestedPeerTest(uint32_t nonce);

  // Own introducers (server thread).
  void ArmIntroducersTimer(bool v4);
  void RestartIntroducersTimer(bool v4);
  void OnIntroducersTimer(bool v4);
  std::vector<std::shared_ptr<SSU2Session>> CollectIntroducerCandidates(int max, bool v4,
                                                                        const std::set<i2p::data::IdentHash>& excluded);
  void RefreshIntroducers(bool v4);
  // The server's own list of a family: (router, relay tag), published or aging.
  std::vector<std::pair<i2p::data::IdentHash, uint32_t>> GetIntroducers(bool v4) const {
    return v4 ? m_Introducers : m_IntroducersV6;
  }

  // Clock: two routers whose offsets agree within the window move the clock by their mean.
  void VoteClockOffset(int64_t offset, std::shared_ptr<const i2p::data::IdentityEx> from);
  int64_t GetPendingClockOffset() const { return m_PendingClockOffset; }

  // Datagrams sent on the server thread while a scope lives are gathered and go out together
  // (sendmmsg) when the outermost scope ends, or when the gathering is full.
  class SendBatch {
   public:
    explicit SendBatch(SSU2Server& server) : m_Server(server), m_Active(server.BeginSendBatch()) {}
    ~SendBatch() {
      if (m_Active) m_Server.EndSendBatch();
    }
    SendBatch(const SendBatch&) = delete;
    SendBatch& operator=(const SendBatch&) = delete;

   private:
    SSU2Server& m_Server;
    bool m_Active;  // false while another thread gathers: then this one sends at once
  };

  // Sends one datagram gathered from its parts.
  void Send(const uint8_t* header, size_t headerLen, const uint8_t* payload, size_t payloadLen,
            const boost::asio::ip::udp::endpoint& to);
  void Send(const uint8_t* header, size_t headerLen, const uint8_t* headerX, size_t headerXLen, const uint8_t* payload,
            size_t payloadLen, const boost::asio::ip::udp::endpoint& to);

  // Hands a list of received datagrams to the dispatch (server thread).
  void DispatchBatch(std::list<Packet*>& packets);
  void DispatchDatagram(uint8_t* buf, size_t len, const boost::asio::ip::udp::endpoint& from);
  // Through the proxy: unwraps a datagram the relay forwarded and dispatches it.
  void DispatchRelayedDatagram(uint8_t* buf, size_t len);
  // Whether a datagram from the endpoint of a pending outgoing session is the peer's own
  // TokenRequest or SessionRequest to us, not its answer to ours.
  bool IsFirstPacketOfIncoming(const uint8_t* buf, size_t len) const;
  // The periodic steps, also callable from a task on the server thread.
  void CheckTermination(uint64_t now);
  void CleanUp(uint64_t now);
  bool ResendRound(uint64_t nowMs);  // true when it stopped early

  Packet* AcquirePacket();
  void ReleasePacket(Packet* p) { m_PacketsPool.ReleaseMt(p); }
  // Receive thread: the datagrams the socket holds now, up to a batch, read without waiting.
  void ReceiveMore(boost::asio::ip::udp::socket& socket, std::list<Packet*>& batch);
  void EnqueueReceived(Packet* p);
  void EnqueueReceived(std::list<Packet*>& batch);
  size_t GetReceivedQueueSize() const;

  // Counters of the receive path.
  uint64_t GetNumReceiveWakeUps() const { return m_NumWakeUps; }
  uint64_t GetNumDroppedBatches() const { return m_NumDroppedBatches; }
  uint64_t GetNumDroppedPackets() const { return m_NumDroppedPackets; }  // single packets
  uint64_t GetNumRefusedIncoming() const { return m_NumRefusedIncoming; }

 protected:
  // For a stand-in transport that carries datagrams through a relay of its own.
  void SetThroughProxy(bool on) { m_IsThroughProxy = on; }

 private:
  class ReceiveService : public i2p::util::RunnableServiceWithWork {
   public:
    ReceiveService() : RunnableServiceWithWork("SSU2r") {}
  };
  using udp = boost::asio::ip::udp;

  void OpenSocket(const udp::endpoint& ep);
  udp::socket& SocketFor(bool v4) { return v4 ? m_SocketV4 : m_SocketV6; }
  void Receive(udp::socket& socket);
  void HandleReceivedFrom(const boost::system::error_code& ec, size_t bytes, Packet* packet, udp::socket& socket);
  void DrainReceivedQueue();
  void FlushLastSession();
  void ArmTerminationTimer();
  void ArmCleanupTimer();
  void ArmResendTimer(bool more);

  // The SOCKS5 proxy's control connection and UDP association (receive loop), in
  // SSU2Socks5Proxy.cpp.
  void OpenProxyControl();
  void HandleProxyConnect(const boost::system::error_code& ec);
  void SendProxyGreeting();
  void ReadProxyGreetingReply();
  void SendProxyAssociate();
  void ReadProxyAssociateReply();
  void StartProxyAssociation(const udp::endpoint& relay);
  void WatchProxyControl();
  void DropProxyAssociation();  // the connection, the relay endpoint and the IPv4 socket
  void CloseProxyControl();
  void ReconnectToProxy();
  void HandleProxyIOError(const char* what, const boost::system::error_code& ec);
  void SendViaProxyRelay(const uint8_t* header, size_t headerLen, const uint8_t* headerX, size_t headerXLen,
                         const uint8_t* payload, size_t payloadLen, const udp::endpoint& to);
  void SetProxyMTUs();

  SSU2ServerEnvironment m_Env;
  ReceiveService m_ReceiveService;
  udp::socket m_SocketV4, m_SocketV6;
  boost::asio::ip::address m_AddressV4 = boost::asio::ip::address_v4(), m_AddressV6 = boost::asio::ip::address_v6();
  std::shared_ptr<const SSU2LocalRouter> m_Local;

  std::unordered_map<uint64_t, std::shared_ptr<SSU2Session>> m_Sessions;
  std::map<i2p::data::IdentHash, std::weak_ptr<SSU2Session>> m_SessionsByRouterHash;
  mutable std::mutex m_SessionsByRouterHashMutex;
  std::map<udp::endpoint, std::shared_ptr<SSU2Session>> m_PendingOutgoingSessions;
  mutable std::mutex m_PendingOutgoingSessionsMutex;
  SSU2Tokens m_Tokens;
  std::unordered_map<uint32_t, std::weak_ptr<SSU2Session>> m_Relays;
  std::unordered_map<uint32_t, std::pair<std::weak_ptr<SSU2Session>, uint64_t>> m_PeerTests;
  std::unordered_map<uint32_t, std::pair<std::weak_ptr<SSU2PeerTestSession>, uint64_t>> m_RequestedPeerTests;
  std::vector<std::pair<i2p::data::IdentHash, uint32_t>> m_Introducers, m_IntroducersV6;

  i2p::util::MemoryPoolMt<Packet> m_PacketsPool;
  // Gathered datagrams (server thread).
  struct OutgoingDatagram {
    uint8_t buf[SSU2_MAX_PACKET_SIZE];
    size_t len;
    boost::asio::ip::udp::endpoint to;
  };
  bool BeginSendBatch();
  void EndSendBatch();
  void FlushSendBatch();
  void SendGathered(boost::asio::ip::udp::socket& socket, OutgoingDatagram* first, size_t count);
  std::atomic<std::thread::id> m_SendBatchOwner{};  // the thread whose sends are gathered
  int m_SendBatchDepth = 0;                         // its nested scopes
  std::vector<OutgoingDatagram> m_SendBatchDatagrams;
  size_t m_NumSendBatchDatagrams = 0;
  std::shared_ptr<SSU2DataPhasePools> m_DataPhasePools = std::make_shared<SSU2DataPhasePools>();
  boost::asio::steady_timer m_TerminationTimer, m_CleanupTimer, m_ResendTimer;
  boost::asio::steady_timer m_IntroducersUpdateTimer, m_IntroducersUpdateTimerV6;
  std::shared_ptr<SSU2Session> m_LastSession;
  bool m_IsPublished = true, m_SyncClockFromPeers = true;
  int64_t m_PendingClockOffset = 0;
  std::shared_ptr<const i2p::data::IdentityEx> m_PendingClockOffsetFrom;
  std::mt19937 m_Rng;
  mutable std::map<udp::endpoint, uint64_t> m_ConnectedRecently;
  mutable std::mutex m_ConnectedRecentlyMutex;
  std::list<Packet*> m_ReceivedPackets;
  mutable std::mutex m_ReceivedPacketsMutex;
  bool m_IsForcedFirewalled4 = false, m_IsForcedFirewalled6 = false;
  std::atomic<int> m_Version{2};
  bool m_IsThroughProxy = false;
  boost::asio::ip::tcp::endpoint m_ProxyEndpoint;
  std::unique_ptr<boost::asio::ip::tcp::socket> m_ProxyControl;
  std::array<uint8_t, 10> m_ProxyExchange{};
  uint8_t m_ProxyWatchByte = 0;
  std::atomic<std::shared_ptr<const udp::endpoint>> m_ProxyRelayEndpoint;
  std::unique_ptr<boost::asio::steady_timer> m_ProxyReconnectTimer;
  std::chrono::milliseconds m_ProxyReconnectInterval{std::chrono::seconds(30)};
  // Sends (server thread) against the IPv4 socket's closing and reopening (receive loop).
  std::mutex m_ProxySocketMutex;
  std::chrono::milliseconds m_ConnectTimeout{std::chrono::seconds(5)};
  std::atomic<uint64_t> m_NumWakeUps{0}, m_NumDroppedBatches{0}, m_NumDroppedPackets{0}, m_NumRefusedIncoming{0};
};

}  // namespace transport
}  // namespace i2p

#endif
