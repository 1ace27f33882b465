/*
 * Derives the one-time tags and matching message keys of a ratchet session, and opens messages
 * that arrive on those tags. InitFromAgreement seeds two independent HKDF chains, one for tags and
 * one for keys; StartTags must follow it before a tag is drawn. The chains keep separate
 * positions, so a key can be fetched out of order, while paired calls advance both in one step
 * when they are level. Receiving sets pass a message to their session, or decrypt it themselves
 * when they hold a single symmetric key.
 */
#include "garlic/RatchetTagSet.h"

#include <openssl/crypto.h>

#include <cstring>

#include "crypto/Crypto.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "garlic/Garlic.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace garlic {

namespace {
void Derive(i2p::crypto::HKDFContext* hkdf, const uint8_t* salt, const uint8_t* key, size_t keyLen,
            std::string_view info, uint8_t* out, size_t outLen) {
  if (hkdf)
    hkdf->Derive(salt, key, keyLen, info, out, outLen);
  else
    i2p::crypto::HKDF(salt, key, keyLen, info, out, outLen);
}
}  // namespace

RatchetTagSet::~RatchetTagSet() {
  OPENSSL_cleanse(m_KeyChainData, sizeof(m_KeyChainData));
  OPENSSL_cleanse(m_NextTagChainData, sizeof(m_NextTagChainData));
  OPENSSL_cleanse(m_KeyChainKey, sizeof(m_KeyChainKey));
  OPENSSL_cleanse(m_NextRootKey, sizeof(m_NextRootKey));
}

// rootKey is the salt and k the 32-byte input. The first half of the result becomes the root for a
// following agreement; the second half is expanded again into the tag chain seed and the key chain
// seed. Resetting m_NextKeyIndex to 0 also keeps old m_KeyChainData from being read, since the
// next key step then starts from m_KeyChainKey.
void RatchetTagSet::InitFromAgreement(const uint8_t* rootKey, const uint8_t* k) {
  uint8_t keydata[64];
  i2p::crypto::HKDF(rootKey, k, 32, "KDFDHRatchetStep", keydata, 64);
  std::memcpy(m_NextRootKey, keydata, 32);
  i2p::crypto::HKDF(keydata + 32, nullptr, 0, "TagAndKeyGenKeys", m_TagChainData, 64);
  std::memcpy(m_KeyChainKey, m_TagChainData + 32, 32);
  m_NextKeyIndex = 0;
  m_HasNextTagStep = false;
  m_SkippedKeys.clear();
  OPENSSL_cleanse(keydata, sizeof(keydata));
}

void RatchetTagSet::StartTags() {
  uint8_t ck[32];
  // The salt is copied out because the derivation overwrites m_TagChainData.
  std::memcpy(ck, m_TagChainData, 32);
  i2p::crypto::HKDF(ck, nullptr, 0, "STInitialization", m_TagChainData, 64);
  std::memcpy(m_TagConstant, m_TagChainData + 32, 32);
  m_NextIndex = 0;
  m_HasNextTagStep = false;
}

// Returns 0 once the index limit is reached, so callers must treat 0 as failure. The index
// advances even then.
uint64_t RatchetTagSet::NextTag(i2p::crypto::HKDFContext* hkdf) {
  const int index = m_NextIndex++;
  if (index >= ECIESX25519_MAX_NUM_GENERATED_TAGS) {
    LogPrint(eLogError, "Garlic: Tagset ", GetTagSetID(), " is empty");
    return 0;
  }
  // KeyForIndexWithTagStep has already computed this step; deriving again would give the same
  // bytes at extra cost.
  if (m_HasNextTagStep) {
    std::memcpy(m_TagChainData, m_NextTagChainData, 64);
    m_HasNextTagStep = false;
  } else {
    uint8_t ck[32];
    std::memcpy(ck, m_TagChainData, 32);
    Derive(hkdf, ck, m_TagConstant, 32, "SessionTagKeyGen", m_TagChainData, 64);
  }
  return CurrentTag();
}

// The tag is the first 8 bytes of the chain's second half, read little-endian on any host: bytes
// 01 02 followed by zeros give 0x0201.
uint64_t RatchetTagSet::CurrentTag() const {
  uint64_t tag = 0;
  for (int i = 7; i >= 0; i--) tag = (tag << 8) | m_TagChainData[32 + i];
  return tag;
}

void RatchetTagSet::StepBothChains(uint8_t* tagChainOut, uint8_t* key) {
  // The key chain starts from its own key; every later step from the last chain key.
  i2p::crypto::HKDF64Pair({m_TagChainData, m_TagConstant, 32, "SessionTagKeyGen", tagChainOut},
                          {m_NextKeyIndex ? m_KeyChainData : m_KeyChainKey, nullptr, 0, "SymmetricRatchet",
                           m_KeyChainData});
  m_NextKeyIndex++;
  std::memcpy(key, m_KeyChainData + 32, 32);
}

// The paired step is valid only when both chains stand at the same index and no tag step is
// waiting. Otherwise the tag and key are derived separately, with the key looked up by the tag's
// own index.
uint64_t RatchetTagSet::NextTagAndKey(uint8_t* key) {
  const int index = m_NextIndex;
  if (index >= ECIESX25519_MAX_NUM_GENERATED_TAGS || index != m_NextKeyIndex || m_HasNextTagStep) {
    const uint64_t tag = NextTag();
    return tag && KeyForIndex(index, key) ? tag : 0;
  }
  m_NextIndex++;
  StepBothChains(m_TagChainData, key);
  return CurrentTag();
}

// Fetches a key and, in the same paired derivation, prepares the next tag step. That step is
// parked in m_NextTagChainData, leaving CurrentTag unchanged until NextTag adopts it.
bool RatchetTagSet::KeyForIndexWithTagStep(int index, uint8_t* key) {
  if (index < 0 || index != m_NextKeyIndex || m_HasNextTagStep || m_NextIndex >= ECIESX25519_MAX_NUM_GENERATED_TAGS)
    return KeyForIndex(index, key);
  StepBothChains(m_NextTagChainData, key);
  m_HasNextTagStep = true;
  return true;
}

// Each key is given out once. On a fresh set, asking for index 2 derives keys 0 and 1 into
// m_SkippedKeys, returns key 2 and leaves m_NextKeyIndex at 3. Index 1 can then be fetched once
// from the store; asking again for 1 or 2 fails.
bool RatchetTagSet::KeyForIndex(int index, uint8_t* key) {
  if (index < 0) return false;
  if (index >= m_NextKeyIndex) {
    if (!m_NextKeyIndex) {
      i2p::crypto::HKDF(m_KeyChainKey, nullptr, 0, "SymmetricRatchet", m_KeyChainData, 64);
      m_NextKeyIndex = 1;
      if (index > 0) {
        std::array<uint8_t, 32> k;
        std::memcpy(k.data(), m_KeyChainData + 32, 32);
        m_SkippedKeys.emplace(0, k);
      }
    }
    while (m_NextKeyIndex <= index) {
      uint8_t ck[32];
      std::memcpy(ck, m_KeyChainData, 32);
      i2p::crypto::HKDF(ck, nullptr, 0, "SymmetricRatchet", m_KeyChainData, 64);
      if (m_NextKeyIndex < index) {
        std::array<uint8_t, 32> k;
        std::memcpy(k.data(), m_KeyChainData + 32, 32);
        m_SkippedKeys.emplace(m_NextKeyIndex, k);
      }
      m_NextKeyIndex++;
    }
    std::memcpy(key, m_KeyChainData + 32, 32);
    return true;
  }
  auto it = m_SkippedKeys.find(index);
  if (it == m_SkippedKeys.end()) {
    LogPrint(eLogError, "Garlic: Missing symmetric key for index ", index);
    return false;
  }
  std::memcpy(key, it->second.data(), 32);
  OPENSSL_cleanse(it->second.data(), 32);
  m_SkippedKeys.erase(it);
  return true;
}

ReceiveRatchetTagSet::ReceiveRatchetTagSet(std::shared_ptr<ECIESX25519AEADRatchetSession> session,
                                           bool isNewSessionSet)
    : m_Session(std::move(session)), m_IsNewSessionSet(isNewSessionSet) {}

ReceiveRatchetTagSet::~ReceiveRatchetTagSet() {
  // An NS tag set that ends takes the handshake keys of its session with it.
  if (m_IsNewSessionSet && m_Session) m_Session->DropHandshakeKeys();
}

// Only the first call sets the deadline, so repeated calls don't extend it.
void ReceiveRatchetTagSet::Expire() {
  if (!m_ExpiresAt) m_ExpiresAt = i2p::util::NowSeconds() + ECIESX25519_PREVIOUS_TAGSET_EXPIRATION_TIMEOUT;
}

// shared_from_this requires the set to be owned by a shared_ptr.
bool ReceiveRatchetTagSet::HandleNextMessage(uint8_t* buf, size_t len, int index) {
  if (!m_Session) return false;
  return m_Session->HandleNextMessage(buf, len, shared_from_this(), index);
}

bool ReceiveRatchetTagSet::IsSessionTerminated() const { return !m_Session || m_Session->IsTerminated(); }

SymmetricKeyTagSet::SymmetricKeyTagSet(GarlicDestination* destination, const uint8_t* key)
    : ReceiveRatchetTagSet(nullptr), m_Destination(destination) {
  std::memcpy(m_Key, key, 32);
  // With no session behind it, the set starts its expiry countdown at creation.
  Expire();
}

bool SymmetricKeyTagSet::HandleNextMessage(uint8_t* buf, size_t len, int) {
  // 24 bytes are the 8-byte tag in front, authenticated as associated data, plus the 16-byte
  // Poly1305 MAC at the end. Decryption is done in place.
  if (len < 24) return false;
  uint8_t nonce[12] = {};
  const size_t plainLen = len - 24;
  if (!i2p::crypto::AEADChaCha20Poly1305(buf + 8, plainLen, buf, 8, m_Key, nonce, buf + 8, plainLen, false)) {
    LogPrint(eLogWarning, "Garlic: Symmetric key tagset AEAD decryption failed");
    return false;
  }
  const uint8_t* payload = buf + 8;
  if (plainLen < 3) {
    LogPrint(eLogWarning, "Garlic: Symmetric key tagset is too short ", len - 16);
    return false;
  }
  const uint8_t type = payload[0];
  const size_t size = (size_t(payload[1]) << 8) | payload[2];
  if (type != eECIESx25519BlkGarlicClove) {
    LogPrint(eLogWarning, "Garlic: Symmetric key tagset unexpected block ", int(type));
    return false;
  }
  // The 3 bytes are the block's type and big-endian size. For len 40, plainLen is 16 and the clove
  // may take at most 13 bytes.
  if (size > plainLen - 3) {
    LogPrint(eLogWarning, "Garlic: Symmetric key tagset block is too long ", size);
    return false;
  }
  // The null session tells the handler that no ratchet session delivered this clove.
  if (m_Destination) m_Destination->HandleRatchetClove(payload + 3, size, nullptr);
  return true;
}

}  // namespace garlic
}  // namespace i2p
