/*
 * Reads, builds and writes identities and their private keys, and hands out the matching
 * verifiers, signers, encryptors and decryptors. The signing type in the certificate decides the
 * lengths: IdentityEx makes a verifier from it, and PrivateKeys asks that verifier how many bytes
 * to read or write next. So the identity must be parsed before the private part, and the signer
 * comes last. An offline block replaces the long-term signing key by a transient one that the
 * long-term key has signed; B33OfflineKeys does the same for blinded keys, with one entry per day.
 */
#include "data/Identity.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>

#include "util/BigEndian.h"
#include "data/Blinding.h"
#include "crypto/Crypto.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace data {

using namespace i2p::crypto;
using i2p::util::BufBE16;
using i2p::util::BufBE32;
using i2p::util::PutBE16;

// The length of the field in the stored keys, not of the number in it: P-256 keys also occupy 256
// bytes. For an unknown type the field is taken as empty, so the signing key is read right behind
// the identity.
size_t GetCryptoPrivateKeyLen(CryptoKeyType type) {
  switch (type) {
    case CRYPTO_KEY_TYPE_ELGAMAL:
    case CRYPTO_KEY_TYPE_ECIES_P256_SHA256_AES256CBC:
      return 256;
    case CRYPTO_KEY_TYPE_ECIES_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM512_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM768_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM1024_X25519_AEAD:
      return 32;
    default:
      return 0;
  }
}

// The range test relies on the ML-KEM type numbers lying between its two ends.
static bool IsX25519CryptoType(CryptoKeyType type) {
  return type >= CRYPTO_KEY_TYPE_ECIES_X25519_AEAD && type <= CRYPTO_KEY_TYPE_ECIES_MLKEM1024_X25519_AEAD;
}

static bool IsRSASigningType(SigningKeyType type) {
  return type >= SIGNING_KEY_TYPE_RSA_SHA256_2048 && type <= SIGNING_KEY_TYPE_RSA_SHA512_4096;
}

static void LogRefusedSigningType(SigningKeyType type) {
  if (IsRSASigningType(type))
    LogPrint(eLogError, "Identity: RSA signing key type ", (int)type, " is not supported");
  else
    LogPrint(eLogError, "Identity: Signing key type ", (int)type, " is not supported");
}

// ---------------------------------------------------------------------------------------
// Standard identity

Identity::Identity() { std::memset(this, 0, sizeof(*this)); }

size_t Identity::FromBuffer(const uint8_t* buf, size_t len) {
  if (len < DEFAULT_IDENTITY_SIZE) return 0;
  // Copies straight over the object, so the struct's members must keep the wire order and sizes,
  // without padding.
  std::memcpy(this, buf, DEFAULT_IDENTITY_SIZE);
  return DEFAULT_IDENTITY_SIZE;
}

// Covers the standard part alone; an identity with a certificate payload gets its hash from
// IdentityEx, over both.
IdentHash Identity::Hash() const {
  IdentHash hash;
  SHA256(reinterpret_cast<const uint8_t*>(this), DEFAULT_IDENTITY_SIZE, hash.data());
  return hash;
}

// ---------------------------------------------------------------------------------------
// IdentityEx

IdentityEx::IdentityEx() = default;

IdentityEx::IdentityEx(const uint8_t* buf, size_t len) { FromBuffer(buf, len); }

IdentityEx::IdentityEx(const IdentityEx& other) { *this = other; }

IdentityEx::IdentityEx(const Identity& standard) { *this = standard; }

// Builds an identity from raw public keys: it fills the encryption and signing key fields, writes
// the certificate, then hashes the serialised result. A null publicKey fills the encryption field
// with random bytes.
IdentityEx::IdentityEx(const uint8_t* publicKey, const uint8_t* signingKey, SigningKeyType type,
                       CryptoKeyType cryptoType) {
  // One block is repeated wherever filler is needed. Filler is part of the hashed bytes, so it
  // must be kept as generated: changing it would change the ident hash.
  uint8_t randomBlock[32];
  RAND_bytes(randomBlock, sizeof(randomBlock));
  uint8_t* enc = m_StandardIdentity.publicKey;
  if (publicKey) {
    if (IsX25519CryptoType(cryptoType)) {
      std::memcpy(enc, publicKey, 32);
      // The key takes the first 32 bytes and seven copies of the block fill the other 224.
      for (size_t i = 1; i < 8; i++) std::memcpy(enc + 32 * i, randomBlock, 32);
    } else
      std::memcpy(enc, publicKey, IDENTITY_PUBLIC_KEY_SIZE);
  } else
    for (size_t i = 0; i < 8; i++) std::memcpy(enc + 32 * i, randomBlock, 32);

  uint8_t* field = m_StandardIdentity.signingKey;
  if (type == SIGNING_KEY_TYPE_DSA_SHA1) {
    std::memcpy(field, signingKey, IDENTITY_SIGNING_KEY_SIZE);
    // A null certificate of length 0 has no payload, and GetSigningKeyType reads that as DSA.
    m_StandardIdentity.certificate[0] = CERTIFICATE_TYPE_NULL;
    m_StandardIdentity.certificate[1] = 0;
    m_StandardIdentity.certificate[2] = 0;
  } else {
    const uint8_t* excess = nullptr;
    size_t excessLen = 0;
    switch (type) {
      // Short keys are placed at the end of the 128-byte field, here at 128 - 64 = 64.
      // GetSigningPublicKeyBuffer and CreateVerifier compute the same offset.
      case SIGNING_KEY_TYPE_ECDSA_SHA256_P256:
      case SIGNING_KEY_TYPE_GOSTR3410_CRYPTO_PRO_A_GOSTR3411_256:
        RAND_bytes(field, 64);
        std::memcpy(field + 64, signingKey, 64);
        break;
      case SIGNING_KEY_TYPE_ECDSA_SHA384_P384:
        RAND_bytes(field, 32);
        std::memcpy(field + 32, signingKey, 96);
        break;
      // The key has 132 bytes: 128 fill the field and the last 4 go into the payload, behind the
      // two types.
      case SIGNING_KEY_TYPE_ECDSA_SHA512_P521:
        std::memcpy(field, signingKey, 128);
        excess = signingKey + 128;
        excessLen = 4;
        break;
      case SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519:
      case SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519:
        // Three copies of the block make 96 bytes, and the key follows at offset 96.
        for (size_t i = 0; i < 3; i++) std::memcpy(field + 32 * i, randomBlock, 32);
        std::memcpy(field + 96, signingKey, 32);
        break;
      case SIGNING_KEY_TYPE_GOSTR3410_TC26_A_512_GOSTR3411_512:
        std::memcpy(field, signingKey, 128);
        break;
      default:
        LogRefusedSigningType(type);
        break;
    }
    // The extra 4 bytes hold the rest of a P-521 key, the largest excess set above.
    uint8_t payload[KEY_CERTIFICATE_PAYLOAD + 4];
    PutBE16(payload, type);
    PutBE16(payload + 2, cryptoType);
    if (excessLen) std::memcpy(payload + KEY_CERTIFICATE_PAYLOAD, excess, excessLen);
    m_StandardIdentity.certificate[0] = CERTIFICATE_TYPE_KEY;
    // Length of the payload: 4 for most key types here, 8 for P-521.
    PutBE16(m_StandardIdentity.certificate + 1, uint16_t(KEY_CERTIFICATE_PAYLOAD + excessLen));
    SetPayload(payload, KEY_CERTIFICATE_PAYLOAD + excessLen);
  }
  OPENSSL_cleanse(randomBlock, sizeof(randomBlock));

  // The payload must be in place by now, because the ident hash covers it together with the
  // standard part.
  std::vector<uint8_t> buf(GetFullLen());
  ToBuffer(buf.data(), buf.size());
  SHA256(buf.data(), buf.size(), m_IdentHash.data());
  CreateVerifier();
}

IdentityEx::~IdentityEx() = default;

IdentityEx& IdentityEx::operator=(const IdentityEx& other) {
  // Assigning to itself would pass SetPayload its own buffer as the source.
  if (this == &other) return *this;
  m_StandardIdentity = other.m_StandardIdentity;
  m_IdentHash = other.m_IdentHash;
  SetPayload(other.GetCertificatePayload(), other.m_ExtendedLen);
  // CreateVerifier returns at once if a verifier exists, so without the reset the old key would
  // stay in use.
  m_Verifier.reset();
  CreateVerifier();
  return *this;
}

IdentityEx& IdentityEx::operator=(const Identity& standard) {
  m_StandardIdentity = standard;
  m_IdentHash = standard.Hash();
  // A standard identity brings no payload, so its signing type comes out as DSA.
  SetPayload(nullptr, 0);
  m_Verifier.reset();
  CreateVerifier();
  return *this;
}

// Short payloads go into the inline buffer, longer ones to the heap. The heap block grows when
// needed and is kept when a shorter payload follows; old contents are not carried over, as the
// whole payload is replaced.
void IdentityEx::SetPayload(const uint8_t* payload, size_t len) {
  if (len > IDENTITY_INLINE_PAYLOAD && len > m_HeapCapacity) {
    m_HeapPayload.reset(new uint8_t[len]);
    m_HeapCapacity = len;
  }
  // Set before the copy, because the length decides which of the two buffers is current.
  m_ExtendedLen = len;
  if (len) std::memcpy(PayloadBuffer(), payload, len);
}

const uint8_t* IdentityEx::GetCertificatePayload() const {
  return m_ExtendedLen <= IDENTITY_INLINE_PAYLOAD ? m_InlinePayload : m_HeapPayload.get();
}

// Returns the number of bytes used, so the caller can go on reading behind the identity. After a 0
// the object must be dropped: the standard part may already have been overwritten while the hash
// is still the old one.
size_t IdentityEx::FromBuffer(const uint8_t* buf, size_t len) {
  if (len < DEFAULT_IDENTITY_SIZE) {
    LogPrint(eLogError, "Identity: Buffer length ", len, " is too small");
    return 0;
  }
  m_StandardIdentity.FromBuffer(buf, len);
  const size_t payloadLen = BufBE16(m_StandardIdentity.certificate + 1);
  if (payloadLen > 0 && len < DEFAULT_IDENTITY_SIZE + payloadLen) {
    LogPrint(eLogError, "Identity: Certificate length ", payloadLen, " exceeds buffer length ",
             len - DEFAULT_IDENTITY_SIZE);
    m_ExtendedLen = 0;
    return 0;
  }
  SetPayload(buf + DEFAULT_IDENTITY_SIZE, payloadLen);
  // Hashes the input bytes directly, payload included.
  SHA256(buf, DEFAULT_IDENTITY_SIZE + payloadLen, m_IdentHash.data());
  m_Verifier.reset();
  CreateVerifier();
  return DEFAULT_IDENTITY_SIZE + payloadLen;
}

// Returns 0 and writes nothing when buf is too small.
size_t IdentityEx::ToBuffer(uint8_t* buf, size_t len) const {
  const size_t fullLen = GetFullLen();
  if (len < fullLen) return 0;
  std::memcpy(buf, &m_StandardIdentity, DEFAULT_IDENTITY_SIZE);
  if (m_ExtendedLen) std::memcpy(buf + DEFAULT_IDENTITY_SIZE, GetCertificatePayload(), m_ExtendedLen);
  return fullLen;
}

size_t IdentityEx::FromBase64(const std::string& s) {
  // Base64 text is longer than what it encodes, so its own size is room enough.
  std::vector<uint8_t> buf(s.size());
  const size_t len = DecodeBase64(s.data(), s.size(), buf.data(), buf.size());
  return FromBuffer(buf.data(), len);
}

std::string IdentityEx::ToBase64() const {
  std::vector<uint8_t> buf(GetFullLen());
  const size_t len = ToBuffer(buf.data(), buf.size());
  return EncodeBase64(buf.data(), len);
}

// A certificate that is not a key certificate, or one too short to hold the type, means DSA.
SigningKeyType IdentityEx::GetSigningKeyType() const {
  if (m_StandardIdentity.certificate[0] == CERTIFICATE_TYPE_KEY && m_ExtendedLen >= 2)
    return BufBE16(GetCertificatePayload());
  return SIGNING_KEY_TYPE_DSA_SHA1;
}

// The encryption type sits in payload bytes 2 and 3, so it takes 4 bytes to be present; otherwise
// ElGamal is meant.
CryptoKeyType IdentityEx::GetCryptoKeyType() const {
  if (m_StandardIdentity.certificate[0] == CERTIFICATE_TYPE_KEY && m_ExtendedLen >= 4)
    return BufBE16(GetCertificatePayload() + 2);
  return CRYPTO_KEY_TYPE_ELGAMAL;
}

bool IdentityEx::IsRSA() const { return IsRSASigningType(GetSigningKeyType()); }

size_t IdentityEx::GetSigningPublicKeyLen() const {
  // Without a verifier the whole 128-byte field counts as the key, as for DSA.
  return m_Verifier ? m_Verifier->GetPublicKeyLen() : IDENTITY_SIGNING_KEY_SIZE;
}

const uint8_t* IdentityEx::GetSigningPublicKeyBuffer() const {
  const size_t keyLen = GetSigningPublicKeyLen();
  // A P-521 key is split between field and payload, so there is no single place to point to.
  // Callers must expect null for it.
  if (keyLen > IDENTITY_SIGNING_KEY_SIZE) return nullptr;
  // For a 32-byte key this is offset 128 - 32 = 96, where the constructor put it.
  return m_StandardIdentity.signingKey + IDENTITY_SIGNING_KEY_SIZE - keyLen;
}

size_t IdentityEx::GetSigningPrivateKeyLen() const {
  return m_Verifier ? m_Verifier->GetPrivateKeyLen() : DSA_PRIVATE_KEY_LENGTH;
}

size_t IdentityEx::GetSignatureLen() const {
  return m_Verifier ? m_Verifier->GetSignatureLen() : DSA_SIGNATURE_LENGTH;
}

// An identity whose type is refused, or whose key is cut short, has no verifier and accepts no
// signature.
bool IdentityEx::Verify(const uint8_t* buf, size_t len, const uint8_t* signature) const {
  return m_Verifier ? m_Verifier->Verify(buf, len, signature) : false;
}

std::unique_ptr<Verifier> IdentityEx::CreateVerifier(SigningKeyType type) {
  auto verifier = CreateVerifierForSigningType(type);
  if (!verifier) LogRefusedSigningType(type);
  return verifier;
}

// Leaves m_Verifier null for a refused type or a payload that is too short. Callers that replace
// the identity must reset the old verifier first.
void IdentityEx::CreateVerifier() {
  if (m_Verifier) return;
  auto verifier = CreateVerifier(GetSigningKeyType());
  if (!verifier) return;
  const size_t keyLen = verifier->GetPublicKeyLen();
  if (keyLen <= IDENTITY_SIGNING_KEY_SIZE)
    verifier->SetPublicKey(m_StandardIdentity.signingKey + IDENTITY_SIGNING_KEY_SIZE - keyLen);
  else {
    // the rest of a long key sits in the certificate payload behind the two types
    const size_t excess = keyLen - IDENTITY_SIGNING_KEY_SIZE;
    // For P-521 the excess is 132 - 128 = 4, so the payload needs at least 4 + 4 = 8 bytes.
    if (m_ExtendedLen < KEY_CERTIFICATE_PAYLOAD + excess) {
      LogPrint(eLogError, "Identity: Certificate payload ", m_ExtendedLen, " is too short for a signing key of ",
               keyLen, " bytes");
      return;
    }
    // SetPublicKey wants the key in one piece, so the two parts are joined here.
    std::vector<uint8_t> key(keyLen);
    std::memcpy(key.data(), m_StandardIdentity.signingKey, IDENTITY_SIGNING_KEY_SIZE);
    std::memcpy(key.data() + IDENTITY_SIGNING_KEY_SIZE, GetCertificatePayload() + KEY_CERTIFICATE_PAYLOAD, excess);
    verifier->SetPublicKey(key.data());
  }
  // Stored only after the key has been handed over, so a verifier that is present has been given
  // its key.
  m_Verifier = std::move(verifier);
}

std::shared_ptr<CryptoKeyEncryptor> IdentityEx::CreateEncryptor(CryptoKeyType type, const uint8_t* key) {
  switch (type) {
    // The ML-KEM types share the X25519 encryptor; their private keys in the identity are 32 bytes
    // long as well.
    case CRYPTO_KEY_TYPE_ECIES_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM512_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM768_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM1024_X25519_AEAD:
      return std::make_shared<ECIESX25519AEADRatchetEncryptor>(key);
    case CRYPTO_KEY_TYPE_ECIES_P256_SHA256_AES256CBC:
      return std::make_shared<ECIESP256Encryptor>(key);
    case CRYPTO_KEY_TYPE_ELGAMAL:
      return std::make_shared<ElGamalEncryptor>(key);
    default:
      LogPrint(eLogError, "Identity: Unknown crypto key type ", (int)type);
      return nullptr;
  }
}

std::shared_ptr<CryptoKeyEncryptor> IdentityEx::CreateEncryptor(const uint8_t* key) const {
  // Without a key of the caller's the identity's own encryption key is used.
  return CreateEncryptor(GetCryptoKeyType(), key ? key : m_StandardIdentity.publicKey);
}

// Finds the size of a serialised identity without parsing it: the last two bytes of the standard
// part hold the payload length. Gives 0 if the buffer ends earlier.
size_t GetIdentityBufferLen(const uint8_t* buf, size_t len) {
  if (len < DEFAULT_IDENTITY_SIZE) return 0;
  const size_t l = DEFAULT_IDENTITY_SIZE + BufBE16(buf + DEFAULT_IDENTITY_SIZE - 2);
  return l > len ? 0 : l;
}

// Reads an offline block: expiry (4 bytes), type (2), transient public key, and the identity's
// signature over these. On success offset stands behind the signature and the returned verifier
// checks what the transient key signs. On null offset may already have moved.
std::shared_ptr<Verifier> ProcessOfflineSignature(const IdentityEx* identity, const uint8_t* buf, size_t len,
                                                  size_t& offset) {
  if (!identity || offset + 6 >= len) return nullptr;
  const size_t start = offset;
  const uint32_t expires = BufBE32(buf + offset);
  offset += 4;
  // The block still holds during the very second of its expiry.
  if (i2p::util::NowSeconds() > expires) return nullptr;
  const SigningKeyType type = BufBE16(buf + offset);
  offset += 2;
  std::shared_ptr<Verifier> transient = IdentityEx::CreateVerifier(type);
  if (!transient) return nullptr;
  const size_t keyLen = transient->GetPublicKeyLen();
  // This test and the later one for the signature let len be used up only if at least one byte
  // follows; a block that ends the buffer is refused.
  if (offset + keyLen >= len) return nullptr;
  transient->SetPublicKey(buf + offset);
  offset += keyLen;
  const size_t sigLen = identity->GetSignatureLen();
  if (offset + sigLen >= len) return nullptr;
  // The signed part begins at the expiry: 6 + 32 = 38 bytes for a transient Ed25519 key.
  if (!identity->Verify(buf + start, 6 + keyLen, buf + offset)) return nullptr;
  offset += sigLen;
  return transient;
}

// Splits at commas without trimming. Pieces that do not decode to 32 bytes are dropped, so
// positions in the result need not match those in the text.
std::vector<IdentHash> ParseIdentHashList(const std::string& text) {
  std::vector<IdentHash> hashes;
  size_t pos = 0;
  for (;;) {
    const size_t comma = text.find(',', pos);
    const std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    IdentHash h;
    if (h.FromBase64(piece) == IdentHash::size())
      hashes.push_back(h);
    else
      LogPrint(eLogWarning, "Identity: Skipped ident hash '", piece, "': not 32 bytes of Base64");
    // The last piece has no comma behind it and has been handled by now.
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return hashes;
}

// ---------------------------------------------------------------------------------------
// PrivateKeys

PrivateKeys::PrivateKeys() = default;

PrivateKeys::PrivateKeys(const PrivateKeys& other) { *this = other; }

// Wipes the encryption key before the object's memory is given back.
PrivateKeys::~PrivateKeys() { OPENSSL_cleanse(m_PrivateKey, sizeof(m_PrivateKey)); }

PrivateKeys& PrivateKeys::operator=(const PrivateKeys& other) {
  if (this == &other) return *this;
  // The copy gets an identity object of its own, so later changes to one do not reach the other.
  m_Public = other.m_Public ? std::make_shared<IdentityEx>(*other.m_Public) : nullptr;
  std::memcpy(m_PrivateKey, other.m_PrivateKey, sizeof(m_PrivateKey));
  m_SigningPrivateKey = other.m_SigningPrivateKey;
  m_OfflineSignature = other.m_OfflineSignature;
  m_TransientSignatureLen = other.m_TransientSignatureLen;
  m_TransientSigningPrivateKeyLen = other.m_TransientSigningPrivateKeyLen;
  m_B33Trailer = other.m_B33Trailer;
  // The signer is not copied but made again, from the key material assigned above.
  m_Signer.reset();
  if (m_Public) CreateSigner();
  return *this;
}

void PrivateKeys::SetFromStandardKeys(const Keys& keys) {
  Identity standard;
  std::memcpy(standard.publicKey, keys.publicKey, sizeof(standard.publicKey));
  std::memcpy(standard.signingKey, keys.signingKey, sizeof(standard.signingKey));
  // The certificate of the local Identity is still zeroed, so the result is an ElGamal and DSA
  // identity without payload.
  m_Public = std::make_shared<IdentityEx>(standard);
  std::memcpy(m_PrivateKey, keys.privateKey, sizeof(m_PrivateKey));
  m_SigningPrivateKey.assign(keys.signingPrivateKey, keys.signingPrivateKey + sizeof(keys.signingPrivateKey));
  m_OfflineSignature.clear();
  m_TransientSignatureLen = 0;
  m_TransientSigningPrivateKeyLen = 0;
  m_B33Trailer.clear();
  m_Signer.reset();
  CreateSigner();
}

size_t PrivateKeys::GetPrivateKeyLen() const {
  return m_Public ? GetCryptoPrivateKeyLen(m_Public->GetCryptoKeyType()) : 256;
}

// With offline keys the transient key does the signing, so its signature length counts and not the
// identity's.
size_t PrivateKeys::GetSignatureLen() const {
  if (IsOfflineSignature()) return m_TransientSignatureLen;
  return m_Public ? m_Public->GetSignatureLen() : DSA_SIGNATURE_LENGTH;
}

// Must add up the same parts that ToBuffer writes: identity, encryption key, signing key, then
// offline block with transient key, then trailer.
size_t PrivateKeys::GetFullLen() const {
  if (!m_Public) return 0;
  size_t len = m_Public->GetFullLen() + GetPrivateKeyLen() + m_Public->GetSigningPrivateKeyLen();
  if (IsOfflineSignature()) len += m_OfflineSignature.size() + m_TransientSigningPrivateKeyLen;
  return len + m_B33Trailer.size();
}

// Returns the bytes used, or 0 on failure. Once the identity has been read m_Public stays set even
// if a later part fails, so success must be judged by the return value.
size_t PrivateKeys::FromBuffer(const uint8_t* buf, size_t len) {
  m_Public = std::make_shared<IdentityEx>();
  size_t ret = m_Public->FromBuffer(buf, len);
  if (!ret) {
    m_Public = nullptr;
    return 0;
  }
  const size_t privLen = GetPrivateKeyLen();
  // Here a part may end exactly at len, unlike in ProcessOfflineSignature.
  if (ret + privLen > len) return 0;
  std::memcpy(m_PrivateKey, buf + ret, privLen);
  ret += privLen;
  const size_t signingPrivLen = m_Public->GetSigningPrivateKeyLen();
  if (ret + signingPrivLen > len) return 0;
  m_SigningPrivateKey.assign(buf + ret, buf + ret + signingPrivLen);
  ret += signingPrivLen;
  // The old signer and offline data go before the offline test, since CreateSigner would otherwise
  // keep the signer or choose its type by the former block.
  m_Signer.reset();
  m_OfflineSignature.clear();
  m_TransientSignatureLen = 0;
  m_TransientSigningPrivateKeyLen = 0;
  m_B33Trailer.clear();

  // Zero bytes in place of the long-term signing key say that an offline block follows. ToBuffer
  // writes the same mark.
  bool allZero = true;
  for (uint8_t b : m_SigningPrivateKey)
    if (b) {
      allZero = false;
      break;
    }
  if (allZero) {
    // offline keys: the block in which the long-term key signed the transient one
    const size_t start = ret;
    if (ret + 6 > len) return 0;
    const uint32_t expires = BufBE32(buf + ret);
    ret += 4;
    // Expired offline keys make the whole load fail, not just the signing part.
    if (expires < i2p::util::NowSeconds()) {
      LogPrint(eLogError, "Identity: Offline signature expired");
      return 0;
    }
    const SigningKeyType type = BufBE16(buf + ret);
    ret += 2;
    auto transient = IdentityEx::CreateVerifier(type);
    if (!transient) return 0;
    // Two key sizes meet here: the transient key's own length, and the signature length of the
    // long-term key that signed it.
    const size_t keyLen = transient->GetPublicKeyLen();
    const size_t sigLen = m_Public->GetSignatureLen();
    if (ret + keyLen + sigLen > len) return 0;
    transient->SetPublicKey(buf + ret);
    ret += keyLen;
    if (!m_Public->Verify(buf + start, 6 + keyLen, buf + ret)) {
      LogPrint(eLogError, "Identity: Offline signature verification failed");
      return 0;
    }
    ret += sigLen;
    const size_t transientPrivLen = transient->GetPrivateKeyLen();
    if (ret + transientPrivLen > len) return 0;
    m_TransientSignatureLen = transient->GetSignatureLen();
    // Keeps expiry, type, public key and signature as one block, for ToBuffer and for
    // CreateSigner, which reads the type from it. It must be taken before ret moves past the
    // transient private key.
    m_OfflineSignature.assign(buf + start, buf + ret);
    m_TransientSigningPrivateKeyLen = transientPrivLen;
    // Replaces the zero bytes by the transient private key, which from now on is the key that
    // signs.
    m_SigningPrivateKey.assign(buf + ret, buf + ret + transientPrivLen);
    ret += transientPrivLen;
  }
  // Comes after the offline fields are set, because the signer's type depends on them.
  CreateSigner();

  if (ret < len) {
    const size_t rest = len - ret;
    const uint8_t* trailer = buf + ret;
    // A trailer opens with 0x01, the 32-byte ident hash and a two-byte entry count, 35 bytes in
    // all. The hash ties it to this destination; other trailing bytes are left unread and not
    // counted in the result.
    if (rest >= 35 && trailer[0] == 0x01 && std::memcmp(trailer + 1, m_Public->GetIdentHash().data(), 32) == 0) {
      m_B33Trailer.assign(trailer, trailer + rest);
      ret = len;
    } else
      LogPrint(eLogWarning, "Identity: ", rest, " bytes behind the keys are not b33 offline keys of this destination");
  }
  return ret;
}

size_t PrivateKeys::ToBuffer(uint8_t* buf, size_t len) const {
  const size_t fullLen = GetFullLen();
  if (!m_Public || len < fullLen) return 0;
  size_t ret = m_Public->ToBuffer(buf, len);
  const size_t privLen = GetPrivateKeyLen();
  std::memcpy(buf + ret, m_PrivateKey, privLen);
  ret += privLen;
  const size_t signingPrivLen = m_Public->GetSigningPrivateKeyLen();
  if (IsOfflineSignature()) {
    // These zeros make FromBuffer look for the offline block.
    std::memset(buf + ret, 0, signingPrivLen);
    ret += signingPrivLen;
    std::memcpy(buf + ret, m_OfflineSignature.data(), m_OfflineSignature.size());
    ret += m_OfflineSignature.size();
    // Clearing first gives a key shorter than its field a zero tail instead of whatever was in
    // buf.
    std::memset(buf + ret, 0, m_TransientSigningPrivateKeyLen);
    std::memcpy(buf + ret, m_SigningPrivateKey.data(),
                std::min(m_TransientSigningPrivateKeyLen, m_SigningPrivateKey.size()));
    ret += m_TransientSigningPrivateKeyLen;
  } else {
    std::memset(buf + ret, 0, signingPrivLen);
    std::memcpy(buf + ret, m_SigningPrivateKey.data(), std::min(signingPrivLen, m_SigningPrivateKey.size()));
    ret += signingPrivLen;
  }
  if (!m_B33Trailer.empty()) {
    std::memcpy(buf + ret, m_B33Trailer.data(), m_B33Trailer.size());
    ret += m_B33Trailer.size();
  }
  return ret;
}

size_t PrivateKeys::FromBase64(const std::string& s) {
  std::vector<uint8_t> buf(s.size());
  const size_t len = DecodeBase64(s.data(), s.size(), buf.data(), buf.size());
  const size_t ret = FromBuffer(buf.data(), len);
  // The decoded bytes contain the private keys, so the temporary copy is wiped before it is freed.
  OPENSSL_cleanse(buf.data(), buf.size());
  return ret;
}

std::string PrivateKeys::ToBase64() const {
  std::vector<uint8_t> buf(GetFullLen());
  const size_t len = ToBuffer(buf.data(), buf.size());
  std::string s = EncodeBase64(buf.data(), len);
  OPENSSL_cleanse(buf.data(), buf.size());
  return s;
}

// Makes a signer from a private key alone; the transient keys of offline signatures come this way.
std::unique_ptr<Signer> PrivateKeys::CreateSigner(SigningKeyType type, const uint8_t* priv) {
  auto signer = CreateSignerForSigningType(type, priv, nullptr);
  if (!signer) LogRefusedSigningType(type);
  return signer;
}

void PrivateKeys::CreateSigner() const {
  // Does nothing when a signer exists, so Sign can call this each time; whoever changes the keys
  // must reset m_Signer first.
  if (m_Signer || !m_Public) return;
  // The type follows the 4-byte expiry in the offline block.
  const SigningKeyType type =
      IsOfflineSignature() ? BufBE16(m_OfflineSignature.data() + 4) : m_Public->GetSigningKeyType();
  if (!IsOfflineSignature() && type != SIGNING_KEY_TYPE_DSA_SHA1 && !m_Public->HasVerifier()) {
    // the key lengths were read as DSA's: a signer of the type would read and write past them
    LogPrint(eLogError, "Identity: Signing key type ", type, " does not fit the identity's certificate: no signer");
    return;
  }
  // The Ed25519 branch passes the public key at offset 96 of the signing field. That is the
  // long-term key and would not match a transient private key, so offline keys take the last
  // branch, which passes none.
  if (type == SIGNING_KEY_TYPE_DSA_SHA1) {
    if (m_SigningPrivateKey.size() >= DSA_PRIVATE_KEY_LENGTH)
      m_Signer = std::make_unique<DSASigner>(m_SigningPrivateKey.data(), m_Public->GetStandardIdentity().signingKey);
  } else if (type == SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519 && !IsOfflineSignature())
    m_Signer = std::make_unique<EDDSA25519Signer>(m_SigningPrivateKey.data(),
                                                  m_Public->GetStandardIdentity().signingKey + 96);
  else
    m_Signer = CreateSigner(type, m_SigningPrivateKey.data());
}

// If no signer can be made, signature stays as the caller left it.
void PrivateKeys::Sign(const uint8_t* buf, size_t len, uint8_t* signature) const {
  CreateSigner();
  if (m_Signer) m_Signer->Sign(buf, len, signature);
}

std::shared_ptr<CryptoKeyDecryptor> PrivateKeys::CreateDecryptor(CryptoKeyType cryptoType, const uint8_t* key) {
  if (!key) return nullptr;
  switch (cryptoType) {
    case CRYPTO_KEY_TYPE_ECIES_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM512_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM768_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM1024_X25519_AEAD:
      return std::make_shared<ECIESX25519AEADRatchetDecryptor>(key, true);
    case CRYPTO_KEY_TYPE_ECIES_P256_SHA256_AES256CBC:
      return std::make_shared<ECIESP256Decryptor>(key);
    case CRYPTO_KEY_TYPE_ELGAMAL:
      return std::make_shared<ElGamalDecryptor>(key);
    default:
      LogPrint(eLogError, "Identity: Unknown crypto key type ", (int)cryptoType);
      return nullptr;
  }
}

std::shared_ptr<CryptoKeyDecryptor> PrivateKeys::CreateDecryptor(const uint8_t* key) const {
  if (!m_Public) return nullptr;
  // Without a key of the caller's the stored encryption key is used.
  return CreateDecryptor(m_Public->GetCryptoKeyType(), key ? key : m_PrivateKey);
}

// Takes over the signing side alone; identity and encryption key stay. Without an offline block
// the signer's type still comes from this object's identity, so other must hold a signing key that
// fits it.
void PrivateKeys::CopySigningKeysFrom(const PrivateKeys& other) {
  m_SigningPrivateKey = other.m_SigningPrivateKey;
  m_OfflineSignature = other.m_OfflineSignature;
  m_TransientSignatureLen = other.m_TransientSignatureLen;
  m_TransientSigningPrivateKeyLen = other.m_TransientSigningPrivateKeyLen;
  m_B33Trailer = other.m_B33Trailer;
  m_Signer.reset();
  CreateSigner();
}

// The fallbacks write keys of another type than asked for: 32 and 32 bytes for EdDSA, 20 and 128
// for DSA, and the caller's buffers must allow for that. CreateRandomKeys has already switched
// refused types to DSA and does not get here with them.
void PrivateKeys::GenerateSigningKeyPair(SigningKeyType type, uint8_t* priv, uint8_t* pub) {
  switch (type) {
    case SIGNING_KEY_TYPE_ECDSA_SHA256_P256:
    case SIGNING_KEY_TYPE_ECDSA_SHA384_P384:
    case SIGNING_KEY_TYPE_ECDSA_SHA512_P521:
    case SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519:
    case SIGNING_KEY_TYPE_GOSTR3410_CRYPTO_PRO_A_GOSTR3411_256:
    case SIGNING_KEY_TYPE_GOSTR3410_TC26_A_512_GOSTR3411_512:
    case SIGNING_KEY_TYPE_REDDSA_SHA512_ED25519:
      GenerateSigningKeyPairForType(type, priv, pub);
      break;
    case SIGNING_KEY_TYPE_RSA_SHA256_2048:
    case SIGNING_KEY_TYPE_RSA_SHA384_3072:
    case SIGNING_KEY_TYPE_RSA_SHA512_4096:
      LogPrint(eLogWarning, "Identity: RSA signature type is not supported. Creating EdDSA");
      CreateEDDSA25519RandomKeys(priv, pub);
      break;
    default:
      LogPrint(eLogWarning, "Identity: Signing key type ", (int)type, " is not supported. Create DSA-SHA1");
      CreateDSARandomKeys(priv, pub);
      break;
  }
}

void PrivateKeys::GenerateCryptoKeyPair(CryptoKeyType type, uint8_t* priv, uint8_t* pub) {
  switch (type) {
    case CRYPTO_KEY_TYPE_ECIES_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM512_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM768_X25519_AEAD:
    case CRYPTO_KEY_TYPE_ECIES_MLKEM1024_X25519_AEAD:
      CreateECIESX25519AEADRatchetRandomKeys(priv, pub);
      break;
    case CRYPTO_KEY_TYPE_ECIES_P256_SHA256_AES256CBC:
      CreateECIESP256RandomKeys(priv, pub);
      break;
    case CRYPTO_KEY_TYPE_ELGAMAL:
      GenerateElGamalKeyPair(priv, pub);
      break;
    // Neither buffer is written for an unknown type.
    default:
      LogPrint(eLogError, "Identity: Crypto key type ", (int)type, " is not supported");
      break;
  }
}

// Makes a complete key set. DSA, whether asked for or used as a fallback, comes with an ElGamal
// key whatever cryptoType says, since a standard identity has no place to name another type.
PrivateKeys PrivateKeys::CreateRandomKeys(SigningKeyType type, CryptoKeyType cryptoType, bool isDestination) {
  std::unique_ptr<Verifier> verifier;
  // The verifier is created for its lengths: it tells if the type is supported and how large the
  // key buffers below must be, 66 and 132 bytes for P-521.
  if (type != SIGNING_KEY_TYPE_DSA_SHA1) {
    verifier = IdentityEx::CreateVerifier(type);
    if (!verifier) {
      LogPrint(eLogError, "Identity: Can't create keys with signing key type ", (int)type, ". Use DSA-SHA1");
      type = SIGNING_KEY_TYPE_DSA_SHA1;
    }
  }
  if (type == SIGNING_KEY_TYPE_DSA_SHA1) {
    Keys standard;
    GenerateElGamalKeyPair(standard.privateKey, standard.publicKey);
    CreateDSARandomKeys(standard.signingPrivateKey, standard.signingKey);
    PrivateKeys keys(standard);
    // keys holds its own copy by now, so the plain struct on the stack is wiped.
    OPENSSL_cleanse(&standard, sizeof(standard));
    return keys;
  }
  PrivateKeys keys;
  keys.m_SigningPrivateKey.resize(verifier->GetPrivateKeyLen());
  std::vector<uint8_t> signingPublicKey(verifier->GetPublicKeyLen());
  GenerateSigningKeyPair(type, keys.m_SigningPrivateKey.data(), signingPublicKey.data());
  // A destination's identity gets no real encryption key: the private field is filled with random
  // bytes, and the null public key makes the constructor do the same for the public one.
  if (isDestination) {
    RAND_bytes(keys.m_PrivateKey, sizeof(keys.m_PrivateKey));
    keys.m_Public = std::make_shared<IdentityEx>(nullptr, signingPublicKey.data(), type, cryptoType);
  } else {
    // Zeroed because a key may be shorter than the field, while the IdentityEx constructor copies
    // the full 256 bytes for types other than X25519.
    uint8_t publicKey[256] = {};
    GenerateCryptoKeyPair(cryptoType, keys.m_PrivateKey, publicKey);
    keys.m_Public = std::make_shared<IdentityEx>(publicKey, signingPublicKey.data(), type, cryptoType);
  }
  keys.CreateSigner();
  return keys;
}

// ---------------------------------------------------------------------------------------
// B33OfflineKeys

B33OfflineKeys::B33OfflineKeys(const PrivateKeys& keys, const char* date) : m_Keys(keys) {
  // Looks in the trailer for the transient key of the given date and checks that the blinded key
  // of that date signed it. On success m_Signer and the fields beside it are set; otherwise no
  // signer is made.
  const auto& trailer = m_Keys.GetB33OfflineKeysTrailer();
  if (trailer.empty() || !m_Keys.GetPublic()) return;
  BlindedPublicKey blindedKey(m_Keys.GetPublic());
  auto blindedVerifier = IdentityEx::CreateVerifier(blindedKey.GetBlindedSigType());
  if (!blindedVerifier) return;
  uint8_t blindedPub[32];
  // The blinded key differs from day to day, so it must be made for the same date that the entry
  // is chosen by.
  if (!blindedKey.GetBlindedKey(date, blindedPub)) return;
  blindedVerifier->SetPublicKey(blindedPub);

  const uint8_t* buf = trailer.data();
  const size_t len = trailer.size();
  // The count follows the 0x01 byte and the 32-byte hash, at offset 33.
  const size_t count = len >= 35 ? BufBE16(buf + 33) : 0;
  // 42 bytes cover the 35-byte header and the expiry and type that the loop reads at offset 35
  // before its own length check.
  if (!count || len < 42) {
    LogPrint(eLogError, "Identity: No b33 offline key for ", date);
    return;
  }
  size_t offset = 35;
  for (size_t i = 0; i < count; i++) {
    const uint32_t expires = BufBE32(buf + offset);
    const SigningKeyType type = BufBE16(buf + offset + 4);
    auto transient = IdentityEx::CreateVerifier(type);
    if (!transient) break;
    const size_t keyLen = transient->GetPublicKeyLen();
    const size_t sigLen = blindedVerifier->GetSignatureLen();
    const size_t privLen = transient->GetPrivateKeyLen();
    // An entry is expiry, type, public key, signature and private key: 6 + 32 + 64 + 32 = 134
    // bytes for an Ed25519 transient key under a type 11 blinded key.
    const size_t next = offset + 6 + keyLen + sigLen + privLen;
    if (next > len) break;
    char entryDate[i2p::util::kDateStringSize];
    // An entry expires when its day ends, so one day is taken off to get its date: expiry at 00:00
    // on 2 March stands for 1 March. Values below 86400 are set to 0 instead of wrapping round.
    i2p::util::FormatDateString(expires >= 86400 ? expires - 86400 : 0, entryDate);
    if (std::strcmp(entryDate, date) != 0) {
      // Goes on only if the next entry's first six bytes are there, as the loop reads them
      // unchecked.
      if (i + 1 < count && next + 6 < len) {
        offset = next;
        continue;
      }
      break;
    }
    // The date alone does not settle it: an entry for the right day with a bad signature ends the
    // search without a signer.
    if (!blindedVerifier->Verify(buf + offset, 6 + keyLen, buf + offset + 6 + keyLen)) {
      LogPrint(eLogError, "Identity: b33 offline key for ", date, " is not signed by the blinded key of that day");
      return;
    }
    const uint8_t* priv = buf + offset + 6 + keyLen + sigLen;
    m_Signer = PrivateKeys::CreateSigner(type, priv);
    // The other fields are set only along with a signer, so a signer that is present means they
    // are filled.
    if (m_Signer) {
      m_TransientSignatureLen = transient->GetSignatureLen();
      m_OfflineSignature.assign(buf + offset, buf + offset + 6 + keyLen + sigLen);
      // Points into the trailer's bytes and not at a copy, so it holds only as long as they do.
      m_TransientPrivateKey = priv;
      m_TransientPrivateKeyLen = privLen;
    }
    return;
  }
  LogPrint(eLogError, "Identity: No b33 offline key for ", date);
}

}  // namespace data

namespace crypto {

// keyType must be set beforehand, and priv and pub must be large enough for that type.
void LocalEncryptionKey::GenerateKeys() {
  i2p::data::PrivateKeys::GenerateCryptoKeyPair(keyType, priv.data(), pub.data());
}

// Uses priv as it stands now, so the keys must be generated or loaded first.
void LocalEncryptionKey::CreateDecryptor() {
  decryptor = i2p::data::PrivateKeys::CreateDecryptor(keyType, priv.data());
}

}  // namespace crypto
}  // namespace i2p
