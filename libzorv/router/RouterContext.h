#ifndef ZORV_ROUTER_CONTEXT_H
#define ZORV_ROUTER_CONTEXT_H

// The local router: its keys and identity, the static keys of NTCP2 and SSU2, its own signed
// RouterInfo with the file router.info, its network status and error per address family, the
// addresses the transports publish, and the settings the daemon applies at start-up.
//
// Every change of the own record is made under the router info mutex, which is released
// before the record is rebuilt (UpdateRouterInfo); the save of router.info has its own mutex,
// never held together with the first.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "crypto/Crypto.h"
#include "crypto/CryptoKey.h"
#include "garlic/Garlic.h"
#include "data/Identity.h"
#include "netdb/NetDb.h"
#include "data/RouterInfo.h"
#include "util/util.h"

namespace i2p {
namespace garlic {
class RouterIncomingRatchetSession;
}

// Files of the data directory
constexpr char ROUTER_INFO[] = "router.info";
constexpr char ROUTER_KEYS[] = "router.keys";
constexpr char NTCP2_KEYS[] = "ntcp2.keys";
constexpr char SSU2_KEYS[] = "ssu2.keys";

constexpr uint64_t ROUTER_INFO_UPDATE_INTERVAL = 1800;  // s: the record is re-signed at least this often
constexpr char ROUTER_INFO_PROPERTY_LEASESETS[] = "netdb.knownLeaseSets";
constexpr char ROUTER_INFO_PROPERTY_ROUTERS[] = "netdb.knownRouters";
constexpr char ROUTER_VERSION[] = "0.9.71";

// Bandwidth limits of the class letters, in KB/s.
constexpr uint64_t LOW_BANDWIDTH_LIMIT = 48;
constexpr uint64_t HIGH_BANDWIDTH_LIMIT = 256;
constexpr uint64_t EXTRA_BANDWIDTH_LIMIT = 2048;

// Random ports: 9111 .. 30776
constexpr int MIN_RANDOM_PORT = 9111;
constexpr int RANDOM_PORT_RANGE = 21666;

// SSU2 MTU bounds
constexpr int MIN_SSU2_MTU = 1280;
constexpr int MAX_SSU2_MTU = 1500;

// The "Router" thread's timers, in milliseconds
constexpr uint64_t ROUTER_INFO_INITIAL_PUBLISH_INTERVAL = 10000;   // polls until a transport is reachable
constexpr uint64_t ROUTER_INFO_PUBLISH_INTERVAL = 2340000;         // between publication cycles
constexpr uint32_t ROUTER_INFO_PUBLISH_INTERVAL_VARIANCE = 105;    // s, jitter of the above
constexpr uint64_t ROUTER_INFO_CONFIRMATION_TIMEOUT = 1600;        // a floodfill's DeliveryStatus
constexpr uint64_t ROUTER_INFO_NO_TUNNELS_RETRY = 10000;           // offline, no floodfill, no tunnels
constexpr int ROUTER_INFO_MAX_PUBLISH_EXCLUDED_FLOODFILLS = 15;    // tries per cycle before a reset
constexpr uint64_t ROUTER_INFO_CONGESTION_UPDATE_INTERVAL = 660000;
constexpr uint32_t ROUTER_INFO_CONGESTION_UPDATE_VARIANCE = 130;   // s
constexpr uint64_t ROUTER_CLEANUP_INTERVAL = 102000;               // expiry of garlic tags and sessions
constexpr int TUNNEL_HOP_LATENCY_ESTIMATE = 250;                   // ms per hop while unmeasured

// Congestion thresholds, percent of the larger of the transit and the bandwidth load
constexpr int CONGESTION_LEVEL_MEDIUM = 70;
constexpr int CONGESTION_LEVEL_HIGH = 90;

// Clear text of the ECIES tunnel build request records
constexpr size_t ECIES_BUILD_REQUEST_RECORD_CLEAR_TEXT_SIZE = 464;
constexpr size_t SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE = 154;

enum RouterStatus : int32_t {
  eRouterStatusOK = 0,
  eRouterStatusFirewalled = 1,
  eRouterStatusUnknown = 2,
  eRouterStatusProxy = 3,
  eRouterStatusMesh = 4,
  eRouterStatusStan = 5
};
const char* GetRouterStatusName(RouterStatus status);

enum RouterError : int32_t {
  eRouterErrorNone = 0,
  eRouterErrorClockSkew = 1,
  eRouterErrorOffline = 2,
  eRouterErrorSymmetricNAT = 3,
  eRouterErrorFullConeNAT = 4,
  eRouterErrorNoDescriptors = 5
};

class RouterContext : public i2p::garlic::GarlicDestination {
 public:
  // The "Router" thread: timers, publication and the garlic endpoint.
  class RouterService : public i2p::util::RunnableServiceWithWork {
   public:
    RouterService() : RunnableServiceWithWork("Router") {}
  };

  // What each arming of a timer was for (the three publish uses share one timer).
  enum class TimerUse { eInitialPublish, ePublish, ePublishResend, eCongestion, eCleanup };
  // Told of every arming on the "Router" thread, with the delay in milliseconds before scaling.
  using TimerObserver = std::function<void(TimerUse use, uint64_t delayMs)>;

  // ntcp2.keys: static public key, static private key, IV
  struct NTCP2KeysRecord {
    uint8_t staticPublicKey[32];
    uint8_t staticPrivateKey[32];
    uint8_t iv[16];
  };
  static_assert(sizeof(NTCP2KeysRecord) == 80, "ntcp2.keys is 80 bytes");
  // ssu2.keys: static public key, static private key, intro key
  struct SSU2KeysRecord {
    uint8_t staticPublicKey[32];
    uint8_t staticPrivateKey[32];
    uint8_t intro[32];
  };
  static_assert(sizeof(SSU2KeysRecord) == 96, "ssu2.keys is 96 bytes");

  RouterContext();
  ~RouterContext() override;
  RouterContext(const RouterContext&) = delete;
  RouterContext& operator=(const RouterContext&) = delete;

  // Start-up and record maintenance. False when the router cannot keep its identity in the
  // data directory (a key file that cannot be read, kept aside or written): GetInitError says
  // why, and the router must not run.
  bool Initialise();
  const std::string& GetInitError() const { return m_InitError; }
  void UpdateRouterInfo();
  void UpdateTimestamp(uint64_t ts);  // wall-clock seconds
  void UpdateCaps(uint8_t caps);
  std::shared_ptr<i2p::data::RouterInfo::Buffer> CopyRouterInfoBuffer() const;
  std::shared_ptr<i2p::data::LocalRouterInfo> GetSharedRouterInfo();

  // Keys
  i2p::data::LocalRouterInfo& GetRouterInfo() { return m_RouterInfo; }
  const i2p::data::PrivateKeys& GetPrivateKeys() const { return m_Keys; }
  const i2p::data::IdentHash& GetIdentHash() const { return m_RouterInfo.GetIdentHash(); }
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Keys.GetPublic(); }
  const NTCP2KeysRecord* GetNTCP2Keys() const { return m_NTCP2Keys.get(); }
  const SSU2KeysRecord* GetSSU2Keys() const { return m_SSU2Keys.get(); }
  std::shared_ptr<i2p::crypto::X25519Keys> GetNTCP2StaticKeys();
  std::shared_ptr<i2p::crypto::X25519Keys> GetSSU2StaticKeys();

  // Settings
  void SetNetID(int netID) { m_NetID = netID; }
  int GetNetID() const { return m_NetID; }
  void SetFloodfill(bool floodfill);
  bool IsFloodfill() const { return m_IsFloodfill; }
  void SetAcceptsTunnels(bool acceptsTunnels) { m_AcceptsTunnels = acceptsTunnels; }
  bool AcceptsTunnels() const { return m_AcceptsTunnels; }
  void SetHiddenMode(bool hide) { m_IsHiddenMode = hide; }
  bool IsHiddenMode() const { return m_IsHiddenMode; }
  bool IsHidden() const { return m_IsHiddenMode; }
  // Class letter K, L, M, N, O, P or X (any other letter counts as L).
  void SetBandwidthCap(char letter);
  // Limit in KB/s; the class follows from the value.
  void SetBandwidth(int limit);
  uint64_t GetBandwidthLimit() const { return m_BandwidthLimit; }
  // The class letter of the current limit: the letter given or the one the value falls into.
  char GetBandwidthCap() const { return m_BandwidthCap; }
  void SetShareRatio(int percents);
  int GetShareRatio() const { return m_ShareRatio; }
  uint64_t GetTransitBandwidthLimit() const { return m_BandwidthLimit * uint64_t(m_ShareRatio) / 100; }
  void SetFamily(const std::string& family);
  std::string GetFamily() const;
  uint32_t GetUptime() const;
  uint64_t GetStartupTime() const { return m_StartupTime; }
  uint64_t GetLastUpdateTime() const { return m_LastUpdateTime; }
  bool IsUnreachable() const;

  // Status per address family
  RouterStatus GetStatus() const { return m_Status; }
  RouterStatus GetStatusV6() const { return m_StatusV6; }
  void ChangeNetworkStatusV4(RouterStatus status);
  void ChangeNetworkStatusV6(RouterStatus status);
  RouterError GetError() const { return m_Error; }
  RouterError GetErrorV6() const { return m_ErrorV6; }
  void SetError(RouterError error) { m_Error = error; }
  void SetErrorV6(RouterError error) { m_ErrorV6 = error; }
  bool GetTesting() const { return m_Testing; }
  bool GetTestingV6() const { return m_TestingV6; }
  void SetTesting(bool testing);
  void SetTestingV6(bool testing);
  void SetReachable(bool v4, bool v6);
  void SetUnreachable(bool v4, bool v6);

  // Addresses
  void UpdatePort(int port);
  void PublishNTCP2Address(int port, bool publish, bool v4, bool v6, bool ygg, int version);
  void PublishSSU2Address(int port, bool publish, bool v4, bool v6, int version);
  void UpdateAddress(const boost::asio::ip::address& host);
  void UpdateNTCP2AddressHost(const boost::asio::ip::address& host);
  void SetSupportsV4(bool supportsV4);
  void SetSupportsV6(bool supportsV6);
  void SetSupportsMesh(bool supportsMesh, const boost::asio::ip::address_v6& host);
  void SetMTU(int mtu, bool v4);
  bool AddSSU2Introducer(const i2p::data::RouterInfo::Introducer& introducer, bool v4);
  void RemoveSSU2Introducer(const i2p::data::IdentHash& h, bool v4);
  void UpdateSSU2Introducer(const i2p::data::IdentHash& h, bool v4, uint32_t iTag, uint32_t iExp);
  void ClearSSU2Introducers(bool v4);

  // Checks of the key files' contents. The bytes of router.keys: the keys they hold, or the
  // reason they are damaged (they do not parse, bytes follow them, or a private key does not
  // make its public key).
  static std::string CheckRouterKeys(const uint8_t* buf, size_t len, i2p::data::PrivateKeys& keys);
  // An X25519 static key record: the private half makes the public half.
  static bool StaticKeysMatch(const uint8_t* publicKey, const uint8_t* privateKey);

  // The process-wide plain generator's random port: 9111..30776, never a reserved port.
  static int RandomPort();

  // ECIES build request records addressed to us: the 32-byte ephemeral key, the ciphertext of
  // the clear text (464 bytes long, 154 short) and the 16-byte tag. Only the transit-tunnel
  // build thread calls these (the key agreement is not shared between threads); the Noise
  // state after the record, from which the reply keys follow, is returned to each caller.
  bool DecryptTunnelBuildRecord(const uint8_t* encrypted, uint8_t* data,
                                i2p::crypto::NoiseSymmetricState& noiseState) const;
  bool DecryptTunnelShortRequestRecord(const uint8_t* encrypted, uint8_t* data,
                                       i2p::crypto::NoiseSymmetricState& noiseState) const;
  const i2p::crypto::NoiseSymmetricState& GetInitialNoiseState() const { return m_InitialNoiseState; }

  // The garlic endpoint of messages addressed to the router itself. The entry points post
  // to the "Router" thread, where all garlic state of the router is touched.
  bool Decrypt(const uint8_t* encrypted, uint8_t* data, i2p::data::CryptoKeyType preferredCrypto) override;
  void SubmitECIESx25519Key(const uint8_t* key, uint64_t tag) override;
  void ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg) override;
  void ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg) override;
  void SetLeaseSetUpdated(bool post = false) override;
  std::shared_ptr<const i2p::data::LocalLeaseSet> GetLeaseSet() override;
  std::shared_ptr<i2p::tunnel::TunnelPool> GetTunnelPool() const override;
  void HandleI2NPMessage(const uint8_t* buf, size_t len) override;
  bool HandleCloveI2NPMessage(I2NPMessageType typeID, const uint8_t* payload, size_t len, uint32_t msgID,
                              i2p::garlic::ECIESX25519AEADRatchetSession* from) override;
  // The context as a garlic destination for holders by shared pointer; owns nothing.
  std::shared_ptr<i2p::garlic::GarlicDestination> GetSharedDestination();

  // Congestion: percent load (the larger of transit and transports), and the record's level.
  int GetCongestionLevel(bool longTerm) const;
  void UpdateCongestion();
  // Transit tunnels in percent of the limit (100 when no transit tunnel is allowed).
  static int TransitLoad(uint64_t numTransitTunnels, uint32_t limit);
  // The record's congestion level 0..3 for the settings and the larger load in percent.
  static int CongestionLevelFor(bool acceptsTunnels, int shareRatio, int load);

  // The "Router" thread. The daemon starts it after the tunnels and stops it before them.
  void StartService();
  void StopService();
  bool IsServiceRunning() const;
  // Multiplies the timer delays of every use, or of one (1 = real time); set before StartService.
  void SetTimerScale(double scale) { m_TimerScale.fill(scale); }
  void SetTimerScale(TimerUse use, double scale) { m_TimerScale[size_t(use)] = scale; }
  void SetTimerObserver(TimerObserver observer) { m_TimerObserver = std::move(observer); }
  // One publication attempt (Router thread only): milliseconds to wait for the confirmation.
  uint64_t Publish();

 private:
  // Garlic endpoint handlers, on the "Router" thread
  void PostGarlicMessage(std::shared_ptr<I2NPMessage> msg);
  void HandleGarlicMessageOnRouter(std::shared_ptr<I2NPMessage> msg);
  void HandleDeliveryStatusOnRouter(std::shared_ptr<I2NPMessage> msg);
  // Posts to the "Router" loop; false when there is no service.
  bool PostToService(std::function<void()> handler);

  // Timers
  using Timer = boost::asio::steady_timer;
  void Arm(Timer& timer, TimerUse use, uint64_t delayMs, void (RouterContext::*handler)(const boost::system::error_code&));
  void ScheduleInitialPublish();
  void SchedulePublish();
  void SchedulePublishResend(uint64_t delayMs);
  void ScheduleCongestionUpdate();
  void ScheduleCleanupTimer();
  void HandleInitialPublishTimer(const boost::system::error_code& ec);
  void HandlePublishTimer(const boost::system::error_code& ec);
  void HandlePublishResendTimer(const boost::system::error_code& ec);
  void HandleCongestionUpdateTimer(const boost::system::error_code& ec);
  void HandleCleanupTimer(const boost::system::error_code& ec);
  void UpdateStats();
  int GetTransitLoad() const;
  uint32_t GarlicDraw() { return uint32_t(GetRng()()); }

  enum class LoadResult { eLoaded, eCreateNew, eFailed };
  LoadResult Load();
  // A key file that is missing gives false; one that is damaged is moved aside first (false
  // too); a read or move failure sets the init error.
  bool ReadKeyFile(const char* name, std::vector<uint8_t>& data);
  bool KeepDamagedFile(const char* name, const std::string& reason);
  bool Fail(const std::string& reason);
  bool CreateNewRouter();
  bool SaveKeys();
  void NewRouterInfo();
  // New static keys, written to their file; false (logged) when the file cannot be written.
  bool NewNTCP2Keys();
  bool NewSSU2Keys();
  void UpdateNTCP2Keys();  // router info mutex held
  void UpdateSSU2Keys();   // router info mutex held
  void SaveRouterInfoTask();
  void SetSupports(bool v4, bool on);
  // 32-bit draws for jitter and seeding
  uint32_t RandomDraw();
  bool DecryptECIESTunnelBuildRecord(const uint8_t* encrypted, uint8_t* data, size_t clearTextSize,
                                     i2p::crypto::NoiseSymmetricState& noiseState) const;

  i2p::data::LocalRouterInfo m_RouterInfo;
  i2p::data::PrivateKeys m_Keys;
  std::shared_ptr<i2p::crypto::CryptoKeyDecryptor> m_Decryptor, m_TunnelDecryptor;
  std::atomic<uint64_t> m_LastUpdateTime{0};
  std::atomic<bool> m_AcceptsTunnels{true}, m_IsFloodfill{false};
  std::atomic<uint64_t> m_StartupTime{0};
  std::atomic<uint64_t> m_BandwidthLimit{0};
  std::atomic<char> m_BandwidthCap{0};
  std::atomic<int> m_ShareRatio{100};
  std::atomic<RouterStatus> m_Status{eRouterStatusUnknown}, m_StatusV6{eRouterStatusUnknown};
  std::atomic<RouterError> m_Error{eRouterErrorNone}, m_ErrorV6{eRouterErrorNone};
  std::atomic<bool> m_Testing{false}, m_TestingV6{false};
  std::atomic<int> m_NetID{2};
  std::unique_ptr<NTCP2KeysRecord> m_NTCP2Keys;
  std::unique_ptr<SSU2KeysRecord> m_SSU2Keys;
  std::shared_ptr<i2p::crypto::X25519Keys> m_NTCP2StaticKeys, m_SSU2StaticKeys;
  std::mutex m_StaticKeysMutex;
  i2p::crypto::NoiseSymmetricState m_InitialNoiseState;
  std::atomic<bool> m_IsHiddenMode{false};
  mutable std::mutex m_RouterInfoMutex;
  std::shared_ptr<i2p::data::RouterInfo::Buffer> m_SaveBuffer;
  std::mutex m_SaveBufferMutex;
  bool m_IsSaving = false;
  std::mutex m_RngMutex;
  std::mt19937 m_Rng;

  std::shared_ptr<i2p::garlic::RouterIncomingRatchetSession> m_ECIESSession;
  mutable std::mutex m_ServiceMutex;  // guards the service pointer against posters
  std::unique_ptr<RouterService> m_Service;
  std::unique_ptr<Timer> m_PublishTimer, m_CongestionTimer, m_CleanupTimer;
  std::unordered_set<i2p::data::IdentHash, i2p::data::IdentHashHasher> m_PublishExcluded;
  uint32_t m_PublishReplyToken = 0;
  std::array<double, 5> m_TimerScale{1.0, 1.0, 1.0, 1.0, 1.0};  // by TimerUse
  TimerObserver m_TimerObserver;
  std::string m_InitError;
};

extern RouterContext context;

}  // namespace i2p

#endif
