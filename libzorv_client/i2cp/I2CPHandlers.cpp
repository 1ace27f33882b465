// The handlers of the client's messages; all run on the server's thread.

#include <openssl/sha.h>

#include <cstring>

#include "ClientContext.h"
#include "data/LeaseSet.h"
#include "i2cp/I2CP.h"
#include "router/RouterContext.h"
#include "util/Base.h"
#include "util/BigEndian.h"
#include "util/Config.h"
#include "util/Log.h"
#include "util/Mapping.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

// The status carries the current m_SessionID, so a new id has to be stored before the created
// status is sent.
void I2CPSession::SendSessionStatus(uint8_t status) {
  auto p = CreateSessionStatusPayload(m_SessionID, status);
  WriteMessage(I2CP_SESSION_STATUS_MESSAGE, p.data(), p.size());
}

// Walks the message in wire order: identity, 2-byte options size, options, 8-byte date, signature.
// Each length is checked before the field is read, and a failed step answers with a status and
// returns before a destination is made.
void I2CPSession::CreateSessionMessageHandler(const uint8_t* buf, size_t len) {
  auto refuse = [this](uint8_t status) { SendSessionStatus(status); };
  auto identity = std::make_shared<i2p::data::IdentityEx>();
  const size_t identSize = identity->FromBuffer(buf, len);
  if (!identSize) {
    LogPrint(eLogError, "I2CP: Create session malformed identity");
    return refuse(eI2CPSessionStatusInvalid);
  }
  if (m_Owner.FindSessionByIdentHash(identity->GetIdentHash())) {
    LogPrint(eLogError, "I2CP: Create session duplicate address ", identity->GetIdentHash().ToBase32());
    return refuse(eI2CPSessionStatusInvalid);
  }
  size_t offset = identSize;
  if (len < offset + 2) {
    LogPrint(eLogError, "I2CP: Create session message is too short");
    return refuse(eI2CPSessionStatusInvalid);
  }
  const uint16_t optionsSize = i2p::util::BufBE16(buf + offset);
  offset += 2;
  // Compared with the bytes left rather than added to offset; offset is at most len after the
  // check above, so the subtraction cannot wrap.
  if (optionsSize > len - offset) {
    LogPrint(eLogError, "I2CP: Options size ", optionsSize, "exceeds message size");
    return refuse(eI2CPSessionStatusInvalid);
  }
  i2p::util::Mapping params;
  params.Parse(optionsSize, buf + offset, len - offset);
  if (params.Get("i2cp.messageReliability") == "none") m_IsSendAccepted = false;
  offset += optionsSize;
  const size_t sigLen = identity->GetSignatureLen();
  if (len < offset + 8 + sigLen) {
    LogPrint(eLogError, "I2CP: Create session message is too short for date/signature");
    return refuse(eI2CPSessionStatusInvalid);
  }
  offset += 8;  // date
  // offset now stands at the signature, so it is both the length of the signed data and the place
  // of the signature. The date is not evaluated, but it is part of what was signed.
  if (!identity->Verify(buf, offset, buf + offset)) {
    LogPrint(eLogError, "I2CP: Create session signature verification failed");
    return refuse(eI2CPSessionStatusInvalid);
  }
  // One connection holds at most one destination; a second create request is refused and the
  // running one stays as it is.
  if (m_Destination) {
    LogPrint(eLogError, "I2CP: Session already exists");
    return refuse(eI2CPSessionStatusRefused);
  }
  if (m_Owner.IsSingleThread())
    m_Destination =
        std::make_shared<I2CPDestination>(m_Owner.GetService(), shared_from_this(), identity, true, true, params);
  else
    m_Destination = std::make_shared<RunnableI2CPDestination>(shared_from_this(), identity, true, params);
  // The id is drawn under the sessions mutex until it is free, so a collision cannot refuse.
  const uint16_t id = m_Owner.InsertSessionWithNewID(shared_from_this());
  // The destination has not been started yet, so dropping the pointer is enough to undo the
  // creation and leave the session without one.
  if (id == I2CP_NO_SESSION_ID) {
    LogPrint(eLogError, "I2CP: Session already exists");
    m_Destination = nullptr;
    return refuse(eI2CPSessionStatusRefused);
  }
  m_SessionID = id;
  LogPrint(eLogDebug, "I2CP: Session ", m_SessionID, " created");
  m_Destination->Start();
  SendSessionStatus(eI2CPSessionStatusCreated);
}

// Replaces the options of a running destination. The identity in the message must hash to the
// session's own, so this cannot move a session to another address. Each path ends in one status
// reply, either updated or invalid.
void I2CPSession::ReconfigureSessionMessageHandler(const uint8_t* buf, size_t len) {
  auto refuse = [this]() { SendSessionStatus(eI2CPSessionStatusInvalid); };
  if (len < 3) {
    LogPrint(eLogError, "I2CP: Short message");
    return refuse();
  }
  if (i2p::util::BufBE16(buf) != m_SessionID || !m_Destination) {
    LogPrint(eLogError, "I2CP: Session mismatch");
    return refuse();
  }
  auto identity = std::make_shared<i2p::data::IdentityEx>();
  const size_t identSize = identity->FromBuffer(buf + 2, len - 2);
  if (!identSize) {
    LogPrint(eLogError, "I2CP: Malfromed destination");
    return refuse();
  }
  if (identity->GetIdentHash() != m_Destination->GetIdentity()->GetIdentHash()) {
    LogPrint(eLogError, "I2CP: Destination mismatch");
    return refuse();
  }
  size_t offset = 2 + identSize;
  if (len < offset + 2) {
    LogPrint(eLogError, "I2CP: Reconfigure message is too short");
    return refuse();
  }
  const uint16_t optionsSize = i2p::util::BufBE16(buf + offset);
  offset += 2;
  const size_t sigLen = identity->GetSignatureLen();
  // Checks options, date and signature together, so the parsing and the signature check below stay
  // inside the message.
  if (len < offset + optionsSize + 8 + sigLen) {
    LogPrint(eLogError, "I2CP: Mapping size mismatch");
    return refuse();
  }
  i2p::util::Mapping params;
  params.Parse(optionsSize, buf + offset, len - offset);
  // Moves to the signature. With a 391-byte identity, 10 bytes of options and a 64-byte signature,
  // offset is 2 + 391 + 2 + 10 + 8 = 413 and len is 477; the signed length is 477 - 64 - 2 = 411,
  // which from buf + 2 ends exactly at 413.
  offset += optionsSize + 8;
  // The signature covers everything from the identity to the signature's own position at the
  // end of the message, so trailing bytes fail the check.
  if (!identity->Verify(buf + 2, len - sigLen - 2, buf + offset)) {
    LogPrint(eLogError, "I2CP: Invalid reconfigure message signature");
    return refuse();
  }
  if (m_Destination->Reconfigure(params)) {
    LogPrint(eLogInfo, "I2CP: Reconfigured destination");
    SendSessionStatus(eI2CPSessionStatusUpdated);
  } else {
    LogPrint(eLogWarning, "I2CP: Failed to reconfigure destination");
    refuse();
  }
}

void I2CPSession::DestroySessionMessageHandler(const uint8_t*, size_t) {
  SendSessionStatus(eI2CPSessionStatusDestroyed);
  LogPrint(eLogDebug, "I2CP: Session ", m_SessionID, " destroyed");
  // The status frame is on the loop already: the session ends once it has been written.
  boost::asio::post(m_Owner.GetService(), [s = shared_from_this()]() {
    // The lambda holds a shared pointer, so the session lives until it has run. With a write in
    // flight, ending is left to the flag; otherwise nothing is pending and Terminate runs here.
    if (s->m_IsSending)
      s->m_IsTerminateAfterSend = true;
    else
      s->Terminate();
  });
  m_IsDestroyed = true;
}

// Takes a lease set together with its ElGamal private key. Nothing is sent back on a fault: the
// message is logged or dropped and the lease set in use stays.
void I2CPSession::CreateLeaseSetMessageHandler(const uint8_t* buf, size_t len) {
  // Session id at 0, 20 bytes that are not read, the 256-byte private key at 22, and the lease set
  // from 278 on. A message of exactly 278 bytes has no lease set and is rejected below.
  constexpr size_t leaseSetOffset = 2 + 20 + 256;
  if (len <= leaseSetOffset) {
    LogPrint(eLogError, "I2CP: CreateLeaseSetMessage is too short ", len);
    return;
  }
  const uint16_t id = i2p::util::BufBE16(buf);
  if (id != m_SessionID) {
    LogPrint(eLogError, "I2CP: Unexpected sessionID ", id);
    return;
  }
  if (!m_Destination) return;
  // The record is installed as the client signed it, so it must verify, and with the
  // session's own identity.
  i2p::data::LeaseSet ls(buf + leaseSetOffset, len - leaseSetOffset);
  if (!ls.IsValid() || !ls.GetIdentity() ||
      ls.GetIdentity()->GetIdentHash() != m_Destination->GetIdentity()->GetIdentHash()) {
    LogPrint(eLogError, "I2CP: Invalid LeaseSet of ", len - leaseSetOffset, " bytes");
    return;
  }
  // The key is set before the lease set is installed, so the destination already has it when the
  // new lease set takes effect.
  m_Destination->SetPrivateKey(i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL, buf + 22);
  m_Destination->InstallLeaseSet(buf + leaseSetOffset, len - leaseSetOffset);
}

// The message holds the session id, a store type byte, the lease set and then the private key
// records. The lease set has no length field in front of it, so it is parsed first and its own
// length tells where the keys begin.
void I2CPSession::CreateLeaseSet2MessageHandler(const uint8_t* buf, size_t len) {
  if (len <= 2) {
    LogPrint(eLogError, "I2CP: CreateLeaseSet2Message is too short ", len);
    return;
  }
  const uint16_t id = i2p::util::BufBE16(buf);
  if (id != m_SessionID) {
    LogPrint(eLogError, "I2CP: Unexpected sessionID ", id);
    return;
  }
  if (!m_Destination) return;
  const uint8_t storeType = buf[2];
  i2p::data::LeaseSet2 ls(storeType, buf + 3, len - 3, true, nullptr, i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD);
  if (!ls.IsValid()) {
    LogPrint(eLogError, "I2CP: Invalid LeaseSet2 of type ", int(storeType));
    return;
  }
  const size_t recordLen = ls.GetBufferLen();
  // At least one byte must follow the lease set, since the key parser starts with the record
  // count.
  if (recordLen + 3 >= len) {
    LogPrint(eLogError, "I2CP: CreateLeaseSet2Message is too short for private keys");
    return;
  }
  std::vector<I2CPKeyRecord> records;
  auto result = ParseI2CPKeyRecords(buf + 3 + recordLen, len - 3 - recordLen, records);
  // Keys read before a faulty record are set as well, but the lease set is installed only if all
  // records parsed. The lengths were checked by the parser, so the setters get 256 bytes for the
  // older types and 32 for the ratchet ones. The record pointers lead into buf and are used up
  // before this handler returns.
  for (const auto& r : records) {
    if (r.cryptoType < i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD)
      m_Destination->SetPrivateKey(r.cryptoType, r.key);
    else
      m_Destination->SetRatchetsPrivateKey(r.cryptoType, r.key);
  }
  if (result != I2CPKeyRecordsParse::eOk) return;
  m_Destination->InstallLeaseSet2(storeType, buf + 3, recordLen);
}

void I2CPSession::GetDateMessageHandler(const uint8_t*, size_t) {
  auto p = CreateSetDatePayload(i2p::util::NowMilliseconds());
  WriteMessage(I2CP_SET_DATE_MESSAGE, p.data(), p.size());
}

void I2CPSession::GetBandwidthLimitsMessageHandler(const uint8_t*, size_t) {
  uint32_t inbound = 0, outbound = 0;
  i2p::config::QueryOption("i2cp.inboundlimit", inbound);
  i2p::config::QueryOption("i2cp.outboundlimit", outbound);
  const uint32_t routerLimit = uint32_t(i2p::context.GetBandwidthLimit());
  // A limit that is 0 after the query falls back to the router's, each direction on its own: with
  // 100 inbound, 0 outbound and a router limit of 256, the client is told 100 and 256.
  if (!inbound) inbound = routerLimit;
  if (!outbound) outbound = routerLimit;
  auto p = CreateBandwidthLimitsPayload(inbound, outbound);
  WriteMessage(I2CP_BANDWIDTH_LIMITS_MESSAGE, p.data(), p.size());
}

// Reads session id, destination identity, 4-byte payload length, payload and 4-byte nonce, then
// tries a known routing session first and the general path second. Faults found before the nonce
// can be read are only logged; later ones are reported to the client under that nonce.
void I2CPSession::SendMessageMessageHandler(const uint8_t* buf, size_t len) {
  if (len < 2) {
    LogPrint(eLogError, "I2CP: Send message is too short");
    return;
  }
  const uint16_t id = i2p::util::BufBE16(buf);
  if (id != m_SessionID) {
    LogPrint(eLogError, "I2CP: Unexpected sessionID ", id);
    return;
  }
  if (!m_Destination) return;
  const uint8_t* ident = buf + 2;
  const size_t identSize = i2p::data::GetIdentityBufferLen(ident, len - 2);
  if (!identSize || len < identSize + 6) {
    LogPrint(eLogError, "I2CP: Invalid identity");
    return;
  }
  const uint32_t payloadLen = i2p::util::BufBE32(buf + 2 + identSize);
  // The 10 is the session id, the length field and the nonce. A 391-byte identity with a 100-byte
  // payload needs 501 bytes: the payload starts at 397 and the nonce fills 497 to 500.
  if (len < size_t(identSize) + payloadLen + 10) {
    LogPrint(eLogError, "I2CP: Cannot send message, too big");
    return;
  }
  const uint8_t* payload = buf + 6 + identSize;
  const uint32_t nonce = i2p::util::BufBE32(payload + payloadLen);
  if (payloadLen > I2CP_MAX_SEND_PAYLOAD) {
    // An I2NP Data message cannot carry it.
    LogPrint(eLogError, "I2CP: Payload of ", payloadLen, " bytes exceeds ", I2CP_MAX_SEND_PAYLOAD);
    SendMessageStatus(nonce, eI2CPMessageStatusGuaranteedFailure);
    return;
  }
  if (!m_Destination->IsReady()) {
    LogPrint(eLogInfo, "I2CP: Destination is not ready");
    SendMessageStatus(nonce, eI2CPMessageStatusNoLocalTunnels);
    return;
  }
  // Sent before the message is handed on, and left out when the client chose a message reliability
  // of none.
  if (m_IsSendAccepted) SendMessageStatus(nonce, eI2CPMessageStatusAccepted);
  std::shared_ptr<i2p::garlic::GarlicRoutingSession> routingSession;
  {
    std::lock_guard<std::mutex> l(m_RoutingSessionsMutex);
    // The map key is the 32 bytes at offsets 352 to 383 of the identity, so a hit needs no hash of
    // the whole identity.
    auto it = m_RoutingSessions.find(i2p::data::Tag<32>(ident + 352));
    if (it != m_RoutingSessions.end()) {
      // A session that has ended or cannot send is dropped from the map, and the message takes the
      // general path below. A usable one is copied as a shared pointer, which keeps it alive once
      // the mutex is released.
      if (it->second->IsTerminated() || !it->second->IsReadyToSend())
        m_RoutingSessions.erase(it);
      else
        routingSession = it->second;
    }
  }
  // A false result means the session did not take the message, so it falls through to SendMsgTo
  // with the same nonce.
  if (routingSession && m_Destination->SendMsgOnRoutingSession(payload, payloadLen, routingSession, nonce)) return;
  i2p::data::IdentHash identHash;
  SHA256(ident, identSize, identHash);
  m_Destination->SendMsgTo(payload, payloadLen, identHash, nonce);
}

void I2CPSession::SendMessageExpiresMessageHandler(const uint8_t* buf, size_t len) {
  // Keeps len - 8 from wrapping. The last 8 bytes are cut off unread, and what remains has the
  // layout of a plain send message; a length of exactly 8 leaves 0, which that handler rejects.
  if (len <= 7) {
    LogPrint(eLogError, "I2CP: Send message expires is too short");
    return;
  }
  SendMessageMessageHandler(buf, len - 8);
}

void I2CPSession::SendHostReply(uint32_t requestID, uint16_t sessionID,
                                std::shared_ptr<const i2p::data::IdentityEx> identity) {
  // Session id, request id and a result byte make 7 bytes; the identity follows only on success,
  // where the result is 0 instead of 1.
  std::vector<uint8_t> p(7 + (identity ? identity->GetFullLen() : 0));
  i2p::util::PutBE16(p.data(), sessionID);
  i2p::util::PutBE32(p.data() + 2, requestID);
  p[6] = identity ? 0 : 1;
  if (identity) identity->ToBuffer(p.data() + 7, p.size() - 7);
  WriteMessage(I2CP_HOST_REPLY_MESSAGE, p.data(), p.size());
}

// A found destination is answered with its full identity, a failed lookup with the 32-byte hash
// that was asked for. hash is read only in the second case.
void I2CPSession::SendDestReply(std::shared_ptr<const i2p::data::IdentityEx> identity, const uint8_t* hash) {
  if (identity) {
    std::vector<uint8_t> p(identity->GetFullLen());
    identity->ToBuffer(p.data(), p.size());
    WriteMessage(I2CP_DEST_REPLY_MESSAGE, p.data(), p.size());
  } else
    WriteMessage(I2CP_DEST_REPLY_MESSAGE, hash, 32);
}

// Calls reply directly when the lease set is already known, so it may run before this method
// returns; otherwise it runs when the request completes. A null identity means the destination was
// not found.
void I2CPSession::Lookup(std::shared_ptr<LeaseSetDestination> dest, const i2p::data::IdentHash& ident,
                         std::function<void(std::shared_ptr<const i2p::data::IdentityEx>)> reply) {
  if (auto ls = dest->FindLeaseSet(ident)) return reply(ls->GetIdentity());
  dest->RequestDestination(ident, [s = shared_from_this(), reply](std::shared_ptr<i2p::data::LeaseSet> ls) {
    reply(ls ? ls->GetIdentity() : nullptr);
  });
}

void I2CPSession::HostLookupMessageHandler(const uint8_t* buf, size_t len) {
  I2CPHostLookup req;
  auto parsed = ParseHostLookup(buf, len, req);
  // Tested before the parse result, because a short message may still carry a readable id. An id
  // of 0xFFFF passes, which lets a client look up hosts without a session; another session's id
  // gets no reply.
  if (req.sessionID != I2CP_NO_SESSION_ID && req.sessionID != m_SessionID) {
    LogPrint(eLogError, "I2CP: Unexpected sessionID ", req.sessionID);
    return;
  }
  if (parsed != I2CPHostLookupParse::eOk) {
    LogPrint(eLogError, "I2CP: HostLookup is too short ", len);
    // Replies with what could be read: a message of 8 bytes returns both of its ids, one of 4
    // bytes returns its session id and request id 0.
    return SendHostReply(req.requestID, req.sessionID, nullptr);
  }
  i2p::data::IdentHash ident;
  if (req.requestType == 1) {
    auto addr = i2p::client::context.GetAddress(req.name);
    if (!addr || !addr->IsIdentHash()) {
      LogPrint(eLogError, "I2CP: Address ", req.name, " not found");
      return SendHostReply(req.requestID, req.sessionID, nullptr);
    }
    ident = addr->identHash;
  } else if (req.requestType == 0)
    ident = i2p::data::IdentHash(req.hash.data());
  else {
    LogPrint(eLogError, "I2CP: Request type ", int(req.requestType), " is not supported");
    return SendHostReply(req.requestID, req.sessionID, nullptr);
  }
  std::shared_ptr<LeaseSetDestination> dest = m_Destination;
  // Without a destination of its own the client is served through the shared local one.
  if (!dest) dest = i2p::client::context.GetSharedLocalDestination();
  if (!dest) return SendHostReply(req.requestID, req.sessionID, nullptr);
  const uint32_t requestID = req.requestID;
  const uint16_t sessionID = req.sessionID;
  // The ids are captured by value since req is gone when a late answer arrives, and the shared
  // pointer keeps the session alive until then.
  Lookup(dest, ident, [s = shared_from_this(), requestID, sessionID](std::shared_ptr<const i2p::data::IdentityEx> id) {
    s->SendHostReply(requestID, sessionID, id);
  });
}

void I2CPSession::DestLookupMessageHandler(const uint8_t* buf, size_t len) {
  if (len < 32) {
    LogPrint(eLogError, "I2CP: DestLookupMessage is too short ", len);
    return;
  }
  i2p::data::IdentHash ident(buf);
  // This message has no request id, so the hash itself tells the client which lookup failed. There
  // is no fall back to the shared destination here.
  if (!m_Destination) return SendDestReply(nullptr, ident);
  // ident is an own copy of the hash, as buf is valid only during the frame callback and the
  // answer may come later.
  Lookup(m_Destination, ident, [s = shared_from_this(), ident](std::shared_ptr<const i2p::data::IdentityEx> id) {
    s->SendDestReply(id, ident);
  });
}

}  // namespace client
}  // namespace i2p
