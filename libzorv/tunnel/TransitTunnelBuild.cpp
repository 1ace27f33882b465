// Answering other routers' build requests: the record meant for this router is opened, the
// request accepted or declined, the answer written into that record, every record encrypted
// for the next hop, and the message passed on (or, at an outbound endpoint, sent back to the
// builder as the reply).

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "crypto/Crypto.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"  // upward: an endpoint's reply is wrapped for the builder
#include "i2np/I2NPProtocol.h"
#include "netdb/Profiling.h"  // upward: a next hop marked duplicated is refused
#include "router/RouterContext.h"  // upward: the router's keys open the requests, its limits decide them
#include "transport/Transports.h"
#include "tunnel/TransitTunnels.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelConfig.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Mapping.h"

namespace i2p {
namespace tunnel {

namespace {

// Congestion (percent) from which requests are declined by chance, and above which always.
constexpr int CONGESTION_LEVEL_DRAW = 70;
constexpr int CONGESTION_LEVEL_FULL = 99;
// A draw modulo 30 gives 0 to 29, so the random threshold lies between 70 and 99 and meets
// CONGESTION_LEVEL_FULL at its top.
constexpr uint32_t CONGESTION_DRAW_RANGE = 30;

// Nonce of the record at that index: 4 zero bytes, the index (32-bit little-endian), 4 zero bytes.
void RecordNonce(int index, uint8_t* nonce) {
  // Record 3 gives a nonce whose byte 4 is 3 and whose other bytes are 0. Each record of a message
  // gets a different nonce, which matters because all of them are encrypted under one reply key.
  std::memset(nonce, 0, 12);
  nonce[4] = uint8_t(index);
  nonce[5] = uint8_t(index >> 8);
  nonce[6] = uint8_t(index >> 16);
  nonce[7] = uint8_t(index >> 24);
}

// One step of the short record's key schedule: the first half of the output is the next
// chaining key, the second the key.
void NextKey(uint8_t* ck, const char* info, uint8_t* key) {
  uint8_t out[64];
  // The old chaining key is the input and is then overwritten, so the calls must come in the same
  // order, with the same labels, as on the builder's side. A null key moves the chain on without
  // keeping the second half.
  i2p::crypto::HKDF(ck, nullptr, 0, info, out, 64);
  std::memcpy(ck, out, 32);
  if (key) std::memcpy(key, out + 32, 32);
  OPENSSL_cleanse(out, sizeof(out));
}

// A message that the transports give up makes its transit tunnel useless to the builder.
void SetDropNotification(I2NPMessage& msg, std::shared_ptr<TransitTunnel> tunnel) {
  // A declined request has no tunnel, so its message gets no callback. Otherwise the callback
  // shares ownership, which keeps the tunnel alive for as long as the message may still report a
  // drop.
  if (!tunnel) return;
  msg.onDrop = [tunnel]() {
    LogPrint(eLogDebug, "TransitTunnel: Failed to send reply for transit tunnel ", tunnel->GetTunnelID());
    tunnel->MarkUndelivered();
  };
}

int FindOwnRecord(const uint8_t* records, int num, size_t recordSize, const i2p::data::IdentHash& own) {
  // Compares only the leading part of the hash that a record carries, and the first match wins.
  // The caller must have checked that num whole records are present.
  for (int i = 0; i < num; i++)
    if (!std::memcmp(records + i * recordSize, own.data(), SHORT_REQUEST_RECORD_IDENT_PREFIX_SIZE)) return i;
  return -1;
}

}  // namespace

// Both record formats are read with the short record's offsets, so the two layouts have to agree
// on these three fields. The flags are not read here; a caller that needs IsGateway or IsEndpoint
// sets them itself.
void TransitTunnels::Request::ReadIds(const uint8_t* clearText) {
  receiveTunnelID = i2p::util::BufBE32(clearText + SHORT_REQUEST_RECORD_RECEIVE_TUNNEL_OFFSET);
  nextTunnelID = i2p::util::BufBE32(clearText + SHORT_REQUEST_RECORD_NEXT_TUNNEL_OFFSET);
  nextIdent = i2p::data::IdentHash(clearText + SHORT_REQUEST_RECORD_NEXT_IDENT_OFFSET);
}

bool TransitTunnels::Request::IsGateway() const { return flags & TUNNEL_BUILD_RECORD_GATEWAY_FLAG; }
bool TransitTunnels::Request::IsEndpoint() const { return flags & TUNNEL_BUILD_RECORD_ENDPOINT_FLAG; }

int TransitTunnels::GetCongestion() const {
  // An installed source replaces the whole calculation. Without one the higher of the two levels
  // counts, not their sum: 60 and 80 give 80.
  if (m_CongestionSource) return m_CongestionSource();
  // the router's level counts the manager's transit tunnels; ours are counted here as well
  return std::max(m_Context.GetCongestionLevel(false),
                  i2p::RouterContext::TransitLoad(GetNumTransitTunnels(), m_Manager.GetMaxNumTransitTunnels()));
}

uint32_t TransitTunnels::DrawCongestion() { return m_CongestionDraw ? m_CongestionDraw() : uint32_t(m_Rng()); }

bool TransitTunnels::CheckBandwidth(const i2p::util::Mapping& options, uint32_t& granted) const {
  uint32_t m = 0, r = 0;
  const bool hasM = options.Get("m", m), hasR = options.Get("r", r);
  // With neither option present the request passes and granted keeps the caller's value.
  if (!hasM && !hasR) return true;
  // in 64 bits: the peer's numbers must not wrap the comparison
  const uint64_t limit = m_Context.GetBandwidthLimit() * 1024;
  const uint64_t current =
      m_TransitBandwidthSource ? m_TransitBandwidthSource() : i2p::transport::transports.GetTransitBandwidth();
  // Reaching the limit exactly is still allowed. With a limit of 1000 and 824 in use, both in
  // units of 1024, a minimum of 176 passes and 177 is refused.
  if (hasM && uint64_t(m) * 1024 + current > limit) return false;
  if (hasR) {
    // Must come before the subtraction, which is unsigned and would wrap if more than the limit
    // were in use.
    if (limit <= current) return false;
    const uint64_t left = limit - current;
    // With 176 units left, a request for 300 is granted 176 and one for 100 is granted 100. Less
    // than one whole unit left gives 0, which still returns true; the reply then carries no
    // bandwidth option.
    granted = uint64_t(r) * 1024 <= left ? r : uint32_t(left / 1024);
  }
  return true;
}

uint8_t TransitTunnels::Decide(const Request& request, const i2p::util::Mapping* options, uint32_t& granted,
                               std::shared_ptr<TransitTunnel>& tunnel) {
  // The tests run before anything is created, and tunnel is set only on acceptance. granted may
  // already hold a value when a later test declines, so callers have to look at the code first.
  if (!m_Context.AcceptsTunnels()) return TUNNEL_BUILD_REPLY_DECLINED;
  const auto status = m_Context.GetStatus();
  if (status == i2p::eRouterStatusProxy || status == i2p::eRouterStatusStan) return TUNNEL_BUILD_REPLY_DECLINED;
  const int congestion = GetCongestion();
  if (congestion > CONGESTION_LEVEL_FULL) return TUNNEL_BUILD_REPLY_DECLINED;
  // The comparison is strict, so 70 itself always passes. At 85 the remainders 0 to 14 decline,
  // half of the 30; at 99 only the remainder 29 lets the request through.
  if (congestion >= CONGESTION_LEVEL_DRAW &&
      congestion > CONGESTION_LEVEL_DRAW + int(DrawCongestion() % CONGESTION_DRAW_RANGE))
    return TUNNEL_BUILD_REPLY_DECLINED;
  if (options && !CheckBandwidth(*options, granted)) return TUNNEL_BUILD_REPLY_DECLINED;
  // An endpoint forwards no tunnel data to nextIdent, which there names only the router that
  // receives the build reply, so the test is left out for it.
  if (!request.IsEndpoint() && i2p::data::IsRouterDuplicated(request.nextIdent)) return TUNNEL_BUILD_REPLY_DECLINED;
  auto t = CreateTransitTunnel(request.receiveTunnelID, request.nextIdent, request.nextTunnelID, request.layerKey,
                               request.ivKey, request.IsGateway(), request.IsEndpoint());
  if (!AddTransitTunnel(t)) return TUNNEL_BUILD_REPLY_DECLINED;
  tunnel = std::move(t);
  return TUNNEL_BUILD_REPLY_ACCEPTED;
}

void TransitTunnels::HandleShortTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg) {
  if (!msg || msg->len < msg->offset + I2NP_HEADER_SIZE) return;
  const size_t len = msg->GetPayloadLength();
  uint8_t* payload = msg->GetPayload();
  const int num = len ? payload[0] : 0;
  LogPrint(eLogDebug, "TransitTunnel: ShortTunnelBuild ", num, " records");
  if (num > int(MAX_NUM_BUILD_RECORDS)) {
    LogPrint(eLogError, "TransitTunnel: Too many records in ShortTunnelBuild message ", num);
    return;
  }
  // The payload is one count byte followed by the records, hence the test for less than or equal:
  // 4 records need at least 4 record sizes plus 1 byte. An empty payload gives a count of 0 and
  // stops here too.
  if (len <= size_t(num) * SHORT_TUNNEL_BUILD_RECORD_SIZE) {
    LogPrint(eLogError, "TransitTunnel: ShortTunnelBuild message of ", num, " records is too short ", len);
    return;
  }
  uint8_t* records = payload + 1;
  const auto& own = m_Context.GetIdentHash();
  const int ours = FindOwnRecord(records, num, SHORT_TUNNEL_BUILD_RECORD_SIZE, own);
  if (ours < 0) return;
  LogPrint(eLogDebug, "TransitTunnel: Short request record ", ours, " is ours");
  uint8_t* record = records + ours * SHORT_TUNNEL_BUILD_RECORD_SIZE;

  uint8_t clearText[SHORT_REQUEST_RECORD_CLEAR_TEXT_SIZE];
  i2p::crypto::NoiseSymmetricState noise;
  // Besides the clear text this fills noise, whose chaining key starts the key schedule below and
  // whose hash is bound into the reply.
  if (!m_Context.DecryptTunnelShortRequestRecord(record + SHORT_REQUEST_RECORD_ENCRYPTED_OFFSET, clearText, noise)) {
    LogPrint(eLogWarning, "TransitTunnel: Can't decrypt short request record ", ours);
    return;
  }
  const uint8_t layerType = clearText[SHORT_REQUEST_RECORD_LAYER_ENCRYPTION_TYPE_OFFSET];
  if (layerType) {
    LogPrint(eLogWarning, "TransitTunnel: Unknown layer encryption type ", int(layerType), " in short request record");
    return;
  }
  Request request;
  request.ReadIds(clearText);
  request.flags = clearText[SHORT_REQUEST_RECORD_FLAG_OFFSET];
  const uint32_t nextMsgID = i2p::util::BufBE32(clearText + SHORT_REQUEST_RECORD_SEND_MSG_ID_OFFSET);

  // Points into noise, so each NextKey call advances the state in place. The order is reply key,
  // layer key, then for an endpoint the IV key and later the garlic key.
  uint8_t* ck = noise.GetCK();
  uint8_t replyKey[32], layerKey[32], ivKey[32];
  NextKey(ck, "SMTunnelReplyKey", replyKey);
  NextKey(ck, "SMTunnelLayerKey", layerKey);
  if (request.IsEndpoint())
    NextKey(ck, "TunnelLayerIVKey", ivKey);
  else {
    // A relaying hop cannot have itself as its next hop. An endpoint may name this router, because
    // the reply tunnel can start here.
    if (request.nextIdent == own) {
      LogPrint(eLogWarning, "TransitTunnel: Next ident is ours in short request record");
      return;
    }
    // For other hops the chain ends here: the chaining key left by the layer key step serves as
    // the IV key itself.
    std::memcpy(ivKey, ck, 32);
  }
  // These point at local buffers and are good only until the wipe after Decide. The created tunnel
  // has its own copies by then.
  request.layerKey = layerKey;
  request.ivKey = ivKey;

  i2p::util::Mapping options;
  options.ReadFrom(clearText + SHORT_REQUEST_RECORD_OPTIONS_OFFSET, SHORT_REQUEST_RECORD_MAX_OPTIONS_SIZE);
  uint32_t granted = 0;
  std::shared_ptr<TransitTunnel> tunnel;
  const uint8_t code = Decide(request, &options, granted, tunnel);
  OPENSSL_cleanse(layerKey, sizeof(layerKey));
  OPENSSL_cleanse(ivKey, sizeof(ivKey));
  OPENSSL_cleanse(clearText, sizeof(clearText));

  // Runs for a declined request as well, since the builder learns of the refusal only from the
  // message travelling on. The other records get a plain ChaCha20 layer over their full size, and
  // ours is sealed with an authentication tag.
  for (int k = 0; k < num; k++) {
    uint8_t nonce[12];
    RecordNonce(k, nonce);
    uint8_t* r = records + k * SHORT_TUNNEL_BUILD_RECORD_SIZE;
    if (k != ours) {
      i2p::crypto::ChaCha20(r, SHORT_TUNNEL_BUILD_RECORD_SIZE, replyKey, nonce, r);
      continue;
    }
    // Clears what is left of the request. Two zero bytes at the start stand for an empty options
    // mapping, so nothing more is written when no bandwidth is granted.
    std::memset(r, 0, SHORT_REPLY_RECORD_CLEAR_TEXT_SIZE);
    if (code == TUNNEL_BUILD_REPLY_ACCEPTED && granted) {
      i2p::util::Mapping reply;
      reply.Insert("b", granted);
      reply.WriteTo(r, SHORT_REPLY_RECORD_MAX_OPTIONS_SIZE);
    }
    r[SHORT_REPLY_RECORD_CODE_OFFSET] = code;
    // The text is encrypted in place and the tag follows it, so the output size is the full
    // record. The handshake hash goes in as associated data, which ties the answer to this
    // request.
    if (!i2p::crypto::AEADChaCha20Poly1305(r, SHORT_REPLY_RECORD_CLEAR_TEXT_SIZE, noise.GetH(), 32, replyKey, nonce,
                                           r, SHORT_TUNNEL_BUILD_RECORD_SIZE, true)) {
      LogPrint(eLogWarning, "TransitTunnel: Short reply AEAD encryption failed");
      OPENSSL_cleanse(replyKey, sizeof(replyKey));
      return;
    }
  }
  OPENSSL_cleanse(replyKey, sizeof(replyKey));

  if (!request.IsEndpoint()) {
    auto out = CreateI2NPMessage(eI2NPShortTunnelBuild, payload, len, nextMsgID);
    out->SetMsgID(nextMsgID);
    // Has to be set before the message is moved into the transports, as they are what reports a
    // drop.
    SetDropNotification(*out, tunnel);
    i2p::transport::transports.SendMessage(request.nextIdent, std::move(out));
    return;
  }
  auto reply = NewI2NPShortMessage();
  const size_t copied = std::min(len, reply->GetRoom());
  reply->Append(payload, copied);
  // Filled in after the records are appended, because an I2NP header carries the size and checksum
  // of its payload.
  reply->FillHeader(eI2NPShortTunnelBuildReply, nextMsgID);
  reply->SetMsgID(nextMsgID);
  SetDropNotification(*reply, tunnel);
  if (request.nextIdent != own) {
    uint8_t garlicKey[32];
    // Continues the chain after the endpoint's IV key step. The garlic key is the second half of
    // the output, and the session tag is the first 8 bytes of the new chaining key.
    NextKey(ck, "RGarlicKeyAndTag", garlicKey);
    uint64_t tag;
    std::memcpy(&tag, ck, 8);
    auto wrapped = i2p::garlic::WrapECIESX25519Message(reply, garlicKey, tag);
    OPENSSL_cleanse(garlicKey, sizeof(garlicKey));
    if (!wrapped) {
      // Nothing is sent on this path, so the tunnel is marked here directly.
      if (tunnel) tunnel->MarkUndelivered();
      return;
    }
    i2p::transport::transports.SendMessage(request.nextIdent,
                                           CreateTunnelGatewayMsg(request.nextTunnelID, std::move(wrapped)));
    return;
  }
  // the reply tunnel starts at this router
  auto t = m_Manager.GetTunnel(request.nextTunnelID);
  if (!t) {
    LogPrint(eLogWarning, "I2NP: Tunnel ", request.nextTunnelID, " not found for short tunnel build reply");
    return;
  }
  t->SendTunnelDataMsg(std::move(reply));
  // Flushed at once, so that the reply does not wait for a later round.
  t->FlushTunnelDataMsgs();
}

// Returns true once our record holds an answer, whether accepted or declined, and the others are
// encrypted. clearText stays filled, because the caller takes the next hop and message id from it
// and then wipes it.
bool TransitTunnels::HandleBuildRequestRecords(int num, uint8_t* records, uint8_t* clearText) {
  const auto& own = m_Context.GetIdentHash();
  const int ours = FindOwnRecord(records, num, TUNNEL_BUILD_RECORD_SIZE, own);
  if (ours < 0) return false;
  LogPrint(eLogDebug, "TransitTunnel: Build request record ", ours, " is ours");
  uint8_t* record = records + ours * TUNNEL_BUILD_RECORD_SIZE;
  i2p::crypto::NoiseSymmetricState noise;
  if (!m_Context.DecryptTunnelBuildRecord(record + TUNNEL_BUILD_RECORD_ENCRYPTED_OFFSET, clearText, noise)) {
    LogPrint(eLogWarning, "TransitTunnel: Failed to decrypt tunnel build record");
    return false;
  }
  Request request;
  request.ReadIds(clearText);
  request.flags = clearText[TUNNEL_BUILD_RECORD_FLAG_OFFSET];
  // The keys stay inside clearText, which therefore has to outlive the Decide call.
  request.layerKey = clearText + TUNNEL_BUILD_RECORD_LAYER_KEY_OFFSET;
  request.ivKey = clearText + TUNNEL_BUILD_RECORD_IV_KEY_OFFSET;
  if (request.nextIdent == own && !request.IsEndpoint()) {
    LogPrint(eLogWarning, "TransitTunnel: Next ident is ours in tunnel build record");
    return false;
  }
  uint32_t granted = 0;
  std::shared_ptr<TransitTunnel> tunnel;
  // Null options skip the bandwidth check, so granted stays 0 and this reply offers no bandwidth.
  const uint8_t code = Decide(request, nullptr, granted, tunnel);

  record[0] = 0;
  record[1] = 0;  // an empty options mapping
  record[TUNNEL_BUILD_REPLY_RECORD_CODE_OFFSET] = code;
  const uint8_t zeroNonce[12] = {};
  // The code is the last byte of the reply text, hence its offset plus 1 as the length. The key is
  // the chaining key as the handshake left it, with no NextKey step as in the short format.
  if (!i2p::crypto::AEADChaCha20Poly1305(record, TUNNEL_BUILD_REPLY_RECORD_CODE_OFFSET + 1, noise.GetH(), 32,
                                         noise.GetCK(), zeroNonce, record, TUNNEL_BUILD_RECORD_SIZE, true)) {
    LogPrint(eLogWarning, "TransitTunnel: Reply AEAD encryption failed");
    return false;
  }
  i2p::crypto::CBCEncryption encryption;
  encryption.SetKey(clearText + TUNNEL_BUILD_RECORD_REPLY_KEY_OFFSET);
  const uint8_t* iv = clearText + TUNNEL_BUILD_RECORD_REPLY_IV_OFFSET;
  for (int k = 0; k < num; k++) {
    // Our record is already sealed under its own key. The others are each encrypted separately,
    // starting from the same IV instead of chaining from one record to the next.
    if (k == ours) continue;
    uint8_t* r = records + k * TUNNEL_BUILD_RECORD_SIZE;
    encryption.Encrypt(r, TUNNEL_BUILD_RECORD_SIZE, iv, r);
  }
  return true;
}

void TransitTunnels::HandleVariableTransitTunnelBuildMsg(std::shared_ptr<I2NPMessage>&& msg) {
  if (!msg || msg->len < msg->offset + I2NP_HEADER_SIZE) return;
  const size_t len = msg->GetPayloadLength();
  uint8_t* payload = msg->GetPayload();
  const int num = len ? payload[0] : 0;
  LogPrint(eLogDebug, "TransitTunnel: VariableTunnelBuild ", num, " records");
  if (num > int(MAX_NUM_BUILD_RECORDS)) {
    LogPrint(eLogError, "TransitTunnle: Too many records in VaribleTunnelBuild message ", num);
    return;
  }
  if (len <= size_t(num) * TUNNEL_BUILD_RECORD_SIZE) {
    LogPrint(eLogError, "TransitTunnel: VaribleTunnelBuild message of ", num, " records is too short ", len);
    return;
  }
  uint8_t clearText[TUNNEL_BUILD_RECORD_CLEAR_TEXT_SIZE];
  const bool handled = HandleBuildRequestRecords(num, payload + 1, clearText);
  if (handled) {
    Request request;
    request.ReadIds(clearText);
    const uint32_t nextMsgID = i2p::util::BufBE32(clearText + TUNNEL_BUILD_RECORD_SEND_MSG_ID_OFFSET);
    std::shared_ptr<I2NPMessage> out;
    // Tests the raw flag byte, because this second Request holds only what ReadIds fills in. An
    // endpoint sends the records as a reply into the builder's reply tunnel; other hops pass them
    // on as a request.
    if (clearText[TUNNEL_BUILD_RECORD_FLAG_OFFSET] & TUNNEL_BUILD_RECORD_ENDPOINT_FLAG)
      out = CreateTunnelGatewayMsg(request.nextTunnelID, eI2NPVariableTunnelBuildReply, payload, len, nextMsgID);
    else {
      out = CreateI2NPMessage(eI2NPVariableTunnelBuild, payload, len, nextMsgID);
      out->SetMsgID(nextMsgID);
    }
    i2p::transport::transports.SendMessage(request.nextIdent, std::move(out));
  }
  // Also reached when the records were not handled, since the clear text may have been decrypted
  // before the request was refused.
  OPENSSL_cleanse(clearText, sizeof(clearText));
}

}  // namespace tunnel
}  // namespace i2p
