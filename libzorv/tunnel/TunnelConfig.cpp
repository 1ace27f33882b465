/*
 * Builds and owns the chain of hops of a tunnel, and does the cryptography of each hop's request
 * and reply record. The constructors link one hop per peer and then adjust the ends, which fixes
 * the direction: a chain is inbound when its first hop has the gateway flag. WriteRequestRecord
 * then seals a hop's request and derives its keys from the same handshake state, so masking,
 * opening replies and the garlic key depend on it having run. The slot in m_RecordIndex must be
 * set before that, as it gives the record's place and enters the nonces.
 */
#include "tunnel/TunnelConfig.h"

#include <openssl/rand.h>

#include <cstring>

#include "crypto/CryptoKey.h"
#include "router/RouterContext.h"  // upward: phony records and zero-hop tunnels name this router
#include "transport/Transports.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace tunnel {

namespace {

// Hop ids avoid 0 because TunnelConfig answers 0 for a chain without hops; a random 0 becomes 1.
uint32_t RandomTunnelID(bool allowZero) {
  uint32_t id = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&id), sizeof(id));
  if (!id && !allowZero) id = 1;
  return id;
}

// The nonce is all zero but for byte 4, which holds the slot: slot 3 gives 00 00 00 00 03 and
// seven more zeros. One reply key covers several records, and the slot keeps their nonces apart.
void RecordNonce(int index, uint8_t* nonce) {
  std::memset(nonce, 0, 12);
  nonce[4] = uint8_t(index);
}

const i2p::data::IdentHash& ZeroHash() {
  static const i2p::data::IdentHash zero;
  return zero;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Hops

TunnelHopConfig::TunnelHopConfig(std::shared_ptr<const i2p::data::IdentityEx> ident)
    : m_Ident(std::move(ident)), m_TunnelID(RandomTunnelID(false)) {}

// Besides the pointers, this copies the next hop's id and hash into this hop, which is what its
// request record will tell it to forward to. A new hop starts as both gateway and endpoint; each
// link takes one flag from either side, so a middle hop ends with neither.
void TunnelHopConfig::LinkNext(TunnelHopConfig* hop) {
  m_Next = hop;
  if (!hop) return;
  hop->m_Prev = this;
  hop->m_IsGateway = false;
  m_IsEndpoint = false;
  if (hop->m_Ident) m_NextIdent = hop->m_Ident->GetIdentHash();
  m_NextTunnelID = hop->m_TunnelID;
}

void TunnelHopConfig::LinkPrev(TunnelHopConfig* hop) {
  m_Prev = hop;
  if (!hop) return;
  hop->m_Next = this;
  hop->m_IsEndpoint = false;
  m_IsGateway = false;
}

// Ends an inbound chain. The fresh random id is the one on which this router will receive, and
// GetTunnelID reads it back from the last hop.
void TunnelHopConfig::SetNextRouter(const i2p::data::IdentHash& ident) {
  m_NextIdent = ident;
  m_IsEndpoint = false;
  m_NextTunnelID = RandomTunnelID(false);
}

// The next-hop fields of an outbound endpoint carry the reply path instead: the inbound tunnel's
// id and its gateway's hash.
void TunnelHopConfig::SetReplyTarget(uint32_t replyTunnelID, const i2p::data::IdentHash& replyIdent) {
  m_NextIdent = replyIdent;
  m_NextTunnelID = replyTunnelID;
  m_IsEndpoint = true;
}

ShortECIESTunnelHopConfig::ShortECIESTunnelHopConfig(std::shared_ptr<const i2p::data::IdentityEx> ident)
    : TunnelHopConfig(std::move(ident)) {
  std::memset(m_H, 0, sizeof(m_H));
  std::memset(m_CK, 0, sizeof(m_CK));
}

// Meaningful once OpenReplyRecord has decrypted the record in place. The code is the last of the
// 202 clear bytes: for slot 2 it is read at 2 * 218 + 201 = 637.
uint8_t ShortECIESTunnelHopConfig::GetReplyCode(const uint8_t* records) const {
  return records[m_RecordIndex * SHORT_TUNNEL_BUILD_RECORD_SIZE + SHORT_REPLY_RECORD_CODE_OFFSET];
}

void ShortECIESTunnelHopConfig::FillRequestClearText(uint8_t* clearText, uint32_t replyMsgID,
                                                     uint32_t requestTime) const {
  std::memset(clearText, 0, SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE);
  i2p::util::PutBE32(clearText + SHORT_REQUEST_RECORD_RECEIVE_TUNNEL_OFFSET, m_TunnelID);
  i2p::util::PutBE32(clearText + SHORT_REQUEST_RECORD_NEXT_TUNNEL_OFFSET, m_NextTunnelID);
  std::memcpy(clearText + SHORT_REQUEST_RECORD_NEXT_IDENT_OFFSET, m_NextIdent.data(), 32);
  // A single inbound hop sends 0x80, a single outbound hop 0x40 and a middle hop 0.
  uint8_t flag = 0;
  if (m_IsGateway) flag |= TUNNEL_BUILD_RECORD_GATEWAY_FLAG;
  if (m_IsEndpoint) flag |= TUNNEL_BUILD_RECORD_ENDPOINT_FLAG;
  clearText[SHORT_REQUEST_RECORD_FLAG_OFFSET] = flag;
  // more flags 0: the layer encryption type is 0
  i2p::util::PutBE32(clearText + SHORT_REQUEST_RECORD_REQUEST_TIME_OFFSET, requestTime);
  i2p::util::PutBE32(clearText + SHORT_REQUEST_RECORD_REQUEST_EXPIRATION_OFFSET, SHORT_REQUEST_RECORD_EXPIRATION);
  i2p::util::PutBE32(clearText + SHORT_REQUEST_RECORD_SEND_MSG_ID_OFFSET, replyMsgID);
  // build options: an empty mapping (its two size bytes are 0), then zero padding
}

// The order follows the Noise N pattern and both sides must keep it: mix in the ephemeral key, mix
// in the shared secret, encrypt, then mix in the ciphertext. The final m_H is what OpenReplyRecord
// later passes as associated data, and the final m_CK is where the key schedule starts. The output
// is 32 + 154 + 16 = 202 bytes, which with the 16-byte ident prefix fills the 218-byte record.
void ShortECIESTunnelHopConfig::SealRequest(const uint8_t* clearText, uint8_t* out) {
  if (!m_Ident) return;
  i2p::crypto::InitNoiseNState(*this, m_Ident->GetEncryptionPublicKey());
  auto ephemeral = i2p::transport::transports.GetNextX25519KeysPair();
  std::memcpy(out, ephemeral->GetPublicKey(), 32);
  MixHash(out, 32);
  uint8_t sharedSecret[32];
  ephemeral->Agree(m_Ident->GetEncryptionPublicKey(), sharedSecret);
  MixKey(sharedSecret);
  uint8_t* ciphertext = out + 32;
  if (Encrypt(clearText, ciphertext, SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE))
    MixHash(ciphertext, SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE + 16);
  else
    LogPrint(eLogWarning, "Tunnel: Plaintext AEAD encryption failed");
}

void ShortECIESTunnelHopConfig::WriteRequestRecord(uint8_t* records, uint32_t replyMsgID) {
  uint8_t* record = records + m_RecordIndex * SHORT_TUNNEL_BUILD_RECORD_SIZE;
  uint8_t clearText[SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE];
  FillRequestClearText(clearText, replyMsgID, i2p::util::NowMinutes());
  SealRequest(clearText, record + SHORT_REQUEST_RECORD_ENCRYPTED_OFFSET);
  // key schedule on the chaining key: each step's first half is the next ck, its second the key
  auto step = [this](const char* info, uint8_t* key) {
    i2p::crypto::HKDF(m_CK, nullptr, 0, info, m_CK, 64);
    if (key) std::memcpy(key, m_CK + 32, 32);
  };
  // The steps must run in this order, since each one overwrites m_CK and feeds the next. Another
  // step or a swap would change all keys after it.
  step("SMTunnelReplyKey", m_ReplyKey);
  step("SMTunnelLayerKey", m_LayerKey);
  // An endpoint takes its IV key from a further step and then one more for the garlic key; other
  // hops use the ck left by the layer step as their IV key.
  if (m_IsEndpoint) {
    step("TunnelLayerIVKey", m_IVKey);
    step("RGarlicKeyAndTag", nullptr);  // k is the garlic key, the start of ck its tag
  } else
    std::memcpy(m_IVKey, m_CK, 32);
  if (m_Ident)
    std::memcpy(record, m_Ident->GetIdentHash().data(), SHORT_REQUEST_RECORD_IDENT_PREFIX_SIZE);
}

// Decrypts 202 bytes plus a 16-byte tag over themselves. It succeeds when the masks of the later
// hops are off and the record is still in the slot it was written to, because the slot is in the
// nonce.
bool ShortECIESTunnelHopConfig::OpenReplyRecord(uint8_t* records) const {
  uint8_t* record = records + m_RecordIndex * SHORT_TUNNEL_BUILD_RECORD_SIZE;
  uint8_t nonce[12];
  RecordNonce(m_RecordIndex, nonce);
  if (!i2p::crypto::AEADChaCha20Poly1305(record, SHORT_REPLY_RECORD_CLEAR_TEXT_SIZE, m_H, 32, m_ReplyKey, nonce,
                                         record, SHORT_REPLY_RECORD_CLEAR_TEXT_SIZE, false)) {
    LogPrint(eLogWarning, "Tunnel: Response AEAD decryption failed");
    return false;
  }
  return true;
}

// Covers the whole 218 bytes, tag included, and has no check of its own. ChaCha20 XORs a key
// stream, so the same call both lays a mask and removes it.
void ShortECIESTunnelHopConfig::MaskRecord(uint8_t* records, int index) const {
  uint8_t* record = records + index * SHORT_TUNNEL_BUILD_RECORD_SIZE;
  uint8_t nonce[12];
  RecordNonce(index, nonce);
  i2p::crypto::ChaCha20(record, SHORT_TUNNEL_BUILD_RECORD_SIZE, m_ReplyKey, nonce, record);
}

// Valid for an endpoint after WriteRequestRecord, whose last step leaves the key in the second
// half of m_CK. The pointer leads into this hop and lives no longer than it.
std::pair<const uint8_t*, uint64_t> ShortECIESTunnelHopConfig::GetReplyGarlicKey() const {
  uint64_t tag;
  std::memcpy(&tag, m_CK, 8);
  return {m_CK + 32, tag};
}

ShortPhonyTunnelHopConfig::ShortPhonyTunnelHopConfig() : TunnelHopConfig(nullptr) {}

void ShortPhonyTunnelHopConfig::WriteRequestRecord(uint8_t* records, uint32_t) {
  uint8_t* record = records + m_RecordIndex * SHORT_TUNNEL_BUILD_RECORD_SIZE;
  std::memcpy(record, i2p::context.GetIdentHash().data(), SHORT_REQUEST_RECORD_IDENT_PREFIX_SIZE);
  auto ephemeral = i2p::transport::transports.GetNextX25519KeysPair();
  std::memcpy(record + SHORT_REQUEST_RECORD_ENCRYPTED_OFFSET, ephemeral->GetPublicKey(), 32);
  // The prefix and the public key fill 16 + 32 = 48 bytes; random bytes take the place of the 170
  // bytes of ciphertext and tag.
  RAND_bytes(record + 48, int(SHORT_TUNNEL_BUILD_RECORD_SIZE - 48));
}

// ---------------------------------------------------------------------------------------
// Chains

TunnelConfig::TunnelConfig(const Peers& peers, uint8_t farEndTransports) : m_FarEndTransports(farEndTransports) {
  CreatePeers(peers);
  if (!m_LastHop) {
    LogPrint(eLogError, "Tunnel: Can't create inbound tunnel config with no peers");
    return;
  }
  m_LastHop->SetNextRouter(i2p::context.GetIdentHash());
}

TunnelConfig::TunnelConfig(const Peers& peers, uint32_t replyTunnelID, const i2p::data::IdentHash& replyIdent,
                           uint8_t farEndTransports)
    : m_FarEndTransports(farEndTransports) {
  CreatePeers(peers);
  if (!m_FirstHop || !m_LastHop) {
    LogPrint(eLogError, "Tunnel: Can't create outbound tunnel config with no peers");
    return;
  }
  // CreatePeers leaves the first hop's gateway flag set. Clearing it is what makes IsInbound
  // answer false for this chain.
  m_FirstHop->m_IsGateway = false;
  m_LastHop->SetReplyTarget(replyTunnelID, replyIdent);
}

TunnelConfig::~TunnelConfig() {
  for (TunnelHopConfig* hop = m_FirstHop; hop;) {
    // The chain owns its hops through plain pointers, so the next one is read before its holder is
    // deleted.
    TunnelHopConfig* next = hop->m_Next;
    delete hop;
    hop = next;
  }
}

// With no peers both ends stay null, which the constructors test before they touch a hop.
void TunnelConfig::CreatePeers(const Peers& peers) {
  TunnelHopConfig* prev = nullptr;
  for (const auto& ident : peers) {
    auto* hop = new ShortECIESTunnelHopConfig(ident);
    if (prev)
      prev->LinkNext(hop);
    else
      m_FirstHop = hop;
    prev = hop;
  }
  m_LastHop = prev;
}

uint32_t TunnelConfig::GetTunnelID() const {
  if (!m_FirstHop) return 0;
  // Needs the last real hop at the end of the chain: while a phony hop is appended, the inbound
  // case would answer that hop's m_NextTunnelID, which is 0.
  return IsInbound() ? m_LastHop->m_NextTunnelID : m_FirstHop->m_TunnelID;
}

const i2p::data::IdentHash& TunnelConfig::GetNextIdentHash() const {
  return m_FirstHop && m_FirstHop->m_Ident ? m_FirstHop->m_Ident->GetIdentHash() : ZeroHash();
}

const i2p::data::IdentHash& TunnelConfig::GetLastIdentHash() const {
  return m_LastHop && m_LastHop->m_Ident ? m_LastHop->m_Ident->GetIdentHash() : ZeroHash();
}

int TunnelConfig::GetNumHops() const {
  int n = 0;
  for (const TunnelHopConfig* hop = m_FirstHop; hop; hop = hop->m_Next) n++;
  return n;
}

void TunnelConfig::AppendPhonyHop() {
  if (!m_LastHop || !m_LastHop->m_Ident) return;
  auto* phony = new ShortPhonyTunnelHopConfig();
  // Linked by hand because LinkNext would overwrite the last hop's m_NextTunnelID, the id this
  // router receives on, with the phony's id.
  phony->m_Prev = m_LastHop;
  m_LastHop->m_Next = phony;
  m_LastHop = phony;
}

// A last hop with an ident is left alone, so a call without a phony hop at the end does nothing.
void TunnelConfig::RemovePhonyHop() {
  if (!m_LastHop || m_LastHop->m_Ident) return;
  TunnelHopConfig* phony = m_LastHop;
  if (phony->m_Prev)
    phony->m_Prev->m_Next = nullptr;
  else
    m_FirstHop = nullptr;
  m_LastHop = phony->m_Prev;
  delete phony;
}

// No hops are created, so the base class's chain stays empty and the overrides answer with this
// router's hash and one id. That id may be 0, unlike a hop's.
ZeroHopsTunnelConfig::ZeroHopsTunnelConfig() : TunnelConfig(uint8_t(255)), m_TunnelID(RandomTunnelID(true)) {}

const i2p::data::IdentHash& ZeroHopsTunnelConfig::GetNextIdentHash() const { return i2p::context.GetIdentHash(); }
const i2p::data::IdentHash& ZeroHopsTunnelConfig::GetLastIdentHash() const { return i2p::context.GetIdentHash(); }

}  // namespace tunnel
}  // namespace i2p
