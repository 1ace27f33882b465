#ifndef ZORV_ECIES_X25519_AEAD_RATCHET_SESSION_H
#define ZORV_ECIES_X25519_AEAD_RATCHET_SESSION_H

// The ECIES-X25519-AEAD-Ratchet routing session (crypto type 4 and its ML-KEM hybrids 5-7):
// the New Session / New Session Reply handshake over the Noise symmetric state, Existing
// Session messages keyed from tag sets, the payload blocks, the DH key ratchet, and the
// stateless one-time messages (to a key and tag we were given, and Noise N to a router).

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/CryptoKey.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPProtocol.h"
#include "data/Identity.h"
#include "crypto/PostQuantum.h"
#include "garlic/RatchetTagSet.h"

namespace i2p {
namespace garlic {

// Timeouts of a session, seconds unless named otherwise.
constexpr uint64_t ECIESX25519_RESTART_TIMEOUT = 120;           // CanBeRestarted, IsInactive
constexpr uint64_t ECIESX25519_INACTIVITY_TIMEOUT = 90;         // IsInactive
constexpr uint64_t ECIESX25519_INCOMING_RECEIVE_TIMEOUT = 3;    // incoming session never answered
constexpr uint64_t ECIESX25519_SESSION_ESTABLISH_TIMEOUT = 15;  // handshake not finished
// An outgoing session that read its reply but has sent no Existing Session message for this
// long is started anew: the remote drops its replied session 15 s after the reply unless it
// hears from us, which leaves the margin for the message's way.
constexpr uint64_t ECIESX25519_UNCONFIRMED_RESTART_TIMEOUT = 10;
constexpr uint64_t ECIESX25519_RECEIVE_EXPIRATION_TIMEOUT = 600;
constexpr uint64_t ECIESX25519_SEND_EXPIRATION_TIMEOUT = 480000;  // ms
constexpr uint64_t ECIESX25519_SEND_INACTIVITY_TIMEOUT = 5000;    // ms of silence that a padding-only message breaks
constexpr int ECIESX25519_TAGSET_MAX_NUM_TAGS = 8192;             // a send index at which a new key starts
constexpr int ECIESX25519_ACK_REQUEST_INTERVAL = 33000;           // ms, default
constexpr uint64_t ECIESX25519_ACK_REQUEST_RESEND_INTERVAL = 4000;  // ms, an unanswered request is repeated
constexpr int ECIESX25519_ACK_REQUEST_MAX_NUM_ATTEMPTS = 4;        // then CleanupUnconfirmedTags gives up
constexpr size_t ECIESX25519_OPTIMAL_PAYLOAD_SIZE = 1912;        // fits one tunnel message
constexpr size_t ECIESX25519_MAX_PAYLOAD_LENGTH = 62708;         // the owner's payload buffer
// Acknowledgement requests kept for the next Ack block; more are dropped (oldest first).
constexpr size_t ECIESX25519_MAX_NUM_ACK_REQUESTS = 256;
// A New Session (Reply) is refused unless it carries a DateTime within this window, and an
// ephemeral key seen in that window is refused again (replays).
constexpr uint64_t ECIESX25519_NS_MAX_PAST = 300;    // seconds
constexpr uint64_t ECIESX25519_NS_MAX_FUTURE = 120;  // seconds
constexpr size_t ECIESX25519_NS_MAX_SEEN_KEYS = 65536;

constexpr size_t NEW_SESSION_OVERHEAD = 96;        // ephemeral key, static section, payload MAC
constexpr size_t NEW_SESSION_REPLY_OVERHEAD = 72;  // tag, ephemeral key, key MAC, payload MAC
constexpr size_t EXISTING_SESSION_OVERHEAD = 24;   // tag, payload MAC

enum ECIESx25519BlockType : uint8_t {
  eECIESx25519BlkDateTime = 0,
  eECIESx25519BlkSessionID = 1,
  eECIESx25519BlkTermination = 4,
  eECIESx25519BlkOptions = 5,
  eECIESx25519BlkNextKey = 7,
  eECIESx25519BlkAck = 8,
  eECIESx25519BlkAckRequest = 9,
  eECIESx25519BlkGarlicClove = 11,
  eECIESx25519BlkPadding = 254
};

enum ECIESx25519NextKeyFlags : uint8_t {
  eECIESx25519NextKeyKeyPresentFlag = 0x01,
  eECIESx25519NextKeyReverseKeyFlag = 0x02,
  eECIESx25519NextKeyRequestReverseKeyFlag = 0x04
};

enum RatchetSessionState {
  eSessionStateNew = 0,
  eSessionStateNewSessionReceived = 1,
  eSessionStateNewSessionSent = 2,
  eSessionStateNewSessionReplySent = 3,
  eSessionStateEstablished = 4
};

// One direction of the DH ratchet.
struct DHKeyStep {
  int keyID = 0;
  std::shared_ptr<i2p::crypto::X25519Keys> key;
  uint8_t remote[32] = {};
  bool newKey = true;
};

// Blocks of a decrypted payload, as read: type, body offset and size. Stops at the first
// block that runs past the end (ok false).
struct PayloadBlock {
  uint8_t type;
  size_t offset;
  size_t size;
};
std::vector<PayloadBlock> ParsePayloadBlocks(const uint8_t* buf, size_t len, bool& ok);

class ECIESX25519AEADRatchetSession : public GarlicRoutingSession,
                                      public i2p::crypto::NoiseSymmetricState,
                                      public std::enable_shared_from_this<ECIESX25519AEADRatchetSession> {
 public:
  ECIESX25519AEADRatchetSession(GarlicDestination* owner, bool attachLeaseSet);
  ~ECIESX25519AEADRatchetSession() override;

  bool HandleNextMessage(uint8_t* buf, size_t len, std::shared_ptr<ReceiveRatchetTagSet> receiveTagSet,
                         int index = 0);
  std::shared_ptr<I2NPMessage> WrapSingleMessage(std::shared_ptr<I2NPMessage> msg) override;
  std::vector<std::shared_ptr<I2NPMessage>> WrapMultipleMessages(
      const std::vector<std::shared_ptr<I2NPMessage>>& msgs) override;
  bool CleanupUnconfirmedTags() override;
  bool MessageConfirmed(uint32_t msgID) override;
  bool IsRatchets() const override { return true; }
  bool IsReadyToSend() const override { return m_State != eSessionStateNewSessionSent && !m_IsRetired; }
  bool IsTerminated() const override { return m_IsTerminated; }
  bool IsInactive(uint64_t ts) const override {
    return ts > m_LastActivityTimestamp + ECIESX25519_INACTIVITY_TIMEOUT && CanBeRestarted(ts);
  }
  uint64_t GetLastActivityTimestamp() const override { return m_LastActivityTimestamp; }
  void SetAckRequestInterval(int interval) override { m_AckRequestInterval = interval; }

  const uint8_t* GetRemoteStaticKey() const { return m_RemoteStaticKey; }
  i2p::data::CryptoKeyType GetRemoteStaticKeyType() const { return m_RemoteStaticKeyType; }
  void SetRemoteStaticKey(i2p::data::CryptoKeyType keyType, const uint8_t* key);
  void SetDestination(const i2p::data::IdentHash& dest);
  const i2p::data::IdentHash* GetDestination() const { return m_Destination.get(); }
  RatchetSessionState GetState() const { return m_State; }
  void Terminate() { m_IsTerminated = true; }
  // Left by the owner for a New Session (the remote seems to have lost its side): nothing is
  // written to it any more, what the remote still sends over it is read.
  void Retire() { m_IsRetired = true; }
  void Reinstate() { m_IsRetired = false; }
  bool IsRetired() const { return m_IsRetired; }
  bool CanBeRestarted(uint64_t ts) const { return ts > m_SessionCreatedTimestamp + ECIESX25519_RESTART_TIMEOUT; }
  // Established from its reply, no Existing Session message sent, and the remote about to drop
  // (or past dropping) its side.
  bool IsUnconfirmedAt(uint64_t ts) const override {
    return m_AwaitsFirstExistingSession && ts > m_SessionCreatedTimestamp + ECIESX25519_UNCONFIRMED_RESTART_TIMEOUT;
  }
  // Replied to a New Session and heard no Existing Session message on the reply's tag sets for
  // as long as the remote waits before it starts anew (the rule above): a New Session from the
  // same static key then replaces this one.
  bool IsReplyUnansweredAt(uint64_t ts) const {
    return m_State == eSessionStateNewSessionReplySent &&
           ts > m_SessionCreatedTimestamp + ECIESX25519_UNCONFIRMED_RESTART_TIMEOUT;
  }
  bool IsExpiredAt(uint64_t ts);
  void DropHandshakeKeys();

  // Payload (public for the owner's one-time paths and for tests).
  size_t BuildPayload(std::shared_ptr<I2NPMessage> msg, bool first, uint8_t* buf);
  void HandlePayload(const uint8_t* buf, size_t len, const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagSet,
                     int index);
  void HandleNextKeyBlock(const uint8_t* buf, size_t len, const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagSet);
  void StartNextSendKey();
  void ExtendReceiveTags(const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagSet, int count);

  // Observers for the owner's statistics and for tests.
  std::shared_ptr<RatchetTagSet> GetSendTagSet() const { return m_SendTagSet; }
  bool IsForwardKeyPending() const { return m_SendForwardKey; }
  bool IsReverseKeyPending() const { return m_SendReverseKey; }
  size_t GetNumAckRequests() const { return m_AckRequests.size(); }
  uint32_t GetAckRequestMsgID() const { return m_AckRequestMsgID; }
  int GetAckRequestAttempts() const { return m_AckRequestNumAttempts; }
  uint64_t GetSessionCreatedTimestamp() const { return m_SessionCreatedTimestamp; }

 protected:
  // The router's incoming N session: an owner, never a LeaseSet.
  explicit ECIESX25519AEADRatchetSession(GarlicDestination* owner);

 private:
  bool GenerateEphemeralKeysAndEncode(uint8_t* buf);
  void InitNewSessionTagset(std::shared_ptr<RatchetTagSet> tagsetNsr) const;
  bool CheckNewSessionFreshness(const uint8_t* payload, size_t len, const uint8_t* ephemeralKey);

  bool NewOutgoingSessionMessage(const uint8_t* payload, size_t len, uint8_t* out, size_t outLen);
  bool NewSessionReplyMessage(const uint8_t* payload, size_t len, uint8_t* out, size_t outLen);
  bool NextNewSessionReplyMessage(const uint8_t* payload, size_t len, uint8_t* out, size_t outLen);
  bool NewExistingSessionMessage(const uint8_t* payload, size_t len, uint8_t* out, size_t outLen);

  bool MixAgreement(bool agreed, const uint8_t* sharedSecret, const char* failLine);
  // Encrypts inLen bytes (in may be null when inLen is 0) at out + offset, mixes them into h.
  bool WriteSection(const uint8_t* in, size_t inLen, uint8_t* out, size_t& offset, const char* failLine);
  // Reads outLen bytes and their tag at buf + offset; shortLine when fewer remain.
  bool ReadSection(const uint8_t* buf, size_t len, size_t& offset, uint8_t* out, size_t outLen,
                   const char* shortLine, const char* failLine);
  void CreateSessionTagSets(const uint8_t* sendKey, const uint8_t* receiveKey);

  bool HandleNewIncomingSession(const uint8_t* buf, size_t len);
  bool HandleNewOutgoingSessionReply(uint8_t* buf, size_t len);
  bool HandleExistingSessionMessage(uint8_t* buf, size_t len, std::shared_ptr<ReceiveRatchetTagSet> receiveTagSet,
                                    int index);

  void UpdateReceiveWindow(const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagSet, int index);
  void QueueAckRequest(uint16_t tagsetID, int index);
  size_t PaddingSize(size_t len);
  std::shared_ptr<I2NPMessage> WrapPayload(size_t payloadLen);
  size_t CreateLeaseSetClove(std::shared_ptr<const i2p::data::LocalLeaseSet> ls, uint64_t ts, uint8_t* buf,
                             size_t len);

 protected:
  i2p::data::CryptoKeyType m_RemoteStaticKeyType = 0;
  uint8_t m_RemoteStaticKey[32] = {};
  bool m_IsTerminated = false;

 private:
  uint8_t m_Aepk[32] = {};  // Alice's ephemeral key (Bob's side)
  uint8_t m_NSREncodedKey[32] = {}, m_NSRH[32] = {}, m_NSRKey[32] = {};
  std::shared_ptr<i2p::crypto::X25519Keys> m_EphemeralKeys;
  std::unique_ptr<i2p::crypto::MlKemKeyPair> m_PQKeys;
  std::unique_ptr<uint8_t[]> m_NSRStoredCK;  // ck || k before the ML-KEM step of the first reply
  std::vector<uint8_t> m_NSRCiphertext;      // the first reply's ML-KEM ciphertext and secret,
  uint8_t m_NSRSharedSecret[32] = {};        // which every repeated reply carries again
  RatchetSessionState m_State = eSessionStateNew;
  bool m_AwaitsFirstExistingSession = false;  // Alice: from reading the reply to her first Existing Session
  bool m_IsRetired = false;
  uint64_t m_SessionCreatedTimestamp = 0, m_LastActivityTimestamp = 0;  // seconds
  uint64_t m_LastSentTimestamp = 0;                                     // milliseconds
  std::shared_ptr<RatchetTagSet> m_SendTagSet, m_NSRSendTagSet;
  std::unique_ptr<i2p::data::IdentHash> m_Destination;
  std::list<std::pair<uint16_t, int>> m_AckRequests;
  bool m_SendReverseKey = false, m_SendForwardKey = false;
  std::unique_ptr<DHKeyStep> m_NextReceiveRatchet, m_NextSendRatchet;
  uint64_t m_LastAckRequestSendTime = 0;  // milliseconds
  uint32_t m_AckRequestMsgID = 0;
  int m_AckRequestNumAttempts = 0;
  int m_AckRequestInterval = ECIESX25519_ACK_REQUEST_INTERVAL;
};

// The router's reader of Noise N garlic messages to its static key.
class RouterIncomingRatchetSession : public ECIESX25519AEADRatchetSession {
 public:
  RouterIncomingRatchetSession(GarlicDestination* owner, const i2p::crypto::NoiseSymmetricState& initState);
  bool HandleNextMessage(uint8_t* buf, size_t len);

 private:
  i2p::crypto::NoiseSymmetricState m_InitState, m_CurrentNoiseState;
};

std::shared_ptr<I2NPMessage> WrapECIESX25519Message(std::shared_ptr<I2NPMessage> msg, const uint8_t* key,
                                                    uint64_t tag);
std::shared_ptr<I2NPMessage> WrapECIESX25519MessageForRouter(std::shared_ptr<I2NPMessage> msg,
                                                             const uint8_t* routerPublicKey);
// A Garlic clove block of the message (local delivery, or to dest when given); 0 when it does
// not fit len.
size_t CreateGarlicCloveBlock(const I2NPMessage& msg, const i2p::data::IdentHash* dest, uint8_t* buf, size_t len);
// DateTime (optional), the message as a local clove, and padding towards target bytes.
size_t CreateStandalonePayload(std::shared_ptr<I2NPMessage> msg, bool dateTime, size_t target, uint8_t* buf,
                               size_t len);

}  // namespace garlic
}  // namespace i2p

#endif
