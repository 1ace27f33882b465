/*
 * Reads, checks, decrypts and builds the signed records that tell a sender through which tunnel
 * gateways a destination can be reached, and until when. A received record is first copied into a
 * buffer owned by the object, then parsed from that copy; the leases found go through a begin,
 * update, end cycle that keeps lease objects alive across updates. An encrypted record is verified
 * on its outside, unwrapped through two ChaCha20 layers, and then replaces its own buffer and
 * store type with the inner record, which is parsed like a plain one. The local side writes the
 * same layouts from inbound tunnels, and wraps a finished plain record to make an encrypted one.
 * Reader and writer share the key derivation helpers, so a change of layout, label or input order
 * has to be made on both sides.
 */
#include "data/LeaseSet.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <random>

#include "util/BigEndian.h"
#include "crypto/Crypto.h"
#include "util/Log.h"
#include "util/Timestamp.h"
#include "tunnel/Tunnel.h"  // upward: a local lease set is built from the destination's inbound tunnels (their gateways and ids)
#include "util/util.h"

namespace i2p {
namespace data {

using i2p::util::BufBE16;
using i2p::util::BufBE32;
using i2p::util::BufBE64;
using i2p::util::PutBE16;
using i2p::util::PutBE32;
using i2p::util::PutBE64;

namespace {

// Process-wide pool of leases; never destroyed, as leases may outlive static destruction.
i2p::util::MemoryPoolMt<Lease>& LeasesPool() {
  // Built on first use. Initialisation of a function-local static is thread safe, so concurrent
  // first callers get the same pool.
  static auto* pool = new i2p::util::MemoryPoolMt<Lease>;
  return *pool;
}

// Expected length of an encryption key of a crypto type in a LeaseSet2; 0 for unknown types.
size_t ExpectedEncryptionKeyLen(CryptoKeyType type) {
  switch (type) {
    case i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL:
    case i2p::crypto::CRYPTO_KEY_TYPE_ECIES_P256_SHA256_AES256CBC:
      return 256;
    case i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD:
    // The hybrid types are expected with the same 32 bytes as plain X25519. A key of any other
    // length is passed over when an encryption key is chosen, though its bytes are still stepped
    // across.
    case i2p::crypto::CRYPTO_KEY_TYPE_ECIES_MLKEM512_X25519_AEAD:
    case i2p::crypto::CRYPTO_KEY_TYPE_ECIES_MLKEM768_X25519_AEAD:
    case i2p::crypto::CRYPTO_KEY_TYPE_ECIES_MLKEM1024_X25519_AEAD:
      return 32;
    default:
      return 0;
  }
}

// Lets GetIdentHash return a reference even when no identity has been read; a local object would
// dangle.
const IdentHash& EmptyHash() {
  static const IdentHash empty;
  return empty;
}

// HKDF-SHA256 with 64 bytes of output: key 0..31, nonce 32..43, client id 44..51.
void DeriveLayerKeys(const uint8_t* salt, const uint8_t* ikm, size_t ikmLen, const char* info, uint8_t* out) {
  // The info label separates the keys of the layers and of the two client schemes, so the side
  // that encrypts and the side that decrypts must pass the same one. The output buffer must have
  // room for all 64 bytes.
  i2p::crypto::HKDF(salt, ikm, ikmLen, info, out, 64);
}

// Subcredential then published (36 bytes): the outer layer's key input and the end of the
// inner and client keys' inputs.
void MakeLayerInput(const uint8_t* subcredential, const uint8_t* published, uint8_t* ikm) {
  // The caller's buffer needs 36 free bytes at ikm: 32 + 4.
  std::memcpy(ikm, subcredential, 32);
  std::memcpy(ikm + 32, published, 4);
}

// Keys for one client in the Diffie-Hellman scheme. The input is shared secret 0..31, client
// public key 32..63, subcredential 64..95 and published time 96..99, which gives the 100 bytes;
// the ephemeral public key is the salt. The writer agrees with its ephemeral secret and the
// client's public key, the reader with the client's secret and the ephemeral public key, and both
// arrive at the same output.
void DeriveDHClientKeys(const uint8_t* sharedSecret, const uint8_t* clientPub, const uint8_t* ephemeralPub,
                        const uint8_t* subcredential, const uint8_t* published, uint8_t* out) {
  uint8_t ikm[100];
  std::memcpy(ikm, sharedSecret, 32);
  std::memcpy(ikm + 32, clientPub, 32);
  MakeLayerInput(subcredential, published, ikm + 64);
  DeriveLayerKeys(ephemeralPub, ikm, sizeof(ikm), "ELS2_XCA", out);
  OPENSSL_cleanse(ikm, sizeof(ikm));
}

// Keys for one client in the pre-shared key scheme: 32 bytes of key and the 36 common bytes make
// 68, salted with the random value at the head of the auth data.
void DerivePSKClientKeys(const uint8_t* psk, const uint8_t* authSalt, const uint8_t* subcredential,
                         const uint8_t* published, uint8_t* out) {
  uint8_t ikm[68];
  std::memcpy(ikm, psk, 32);
  MakeLayerInput(subcredential, published, ikm + 32);
  DeriveLayerKeys(authSalt, ikm, sizeof(ikm), "ELS2PSKA", out);
  OPENSSL_cleanse(ikm, sizeof(ikm));
}

// Keys of the inner layer. With a cookie the input is 68 bytes, without one it is only the 36
// common bytes. Null therefore means a record without client authorisation, and is not the same as
// passing a cookie of zeros.
void DeriveInnerKeys(const uint8_t* innerSalt, const uint8_t* authCookie, const uint8_t* subcredential,
                     const uint8_t* published, uint8_t* out) {
  uint8_t ikm[68];
  size_t len = 0;
  if (authCookie) {
    std::memcpy(ikm, authCookie, 32);
    len = 32;
  }
  MakeLayerInput(subcredential, published, ikm + len);
  len += 36;
  DeriveLayerKeys(innerSalt, ikm, len, "ELS2_L2K", out);
  OPENSSL_cleanse(ikm, sizeof(ikm));
}

// Whether a count of num leases, read just before offset, is allowed and its leases end within
// len bytes; logs why not.
bool LeasesFit(uint8_t num, size_t offset, size_t len) {
  // Called with offset already past the count byte. A lease takes 44 bytes (32 hash, 4 tunnel id,
  // 8 end date), so 2 leases at offset 500 need len to be at least 588. The signature behind them
  // is not covered here and needs its own check.
  if (!num || num > MAX_NUM_LEASES) {
    LogPrint(eLogError, "LeaseSet: Incorrect number of leases", int(num));
    return false;
  }
  if (offset + num * LEASE_SIZE > len) {
    LogPrint(eLogError, "LeaseSet: ", offset, " exceeds buffer size ", len);
    return false;
  }
  return true;
}

// Uniform value in 0..bound-1. The bound must not be 0, since bound - 1 would wrap to the largest
// value; ExpiresSoon tests for that first. The generator is per thread, so no lock is needed.
uint64_t RandomBelow(uint64_t bound) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<uint64_t>(0, bound - 1)(rng);
}

}  // namespace

// ---------------------------------------------------------------------------------------
// LeaseSet

LeaseSet::LeaseSet(bool storeLeases) : m_StoreLeases(storeLeases) {}

// The flag has to be raised before reading, because ReadFromBuffer of this class only ever clears
// it. The identity is read and the signature checked here.
LeaseSet::LeaseSet(const uint8_t* buf, size_t len, bool storeLeases) : m_StoreLeases(storeLeases) {
  SetBuffer(buf, len);
  m_IsValid = true;
  ReadFromBuffer(true, true);
}

LeaseSet::~LeaseSet() = default;

// The identity already held is kept and its length is used to find the fields, so buf must be a
// record of the same destination. The destination argument is not needed, as this format offers a
// single encryption key and there is nothing to choose.
void LeaseSet::Update(const uint8_t* buf, size_t len, std::shared_ptr<const LocalDestination>, bool verifySignature) {
  SetBuffer(buf, len);
  ReadFromBuffer(false, verifySignature);
}

// Turns on storing and parses the kept buffer again, which fills in the leases and the encryption
// key that a first reading without storing left out.
void LeaseSet::PopulateLeases() {
  m_StoreLeases = true;
  ReadFromBuffer(false, true);
}

// Copies the record, cut to MAX_LS_BUFFER_SIZE. The old block is reused when it is large enough
// and replaced otherwise, so pointers into the buffer must not be used after this call. For the
// same reason buf must not point into the buffer itself: growing frees the old block before the
// copy, and memcpy does not allow overlap. A null buf leaves a length of 0.
void LeaseSet::SetBuffer(const uint8_t* buf, size_t len) {
  if (len > MAX_LS_BUFFER_SIZE) {
    LogPrint(eLogError, "LeaseSet: Buffer is too long ", len);
    len = MAX_LS_BUFFER_SIZE;
  }
  if (!m_Buffer || m_BufferCapacity < len) {
    m_Buffer.reset(new uint8_t[len ? len : 1]);
    m_BufferCapacity = len;
  }
  if (len && buf) std::memcpy(m_Buffer.get(), buf, len);
  m_BufferLen = buf ? len : 0;
}

// Can only shorten the record, to drop bytes that follow the signature. The capacity stays, so a
// later SetBuffer can still use the whole block.
void LeaseSet::SetBufferLen(size_t len) {
  if (len <= m_BufferLen)
    m_BufferLen = len;
  else
    LogPrint(eLogError, "LeaseSet2: Actual buffer size ", len, " exceeds full buffer size ", m_BufferLen);
}

const IdentHash& LeaseSet::GetIdentHash() const { return m_Identity ? m_Identity->GetIdentHash() : EmptyHash(); }

// Walks the layout identity, encryption key, signing key, lease count, leases, signature. Leases
// and expiration time are already taken over when the signature is checked at the end, so a caller
// must ask for validity before using them.
void LeaseSet::ReadFromBuffer(bool readIdentity, bool verifySignature) {
  const uint8_t* buf = m_Buffer.get();
  const size_t len = m_BufferLen;
  if (readIdentity || !m_Identity) {
    auto identity = std::make_shared<IdentityEx>();
    if (!buf || !identity->FromBuffer(buf, len)) {
      LogPrint(eLogError, "LeaseSet: Can't read identity, buffer size ", len);
      m_IsValid = false;
      return;
    }
    m_Identity = identity;
  }
  const size_t size = m_Identity->GetFullLen();
  if (size + IDENTITY_PUBLIC_KEY_SIZE > len) {
    LogPrint(eLogError, "LeaseSet: Identity length ", size, " exceeds buffer size ", len);
    m_IsValid = false;
    return;
  }
  // The key is only wanted by objects that will send to the destination; those that merely keep
  // the record do without the copy.
  if (m_StoreLeases) {
    if (!m_EncryptionKey) m_EncryptionKey.reset(new uint8_t[IDENTITY_PUBLIC_KEY_SIZE]);
    std::memcpy(m_EncryptionKey.get(), buf + size, IDENTITY_PUBLIC_KEY_SIZE);
  }
  // The signing key field is stepped over unread: only its length matters for finding the count.
  size_t offset = size + IDENTITY_PUBLIC_KEY_SIZE + m_Identity->GetSigningPublicKeyLen();
  if (offset + 1 > len) {
    LogPrint(eLogError, "LeaseSet: ", offset, " exceeds buffer size ", len);
    m_IsValid = false;
    return;
  }
  const uint8_t num = buf[offset++];
  LogPrint(eLogDebug, "LeaseSet: Read num=", int(num));
  if (!LeasesFit(num, offset, len)) {
    m_IsValid = false;
    return;
  }
  UpdateLeasesBegin();
  // Starts at 0 so that UpdateLease can raise it to the latest end date. If it is still 0 after
  // the loop, no lease was accepted.
  m_ExpirationTime = 0;
  const uint64_t ts = i2p::util::NowMilliseconds();
  const uint8_t* leases = buf + offset;
  for (int i = 0; i < num; i++) {
    Lease lease(IdentHash(leases), BufBE32(leases + 32), BufBE64(leases + 36));
    leases += LEASE_SIZE;
    UpdateLease(lease, ts);
  }
  if (!m_ExpirationTime) {
    LogPrint(eLogWarning, "LeaseSet: All leases are expired. Dropped");
    m_IsValid = false;
    return;
  }
  // Adds the same tolerance that UpdateLease grants a single lease. A record whose last lease ends
  // at E thus expires at E + LEASE_ENDDATE_THRESHOLD, the moment from which that lease would be
  // refused. It must be added after the loop, or it would distort the search for the maximum.
  m_ExpirationTime += LEASE_ENDDATE_THRESHOLD;
  UpdateLeasesEnd();
  if (!verifySignature) return;
  // The loop left the pointer just behind the last lease, which is both the end of the signed data
  // and the start of the signature.
  const size_t signedLen = leases - buf;
  if (signedLen + m_Identity->GetSignatureLen() > len) {
    LogPrint(eLogError, "LeaseSet: Signature exceeds buffer size ", len);
    m_IsValid = false;
  } else if (!m_Identity->Verify(buf, signedLen, leases)) {
    LogPrint(eLogWarning, "LeaseSet: Verification failed");
    m_IsValid = false;
  }
}

// First step of the cycle: unmarks the stored leases, so that those the new record does not
// confirm can be told apart in UpdateLeasesEnd. Without storing, anything left over is dropped at
// once.
void LeaseSet::UpdateLeasesBegin() {
  if (m_StoreLeases) {
    for (auto& it : m_Leases) it->isUpdated = false;
  } else
    m_Leases.clear();
}

// Takes one lease of the record being read. An expired one returns before it is marked, so a
// stored copy of it is removed by UpdateLeasesEnd. The expiration time is raised even when leases
// are not stored, since validity depends on it in both cases.
void LeaseSet::UpdateLease(const Lease& lease, uint64_t ts) {
  if (ts >= lease.endDate + LEASE_ENDDATE_THRESHOLD) {
    LogPrint(eLogWarning, "LeaseSet: Lease is expired already");
    return;
  }
  if (lease.endDate > m_ExpirationTime) m_ExpirationTime = lease.endDate;
  if (!m_StoreLeases) return;
  // If the set already has this lease, the new object is thrown away and the old one is changed in
  // place, so whoever holds it sees the later date. This is only allowed as long as the set's
  // comparison does not look at endDate.
  auto l = LeasesPool().AcquireSharedMt(lease);
  auto ret = m_Leases.insert(l);
  if (!ret.second) (*ret.first)->endDate = lease.endDate;  // same lease: newer end date
  (*ret.first)->isUpdated = true;
}

// Last step of the cycle: removes the leases left unmarked. Erasing only gives up the set's own
// reference, and others may still hold the object, which is why its date is cleared before.
void LeaseSet::UpdateLeasesEnd() {
  if (!m_StoreLeases) return;
  for (auto it = m_Leases.begin(); it != m_Leases.end();) {
    if (!(*it)->isUpdated) {
      (*it)->endDate = 0;  // holders of the lease see it gone
      it = m_Leases.erase(it);
    } else
      ++it;
  }
}

// Returns the earliest end date in buf, while m_ExpirationTime follows the latest: for ends of
// 1000, 3000 and 2000 the result is 1000. The offsets come from the identity held here, so buf
// must belong to the same destination. A result of 0 means the buffer could not be read.
uint64_t LeaseSet::ExtractExpirationTimestamp(const uint8_t* buf, size_t len) const {
  if (!m_Identity || !buf) return 0;
  const size_t size = m_Identity->GetFullLen();
  size_t offset = size + IDENTITY_PUBLIC_KEY_SIZE + m_Identity->GetSigningPublicKeyLen();
  if (offset + 1 > len) return 0;
  const uint8_t num = buf[offset++];
  if (!num || offset + num * LEASE_SIZE > len) return 0;
  uint64_t timestamp = 0;
  for (int i = 0; i < num; i++) {
    const uint64_t endDate = BufBE64(buf + offset + 36);
    offset += LEASE_SIZE;
    if (!timestamp || endDate < timestamp) timestamp = endDate;
  }
  return timestamp;
}

// An unreadable buffer counts as 0 and so is never newer; equal dates are not newer either.
bool LeaseSet::IsNewer(const uint8_t* buf, size_t len) const {
  return ExtractExpirationTimestamp(buf, len) > ExtractExpirationTimestamp(m_Buffer.get(), m_BufferLen);
}

// The random part moves the present forward by 0..fudge-1 ms, so the answer may turn true that
// much earlier. With an expiration 10000 ms away and dlt 5000 the answer is false without fudge;
// with fudge 6000 it is true for draws of 5000 and more.
bool LeaseSet::ExpiresSoon(uint64_t dlt, uint64_t fudge) const {
  uint64_t now = i2p::util::NowMilliseconds();
  if (fudge) now += RandomBelow(fudge);
  return m_ExpirationTime <= now + dlt;
}

std::vector<std::shared_ptr<const Lease>> LeaseSet::GetNonExpiredLeases(bool withThreshold) const {
  return GetNonExpiredLeasesExcluding([](const Lease&) { return false; }, withThreshold);
}

// The flag chooses the direction of the tolerance T: with it a lease counts until endDate + T,
// without it only until endDate - T. The subtraction stops at 0, because a smaller end date would
// otherwise wrap to a huge unsigned value and look valid. The returned pointers share the stored
// objects, so later updates show through them.
std::vector<std::shared_ptr<const Lease>> LeaseSet::GetNonExpiredLeasesExcluding(LeaseInspectFunc exclude,
                                                                                 bool withThreshold) const {
  const uint64_t ts = i2p::util::NowMilliseconds();
  std::vector<std::shared_ptr<const Lease>> leases;
  for (const auto& it : m_Leases) {
    uint64_t endDate = it->endDate;
    if (withThreshold)
      endDate += LEASE_ENDDATE_THRESHOLD;
    else
      endDate = endDate > uint64_t(LEASE_ENDDATE_THRESHOLD) ? endDate - LEASE_ENDDATE_THRESHOLD : 0;
    if (ts < endDate && !exclude(*it)) leases.push_back(it);
  }
  return leases;
}

// Compares with the bare end date, without tolerance, so it can report true while
// GetNonExpiredLeases with threshold still returns the same lease.
bool LeaseSet::HasExpiredLeases() const {
  const uint64_t ts = i2p::util::NowMilliseconds();
  for (const auto& it : m_Leases)
    if (ts >= it->endDate) return true;
  return false;
}

// An object that stores leases but has none is of no use for sending and counts as expired
// whatever its time says.
bool LeaseSet::IsExpired() const {
  if (m_StoreLeases && m_Leases.empty()) return true;
  return i2p::util::NowMilliseconds() > m_ExpirationTime;
}

// Leaves encrypted untouched when the key, the identity or an encryptor for the key type is
// missing. The encryptor is made anew for each call, from the key copied out of the record.
void LeaseSet::Encrypt(const uint8_t* data, uint8_t* encrypted) const {
  if (!data || !encrypted || !m_EncryptionKey || !m_Identity) return;
  auto encryptor = m_Identity->CreateEncryptor(m_EncryptionKey.get());
  if (encryptor) encryptor->Encrypt(data, encrypted);
}

CryptoKeyType LeaseSet::GetEncryptionType() const { return m_Identity ? m_Identity->GetCryptoKeyType() : 0; }

// Checks a record without building an object or touching members. Unlike m_ExpirationTime, the
// reported time is the bare latest end date with no tolerance added. It is written before the
// signature is checked, so it means something only when the result is true.
bool LeaseSet::ValidateLeaseSetBuffer(const uint8_t* buf, size_t len, uint64_t& latestExpiration) {
  IdentityEx ident;
  const size_t identLen = buf ? ident.FromBuffer(buf, len) : 0;
  if (!identLen || len < identLen) {
    LogPrint(eLogError, "LeaseSet: Identity length ", identLen, " exceeds buffer size ", len);
    return false;
  }
  size_t offset = identLen + IDENTITY_PUBLIC_KEY_SIZE + ident.GetSigningPublicKeyLen();
  if (offset + 1 > len) {
    LogPrint(eLogError, "LeaseSet: ", offset, " exceeds buffer size ", len);
    return false;
  }
  const uint8_t num = buf[offset++];
  if (!LeasesFit(num, offset, len)) return false;
  latestExpiration = 0;
  for (int i = 0; i < num; i++) {
    // The end date follows 32 bytes of hash and 4 of tunnel id, hence 36.
    latestExpiration = std::max(latestExpiration, BufBE64(buf + offset + 36));
    offset += LEASE_SIZE;
  }
  if (offset + ident.GetSignatureLen() > len) {
    LogPrint(eLogError, "LeaseSet: Signature exceeds buffer size ", len);
    return false;
  }
  return ident.Verify(buf, offset, buf + offset);
}

// ---------------------------------------------------------------------------------------
// LeaseSet2

LeaseSet2::LeaseSet2(uint8_t storeType, const uint8_t* buf, size_t len, bool storeLeases,
                     std::shared_ptr<const LocalDestination> dest, CryptoKeyType preferredCrypto)
    : LeaseSet(storeLeases), m_StoreType(storeType), m_PreferredCryptoType(preferredCrypto) {
  // An encrypted record is opened here without a blinded key, so only its outer part is checked
  // and no leases result. The getters are passed on instead of buf and len because SetBuffer may
  // have shortened the record and parsing must use the owned copy.
  SetBuffer(buf, len);
  if (storeType == NETDB_STORE_TYPE_ENCRYPTED_LEASESET2)
    ReadFromBufferEncrypted(GetBuffer(), GetBufferLen(), nullptr, dest, nullptr);
  else
    ReadFromBuffer(GetBuffer(), GetBufferLen(), dest, true, true);
}

LeaseSet2::LeaseSet2(const uint8_t* buf, size_t len, std::shared_ptr<const BlindedPublicKey> key,
                     std::shared_ptr<const LocalDestination> dest, const uint8_t* secretKey,
                     CryptoKeyType preferredCrypto)
    : LeaseSet(true), m_StoreType(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2), m_PreferredCryptoType(preferredCrypto) {
  // With a key the record is also decrypted. If that succeeds, store type, buffer, identity and
  // times are those of the inner record from then on.
  SetBuffer(buf, len);
  ReadFromBufferEncrypted(GetBuffer(), GetBufferLen(), key, dest, secretKey);
}

void LeaseSet2::Update(const uint8_t* buf, size_t len, std::shared_ptr<const LocalDestination> dest,
                       bool verifySignature) {
  SetBuffer(buf, len);
  if (GetStoreType() != NETDB_STORE_TYPE_ENCRYPTED_LEASESET2)
    ReadFromBuffer(GetBuffer(), GetBufferLen(), dest, false, verifySignature);
}

// Parses the kept bytes again with storing on. Without a destination no key type is ruled out as
// unsupported, and the choice rests on the preferred type and the type numbers alone.
void LeaseSet2::PopulateLeases() {
  SetStoreLeases(true);
  if (GetStoreType() != NETDB_STORE_TYPE_ENCRYPTED_LEASESET2)
    ReadFromBuffer(GetBuffer(), GetBufferLen(), nullptr, false, true);
}

// buf starts behind the store type byte, which is not part of the buffer, so the signed bytes are
// put together in a copy. m_StoreType must already be that of the record being checked, or a
// correct signature fails.
bool LeaseSet2::VerifySignature(const i2p::crypto::Verifier& verifier, const uint8_t* buf, size_t signedLen,
                                size_t len) const {
  if (signedLen + verifier.GetSignatureLen() > len) return false;
  // the signature covers the store type byte followed by the record
  std::vector<uint8_t> data(signedLen + 1);
  data[0] = m_StoreType;
  std::memcpy(data.data() + 1, buf, signedLen);
  return verifier.Verify(data.data(), data.size(), buf + signedLen);
}

// Reads the header (identity, 4 bytes published, 2 bytes expires, 2 bytes flags, offline block if
// flagged), hands the rest to the type-specific reader and checks the signature behind it. The
// published time must be stored before that call, as the reader tests it against the clock.
void LeaseSet2::ReadFromBuffer(const uint8_t* buf, size_t len, std::shared_ptr<const LocalDestination> dest,
                               bool readIdentity, bool verifySignature) {
  if (!buf) return;
  std::shared_ptr<const IdentityEx> identity = GetIdentity();
  if (readIdentity || !identity) {
    auto ident = std::make_shared<IdentityEx>();
    if (!ident->FromBuffer(buf, len)) {
      LogPrint(eLogError, "LeaseSet2: Can't read identity, buffer size ", len);
      SetIsValid(false);
      return;
    }
    identity = ident;
    SetIdentity(identity);
  }
  size_t offset = identity->GetFullLen();
  // 8 = 4 published + 2 expires + 2 flags.
  if (offset + 8 > len) {
    SetIsValid(false);
    return;
  }
  m_PublishedTimestamp = BufBE32(buf + offset);
  offset += 4;
  const uint16_t expires = BufBE16(buf + offset);
  offset += 2;
  // The record gives its life as seconds after publication: published 1000 and expires 600 yield
  // 1600000 ms.
  SetExpirationTime((uint64_t(m_PublishedTimestamp) + expires) * 1000ULL);
  const uint16_t flags = BufBE16(buf + offset);
  offset += 2;
  m_IsPublic = true;
  m_IsPublishedEncrypted = false;
  if (flags & LEASESET2_FLAG_OFFLINE_KEYS) {
    // The identity's long-term key vouches for a temporary one, which then signs the record. The
    // offset has to end up behind the block, because the type-specific part is read from there.
    m_TransientVerifier = ProcessOfflineSignature(identity.get(), buf, len, offset);
    if (!m_TransientVerifier) {
      LogPrint(eLogError, "LeaseSet2: Offline signature failed");
      SetIsValid(false);
      return;
    }
  } else
    m_TransientVerifier = nullptr;
  if (flags & LEASESET2_FLAG_UNPUBLISHED_LEASESET) m_IsPublic = false;
  // Tested after the unpublished flag so that it wins when both are set: the record then counts as
  // public.
  if (flags & LEASESET2_FLAG_PUBLISHED_ENCRYPTED) {
    m_IsPublishedEncrypted = true;
    m_IsPublic = true;
  }
  size_t s = 0;
  if (m_StoreType == NETDB_STORE_TYPE_STANDARD_LEASESET2)
    s = ReadStandardLS2TypeSpecificPart(buf + offset, len - offset, dest);
  else
    LogPrint(eLogWarning, "LeaseSet2: Store type ", int(m_StoreType), " is not supported");
  // Zero can stand for failure because a readable part is never empty; it has at least properties,
  // a key count and a lease count.
  if (!s) {
    SetIsValid(false);
    return;
  }
  offset += s;
  bool valid;
  // A temporary key forces the check even if the caller did not ask for one.
  if (verifySignature || m_TransientVerifier) {
    if (m_TransientVerifier)
      valid = VerifySignature(*m_TransientVerifier, buf, offset, len);
    else
      valid = offset + identity->GetSignatureLen() <= len && [&] {
        // The identity verifies through its own method and not as a Verifier, so the store type
        // byte is put in front here as VerifySignature does. The length test before the lambda
        // keeps it from reading a signature beyond the buffer.
        std::vector<uint8_t> data(offset + 1);
        data[0] = m_StoreType;
        std::memcpy(data.data() + 1, buf, offset);
        return identity->Verify(data.data(), data.size(), buf + offset);
      }();
    if (!valid) LogPrint(eLogWarning, "LeaseSet2: Verification failed");
  } else
    valid = true;
  SetIsValid(valid);
  // The signature length depends on who signed. Trimming to this end drops trailing bytes, so the
  // kept buffer is exactly the record.
  const size_t end = offset + (m_TransientVerifier ? m_TransientVerifier->GetSignatureLen() : identity->GetSignatureLen());
  if (end > len)
    LogPrint(eLogWarning, "LeaseSet2: short buffer: wanted ", end, "bytes, have ", len);
  else
    SetBufferLen(end);
}

// Reads properties, encryption keys and leases, and returns the number of bytes used, or 0 if the
// part is cut short or its times are unacceptable. Expiration and published time must have been
// set from the header before.
size_t LeaseSet2::ReadStandardLS2TypeSpecificPart(const uint8_t* buf, size_t len,
                                                  std::shared_ptr<const LocalDestination> dest) {
  if (len < 2) return 0;
  size_t offset = 0;
  m_Properties.Clear();
  const size_t propertiesLen = m_Properties.ReadFrom(buf, len);
  if (!propertiesLen) return 0;
  offset += propertiesLen;
  if (offset + 1 > len) return 0;
  const uint8_t numKeys = buf[offset++];
  bool preferredTaken = false;
  std::shared_ptr<i2p::crypto::CryptoKeyEncryptor> encryptor;
  CryptoKeyType encryptionType = 0;
  for (int i = 0; i < numKeys; i++) {
    if (offset + 4 > len) return 0;
    const CryptoKeyType keyType = BufBE16(buf + offset);
    const size_t keyLen = BufBE16(buf + offset + 2);
    offset += 4;
    if (offset + keyLen > len) return 0;
    if (IsStoreLeases() && !preferredTaken) {
      const size_t expected = ExpectedEncryptionKeyLen(keyType);
      bool skip = !expected || keyLen != expected;
      // Among types other than the preferred one the highest number wins, wherever it stands in
      // the record. With 4 preferred and usable keys of types 0, 6 and 4 in that order, 0 is
      // taken, 6 replaces it, then 4 replaces 6 and ends the search. Of equal types the first one
      // stays.
      if (!skip && keyType != m_PreferredCryptoType && encryptor && keyType <= encryptionType) skip = true;
      // Applies to the preferred type as well: a key the local destination cannot work with is
      // passed over.
      if (!skip && dest && !dest->SupportsCryptoKeyType(keyType)) skip = true;
      if (!skip) {
        auto enc = IdentityEx::CreateEncryptor(keyType, buf + offset);
        if (enc) {
          encryptor = enc;
          encryptionType = keyType;
          if (keyType == m_PreferredCryptoType) preferredTaken = true;
        }
      }
    }
    // Passed-over keys must be stepped across too, or the lease count would be read from the
    // middle of a key.
    offset += keyLen;
  }
  // A record without a usable key is not refused; the lack is only noted, and reading goes on to
  // the leases.
  if (IsStoreLeases()) {
    m_Encryptor = encryptor;
    m_EncryptionType = encryptor ? encryptionType : 0;
    SetNoUsableKey(!encryptor);
  }
  if (offset + 1 > len) return 0;
  const uint8_t numLeases = buf[offset++];
  const uint64_t ts = i2p::util::NowMilliseconds();
  // Times are accepted only near the present: an expiration more than LEASESET2_TIME_TOLERANCE
  // ahead or a publication more than that behind ends the reading. The tolerance is added to the
  // smaller side, so no unsigned subtraction can wrap.
  if (ts + LEASESET2_TIME_TOLERANCE < GetExpirationTime()) {
    LogPrint(eLogWarning, "LeaseSet2: Expiration time is from future ", GetExpirationTime() / 1000);
    return 0;
  }
  if (uint64_t(m_PublishedTimestamp) * 1000 + LEASESET2_TIME_TOLERANCE < ts) {
    LogPrint(eLogWarning, "LeaseSet2: Published time is too old ", m_PublishedTimestamp);
    return 0;
  }
  // A count of 0 passes here, unlike in the older format. The bounds are checked once for all
  // leases, so the loop needs no further test.
  if (offset + size_t(numLeases) * LEASE2_SIZE > len) return 0;
  if (IsStoreLeases()) {
    UpdateLeasesBegin();
    for (int i = 0; i < numLeases; i++) {
      // These leases take 40 bytes, with the end date as 4 bytes of seconds, while Lease works in
      // milliseconds.
      Lease lease(IdentHash(buf + offset), BufBE32(buf + offset + 32), uint64_t(BufBE32(buf + offset + 36)) * 1000);
      offset += LEASE2_SIZE;
      if (lease.endDate > ts + LEASESET2_TIME_TOLERANCE) {
        LogPrint(eLogWarning, "LeaseSet2: Lease end date is from future ", lease.endDate);
        return 0;
      }
      // The expiration time was set from the header and not cleared, so a lease can raise it but
      // not lower it, and a record with only expired leases is not dropped for that reason.
      UpdateLease(lease, ts);
    }
    UpdateLeasesEnd();
  } else
    offset += numLeases * LEASE2_SIZE;
  return offset;
}

// Works in two stages. First the outer record is read and its signature checked, which needs
// nothing but the record. Then, only if a blinded key is given, the layers are removed and the
// inner record takes the place of the outer one.
void LeaseSet2::ReadFromBufferEncrypted(const uint8_t* buf, size_t len, std::shared_ptr<const BlindedPublicKey> key,
                                        std::shared_ptr<const LocalDestination> dest, const uint8_t* secret) {
  if (!buf || len <= 1) return;
  size_t offset = 0;
  const SigningKeyType blindedKeyType = BufBE16(buf + offset);
  offset += 2;
  std::shared_ptr<i2p::crypto::Verifier> blindedVerifier(IdentityEx::CreateVerifier(blindedKeyType));
  if (!blindedVerifier) return;
  const size_t blindedKeyLen = blindedVerifier->GetPublicKeyLen();
  if (offset + blindedKeyLen > len) return;
  // This pointer and published refer to the kept buffer, so they are usable only until SetBuffer
  // is called with the inner record.
  const uint8_t* blindedPublicKey = buf + offset;
  blindedVerifier->SetPublicKey(blindedPublicKey);
  offset += blindedKeyLen;
  if (offset + 8 > len) return;
  const uint8_t* published = buf + offset;
  m_PublishedTimestamp = BufBE32(buf + offset);
  offset += 4;
  const uint16_t expires = BufBE16(buf + offset);
  offset += 2;
  SetExpirationTime((uint64_t(m_PublishedTimestamp) + expires) * 1000ULL);
  const uint16_t flags = BufBE16(buf + offset);
  offset += 2;
  m_TransientVerifier = nullptr;
  if (flags & LEASESET2_FLAG_OFFLINE_KEYS) {
    // the offline block of an encrypted record is signed by the blinded key
    std::shared_ptr<i2p::crypto::Verifier> transient;
    // The block holds 4 bytes expiration in seconds, 2 bytes key type, the temporary public key,
    // and a signature over all of these. The offset is moved only after every test has passed, and
    // an expired key is refused like a wrong signature.
    if (offset + 6 < len) {
      const uint8_t* signedData = buf + offset;
      const uint64_t keyExpires = BufBE32(buf + offset);
      const SigningKeyType transientType = BufBE16(buf + offset + 4);
      size_t o = offset + 6;
      if (keyExpires >= i2p::util::NowSeconds()) {
        std::shared_ptr<i2p::crypto::Verifier> v(IdentityEx::CreateVerifier(transientType));
        if (v && o + v->GetPublicKeyLen() <= len) {
          v->SetPublicKey(buf + o);
          o += v->GetPublicKeyLen();
          if (o + blindedVerifier->GetSignatureLen() <= len &&
              blindedVerifier->Verify(signedData, o - offset, buf + o)) {
            offset = o + blindedVerifier->GetSignatureLen();
            transient = v;
          }
        }
      }
    }
    if (!transient) {
      LogPrint(eLogError, "LeaseSet2: Offline signature failed");
      return;
    }
    m_TransientVerifier = transient;
  }
  if (offset + 2 > len) return;
  const size_t lenOuterCiphertext = BufBE16(buf + offset);
  offset += 2;
  const size_t signedLen = offset + lenOuterCiphertext;
  const auto& verifier = m_TransientVerifier ? *m_TransientVerifier : *blindedVerifier;
  // Kept apart from validity because the length is also needed for trimming, which may only happen
  // if the signature lies inside the buffer.
  const bool signatureFits = signedLen + verifier.GetSignatureLen() <= len;
  const bool valid = signatureFits && VerifySignature(verifier, buf, signedLen, len);
  if (signatureFits && !valid) LogPrint(eLogWarning, "LeaseSet2: Verification failed");
  SetIsValid(valid);
  // Without a key this is the normal end: the result says only whether the outer signature is
  // right. A ciphertext below 32 bytes cannot even hold the outer salt.
  if (!valid || !key || lenOuterCiphertext < 32) {
    if (signatureFits) SetBufferLen(signedLen + verifier.GetSignatureLen());
    return;
  }
  // decrypt the layers
  SetIsValid(false);
  // Validity was taken back just before, so each return from here on leaves the record invalid,
  // until ReadFromBuffer judges the inner record.
  if (key->GetBlindedSigType() != blindedKeyType) {
    LogPrint(eLogError, "LeaseSet2: Unexpected blinded key type ", blindedKeyType, " instead ",
             key->GetBlindedSigType());
    return;
  }
  char date[i2p::util::kDateStringSize];
  // Blinded keys change with the date, so the day has to come from the record and not from the
  // clock: a record published just before midnight must still be opened with that day's key.
  i2p::util::FormatDateString(m_PublishedTimestamp, date);
  uint8_t blinded[32];
  const size_t l = key->GetBlindedKey(date, blinded);
  // Ties the record to the address the caller asked for. The signature alone shows only that the
  // holder of the blinded key named in the record signed it.
  if (l != blindedKeyLen || std::memcmp(blindedPublicKey, blinded, l)) {
    LogPrint(eLogError, "LeaseSet2: Blinded public key doesn't match");
    return;
  }
  uint8_t subcredential[36];
  key->GetSubcredential(blindedPublicKey, blindedKeyLen, subcredential);
  std::memcpy(subcredential + 32, published, 4);  // subcredential || published
  const uint8_t* outerSalt = buf + offset;
  // The ciphertext starts with its 32-byte salt, so the plaintext is that much shorter.
  const size_t lenOuterPlaintext = lenOuterCiphertext - 32;
  uint8_t keys[64];
  DeriveLayerKeys(outerSalt, subcredential, 36, "ELS2_L1K", keys);
  std::vector<uint8_t> outerPlainText(lenOuterPlaintext);
  if (lenOuterPlaintext)
    i2p::crypto::ChaCha20(outerSalt + 32, lenOuterPlaintext, keys, keys + 32, outerPlainText.data());
  uint8_t authCookie[32] = {};
  bool cookieFound = false;
  const size_t authDataLen = ExtractClientAuthData(outerPlainText.data(), lenOuterPlaintext, secret, subcredential,
                                                   published, authCookie, cookieFound);
  // 34 = 1 flag byte + 32 bytes of inner salt + at least 1 byte of inner plaintext. This
  // guarantees that the inner length computed below is not 0 and that the type byte can be read.
  if (lenOuterPlaintext < authDataLen + 34) {
    LogPrint(eLogError, "LeaseSet2: Outer plaintext is too short ", lenOuterPlaintext);
    OPENSSL_cleanse(authCookie, sizeof(authCookie));
    return;
  }
  // The returned auth length does not include the flag byte, hence the 1.
  const uint8_t* innerSalt = outerPlainText.data() + 1 + authDataLen;
  DeriveInnerKeys(innerSalt, authDataLen > 0 ? authCookie : nullptr, subcredential, published, keys);
  OPENSSL_cleanse(authCookie, sizeof(authCookie));
  const size_t lenInnerPlaintext = lenOuterPlaintext - authDataLen - 33;
  std::vector<uint8_t> innerPlainText(lenInnerPlaintext);
  i2p::crypto::ChaCha20(innerSalt + 32, lenInnerPlaintext, keys, keys + 32, innerPlainText.data());
  OPENSSL_cleanse(keys, sizeof(keys));
  const uint8_t innerType = innerPlainText[0];
  if (innerType != NETDB_STORE_TYPE_STANDARD_LEASESET2 && innerType != NETDB_STORE_TYPE_META_LEASESET2) {
    LogPrint(eLogError, "LeaseSet2: Unexpected LeaseSet type ", int(innerType), " inside encrypted LeaseSet");
    return;
  }
  // Has to be set before the inner record is read, as its parsing and its signature both depend on
  // the store type.
  m_StoreType = innerType;
  // buf points into the kept buffer: nothing of it is used after this
  SetBuffer(innerPlainText.data() + 1, lenInnerPlaintext - 1);
  m_TransientVerifier = nullptr;
  // The inner record has its own identity, times and signature. They replace what was read from
  // the outer record, including validity.
  ReadFromBuffer(GetBuffer(), GetBufferLen(), dest, true, true);
}

// Gets the cookie for the inner layer from the auth section. The flag byte has bit 0 for
// authorisation and bits 1 to 3 for the scheme: 0x01 gives scheme 0 (DH), 0x03 gives 1 (PSK). The
// result is the length without the flag byte, 34 + 40 per client, so 114 for two clients, and 0 if
// there is no section or it cannot be read.
size_t ExtractClientAuthData(const uint8_t* buf, size_t len, const uint8_t* secret, const uint8_t* subcredential,
                             const uint8_t* published, uint8_t* authCookie, bool& found) {
  found = false;
  if (!len || !(buf[0] & 0x01)) return 0;
  const uint8_t flag = buf[0];
  const uint8_t scheme = (flag >> 1) & 0x07;
  if (scheme > 1) {
    LogPrint(eLogError, "LeaseSet2: Unknown client auth type ", int(flag));
    return 0;
  }
  const bool isDH = scheme == 0;
  const char* kind = isDH ? "DH" : "PSK";
  // The client count lies in bytes 33 and 34, so at least 35 bytes are needed to read it.
  if (len <= 34) {
    LogPrint(eLogError, "LeaseSet2: Buffer too short for ", kind, " auth data header");
    return 0;
  }
  const size_t numClients = BufBE16(buf + 33);
  if (len < numClients * 40 + 35) {
    LogPrint(eLogError, "LeaseSet2: Too many clients ", numClients, " in ", kind, " auth data");
    return 0;
  }
  const size_t authDataLen = numClients * 40 + 34;
  // The length is returned even without a secret, so that the caller can still tell where the
  // inner salt begins.
  if (!secret) {
    LogPrint(eLogError, "LeaseSet2: Can't calculate authCookie: ", isDH ? "csk_i" : "psk_i", " is not provided");
    return authDataLen;
  }
  uint8_t keys[64];
  if (isDH) {
    i2p::crypto::X25519Keys ck(secret, nullptr);  // the client's public key from its secret
    uint8_t shared[32];
    if (!ck.Agree(buf + 1, shared)) std::memset(shared, 0, sizeof(shared));
    DeriveDHClientKeys(shared, ck.GetPublicKey(), buf + 1, subcredential, published, keys);
    OPENSSL_cleanse(shared, sizeof(shared));
  } else
    DerivePSKClientKeys(secret, buf + 1, subcredential, published, keys);
  const uint8_t* entry = buf + 35;
  for (size_t i = 0; i < numClients; i++, entry += 40) {
    // An entry is an 8-byte client id followed by the cookie encrypted for that client. The id
    // comes out of the same derivation as the key, so the right entry is found without trial
    // decryption and the order of entries does not matter.
    if (!std::memcmp(entry, keys + 44, 8)) {
      i2p::crypto::ChaCha20(entry + 8, 32, keys, keys + 32, authCookie);
      found = true;
      break;
    }
  }
  OPENSSL_cleanse(keys, sizeof(keys));
  if (!found) LogPrint(eLogError, "LeaseSet2: Client cookie ", kind, " not found");
  return authDataLen;
}

// Uses the encryptor chosen while the keys were read. A record read without storing leases has
// none, and the call then leaves the output untouched.
void LeaseSet2::Encrypt(const uint8_t* data, uint8_t* encrypted) const {
  if (!encrypted || !m_Encryptor) return;
  // Without data the X25519 kinds give their static key (what the ratchet sessions ask for).
  const bool staticKeyOnly = !data && m_EncryptionType >= i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD &&
                             m_EncryptionType <= i2p::crypto::CRYPTO_KEY_TYPE_ECIES_MLKEM1024_X25519_AEAD;
  if (data || staticKeyOnly) m_Encryptor->Encrypt(data, encrypted);
}

// Finds the published time without parsing the record; for a plain record it relies on the
// identity held here. Zero can mean failure because a key or an identity always comes first. Any
// other result promises that the 4 bytes published and 2 bytes expires can be read.
size_t LeaseSet2::GetPublishedOffset(const uint8_t* buf, size_t len) const {
  if (!buf) return 0;
  if (m_StoreType == NETDB_STORE_TYPE_ENCRYPTED_LEASESET2) {
    if (len < 2) return 0;
    std::unique_ptr<i2p::crypto::Verifier> v(IdentityEx::CreateVerifier(BufBE16(buf)));
    if (!v) return 0;
    const size_t offset = 2 + v->GetPublicKeyLen();
    // The same test as offset + 6 < len, since offset is the key length plus 2. A 32-byte key
    // gives offset 34 and needs at least 41 bytes.
    return v->GetPublicKeyLen() + 8 < len ? offset : 0;
  }
  auto identity = GetIdentity();
  if (!identity) return 0;
  const size_t offset = identity->GetFullLen();
  return offset + 6 < len ? offset : 0;
}

// Goes by publication in whole seconds, not by lease dates as the older format does. A record of
// the same second is not newer.
bool LeaseSet2::IsNewer(const uint8_t* buf, size_t len) const {
  const size_t offset = GetPublishedOffset(buf, len);
  if (!offset) return false;
  return BufBE32(buf + offset) > m_PublishedTimestamp;
}

uint64_t LeaseSet2::ExtractExpirationTimestamp(const uint8_t* buf, size_t len) const {
  const size_t offset = GetPublishedOffset(buf, len);
  if (!offset) return 0;
  return (uint64_t(BufBE32(buf + offset)) + BufBE16(buf + offset + 4)) * 1000ULL;
}

// ---------------------------------------------------------------------------------------
// Local lease sets

LocalLeaseSet::LocalLeaseSet(std::shared_ptr<const IdentityEx> identity, const uint8_t* encryptionPublicKey,
                             const InboundTunnels& tunnels)
    : m_Identity(std::move(identity)) {
  // The first tunnels up to the limit are used, and the buffer is sized as if each gave a lease;
  // expired ones are corrected for at the end. Room for the signature is included but not filled
  // here. The encryption key must have IDENTITY_PUBLIC_KEY_SIZE bytes.
  size_t num = std::min(tunnels.size(), size_t(MAX_NUM_LEASES));
  const size_t signingKeyLen = m_Identity->GetSigningPublicKeyLen();
  m_BufferLen = m_Identity->GetFullLen() + IDENTITY_PUBLIC_KEY_SIZE + signingKeyLen + 1 + num * LEASE_SIZE +
                m_Identity->GetSignatureLen();
  m_Buffer.reset(new uint8_t[m_BufferLen]);
  std::memset(m_Buffer.get(), 0, m_BufferLen);
  size_t offset = m_Identity->ToBuffer(m_Buffer.get(), m_BufferLen);
  std::memcpy(m_Buffer.get() + offset, encryptionPublicKey, IDENTITY_PUBLIC_KEY_SIZE);
  offset += IDENTITY_PUBLIC_KEY_SIZE;
  offset += signingKeyLen;  // unused signing key field, zeros
  const size_t numPos = offset;
  m_Buffer[offset++] = uint8_t(num);
  m_LeasesPos = offset;
  const uint64_t now = i2p::util::NowMilliseconds();
  size_t skipped = 0;
  for (size_t i = 0; i < num; i++) {
    const auto& tunnel = tunnels[i];
    const uint64_t created = tunnel->GetCreationTime();
    // Tunnels count in seconds, the lease in milliseconds.
    const uint64_t ts = (created + i2p::tunnel::TUNNEL_EXPIRATION_TIMEOUT) * 1000ULL;
    if (ts <= now) {
      skipped++;
      continue;
    }
    std::memcpy(m_Buffer.get() + offset, tunnel->GetNextIdentHash(), 32);
    offset += 32;
    PutBE32(m_Buffer.get() + offset, tunnel->GetNextTunnelID());
    offset += 4;
    // a little later than the tunnel itself, growing with the tunnel's age
    const uint64_t endDate = ts + ((now - created * 1000ULL) * 2) / 660;
    PutBE64(m_Buffer.get() + offset, endDate);
    offset += 8;
    if (ts > m_ExpirationTime) m_ExpirationTime = ts;
  }
  // Skipped tunnels leave no gap, as offset moves only for written leases. With 5 tunnels and 2
  // expired the count becomes 3 and the length drops by two leases, so the signature room again
  // starts right behind the last lease.
  if (skipped) {
    m_Buffer[numPos] = uint8_t(num - skipped);
    m_BufferLen -= skipped * LEASE_SIZE;
  }
}

LocalLeaseSet::LocalLeaseSet(std::shared_ptr<const IdentityEx> identity, const uint8_t* buf, size_t len)
    : m_Identity(std::move(identity)) {
  // Takes over a finished record as it is. Called with null it only keeps the identity, which the
  // derived classes use before they fill the buffer themselves.
  if (buf && len) {
    m_BufferLen = len;
    m_Buffer.reset(new uint8_t[len]);
    std::memcpy(m_Buffer.get(), buf, len);
  }
}

bool LocalLeaseSet::IsExpired() const { return i2p::util::NowMilliseconds() > m_ExpirationTime; }

LocalLeaseSet2::LocalLeaseSet2(std::shared_ptr<const IdentityEx> identity)
    : LocalLeaseSet(std::move(identity), nullptr, 0) {}

LocalLeaseSet2::LocalLeaseSet2(uint8_t storeType, const PrivateKeys& keys, const LocalEncryptionKeys& encryptionKeys,
                               const InboundTunnels& tunnels, bool isPublic, uint64_t publishedTimestamp,
                               bool isPublishedEncrypted)
    : LocalLeaseSet(keys.GetPublic(), nullptr, 0) {
  auto identity = keys.GetPublic();
  const size_t num = std::min(tunnels.size(), size_t(MAX_NUM_LEASES));
  size_t keySections = 0;
  for (const auto& key : encryptionKeys) keySections += 4 + key->pub.size();
  const auto& offline = keys.GetOfflineSignature();
  const bool isOffline = keys.IsOfflineSignature();
  // In order: identity, published, expires, flags, offline block, empty properties, key count,
  // keys, lease count, leases, signature. The store type byte in front is allocated in addition
  // and not counted in m_BufferLen.
  m_BufferLen = identity->GetFullLen() + 4 + 2 + 2 + (isOffline ? offline.size() : 0) + 2 + 1 + keySections + 1 +
                num * LEASE2_SIZE + keys.GetSignatureLen();
  m_Buffer.reset(new uint8_t[m_BufferLen + 1]);
  std::memset(m_Buffer.get(), 0, m_BufferLen + 1);
  m_Buffer[0] = storeType;
  uint8_t* buf = m_Buffer.get() + 1;
  size_t offset = identity->ToBuffer(buf, m_BufferLen);
  const uint32_t published = uint32_t(publishedTimestamp);
  PutBE32(buf + offset, published);
  offset += 4;
  // The life of the record is known only after the leases are written, so the place is remembered
  // and filled in later.
  const size_t expiresPos = offset;
  offset += 2;
  uint16_t flags = 0;
  // At most one of the two flags is set, with published-encrypted taking precedence over isPublic.
  if (isPublishedEncrypted)
    flags |= LEASESET2_FLAG_PUBLISHED_ENCRYPTED;
  else if (!isPublic)
    flags |= LEASESET2_FLAG_UNPUBLISHED_LEASESET;
  if (isOffline) flags |= LEASESET2_FLAG_OFFLINE_KEYS;
  PutBE16(buf + offset, flags);
  offset += 2;
  if (isOffline) {
    std::memcpy(buf + offset, offline.data(), offline.size());
    offset += offline.size();
  }
  PutBE16(buf + offset, 0);  // no properties
  offset += 2;
  buf[offset++] = uint8_t(encryptionKeys.size());
  for (const auto& key : encryptionKeys) {
    PutBE16(buf + offset, key->keyType);
    PutBE16(buf + offset + 2, uint16_t(key->pub.size()));
    offset += 4;
    if (!key->pub.empty()) std::memcpy(buf + offset, key->pub.data(), key->pub.size());
    offset += key->pub.size();
  }
  const size_t numPos = offset;
  buf[offset++] = uint8_t(num);
  uint32_t latest = 0;
  size_t skipped = 0;
  for (size_t i = 0; i < num; i++) {
    const auto& tunnel = tunnels[i];
    const uint32_t endDate = tunnel->GetCreationTime() + i2p::tunnel::TUNNEL_EXPIRATION_TIMEOUT;
    // Measured against the publication time given by the caller, not the clock. It also keeps
    // latest - published above 0 further down.
    if (endDate <= published) {
      skipped++;
      continue;
    }
    std::memcpy(buf + offset, tunnel->GetNextIdentHash(), 32);
    PutBE32(buf + offset + 32, tunnel->GetNextTunnelID());
    PutBE32(buf + offset + 36, endDate);
    offset += LEASE2_SIZE;
    latest = std::max(latest, endDate);
  }
  // Count, length and expires are all patched before signing, because the signature covers the
  // count and the expires field.
  if (skipped) {
    buf[numPos] = uint8_t(num - skipped);
    m_BufferLen -= skipped * LEASE2_SIZE;
  }
  if (latest) {
    // Stored as seconds after publication, so leases ending at 1600 in a record published at 1000
    // give 600. The field has 16 bits, so the publication time must lie less than 65536 s before
    // the last lease's end.
    PutBE16(buf + expiresPos, uint16_t(latest - published));
    SetExpirationTime(uint64_t(latest) * 1000ULL);
  } else {
    // With no lease left the record is still built, but it expires at the moment of its
    // publication.
    PutBE16(buf + expiresPos, 0);
    SetExpirationTime(uint64_t(published) * 1000ULL);
  }
  // the signature covers the store type byte followed by the record
  keys.Sign(m_Buffer.get(), offset + 1, buf + offset);
}

LocalLeaseSet2::LocalLeaseSet2(uint8_t storeType, std::shared_ptr<const IdentityEx> identity, const uint8_t* buf,
                               size_t len)
    : LocalLeaseSet(std::move(identity), nullptr, 0) {
  // Wraps a record that is already signed: the bytes are copied and neither parsed nor signed
  // again. The type byte is placed in front to keep the layout of the other constructor.
  m_BufferLen = buf ? len : 0;
  m_Buffer.reset(new uint8_t[m_BufferLen + 1]);
  m_Buffer[0] = storeType;
  if (m_BufferLen) std::memcpy(m_Buffer.get() + 1, buf, m_BufferLen);
}

LocalEncryptedLeaseSet2::LocalEncryptedLeaseSet2(std::shared_ptr<const LocalLeaseSet2> ls, const PrivateKeys& keys,
                                                 int authType, std::shared_ptr<std::vector<AuthPublicKey>> clientKeys)
    : LocalLeaseSet2(keys.GetPublic()), m_InnerLeaseSet(ls) {
  // A private record whose authorisation cannot be applied is not built at all: falling back
  // to a record without authorisation would let anyone with the address read it.
  if (authType != ENCRYPTED_LEASESET_AUTH_TYPE_NONE) {
    if (authType != ENCRYPTED_LEASESET_AUTH_TYPE_DH && authType != ENCRYPTED_LEASESET_AUTH_TYPE_PSK) {
      LogPrint(eLogError, "LeaseSet2: Unknown client auth type ", authType, ", encrypted LeaseSet not created");
      return;
    }
    if (!clientKeys || clientKeys->empty()) {
      LogPrint(eLogError, "LeaseSet2: No client keys for auth type ", authType, ", encrypted LeaseSet not created");
      return;
    }
    // The count is written as 16 bits.
    if (clientKeys->size() > 0xFFFF) {
      LogPrint(eLogError, "LeaseSet2: Too many client keys ", clientKeys->size());
      return;
    }
  }
  const size_t numClients = authType != ENCRYPTED_LEASESET_AUTH_TYPE_NONE ? clientKeys->size() : 0;
  // ls must not be null. Its store type byte goes in front of the record, as the reader expects it
  // there.
  const size_t lenInnerPlaintext = ls->GetBufferLen() + 1;
  uint8_t flag = 0;
  size_t lenOuterPlaintext = lenInnerPlaintext + 32 + 1;
  if (numClients) {
    flag = authType == ENCRYPTED_LEASESET_AUTH_TYPE_DH ? 0x01 : 0x03;
    // A record of 500 bytes gives 501 bytes of inner plaintext and 534 of outer plaintext (32
    // salt, 1 flag). Two clients add 32 + 2 + 80 = 114, making 648, and the outer salt brings the
    // ciphertext to 680.
    lenOuterPlaintext += 32 + 2 + 40 * numClients;
  }
  const size_t lenOuterCiphertext = lenOuterPlaintext + 32;
  // The ciphertext length is stored in 16 bits, so a long client list can make the record
  // impossible; it is then given up before anything is allocated.
  if (lenOuterCiphertext > 0xFFFF) {
    LogPrint(eLogError, "LeaseSet2: Encrypted LeaseSet would be too long ", lenOuterCiphertext);
    return;
  }
  auto identity = keys.GetPublic();
  BlindedPublicKey blindKey(identity);
  // Read once and used for both the date and the published field. The reader derives the date from
  // that field, and two readings of the clock could fall on either side of midnight.
  const uint64_t timestamp = i2p::util::NowSeconds();
  char date[i2p::util::kDateStringSize];
  i2p::util::FormatDateString(timestamp, date);
  uint8_t blindedPub[32] = {};
  size_t blindedLen = 0;
  std::unique_ptr<B33OfflineKeys> dayKeys;
  std::unique_ptr<i2p::crypto::Signer> ownSigner;
  const i2p::crypto::Signer* signer = nullptr;
  size_t signatureLen = 64;
  const std::vector<uint8_t>* offline = nullptr;
  // Keys prepared in advance for single days are tried first. They bring their own offline block
  // and temporary signer, so the long-term signing key need not be present.
  if (!keys.GetB33OfflineKeysTrailer().empty()) {
    dayKeys.reset(new B33OfflineKeys(keys, date));
    if (dayKeys->GetSigner()) {
      blindedLen = blindKey.GetBlindedKey(date, blindedPub);
      signer = dayKeys->GetSigner();
      signatureLen = dayKeys->GetTransientSignatureLen();
      offline = &dayKeys->GetOfflineSignature();
    }
  }
  // Blinding the private key on the spot needs the long-term key itself, which a destination with
  // an offline signature does not hold.
  if (!signer && !keys.IsOfflineSignature()) {
    std::vector<uint8_t> blindedPriv(std::max<size_t>(keys.GetSigningPrivateKeyLen(), 64));
    blindedLen = blindKey.BlindPrivateKey(keys.GetSigningPrivateKey(), date, blindedPriv.data(), blindedPub);
    if (blindedLen) {
      ownSigner = PrivateKeys::CreateSigner(blindKey.GetBlindedSigType(), blindedPriv.data());
      signer = ownSigner.get();
    }
    // Wiped whether or not a signer was made. The signer is used further down, so CreateSigner
    // must not leave it pointing into this buffer.
    OPENSSL_cleanse(blindedPriv.data(), blindedPriv.size());
  }
  // Returning here leaves no buffer and no store hash, as with the other failures above.
  if (!signer || !blindedLen) {
    LogPrint(eLogError, "LeaseSet2: Can't sign an encrypted LeaseSet for ", date);
    return;
  }
  const size_t offlineLen = offline ? offline->size() : 0;
  m_BufferLen = 2 + blindedLen + 4 + 2 + 2 + offlineLen + 2 + lenOuterCiphertext + signatureLen;
  m_Buffer.reset(new uint8_t[m_BufferLen + 1]);
  std::memset(m_Buffer.get(), 0, m_BufferLen + 1);
  m_Buffer[0] = NETDB_STORE_TYPE_ENCRYPTED_LEASESET2;
  uint8_t* buf = m_Buffer.get() + 1;
  size_t offset = 0;
  PutBE16(buf + offset, blindKey.GetBlindedSigType());
  offset += 2;
  std::memcpy(buf + offset, blindedPub, blindedLen);
  offset += blindedLen;
  const uint8_t* published = buf + offset;
  PutBE32(buf + offset, uint32_t(timestamp));
  offset += 4;
  // The blinded key is good for one day, so the record may not outlive it. For timestamp 200000
  // the division gives 172800, and the next midnight (UTC) is 259200.
  const uint64_t nextMidnight = timestamp / 86400 * 86400 + 86400;
  const uint64_t expirationTime = std::min<uint64_t>(ls->GetExpirationTime() / 1000, nextMidnight);
  // An inner record that has already expired gives 0 instead of a wrapped difference.
  PutBE16(buf + offset, expirationTime > timestamp ? uint16_t(expirationTime - timestamp) : 0);
  offset += 2;
  SetExpirationTime(expirationTime * 1000ULL);
  PutBE16(buf + offset, offline ? LEASESET2_FLAG_OFFLINE_KEYS : 0);
  offset += 2;
  if (offline) {
    std::memcpy(buf + offset, offline->data(), offlineLen);
    offset += offlineLen;
  }
  PutBE16(buf + offset, uint16_t(lenOuterCiphertext));
  offset += 2;
  // outer ciphertext
  uint8_t subcredential[36];
  blindKey.GetSubcredential(blindedPub, 32, subcredential);
  std::memcpy(subcredential + 32, published, 4);
  uint8_t* outerSalt = buf + offset;
  RAND_bytes(outerSalt, 32);
  uint8_t layerKeys[64];
  DeriveLayerKeys(outerSalt, subcredential, 36, "ELS2_L1K", layerKeys);
  std::vector<uint8_t> outerPlainText(lenOuterPlaintext);
  outerPlainText[0] = flag;
  size_t o = 1;
  uint8_t authCookie[32];
  if (numClients) {
    // One random cookie serves all clients; each gets it encrypted under its own key, so the inner
    // layer is encrypted only once.
    RAND_bytes(authCookie, 32);
    CreateClientAuthData(subcredential, published, authType, *clientKeys, authCookie, outerPlainText.data() + 1);
    o += 32 + 2 + 40 * numClients;
  }
  uint8_t* innerSalt = outerPlainText.data() + o;
  RAND_bytes(innerSalt, 32);
  uint8_t innerKeys[64];
  // The choice between cookie and null must match the flag byte, since the reader decides by the
  // presence of the auth section.
  DeriveInnerKeys(innerSalt, numClients ? authCookie : nullptr, subcredential, published, innerKeys);
  OPENSSL_cleanse(authCookie, sizeof(authCookie));
  std::vector<uint8_t> innerPlainText(lenInnerPlaintext);
  innerPlainText[0] = ls->GetStoreType();
  std::memcpy(innerPlainText.data() + 1, ls->GetBuffer(), ls->GetBufferLen());
  // Writes into the outer plaintext right behind the inner salt. It must therefore come before the
  // outer encryption, which needs that plaintext complete.
  i2p::crypto::ChaCha20(innerPlainText.data(), lenInnerPlaintext, innerKeys, innerKeys + 32, innerSalt + 32);
  OPENSSL_cleanse(innerKeys, sizeof(innerKeys));
  i2p::crypto::ChaCha20(outerPlainText.data(), lenOuterPlaintext, layerKeys, layerKeys + 32, outerSalt + 32);
  OPENSSL_cleanse(layerKeys, sizeof(layerKeys));
  offset += lenOuterCiphertext;
  // signature over the store type byte and the record
  signer->Sign(m_Buffer.get(), offset + 1, buf + offset);
  // The record is stored under a hash of the day's blinded key, so the place changes with the
  // date; the same date as for the signing key must be used.
  m_StoreHash = blindKey.GetStoreHash(date);
}

// Writes the section that ExtractClientAuthData reads, starting behind the flag byte. authData
// needs 34 + 40 bytes per client, and the constructor has reserved exactly that. A type other than
// DH is treated as PSK here, so unknown types must be refused before the call.
void LocalEncryptedLeaseSet2::CreateClientAuthData(const uint8_t* subcredential, const uint8_t* published,
                                                   int authType, const std::vector<AuthPublicKey>& clientKeys,
                                                   const uint8_t* authCookie, uint8_t* authData) {
  uint8_t keys[64];
  if (authType == ENCRYPTED_LEASESET_AUTH_TYPE_DH) {
    // One ephemeral key pair serves all clients. Its public half is sent once at the head and is
    // also the salt of each derivation; the shared secret and the client's own key make the
    // results differ.
    i2p::crypto::X25519Keys ek;
    ek.GenerateKeys();
    std::memcpy(authData, ek.GetPublicKey(), 32);
    PutBE16(authData + 32, uint16_t(clientKeys.size()));
    uint8_t* entry = authData + 34;
    for (const auto& client : clientKeys) {
      uint8_t shared[32];
      if (!ek.Agree(client, shared)) std::memset(shared, 0, sizeof(shared));
      DeriveDHClientKeys(shared, client, ek.GetPublicKey(), subcredential, published, keys);
      OPENSSL_cleanse(shared, sizeof(shared));
      // Bytes 44..51 of the derived output are the id by which a client finds its entry.
      std::memcpy(entry, keys + 44, 8);
      i2p::crypto::ChaCha20(authCookie, 32, keys, keys + 32, entry + 8);
      entry += 40;
    }
  } else {
    uint8_t* authSalt = authData;
    RAND_bytes(authSalt, 32);
    PutBE16(authData + 32, uint16_t(clientKeys.size()));
    uint8_t* entry = authData + 34;
    for (const auto& client : clientKeys) {
      DerivePSKClientKeys(client, authSalt, subcredential, published, keys);
      std::memcpy(entry, keys + 44, 8);
      i2p::crypto::ChaCha20(authCookie, 32, keys, keys + 32, entry + 8);
      entry += 40;
    }
  }
  OPENSSL_cleanse(keys, sizeof(keys));
}

LocalEncryptedLeaseSet2::LocalEncryptedLeaseSet2(std::shared_ptr<const IdentityEx> identity, const uint8_t* buf,
                                                 size_t len)
    : LocalLeaseSet2(NETDB_STORE_TYPE_ENCRYPTED_LEASESET2, identity, buf, len) {
  // Reopens a finished encrypted record with the key blinded from the destination's identity, and
  // no client secret. After decryption ls reports the type and bytes of the inner record, which
  // are kept as the inner lease set. If that fails the outer bytes stay, but inner lease set and
  // store hash are not set.
  auto blindedKey = std::make_shared<BlindedPublicKey>(identity);
  LeaseSet2 ls(buf, len, blindedKey, nullptr, nullptr, i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
  if (ls.IsValid() && ls.GetIdentity()) {
    m_InnerLeaseSet =
        std::make_shared<LocalLeaseSet2>(ls.GetStoreType(), ls.GetIdentity(), ls.GetBuffer(), ls.GetBufferLen());
    m_StoreHash = blindedKey->GetStoreHash();
  } else
    LogPrint(eLogError, "LeaseSet2: Couldn't extract inner layer");
}

}  // namespace data
}  // namespace i2p
