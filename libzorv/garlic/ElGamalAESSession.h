#ifndef ZORV_ELGAMAL_AES_SESSION_H
#define ZORV_ELGAMAL_AES_SESSION_H

// The ElGamal/AES+SessionTag routing session for remotes of encryption types below 4: a
// message starts with a session tag the remote knows, or with an ElGamal block carrying the
// AES key; new tags travel in batches and are used only once a DeliveryStatus confirmed them.

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/Crypto.h"
#include "garlic/Garlic.h"

namespace i2p {
namespace garlic {

class ElGamalAESSession : public GarlicRoutingSession, public std::enable_shared_from_this<ElGamalAESSession> {
 public:
  struct PendingTagBatch {
    uint32_t msgID = 0;
    std::vector<SessionTag> tags;
    uint64_t creationTime = 0;  // seconds
  };

  ElGamalAESSession(GarlicDestination* owner, std::shared_ptr<const i2p::data::RoutingDestination> destination,
                    int numTags, bool attachLeaseSet);
  // A one-time session for a reply to a key and a tag the requester chose.
  ElGamalAESSession(const uint8_t* sessionKey, const uint8_t* sessionTag);
  ~ElGamalAESSession() override;

  std::shared_ptr<I2NPMessage> WrapSingleMessage(std::shared_ptr<I2NPMessage> msg) override;
  bool CleanupUnconfirmedTags() override;
  bool MessageConfirmed(uint32_t msgID) override;
  int GetNumOutgoingTags() const override;
  void MarkLeaseSetUpdated() override;

  bool CleanupExpiredTags();
  size_t GetNumPendingBatches() const;

 private:
  size_t CreateAESBlock(uint8_t* buf, size_t len, std::shared_ptr<I2NPMessage> msg);
  size_t CreateGarlicPayload(uint8_t* payload, size_t len, std::shared_ptr<I2NPMessage> msg,
                             std::unique_ptr<PendingTagBatch> newTags);
  size_t CreateGarlicClove(uint8_t* buf, size_t len, std::shared_ptr<I2NPMessage> msg, bool isDestination);
  size_t CreateDeliveryStatusClove(uint8_t* buf, size_t len, uint32_t msgID);
  std::unique_ptr<PendingTagBatch> GenerateSessionTags();
  void ConfirmTags(uint32_t msgID);
  bool CleanupExpiredTagsLocked();
  bool CleanupUnconfirmedTagsLocked();

  // Wrapping, confirming and cleaning run on several threads for the router's sessions.
  mutable std::mutex m_Mutex;
  std::shared_ptr<const i2p::data::RoutingDestination> m_Destination;
  i2p::data::Tag<32> m_SessionKey;
  std::list<SessionTag> m_SessionTags;
  int m_NumTags;
  std::map<uint32_t, std::unique_ptr<PendingTagBatch>> m_UnconfirmedTagsMsgs;
  i2p::crypto::CBCEncryption m_Encryption;
  uint8_t m_IV[16] = {};
};

}  // namespace garlic
}  // namespace i2p

#endif
