#ifndef ZORV_I2P_CONTROL_STATE_H
#define ZORV_I2P_CONTROL_STATE_H

// What I2PControl reads of the router and changes in it, behind one small interface, so that
// the request path runs in tests and the fuzzer on fixed values (the clock included).
// MakeRouterI2PControlState gives the running router's.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace i2p {
namespace client {

// Momentary values for the RouterInfo method, read at the moment of the request.
struct I2PControlRouterStats {
  uint64_t uptime = 0;  // seconds
  bool sharedDestinationReady = false;
  int knownPeers = 0, activePeers = 0, floodfills = 0, leaseSets = 0;
  double inBandwidth1s = 0, inBandwidth15s = 0, outBandwidth1s = 0, outBandwidth15s = 0;
  double transitBandwidth15s = 0;  // bytes per second
  int status = 2, statusV6 = 2, error = 0, errorV6 = 0;
  bool testing = false, testingV6 = false;
  int transitTunnels = 0, inboundTunnels = 0, outboundTunnels = 0;
  double tunnelCreationSuccessRate = 0;  // 0..1
  int totalSuccessfulBuilds = 0, totalFailedBuilds = 0;
  int tunnelsQueue = 0, transitQueue = 0;
  uint64_t totalReceived = 0, totalSent = 0, totalTransit = 0;  // bytes
};

struct I2PControlTunnelInfo {
  std::string name;
  std::string address;          // ".b32.i2p" of the tunnel's local destination
  std::optional<uint16_t> port;  // server tunnels over streams: the I2P port they accept on
};

struct I2PControlSamSocketInfo {
  int type = 0;      // 0 unknown, 1 session, 2 stream, 3 acceptor, 4 forward, 5 terminated
  std::string peer;  // "ip:port", an IPv6 address in brackets; empty when the peer has gone
};

struct I2PControlSamSessionInfo {
  std::string id, name, address;
  std::vector<I2PControlSamSocketInfo> sockets;
};

// The client services as the ClientServicesInfo method reports them; a service that is not
// running (or not built into this router) is absent.
struct I2PControlClientServices {
  std::vector<I2PControlTunnelInfo> clientTunnels;  // TCP ones first, then UDP ones
  std::vector<I2PControlTunnelInfo> serverTunnels;
  std::optional<std::string> httpProxy, socksProxy;  // the proxy's address
  std::optional<std::vector<I2PControlSamSessionInfo>> sam;
  bool bob = false, i2cp = false;
};

struct I2PControlLeaseSetInfo {
  std::string address;
  int storeType = 1, encType = 0;
};

struct I2PControlStreamInfo {
  uint32_t id = 0;
  std::string destination;  // empty while the remote identity is not known
  uint64_t sent = 0, received = 0;
};

struct I2PControlLocalDestination {
  std::string address;
  std::vector<I2PControlLeaseSetInfo> leaseSets;  // the remote ones it holds
  std::vector<I2PControlStreamInfo> streams;
};

class I2PControlState {
 public:
  virtual ~I2PControlState() = default;

  // The corrected wall clock, whole seconds.
  virtual uint64_t NowSeconds() const = 0;
  virtual I2PControlRouterStats RouterStats() const = 0;
  // KB/s, one limit for both directions.
  virtual void SetBandwidth(int limit) = 0;
  virtual int GetBandwidthLimit() const = 0;
  // Runs to its end on the caller's thread.
  virtual void Reseed() = 0;
  virtual void SetAcceptsTunnels(bool accepts) = 0;
  // Seconds until the last current transit tunnel expires, 0 when there is none.
  virtual int GetTransitTunnelsExpirationTimeout() const = 0;
  // Clears the daemon's running flag.
  virtual void StopRouter() = 0;
  virtual I2PControlClientServices ClientServices() const = 0;
  // The local destination a name (".b32.i2p", an address book host, a Base64 destination)
  // resolves to; none for an unknown name, a blinded address or a remote destination.
  virtual std::optional<I2PControlLocalDestination> FindLocalDestination(const std::string& name) const = 0;
};

std::unique_ptr<I2PControlState> MakeRouterI2PControlState();

}  // namespace client
}  // namespace i2p

#endif
