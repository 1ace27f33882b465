/*
 * Encrypts and decrypts garlic messages with the ECIES-X25519-AEAD ratchet, with ML-KEM added to
 * the handshake where the key type asks for it. A session goes from New Session through New
 * Session Reply to Existing Session messages, and m_State picks the builder and the reader. Both
 * sides must mix the same hashes and keys in the same order, so the order of steps is part of the
 * protocol. The final chaining key yields one tag set per direction, and NextKey blocks replace
 * these later. The router session and the free wrapping functions handle one-time messages without
 * a ratchet.
 */
#include "garlic/ECIESX25519AEADRatchetSession.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <cstring>

#include "util/BigEndian.h"
#include "crypto/Elligator.h"
#include "util/Log.h"
#include "util/Timestamp.h"
#include "transport/Transports.h"

namespace i2p {
namespace garlic {

using i2p::util::BufBE16;
using i2p::util::BufBE32;
using i2p::util::PutBE16;
using i2p::util::PutBE32;

namespace {

void WriteLE64(uint8_t* p, uint64_t v) {
  // Lowest byte first whatever the host's byte order: 0x0102 is written as 02 01 and six zero
  // bytes.
  for (int i = 0; i < 8; i++, v >>= 8) p[i] = uint8_t(v);
}

// Nonce of an Existing Session message: 4 zero bytes, then the index (64-bit little-endian).
void IndexNonce(int index, uint8_t* nonce) {
  std::memset(nonce, 0, 4);
  WriteLE64(nonce + 4, uint64_t(index));
}

// Reads the whole range with no early exit, so the time taken does not tell where the first set
// byte is.
bool IsAllZero(const uint8_t* p, size_t len) {
  uint8_t acc = 0;
  for (size_t i = 0; i < len; i++) acc |= p[i];
  return acc == 0;
}

// Restores the Noise state on every exit of a New Session Reply reading.
class NoiseStateGuard {
 public:
  // Alice may get several replies to one New Session, and each must be read from the state that
  // sending it left behind. The copy is taken before the first mixing step.
  explicit NoiseStateGuard(i2p::crypto::NoiseSymmetricState& state) : m_State(state), m_Saved(state) {}
  ~NoiseStateGuard() { m_State = m_Saved; }

 private:
  i2p::crypto::NoiseSymmetricState& m_State;
  i2p::crypto::NoiseSymmetricState m_Saved;
};

// Null stands for a plain X25519 handshake; callers use it to leave out the ML-KEM sections.
const i2p::crypto::MlKemParameters* PQParameters(i2p::data::CryptoKeyType type) {
  return i2p::crypto::GetMlKemParameters(type);
}

// A tag set of the DH ratchet: its id, and its chains from the root key and the agreement.
void InitRatchetTagSet(RatchetTagSet& tagset, int id, const uint8_t* rootKey, const uint8_t* sharedSecret) {
  uint8_t tagsetKey[32];
  // Both sides must use the same label and the same agreement. The root key taken from the
  // previous tag set makes the new chains depend on all steps before, not on the new agreement
  // alone.
  i2p::crypto::HKDF(sharedSecret, nullptr, 0, "XDHRatchetTagSet", tagsetKey, 32);
  tagset.SetTagSetID(id);
  tagset.InitFromAgreement(rootKey, tagsetKey);
  tagset.StartTags();
  OPENSSL_cleanse(tagsetKey, sizeof(tagsetKey));
}

}  // namespace

// Splits a payload into blocks of one type byte, a two-byte big-endian size and the data; offsets
// point at the data. A block that claims more than is left sets ok to false and ends the walk, but
// the blocks before it are returned. One or two stray bytes at the end are ignored.
std::vector<PayloadBlock> ParsePayloadBlocks(const uint8_t* buf, size_t len, bool& ok) {
  std::vector<PayloadBlock> blocks;
  ok = true;
  size_t offset = 0;
  while (offset + 3 <= len) {
    const uint8_t type = buf[offset];
    const size_t size = BufBE16(buf + offset + 1);
    offset += 3;
    if (size > len - offset) {
      ok = false;
      break;
    }
    blocks.push_back({type, offset, size});
    offset += size;
  }
  return blocks;
}

namespace {
// Between routers the garlic travels with the short header; a tunnel gateway adds the checksum
// when the whole header goes into the tunnel.
void FillGarlicHeader(I2NPMessage& m, uint32_t msgID) {
  m.FillHeader(eI2NPGarlic, msgID, false);
  m.DeferChks();
}
}  // namespace

// Writes a message as a clove block and returns the bytes written, or 0 when it does not fit. The
// clove adds 10 bytes (flag, type, 4 of id, 4 of expiration) and 32 more for a destination, and
// the block header 3. A 100-byte payload without destination thus takes 113 bytes.
size_t CreateGarlicCloveBlock(const I2NPMessage& msg, const i2p::data::IdentHash* dest, uint8_t* buf, size_t len) {
  const size_t cloveSize = msg.GetPayloadLength() + 10 + (dest ? 32 : 0);
  if (cloveSize > 0xFFFF || cloveSize + 3 > len) return 0;
  buf[0] = eECIESx25519BlkGarlicClove;
  PutBE16(buf + 1, uint16_t(cloveSize));
  size_t offset = 3;
  if (dest) {
    // The delivery type sits above the low five bits of the flag byte. The plain 0 in the other
    // branch means local delivery.
    buf[offset++] = eGarlicDeliveryTypeDestination << 5;
    std::memcpy(buf + offset, dest->data(), 32);
    offset += 32;
  } else
    buf[offset++] = 0;
  const uint8_t* header = msg.GetHeader();
  buf[offset++] = header[I2NP_HEADER_TYPEID_OFFSET];
  std::memcpy(buf + offset, header + I2NP_HEADER_MSGID_OFFSET, 4);
  offset += 4;
  // The clove carries seconds, while the message keeps its expiration in milliseconds.
  PutBE32(buf + offset, uint32_t(msg.GetExpiration() / 1000));
  offset += 4;
  std::memcpy(buf + offset, msg.GetPayload(), msg.GetPayloadLength());
  return offset + msg.GetPayloadLength();
}

// Builds the payload of a one-time message: an optional DateTime block, an optional clove, and
// padding chosen so that the size does not give away the exact length. Returns 0 when the buffer
// is too small for the time or the clove. Missing room for the padding only leaves the padding
// out.
size_t CreateStandalonePayload(std::shared_ptr<I2NPMessage> msg, bool dateTime, size_t target, uint8_t* buf,
                               size_t len) {
  size_t offset = 0;
  if (dateTime) {
    if (len < 7) return 0;
    buf[0] = eECIESx25519BlkDateTime;
    PutBE16(buf + 1, 4);
    PutBE32(buf + 3, uint32_t(i2p::util::NowSeconds()));
    offset = 7;
  }
  if (msg) {
    const size_t n = CreateGarlicCloveBlock(*msg, nullptr, buf + offset, len - offset);
    if (!n) return 0;
    offset += n;
  }
  // d is the room left up to the target size. With 0 to 3 bytes left no padding is added, as a
  // padding block needs 3 bytes for its header alone.
  const long d = long(target) - long(offset);
  if (d < 0 || d > 3) {
    size_t p = size_t(std::rand()) % 16;
    // Keeps the total within the target. With target 956 and offset 950, d is 6; a draw of 10 is
    // above 3 and becomes 10 % 3 = 1, so the payload ends at 950 + 3 + 1 = 954.
    if (d > 3 && long(p) > d - 3) p = p % size_t(d - 3);
    if (offset + 3 + p > len) return offset;
    buf[offset] = eECIESx25519BlkPadding;
    PutBE16(buf + offset + 1, uint16_t(p));
    std::memset(buf + offset + 3, 0, p);
    offset += 3 + p;
  }
  return offset;
}

// ---------------------------------------------------------------------------------------

ECIESX25519AEADRatchetSession::ECIESX25519AEADRatchetSession(GarlicDestination* owner, bool attachLeaseSet)
    : GarlicRoutingSession(owner, true) {
  std::memset(m_H, 0, sizeof(m_H));
  std::memset(m_CK, 0, sizeof(m_CK));
  // In this state BuildPayload attaches no lease set; it does so only once the state is set to
  // updated.
  if (!attachLeaseSet) SetLeaseSetUpdateState(eLeaseSetUpToDate);
}

ECIESX25519AEADRatchetSession::ECIESX25519AEADRatchetSession(GarlicDestination* owner)
    : GarlicRoutingSession(owner, false) {
  std::memset(m_H, 0, sizeof(m_H));
  std::memset(m_CK, 0, sizeof(m_CK));
}

ECIESX25519AEADRatchetSession::~ECIESX25519AEADRatchetSession() {
  // Wiped with OPENSSL_cleanse, because a plain memset before the memory is released may be
  // optimised away.
  OPENSSL_cleanse(m_CK, sizeof(m_CK));
  OPENSSL_cleanse(m_NSRKey, sizeof(m_NSRKey));
  OPENSSL_cleanse(m_NSRSharedSecret, sizeof(m_NSRSharedSecret));
  if (m_NSRStoredCK) OPENSSL_cleanse(m_NSRStoredCK.get(), 64);
}

void ECIESX25519AEADRatchetSession::SetRemoteStaticKey(i2p::data::CryptoKeyType keyType, const uint8_t* key) {
  m_RemoteStaticKeyType = keyType;
  std::memcpy(m_RemoteStaticKey, key, 32);
}

void ECIESX25519AEADRatchetSession::SetDestination(const i2p::data::IdentHash& dest) {
  // The first destination stays; later calls have no effect. HandleDatabaseStore can therefore
  // call this more than once for the same session.
  if (!m_Destination) m_Destination = std::make_unique<i2p::data::IdentHash>(dest);
}

// Without these keys the session can neither read a further reply nor build one, since both
// methods return false when m_EphemeralKeys is null.
void ECIESX25519AEADRatchetSession::DropHandshakeKeys() {
  m_EphemeralKeys = nullptr;
  m_PQKeys.reset();
}

// Finds a key pair whose public key has an Elligator representative, writes the 32-byte
// representative to buf and keeps the pair in m_EphemeralKeys. On failure m_EphemeralKeys is
// unchanged.
bool ECIESX25519AEADRatchetSession::GenerateEphemeralKeysAndEncode(uint8_t* buf) {
  auto& transports = i2p::transport::transports;
  const auto* elligator = i2p::crypto::GetElligator();
  // Pairs from the pool until one comes up that is known to have no representative.
  while (true) {
    auto pair = transports.GetNextX25519KeysPair();
    if (pair->IsElligatorIneligible()) {
      transports.ReuseX25519KeysPair(pair);
      break;
    }
    if (elligator->Encode(pair->GetPublicKey(), buf)) {
      m_EphemeralKeys = pair;
      return true;
    }
    // A marked pair goes back to the pool, since it still serves where the key is sent in plain
    // form. Meeting a marked pair above ends the loop, as the pool has then begun to hand back
    // rejected keys.
    pair->SetElligatorIneligible();
    transports.ReuseX25519KeysPair(pair);
  }
  // About half of all X25519 keys can be encoded, so 25 fresh pairs in a row fail only about once
  // in 33 million cases.
  for (int i = 0; i < 25; i++) {
    auto pair = std::make_shared<i2p::crypto::X25519Keys>();
    pair->GenerateKeys();
    if (elligator->Encode(pair->GetPublicKey(), buf)) {
      m_EphemeralKeys = pair;
      return true;
    }
    pair->SetElligatorIneligible();
    transports.ReuseX25519KeysPair(pair);
  }
  LogPrint(eLogError, "Garlic: Can't generate elligator eligible x25519 keys");
  return false;
}

// Derives the tags of the replies from the chaining key as it stands after the New Session. Alice
// calls it after writing that message and Bob before mixing anything of his reply, so both get the
// same tags.
void ECIESX25519AEADRatchetSession::InitNewSessionTagset(std::shared_ptr<RatchetTagSet> tagsetNsr) const {
  uint8_t tagsetKey[32];
  i2p::crypto::HKDF(m_CK, nullptr, 0, "SessionReplyTags", tagsetKey, 32);
  tagsetNsr->InitFromAgreement(m_CK, tagsetKey);
  tagsetNsr->StartTags();
  OPENSSL_cleanse(tagsetKey, sizeof(tagsetKey));
}

// Decides whether a decrypted handshake payload is recent and not seen before. A null ephemeralKey
// marks a reply: its DateTime is optional and it is not checked for replay.
bool ECIESX25519AEADRatchetSession::CheckNewSessionFreshness(const uint8_t* payload, size_t len,
                                                             const uint8_t* ephemeralKey) {
  bool ok;
  const auto blocks = ParsePayloadBlocks(payload, len, ok);
  const PayloadBlock* dateTime = nullptr;
  for (const auto& b : blocks)
    if (b.type == eECIESx25519BlkDateTime && b.size >= 4) {
      dateTime = &b;
      break;
    }
  const uint64_t now = i2p::util::NowSeconds();
  if (!dateTime) {
    // A New Session must say when it was made; a reply, protected by its one-time tag, may not.
    if (!ephemeralKey) return true;
    LogPrint(eLogWarning, "Garlic: New session without DateTime block");
    return false;
  }
  const uint64_t ts = BufBE32(payload + dateTime->offset);
  // The allowed span is added and not subtracted, so the unsigned values cannot wrap below zero.
  // The 32-bit time is widened to 64 bits first.
  if (ts + ECIESX25519_NS_MAX_PAST < now || ts > now + ECIESX25519_NS_MAX_FUTURE) {
    LogPrint(eLogWarning, "Garlic: New session DateTime ", ts, " is out of range, now ", now);
    return false;
  }
  if (ephemeralKey) {
    auto owner = GetOwner();
    // Comes after the time check, so stale messages take no place among the remembered keys. The
    // check also stores the key, and must therefore run once for each message.
    if (owner && owner->CheckAndRememberNewSessionKey(ephemeralKey, now)) {
      LogPrint(eLogWarning, "Garlic: New session with a used ephemeral key, replay dropped");
      return false;
    }
  }
  return true;
}

// Steps of the handshakes; each logs failLine and returns false when it fails.

bool ECIESX25519AEADRatchetSession::MixAgreement(bool agreed, const uint8_t* sharedSecret, const char* failLine) {
  if (!agreed) {
    LogPrint(eLogWarning, failLine);
    return false;
  }
  // Reached only after a successful agreement, so a rejected public key does not get into the
  // chaining key.
  MixKey(sharedSecret);
  return true;
}

// Encrypts one section at offset, appends its 16-byte MAC, mixes the ciphertext into the hash and
// moves offset on. The caller has checked the room, as there is no check here. On failure neither
// hash nor offset has moved.
bool ECIESX25519AEADRatchetSession::WriteSection(const uint8_t* in, size_t inLen, uint8_t* out, size_t& offset,
                                                 const char* failLine) {
  static const uint8_t empty[1] = {};
  // An empty section still needs a pointer that is not null. Its output is the MAC alone, 16
  // bytes.
  if (!inLen && !in) in = empty;
  if (!in || !Encrypt(in, out + offset, inLen)) {
    LogPrint(eLogWarning, failLine);
    return false;
  }
  MixHash(out + offset, inLen + 16);
  offset += inLen + 16;
  return true;
}

// Counterpart of WriteSection: it checks the length, decrypts outLen bytes to out, and only then
// mixes the ciphertext into the hash. The offset passed in must not exceed len, or the unsigned
// difference would wrap.
bool ECIESX25519AEADRatchetSession::ReadSection(const uint8_t* buf, size_t len, size_t& offset, uint8_t* out,
                                                size_t outLen, const char* shortLine, const char* failLine) {
  if (len - offset < outLen + 16) {
    LogPrint(eLogWarning, shortLine, len - offset);
    return false;
  }
  if (!Decrypt(buf + offset, out, outLen)) {
    LogPrint(eLogWarning, failLine);
    return false;
  }
  // The hash covers the ciphertext with its MAC, as on the writing side, and not the plain text.
  MixHash(buf + offset, outLen + 16);
  offset += outLen + 16;
  return true;
}

// The tag sets of an established session from the keys split off the final chaining key.
void ECIESX25519AEADRatchetSession::CreateSessionTagSets(const uint8_t* sendKey, const uint8_t* receiveKey) {
  // Needs the chaining key as it is after the last handshake step. Both tag sets use it as root
  // and differ only in the key given. The callers pass the two halves in opposite order, so that
  // one side's send set is the other's receive set.
  auto owner = GetOwner();
  auto receiveTagset = std::make_shared<ReceiveRatchetTagSet>(shared_from_this());
  receiveTagset->InitFromAgreement(m_CK, receiveKey);
  receiveTagset->StartTags();
  const int numTags = owner ? owner->GetNumRatchetInboundTags() : 0;
  // Receive tags are registered ahead of time, because an incoming message is recognised only by
  // its tag. A configured count above 0 wins over the built-in minimum.
  ExtendReceiveTags(receiveTagset, numTags > 0 ? numTags : ECIESX25519_MIN_NUM_GENERATED_TAGS);
  m_SendTagSet = std::make_shared<RatchetTagSet>();
  m_SendTagSet->InitFromAgreement(m_CK, sendKey);
  m_SendTagSet->StartTags();
}

// ---------------------------------------------------------------------------------------
// New Session (Alice)

bool ECIESX25519AEADRatchetSession::NewOutgoingSessionMessage(const uint8_t* payload, size_t len, uint8_t* out,
                                                              size_t outLen) {
  auto owner = GetOwner();
  if (!owner) return false;
  const auto* pq = PQParameters(m_RemoteStaticKeyType);
  const size_t pqLen = pq ? pq->publicKeyLen + 16 : 0;
  // The room is checked once for all sections, including the ML-KEM key and its MAC; the section
  // writers rely on this.
  if (outLen < len + NEW_SESSION_OVERHEAD + pqLen) return false;
  if (!GenerateEphemeralKeysAndEncode(out)) {
    LogPrint(eLogError, "Garlic: Can't encode elligator");
    return false;
  }
  size_t offset = 32;
  if (pq) {
    i2p::crypto::InitNoiseStateRatchetMLKEM(*this, m_RemoteStaticKeyType, m_RemoteStaticKey);
    m_PQKeys = i2p::crypto::MlKemKeyPair::CreateForCryptoType(m_RemoteStaticKeyType);
    m_PQKeys->GenerateKeys();
  } else
    i2p::crypto::InitNoiseStateRatchet(*this, m_RemoteStaticKey);
  // The hash takes the real public key and not its Elligator form in the buffer. Bob mixes the
  // decoded m_Aepk, so both hashes agree.
  MixHash(m_EphemeralKeys->GetPublicKey(), 32);
  uint8_t sharedSecret[32];
  if (!MixAgreement(m_EphemeralKeys->Agree(m_RemoteStaticKey, sharedSecret), sharedSecret,
                    "Garlic: Incorrect Bob static key"))
    return false;
  if (pq) {
    std::vector<uint8_t> encapsKey(pq->publicKeyLen);
    m_PQKeys->GetPublicKey(encapsKey.data());
    if (!WriteSection(encapsKey.data(), pq->publicKeyLen, out, offset,
                      "Garlic: ML-KEM encap_key section AEAD encryption failed "))
      return false;
  }
  // The own static key travels encrypted, and then the agreement between both static keys is mixed
  // in. Decrypt of the owner does that agreement with the private key of the given type. Bob takes
  // the same two steps in the same order.
  if (!WriteSection(owner->GetEncryptionPublicKey(m_RemoteStaticKeyType), 32, out, offset,
                    "Garlic: Flags/static section AEAD encryption failed ") ||
      !MixAgreement(owner->Decrypt(m_RemoteStaticKey, sharedSecret, m_RemoteStaticKeyType), sharedSecret,
                    "Garlic: Incorrect Bob static key"))
    return false;
  OPENSSL_cleanse(sharedSecret, sizeof(sharedSecret));
  if (!WriteSection(payload, len, out, offset, "Garlic: Payload section AEAD encryption failed")) return false;
  m_State = eSessionStateNewSessionSent;
  // The reply tags come from the state after the payload was mixed, and they must be registered
  // before Bob can answer. The tag set is given this session, so that a reply finds its way back
  // to it.
  auto tagsetNsr = std::make_shared<ReceiveRatchetTagSet>(shared_from_this(), true);
  InitNewSessionTagset(tagsetNsr);
  tagsetNsr->Expire();
  ExtendReceiveTags(tagsetNsr, ECIESX25519_NSR_NUM_GENERATED_TAGS);
  return true;
}

// ---------------------------------------------------------------------------------------
// New Session (Bob)

bool ECIESX25519AEADRatchetSession::HandleNewIncomingSession(const uint8_t* buf, size_t len) {
  // Reads a New Session as Bob. If the owner's ratchet type has ML-KEM parameters, that form is
  // tried first, and the plain X25519 form is read from the start when it does not fit. State and
  // static key are set only after the payload has been decrypted and found fresh, so a rejected
  // message registers no session.
  auto owner = GetOwner();
  if (!owner) return false;
  if (len < 32 || !i2p::crypto::GetElligator()->Decode(buf, m_Aepk)) {
    LogPrint(eLogError, "Garlic: Can't decode elligator");
    return false;
  }
  size_t offset = 32;
  uint8_t sharedSecret[32];
  i2p::data::CryptoKeyType keyType = i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD;
  bool isPQ = false;
  const auto ratchetsType = owner->GetRatchetsCryptoType();
  // None of the failures in this block ends the reading. A message made for the plain key fails at
  // the Decrypt of the encapsulation key and goes on to the second try.
  if (const auto* pq = PQParameters(ratchetsType)) {
    const uint8_t* ownKey = owner->GetEncryptionPublicKey(ratchetsType);
    if (ownKey) {
      i2p::crypto::InitNoiseStateRatchetMLKEM(*this, ratchetsType, ownKey);
      MixHash(m_Aepk, 32);
      if (owner->Decrypt(m_Aepk, sharedSecret, ratchetsType)) {
        MixKey(sharedSecret);
        if (len - offset > pq->publicKeyLen + 16) {
          std::vector<uint8_t> encapsKey(pq->publicKeyLen);
          if (Decrypt(buf + offset, encapsKey.data(), pq->publicKeyLen)) {
            MixHash(buf + offset, pq->publicKeyLen + 16);
            m_PQKeys = i2p::crypto::MlKemKeyPair::CreateForCryptoType(ratchetsType);
            m_PQKeys->SetPublicKey(encapsKey.data());
            if (m_PQKeys->HasKey()) {
              isPQ = true;
              keyType = ratchetsType;
              offset += pq->publicKeyLen + 16;
            } else
              m_PQKeys.reset();
          }
        }
      }
    }
  }
  if (!isPQ) {
    // Read as plain X25519 from the start.
    if (!owner->SupportsEncryptionType(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD)) {
      LogPrint(eLogWarning, "Garlic: No supported encryption type");
      return false;
    }
    const uint8_t* ownKey = owner->GetEncryptionPublicKey(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
    if (!ownKey) {
      LogPrint(eLogWarning, "Garlic: No supported encryption type");
      return false;
    }
    // The first try has already mixed other values into the state, so it is initialised again
    // before the second one.
    i2p::crypto::InitNoiseStateRatchet(*this, ownKey);
    MixHash(m_Aepk, 32);
    if (!MixAgreement(owner->Decrypt(m_Aepk, sharedSecret, i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD),
                      sharedSecret, "Garlic: Incorrect Alice ephemeral key"))
      return false;
  }
  uint8_t fs[32];
  if (!ReadSection(buf, len, offset, fs, 32, "Garlic: Static key section is too short ",
                   "Garlic: Flags/static section AEAD verification failed "))
    return false;
  // A zero section stands for a sender without a static key. The static agreement is then left
  // out, and the session is not registered with the owner.
  const bool isStatic = !IsAllZero(fs, 32);
  if (isStatic && !MixAgreement(owner->Decrypt(fs, sharedSecret, keyType), sharedSecret,
                                "Garlic: Incorrect Alice static key"))
    return false;
  OPENSSL_cleanse(sharedSecret, sizeof(sharedSecret));
  if (len - offset < 16) {
    LogPrint(eLogWarning, "Garlic: Payload section is too short ", len - offset);
    return false;
  }
  const size_t payloadLen = len - offset - 16;
  // One byte more than needed, so that data() is not null for an empty payload.
  std::vector<uint8_t> payload(payloadLen + 1);
  if (!Decrypt(buf + offset, payload.data(), payloadLen)) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD verification failed");
    return false;
  }
  if (!CheckNewSessionFreshness(payload.data(), payloadLen, m_Aepk)) return false;
  m_State = eSessionStateNewSessionReceived;
  if (isStatic) {
    m_RemoteStaticKeyType = keyType;
    std::memcpy(m_RemoteStaticKey, fs, 32);
    // Alice mixed her payload section while writing it. Bob does the same before he replies, as
    // the reply tags and sections build on this state.
    MixHash(buf + offset, payloadLen + 16);
    // Done before the payload is handled, so that an answer sent from there finds the session
    // under its static key.
    owner->AddRatchetSession(m_RemoteStaticKey, shared_from_this());
  }
  HandlePayload(payload.data(), payloadLen, nullptr, 0);
  return true;
}

// ---------------------------------------------------------------------------------------
// New Session Reply (Bob)

bool ECIESX25519AEADRatchetSession::NewSessionReplyMessage(const uint8_t* payload, size_t len, uint8_t* out,
                                                           size_t outLen) {
  // Builds Bob's first reply: tag, encoded ephemeral key, optional ML-KEM ciphertext, an empty key
  // section and the payload. It derives the session's tag sets on the way and saves what
  // NextNewSessionReplyMessage needs to repeat the handshake part.
  auto owner = GetOwner();
  if (!owner) return false;
  const size_t pqLen = m_PQKeys ? m_PQKeys->GetCiphertextLen() + 16 : 0;
  if (outLen < len + NEW_SESSION_REPLY_OVERHEAD + pqLen) return false;
  auto nsrSendTagSet = std::make_shared<RatchetTagSet>();
  InitNewSessionTagset(nsrSendTagSet);
  const uint64_t tag = nsrSendTagSet->NextTag(&owner->GetHKDF());
  WriteLE64(out, tag);
  if (!GenerateEphemeralKeysAndEncode(out + 8)) {
    LogPrint(eLogError, "Garlic: Can't encode elligator");
    return false;
  }
  // From here on the Noise state moves; the first reply is built once.
  m_NSRSendTagSet = nsrSendTagSet;
  std::memcpy(m_NSREncodedKey, out + 8, 32);
  // Saved before the tag is mixed in, because a later reply starts from this hash with a tag of
  // its own.
  std::memcpy(m_NSRH, m_H, 32);
  MixHash(out, 8);
  MixHash(m_EphemeralKeys->GetPublicKey(), 32);
  uint8_t sharedSecret[32];
  if (!MixAgreement(m_EphemeralKeys->Agree(m_Aepk, sharedSecret), sharedSecret,
                    "Garlic: Incorrect Alice ephemeral key"))
    return false;
  // 8 bytes of tag and 32 of encoded key come before the first section.
  size_t offset = 40;
  if (m_PQKeys) {
    m_NSRStoredCK = std::make_unique<uint8_t[]>(64);
    // The copy is taken after the first agreement and before the ciphertext section, the point
    // from which a repeated reply has to continue.
    std::memcpy(m_NSRStoredCK.get(), m_CK, 64);
    m_NSRCiphertext.assign(m_PQKeys->GetCiphertextLen(), 0);
    std::memset(m_NSRSharedSecret, 0, 32);
    m_PQKeys->Encaps(m_NSRCiphertext.data(), m_NSRSharedSecret);
    if (!WriteSection(m_NSRCiphertext.data(), m_NSRCiphertext.size(), out, offset,
                      "Garlic: NSR ML-KEM ciphertext section AEAD encryption failed"))
      return false;
    MixKey(m_NSRSharedSecret);
  }
  if (!MixAgreement(m_EphemeralKeys->Agree(m_RemoteStaticKey, sharedSecret), sharedSecret,
                    "Garlic: Incorrect Alice static key"))
    return false;
  OPENSSL_cleanse(sharedSecret, sizeof(sharedSecret));
  if (!WriteSection(nullptr, 0, out, offset, "Garlic: Reply key section AEAD encryption failed")) return false;
  uint8_t keydata[64];
  i2p::crypto::HKDF(m_CK, nullptr, 0, "", keydata, 64);  // k_ab, k_ba
  // Bob sends with the second half, k_ba, and receives with the first, k_ab. Alice passes them the
  // other way round.
  CreateSessionTagSets(keydata + 32, keydata);
  // The payload of a reply has a key of its own, derived from k_ba, so that the tag set keys are
  // left to Existing Session messages.
  i2p::crypto::HKDF(keydata + 32, nullptr, 0, "AttachPayloadKDF", m_NSRKey, 32);
  OPENSSL_cleanse(keydata, sizeof(keydata));
  uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(payload, len, m_H, 32, m_NSRKey, nonce, out + offset, len + 16, true)) {
    LogPrint(eLogWarning, "Garlic: NSR payload section AEAD encryption failed");
    return false;
  }
  m_State = eSessionStateNewSessionReplySent;
  // Starts the time allowed for the handshake; IsExpiredAt drops the session if Alice does not
  // write in the new tag sets before it ends.
  m_SessionCreatedTimestamp = i2p::util::NowSeconds();
  return true;
}

// Builds a further reply while Alice has not yet used the new tag sets. It takes a new tag but
// keeps the first reply's ephemeral key, ciphertext and secrets, so whichever reply Alice reads
// first leads her to the same session keys. The tag sets are not created again.
bool ECIESX25519AEADRatchetSession::NextNewSessionReplyMessage(const uint8_t* payload, size_t len, uint8_t* out,
                                                               size_t outLen) {
  auto owner = GetOwner();
  if (!owner || !m_NSRSendTagSet || !m_EphemeralKeys) return false;
  const size_t pqLen = m_PQKeys ? m_PQKeys->GetCiphertextLen() + 16 : 0;
  if (outLen < len + NEW_SESSION_REPLY_OVERHEAD + pqLen) return false;
  if (m_PQKeys && !m_NSRStoredCK) {
    LogPrint(eLogWarning, "Garlic: No stored CK");
    return false;
  }
  const uint64_t tag = m_NSRSendTagSet->NextTag(&owner->GetHKDF());
  // A tag of 0 means that the reply tag set has none left.
  if (!tag) return false;
  WriteLE64(out, tag);
  std::memcpy(out + 8, m_NSREncodedKey, 32);
  // Goes back to the hash before the first reply and mixes in the new tag, so the hash and the
  // MACs that depend on it differ from reply to reply.
  std::memcpy(m_H, m_NSRH, 32);
  MixHash(out, 8);
  MixHash(m_EphemeralKeys->GetPublicKey(), 32);
  size_t offset = 40;
  if (m_PQKeys) {
    // Back to the state after ee of the first reply; the same ciphertext and secret then lead
    // the reader to the first reply's keys.
    std::memcpy(m_CK, m_NSRStoredCK.get(), 64);
    m_N = 0;
    if (!WriteSection(m_NSRCiphertext.data(), m_NSRCiphertext.size(), out, offset,
                      "Garlic: Next NSR ML-KEM ciphertext section AEAD encryption failed"))
      return false;
    MixKey(m_NSRSharedSecret);
    uint8_t sharedSecret[32];
    if (!MixAgreement(m_EphemeralKeys->Agree(m_RemoteStaticKey, sharedSecret), sharedSecret,
                      "Garlic: Incorrect Alice static key"))
      return false;
    OPENSSL_cleanse(sharedSecret, sizeof(sharedSecret));
  }
  // The key section of the previous reply moved the counter on, while the reader starts it at 0
  // after the last MixKey.
  m_N = 0;
  if (!WriteSection(nullptr, 0, out, offset, "Garlic: Reply key section AEAD encryption failed")) return false;
  uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(payload, len, m_H, 32, m_NSRKey, nonce, out + offset, len + 16, true)) {
    LogPrint(eLogWarning, "Garlic: Next NSR payload section AEAD encryption failed");
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// New Session Reply (Alice)

bool ECIESX25519AEADRatchetSession::HandleNewOutgoingSessionReply(uint8_t* buf, size_t len) {
  LogPrint(eLogDebug, "Garlic: Reply received");
  // Reads a reply as Alice, taking Bob's steps in his order. The first valid reply creates the tag
  // sets and establishes the session; later ones only deliver their payload.
  auto owner = GetOwner();
  if (!owner || !m_EphemeralKeys) return false;
  std::vector<uint8_t> payload;
  {
    // The inner scope ends before the payload is handled, so the Noise state is already back when
    // blocks are processed and an answer may be sent.
    NoiseStateGuard guard(*this);
    if (len < 8) {
      LogPrint(eLogWarning, "Garlic: Reply message is too short ", len);
      return false;
    }
    uint8_t bepk[32];
    // The tag and the encoded key fill the first 40 bytes, and the sections begin after them.
    if (len < 40 || !i2p::crypto::GetElligator()->Decode(buf + 8, bepk)) {
      LogPrint(eLogError, "Garlic: Can't decode elligator");
      return false;
    }
    MixHash(buf, 8);
    MixHash(bepk, 32);
    uint8_t sharedSecret[32];
    if (!MixAgreement(m_EphemeralKeys->Agree(bepk, sharedSecret), sharedSecret, "Garlic: Incorrect Bob ephemeral key"))
      return false;
    size_t offset = 40;
    if (m_PQKeys) {
      const size_t ctLen = m_PQKeys->GetCiphertextLen();
      if (len - offset < ctLen + 16) {
        LogPrint(eLogWarning, "Garlic: ML-KEM cipher test section is too short ", len - offset, ". Expected ",
                 ctLen + 16);
        return false;
      }
      std::vector<uint8_t> ct(ctLen);
      if (!ReadSection(buf, len, offset, ct.data(), ctLen, "Garlic: ML-KEM cipher test section is too short ",
                       "Garlic: Reply ML-KEM ciphertext section AEAD decryption failed"))
        return false;
      uint8_t pqShared[32] = {};
      m_PQKeys->Decaps(ct.data(), pqShared);
      MixKey(pqShared);
      OPENSSL_cleanse(pqShared, sizeof(pqShared));
    }
    // Agreement of Alice's static key with Bob's ephemeral one. Bob reaches the same secret from
    // his ephemeral key and m_RemoteStaticKey.
    if (!MixAgreement(owner->Decrypt(bepk, sharedSecret, m_RemoteStaticKeyType), sharedSecret,
                      "Garlic: Incorrect Bob ephemeral key"))
      return false;
    OPENSSL_cleanse(sharedSecret, sizeof(sharedSecret));
    uint8_t empty[1];
    // The section is empty, so only its MAC is checked. It fails when any earlier step gave
    // another key or hash than on Bob's side.
    if (!ReadSection(buf, len, offset, empty, 0, "Garlic: Zero length section is too short ",
                     "Garlic: Reply key section AEAD decryption failed"))
      return false;
    uint8_t keydata[64];
    i2p::crypto::HKDF(m_CK, nullptr, 0, "", keydata, 64);  // k_ab, k_ba
    uint8_t payloadKey[32];
    i2p::crypto::HKDF(keydata + 32, nullptr, 0, "AttachPayloadKDF", payloadKey, 32);
    if (len - offset < 16) {
      LogPrint(eLogWarning, "Garlic: Payload section is too short ", len - offset);
      return false;
    }
    const size_t payloadLen = len - offset - 16;
    // The extra byte keeps data() from being null for an empty payload; the size is cut back after
    // decryption.
    payload.resize(payloadLen + 1);
    uint8_t nonce[12] = {};
    if (!i2p::crypto::AEADChaCha20Poly1305(buf + offset, payloadLen, m_H, 32, payloadKey, nonce, payload.data(),
                                           payloadLen, false)) {
      LogPrint(eLogWarning, "Garlic: Payload section AEAD decryption failed");
      return false;
    }
    payload.resize(payloadLen);
    OPENSSL_cleanse(payloadKey, sizeof(payloadKey));
    if (!CheckNewSessionFreshness(payload.data(), payloadLen, nullptr)) return false;
    // Still inside the guard's scope, because CreateSessionTagSets needs the advanced chaining key
    // that is put back at its end.
    if (m_State == eSessionStateNewSessionSent) {
      CreateSessionTagSets(keydata, keydata + 32);
      m_State = eSessionStateEstablished;
      m_SessionCreatedTimestamp = i2p::util::NowSeconds();
      m_AwaitsFirstExistingSession = true;
      owner->AddRatchetSession(m_RemoteStaticKey, shared_from_this());
    }
    OPENSSL_cleanse(keydata, sizeof(keydata));
  }
  HandlePayload(payload.data(), payload.size(), nullptr, 0);
  // The New Session carried the LeaseSet; the reply proves it arrived.
  if (GetLeaseSetUpdateState() != eLeaseSetDoNotSend) {
    SetLeaseSetUpdateState(eLeaseSetUpToDate);
    SetLeaseSetUpdateMsgID(0);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// Existing Session

bool ECIESX25519AEADRatchetSession::NewExistingSessionMessage(const uint8_t* payload, size_t len, uint8_t* out,
                                                              size_t outLen) {
  auto owner = GetOwner();
  // There is no send tag set before the handshake has derived one, so a call made too early fails
  // here.
  if (!owner || !m_SendTagSet || outLen < len + EXISTING_SESSION_OVERHEAD) return false;
  // Read before the tag is taken, since taking it moves the index on. The nonce must carry the
  // index of this message's own tag and key.
  const int index = m_SendTagSet->GetNextIndex();
  uint8_t key[32], nonce[12];
  const uint64_t tag = m_SendTagSet->NextTagAndKey(key);
  if (!tag) {
    LogPrint(eLogError, "Garlic: Can't create new ECIES-X25519-AEAD-Ratchet tag for send tagset");
    // Removal may drop the owner's reference to this session, so this one keeps it alive until the
    // return.
    auto self = shared_from_this();
    owner->RemoveRatchetSession(m_RemoteStaticKey);
    return false;
  }
  WriteLE64(out, tag);
  IndexNonce(index, nonce);
  // The tag at the start of the message is the associated data, so a changed tag makes decryption
  // fail.
  const bool ok = owner->EncryptRatchetPayload(payload, len, out, 8, key, nonce, out + 8, outLen - 8);
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD encryption failed");
    return false;
  }
  m_AwaitsFirstExistingSession = false;
  // From this index on a new send key is offered. The current tag set stays in use until the
  // remote's answer arrives, and the flag check keeps each later message from starting another
  // step.
  if (index >= ECIESX25519_TAGSET_MAX_NUM_TAGS && !m_SendForwardKey) StartNextSendKey();
  return true;
}

// Decrypts a message in place with the key of the tag's index, then handles the payload and moves
// the tag window. False means that the message was not accepted; state and window change only
// after a successful decryption.
bool ECIESX25519AEADRatchetSession::HandleExistingSessionMessage(uint8_t* buf, size_t len,
                                                                 std::shared_ptr<ReceiveRatchetTagSet> receiveTagset,
                                                                 int index) {
  if (len < 8) {
    LogPrint(eLogWarning, "Garlic: Existing session message is too short ", len);
    return false;
  }
  uint8_t key[32];
  if (!receiveTagset->KeyForIndexWithTagStep(index, key)) return false;
  auto owner = GetOwner();
  if (!owner) return true;
  uint8_t nonce[12];
  IndexNonce(index, nonce);
  // 8 bytes of tag and 16 of MAC surround the payload, so the shortest message has 24 bytes.
  const size_t payloadLen = len >= 24 ? len - 24 : 0;
  const bool ok = len >= 24 && owner->DecryptRatchetPayload(buf + 8, payloadLen, buf, 8, key, nonce, buf + 8,
                                                            payloadLen);
  OPENSSL_cleanse(key, sizeof(key));
  if (!ok) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD decryption failed");
    return false;
  }
  if (m_State == eSessionStateNewSessionReplySent) {
    // Alice's first message in the new tag sets ends the handshake.
    m_State = eSessionStateEstablished;
    m_NSRSendTagSet = nullptr;
    m_EphemeralKeys = nullptr;
    m_PQKeys.reset();
    if (m_NSRStoredCK) OPENSSL_cleanse(m_NSRStoredCK.get(), 64);
    m_NSRStoredCK.reset();
    m_NSRCiphertext.clear();
  }
  // The remote answers over a session left for a new one: it kept its side after all.
  if (m_IsRetired) owner->ReinstateRatchetSession(shared_from_this());
  HandlePayload(buf + 8, payloadLen, receiveTagset, index);
  UpdateReceiveWindow(receiveTagset, index);
  return true;
}

// Keeps enough tags registered ahead of the index just received and lets old ones go. Messages
// overtake each other, so tags a whole window back stay usable.
void ECIESX25519AEADRatchetSession::UpdateReceiveWindow(const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagset,
                                                        int index) {
  auto owner = GetOwner();
  if (!owner) return;
  const int numTags = owner->GetNumRatchetInboundTags();
  const int ahead = receiveTagset->GetNextIndex() - index;
  if (numTags > 0) {
    // With a configured count of 24, new tags are made once fewer than 12 lie ahead, and then 24
    // at a time. Indexes more than 24 behind are given up.
    if (ahead < numTags / 2) ExtendReceiveTags(receiveTagset, numTags);
    receiveTagset->RaiseTrimIndex(index - numTags);
  } else {
    // In the first tag set the window grows with use: at index 10 it is the minimum plus 20, so
    // with 15 tags still ahead, minimum + 5 are added. Later tag sets use the full window from the
    // start.
    const int window = (receiveTagset->GetTagSetID() == 0 && 2 * index < ECIESX25519_MAX_NUM_SKIPPED_KEYS_WINDOW)
                           ? ECIESX25519_MIN_NUM_GENERATED_TAGS + 2 * index
                           : ECIESX25519_MAX_NUM_GENERATED_TAGS_WINDOW;
    if (window - ahead > 0) ExtendReceiveTags(receiveTagset, window - ahead);
    receiveTagset->RaiseTrimIndex(index - ECIESX25519_MAX_NUM_GENERATED_TAGS_WINDOW);
  }
}

// Picks the reader by session state. A session that has received a New Session but not yet
// answered accepts nothing here, and false tells the caller that the message was not used.
bool ECIESX25519AEADRatchetSession::HandleNextMessage(uint8_t* buf, size_t len,
                                                      std::shared_ptr<ReceiveRatchetTagSet> receiveTagset, int index) {
  m_LastActivityTimestamp = i2p::util::NowSeconds();
  switch (m_State) {
    case eSessionStateNewSessionReplySent:
    case eSessionStateEstablished:
      if (!receiveTagset) return false;
      // The id is 2 * keyID plus 1 for a new key of ours, as in HandleNextKeyBlock: key 1 with a
      // new key gives tag set 3. A message in that set shows that our answer arrived, so it need
      // not be repeated.
      if (m_SendReverseKey && m_NextReceiveRatchet &&
          receiveTagset->GetTagSetID() == 2 * m_NextReceiveRatchet->keyID + (m_NextReceiveRatchet->newKey ? 1 : 0))
        m_SendReverseKey = false;  // the remote uses the new tag set
      if (receiveTagset->IsNewSessionSet()) {
        LogPrint(eLogDebug, "Garlic: Check for out of order NSR with index ", index);
        // Bob may send many replies before he hears from Alice, so more reply tags are registered
        // when five or fewer are left ahead.
        if (receiveTagset->GetNextIndex() - index <= 5)
          ExtendReceiveTags(receiveTagset, ECIESX25519_NSR_NUM_GENERATED_TAGS);
        return HandleNewOutgoingSessionReply(buf, len);
      }
      return HandleExistingSessionMessage(buf, len, receiveTagset, index);
    case eSessionStateNew:
      return HandleNewIncomingSession(buf, len);
    case eSessionStateNewSessionSent:
      return HandleNewOutgoingSessionReply(buf, len);
    default:
      return false;
  }
}

// ---------------------------------------------------------------------------------------
// Wrapping

std::shared_ptr<I2NPMessage> ECIESX25519AEADRatchetSession::WrapSingleMessage(std::shared_ptr<I2NPMessage> msg) {
  auto owner = GetOwner();
  if (!owner) return nullptr;
  // The buffer belongs to the owner and is shared by its sessions, so the payload has to be
  // encrypted before another one is built.
  uint8_t* payload = owner->GetPayloadBuffer();
  const size_t len = BuildPayload(msg, m_State != eSessionStateEstablished, payload);
  if (!len) return nullptr;
  // The overhead is worked out here for the allocation and the length field, and the builders
  // check the room by the same sums. A change to a message's layout has to be made in both places.
  size_t overhead = 0, pqLen = 0;
  switch (m_State) {
    case eSessionStateNew: {
      const auto* pq = PQParameters(m_RemoteStaticKeyType);
      pqLen = pq ? pq->publicKeyLen + 16 : 0;
      overhead = NEW_SESSION_OVERHEAD + pqLen;
      break;
    }
    case eSessionStateNewSessionReceived:
    case eSessionStateNewSessionReplySent:
      pqLen = m_PQKeys ? m_PQKeys->GetCiphertextLen() + 16 : 0;
      overhead = NEW_SESSION_REPLY_OVERHEAD + pqLen;
      break;
    case eSessionStateEstablished:
      overhead = EXISTING_SESSION_OVERHEAD;
      break;
    default:
      return nullptr;
  }
  auto m = NewI2NPMessage(len + overhead + 4);
  const size_t room = m->GetRoom();
  if (len + overhead + 4 > room) {
    LogPrint(eLogError, "Garlic: Payload length ", len, " is too long");
    return nullptr;
  }
  // The first four bytes of the payload hold the length of the garlic data after them.
  uint8_t* buf = m->GetPayload() + 4;
  bool ok = false;
  switch (m_State) {
    case eSessionStateNew:
      ok = NewOutgoingSessionMessage(payload, len, buf, room - 4);
      break;
    case eSessionStateNewSessionReceived:
      ok = NewSessionReplyMessage(payload, len, buf, room - 4);
      break;
    case eSessionStateNewSessionReplySent:
      ok = NextNewSessionReplyMessage(payload, len, buf, room - 4);
      break;
    default:
      ok = NewExistingSessionMessage(payload, len, buf, room - 4);
  }
  if (!ok) return nullptr;
  PutBE32(m->GetPayload(), uint32_t(len + overhead));
  m->len += len + overhead + 4;
  FillGarlicHeader(*m, owner->GetRng()());
  return m;
}

// Encrypts payloadLen bytes that the caller has already placed in the owner's payload buffer.
// Returns null for an empty payload, too little room or a failed encryption.
std::shared_ptr<I2NPMessage> ECIESX25519AEADRatchetSession::WrapPayload(size_t payloadLen) {
  auto owner = GetOwner();
  if (!owner || !payloadLen) return nullptr;
  auto m = NewI2NPMessage(payloadLen + EXISTING_SESSION_OVERHEAD + 4);
  if (payloadLen + EXISTING_SESSION_OVERHEAD + 4 > m->GetRoom()) return nullptr;
  if (!NewExistingSessionMessage(owner->GetPayloadBuffer(), payloadLen, m->GetPayload() + 4, m->GetRoom() - 4))
    return nullptr;
  PutBE32(m->GetPayload(), uint32_t(payloadLen + EXISTING_SESSION_OVERHEAD));
  m->len += payloadLen + EXISTING_SESSION_OVERHEAD + 4;
  FillGarlicHeader(*m, owner->GetRng()());
  m_LastSentTimestamp = i2p::util::NowMilliseconds();
  return m;
}

// Packs messages for an established session into as few garlic messages as the optimal size
// allows. The first message goes alone through WrapSingleMessage, which adds the lease set,
// acknowledgements and ratchet keys; the others carry only cloves and padding. Null entries in the
// input are skipped.
std::vector<std::shared_ptr<I2NPMessage>> ECIESX25519AEADRatchetSession::WrapMultipleMessages(
    const std::vector<std::shared_ptr<I2NPMessage>>& msgs) {
  if (m_State != eSessionStateEstablished) return GarlicRoutingSession::WrapMultipleMessages(msgs);
  std::vector<std::shared_ptr<I2NPMessage>> ret;
  auto owner = GetOwner();
  if (!owner) return ret;
  auto it = msgs.begin();
  while (it != msgs.end() && !*it) ++it;
  if (it == msgs.end()) return ret;
  ret.push_back(WrapSingleMessage(*it));
  ++it;
  uint8_t* payload = owner->GetPayloadBuffer();
  size_t len = 0;
  auto flush = [&]() {
    const size_t p = PaddingSize(len);
    if (p) {
      payload[len] = eECIESx25519BlkPadding;
      PutBE16(payload + len + 1, uint16_t(p));
      std::memset(payload + len + 3, 0, p);
      len += p + 3;
    }
    ret.push_back(WrapPayload(len));
    len = 0;
  };
  for (; it != msgs.end(); ++it) {
    if (!*it) continue;
    // The clove block takes the payload plus 13 bytes, and the message's length counts a 16-byte
    // header, so the difference is 3: a 116-byte message gives a 113-byte block.
    const size_t cloveLen = (*it)->GetLength() - 3;
    if (len && len + cloveLen > ECIESX25519_OPTIMAL_PAYLOAD_SIZE) flush();
    // Room for the padding block after the clove.
    if (cloveLen + 3 + 16 > ECIESX25519_MAX_PAYLOAD_LENGTH) {
      LogPrint(eLogError, "Garlic: Payload length ", cloveLen, " is too long");
      continue;
    }
    // The 19 bytes held back are the 3-byte header and at most 16 bytes of padding that flush may
    // add.
    len += CreateGarlicCloveBlock(**it, nullptr, payload + len, ECIESX25519_MAX_PAYLOAD_LENGTH - 19 - len);
  }
  if (len) flush();
  return ret;
}

// Returns the size of the padding without its 3-byte header, or 0 for none. Up to 1908 bytes the
// padded payload does not pass 1912: at 1900 the limit is 9, so a draw of 12 becomes 12 % 9 = 3,
// the result is 4, and the total is 1900 + 3 + 4 = 1907.
size_t ECIESX25519AEADRatchetSession::PaddingSize(size_t len) {
  if (len >= 1909 && len <= ECIESX25519_OPTIMAL_PAYLOAD_SIZE) return 0;
  auto owner = GetOwner();
  size_t p = (owner ? owner->GetRng()() : 0) % 16;
  if (len <= 1908 && p >= 1909 - len) p = p % (1909 - len);
  return p + 1;
}

// Writes a DatabaseStore clove with the lease set and returns its size, or 0 if the type or the
// room does not fit. A 400-byte lease set makes a clove of 400 + 37 + 10 = 447 bytes and a block
// of 450, the size that BuildPayload reckons with.
size_t ECIESX25519AEADRatchetSession::CreateLeaseSetClove(std::shared_ptr<const i2p::data::LocalLeaseSet> ls,
                                                          uint64_t ts, uint8_t* buf, size_t len) {
  if (!ls || ls->GetStoreType() != i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2) {
    LogPrint(eLogError, "Garlic: Incorrect LeaseSet type to send");
    return 0;
  }
  const size_t cloveSize = ls->GetBufferLen() + DATABASE_STORE_HEADER_SIZE + 10;
  if (cloveSize > 0xFFFF || cloveSize + 3 > len) return 0;
  buf[0] = eECIESx25519BlkGarlicClove;
  PutBE16(buf + 1, uint16_t(cloveSize));
  size_t offset = 3;
  buf[offset++] = 0;  // local delivery
  buf[offset++] = eI2NPDatabaseStore;
  RAND_bytes(buf + offset, 4);
  offset += 4;
  PutBE32(buf + offset, uint32_t((ts + GARLIC_MESSAGE_EXPIRATION_TIMEOUT) / 1000));
  offset += 4;
  std::memcpy(buf + offset, ls->GetStoreHash().data(), 32);
  offset += 32;
  buf[offset++] = ls->GetStoreType();
  std::memset(buf + offset, 0, 4);  // reply token
  offset += 4;
  std::memcpy(buf + offset, ls->GetBuffer(), ls->GetBufferLen());
  return offset + ls->GetBufferLen();
}

// Works in two passes: it adds up the sizes of the blocks, then writes the same blocks to buf. A
// block added to one pass must be added to the other with the same condition and size. Returns 0
// when there is nothing to send or the payload is too long. The argument first marks a handshake
// message, which carries the time and no acknowledgement request.
size_t ECIESX25519AEADRatchetSession::BuildPayload(std::shared_ptr<I2NPMessage> msg, bool first, uint8_t* buf) {
  const uint64_t ts = i2p::util::NowMilliseconds();
  auto owner = GetOwner();
  size_t payloadLen = 0;
  if (first) payloadLen += 7;
  if (msg) payloadLen += msg->GetPayloadLength() + 13 + (m_Destination ? 32 : 0);
  // The id that the remote will acknowledge: tag set 1 and index 5 give 65541. It looks ahead to
  // the next index, so the message built here must be the next one encrypted with this tag set.
  const uint32_t msgIdOfThis =
      m_SendTagSet ? (uint32_t(m_SendTagSet->GetTagSetID()) << 16) + uint32_t(m_SendTagSet->GetNextIndex()) : 0;
  // The lease set was sent but not confirmed in time. It is marked for sending again, and the
  // shared path is dropped, as it may be the reason for the loss.
  if (GetLeaseSetUpdateState() == eLeaseSetSubmitted &&
      ts > GetLeaseSetSubmissionTime() + LEASESET_CONFIRMATION_TIMEOUT) {
    SetLeaseSetUpdateState(eLeaseSetUpdated);
    SetSharedRoutingPath(nullptr);
  }
  std::shared_ptr<const i2p::data::LocalLeaseSet> leaseSet;
  bool ackRequest = false;
  if (GetLeaseSetUpdateState() == eLeaseSetUpdated) {
    leaseSet = owner ? owner->GetLeaseSet() : nullptr;
    if (leaseSet) {
      payloadLen += leaseSet->GetBufferLen() + DATABASE_STORE_HEADER_SIZE + 13;
      // In the handshake no acknowledgement is asked for, as the reply itself shows that the lease
      // set arrived.
      if (!first) {
        payloadLen += 4;
        ackRequest = true;
        m_AckRequestMsgID = msgIdOfThis;
        SetLeaseSetUpdateState(eLeaseSetSubmitted);
        SetLeaseSetUpdateMsgID(msgIdOfThis);
        SetLeaseSetSubmissionTime(ts);
      }
    }
  } else if (!first) {
    const bool outstanding = m_AckRequestMsgID != 0;
    // An open request is repeated after the resend interval, and otherwise a new one is made after
    // the session's own interval. The new id replaces the old, so only the latest message can
    // confirm it.
    if ((outstanding && ts > m_LastAckRequestSendTime + ECIESX25519_ACK_REQUEST_RESEND_INTERVAL) ||
        (!outstanding && ts > m_LastAckRequestSendTime + uint64_t(m_AckRequestInterval))) {
      m_AckRequestMsgID = msgIdOfThis;
      // Id 0 stands for no open request, so the message with tag set 0 and index 0 does not ask
      // for one here.
      if (m_AckRequestMsgID) {
        m_AckRequestNumAttempts++;
        payloadLen += 4;
        ackRequest = true;
      }
    }
  }
  if (!m_AckRequests.empty()) payloadLen += 3 + 4 * m_AckRequests.size();
  // 3 bytes of block header, 1 of flags and 2 of key id make 6; a key adds 32 and makes 38.
  if (m_SendReverseKey && m_NextReceiveRatchet) payloadLen += m_NextReceiveRatchet->newKey ? 38 : 6;
  if (m_SendForwardKey && m_NextSendRatchet) payloadLen += m_NextSendRatchet->newKey ? 38 : 6;
  size_t paddingSize = 0;
  // With no blocks at all, padding is made only after a long silence, and the message then
  // consists of padding alone. Otherwise the length stays 0 and nothing is sent.
  if (payloadLen || ts > m_LastSentTimestamp + ECIESX25519_SEND_INACTIVITY_TIMEOUT) {
    paddingSize = PaddingSize(payloadLen);
    if (paddingSize) payloadLen += paddingSize + 3;
  }
  if (!payloadLen) return 0;
  if (payloadLen > ECIESX25519_MAX_PAYLOAD_LENGTH) {
    LogPrint(eLogError, "Garlic: Payload length ", payloadLen, " is too long");
    return 0;
  }
  m_LastSentTimestamp = ts;
  size_t offset = 0;
  if (first) {
    buf[0] = eECIESx25519BlkDateTime;
    PutBE16(buf + 1, 4);
    PutBE32(buf + 3, uint32_t(ts / 1000));
    offset = 7;
  }
  if (leaseSet) offset += CreateLeaseSetClove(leaseSet, ts, buf + offset, payloadLen - offset);
  if (ackRequest) {
    buf[offset] = eECIESx25519BlkAckRequest;
    PutBE16(buf + offset + 1, 1);
    buf[offset + 3] = 0;
    offset += 4;
    m_LastAckRequestSendTime = ts;
  }
  if (msg) offset += CreateGarlicCloveBlock(*msg, m_Destination.get(), buf + offset, payloadLen - offset);
  if (!m_AckRequests.empty()) {
    buf[offset] = eECIESx25519BlkAck;
    PutBE16(buf + offset + 1, uint16_t(4 * m_AckRequests.size()));
    offset += 3;
    for (const auto& [tagsetID, index] : m_AckRequests) {
      PutBE16(buf + offset, tagsetID);
      PutBE16(buf + offset + 2, uint16_t(index));
      offset += 4;
    }
    // Each acknowledgement is sent once; if this message is lost, the remote has to ask again.
    m_AckRequests.clear();
  }
  if (m_SendReverseKey && m_NextReceiveRatchet) {
    const auto& r = *m_NextReceiveRatchet;
    buf[offset] = eECIESx25519BlkNextKey;
    PutBE16(buf + offset + 1, r.newKey ? 35 : 3);
    buf[offset + 3] = eECIESx25519NextKeyReverseKeyFlag | (r.newKey ? eECIESx25519NextKeyKeyPresentFlag : 0);
    // When our old key is used again, its id is one below the id of the sender's new key: for the
    // sender's key 2 the answer names our key 1.
    PutBE16(buf + offset + 4, uint16_t(r.newKey ? r.keyID : r.keyID - 1));
    offset += 6;
    if (r.newKey && r.key) {
      std::memcpy(buf + offset, r.key->GetPublicKey(), 32);
      offset += 32;
    }
  }
  if (m_SendForwardKey && m_NextSendRatchet) {
    const auto& s = *m_NextSendRatchet;
    buf[offset] = eECIESx25519BlkNextKey;
    PutBE16(buf + offset + 1, s.newKey ? 35 : 3);
    uint8_t flag = s.newKey ? eECIESx25519NextKeyKeyPresentFlag : eECIESx25519NextKeyRequestReverseKeyFlag;
    // Key id 0 is the first step, where the remote has no ratchet key yet, so it is asked for one
    // although our own key is sent too.
    if (!s.keyID) flag |= eECIESx25519NextKeyRequestReverseKeyFlag;
    buf[offset + 3] = flag;
    PutBE16(buf + offset + 4, uint16_t(s.keyID));
    offset += 6;
    if (s.newKey && s.key) {
      std::memcpy(buf + offset, s.key->GetPublicKey(), 32);
      offset += 32;
    }
  }
  if (paddingSize) {
    buf[offset] = eECIESx25519BlkPadding;
    PutBE16(buf + offset + 1, uint16_t(paddingSize));
    std::memset(buf + offset + 3, 0, paddingSize);
    offset += paddingSize + 3;
  }
  return offset;
}

// ---------------------------------------------------------------------------------------
// Reading a payload and the DH ratchet

void ECIESX25519AEADRatchetSession::QueueAckRequest(uint16_t tagsetID, int index) {
  for (const auto& r : m_AckRequests)
    if (r.first == tagsetID && r.second == index) return;  // asked again: acknowledged once
  // The queue has a fixed limit, and the oldest entry gives way, so a remote cannot make it grow
  // without end.
  if (m_AckRequests.size() >= ECIESX25519_MAX_NUM_ACK_REQUESTS) m_AckRequests.pop_front();
  m_AckRequests.emplace_back(tagsetID, index);
}

// Walks the blocks of a decrypted payload and acts on each, then lets the owner answer if
// something is waiting. receiveTagset is null for handshake and router messages, where next key
// blocks are refused and acknowledgement requests ignored. Blocks before a malformed one have
// already taken effect.
void ECIESX25519AEADRatchetSession::HandlePayload(const uint8_t* buf, size_t len,
                                                  const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagset,
                                                  int index) {
  auto self = shared_from_this();  // a Termination block may drop the owner's reference
  size_t offset = 0;
  while (offset + 3 <= len) {
    const uint8_t blk = buf[offset];
    const size_t size = BufBE16(buf + offset + 1);
    offset += 3;
    LogPrint(eLogDebug, "Garlic: Block type ", int(blk), " of size ", size);
    if (size > len - offset) {
      LogPrint(eLogError, "Garlic: Unexpected block length ", size);
      break;
    }
    switch (blk) {
      case eECIESx25519BlkDateTime:
        LogPrint(eLogDebug, "Garlic: Datetime");
        break;
      case eECIESx25519BlkTermination:
        LogPrint(eLogDebug, "Garlic: Termination");
        if (GetOwner()) GetOwner()->RemoveRatchetSession(m_RemoteStaticKey);
        if (receiveTagset) receiveTagset->Expire();
        break;
      case eECIESx25519BlkOptions:
        LogPrint(eLogDebug, "Garlic: Options");
        break;
      case eECIESx25519BlkNextKey:
        LogPrint(eLogDebug, "Garlic: Next key");
        if (receiveTagset)
          HandleNextKeyBlock(buf + offset, size, receiveTagset);
        else
          LogPrint(eLogError, "Garlic: Unexpected next key block");
        break;
      case eECIESx25519BlkAck: {
        LogPrint(eLogDebug, "Garlic: Ack");
        // An acknowledgement is 4 bytes, tag set id and index, put together in the same way as
        // msgIdOfThis in BuildPayload. Bytes beyond a multiple of 4 are ignored.
        const size_t n = size / 4;
        for (size_t i = 0; i < n; i++) {
          const uint8_t* p = buf + offset + 4 * i;
          MessageConfirmed((uint32_t(BufBE16(p)) << 16) + BufBE16(p + 2));
        }
        break;
      }
      case eECIESx25519BlkAckRequest:
        LogPrint(eLogDebug, "Garlic: Ack request");
        if (receiveTagset) QueueAckRequest(uint16_t(receiveTagset->GetTagSetID()), index);
        break;
      case eECIESx25519BlkGarlicClove:
        if (GetOwner()) GetOwner()->HandleRatchetClove(buf + offset, size, this);
        break;
      case eECIESx25519BlkPadding:
        LogPrint(eLogDebug, "Garlic: Padding");
        break;
      default:
        LogPrint(eLogWarning, "Garlic: Unknown block type ", int(blk));
    }
    offset += size;
  }
  auto owner = GetOwner();
  // Checked after the loop, so that one answer covers all blocks. It is due when Bob still owes
  // the reply, when a reverse key has to go out or when acknowledgements are queued.
  if (owner && (m_State == eSessionStateNewSessionReceived || m_SendReverseKey || !m_AckRequests.empty()))
    owner->SendRatchetsSessionResponse(self);
}

// Prepares the next step of the send ratchet, which BuildPayload then repeats until the answer
// comes. New and reused keys take turns: after key 1 as a new key, key 1 is used again with a new
// key of the remote, and then key 2 is made.
void ECIESX25519AEADRatchetSession::StartNextSendKey() {
  if (!m_NextSendRatchet)
    m_NextSendRatchet = std::make_unique<DHKeyStep>();
  else {
    if (m_NextSendRatchet->newKey && m_NextSendRatchet->keyID) {
      m_NextSendRatchet->newKey = false;  // reuse the own key with the remote's next one
      m_SendForwardKey = true;
      LogPrint(eLogDebug, "Garlic: New send ratchet old key ", m_NextSendRatchet->keyID, " created");
      return;
    }
    m_NextSendRatchet->keyID++;
    m_NextSendRatchet->newKey = true;
  }
  m_NextSendRatchet->key = i2p::transport::transports.GetNextX25519KeysPair();
  m_SendForwardKey = true;
  LogPrint(eLogDebug, "Garlic: New send ratchet new key ", m_NextSendRatchet->keyID, " created");
}

// Takes one step of the DH ratchet. A block with the reverse flag answers our own offer and
// replaces the send tag set; any other block is the remote's offer, creates a new receive tag set
// and makes us answer. Blocks that do not fit the current step are dropped.
void ECIESX25519AEADRatchetSession::HandleNextKeyBlock(const uint8_t* buf, size_t len,
                                                       const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagset) {
  if (len < 3) {
    LogPrint(eLogWarning, "Garlic: Next key block is too short ", len);
    return;
  }
  const uint8_t flag = buf[0];
  const int keyID = BufBE16(buf + 1);
  const bool keyPresent = flag & eECIESx25519NextKeyKeyPresentFlag;
  if (keyPresent && len < 35) {
    LogPrint(eLogWarning, "Garlic: Next key block with key is too short ", len);
    return;
  }
  uint8_t sharedSecret[32];
  if (flag & eECIESx25519NextKeyReverseKeyFlag) {
    if (!m_SendForwardKey || !m_NextSendRatchet || !m_SendTagSet) return;
    auto& s = *m_NextSendRatchet;
    // Accepted are our reused key with the remote's new key of the same id, the first step with
    // both ids 0, and our new key with the remote's key of one id less. Anything else is an answer
    // to another step.
    const bool accepted = (!s.newKey && keyID == s.keyID) || (s.newKey && !s.keyID && !keyID) ||
                          (s.newKey && keyID == s.keyID - 1);
    if (!accepted) {
      LogPrint(eLogDebug, "Garlic: Unexpected next key ", keyID);
      return;
    }
    if (keyPresent) std::memcpy(s.remote, buf + 3, 32);
    if (!s.key || !s.key->Agree(s.remote, sharedSecret)) {
      LogPrint(eLogDebug, "Garlic: Unexpected next key ", keyID);
      return;
    }
    auto newTagset = std::make_shared<RatchetTagSet>();
    // The sum gives the number the receiver works out as 2 * keyID plus 1 for a new reverse key.
    // Our key 2 with the remote's key 1 gives 1 + 2 + 1 = 4, and there 2 * 2 + 0 = 4.
    InitRatchetTagSet(*newTagset, 1 + s.keyID + keyID, m_SendTagSet->GetNextRootKey(), sharedSecret);
    m_SendTagSet = newTagset;
    m_SendForwardKey = false;
    LogPrint(eLogDebug, "Garlic: Next send tagset ", newTagset->GetTagSetID(), " created");
  } else {
    const bool requestNew = flag & eECIESx25519NextKeyRequestReverseKeyFlag;
    if (!m_NextReceiveRatchet)
      m_NextReceiveRatchet = std::make_unique<DHKeyStep>();
    else {
      // The sender repeats its NextKey in every message until our answer arrives, and messages
      // overtake each other: a step is taken once, and one older than the last taken (a
      // late repeat of it) must not move the ratchet back, or the next step derives its tag
      // set from a key the sender does not have.
      const auto& r = *m_NextReceiveRatchet;
      // Steps are numbered like the tag sets they create. Key 1 without a request is step 2 and
      // with a request step 3, so after step 3 a late repeat of step 2 is dropped.
      const int step = 2 * keyID + (requestNew ? 1 : 0), current = 2 * r.keyID + (r.newKey ? 1 : 0);
      if (step <= current) {
        LogPrint(eLogDebug, "Garlic: Duplicate ", requestNew ? "new" : "old", " key ", keyID, " received");
        return;
      }
    }
    auto& r = *m_NextReceiveRatchet;
    if (requestNew) {
      r.key = i2p::transport::transports.GetNextX25519KeysPair();
      r.newKey = true;
    } else {
      if (!r.key) {
        LogPrint(eLogError, "Garlic: Forward next key received, but key is not set");
        return;
      }
      r.newKey = false;
    }
    r.keyID = keyID;
    const int tagsetID = 2 * keyID + (r.newKey ? 1 : 0);
    // Without a key in the block, the remote's last key stays in use and is combined with our new
    // one.
    if (keyPresent) std::memcpy(r.remote, buf + 3, 32);
    if (!r.key->Agree(r.remote, sharedSecret)) {
      LogPrint(eLogDebug, "Garlic: Unexpected next key ", keyID);
      return;
    }
    auto newTagset = std::make_shared<ReceiveRatchetTagSet>(shared_from_this());
    InitRatchetTagSet(*newTagset, tagsetID, receiveTagset->GetNextRootKey(), sharedSecret);
    auto owner = GetOwner();
    const int numTags = owner ? owner->GetNumRatchetInboundTags() : 0;
    // The tags are registered before our answer goes out, because the remote may use the new set
    // as soon as it has the answer.
    ExtendReceiveTags(newTagset, numTags > 0 ? numTags : ECIESX25519_MAX_NUM_GENERATED_TAGS_WINDOW);
    receiveTagset->Expire();
    LogPrint(eLogDebug, "Garlic: Next receive tagset ", tagsetID, " created");
    m_SendReverseKey = true;
  }
  OPENSSL_cleanse(sharedSecret, sizeof(sharedSecret));
}

// Registers up to count further tags of the set with the owner, which finds the session by them.
// It stops at the first failure, since the set then gives no more tags. Without an owner or with a
// count of 0 or less nothing happens.
void ECIESX25519AEADRatchetSession::ExtendReceiveTags(const std::shared_ptr<ReceiveRatchetTagSet>& receiveTagset,
                                                      int count) {
  auto owner = GetOwner();
  if (!owner || count <= 0) return;
  for (int i = 0; i < count; i++)
    if (!owner->RegisterNextRatchetTag(receiveTagset)) {
      LogPrint(eLogError, "Garlic: Can't create new ECIES-X25519-AEAD-Ratchet tag for receive tagset");
      break;
    }
}

// ---------------------------------------------------------------------------------------
// Lifetime

bool ECIESX25519AEADRatchetSession::CleanupUnconfirmedTags() {
  // Gives up an acknowledgement request after the allowed number of attempts and returns true once
  // for it. Clearing the id lets BuildPayload start a new request.
  if (m_AckRequestMsgID && m_AckRequestNumAttempts >= ECIESX25519_ACK_REQUEST_MAX_NUM_ATTEMPTS) {
    m_AckRequestMsgID = 0;
    m_AckRequestNumAttempts = 0;
    return true;
  }
  return false;
}

// Passes the id to the base class first and then compares it with the open request. Both may match
// the same id, because BuildPayload uses one id for the lease set and the request.
bool ECIESX25519AEADRatchetSession::MessageConfirmed(uint32_t msgID) {
  bool ret = GarlicRoutingSession::MessageConfirmed(msgID);
  if (m_AckRequestMsgID && msgID == m_AckRequestMsgID) {
    m_AckRequestMsgID = 0;
    m_AckRequestNumAttempts = 0;
    ret = true;
  }
  return ret;
}

// ts is in seconds, like the activity and creation times, while m_LastSentTimestamp is in
// milliseconds. The last test therefore multiplies ts by 1000: 100 s is compared as 100000 ms.
bool ECIESX25519AEADRatchetSession::IsExpiredAt(uint64_t ts) {
  ExpireLeaseSetConfirmation(ts);
  // A session whose remote destination is unknown has its own limit and goes by received traffic
  // alone.
  if (!m_Destination && ts > m_LastActivityTimestamp + ECIESX25519_INCOMING_RECEIVE_TIMEOUT) return true;
  if (m_State != eSessionStateEstablished && m_SessionCreatedTimestamp &&
      ts > m_SessionCreatedTimestamp + ECIESX25519_SESSION_ESTABLISH_TIMEOUT)
    return true;
  // Both directions must have been quiet: a session that still sends is kept even if nothing comes
  // in.
  return ts > m_LastActivityTimestamp + ECIESX25519_RECEIVE_EXPIRATION_TIMEOUT &&
         ts * 1000 > m_LastSentTimestamp + ECIESX25519_SEND_EXPIRATION_TIMEOUT;
}

// ---------------------------------------------------------------------------------------
// The router's N session and the one-time messages

RouterIncomingRatchetSession::RouterIncomingRatchetSession(GarlicDestination* owner,
                                                           const i2p::crypto::NoiseSymmetricState& initState)
    : ECIESX25519AEADRatchetSession(owner), m_InitState(initState), m_CurrentNoiseState(initState) {}

// Decrypts a message sent to the router's static key. Each stands on its own: 32 bytes of
// ephemeral key, the payload and a 16-byte MAC, so 48 bytes are the least. The session keeps
// nothing from one message to the next.
bool RouterIncomingRatchetSession::HandleNextMessage(uint8_t* buf, size_t len) {
  auto owner = GetOwner();
  if (!owner) return false;
  if (len < 32) {
    LogPrint(eLogWarning, "Garlic: Message for router is too short ", len);
    return false;
  }
  // Mixing changes the state, so each message starts again from the copy prepared for the router's
  // key.
  m_CurrentNoiseState = m_InitState;
  m_CurrentNoiseState.MixHash(buf, 32);
  uint8_t sharedSecret[32];
  if (!owner->Decrypt(buf, sharedSecret, i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD)) {
    LogPrint(eLogWarning, "Garlic: Incorrect N ephemeral public key");
    return false;
  }
  m_CurrentNoiseState.MixKey(sharedSecret);
  OPENSSL_cleanse(sharedSecret, sizeof(sharedSecret));
  if (len < 48) {
    LogPrint(eLogWarning, "Garlic: Payload for router is too short ", len - 32);
    return false;
  }
  const size_t payloadLen = len - 48;
  uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(buf + 32, payloadLen, m_CurrentNoiseState.m_H, 32,
                                         m_CurrentNoiseState.GetK(), nonce, buf + 32, payloadLen, false)) {
    LogPrint(eLogWarning, "Garlic: Payload for router AEAD verification failed");
    return false;
  }
  HandlePayload(buf + 32, payloadLen, nullptr, 0);
  return true;
}

namespace {
// The length field and header of a one-time garlic message of bodyLen bytes; the wrapped
// message's drop handler moves to it.
std::shared_ptr<I2NPMessage> FinishOneTimeMessage(const std::shared_ptr<I2NPMessage>& m, size_t bodyLen,
                                                  const std::shared_ptr<I2NPMessage>& wrapped) {
  PutBE32(m->GetPayload(), uint32_t(bodyLen));
  m->len += bodyLen + 4;
  m->FillHeader(eI2NPGarlic);
  // The wrapped message is no longer sent itself. The handler is moved and not copied, so that a
  // loss is reported by the outer message alone.
  if (wrapped && wrapped->onDrop) {
    m->onDrop = std::move(wrapped->onDrop);
    wrapped->onDrop = nullptr;
  }
  return m;
}
}  // namespace

// Wraps a message, or only padding if msg is null, with a key and tag that serve for one message,
// such as those registered by SendLeaseSetRequest. The result is the tag, the encrypted payload
// and the MAC.
std::shared_ptr<I2NPMessage> WrapECIESX25519Message(std::shared_ptr<I2NPMessage> msg, const uint8_t* key,
                                                    uint64_t tag) {
  auto m = NewI2NPMessage((msg ? msg->GetLength() : 16) + 112);
  const size_t room = m->GetRoom();
  if (room < 4 + 8 + 16) return nullptr;
  uint8_t* out = m->GetPayload() + 4;
  WriteLE64(out, tag);
  // 28 bytes of the room are set aside: 4 for the length, 8 for the tag and 16 for the MAC.
  const size_t payloadLen = CreateStandalonePayload(msg, false, 956, out + 8, room - 28);
  if (!payloadLen) return nullptr;
  uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(out + 8, payloadLen, out, 8, key, nonce, out + 8, payloadLen + 16, true)) {
    LogPrint(eLogWarning, "Garlic: Payload section AEAD encryption failed");
    return nullptr;
  }
  return FinishOneTimeMessage(m, payloadLen + 24, msg);
}

// Wraps a message for a router by its static key alone, the counterpart of
// RouterIncomingRatchetSession::HandleNextMessage. The sender stays unnamed, and no session is
// left behind.
std::shared_ptr<I2NPMessage> WrapECIESX25519MessageForRouter(std::shared_ptr<I2NPMessage> msg,
                                                             const uint8_t* routerPublicKey) {
  i2p::crypto::NoiseSymmetricState noiseState;
  i2p::crypto::InitNoiseNState(noiseState, routerPublicKey);
  auto m = NewI2NPMessage((msg ? msg->GetLength() : 16) + 112);
  const size_t room = m->GetRoom();
  if (room < 4 + 32 + 16) return nullptr;
  uint8_t* out = m->GetPayload() + 4;
  auto ephemeralKeys = i2p::transport::transports.GetNextX25519KeysPair();
  // The key is sent in its plain form, so a pair from the pool serves without the search for an
  // Elligator representative.
  std::memcpy(out, ephemeralKeys->GetPublicKey(), 32);
  noiseState.MixHash(out, 32);
  uint8_t sharedSecret[32];
  if (!ephemeralKeys->Agree(routerPublicKey, sharedSecret)) {
    LogPrint(eLogWarning, "Garlic: Incorrect Bob static key");
    return nullptr;
  }
  noiseState.MixKey(sharedSecret);
  OPENSSL_cleanse(sharedSecret, sizeof(sharedSecret));
  // The payload carries the time here, and 52 bytes are set aside: 4 for the length, 32 for the
  // ephemeral key and 16 for the MAC.
  const size_t payloadLen = CreateStandalonePayload(msg, true, 900, out + 32, room - 52);
  if (!payloadLen) return nullptr;
  uint8_t nonce[12] = {};
  if (!i2p::crypto::AEADChaCha20Poly1305(out + 32, payloadLen, noiseState.m_H, 32, noiseState.GetK(), nonce,
                                         out + 32, payloadLen + 16, true)) {
    LogPrint(eLogWarning, "Garlic: Payload for router AEAD encryption failed");
    return nullptr;
  }
  return FinishOneTimeMessage(m, payloadLen + 48, msg);
}

}  // namespace garlic
}  // namespace i2p
