// The volunteer proxy: its settings, start-up, poll loop and shutdown; the client slots; the
// answering of client offers; the NAT type measurement and the relay-reachability test.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "common/Error.h"
#include "common/Event.h"
#include "common/Format.h"
#include "common/Messages.h"
#include "common/Signal.h"
#include "common/Task.h"
#include "lib/BytesLogger.h"
#include "lib/RelayConnection.h"
#include "lib/RtcAdapter.h"
#include "lib/SignalingServer.h"
#include "webrtc/RtcApi.h"

namespace glimmet {

// The built-in addresses of the network's services.
inline constexpr const char* kDefaultBrokerURL = "https://broker.glimmet.net/";
inline constexpr const char* kDefaultRelayURL = "wss://relay.glimmet.net/";
inline constexpr const char* kDefaultNATProbeURL = "https://broker.glimmet.net:8443/probe";
inline constexpr const char* kDefaultSTUNURL = "stun:stun1.glimmet.net:19302,stun:stun2.glimmet.net:3478";
inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(5);
inline constexpr Duration kDefaultMinPollInterval = std::chrono::seconds(1);
inline constexpr const char* kDefaultProxyType = "standalone";

// The longest wait for a client to open its data channel after the answer was sent.
inline constexpr Duration kDataChannelTimeout = std::chrono::seconds(20);
// The longest wait for the ICE gathering of an answer.
inline constexpr Duration kAnswerGatheringTimeout = std::chrono::milliseconds(3750);
// The longest wait for the ICE gathering of a NAT probe's offer.
inline constexpr Duration kProbeGatheringTimeout = std::chrono::seconds(20);
// The buffered-amount-low threshold of client data channels.
inline constexpr uint64_t kClientBufferedAmountLowThreshold = 262144;
// The relay-reachability test's back-off bounds.
inline constexpr Duration kReachabilityMinInterval = std::chrono::seconds(300);
inline constexpr Duration kReachabilityMaxInterval = std::chrono::seconds(86400);
// Ports wanted per client when a port range is set (10 clients assumed when unlimited).
inline constexpr uint64_t kPortsPerClient = 2;
inline constexpr uint64_t kUnlimitedCapacityEstimate = 10;

class GeoIP {
 public:
  virtual ~GeoIP() = default;
  virtual std::pair<std::string, bool> GetCountryByAddr(const boost::asio::ip::address& ip) = 0;
};

struct CovertDTLSConfig {
  bool Randomize = false;
  bool Mimic = false;
  std::string Fingerprint;
};

// Installs the ClientHello disguise on the engine settings.
Error SetCovertDTLSSettings(const CovertDTLSConfig* config, webrtc::RtcSettings* settings);

// The client slots: a counting semaphore of `capacity` permits (none when 0) with a counter.
class tokens_t {
 public:
  explicit tokens_t(uint64_t capacity) : capacity(capacity) {}
  // Takes a slot, waiting while every slot is in use.
  void get();
  // Gives a slot back.
  void ret();
  int64_t count() const { return clients.load(); }

 private:
  std::mutex m;
  std::condition_variable cv;
  uint64_t inUse = 0;  // entries of the bounded queue
  const uint64_t capacity;
  std::atomic<int64_t> clients{0};
};

std::shared_ptr<tokens_t> newTokens(uint64_t capacity);

// A periodic timer whose period can be changed; a reset makes the next tick one full
// period later.
class PollTicker {
 public:
  explicit PollTicker(Duration period);
  void Reset(Duration period);
  // Waits for the next tick; false when the ticker was stopped.
  bool Wait();
  void Stop();
  Duration Period() const;

 private:
  mutable std::mutex m;
  std::condition_variable cv;
  Duration period;
  std::chrono::steady_clock::time_point next;
  bool stopped = false;
};

// The work of the proxy that outlives a call: offer tasks and the client sessions they start.
// A session ends when its relay handler has finished and its data channel's close callback
// has run; Start waits for every piece to end before it returns, so that no callback of the
// WebRTC stack is still running when the caller tears the process down.
class SessionTracker {
 public:
  void Begin();
  void End();
  // Waits until nothing runs; false when something still ran after d.
  bool WaitIdle(Duration d);
  int64_t Live() const;

 private:
  mutable std::mutex m;
  std::condition_variable cv;
  int64_t live = 0;
};

// How often an offer task waiting for the client's data channel looks for a stop.
inline constexpr Duration kOfferStopCheck = std::chrono::milliseconds(100);
// The longest wait of Start, after a stop, for the client sessions to close.
inline constexpr Duration kSessionsCloseWait = std::chrono::seconds(40);

// Waits of the client sessions, the NAT probe and the reachability task; tests scale them.
struct ProxyTimings {
  Duration dataChannel = kDataChannelTimeout;
  Duration answerGathering = kAnswerGatheringTimeout;
  Duration probeDataChannel = kDataChannelTimeout;
  Duration probeGathering = kProbeGatheringTimeout;
  Duration reachabilityMin = kReachabilityMinInterval;
  Duration reachabilityMax = kReachabilityMaxInterval;
  Duration relayHandshake = kRelayHandshakeTimeout;
  Duration sessionsClose = kSessionsCloseWait;
};

class GlimmetProxy : public std::enable_shared_from_this<GlimmetProxy> {
 public:
  // Settings, set before Start.
  Duration PollInterval{0};
  Duration MinPollInterval{0};
  uint64_t Capacity = 0;
  std::string STUNURL;
  std::string BrokerURL;
  bool KeepLocalAddresses = false;
  std::string RelayURL;
  std::string Interface;
  std::string OutboundAddress;
  uint16_t EphemeralMinPort = 0;
  uint16_t EphemeralMaxPort = 0;
  std::string RelayDomainNamePattern;
  bool AllowProxyingToPrivateAddresses = false;
  bool AllowNonTLSRelay = false;
  std::string NATProbeURL;
  Duration NATTypeMeasurementInterval{0};
  std::string ProxyType;
  std::shared_ptr<event::GlimmetEventDispatcher> EventDispatcher;
  std::shared_ptr<OneShot> shutdown = std::make_shared<OneShot>();
  Duration SummaryInterval{0};
  std::shared_ptr<glimmet::GeoIP> GeoIP;
  glimmet::CovertDTLSConfig CovertDTLSConfig;

  ProxyTimings timings;

  // Blocks until Stop; a configuration error returns at once.
  Error Start();
  void Stop();

  // A new WebRTC API object for one peer connection.
  webrtc::RtcApi makeWebRTCAPI();

  // One poll with the session identifier; returns when the poll is answered.
  void runSession(const std::string& sid);
  Result<std::shared_ptr<webrtc::RtcPeerConnection>> makePeerConnectionFromOffer(
      const util::SessionDescription& offer, std::shared_ptr<OneShot> dataChan, const std::string& relayURL,
      const webrtc::RtcConfiguration& config);

  Error checkNATType(const std::string& probeURL, const webrtc::RtcConfiguration& config);
  Result<bool> evaluateConnectivityWithHelper(const std::string& probeURL, const webrtc::RtcConfiguration& config);
  Result<std::shared_ptr<webrtc::RtcPeerConnection>> makeNewPeerConnection(std::shared_ptr<OneShot> dataChan,
                                                                           const webrtc::RtcConfiguration& config);
  Error checkBridgeReachability();

  std::string getCurrentNATType() const;
  void setCurrentNATType(const std::string& t);
  bool RelayReachable() const { return relayReachable.load(); }
  // The ticks of the poll loop so far; each one polls when the relay is reachable.
  uint64_t PollTicks() const { return pollTicks.load(); }
  std::shared_ptr<tokens_t> Tokens() const { return tokens; }
  // Offer tasks and client sessions still running.
  int64_t LiveSessions() const { return sessions->Live(); }
  std::shared_ptr<bytesLogger> BytesLogger() const { return bytesLog; }
  const webrtc::RtcConfiguration& Config() const { return config; }

 private:
  void offerTask(messages::ProxyPollResponse reply, std::string sid);
  void emit(const event::GlimmetEvent& e);

  std::shared_ptr<periodicProxyStats> periodicStats;
  std::shared_ptr<bytesLogger> bytesLog;
  std::atomic<bool> relayReachable{false};
  std::shared_ptr<PollTicker> pollTicker;
  std::atomic<uint64_t> pollTicks{0};
  std::shared_ptr<SessionTracker> sessions = std::make_shared<SessionTracker>();

  std::shared_ptr<SignalingServer> broker;
  std::shared_ptr<tokens_t> tokens;
  webrtc::RtcConfiguration config;
  mutable std::shared_mutex natTypeLock;
  std::string currentNATType = "unknown";
};

// The probe URL with its query parameter "InCoSim" set to the level.
Result<std::string> probeURLWithInteractiveConnectivity(const std::string& probeURL, const std::string& level);

// The URL check of start-up: control characters and malformed schemes are refused.
Error ParseURLLeniently(const std::string& text);

// Every line feed followed by a tab.
std::string IndentSdp(const std::string& sdp);
// The value of every ICE password line ("a=ice-pwd:") replaced by "[redacted]": the
// password authenticates the session's connectivity checks and stays out of the log.
std::string RedactSdpCredentials(const std::string& sdp);
// A description as the log shows it: credentials redacted, lines indented.
std::string SdpForLog(const std::string& sdp);

}  // namespace glimmet
