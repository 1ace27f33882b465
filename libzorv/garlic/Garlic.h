#ifndef ZORV_GARLIC_H
#define ZORV_GARLIC_H

// Garlic endpoints: the base of the router context and of every local destination. An
// endpoint owns its outgoing routing sessions (ElGamal/AES and ECIES-X25519 ratchet), its
// incoming keys (ElGamal/AES session tags and ratchet tags), dispatches received Garlic
// messages to the right decryption path, handles their cloves, and keeps its incoming
// ElGamal/AES tags across restarts in the data directory's "tags" folder.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/BigEndian.h"
#include "crypto/Crypto.h"
#include "i2np/I2NPProtocol.h"
#include "data/Identity.h"
#include "data/LeaseSet.h"
#include "data/LocalDestination.h"
#include "data/RoutingDestination.h"
#include "util/Tag.h"

namespace i2p {
namespace tunnel {
class TunnelPool;
class InboundTunnel;
class OutboundTunnel;
}  // namespace tunnel
namespace garlic {

class ElGamalAESSession;
class ECIESX25519AEADRatchetSession;
class ReceiveRatchetTagSet;

// Incoming ElGamal session tags expire after this many seconds; so do their files in "tags".
constexpr int64_t INCOMING_TAGS_EXPIRATION_TIMEOUT = 960;
constexpr int64_t OUTGOING_TAGS_EXPIRATION_TIMEOUT = 720;       // seconds
constexpr int64_t OUTGOING_TAGS_CONFIRMATION_TIMEOUT = 10;      // seconds
constexpr uint64_t LEASESET_CONFIRMATION_TIMEOUT = 4000;        // milliseconds
constexpr uint32_t ROUTING_PATH_EXPIRATION_TIMEOUT = 120;       // seconds
constexpr uint64_t INCOMING_SESSIONS_MINIMAL_INTERVAL = 200;    // milliseconds
constexpr uint64_t GARLIC_MESSAGE_EXPIRATION_TIMEOUT = 8000;    // milliseconds, cloves and payloads
constexpr int DEFAULT_NUM_TAGS = 32;
constexpr int NUM_TAGS_WITHOUT_LEASESET = 4;
constexpr uint64_t ECIESX25519_SESSION_REPLACE_TIMEOUT = 120;   // seconds, AddRatchetSession
constexpr size_t GARLIC_PAYLOAD_BUFFER_SIZE = 62708;
constexpr size_t TAGS_FILE_RECORD_SIZE = 68;  // creation time (LE), tag, key

enum GarlicDeliveryType : uint8_t {
  eGarlicDeliveryTypeLocal = 0,
  eGarlicDeliveryTypeDestination = 1,
  eGarlicDeliveryTypeRouter = 2,
  eGarlicDeliveryTypeTunnel = 3
};

struct SessionTag : public i2p::data::Tag<32> {
  SessionTag() = default;
  SessionTag(const uint8_t* buf, uint32_t ts = 0) : Tag<32>(buf), creationTime(ts) {}
  uint32_t creationTime = 0;  // seconds since the epoch
};

// An AES-256-CBC decryption context with its key (needed again when the tags file is written).
class AESDecryption : public i2p::crypto::CBCDecryption {
 public:
  explicit AESDecryption(const uint8_t* key) : m_Key(key) { SetKey(key); }
  const i2p::data::Tag<32>& GetKey() const { return m_Key; }

 private:
  i2p::data::Tag<32> m_Key;
};

struct GarlicRoutingPath {
  std::shared_ptr<i2p::tunnel::OutboundTunnel> outboundTunnel;
  std::shared_ptr<const i2p::data::Lease> remoteLease;
  int rtt = 0;              // milliseconds
  uint32_t updateTime = 0;  // seconds
};

class GarlicDestination;

class GarlicRoutingSession {
 public:
  enum LeaseSetUpdateState { eLeaseSetUpToDate = 0, eLeaseSetUpdated, eLeaseSetSubmitted, eLeaseSetDoNotSend };

  GarlicRoutingSession(GarlicDestination* owner, bool attachLeaseSet);
  GarlicRoutingSession();
  virtual ~GarlicRoutingSession();

  virtual std::shared_ptr<I2NPMessage> WrapSingleMessage(std::shared_ptr<I2NPMessage> msg) = 0;
  virtual bool CleanupUnconfirmedTags() { return false; }
  virtual bool MessageConfirmed(uint32_t msgID);
  virtual bool IsRatchets() const { return false; }
  virtual bool IsReadyToSend() const { return true; }
  virtual bool IsTerminated() const { return !GetOwner(); }
  virtual bool IsInactive(uint64_t) const { return false; }
  // Whether the session should be started anew rather than written to at ts (seconds): its
  // handshake ended, but the remote will have dropped its side before hearing from us.
  virtual bool IsUnconfirmedAt(uint64_t) const { return false; }
  virtual uint64_t GetLastActivityTimestamp() const { return 0; }
  virtual void SetAckRequestInterval(int) {}
  virtual std::vector<std::shared_ptr<I2NPMessage>> WrapMultipleMessages(
      const std::vector<std::shared_ptr<I2NPMessage>>& msgs);
  virtual int GetNumOutgoingTags() const { return 0; }

  std::shared_ptr<GarlicRoutingPath> GetSharedRoutingPath();
  void SetSharedRoutingPath(std::shared_ptr<GarlicRoutingPath> path);

  GarlicDestination* GetOwner() const { return m_Owner; }
  void SetOwner(GarlicDestination* owner) { m_Owner = owner; }
  LeaseSetUpdateState GetLeaseSetUpdateState() const { return m_LeaseSetUpdateState; }
  void SetLeaseSetUpdateState(LeaseSetUpdateState state) { m_LeaseSetUpdateState = state; }
  uint32_t GetLeaseSetUpdateMsgID() const { return m_LeaseSetUpdateMsgID; }
  void SetLeaseSetUpdateMsgID(uint32_t msgID) { m_LeaseSetUpdateMsgID = msgID; }
  uint64_t GetLeaseSetSubmissionTime() const { return m_LeaseSetSubmissionTime; }
  void SetLeaseSetSubmissionTime(uint64_t ts) { m_LeaseSetSubmissionTime = ts; }
  void ExpireLeaseSetConfirmation(uint64_t ts);  // ts in seconds

  bool IsWindowLimited() const { return m_IsWindowLimited; }
  void SetIsWindowLimited(bool limited) { m_IsWindowLimited = limited; }
  int GetNumInFlightPackets() const { return m_NumInFlightPackets; }
  void SetNumInFlightPackets(int num) { m_NumInFlightPackets = num; }
  uint64_t GetLastSendTime() const { return m_LastSendTime; }
  void SetLastSendTime(uint64_t ts) { m_LastSendTime = ts; }

  // LeaseSet marking by the owner (the ElGamal/AES session takes its own lock).
  virtual void MarkLeaseSetUpdated();

 protected:
  std::shared_ptr<I2NPMessage> CreateSealedDeliveryStatus(uint32_t msgID);

 private:
  GarlicDestination* m_Owner;
  LeaseSetUpdateState m_LeaseSetUpdateState;
  uint32_t m_LeaseSetUpdateMsgID = 0;
  uint64_t m_LeaseSetSubmissionTime = 0;  // milliseconds
  std::shared_ptr<GarlicRoutingPath> m_SharedRoutingPath;
  bool m_IsWindowLimited = false;
  int m_NumInFlightPackets = 0;
  uint64_t m_LastSendTime = 0;  // milliseconds
};

class GarlicDestination : public i2p::data::LocalDestination {
 public:
  GarlicDestination();
  virtual ~GarlicDestination();

  // Operations a concrete destination supplies. The defaults (no keys, no identity, no lease
  // set, no pool, messages dropped) hold until the router context and the client
  // destinations give their own.
  virtual bool Decrypt(const uint8_t* encrypted, uint8_t* data, i2p::data::CryptoKeyType preferredCrypto);
  virtual std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const;
  virtual bool SupportsEncryptionType(i2p::data::CryptoKeyType keyType) const;
  // What lease-set parsing asks: the same answer.
  bool SupportsCryptoKeyType(i2p::data::CryptoKeyType keyType) const override {
    return SupportsEncryptionType(keyType);
  }
  virtual const uint8_t* GetEncryptionPublicKey(i2p::data::CryptoKeyType keyType) const;
  virtual bool SubmitSessionKey(const uint8_t* key, const uint8_t* tag);
  virtual void SubmitECIESx25519Key(const uint8_t* key, uint64_t tag);
  virtual void ProcessGarlicMessage(std::shared_ptr<I2NPMessage> msg);
  virtual void ProcessDeliveryStatusMessage(std::shared_ptr<I2NPMessage> msg);
  virtual void SetLeaseSetUpdated(bool post = false);
  virtual std::shared_ptr<const i2p::data::LocalLeaseSet> GetLeaseSet();
  virtual std::shared_ptr<i2p::tunnel::TunnelPool> GetTunnelPool() const;
  virtual i2p::data::CryptoKeyType GetRatchetsCryptoType() const;
  virtual void SendRatchetsSessionResponse(std::shared_ptr<ECIESX25519AEADRatchetSession> session);
  virtual void HandleI2NPMessage(const uint8_t* buf, size_t len);
  virtual bool HandleCloveI2NPMessage(I2NPMessageType typeID, const uint8_t* payload, size_t len, uint32_t msgID,
                                      ECIESX25519AEADRatchetSession* from);

  const i2p::data::IdentHash& GetIdentHash() const;

  void HandleGarlicMessage(std::shared_ptr<I2NPMessage> msg);
  std::shared_ptr<GarlicRoutingSession> GetRoutingSession(std::shared_ptr<const i2p::data::RoutingDestination> destination,
                                                          bool attachLeaseSet, bool requestNewIfNotFound = true);
  std::shared_ptr<I2NPMessage> WrapMessageForRouter(std::shared_ptr<const i2p::data::RoutingDestination> router,
                                                    std::shared_ptr<I2NPMessage> msg);

  void RegisterSessionKey(const uint8_t* key, const uint8_t* tag);
  void AddECIESx25519Key(const uint8_t* key, uint64_t tag);
  bool HandleECIESx25519TagMessage(uint8_t* buf, size_t len);
  void HandleRatchetClove(const uint8_t* buf, size_t len, ECIESX25519AEADRatchetSession* from);
  uint64_t RegisterNextRatchetTag(std::shared_ptr<ReceiveRatchetTagSet> tagset);
  void AddRatchetSession(const uint8_t* staticKey, std::shared_ptr<ECIESX25519AEADRatchetSession> session);
  void RemoveRatchetSession(const uint8_t* staticKey);
  // The session is no longer handed out, nor written to (the remote seems to have lost its
  // side): the next look-up for its remote starts a New Session. Its tags are still read
  // until a session with the same remote is added or it expires; an Existing Session message
  // read on them puts it back when no other session has taken its place.
  void RetireRatchetSession(std::shared_ptr<ECIESX25519AEADRatchetSession> session);
  void ReinstateRatchetSession(std::shared_ptr<ECIESX25519AEADRatchetSession> session);
  uint8_t* GetPayloadBuffer();
  bool EncryptRatchetPayload(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                             const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len);
  bool DecryptRatchetPayload(const uint8_t* msg, size_t msgLen, const uint8_t* ad, size_t adLen,
                             const uint8_t* key, const uint8_t* nonce, uint8_t* buf, size_t len);
  i2p::crypto::HKDFContext& GetHKDF() { return m_HKDF; }
  std::mt19937& GetRng() { return m_Rng; }

  // Ephemeral keys of New Session messages accepted within the freshness window; true when
  // the key was seen already (the message is a replay), otherwise it is remembered.
  bool CheckAndRememberNewSessionKey(const uint8_t* key, uint64_t ts);

  void RegisterDeliveryStatus(std::shared_ptr<GarlicRoutingSession> session, uint32_t msgID);
  void ForgetDeliveryStatus(uint32_t msgID);
  void ConfirmDeliveryStatus(uint32_t msgID);

  void CleanupExpiredTags();
  void CleanUp();
  void SaveTags();
  void LoadTags();
  // Adds the unexpired records of a tags file's bytes (ts: wall-clock seconds now).
  void LoadTagsFromStream(std::istream& in, uint64_t ts);
  // Removes the session-tag files of the data directory's "tags" that have expired.
  static void CleanUpTagsFiles();

  void SetNumTags(int numTags) { m_NumTags = numTags; }
  int GetNumTags() const { return m_NumTags; }
  void SetNumRatchetInboundTags(int numTags) { m_NumRatchetInboundTags = numTags; }
  int GetNumRatchetInboundTags() const { return m_NumRatchetInboundTags; }
  bool IsIdle() const { return m_IsIdle; }
  void SetIdle(bool idle) { m_IsIdle = idle; }

  // Counters for the console and for tests.
  size_t GetNumIncomingTags() const {
    std::lock_guard<std::mutex> l(m_TagsMutex);
    return m_Tags.size();
  }
  // Read from any thread: the tag map itself belongs to the owner's thread.
  size_t GetNumIncomingECIESx25519Tags() const { return m_NumECIESx25519Tags.load(std::memory_order_relaxed); }
  size_t GetNumRatchetSessions() const { return m_ECIESx25519Sessions.size(); }
  size_t GetNumElGamalSessions() const;
  size_t GetNumDeliveryStatusSessions() const;
  std::shared_ptr<ECIESX25519AEADRatchetSession> FindRatchetSession(const uint8_t* staticKey) const;
  // The ElGamal/AES sessions with their remote ident hashes, copied under the sessions lock.
  std::vector<std::pair<i2p::data::IdentHash, std::shared_ptr<ElGamalAESSession>>> CopyElGamalSessions() const;
  // The ratchet sessions; on the owner's thread only (the table is its own).
  std::vector<std::shared_ptr<ECIESX25519AEADRatchetSession>> CopyECIESx25519Sessions() const;

 protected:
  std::string GetTagsFilePath() const;

 private:
  void HandleAESBlock(uint8_t* buf, size_t len, std::shared_ptr<AESDecryption> decryption,
                      std::shared_ptr<i2p::tunnel::InboundTunnel> from);
  void HandleGarlicPayload(uint8_t* buf, size_t len, std::shared_ptr<i2p::tunnel::InboundTunnel> from);
  void CountECIESx25519Tags() { m_NumECIESx25519Tags.store(m_ECIESx25519Tags.size(), std::memory_order_relaxed); }
  void SendThroughOwnTunnel(std::shared_ptr<i2p::tunnel::TunnelPool> pool, const uint8_t* gwHash, uint32_t gwTunnel,
                            std::shared_ptr<I2NPMessage> msg);

  struct SessionTagHash {
    size_t operator()(const SessionTag& t) const { return size_t(t.GetLL()); }
  };
  struct StaticKeyHash {
    size_t operator()(const i2p::data::Tag<32>& t) const { return size_t(t.GetLL()); }
  };
  struct IndexedTagSet {
    int index;
    std::shared_ptr<ReceiveRatchetTagSet> tagset;
  };

  std::mt19937 m_Rng;
  bool m_IsIdle = false;
  int m_NumTags = DEFAULT_NUM_TAGS;
  mutable std::mutex m_SessionsMutex;
  std::unordered_map<i2p::data::IdentHash, std::shared_ptr<ElGamalAESSession>, StaticKeyHash> m_Sessions;
  std::unordered_map<i2p::data::Tag<32>, std::shared_ptr<ECIESX25519AEADRatchetSession>, StaticKeyHash>
      m_ECIESx25519Sessions;
  std::vector<std::shared_ptr<ECIESX25519AEADRatchetSession>> m_RetiredRatchetSessions;
  std::unique_ptr<uint8_t[]> m_PayloadBuffer;
  uint64_t m_LastIncomingSessionTimestamp = 0;  // milliseconds
  int m_NumRatchetInboundTags = 0;
  // Incoming ElGamal/AES tags: a sealed DeliveryStatus registers its key from whatever thread
  // wraps an ElGamal/AES message (the router's are wrapped on several), hence the lock.
  mutable std::mutex m_TagsMutex;
  std::unordered_map<SessionTag, std::shared_ptr<AESDecryption>, SessionTagHash> m_Tags;
  std::unordered_map<uint64_t, IndexedTagSet> m_ECIESx25519Tags;
  // The size of m_ECIESx25519Tags after its owner's last change, for other threads.
  std::atomic<size_t> m_NumECIESx25519Tags{0};
  mutable std::mutex m_DeliveryStatusSessionsMutex;
  std::unordered_map<uint32_t, std::shared_ptr<GarlicRoutingSession>> m_DeliveryStatusSessions;
  i2p::crypto::AEADChaCha20Poly1305Encryptor m_Encryptor;
  i2p::crypto::AEADChaCha20Poly1305Decryptor m_Decryptor;
  i2p::crypto::HKDFContext m_HKDF;
  // New Session ephemeral keys seen recently, with the time they were seen (seconds).
  std::unordered_map<i2p::data::Tag<32>, uint64_t, StaticKeyHash> m_SeenNewSessionKeys;
};

}  // namespace garlic
}  // namespace i2p

#endif
