#ifndef ZORV_DESTINATION_H
#define ZORV_DESTINATION_H

// Local destinations. A LeaseSetDestination owns a tunnel pool, builds and publishes its own
// lease set to the floodfills, looks up the lease sets of other destinations and handles the
// messages that reach it through its inbound tunnels. A ClientDestination adds its private
// keys, one encryption key per crypto type (kept in the data directory's "destinations" for
// a public destination), client authorisation of an encrypted lease set, the Data message
// dispatch and the datagram endpoint. A RunnableClientDestination runs on a thread of its own.
//
// Threads: every timer, lookup, publication and received message runs on the destination's
// I/O loop ("service"); other threads post to it. The remote lease sets and the own lease set
// have a mutex each and are read from any thread.

#include <boost/asio.hpp>

#include <cstdint>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "crypto/CryptoKey.h"
#include "data/Blinding.h"
#include "data/Identity.h"
#include "data/LeaseSet.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPProtocol.h"
#include "util/Mapping.h"
#include "util/util.h"

namespace i2p {
namespace data {
class RouterInfo;
}
namespace tunnel {
class TunnelPool;
class InboundTunnel;
class OutboundTunnel;
}  // namespace tunnel
namespace datagram {
class DatagramDestination;
}
namespace stream {
class Stream;
class StreamingDestination;
}  // namespace stream
namespace client {

// Options of the destinations' parameter map.
inline constexpr const char* I2CP_PARAM_INBOUND_TUNNEL_LENGTH = "inbound.length";
inline constexpr const char* I2CP_PARAM_OUTBOUND_TUNNEL_LENGTH = "outbound.length";
inline constexpr const char* I2CP_PARAM_INBOUND_TUNNELS_QUANTITY = "inbound.quantity";
inline constexpr const char* I2CP_PARAM_OUTBOUND_TUNNELS_QUANTITY = "outbound.quantity";
inline constexpr const char* I2CP_PARAM_INBOUND_TUNNELS_LENGTH_VARIANCE = "inbound.lengthVariance";
inline constexpr const char* I2CP_PARAM_OUTBOUND_TUNNELS_LENGTH_VARIANCE = "outbound.lengthVariance";
inline constexpr const char* I2CP_PARAM_TAGS_TO_SEND = "crypto.tagsToSend";
inline constexpr const char* I2CP_PARAM_RATCHET_INBOUND_TAGS = "crypto.ratchet.inboundTags";
inline constexpr const char* I2CP_PARAM_EXPLICIT_PEERS = "explicitPeers";
inline constexpr const char* I2CP_PARAM_TRUSTED_ROUTERS = "trustedRouters";
inline constexpr const char* I2CP_PARAM_INBOUND_RANDOM_KEY = "inbound.randomKey";
inline constexpr const char* I2CP_PARAM_OUTBOUND_RANDOM_KEY = "outbound.randomKey";
inline constexpr const char* I2CP_PARAM_INBOUND_NICKNAME = "inbound.nickname";
inline constexpr const char* I2CP_PARAM_OUTBOUND_NICKNAME = "outbound.nickname";
inline constexpr const char* I2CP_PARAM_DONT_PUBLISH_LEASESET = "i2cp.dontPublishLeaseSet";
inline constexpr const char* I2CP_PARAM_LEASESET_TYPE = "i2cp.leaseSetType";
inline constexpr const char* I2CP_PARAM_LEASESET_AUTH_TYPE = "i2cp.leaseSetAuthType";
inline constexpr const char* I2CP_PARAM_LEASESET_PRIV_KEY = "i2cp.leaseSetPrivKey";
inline constexpr const char* I2CP_PARAM_LEASESET_ENCRYPTION_TYPE = "i2cp.leaseSetEncType";
inline constexpr const char* I2CP_PARAM_LEASESET_CLIENT_DH = "i2cp.leaseSetClient.dh";
inline constexpr const char* I2CP_PARAM_LEASESET_CLIENT_PSK = "i2cp.leaseSetClient.psk";
inline constexpr const char* I2CP_PARAM_STREAMING_PROFILE = "i2p.streaming.profile";
inline constexpr const char* I2CP_PARAM_MIN_TUNNEL_LATENCY = "latency.min";
inline constexpr const char* I2CP_PARAM_MAX_TUNNEL_LATENCY = "latency.max";
inline constexpr const char* I2CP_PARAM_STREAMING_INITIAL_ACK_DELAY = "i2p.streaming.initialAckDelay";
inline constexpr const char* I2CP_PARAM_STREAMING_MAX_OUTBOUND_SPEED = "i2p.streaming.maxOutboundSpeed";
inline constexpr const char* I2CP_PARAM_STREAMING_MAX_INBOUND_SPEED = "i2p.streaming.maxInboundSpeed";
inline constexpr const char* I2CP_PARAM_STREAMING_MAX_CONCURRENT_STREAMS = "i2p.streaming.maxConcurrentStreams";
inline constexpr const char* I2CP_PARAM_STREAMING_MAX_CONNS_PER_MINUTE = "i2p.streaming.maxConnsPerMinute";
inline constexpr const char* I2CP_PARAM_STREAMING_MAX_WINDOW_SIZE = "i2p.streaming.maxWindowSize";
inline constexpr const char* I2CP_PARAM_STREAMING_ANSWER_PINGS = "i2p.streaming.answerPings";
inline constexpr const char* I2CP_PARAM_STREAMING_DONT_SIGN = "i2p.streaming.dontSign";
inline constexpr const char* I2CP_PARAM_STREAMING_MAX_RESENDS = "i2p.streaming.maxResends";

constexpr int DEFAULT_INBOUND_TUNNEL_LENGTH = 3;
constexpr int DEFAULT_OUTBOUND_TUNNEL_LENGTH = 3;
constexpr int DEFAULT_INBOUND_TUNNELS_QUANTITY = 5;
constexpr int DEFAULT_OUTBOUND_TUNNELS_QUANTITY = 5;
constexpr int DEFAULT_TAGS_TO_SEND = 40;
// A ratchet inbound tag count below this (other than 0) is raised to it.
constexpr int MIN_RATCHET_INBOUND_TAGS = 24;
constexpr int DEFAULT_LEASESET_TYPE = 3;
// Datagram destinations need many ratchet tags; an unset count becomes this.
constexpr int DATAGRAM_RATCHET_INBOUND_TAGS = 800;

// Timers and limits of publication and lookups (ms unless named otherwise).
constexpr int PUBLISH_CONFIRMATION_TIMEOUT = 1400;         // plus the tunnels' latencies
constexpr int PUBLISH_VERIFICATION_TIMEOUT = 5;            // s, plus 0-2 s
constexpr int PUBLISH_VERIFICATION_TIMEOUT_VARIANCE = 3;   // s
constexpr int PUBLISH_REGULAR_VERIFICATION_INTERNAL = 100; // s, re-verification of a verified set
constexpr int PUBLISH_MIN_INTERVAL = 20;                   // s between two publications
constexpr int PUBLISH_FAILED_RETRY = 11200;                // not ready: try again after this
constexpr int LEASESET_REQUEST_TIMEOUT = 1200;             // one attempt, plus the latencies
constexpr int MAX_LEASESET_REQUEST_TIMEOUT = 17000;        // a whole request
constexpr size_t MAX_NUM_FLOODFILLS_PER_REQUEST = 7;
constexpr int DESTINATION_CLEANUP_TIMEOUT = 44;            // s, plus 0-29 s
constexpr int DESTINATION_CLEANUP_TIMEOUT_VARIANCE = 30;   // s
constexpr uint64_t REMOTE_LEASESET_REFRESH_MARGIN = 5000;  // refresh a lease set expiring within
constexpr int TUNNEL_HOP_LATENCY_ESTIMATE = 250;           // per hop, while not measured
constexpr int MAX_LEASESET_TUNNELS = 16;
constexpr size_t MAX_DATABASE_STORE_RECORD = 4096;         // bytes of a stored lease set
constexpr int DESTINATION_STOP_TIMEOUT = 10;               // s a Stop waits for the service

constexpr int DEFAULT_INITIAL_ACK_DELAY = 200;  // ms
constexpr int DEFAULT_MAX_OUTBOUND_SPEED = 1730000000;
constexpr int DEFAULT_MAX_INBOUND_SPEED = 1730000000;
constexpr int DEFAULT_MAX_CONCURRENT_STREAMS = 2048;
constexpr int DEFAULT_MAX_CONNS_PER_MINUTE = 0;
constexpr int DEFAULT_MAX_WINDOW_SIZE = 512;
constexpr int MIN_WINDOW_SIZE = 3;
constexpr int DEFAULT_MAX_RESENDS = 10;

// Where destinations reach the rest of the router: the network database's floodfills and
// routers, the tunnels manager's pools and the dispatch of I2NP messages. Unset members ask
// those components. timerScale divides every timer of the destinations (tests run the
// schedule faster); the clocks of the decisions are the process's (util/Timestamp).
struct DestinationEnvironment {
  using RouterInfoPtr = std::shared_ptr<const i2p::data::RouterInfo>;
  using IdentHash = i2p::data::IdentHash;
  std::function<RouterInfoPtr(const IdentHash& key, const std::set<IdentHash>& excluded)> closestFloodfill;
  std::function<RouterInfoPtr(const IdentHash&)> findRouter;
  std::function<void(const IdentHash&)> requestRouter;  // fetch a router's record, not direct
  std::function<std::shared_ptr<i2p::tunnel::TunnelPool>(int inHops, int outHops, int inNum, int outNum,
                                                         int inVariance, int outVariance, bool highBandwidth)>
      createPool;
  std::function<void(std::shared_ptr<i2p::tunnel::TunnelPool>)> stopPool, deletePool;
  std::function<void(std::shared_ptr<I2NPMessage>)> dispatch;
  int timerScale = 1;
};
// Set before destinations are made (or, in tests, while none runs).
void SetDestinationEnvironment(DestinationEnvironment env);
const DestinationEnvironment& GetDestinationEnvironment();

// Milliseconds of a destination timer after the environment's scale.
boost::asio::chrono::microseconds ScaledTimer(uint64_t ms);

// The X25519 static key of a lease set's encryption key (types 4 to 7): false when it has none.
bool GetLeaseSetStaticKey(const i2p::data::LeaseSet& ls, uint8_t* pub);

struct IdentHashHash {
  size_t operator()(const i2p::data::IdentHash& h) const { return size_t(h.GetLL()); }
};

class LeaseSetDestination : public i2p::garlic::GarlicDestination,
                            public std::enable_shared_from_this<LeaseSetDestination> {
 public:
  // Called on the service thread; null: not found.
  using RequestComplete = std::function<void(std::shared_ptr<i2p::data::LeaseSet>)>;

  LeaseSetDestination(boost::asio::io_context& service, bool isPublic,
                      const i2p::util::Mapping* params = nullptr);
  ~LeaseSetDestination() override;
  LeaseSetDestination(const LeaseSetDestination&) = delete;
  LeaseSetDestination& operator=(const LeaseSetDestination&) = delete;

  virtual void Start();
  virtual void Stop();
  virtual bool Reconfigure(const i2p::util::Mapping& params);

  // GarlicDestination
  std::shared_ptr<const i2p::data::LocalLeaseSet> GetLeaseSet() override;
  std::shared_ptr<i2p::tunnel::TunnelPool> GetTunnelPool() const override { return m_Pool; }
  void SetLeaseSetUpdated(bool post) override;
  bool SubmitSessionKey(const uint8_t* key, const uint8_t* tag) override;
  void SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) override;
  void ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) override;
  void ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg) override;
  void HandleI2NPMessage(const uint8_t* buf, size_t len) override;
  bool HandleCloveI2NPMessage(I2NPMessageType typeID, const uint8_t* payload, size_t len, uint32_t msgID,
                              i2p::garlic::ECIESX25519AEADRatchetSession* from) override;

  std::shared_ptr<const i2p::data::LocalLeaseSet> GetCurrentLeaseSet() const;
  void SetLeaseSet(std::shared_ptr<const i2p::data::LocalLeaseSet> newLeaseSet);
  bool IsReady() const;
  void Publish();  // service thread

  // Lookups of remote lease sets.
  std::shared_ptr<i2p::data::LeaseSet> FindLeaseSet(const i2p::data::IdentHash& ident);
  // A copy of the remote lease sets the destination holds, taken under their lock.
  std::vector<std::shared_ptr<i2p::data::LeaseSet>> ListRemoteLeaseSets() const;
  bool RequestDestination(const i2p::data::IdentHash& dest, RequestComplete requestComplete = nullptr);
  bool RequestDestinationWithEncryptedLeaseSet(std::shared_ptr<const i2p::data::BlindedPublicKey> dest,
                                               RequestComplete requestComplete = nullptr);
  void CancelDestinationRequest(const i2p::data::IdentHash& dest, bool notify = true);
  void CancelDestinationRequestWithEncryptedLeaseSet(std::shared_ptr<const i2p::data::BlindedPublicKey> dest,
                                                     bool notify = true);
  size_t GetNumRemoteLeaseSets() const;
  size_t GetNumPendingRequests() const { return m_LeaseSetRequests.size(); }  // service thread

  boost::asio::io_context& GetService() { return m_Service; }
  // The ratchet sessions as take gives them, taken on the destination's thread; the future is
  // fulfilled there (broken when the loop drops the task unrun).
  template <typename Take>
  auto GetECIESx25519SessionsList(Take take) {
    using Item = std::invoke_result_t<Take&, const i2p::garlic::ECIESX25519AEADRatchetSession&>;
    auto task = std::make_shared<std::packaged_task<std::vector<Item>()>>(
        [self = shared_from_this(), take = std::move(take)]() mutable {
          std::vector<Item> out;
          for (const auto& session : self->CopyECIESx25519Sessions())
            if (session) out.push_back(take(*session));
          return out;
        });
    auto f = task->get_future();
    boost::asio::post(m_Service, [task] { (*task)(); });
    return f;
  }
  const std::string& GetNickname() const { return m_Nickname; }
  bool IsPublic() const { return m_IsPublic; }
  // Before the next publication; a server tunnel's section makes its destination public.
  void SetPublic(bool isPublic) { m_IsPublic = isPublic; }
  int GetLeaseSetType() const { return m_LeaseSetType; }
  int GetAuthType() const { return m_AuthType; }
  // The private key for others' encrypted lease sets that require client authorisation.
  const std::optional<i2p::data::Tag<32>>& GetLeaseSetPrivKey() const { return m_LeaseSetPrivKey; }
  // A setting that must keep the destination from publishing anything (an encrypted lease
  // set whose client authorisation cannot be built); the reason is logged.
  bool IsMisconfigured() const { return !m_ConfigError.empty(); }
  const std::string& GetConfigError() const { return m_ConfigError; }
  uint32_t GetPublishReplyToken() const { return m_PublishReplyToken; }  // service thread

  virtual i2p::data::CryptoKeyType GetPreferredCryptoType() const = 0;

 protected:
  virtual void CleanupDestination() {}
  virtual void HandleDataMessage(const uint8_t* buf, size_t len,
                                 i2p::garlic::ECIESX25519AEADRatchetSession* from) = 0;
  virtual void CreateNewLeaseSet(const std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel>>& tunnels) = 0;
  void RebuildLeaseSet();
  void SetLeaseSetType(int type) { m_LeaseSetType = type; }
  void SetConfigError(const std::string& reason);
  void SetNickname(const std::string& name) { m_Nickname = name; }

 private:
  struct LeaseSetRequest {
    explicit LeaseSetRequest(boost::asio::io_context& service) : requestTimeoutTimer(service) {}
    std::set<i2p::data::IdentHash> excluded;
    uint64_t requestTime = 0;  // ms
    boost::asio::steady_timer requestTimeoutTimer;
    std::list<RequestComplete> requestComplete;
    std::shared_ptr<i2p::tunnel::OutboundTunnel> outboundTunnel;
    std::shared_ptr<i2p::tunnel::InboundTunnel> replyTunnel;
    std::shared_ptr<const i2p::data::BlindedPublicKey> requestedBlindedKey;

    void Complete(std::shared_ptr<i2p::data::LeaseSet> ls) {
      auto callbacks = std::move(requestComplete);
      requestComplete.clear();
      for (auto& c : callbacks)
        if (c) c(ls);
    }
  };

  void ReadParameters(const i2p::util::Mapping& params, bool& isHighBandwidth, int& inLen, int& outLen, int& inQty,
                      int& outQty, int& inVar, int& outVar);
  void HandlePublishConfirmationTimeout(const boost::system::error_code& ecode, int timeout);
  void HandlePublishVerificationTimer(const boost::system::error_code& ecode);
  void HandlePublishDelayTimer(const boost::system::error_code& ecode);
  void HandlePublishDeliveryStatus(uint32_t msgID);
  void RetryPublishLater();
  void HandleDatabaseStore(const uint8_t* buf, size_t len, i2p::garlic::ECIESX25519AEADRatchetSession* from);
  void HandleDatabaseSearchReply(const uint8_t* buf, size_t len);
  void StartLeaseSetRequest(const i2p::data::IdentHash& key, RequestComplete requestComplete,
                            std::shared_ptr<const i2p::data::BlindedPublicKey> requestedBlindedKey);
  bool SendLeaseSetRequest(const i2p::data::IdentHash& key, std::shared_ptr<const i2p::data::RouterInfo> nextFloodfill,
                           std::shared_ptr<LeaseSetRequest> request);
  void RetryLeaseSetRequest(const i2p::data::IdentHash& key, std::shared_ptr<LeaseSetRequest> request);
  void HandleRequestTimoutTimer(const boost::system::error_code& ecode, const i2p::data::IdentHash& key);
  void HandleCleanupTimer(const boost::system::error_code& ecode);
  void DropExpiredRemoteLeaseSets();
  void DrainIncomingGarlic();
  void CompleteAllRequests();

  boost::asio::io_context& m_Service;
  mutable std::mutex m_RemoteLeaseSetsMutex;
  std::unordered_map<i2p::data::IdentHash, std::shared_ptr<i2p::data::LeaseSet>, IdentHashHash>
      m_RemoteLeaseSets;
  std::unordered_map<i2p::data::IdentHash, std::shared_ptr<LeaseSetRequest>, IdentHashHash>
      m_LeaseSetRequests;
  std::mutex m_IncomingGarlicMutex;
  std::list<std::shared_ptr<I2NPMessage>> m_IncomingGarlic;
  std::shared_ptr<i2p::tunnel::TunnelPool> m_Pool;
  mutable std::mutex m_LeaseSetMutex;
  std::shared_ptr<const i2p::data::LocalLeaseSet> m_LeaseSet;
  bool m_IsPublic;
  // Set by Stop: a timer handler already queued when Stop cancelled it finds it and does nothing,
  // so no publication or lookup starts on a stopped destination (a lookup would hold it).
  std::atomic<bool> m_IsStopped{false};
  uint32_t m_PublishReplyToken = 0;
  bool m_IsPublishRetryWait = false;  // the token is the not-ready wait's, no store is on its way
  uint64_t m_LastSubmissionTime = 0;  // s
  std::set<i2p::data::IdentHash> m_ExcludedFloodfills;
  boost::asio::steady_timer m_PublishConfirmationTimer, m_PublishVerificationTimer, m_PublishDelayTimer,
      m_CleanupTimer;
  std::string m_Nickname;
  int m_LeaseSetType = DEFAULT_LEASESET_TYPE;
  int m_AuthType = i2p::data::ENCRYPTED_LEASESET_AUTH_TYPE_NONE;
  std::optional<i2p::data::Tag<32>> m_LeaseSetPrivKey;
  std::string m_ConfigError;
};

class ClientDestination : public LeaseSetDestination {
 public:
  ClientDestination(boost::asio::io_context& service, const i2p::data::PrivateKeys& keys, bool isPublic,
                    const i2p::util::Mapping* params = nullptr);
  ~ClientDestination() override;

  void Start() override;
  void Stop() override;

  const i2p::data::PrivateKeys& GetPrivateKeys() const { return m_Keys; }
  bool Decrypt(const uint8_t* encrypted, uint8_t* data, i2p::data::CryptoKeyType preferredCrypto) override;
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Keys.GetPublic(); }
  bool SupportsEncryptionType(i2p::data::CryptoKeyType keyType) const override;
  const uint8_t* GetEncryptionPublicKey(i2p::data::CryptoKeyType keyType) const override;
  i2p::data::CryptoKeyType GetRatchetsCryptoType() const override;
  i2p::data::CryptoKeyType GetPreferredCryptoType() const override { return m_PreferredCryptoType; }
  std::vector<i2p::data::CryptoKeyType> GetEncryptionKeyTypes() const;
  std::shared_ptr<const std::vector<i2p::data::AuthPublicKey>> GetAuthKeys() const { return m_AuthKeys; }

  void ReplaceKeys(const i2p::data::PrivateKeys& keys);
  void RefreshOfflineSignature(const i2p::data::PrivateKeys& keys);

  void IncUseCount() { m_UseCount++; }
  void DecUseCount() {
    if (m_UseCount > 0) m_UseCount--;
  }
  int GetUseCount() const { return m_UseCount; }

  // Streaming options, read by the streaming destination and its streams.
  int GetStreamingAckDelay() const { return m_StreamingAckDelay; }
  int GetStreamingOutboundSpeed() const { return m_StreamingOutboundSpeed; }
  int GetStreamingInboundSpeed() const { return m_StreamingInboundSpeed; }
  int GetStreamingMaxConcurrentStreams() const { return m_StreamingMaxConcurrentStreams; }
  int GetStreamingMaxConnsPerMinute() const { return m_StreamingMaxConnsPerMinute; }
  int GetStreamingMaxWindowSize() const { return m_StreamingMaxWindowSize; }
  int GetStreamingMaxResends() const { return m_StreamingMaxResends; }
  bool IsStreamingAnswerPings() const { return m_IsStreamingAnswerPings; }
  bool IsStreamingDontSign() const { return m_IsStreamingDontSign; }

  // Datagrams.
  std::shared_ptr<i2p::datagram::DatagramDestination> CreateDatagramDestination(bool gzip = true, int version = 1);
  std::shared_ptr<i2p::datagram::DatagramDestination> GetDatagramDestination() const { return m_DatagramDestination; }

  // Streams. The callbacks run on the service thread; a null stream: none could be made.
  using StreamRequestComplete = std::function<void(std::shared_ptr<i2p::stream::Stream>)>;
  using StreamAcceptor = std::function<void(std::shared_ptr<i2p::stream::Stream>)>;
  void CreateStream(StreamRequestComplete streamRequestComplete, const i2p::data::IdentHash& dest, uint16_t port = 0);
  void CreateStream(StreamRequestComplete streamRequestComplete,
                    std::shared_ptr<const i2p::data::BlindedPublicKey> dest, uint16_t port = 0);
  std::shared_ptr<i2p::stream::Stream> CreateStream(std::shared_ptr<const i2p::data::LeaseSet> remote,
                                                    uint16_t port = 0);
  // Blocks until the asynchronous form has called back; never on the service thread.
  std::shared_ptr<i2p::stream::Stream> CreateStreamSync(const i2p::data::IdentHash& dest, uint16_t port = 0);
  std::shared_ptr<i2p::stream::Stream> CreateStreamSync(std::shared_ptr<const i2p::data::BlindedPublicKey> dest,
                                                        uint16_t port = 0);
  void SendPing(const i2p::data::IdentHash& to);
  void SendPing(std::shared_ptr<const i2p::data::BlindedPublicKey> to);
  void AcceptStreams(const StreamAcceptor& acceptor);
  void StopAcceptingStreams();
  bool IsAcceptingStreams() const;
  void AcceptOnce(const StreamAcceptor& acceptor);
  std::shared_ptr<i2p::stream::StreamingDestination> GetStreamingDestination(uint16_t port = 0) const;
  std::shared_ptr<i2p::stream::StreamingDestination> CreateStreamingDestination(uint16_t port, bool gzip = false);
  std::shared_ptr<i2p::stream::StreamingDestination> RemoveStreamingDestination(uint16_t port);
  std::vector<std::shared_ptr<i2p::stream::Stream>> GetAllStreams() const;
  bool DeleteStream(uint32_t recvStreamID);

  // The path of a public destination's key file of that crypto type.
  std::string GetEncryptionKeyFilePath(i2p::data::CryptoKeyType type) const;

 protected:
  void CleanupDestination() override;
  void HandleDataMessage(const uint8_t* buf, size_t len, i2p::garlic::ECIESX25519AEADRatchetSession* from) override;
  void CreateNewLeaseSet(const std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel>>& tunnels) override;

 private:
  void PersistEncryptionKeys(i2p::crypto::LocalEncryptionKey& key);
  bool ReadAuthKeys(const std::string& group, const i2p::util::Mapping& params);
  void StopDestination();

  i2p::data::PrivateKeys m_Keys;
  std::map<i2p::data::CryptoKeyType, std::shared_ptr<i2p::crypto::LocalEncryptionKey>> m_EncryptionKeys;
  i2p::data::CryptoKeyType m_PreferredCryptoType = 0;
  int m_StreamingAckDelay = DEFAULT_INITIAL_ACK_DELAY;
  int m_StreamingOutboundSpeed = DEFAULT_MAX_OUTBOUND_SPEED;
  int m_StreamingInboundSpeed = DEFAULT_MAX_INBOUND_SPEED;
  int m_StreamingMaxConcurrentStreams = DEFAULT_MAX_CONCURRENT_STREAMS;
  int m_StreamingMaxConnsPerMinute = DEFAULT_MAX_CONNS_PER_MINUTE;
  int m_StreamingMaxWindowSize = DEFAULT_MAX_WINDOW_SIZE;
  int m_StreamingMaxResends = DEFAULT_MAX_RESENDS;
  bool m_IsStreamingAnswerPings = true;
  bool m_IsStreamingDontSign = false;
  bool m_IsStarted = false;
  std::shared_ptr<i2p::datagram::DatagramDestination> m_DatagramDestination;
  // The default streaming destination (port 0) and those of bound ports; created and replaced
  // on the service thread.
  std::shared_ptr<i2p::stream::StreamingDestination> m_StreamingDestination;
  std::map<uint16_t, std::shared_ptr<i2p::stream::StreamingDestination>> m_StreamingDestinationsByPorts;
  std::shared_ptr<i2p::stream::StreamingDestination> m_LastStreamingDestination;  // dispatch cache
  uint16_t m_LastPort = 0;
  int m_UseCount = 0;
  uint64_t m_LastLeaseSetUpdate = 0;  // s, published time of the last LeaseSet2
  std::shared_ptr<std::vector<i2p::data::AuthPublicKey>> m_AuthKeys;
};

class RunnableClientDestination : private i2p::util::RunnableService, public ClientDestination {
 public:
  RunnableClientDestination(const i2p::data::PrivateKeys& keys, bool isPublic,
                            const i2p::util::Mapping* params = nullptr);
  ~RunnableClientDestination() override;

  void Start() override;
  void Stop() override;
  bool IsRunning() const { return RunnableService::IsRunning(); }
  const std::string& GetThreadName() const { return RunnableService::GetName(); }
};

}  // namespace client
}  // namespace i2p

#endif
