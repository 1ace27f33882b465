/*
 * Carries two peers through a Noise XK key agreement in memory, turning received bytes into the
 * next bytes to send. The handshake state builds or parses a message in one fixed buffer and feeds
 * keys, ciphertexts and padding into a running hash and chaining key, so both sides must mix the
 * same data in the same order or the next frame fails to decrypt. The establisher sits on top as a
 * step machine: it names the next read length, copies the input into that buffer, calls the
 * matching parse step and copies out the reply. SessionConfirmed has its own buffer, because the
 * initiator fills in its payload while building SessionRequest.
 */
#include "transport/NTCP2Handshake.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstring>

#include "router/RouterContext.h"  // upward: the default local router is the router context's
#include "transport/Transports.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/RateLimitedLog.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t kOptionsLen = 16;
constexpr size_t kTagLen = 16;
constexpr size_t kOptionsSectionLen = kOptionsLen + kTagLen;  // 32
// Exclusive bound, so short padding is at most 222 bytes and an X25519 SessionRequest then ends at
// 64 + 222 = 286. That lies below the 288 threshold, so reaching the threshold shows that the peer
// uses the longer bound.
constexpr size_t kShortPaddingBound = 223;
constexpr size_t kLongPaddingBound = 880;
constexpr size_t kLongerPaddingThreshold = 288;  // a SessionRequest this long allows the longer bound

// Rounds to the nearest second instead of truncating: 1499 ms gives 1 and 1500 ms gives 2.
uint32_t RoundedNowSeconds() { return uint32_t((i2p::util::NowMilliseconds() + 500) / 1000); }

// Signed difference now - ts, as a 32-bit number for the log lines.
int32_t SkewOf(uint64_t now, uint32_t ts) { return int32_t(uint32_t(now) - ts); }

// Both sides are widened to signed 64 bits so that neither the subtraction nor a timestamp near
// the 32-bit end wraps. The limits are inclusive: with now = 1000, timestamps 940 to 1060 pass and
// 939 or 1061 are skewed.
bool IsSkewed(uint64_t now, uint32_t ts) {
  return int64_t(ts) < int64_t(now) - NTCP2_CLOCK_SKEW || int64_t(ts) > int64_t(now) + NTCP2_CLOCK_SKEW;
}

}  // namespace

const char* GetNTCP2ProtocolName(uint16_t cryptoType) {
  switch (cryptoType) {
    case 4:
      return "Noise_XKaesobfse+hs2+hs3_25519_ChaChaPoly_SHA256";
    case 5:
      return "Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM512_ChaChaPoly_SHA256";
    case 6:
      return "Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM768_ChaChaPoly_SHA256";
    case 7:
      return "Noise_XKhfsaesobfse+hs2+hs3_25519+MLKEM1024_ChaChaPoly_SHA256";
    default:
      return "";
  }
}

uint16_t NTCP2VersionToCryptoType(int version) {
  return version >= 3 && version <= 5 ? uint16_t(version + 2) : NTCP2_CRYPTO_TYPE_X25519;
}

// Collects the identity values once, while the RouterInfo stays a callback that copies the current
// record when it is called. Without NTCP2 keys in the context the IV keeps its zero
// initialisation.
std::shared_ptr<const NTCP2LocalRouter> GetLocalNTCP2Router() {
  auto local = std::make_shared<NTCP2LocalRouter>();
  local->identHash = i2p::context.GetIdentHash();
  local->networkId = uint8_t(i2p::context.GetNetID());
  local->staticKeys = i2p::context.GetNTCP2StaticKeys();
  if (const auto* keys = i2p::context.GetNTCP2Keys()) std::memcpy(local->iv.data(), keys->iv, 16);
  local->routerInfo = [] {
    auto buf = i2p::context.CopyRouterInfoBuffer();
    if (!buf) return std::vector<uint8_t>();
    return std::vector<uint8_t>(buf->data(), buf->data() + buf->GetBufferLen());
  };
  return local;
}

// ---------------------------------------------------------------------------------------
// Handshake state

NTCP2HandshakeState::NTCP2HandshakeState(std::shared_ptr<const NTCP2LocalRouter> local) : m_Local(std::move(local)) {}

// OPENSSL_cleanse is used because a plain memset before the memory is released may be optimised
// away. The 64 matches the allocation in SetMlKemKeySeed.
NTCP2HandshakeState::~NTCP2HandshakeState() {
  OPENSSL_cleanse(m_CK, sizeof(m_CK));
  if (m_MlKemKeySeed) OPENSSL_cleanse(m_MlKemKeySeed.get(), 64);
}

// Also fixes the role: DeriveSessionCreatedKey reads m_IsInitiator to decide whose ephemeral key
// is Y. The IV copied here serves the first AES pass only and is replaced once X has been
// encrypted.
void NTCP2HandshakeState::SetRemote(const i2p::data::IdentHash& identHash, const uint8_t* staticKey,
                                    const uint8_t* iv) {
  m_IsInitiator = true;
  m_RemoteIdentHash = identHash;
  std::memcpy(m_RemoteStaticKey, staticKey, 32);
  std::memcpy(m_IV, iv, 16);
}

void NTCP2HandshakeState::SelectCryptoType(int version) {
  m_CryptoType = NTCP2VersionToCryptoType(version);
  if (m_CryptoType == NTCP2_CRYPTO_TYPE_X25519) m_IsLongerPadding = false;
}

void NTCP2HandshakeState::CreateEphemeralKey() { m_EphemeralKeys = i2p::transport::transports.GetNextX25519KeysPair(); }

void NTCP2HandshakeState::SetMlKemKeySeed(const uint8_t* seed) {
  m_MlKemKeySeed.reset(new uint8_t[64]);
  std::memcpy(m_MlKemKeySeed.get(), seed, 64);
}

void NTCP2HandshakeState::SetMlKemEncapsRandom(const uint8_t* m) {
  m_MlKemEncapsRandom.reset(new uint8_t[32]);
  std::memcpy(m_MlKemEncapsRandom.get(), m, 32);
}

// The section is the encapsulation key plus a 16-byte tag: for ML-KEM-768 that is 1184 + 16 = 1200
// bytes.
size_t NTCP2HandshakeState::GetEncapsKeySectionLen() const {
  const auto* p = i2p::crypto::GetMlKemParameters(m_CryptoType);
  return p ? p->publicKeyLen + kTagLen : 0;
}

// For ML-KEM-768 the ciphertext section is 1088 + 16 = 1104 bytes, so the two directions differ in
// length.
size_t NTCP2HandshakeState::GetCiphertextSectionLen() const {
  const auto* p = i2p::crypto::GetMlKemParameters(m_CryptoType);
  return p ? p->ciphertextLen + kTagLen : 0;
}

// Both roles start from the responder's static public key, which XK assumes the initiator knows
// beforehand. The crypto type must be final by now, since it selects the protocol that the initial
// hash and chaining key depend on.
void NTCP2HandshakeState::InitNoise(const uint8_t* responderStatic) {
  if (m_CryptoType == NTCP2_CRYPTO_TYPE_X25519)
    i2p::crypto::InitNoiseStateNTCP2(*this, responderStatic);
  else
    i2p::crypto::InitNoiseStateNTCP2MLKEM(*this, m_CryptoType, responderStatic);
}

void NTCP2HandshakeState::FillPadding(uint8_t* buf, size_t len) {
  if (!len) return;
  if (m_PaddingSource)
    m_PaddingSource(buf, len);
  else
    RAND_bytes(buf, int(len));
}

// Agreement between the initiator's ephemeral key and the responder's static key, reached from
// either end. It restarts the Noise state, so it must run once per handshake and before any other
// mix. X goes into the hash before the shared secret goes into the key. A missing key or a failed
// agreement returns false without mixing a secret.
bool NTCP2HandshakeState::DeriveSessionRequestKey(bool initiator) {
  uint8_t shared[32];
  bool ok;
  if (initiator) {
    if (!m_EphemeralKeys) return false;
    InitNoise(m_RemoteStaticKey);
    NoiseSymmetricState::MixHash(m_EphemeralKeys->GetPublicKey(), 32);
    ok = m_EphemeralKeys->Agree(m_RemoteStaticKey, shared);
  } else {
    if (!m_Local->staticKeys) return false;
    InitNoise(m_Local->staticKeys->GetPublicKey());
    NoiseSymmetricState::MixHash(m_RemoteEphemeralKey, 32);
    ok = m_Local->staticKeys->Agree(m_RemoteEphemeralKey, shared);
  }
  if (ok) MixKey(shared);
  OPENSSL_cleanse(shared, 32);
  return ok;
}

bool NTCP2HandshakeState::DeriveSessionCreatedKey() {
  if (!m_EphemeralKeys) return false;
  // Y is the remote ephemeral key on the initiator and the own one on the responder; both
  // sides agree the ephemeral keys with each other.
  const uint8_t* y = m_IsInitiator ? m_RemoteEphemeralKey : m_EphemeralKeys->GetPublicKey();
  // Y is hashed before the secret is mixed, in the same order on both sides. The hash has to hold
  // the complete SessionRequest by now, its padding included.
  NoiseSymmetricState::MixHash(y, 32);
  uint8_t shared[32];
  bool ok = m_EphemeralKeys->Agree(m_RemoteEphemeralKey, shared);
  if (ok) MixKey(shared);
  OPENSSL_cleanse(shared, 32);
  return ok;
}

// Agreement between the initiator's static key and the responder's ephemeral key. The responder
// learns that static key from part 1 of SessionConfirmed, so ParseSessionConfirmedPart1 must have
// succeeded first.
bool NTCP2HandshakeState::DeriveSessionConfirmedKey(bool initiator) {
  uint8_t shared[32];
  bool ok = initiator ? (m_Local->staticKeys && m_Local->staticKeys->Agree(m_RemoteEphemeralKey, shared))
                      : (m_EphemeralKeys && m_EphemeralKeys->Agree(m_RemoteStaticKey, shared));
  if (ok) MixKey(shared);
  OPENSSL_cleanse(shared, 32);
  return ok;
}

// Draws a length from 0 to range - 1. A hybrid message may be padded by up to about its own fixed
// length, 32 + (mlkemLen + 16) + 32, whatever the longer padding flag says, but is cut at the
// hybrid limit. With ML-KEM-1024 the key is 1568 bytes, so offset is 1616 and bound 1648; 1616 +
// 1648 + 32 = 3296 exceeds 2528, and the range becomes 2528 - 1616 - 32 = 880.
uint16_t NTCP2HandshakeState::ChoosePadding(const NTCP2Rng& rng, size_t mlkemLen) const {
  size_t bound = m_IsLongerPadding ? kLongPaddingBound : kShortPaddingBound;
  size_t limit = NTCP2_SESSION_REQUEST_MAX_SIZE;
  size_t offset = 32;
  if (mlkemLen) {
    offset = mlkemLen + 48;
    bound = mlkemLen + 80;
    limit = NTCP2_HYBRID_PADDING_LIMIT;
  }
  const size_t range = offset + bound + 32 <= limit ? bound : limit - offset - 32;
  // The generator is advanced once per call even when the range is zero, so the sequence of draws
  // does not depend on the sizes.
  const uint32_t r = rng();
  return range ? uint16_t(r % range) : 0;
}

// Writes the message as encrypted X, the optional sealed encapsulation key, the sealed options and
// the padding. It also prepares the plaintext of SessionConfirmed part 2, whose length the options
// announce. The remote values must have been set before.
bool NTCP2HandshakeState::BuildSessionRequest(const NTCP2Rng& rng) {
  if (!m_EphemeralKeys) return false;
  uint8_t* buf = m_Buffer.data();
  i2p::crypto::CBCEncryption aes;
  aes.SetKey(m_RemoteIdentHash.data());
  const auto* mlkem = i2p::crypto::GetMlKemParameters(m_CryptoType);
  if (mlkem) {
    uint8_t x[32];
    std::memcpy(x, m_EphemeralKeys->GetPublicKey(), 32);
    // The top bit of an X25519 public key is unused, so it can tell the responder that an ML-KEM
    // section follows. It is set on a copy: the hash takes the key without the flag.
    x[31] |= 0x80;
    aes.Encrypt(x, 32, m_IV, buf);
    // The pair is kept in the state because ParseSessionCreated needs its private half to
    // decapsulate the responder's answer.
    m_MlKemKeys = i2p::crypto::MlKemKeyPair::CreateForCryptoType(m_CryptoType);
    if (m_MlKemKeySeed)
      m_MlKemKeys->GenerateKeys(m_MlKemKeySeed.get());
    else
      m_MlKemKeys->GenerateKeys();
  } else
    aes.Encrypt(m_EphemeralKeys->GetPublicKey(), 32, m_IV, buf);
  // The last ciphertext block becomes the IV for Y, continuing the CBC chain into SessionCreated.
  // The responder saves the same 16 bytes when it parses X.
  std::memcpy(m_IV, buf + 16, 16);
  if (!DeriveSessionRequestKey(true)) return false;

  size_t offset = 32;
  if (mlkem) {
    std::vector<uint8_t> encapsKey(mlkem->publicKeyLen);
    m_MlKemKeys->GetPublicKey(encapsKey.data());
    if (!m_MlKemKeys->HasKey() || !Encrypt(encapsKey.data(), buf + offset, encapsKey.size())) {
      LogPrint(eLogWarning, "NTCP2: SessionRequest ML-KEM encap_key frame AEAD encryption failed ");
      return false;
    }
    // The hash takes the ciphertext with its tag, not the plain key, so the responder can mix
    // exactly the bytes it received.
    NoiseSymmetricState::MixHash(buf + offset, encapsKey.size() + kTagLen);
    offset += encapsKey.size() + kTagLen;
  }
  const uint16_t padLen = ChoosePadding(rng, mlkem ? mlkem->publicKeyLen : 0);

  // One copy of the record serves both the announced length and the payload below. Fetching it
  // again later could give a record of another size than the one promised to the peer.
  const std::vector<uint8_t> ri = m_Local->routerInfo ? m_Local->routerInfo() : std::vector<uint8_t>();
  // The 20 extra bytes are the 3-byte block header, the flag byte and the 16-byte tag. A record of
  // 1000 bytes gives 1020 here, a block size of 1001 and a SessionConfirmed of 1068 bytes.
  m_M3P2Length = uint16_t(ri.size() + 20);
  uint8_t options[kOptionsLen] = {};
  options[0] = m_Local->networkId;
  // Protocol version; ParseSessionRequest refuses any other value.
  options[1] = 2;
  i2p::util::PutBE16(options + 2, padLen);
  i2p::util::PutBE16(options + 4, m_M3P2Length);
  i2p::util::PutBE32(options + 8, RoundedNowSeconds());
  if (!SealOptionsAndPadding(buf, offset, options, padLen, "NTCP2: SessionRequest options frame AEAD encryption failed"))
    return false;

  // The first 48 bytes are left for the sealed static key, 32 bytes plus its tag. The last 16
  // bytes stay zero until part 2 is encrypted in place and its tag lands there.
  m_SessionConfirmedBuffer.assign(size_t(m_M3P2Length) + 48, 0);
  uint8_t* block = m_SessionConfirmedBuffer.data() + 48;
  block[0] = 2;  // RouterInfo block
  // The size counts the flag byte but not the 3-byte header.
  i2p::util::PutBE16(block + 1, uint16_t(ri.size() + 1));
  block[3] = 0;  // flag
  if (!ri.empty()) std::memcpy(block + 4, ri.data(), ri.size());
  return true;
}

// Works in one or two passes. The first needs 64 bytes and finishes an X25519 request; for a
// hybrid one it stops after the key derivation with moreToRead set, and a second call with
// firstPart false continues from the same Noise state once the rest is in the buffer. A bad clock
// is reported through clockSkew while the result stays true, so the caller can still answer.
bool NTCP2HandshakeState::ParseSessionRequest(uint16_t& padLen, bool& clockSkew, bool& moreToRead, bool firstPart) {
  padLen = 0;
  clockSkew = false;
  moreToRead = false;
  uint8_t* buf = m_Buffer.data();
  if (firstPart) {
    i2p::crypto::CBCDecryption aes;
    aes.SetKey(m_Local->identHash.data());
    aes.Decrypt(buf, 32, m_Local->iv.data(), m_RemoteEphemeralKey);
    // Saved from the ciphertext before the buffer is reused, since BuildSessionCreated encrypts Y
    // with it.
    std::memcpy(m_IV, buf + 16, 16);
    if (m_RemoteEphemeralKey[31] & 0x80) {
      if (m_CryptoType > NTCP2_CRYPTO_TYPE_X25519) {
        moreToRead = true;
        // The initiator hashed its key without the flag, so the bit has to go before the key
        // derivation or the hashes would differ.
        m_RemoteEphemeralKey[31] &= 0x7f;
      } else {
        static i2p::log::RateLimitedLog mlkemRequested;  // outside input: per kind, once a minute
        mlkemRequested.Print(eLogWarning, "NTCP2: SessionRequest ML-KEM requested but not supported");
        return false;
      }
    } else {
      // A responder set up for a hybrid also accepts a plain X25519 request by falling back for
      // this handshake. This must precede the key derivation, which picks the Noise protocol by
      // crypto type.
      m_CryptoType = NTCP2_CRYPTO_TYPE_X25519;
      m_IsLongerPadding = false;
    }
    if (!DeriveSessionRequestKey(false)) {
      static i2p::log::RateLimitedLog requestKdf;
      requestKdf.Print(eLogWarning, "NTCP2: SessionRequest KDF failed");
      return false;
    }
    if (moreToRead) return true;
  }

  size_t offset = 32;
  if (const auto* mlkem = i2p::crypto::GetMlKemParameters(m_CryptoType)) {
    std::vector<uint8_t> encapsKey(mlkem->publicKeyLen);
    if (Decrypt(buf + offset, encapsKey.data(), encapsKey.size())) {
      NoiseSymmetricState::MixHash(buf + offset, encapsKey.size() + kTagLen);
      // Holds just the peer's public key, enough to encapsulate. Its presence is also what makes
      // BuildSessionCreated add a ciphertext section.
      m_MlKemKeys = i2p::crypto::MlKemKeyPair::CreateForCryptoType(m_CryptoType);
      m_MlKemKeys->SetPublicKey(encapsKey.data());
      offset += encapsKey.size() + kTagLen;
    }
  }
  uint8_t options[kOptionsLen];
  if (!Decrypt(buf + offset, options, kOptionsLen)) {
    static i2p::log::RateLimitedLog sessionRequestAEAD;  // outside input: per kind, once a minute
    sessionRequestAEAD.Print(eLogWarning, "NTCP2: SessionRequest AEAD verification failed ");
    return false;
  }
  NoiseSymmetricState::MixHash(buf + offset, kOptionsSectionLen);
  // A network id of 0 is accepted as unspecified; any other value must match ours.
  if (options[0] && options[0] != m_Local->networkId) {
    LogPrint(eLogWarning, "NTCP2: SessionRequest networkID ", int(options[0]), " mismatch. Expected ",
             int(m_Local->networkId));
    return false;
  }
  if (options[1] != 2) {
    LogPrint(eLogWarning, "NTCP2: SessionRequest version mismatch ", int(options[1]));
    return false;
  }
  padLen = i2p::util::BufBE16(options + 2);
  // Counts padding that has not arrived yet. Receive later subtracts the padding length from this
  // to find where the padding starts.
  m_MessageLength = offset + kOptionsSectionLen + padLen;
  // A peer that used the longer bound gets it in return: padding of 224 bytes gives 64 + 224 = 288
  // and switches it on. Hybrid messages pass the threshold on their fixed part alone, but
  // ChoosePadding ignores the flag for them.
  if (m_MessageLength >= kLongerPaddingThreshold) m_IsLongerPadding = true;
  m_M3P2Length = i2p::util::BufBE16(options + 4);
  // At least a 3-byte block header and the 16-byte tag must fit. Receive relies on this when it
  // subtracts 16 to size the payload.
  if (m_M3P2Length < NTCP2_MIN_M3P2LEN) {
    LogPrint(eLogWarning, "NTCP2: SessionRequest m3p2len=", m_M3P2Length, " is too short");
    return false;
  }
  const uint32_t tsA = i2p::util::BufBE32(options + 8);
  const uint64_t now = i2p::util::NowSeconds();
  if (tsA >= NTCP2_MAX_TIMESTAMP) {
    LogPrint(eLogError, "NTCP2: SessionRequest tsA is too high ", tsA);
    clockSkew = true;
  } else if (IsSkewed(now, tsA)) {
    LogPrint(eLogWarning, "NTCP2: SessionRequest time difference ", SkewOf(now, tsA), " exceeds clock skew");
    clockSkew = true;
  }
  return true;
}

// Overwrites the buffer that held SessionRequest, so everything in that request, padding included,
// must have been parsed and mixed before. Y is encrypted under our own ident hash with the IV
// saved from X.
bool NTCP2HandshakeState::BuildSessionCreated(const NTCP2Rng& rng) {
  if (!m_EphemeralKeys) return false;
  uint8_t* buf = m_Buffer.data();
  i2p::crypto::CBCEncryption aes;
  aes.SetKey(m_Local->identHash.data());
  aes.Encrypt(m_EphemeralKeys->GetPublicKey(), 32, m_IV, buf);
  if (!DeriveSessionCreatedKey()) return false;
  size_t offset = 32;
  size_t ciphertextLen = 0;
  if (m_MlKemKeys) {
    ciphertextLen = m_MlKemKeys->GetCiphertextLen();
    std::vector<uint8_t> ciphertext(ciphertextLen);
    uint8_t shared[i2p::crypto::MLKEM_SHARED_SECRET_LENGTH] = {};
    // A key that did not load (not a valid encapsulation key) gives no ciphertext.
    if (m_MlKemKeys->HasKey()) m_MlKemKeys->Encaps(ciphertext.data(), shared, m_MlKemEncapsRandom.get());
    if (!m_MlKemKeys->HasKey() || !Encrypt(ciphertext.data(), buf + offset, ciphertextLen)) {
      LogPrint(eLogWarning, "NTCP2: SessionCreated ML-KEM ciphertext section AEAD encryption failed");
      return false;
    }
    NoiseSymmetricState::MixHash(buf + offset, ciphertextLen + kTagLen);
    // The ML-KEM secret enters the key after the ciphertext is sealed, because the peer must open
    // that section before it can know the secret. The options that follow are thus protected by
    // both key agreements.
    MixKey(shared);
    OPENSSL_cleanse(shared, sizeof(shared));
    offset += ciphertextLen + kTagLen;
  }
  // Without ML-KEM the length is 0, which selects the X25519 padding bounds.
  const uint16_t padLen = ChoosePadding(rng, ciphertextLen);
  uint8_t options[kOptionsLen] = {};
  i2p::util::PutBE16(options + 2, padLen);
  i2p::util::PutBE32(options + 8, RoundedNowSeconds());
  return SealOptionsAndPadding(buf, offset, options, padLen, "NTCP2: SessionCreated failed to encrypt options");
}

bool NTCP2HandshakeState::SealOptionsAndPadding(uint8_t* buf, size_t offset, const uint8_t* options, uint16_t padLen,
                                                const char* failText) {
  if (!Encrypt(options, buf + offset, kOptionsLen)) {
    LogPrint(eLogWarning, failText);
    return false;
  }
  NoiseSymmetricState::MixHash(buf + offset, kOptionsSectionLen);
  offset += kOptionsSectionLen;
  // Padding travels unencrypted. Mixing it into the hash lets the next AEAD frame reveal a change
  // to it.
  FillPadding(buf + offset, padLen);
  // An empty padding is not mixed: the responder goes on without reading any.
  if (padLen) NoiseSymmetricState::MixHash(buf + offset, padLen);
  m_MessageLength = offset + padLen;
  return true;
}

// Handles the fixed part alone and returns the padding length for the caller to read and mix. In
// contrast to SessionRequest, a clock outside the allowed skew is a plain failure here, as the
// initiator has no answer to send for it.
bool NTCP2HandshakeState::ParseSessionCreated(uint16_t& padLen) {
  padLen = 0;
  uint8_t* buf = m_Buffer.data();
  i2p::crypto::CBCDecryption aes;
  aes.SetKey(m_RemoteIdentHash.data());
  aes.Decrypt(buf, 32, m_IV, m_RemoteEphemeralKey);
  if (!DeriveSessionCreatedKey()) {
    LogPrint(eLogWarning, "NTCP2: SessionCreated KDF failed");
    return false;
  }
  size_t offset = 32;
  if (IsHybrid() && m_MlKemKeys) {
    const size_t ciphertextLen = m_MlKemKeys->GetCiphertextLen();
    std::vector<uint8_t> ciphertext(ciphertextLen);
    if (!Decrypt(buf + offset, ciphertext.data(), ciphertextLen)) {
      LogPrint(eLogWarning, "NTCP2: SessionCreated ML-KEM ciphertext section AEAD decryption failed");
      return false;
    }
    NoiseSymmetricState::MixHash(buf + offset, ciphertextLen + kTagLen);
    uint8_t shared[i2p::crypto::MLKEM_SHARED_SECRET_LENGTH] = {};
    m_MlKemKeys->Decaps(ciphertext.data(), shared);
    // Mirrors the responder's order: ciphertext section opened and hashed, then the secret mixed,
    // then the options opened.
    MixKey(shared);
    OPENSSL_cleanse(shared, sizeof(shared));
    offset += ciphertextLen + kTagLen;
  }
  uint8_t options[kOptionsLen];
  if (!Decrypt(buf + offset, options, kOptionsLen)) {
    LogPrint(eLogWarning, "NTCP2: SessionCreated AEAD verification failed ");
    return false;
  }
  NoiseSymmetricState::MixHash(buf + offset, kOptionsSectionLen);
  padLen = i2p::util::BufBE16(options + 2);
  const uint32_t tsB = i2p::util::BufBE32(options + 8);
  const uint64_t now = i2p::util::NowSeconds();
  if (tsB >= NTCP2_MAX_TIMESTAMP) {
    LogPrint(eLogError, "NTCP2: SessionCreated tsB is too high ", tsB);
    return false;
  }
  if (IsSkewed(now, tsB)) {
    LogPrint(eLogWarning, "NTCP2: SessionCreated time difference ", SkewOf(now, tsB), " exceeds clock skew");
    return false;
  }
  // Leaves the padding out, so this is also the offset at which Receive stores it.
  m_MessageLength = offset + kOptionsSectionLen;
  return true;
}

// Seals our static public key, the first time the responder sees who is calling. SessionCreated's
// padding must be mixed beforehand. The size check catches a call without a preceding
// BuildSessionRequest, when the buffer is still empty.
bool NTCP2HandshakeState::BuildSessionConfirmedPart1() {
  if (m_SessionConfirmedBuffer.size() < 48 || !m_Local->staticKeys ||
      !Encrypt(m_Local->staticKeys->GetPublicKey(), m_SessionConfirmedBuffer.data(), 32)) {
    LogPrint(eLogWarning, "NTCP2: SessionConfirmed failed to encrypt part1");
    return false;
  }
  return true;
}

bool NTCP2HandshakeState::BuildSessionConfirmedPart2() {
  uint8_t* buf = m_SessionConfirmedBuffer.data();
  // Part 1 is hashed here on the sending side, whereas the receiving side does it at the end of
  // its own part 1. Either way it precedes the last key derivation.
  NoiseSymmetricState::MixHash(buf, 48);
  if (!DeriveSessionConfirmedKey(true)) return false;
  const size_t payloadLen = size_t(m_M3P2Length) - kTagLen;
  // Encrypts in place: with an announced length of 1020, 1004 bytes of payload are replaced by
  // ciphertext and the tag fills the remaining 16.
  if (!Encrypt(buf + 48, buf + 48, payloadLen)) {
    LogPrint(eLogWarning, "NTCP2: SessionConfirmed failed to encrypt part2");
    return false;
  }
  // After this mix both sides hold the same final hash and chaining key.
  NoiseSymmetricState::MixHash(buf + 48, m_M3P2Length);
  return true;
}

void NTCP2HandshakeState::CreateSessionConfirmedBuffer() {
  m_SessionConfirmedBuffer.assign(size_t(m_M3P2Length) + 48, 0);
}

bool NTCP2HandshakeState::ParseSessionConfirmedPart1() {
  uint8_t* buf = m_SessionConfirmedBuffer.data();
  // The key is decrypted straight into the member that DeriveSessionConfirmedKey reads for part 2.
  if (m_SessionConfirmedBuffer.size() < 48 || !Decrypt(buf, m_RemoteStaticKey, 32)) {
    LogPrint(eLogWarning, "NTCP2: SessionConfirmed Part1 AEAD verification failed ");
    return false;
  }
  NoiseSymmetricState::MixHash(buf, 48);
  return true;
}

bool NTCP2HandshakeState::ParseSessionConfirmedPart2(uint8_t* payload) {
  if (!DeriveSessionConfirmedKey(false)) {
    LogPrint(eLogWarning, "NTCP2: SessionConfirmed Part2 KDF failed");
    return false;
  }
  uint8_t* buf = m_SessionConfirmedBuffer.data();
  // The length test comes first, since subtracting the tag from a smaller value would wrap to a
  // huge size.
  if (m_M3P2Length < kTagLen || !Decrypt(buf + 48, payload, size_t(m_M3P2Length) - kTagLen)) {
    LogPrint(eLogWarning, "NTCP2: SessionConfirmed Part2 AEAD verification failed ");
    return false;
  }
  NoiseSymmetricState::MixHash(buf + 48, m_M3P2Length);
  return true;
}

// Zero can serve as the failure value because an empty block is itself refused. For a payload of
// 1004 bytes, a size of 1001 just fits with its 3-byte header and 1002 does not. Data after the
// block is not examined.
uint16_t CheckSessionConfirmedPayload(const uint8_t* payload, size_t len) {
  if (len < 3 || payload[0] != 2) {
    LogPrint(eLogWarning, "NTCP2: Unexpected block ", len ? int(payload[0]) : -1, " in SessionConfirmed");
    return 0;
  }
  const uint16_t size = i2p::util::BufBE16(payload + 1);
  if (!size || size > NTCP2_MAX_RI_BLOCK_SIZE || size_t(size) + 3 > len) {
    LogPrint(eLogError, "NTCP2: Unexpected RouterInfo size ", size, " in SessionConfirmed");
    return 0;
  }
  return size;
}

// ---------------------------------------------------------------------------------------
// Establisher

NTCP2Establisher::NTCP2Establisher(std::shared_ptr<const NTCP2LocalRouter> local, NTCP2Rng rng,
                                   const i2p::data::IdentHash& remote, const uint8_t* remoteStaticKey,
                                   const uint8_t* remoteIV, uint16_t cryptoType, bool longerPadding)
    : m_State(std::make_unique<NTCP2HandshakeState>(std::move(local))), m_Rng(std::move(rng)), m_IsInitiator(true) {
  m_State->SetRemote(remote, remoteStaticKey, remoteIV);
  m_State->SetCryptoType(cryptoType);
  m_State->SetLongerPadding(longerPadding);
}

NTCP2Establisher::NTCP2Establisher(std::shared_ptr<const NTCP2LocalRouter> local, NTCP2Rng rng, int version)
    : m_State(std::make_unique<NTCP2HandshakeState>(std::move(local))),
      m_Rng(std::move(rng)),
      m_IsInitiator(false),
      m_Version(version) {}

NTCP2Establisher::Status NTCP2Establisher::Read(Step step, size_t len) {
  m_Step = step;
  m_BytesToRead = len;
  return eRead;
}

// Leaves the output alone, so a reply prepared before the call is still sent, as happens with a
// skewed clock.
NTCP2Establisher::Status NTCP2Establisher::Close() {
  m_Step = eDone;
  m_BytesToRead = 0;
  return eClose;
}

NTCP2Establisher::Status NTCP2Establisher::Reject() {
  // No answer: the connection stays open for a random amount of further input.
  m_Output.clear();
  const uint32_t r = m_Rng() % NTCP2_REJECT_READ_RANGE;
  // A draw of 0 ends at once. Otherwise the caller gets eClose with bytes still to read, and
  // passing those to Receive ends in Close.
  m_Step = r ? eDrain : eDone;
  m_BytesToRead = r;
  return eClose;
}

// Must be called once before Receive, because it sets the first step and read length. The
// initiator leaves with output to write, the responder with input to wait for.
NTCP2Establisher::Status NTCP2Establisher::Start() {
  if (m_IsInitiator) {
    if (!m_State->HasEphemeralKeys()) m_State->CreateEphemeralKey();
    if (!m_State->BuildSessionRequest(m_Rng)) {
      LogPrint(eLogWarning, "NTCP2: Send SessionRequest KDF failed");
      return Close();
    }
    const uint8_t* buf = m_State->GetMessageBuffer();
    m_Output.assign(buf, buf + m_State->GetMessageLength());
    // The fixed part is Y, the optional ciphertext section and the options: 64 bytes for X25519
    // and 64 + 1104 = 1168 for ML-KEM-768. The padding length is known only after that part is
    // opened.
    return Read(eCreated, m_State->GetSessionCreatedFixedLen());
  }
  m_State->SelectCryptoType(m_Version);
  // 32 bytes of X and 32 more, which are the sealed options in an X25519 request or the start of
  // the encapsulation key in a hybrid one.
  return Read(eRequest, 64);
}

NTCP2Establisher::Status NTCP2Establisher::Receive(const uint8_t* data, size_t len) {
  // Partial or surplus input is not buffered; a length other than the announced one ends the
  // handshake. This keeps the copies below within the sizes that were chosen for the step.
  if (len != m_BytesToRead) return Close();
  uint8_t* buf = m_State->GetMessageBuffer();
  switch (m_Step) {
    case eRequest:
      std::memcpy(buf, data, len);
      return ProcessSessionRequest(true);
    case eRequestMLKEM:
      std::memcpy(buf + 64, data, len);
      return ProcessSessionRequest(false);
    case eRequestPadding: {
      const size_t start = m_State->GetMessageLength() - len;
      std::memcpy(buf + start, data, len);
      // Mixed before SessionCreated is built, since the initiator mixed its padding right after
      // sealing the options.
      m_State->MixHash(buf + start, len);
      return SendSessionCreated();
    }
    case eConfirmed: {
      std::memcpy(m_State->GetSessionConfirmedBuffer(), data, len);
      if (!m_State->ParseSessionConfirmedPart1()) return Close();
      // Cannot wrap, as ParseSessionRequest refused an announced length below 19; the smallest
      // payload is 3 bytes.
      std::vector<uint8_t> payload(size_t(m_State->GetM3P2Length()) - 16);
      if (!m_State->ParseSessionConfirmedPart2(payload.data())) return Close();
      m_RouterInfoBlockSize = CheckSessionConfirmedPayload(payload.data(), payload.size());
      if (!m_RouterInfoBlockSize) return Close();
      m_Payload = std::move(payload);
      m_Step = eDone;
      m_BytesToRead = 0;
      return eEstablished;
    }
    case eCreated: {
      std::memcpy(buf, data, len);
      uint16_t padLen = 0;
      if (!m_State->ParseSessionCreated(padLen)) return Close();
      if (!padLen) return SendSessionConfirmed();
      // Checked before the read, because the padding goes into the fixed buffer behind the
      // message. After a 64-byte fixed part, 3232 bytes of padding fill it exactly and 3233 are
      // refused.
      if (m_State->GetMessageLength() + padLen > NTCP2_SESSION_REQUEST_MAX_SIZE) {
        LogPrint(eLogWarning, "NTCP2: SessionCreated padding length ", padLen, " is too long");
        return Close();
      }
      return Read(eCreatedPadding, padLen);
    }
    case eCreatedPadding: {
      std::memcpy(buf + m_State->GetMessageLength(), data, len);
      m_State->MixHash(buf + m_State->GetMessageLength(), len);
      m_State->SetMessageLength(m_State->GetMessageLength() + len);
      return SendSessionConfirmed();
    }
    case eDrain:
    default:
      return Close();
  }
}

NTCP2Establisher::Status NTCP2Establisher::ProcessSessionRequest(bool first) {
  if (first && !m_State->HasEphemeralKeys()) m_State->CreateEphemeralKey();
  // On the second pass m_BytesToRead still holds the length just received, so this is the fixed
  // part of the request without padding.
  const size_t received = first ? 64 : 64 + m_BytesToRead;
  bool clockSkew = false, moreToRead = false;
  // A request that cannot be parsed goes through Reject, so the connection does not end at a fixed
  // byte count.
  if (!m_State->ParseSessionRequest(m_PadLen, clockSkew, moreToRead, first)) return Reject();
  // A skewed clock is answered with SessionCreated, which carries our time, and then the
  // end; the padding is read and mixed first, so the peer can open that answer.
  if (clockSkew) m_ClockSkew = true;
  // The remainder equals the section length: the rest of the message is 1200 + 32 bytes for
  // ML-KEM-768, and 32 of those came with the first 64.
  if (moreToRead) return Read(eRequestMLKEM, m_State->GetEncapsKeySectionLen());
  if (!m_PadLen) return SendSessionCreated();
  if (received + m_PadLen > NTCP2_SESSION_REQUEST_MAX_SIZE) {
    LogPrint(eLogWarning, "NTCP2: SessionRequest padding length ", m_PadLen, " is too long");
    return Close();
  }
  return Read(eRequestPadding, m_PadLen);
}

NTCP2Establisher::Status NTCP2Establisher::SendSessionCreated() {
  if (!m_State->BuildSessionCreated(m_Rng)) {
    LogPrint(eLogWarning, "NTCP2: Send SessionCreated KDF failed");
    return Close();
  }
  const uint8_t* buf = m_State->GetMessageBuffer();
  m_Output.assign(buf, buf + m_State->GetMessageLength());
  // The answer is already in the output and goes out with the close; no SessionConfirmed is
  // awaited.
  if (m_ClockSkew) return Close();
  // Sized from the length announced in SessionRequest plus 48 for part 1, and this size is also
  // the exact amount to read next.
  m_State->CreateSessionConfirmedBuffer();
  return Read(eConfirmed, m_State->GetSessionConfirmedLength());
}

// Runs once SessionCreated and its padding are in the hash. Part 1 must come before part 2, which
// hashes the sealed static key and then switches to the last derived key. Both parts leave as one
// block of output.
NTCP2Establisher::Status NTCP2Establisher::SendSessionConfirmed() {
  if (!m_State->BuildSessionConfirmedPart1()) return Close();
  if (!m_State->BuildSessionConfirmedPart2()) {
    LogPrint(eLogWarning, "NTCP2: Send SessionConfirmed Part2 KDF failed");
    return Close();
  }
  const uint8_t* buf = m_State->GetSessionConfirmedBuffer();
  m_Output.assign(buf, buf + m_State->GetSessionConfirmedLength());
  m_Step = eDone;
  m_BytesToRead = 0;
  return eEstablished;
}

}  // namespace transport
}  // namespace i2p
