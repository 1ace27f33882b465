#ifndef ZORV_CONSOLE_STATE_H
#define ZORV_CONSOLE_STATE_H

// What the web console reads of the router and changes in it: one small interface that the
// page builders and the commands use, so that tests fill it with fixed values (the clock
// included). RouterConsoleState is the running router's.

#include <cstdint>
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
};

// The running router: options, router context, network database, transports, tunnels,
// client services and the daemon.
std::unique_ptr<ConsoleState> MakeRouterConsoleState();

}  // namespace http
}  // namespace i2p

#endif
