#ifndef ZORV_CONSOLE_STATE_H
#define ZORV_CONSOLE_STATE_H

// What the web console reads of the router and changes in it: one small interface that the
// page builders and the commands use, so that tests fill it with fixed values (the clock
// included). RouterConsoleState is the running router's.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/Identity.h"

namespace i2p {
namespace http {

// The console's options, read once per request.
struct ConsoleSettings {
  std::string webroot = "/";
  std::string theme = "light";
  std::string hostname = "localhost";
  std::string user = "zorv";
  std::string pass;
  bool auth = false;
  bool strictHeaders = true;
  bool showTotalTCSR = false;
  bool i2pcontrolEnabled = false;
  std::string dataDir;
};

// One slot of the own RouterInfo's addresses, as the status page shows it.
struct ConsoleAddress {
  enum Transport { eUnknown = 0, eNTCP2, eSSU2 };
  Transport transport = eUnknown;
  bool isV6 = false;    // an IPv6 address (host or capability)
  bool alsoV4 = false;  // an IPv6 address that also has the IPv4 capability or host
  bool published = false;
  std::string host;
  int port = 0;
};

// Momentary values of the router for the page frame and the status page.
struct RouterSnapshot {
  uint32_t uptime = 0;
  int status = 2, statusV6 = 2;  // RouterStatus: 0 OK ... 5 Stan
  int error = 0, errorV6 = 0;    // RouterError: 0 none ... 5 No Descriptors
  bool testing = false, testingV6 = false;
  bool supportsV4 = false, supportsV6 = false;  // an IPv4 / IPv6 transport in the own RouterInfo
  int32_t gracefulSecondsLeft = 0;
  std::string family;
  double tunnelCreationSuccessRate = 0;
  int totalSuccessfulBuilds = 0, totalFailedBuilds = 0;
  uint64_t totalReceived = 0, totalSent = 0, totalTransit = 0;
  uint32_t inBandwidth = 0, outBandwidth = 0, transitBandwidth = 0;  // bytes per second
  std::string dataDir;
  std::string identBase64;
  std::string routerFamily, routerCaps;  // RouterInfo properties
  // NTCP2 IPv4, NTCP2 IPv6, SSU2 IPv4, SSU2 IPv6, Mesh; an empty slot holds none
  std::optional<ConsoleAddress> addresses[5];
  int numRouters = 0, numFloodfills = 0, numLeaseSets = 0;
  int numClientTunnels = 0;  // own inbound plus outbound
  int numTransitTunnels = 0;
  bool floodfill = false, acceptsTunnels = true;
  bool httpProxy = false, socksProxy = false, bob = false, sam = false, i2cp = false;
};

// One of the router's own tunnels as the tunnel lists show it.
struct ConsoleTunnelHop {
  i2p::data::IdentHash ident;
  char bandwidth = 0;  // the router's bandwidth class letter; 0 when the network database lacks it
};
struct ConsoleTunnel {
  uint32_t id = 0;
  int state = 0;        // TunnelState number
  int32_t latency = -1; // microseconds, -1 until measured
  std::vector<ConsoleTunnelHop> hops;  // in the order the tunnel visits them for the page
  uint64_t bytes = 0;   // received through an inbound tunnel, sent through an outbound one
  bool exploratory = false;
};

struct ConsoleStream {
  uint32_t recvStreamID = 0;
  std::optional<i2p::data::IdentHash> remote;  // absent while the remote identity has not arrived
  uint64_t sent = 0, received = 0;
  uint64_t unacked = 0, receiveQueue = 0, sendBuffer = 0;
  double rtt = 0, window = 0;
  int status = 0;
};

struct ConsoleRemoteLeaseSet {
  i2p::data::IdentHash ident;
  int storeType = 1;
  std::optional<uint16_t> encryptionType;  // absent when the lease set has no usable key
};

struct ConsoleRatchetSession {
  std::optional<i2p::data::IdentHash> remote;
  int state = 0;
};
using ConsoleRatchetSessions = std::vector<ConsoleRatchetSession>;

// A local destination as its page shows it, copied under its owners' locks.
struct ConsoleDestination {
  std::shared_ptr<const i2p::data::IdentityEx> identity;
  std::string nickname;
  int leaseSetType = 3, authType = 0;
  bool isPublic = true;
  std::vector<ConsoleRemoteLeaseSet> remoteLeaseSets;
  bool hasPool = false;
  std::vector<ConsoleTunnel> inbound, outbound;
  uint64_t elGamalIncomingTags = 0;
  std::vector<std::pair<i2p::data::IdentHash, uint32_t>> elGamalSessions;  // remote, outgoing tags
  uint64_t ratchetIncomingTags = 0;
  // The ratchet sessions, listed by the destination's own thread; nothing when the list has
  // not arrived by the deadline.
  std::function<std::optional<ConsoleRatchetSessions>(std::chrono::steady_clock::time_point deadline)>
      ratchetSessions;
  std::vector<ConsoleStream> streams;
};

struct ConsoleI2CPSession {
  uint16_t id = 0;
  std::optional<i2p::data::IdentHash> ident;  // absent until the client created its destination
  std::string nickname;
};

struct ConsoleTunnels {
  uint64_t queueSize = 0, tbmQueueSize = 0;
  std::vector<ConsoleTunnel> inbound, outbound;
};

struct ConsoleTransitTunnel {
  enum Kind { eParticipant, eGateway, eEndpoint };
  Kind kind = eParticipant;
  uint32_t id = 0;
  uint64_t bytes = 0;
  std::string next;
};

// A transport session's values, read as momentary values after the table was copied.
struct ConsoleTransportSession {
  boost::asio::ip::address address;
  uint16_t port = 0;
  bool established = true, outgoing = false;
  i2p::data::IdentHash ident;
  uint64_t sent = 0, received = 0;
  uint32_t relayTag = 0;
  uint64_t sendQueue = 0;
  uint64_t handshakeMs = 0;
  int pqLevel = 2;
};
using ConsoleTransportSessions = std::vector<ConsoleTransportSession>;

// A lease set of the network database: the reference copied under the database's lock, the
// record parsed afterwards.
struct ConsoleStoredLeaseSet {
  i2p::data::IdentHash ident;
  int storeType = 1;
  std::shared_ptr<const std::vector<uint8_t>> record;
};

struct ConsoleSAMSessionRow {
  std::string id;
  std::string nickname;
};
struct ConsoleSAMSocket {
  int type = 0;  // 0 unknown, 1 session, 2 stream, 3 acceptor, 4 forward, 5 terminated
  bool open = false;
  std::string endpoint;  // empty when it cannot be read (the peer has gone)
};
struct ConsoleSAMSession {
  i2p::data::IdentHash ident;
  std::vector<ConsoleSAMSocket> sockets;
};

struct ConsoleService {
  std::string name;
  i2p::data::IdentHash ident;
  int port = 0;  // a server tunnel's I2P port
};
struct ConsoleServices {
  std::vector<ConsoleService> clientTunnels;
  std::optional<i2p::data::IdentHash> httpProxy, socksProxy;
  std::vector<ConsoleService> serverTunnels, udpClients, udpServers;
};

// The torrents engines and the registries of the torrents RPC servers.
struct ConsoleTorrentsEngine {
  std::string name;
  i2p::data::IdentHash ident;
  bool web = true;
};
struct ConsoleRPCServer {
  int port = 0;
  // path -> the registered engine's name, absent when the engine has gone; ascending path
  std::vector<std::pair<std::string, std::optional<std::string>>> registry;
};
struct ConsoleTorrents {
  std::vector<ConsoleTorrentsEngine> engines;
  std::vector<std::optional<ConsoleRPCServer>> servers;  // an empty slot: a missing server
};

class ConsoleState {
 public:
  virtual ~ConsoleState() = default;

  virtual ConsoleSettings Settings() const = 0;
  virtual RouterSnapshot Snapshot() const = 0;
  // The corrected wall clock.
  virtual uint64_t NowSeconds() const = 0;
  virtual uint64_t NowMilliseconds() const = 0;

  // Router commands.
  virtual void SetAcceptsTunnels(bool accepts) = 0;
  virtual void SetGracefulSecondsLeft(int32_t seconds) = 0;
  virtual void Terminate() = 0;
  virtual void PeerTest() = 0;
  virtual void ReloadTunnels() = 0;
  virtual int GetLogLevel() const = 0;
  virtual void SetLogLevelByName(const std::string& name) = 0;
  virtual void ReopenLog() = 0;
  virtual uint32_t GetMaxTransitTunnels() const = 0;
  virtual void SetMaxTransitTunnels(uint32_t limit) = 0;

  // Local destinations by ident hash.
  virtual bool HasLocalDestination(const i2p::data::IdentHash& ident) const = 0;
  // False when the destination or the stream is not there.
  virtual bool DeleteStream(const i2p::data::IdentHash& ident, uint32_t streamID) = 0;
  // Sets the expiration of a remote lease set the destination holds; false when it holds none.
  virtual bool ExpireRemoteLeaseSet(const i2p::data::IdentHash& ident, const i2p::data::IdentHash& remote,
                                    uint64_t expirationMs) = 0;
  // The destination's keys, for signing a registration line.
  virtual std::optional<i2p::data::PrivateKeys> GetLocalDestinationKeys(const i2p::data::IdentHash& ident) const = 0;

  // Pages. Local destinations in the registry's key order.
  virtual std::vector<i2p::data::IdentHash> ListLocalDestinations() const = 0;
  virtual std::optional<ConsoleDestination> GetLocalDestination(const i2p::data::IdentHash& ident) const = 0;
  // In ascending session ID; nothing without an I2CP server.
  virtual std::optional<std::vector<ConsoleI2CPSession>> ListI2CPSessions() const = 0;
  // The session's destination; nothing when the session or its destination is not there.
  virtual std::optional<ConsoleDestination> GetI2CPDestination(uint16_t sessionID) const = 0;

  virtual ConsoleTunnels GetTunnels() const = 0;
  virtual int CountTransitTunnels() const = 0;
  virtual std::vector<ConsoleTransitTunnel> ListTransitTunnels() const = 0;

  // Nothing when that transport does not run. The SSU2 table is copied on its own thread; a
  // copy not delivered by the deadline is given up (available false).
  virtual std::optional<ConsoleTransportSessions> NTCP2Sessions() const = 0;
  struct SessionsReply {
    bool available = false;
    ConsoleTransportSessions sessions;
  };
  virtual std::optional<SessionsReply> SSU2Sessions(std::chrono::steady_clock::time_point deadline) const = 0;

  virtual std::vector<ConsoleStoredLeaseSet> ListNetDbLeaseSets() const = 0;

  // Nothing when SAM is off (ListSAMSessions) or the session is unknown (FindSAMSession).
  virtual std::optional<std::vector<ConsoleSAMSessionRow>> ListSAMSessions() const = 0;
  virtual std::optional<ConsoleSAMSession> FindSAMSession(const std::string& id) const = 0;
  virtual ConsoleServices GetServices() const = 0;
  virtual ConsoleTorrents GetTorrentsTunnels() const = 0;
};

// The running router: options, router context, network database, transports, tunnels,
// client services and the daemon.
std::unique_ptr<ConsoleState> MakeRouterConsoleState();
// A connected socket's remote endpoint ("address:port", "[address]:port"); empty when it
// cannot be read, as for a socket whose peer has gone.
std::string SocketEndpointText(const boost::asio::ip::tcp::socket& socket);

}  // namespace http
}  // namespace i2p

#endif
