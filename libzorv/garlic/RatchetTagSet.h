#ifndef ZORV_RATCHET_TAG_SET_H
#define ZORV_RATCHET_TAG_SET_H

// Tag sets of the ECIES-X25519-AEAD-Ratchet: two HKDF chains that turn a root key and an
// agreed key into 8-byte session tags and 32-byte message keys, indexed 0, 1, 2, ... A send
// tag set is a plain RatchetTagSet; a receive tag set is bound to its session, expires, and
// forgets indexes that fell behind its window; a symmetric-key tag set holds one tag with a
// fixed key chosen by ourselves for a single expected reply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace i2p {
namespace crypto {
class HKDFContext;
}
namespace garlic {

class GarlicDestination;
class ECIESX25519AEADRatchetSession;

// Highest number of tags one tag set yields: indexes 0 to 65533.
constexpr int ECIESX25519_MAX_NUM_GENERATED_TAGS = 65534;
// A receive tag set whose successor exists (or whose session ended) lives this much longer.
constexpr uint64_t ECIESX25519_PREVIOUS_TAGSET_EXPIRATION_TIMEOUT = 180;  // seconds
// Tags registered in advance.
constexpr int ECIESX25519_NSR_NUM_GENERATED_TAGS = 12;      // the NS tag set, and each top-up
constexpr int ECIESX25519_MIN_NUM_GENERATED_TAGS = 24;      // the first receive tag set
constexpr int ECIESX25519_MAX_NUM_GENERATED_TAGS_WINDOW = 800;  // later receive tag sets
constexpr int ECIESX25519_MAX_NUM_SKIPPED_KEYS_WINDOW = 775;    // 2i below this: window 24 + 2i

class RatchetTagSet {
 public:
  RatchetTagSet() = default;
  virtual ~RatchetTagSet();
  RatchetTagSet(const RatchetTagSet&) = delete;
  RatchetTagSet& operator=(const RatchetTagSet&) = delete;

  void InitFromAgreement(const uint8_t* rootKey, const uint8_t* k);
  void StartTags();
  // The next tag as a little-endian number, 0 when the tag set is exhausted. hkdf may be null.
  uint64_t NextTag(i2p::crypto::HKDFContext* hkdf = nullptr);
  int GetNextIndex() const { return m_NextIndex; }
  const uint8_t* GetNextRootKey() const { return m_NextRootKey; }
  // Writes the key of index; false (and an error line) when a lower index was handed out
  // already or trimmed.
  bool KeyForIndex(int index, uint8_t* key);
  // The next tag and the key of its index, for a sending tag set: the same as NextTag then
  // KeyForIndex, with both chains hashed side by side when the key chain stands at the tag's
  // index. 0 (and no key) when the tag set is exhausted.
  uint64_t NextTagAndKey(uint8_t* key);
  // KeyForIndex for a receiving tag set. When index is the next key of the chain, the next
  // step of the tag chain is hashed alongside and kept for the following NextTag.
  bool KeyForIndexWithTagStep(int index, uint8_t* key);
  void ForgetKey(int index) { m_SkippedKeys.erase(index); }
  size_t GetNumSkippedKeys() const { return m_SkippedKeys.size(); }
  int GetTagSetID() const { return m_TagSetID; }
  void SetTagSetID(int id) { m_TagSetID = id; }

 private:
  uint64_t CurrentTag() const;  // the tag of the tag chain's last step
  // One step of the tag chain (into tagChainOut) and of the key chain (its key into key).
  void StepBothChains(uint8_t* tagChainOut, uint8_t* key);

  uint8_t m_TagChainData[64] = {};
  uint8_t m_NextTagChainData[64] = {};  // the tag chain's next step, when computed ahead
  bool m_HasNextTagStep = false;
  uint8_t m_TagConstant[32] = {};
  uint8_t m_KeyChainKey[32] = {};
  uint8_t m_KeyChainData[64] = {};
  uint8_t m_NextRootKey[32] = {};
  int m_NextIndex = 0;
  int m_NextKeyIndex = 0;
  std::unordered_map<int, std::array<uint8_t, 32>> m_SkippedKeys;
  int m_TagSetID = 0;
};

class ReceiveRatchetTagSet : public RatchetTagSet, public std::enable_shared_from_this<ReceiveRatchetTagSet> {
 public:
  explicit ReceiveRatchetTagSet(std::shared_ptr<ECIESX25519AEADRatchetSession> session,
                                bool isNewSessionSet = false);
  ~ReceiveRatchetTagSet() override;

  bool IsNewSessionSet() const { return m_IsNewSessionSet; }
  std::shared_ptr<ECIESX25519AEADRatchetSession> GetSession() const { return m_Session; }
  void RaiseTrimIndex(int index) {
    if (index > m_TrimIndex) m_TrimIndex = index;
  }
  int GetTrimIndex() const { return m_TrimIndex; }
  void Expire();
  bool IsExpired(uint64_t ts) const { return m_ExpiresAt && ts > m_ExpiresAt; }
  uint64_t GetExpiresAt() const { return m_ExpiresAt; }

  virtual bool IsIndexExpired(int index) const { return index < m_TrimIndex; }
  virtual bool HandleNextMessage(uint8_t* buf, size_t len, int index);
  virtual bool IsSessionTerminated() const;

 private:
  int m_TrimIndex = 0;
  std::shared_ptr<ECIESX25519AEADRatchetSession> m_Session;
  bool m_IsNewSessionSet;
  uint64_t m_ExpiresAt = 0;  // seconds, 0 = not expiring
};

class SymmetricKeyTagSet : public ReceiveRatchetTagSet {
 public:
  SymmetricKeyTagSet(GarlicDestination* destination, const uint8_t* key);

  bool IsIndexExpired(int) const override { return false; }
  bool HandleNextMessage(uint8_t* buf, size_t len, int index) override;
  bool IsSessionTerminated() const override { return false; }

 private:
  GarlicDestination* m_Destination;
  uint8_t m_Key[32];
};

}  // namespace garlic
}  // namespace i2p

#endif
