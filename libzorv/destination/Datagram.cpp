// Datagrams: building and sending the four forms, reading and checking them, the receiver
// registry and the per-remote sessions with their routing paths.

#include "destination/Datagram.h"

#include <openssl/sha.h>

#include <cstring>

#include "data/RouterInfo.h"
#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "tunnel/Tunnel.h"
#include "tunnel/TunnelPool.h"
#include "util/Base.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace datagram {

namespace {

// A data message starts with a four-byte big-endian length, and the gzip member follows it. The
// other three offsets count from the start of that member: the ports take the place of the gzip
// time field (bytes 4 to 7) and the protocol that of the operating system byte (9).
constexpr size_t DATA_MESSAGE_GZIP_OFFSET = 4;
constexpr size_t GZIP_SOURCE_PORT_OFFSET = 4;
constexpr size_t GZIP_DESTINATION_PORT_OFFSET = 6;
constexpr size_t GZIP_PROTOCOL_OFFSET = 9;
constexpr size_t OFFLINE_SIGNATURE_HEADER_SIZE = 6;  // expiry, transient signing type

// Whether the sender's lease set names the static key of the ratchet session it came through.
bool StaticKeyMatches(const i2p::data::LeaseSet& ls, const i2p::garlic::ECIESX25519AEADRatchetSession& from) {
  uint8_t pub[32];
  // The length test must come first, because pub is uninitialised until GetLeaseSetStaticKey has
  // succeeded.
  return i2p::client::GetLeaseSetStaticKey(ls, pub) && !std::memcmp(pub, from.GetRemoteStaticKey(), 32);
}

// A datagram that came through a ratchet session is vouched for by it when the sender's known
// lease set names that session's static key; a lease set naming another key drops the datagram.
bool CheckArrivalSession(i2p::client::ClientDestination& owner, const i2p::data::IdentHash& sender,
                         const i2p::garlic::ECIESX25519AEADRatchetSession* from, const char* form,
                         std::shared_ptr<i2p::data::LeaseSet>& ls, bool& verified) {
  // Three results are possible: false means drop the datagram, true with verified set means the
  // signature check may be skipped, and true with verified clear means the caller must check the
  // signature itself. The last covers both an arrival without a ratchet session and a sender whose
  // lease set is not known.
  verified = false;
  if (!from) return true;
  ls = owner.FindLeaseSet(sender);
  if (!ls) return true;
  if (!StaticKeyMatches(*ls, *from)) {
    LogPrint(eLogError, "Datagram: Remote LeaseSet static key mismatch for ", form, " from ", sender.ToBase32());
    return false;
  }
  verified = true;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Destination

DatagramDestination::DatagramDestination(std::shared_ptr<i2p::client::ClientDestination> owner, bool gzip,
                                         int version)
    : m_Owner(std::move(owner)),
      m_Gzip(gzip),
      m_Version(version),
      m_InflateBuffer(MAX_DATAGRAM_SIZE),
      m_I2NPMsgsPool(std::make_shared<MessagePool>()) {
  // Without a deflater CreateDataMessage still produces a gzip member, but with the data stored
  // uncompressed, so the receiving side needs no special case.
  if (m_Gzip) m_Deflator = std::make_unique<i2p::util::GzipDeflater>();
  auto identity = m_Owner->GetIdentity();
  // The local identity is serialised once here, since forms 1 and 2 put the same bytes at the
  // front of each datagram.
  m_From.resize(identity->GetFullLen());
  identity->ToBuffer(m_From.data(), m_From.size());
  m_Signature.resize(m_Owner->GetPrivateKeys().GetSignatureLen());
}

DatagramDestination::~DatagramDestination() {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  m_Sessions.clear();
}

// The result goes into the m_Signature member, which the next signing overwrites. No lock is
// taken, so a send must finish building its message before another one signs.
void DatagramDestination::SignDatagram(const uint8_t* payload, size_t len) {
  const auto& keys = m_Owner->GetPrivateKeys();
  // For a DSA key the signature covers the SHA-256 digest of the payload, not the payload itself.
  // VerifyDatagram makes the same choice, and the two must change together or form 1 datagrams
  // from DSA identities stop verifying.
  if (keys.GetPublic()->GetSigningKeyType() == i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1) {
    uint8_t hash[32];
    SHA256(payload, len, hash);
    keys.Sign(hash, 32, m_Signature.data());
  } else
    keys.Sign(payload, len, m_Signature.data());
}

bool DatagramDestination::VerifyDatagram(const i2p::data::IdentityEx& identity, const uint8_t* payload, size_t len,
                                         const uint8_t* signature) const {
  if (identity.GetSigningKeyType() == i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1) {
    uint8_t hash[32];
    SHA256(payload, len, hash);
    return identity.Verify(hash, 32, signature);
  }
  return identity.Verify(payload, len, signature);
}

// Sends one datagram without batching: it is queued on the session and flushed at once. If the
// remote's lease set is still being requested, the flush leaves it in the queue and
// HandleLeaseSetUpdated tries again.
void DatagramDestination::SendDatagramTo(const uint8_t* payload, size_t len, const i2p::data::IdentHash& ident,
                                         uint16_t fromPort, uint16_t toPort) {
  auto session = ObtainSession(ident);
  SendDatagram(session, payload, len, fromPort, toPort, nullptr);
  session->FlushSendQueue(true);
}

void DatagramDestination::SendRawDatagramTo(const uint8_t* payload, size_t len, const i2p::data::IdentHash& ident,
                                            uint16_t fromPort, uint16_t toPort) {
  auto session = ObtainSession(ident);
  SendRawDatagram(session, payload, len, fromPort, toPort);
  session->FlushSendQueue(true);
}

// The session's version, not the destination's default, picks the form, so replies can follow the
// form the remote used. Options are written in form 3 only. Nothing is flushed here beyond what
// SendMsg decides, so a caller that batches datagrams must end with FlushSendQueue.
void DatagramDestination::SendDatagram(std::shared_ptr<DatagramSession> session, const uint8_t* payload, size_t len,
                                       uint16_t fromPort, uint16_t toPort, const i2p::util::Mapping* options) {
  if (!session) return;
  std::shared_ptr<I2NPMessage> msg;
  switch (session->GetVersion()) {
    case 1: {
      SignDatagram(payload, len);
      msg = CreateDataMessage({{m_From.data(), m_From.size()}, {m_Signature.data(), m_Signature.size()}, {payload, len}},
                              fromPort, toPort, PROTOCOL_TYPE_DATAGRAM, !session->IsRatchets());
      break;
    }
    case 2: {
      uint8_t flags[2];
      i2p::util::PutBE16(flags, DATAGRAM2_FLAG_VERSION);
      // The signature also covers the recipient's hash, which is not sent. The recipient puts its
      // own hash there when checking, so a datagram signed for one destination does not verify at
      // another. A 10-byte payload gives 32 + 2 + 10 = 44 signed bytes.
      std::vector<uint8_t> signedData(32 + 2 + len);
      std::memcpy(signedData.data(), session->GetRemoteIdent().data(), 32);
      std::memcpy(signedData.data() + 32, flags, 2);
      // An empty payload may come with a null pointer, which memcpy must not be given even for
      // zero bytes.
      if (len) std::memcpy(signedData.data() + 34, payload, len);
      m_Owner->GetPrivateKeys().Sign(signedData.data(), signedData.size(), m_Signature.data());
      msg = CreateDataMessage({{m_From.data(), m_From.size()}, {flags, 2}, {payload, len},
                               {m_Signature.data(), m_Signature.size()}},
                              fromPort, toPort, PROTOCOL_TYPE_DATAGRAM2, false);
      break;
    }
    case 3: {
      uint8_t flags[2];
      i2p::util::PutBE16(flags, DATAGRAM3_FLAG_VERSION);
      // The buffer list built below holds pointers, not copies, so opts has to stay in scope until
      // CreateDataMessage has returned.
      uint8_t opts[DATAGRAM3_OPTIONS_MAX_SIZE];
      size_t optsLen = 0;
      if (options) {
        optsLen = options->WriteTo(opts, sizeof(opts));
        if (optsLen < 2) {  // even an empty mapping takes its size field
          i2p::util::PutBE16(opts, 0);
          optsLen = 2;
        }
        // The flag goes into the low byte of the big-endian flags field, the byte HandleDatagram3
        // reads at offset 33 (32 bytes of hash, then the second flags byte).
        flags[1] |= DATAGRAM_FLAG_OPTIONS;
      }
      const auto& own = m_Owner->GetIdentHash();
      // Form 3 carries only the sender's hash and no signature. The receiver takes the full
      // identity from the sender's lease set and relies on the ratchet session for proof of
      // origin.
      i2p::util::GzipBufferList bufs{{own.data(), 32}, {flags, 2}};
      if (optsLen) bufs.emplace_back(opts, optsLen);
      bufs.emplace_back(payload, len);
      msg = CreateDataMessage(bufs, fromPort, toPort, PROTOCOL_TYPE_DATAGRAM3, false);
      break;
    }
    default:
      LogPrint(eLogError, "Datagram: datagram type ", session->GetVersion(), " is not supported");
      return;
  }
  if (msg) session->SendMsg(msg);
}

void DatagramDestination::SendRawDatagram(std::shared_ptr<DatagramSession> session, const uint8_t* payload,
                                          size_t len, uint16_t fromPort, uint16_t toPort) {
  if (!session) return;
  auto msg = CreateDataMessage({{payload, len}}, fromPort, toPort, PROTOCOL_TYPE_RAW, !session->IsRatchets());
  if (msg) session->SendMsg(msg);
}

void DatagramDestination::FlushSendQueue(std::shared_ptr<DatagramSession> session) {
  if (session) session->FlushSendQueue(true);
}

// Compresses the pieces as one stream directly into a pooled message, then fills in the length,
// ports and protocol around it. Returns null when the result does not fit, and the callers then
// send nothing.
std::shared_ptr<I2NPMessage> DatagramDestination::CreateDataMessage(const i2p::util::GzipBufferList& payloads,
                                                                    uint16_t fromPort, uint16_t toPort,
                                                                    uint8_t protocol, bool checksum) {
  auto pool = m_I2NPMsgsPool;
  // The deleter holds its own reference to the pool, so a message still queued in a tunnel can be
  // returned after the destination is gone.
  std::shared_ptr<I2NPMessage> msg(pool->AcquireMt(), [pool](I2NPMessageBuffer<DATAGRAM_MESSAGE_BUFFER_SIZE>* m) {
    pool->ReleaseMt(m);
  });
  uint8_t* buf = msg->GetPayload();
  const size_t room = msg->GetRoom();
  // Guards the subtraction below: with less room than the prefix, the unsigned result would wrap
  // to a huge size.
  if (room <= DATA_MESSAGE_GZIP_OFFSET) return nullptr;
  uint8_t* member = buf + DATA_MESSAGE_GZIP_OFFSET;
  const size_t size = m_Deflator ? m_Deflator->DeflateBuffers(payloads, member, room - DATA_MESSAGE_GZIP_OFFSET)
                                 : i2p::util::GzipWrapStoredBuffers(payloads, member, room - DATA_MESSAGE_GZIP_OFFSET);
  if (!size) return nullptr;
  // A gzip member of 100 bytes gives a prefix of 100 and adds 104 to the message length, as the
  // prefix does not count itself.
  i2p::util::PutBE32(buf, uint32_t(size));
  // These header bytes can be changed after compression because the gzip checksum covers only the
  // uncompressed data. They must be written after the member, or the compressor's own header would
  // overwrite them.
  i2p::util::PutBE16(member + GZIP_SOURCE_PORT_OFFSET, fromPort);
  i2p::util::PutBE16(member + GZIP_DESTINATION_PORT_OFFSET, toPort);
  member[GZIP_PROTOCOL_OFFSET] = protocol;
  msg->len += size + DATA_MESSAGE_GZIP_OFFSET;
  msg->FillHeader(eI2NPData, m_Owner->GetRng()(), checksum);
  return msg;
}

// ---------------------------------------------------------------------------------------
// Receiving

void DatagramDestination::HandleDataMessagePayload(uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                                                   size_t len, uint8_t protocol,
                                                   i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  // Every form is inflated into the one shared buffer, and receivers get pointers into it. A
  // receiver that needs the payload after it returns must copy it, since the next datagram
  // overwrites it.
  const size_t size = m_Inflator.Inflate(buf, len, m_InflateBuffer.data(), m_InflateBuffer.size());
  if (!size) {
    LogPrint(eLogWarning, "Datagram: decompression failed");
    return;
  }
  const uint8_t* data = m_InflateBuffer.data();
  switch (protocol) {
    case PROTOCOL_TYPE_DATAGRAM:
      HandleDatagram(fromPort, toPort, data, size, from);
      break;
    case PROTOCOL_TYPE_RAW:
      HandleRawDatagram(fromPort, toPort, data, size, from);
      break;
    case PROTOCOL_TYPE_DATAGRAM2:
      HandleDatagram2(fromPort, toPort, data, size, from);
      break;
    case PROTOCOL_TYPE_DATAGRAM3:
      HandleDatagram3(fromPort, toPort, data, size, from);
      break;
    default:
      LogPrint(eLogInfo, "Datagram: unknown protocol type ", char(protocol));
  }
}

// Form 1 is laid out as identity, signature, payload. With a 391-byte identity, a 64-byte
// signature and 500 bytes in total, the payload is the last 45 bytes.
void DatagramDestination::HandleDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                                         i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  i2p::data::IdentityEx identity;
  const size_t identityLen = identity.FromBuffer(buf, len);
  if (!identityLen) return;
  const size_t sigLen = identity.GetSignatureLen();
  if (identityLen + sigLen > len) return;
  const uint8_t* signature = buf + identityLen;
  const uint8_t* payload = signature + sigLen;
  const size_t payloadLen = len - identityLen - sigLen;
  const auto& sender = identity.GetIdentHash();
  std::shared_ptr<i2p::data::LeaseSet> ls;
  bool verified = false;
  if (!CheckArrivalSession(*m_Owner, sender, from, "datagram", ls, verified)) return;
  if (!verified && !VerifyDatagram(identity, payload, payloadLen, signature)) {
    LogPrint(eLogWarning, "Datagram signature verification failed");
    return;
  }
  // The session is obtained only after the sender has been verified, so a rejected datagram adds
  // nothing to m_Sessions.
  auto session = ObtainSession(sender);
  // The lease set has to be in place before NoteIncoming, which looks up a routing path and would
  // otherwise have to search for the lease set again.
  if (ls) session->SetRemoteLeaseSet(ls);
  session->NoteIncoming();
  auto r = FindReceiver(toPort);
  if (r)
    r(identity, fromPort, toPort, payload, payloadLen, nullptr);
  else
    LogPrint(eLogWarning, "DatagramDestination: no receiver for port ", toPort);
}

void DatagramDestination::HandleRawDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                                            const i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  auto r = FindRawReceiver(toPort);
  if (r)
    r(fromPort, toPort, buf, len, from);
  else
    LogPrint(eLogWarning, "DatagramDestination: no receiver for raw datagram");
}

// Reads the expiry, key type, transient public key and the identity's signature over those three,
// starting at pos. On success pos moves past the block and the returned verifier holds the
// transient key; on failure pos is unchanged and the result is null. With a 32-byte key and a
// 64-byte identity signature the block takes 6 + 32 + 64 = 102 bytes.
std::shared_ptr<i2p::crypto::Verifier> DatagramDestination::ReadOfflineSignature(
    const uint8_t* buf, size_t len, size_t& pos, const i2p::data::IdentityEx& identity) const {
  const size_t start = pos;
  // The length tests here use >= because the block can't be the end of the datagram: the
  // datagram's own signature has to follow it.
  if (start + OFFLINE_SIGNATURE_HEADER_SIZE >= len) return nullptr;
  const uint32_t expires = i2p::util::BufBE32(buf + start);
  if (i2p::util::NowSeconds() > expires) return nullptr;
  const uint16_t type = i2p::util::BufBE16(buf + start + 4);
  std::shared_ptr<i2p::crypto::Verifier> verifier(i2p::data::IdentityEx::CreateVerifier(type));
  if (!verifier) return nullptr;
  const size_t keyEnd = start + OFFLINE_SIGNATURE_HEADER_SIZE + verifier->GetPublicKeyLen();
  if (keyEnd >= len) return nullptr;
  verifier->SetPublicKey(buf + start + OFFLINE_SIGNATURE_HEADER_SIZE);
  const size_t sigEnd = keyEnd + identity.GetSignatureLen();
  if (sigEnd >= len) return nullptr;
  // The identity's long-term key signs the range from the expiry to the end of the transient key.
  // This ties the transient key to the sender, so it has to hold before the verifier is handed
  // out.
  if (!identity.Verify(buf + start, keyEnd - start, buf + keyEnd)) return nullptr;
  pos = sigEnd;
  return verifier;
}

size_t DatagramDestination::ReadOptions(const uint8_t* buf, size_t len, size_t pos) {
  // m_Options is reused for each datagram, so entries from an earlier one must go before anything
  // can fail.
  m_Options.Clear();
  // Returns the number of bytes used, with 0 meaning failure. Even an empty mapping needs its two
  // size bytes, so 0 can't be a valid length.
  if (pos > len || len - pos < 2) return 0;
  // A declared size past the end would leave the mapping empty and the reader at its first
  // entry, which would then pass for the payload.
  const size_t size = i2p::util::BufBE16(buf + pos);
  // With len 40 and pos 34 there are 6 bytes left, 2 of them the size field, so a declared size of
  // 4 passes and 5 is refused.
  if (size > len - pos - 2) return 0;
  return m_Options.ReadFrom(buf + pos, len - pos);
}

// Form 2 is laid out as identity, flags, optional options, optional offline signature block,
// payload, signature. The signature is found from the end and everything else from the front, with
// pos marking how far the front has been read.
void DatagramDestination::HandleDatagram2(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                                          i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  if (len < DATAGRAM2_MIN_SIZE) {
    LogPrint(eLogWarning, "Datagram: datagram2 is too short ", len);
    return;
  }
  i2p::data::IdentityEx identity;
  const size_t identityLen = identity.FromBuffer(buf, len);
  if (!identityLen) return;
  size_t sigLen = identity.GetSignatureLen();
  if (identityLen + sigLen > len) return;
  const auto& sender = identity.GetIdentHash();
  std::shared_ptr<i2p::data::LeaseSet> ls;
  bool verified = false;
  if (!CheckArrivalSession(*m_Owner, sender, from, "datagram2", ls, verified)) return;
  size_t pos = identityLen + 2;
  const uint8_t flags = buf[identityLen + 1];
  if (flags & DATAGRAM_FLAG_OPTIONS) {
    const size_t read = ReadOptions(buf, len, pos);
    if (!read) {
      LogPrint(eLogWarning, "Datagram: datagram2 can't read options");
      return;
    }
    pos += read;
  }
  // The first test keeps len - pos from wrapping when pos has run past the end. The second makes
  // sure that a whole signature still fits after it.
  if (pos > len || len - pos < sigLen) {
    LogPrint(eLogWarning, "Datagram: datagram2 is too short ", len, " expected ", pos + sigLen);
    return;
  }
  std::shared_ptr<i2p::crypto::Verifier> transient;
  if (flags & DATAGRAM_FLAG_OFFLINE_SIGNATURE) {
    transient = ReadOfflineSignature(buf, len, pos, identity);
    if (!transient) {
      LogPrint(eLogWarning, "Datagram: datagram2 offline signature failed");
      return;
    }
    // With a transient key the trailing signature has that key's length, which can differ from the
    // identity's, so the room left is checked again with the new value.
    sigLen = transient->GetSignatureLen();
    if (pos > len || len - pos < sigLen) {
      LogPrint(eLogWarning, "Datagram: datagram2 is too short ", len, " expected ", pos + sigLen);
      return;
    }
  }
  if (!verified) {
    // The signed range runs from the flags to just before the signature, taking in options and
    // offline block. With identity 391, payload 10 and signature 64, len is 467 and signedLen is
    // 12; with the 32-byte hash that gives the 44 bytes the sender signed.
    const size_t signedLen = len - sigLen - identityLen;
    std::vector<uint8_t> signedData(32 + signedLen);
    std::memcpy(signedData.data(), m_Owner->GetIdentHash().data(), 32);
    std::memcpy(signedData.data() + 32, buf + identityLen, signedLen);
    const uint8_t* signature = buf + len - sigLen;
    const bool ok = transient ? transient->Verify(signedData.data(), signedData.size(), signature)
                              : identity.Verify(signedData.data(), signedData.size(), signature);
    if (!ok) {
      LogPrint(eLogWarning, "Datagram: datagram2 signature verification failed");
      return;
    }
  }
  auto session = ObtainSession(sender);
  // Later datagrams to this sender now go out in form 2 too, whatever default the session was
  // created with.
  session->SetVersion(2);
  if (ls) session->SetRemoteLeaseSet(ls);
  session->NoteIncoming();
  auto r = FindReceiver(toPort);
  if (r)
    r(identity, fromPort, toPort, buf + pos, len - pos - sigLen, (flags & DATAGRAM_FLAG_OPTIONS) ? &m_Options : nullptr);
  else
    LogPrint(eLogWarning, "DatagramDestination: no receiver for port ", toPort);
}

void DatagramDestination::HandleDatagram3(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                                          i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  if (len < DATAGRAM3_MIN_SIZE) {
    LogPrint(eLogWarning, "Datagram: datagram3 is too short ", len);
    return;
  }
  // Form 3 has no signature, so the static key of the ratchet session is the only thing that ties
  // the datagram to its sender. Without a session there is nothing to check.
  if (!from) {
    LogPrint(eLogInfo, "Datagram: datagram3 received from non-ratchets session");
    return;
  }
  const i2p::data::IdentHash sender(buf);
  // This uses FindSession and not ObtainSession, so that a hash which fails the key check below
  // does not create a session.
  auto session = FindSession(sender);
  auto ls = session ? session->GetRemoteLeaseSet() : nullptr;
  if (!ls) ls = m_Owner->FindLeaseSet(sender);
  if (!ls) {
    LogPrint(eLogError, "Datagram: No remote LeaseSet for ", sender.ToBase32());
    return;
  }
  if (!StaticKeyMatches(*ls, *from)) {
    LogPrint(eLogError, "Datagram: Remote LeaseSet static key mismatch for datagram3 from ", sender.ToBase32());
    return;
  }
  // Only a new session is switched to form 3. One that already exists keeps its version, and with
  // it the form used for sending.
  if (!session) {
    session = ObtainSession(sender);
    session->SetVersion(3);
  }
  session->SetRemoteLeaseSet(ls);
  auto r = FindReceiver(toPort);
  if (!r) {
    LogPrint(eLogWarning, "Datagram: no receiver for port ", toPort);
    session->NoteIncoming();
    return;
  }
  size_t pos = 34;
  const uint8_t flags = buf[33];
  if (flags & DATAGRAM_FLAG_OPTIONS) {
    const size_t read = ReadOptions(buf, len, pos);
    if (!read) {
      LogPrint(eLogWarning, "Datagram: datagram3 can't read options");
      return;
    }
    pos += read;
  }
  if (pos > len) {
    LogPrint(eLogWarning, "Datagram: datagram3 is too short ", len, " expected ", pos);
    return;
  }
  r(*ls->GetIdentity(), fromPort, toPort, buf + pos, len - pos, (flags & DATAGRAM_FLAG_OPTIONS) ? &m_Options : nullptr);
  // This comes after the receiver on purpose: replies the receiver has left in this session's
  // queue go out with the flush made here, and SendMsg then has no need to add an empty message.
  session->NoteIncoming();
}

// ---------------------------------------------------------------------------------------
// Receivers

bool DatagramDestination::SetReceiver(const DatagramReceiver& receiver, uint16_t port) {
  return m_Receivers.Set(receiver, port);
}

void DatagramDestination::ResetReceiver(uint16_t port) { m_Receivers.Reset(port); }

bool DatagramDestination::SetRawReceiver(const RawDatagramReceiver& receiver, uint16_t port) {
  // An empty receiver must be passed on as null. Wrapped in the lambda below it would look like a
  // valid receiver and throw when called.
  if (!receiver) return m_RawReceivers.Set(nullptr, port);
  return m_RawReceivers.Set(
      [receiver](uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                 const i2p::garlic::ECIESX25519AEADRatchetSession*) { receiver(fromPort, toPort, buf, len); },
      port);
}

bool DatagramDestination::SetRawSessionReceiver(const RawSessionDatagramReceiver& receiver, uint16_t port) {
  return m_RawReceivers.Set(receiver, port);
}

void DatagramDestination::ResetRawReceiver(uint16_t port) { m_RawReceivers.Reset(port); }

DatagramReceiver DatagramDestination::FindReceiver(uint16_t port) { return m_Receivers.Find(port); }

RawSessionDatagramReceiver DatagramDestination::FindRawReceiver(uint16_t port) { return m_RawReceivers.Find(port); }

bool DatagramDestination::IsRawFromRemote(const i2p::data::IdentHash& remote,
                                          const i2p::garlic::ECIESX25519AEADRatchetSession* from) {
  auto session = FindSession(remote);
  auto ls = session ? session->GetRemoteLeaseSet() : nullptr;
  if (!ls) ls = m_Owner->FindLeaseSet(remote);
  if (!ls) return false;
  // A raw datagram names no sender, so a ratchet arrival is matched by static key alone. Without a
  // ratchet session the answer is yes only for a remote with an existing form 1 session whose
  // lease set has no static key; pub is scratch space for that test.
  if (from) return StaticKeyMatches(*ls, *from);
  uint8_t pub[32];
  return session && session->GetVersion() == 1 && !i2p::client::GetLeaseSetStaticKey(*ls, pub);
}

// Gives the largest payload that, with the form's own fields, still fits in MAX_DATAGRAM_SIZE, the
// size of the inflate buffer. For form 2 with a 391-byte identity and a 64-byte signature, 457
// bytes are taken off. Form 3 reserves room for the largest options whether or not any are sent,
// and other values take nothing off.
size_t MaxDatagramPayload(int form, size_t identityLen, size_t signatureLen) {
  size_t overhead = 0;
  switch (form) {
    case 1:
      overhead = identityLen + signatureLen;
      break;
    case 2:
      overhead = identityLen + 2 + signatureLen;
      break;
    case 3:
      overhead = DATAGRAM3_MIN_SIZE + DATAGRAM3_OPTIONS_MAX_SIZE;
      break;
    default:
      break;
  }
  return overhead < MAX_DATAGRAM_SIZE ? MAX_DATAGRAM_SIZE - overhead : 0;
}

// ---------------------------------------------------------------------------------------
// Sessions

std::shared_ptr<DatagramSession> DatagramDestination::ObtainSession(const i2p::data::IdentHash& ident) {
  // One lock covers both the search and the insertion, so two callers asking for the same remote
  // get the same session.
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto it = m_Sessions.find(ident);
  if (it != m_Sessions.end()) return it->second;
  auto session = std::make_shared<DatagramSession>(m_Owner, ident);
  session->SetVersion(m_Version);
  m_Sessions.emplace(ident, session);
  return session;
}

std::shared_ptr<DatagramSession> DatagramDestination::FindSession(const i2p::data::IdentHash& ident) {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto it = m_Sessions.find(ident);
  return it != m_Sessions.end() ? it->second : nullptr;
}

size_t DatagramDestination::GetNumSessions() const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_Sessions.size();
}

void DatagramDestination::CleanUp() {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  if (m_Sessions.empty()) return;
  LogPrint(eLogDebug, "DatagramDestination: clean up sessions");
  const uint64_t now = i2p::util::NowMilliseconds();
  for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
    // The limit is added to the last activity instead of subtracting the times: a session used
    // after now was read would make the unsigned difference wrap and look idle. Erasing drops only
    // the map's reference, so a session held by a caller or a pending lease set request lives on.
    if (now >= it->second->GetLastActivityTimestamp() + DATAGRAM_SESSION_MAX_IDLE_TIME) {
      LogPrint(eLogInfo, "DatagramDestination: expiring idle session with ", it->first.ToBase32());
      it = m_Sessions.erase(it);
    } else
      ++it;
  }
}

std::shared_ptr<DatagramSession::Info> DatagramDestination::GetInfoForRemote(const i2p::data::IdentHash& remote) {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  for (const auto& [hash, session] : m_Sessions)
    if (hash == remote) return std::make_shared<DatagramSession::Info>(session->GetInfo());
  return nullptr;
}

DatagramSession::DatagramSession(std::shared_ptr<i2p::client::ClientDestination> localDestination,
                                 const i2p::data::IdentHash& remoteIdent)
    : m_LocalDestination(std::move(localDestination)),
      m_RemoteIdent(remoteIdent),
      m_LastUse(i2p::util::NowMilliseconds()) {}

// Queues a message and flushes when the queue is full or the last flush is too long ago. There is
// no timer, so messages below both limits wait for the next call or an explicit flush. A null
// message asks for an immediate flush.
void DatagramSession::SendMsg(std::shared_ptr<I2NPMessage> msg) {
  m_LastUse = i2p::util::NowMilliseconds();
  const bool flushNow = !msg;
  // A null entry is queued only when nothing else is waiting. It gives the flush something to
  // wrap, so that the routing session can still send its own data; real messages already serve
  // that purpose.
  if (msg || m_SendQueue.empty()) m_SendQueue.push_back(msg);
  if (flushNow || m_SendQueue.size() >= DATAGRAM_SEND_QUEUE_MAX_SIZE ||
      m_LastUse > m_LastFlush + DATAGRAM_MAX_FLUSH_INTERVAL) {
    FlushSendQueue(true);
    m_LastFlush = m_LastUse;
  }
}

// Wraps all queued messages for the remote and hands them to the outbound tunnel, or drops them if
// there is no usable path. With keepWhileRequesting the queue is left as it is while a lease set
// request is running.
void DatagramSession::FlushSendQueue(bool keepWhileRequesting) {
  if (m_SendQueue.empty()) return;
  auto path = GetSharedRoutingPath();
  if (!path && keepWhileRequesting && m_RequestingLS) return;
  if (!path || !path->outboundTunnel || !path->remoteLease) {
    m_NumNoPathDrops += int(m_SendQueue.size());
    LogPrint(eLogWarning, "Datagram: No routing path, dropped ", m_SendQueue.size(), " messages, ", m_NumNoPathDrops,
             " total");
    m_SendQueue.clear();
    return;
  }
  const auto& gateway = path->remoteLease->tunnelGateway;
  const uint32_t tunnelID = path->remoteLease->tunnelID;
  if (m_Version == 3) {
    std::vector<std::shared_ptr<I2NPMessage>> msgs(m_SendQueue.begin(), m_SendQueue.end());
    // A non-null path means that the look-up has also set m_RoutingSession, so it is used here
    // without a test.
    auto garlics = m_RoutingSession->WrapMultipleMessages(msgs);
    std::vector<std::shared_ptr<I2NPMessage>> out;
    for (auto& g : garlics)
      if (g) out.push_back(g);
    if (!out.empty()) path->outboundTunnel->SendTunnelDataMsgsTo(gateway.data(), tunnelID, out);
  } else {
    std::vector<i2p::tunnel::TunnelMessageBlock> blocks;
    for (const auto& m : m_SendQueue) {
      auto garlic = m_RoutingSession->WrapSingleMessage(m);
      if (!garlic) continue;
      i2p::tunnel::TunnelMessageBlock block;
      block.deliveryType = i2p::tunnel::eDeliveryTypeTunnel;
      block.hash = gateway;
      block.tunnelID = tunnelID;
      block.data = garlic;
      blocks.push_back(std::move(block));
    }
    if (!blocks.empty()) path->outboundTunnel->SendTunnelDataMsgs(blocks);
  }
  m_SendQueue.clear();
}

std::shared_ptr<i2p::garlic::GarlicRoutingPath> DatagramSession::GetSharedRoutingPath() {
  return GetSharedRoutingPathOnce(0);
}

// Works in three steps, each depending on the one before: a current lease set, a usable routing
// session, then a path with a remote lease and an outbound tunnel. A missing lease set starts a
// request and returns null. The depth limits the restart further down to one.
std::shared_ptr<i2p::garlic::GarlicRoutingPath> DatagramSession::GetSharedRoutingPathOnce(int depth) {
  if (!m_LocalDestination) return nullptr;
  if (!m_RemoteLeaseSet || m_RemoteLeaseSet->IsExpired()) {
    m_RemoteLeaseSet = m_LocalDestination->FindLeaseSet(m_RemoteIdent);
    if (!m_RemoteLeaseSet) {
      RequestLeaseSet();
      return nullptr;
    }
  }
  // The routing session checks take seconds, while the lease end dates further down are compared
  // in milliseconds.
  const uint64_t nowSec = i2p::util::NowSeconds();
  // A ratchet session that read its reply long ago and has not written to the remote since is
  // left too: the remote has dropped (or is about to drop) its side, and the owner's look-up
  // below starts a new one.
  if (!m_RoutingSession || m_RoutingSession->IsTerminated() || !m_RoutingSession->IsReadyToSend() ||
      (m_RoutingSession->GetLastActivityTimestamp() && m_RoutingSession->IsInactive(nowSec)) ||
      m_RoutingSession->IsUnconfirmedAt(nowSec)) {
    std::shared_ptr<i2p::garlic::GarlicRoutingSession> found;
    for (auto it = m_PendingRoutingSessions.begin(); it != m_PendingRoutingSessions.end();) {
      // Pending sessions are held weakly, so one that its owner has dropped disappears from the
      // list here instead of being kept alive by it.
      auto s = it->lock();
      if (!s) {
        it = m_PendingRoutingSessions.erase(it);
        continue;
      }
      if (s->GetOwner() && s->IsReadyToSend() && !s->IsUnconfirmedAt(nowSec)) {
        found = s;
        break;
      }
      ++it;
    }
    if (found) {
      m_RoutingSession = found;
      // Once one pending session has become usable the others are no longer needed for sending.
      m_PendingRoutingSessions.clear();
    } else {
      m_RoutingSession = m_LocalDestination->GetRoutingSession(m_RemoteLeaseSet, true, true);
      if (!m_RoutingSession) return nullptr;
      m_RoutingSession->SetAckRequestInterval(DATAGRAM_SESSION_ACK_REQUEST_INTERVAL);
      // A session that can't send freely yet is remembered, so that a later look-up can return to
      // it once it is ready, even if m_RoutingSession has been replaced by then.
      if (!m_RoutingSession->GetOwner() || !m_RoutingSession->IsReadyToSend())
        m_PendingRoutingSessions.push_back(m_RoutingSession);
    }
  }
  auto path = m_RoutingSession->GetSharedRoutingPath();
  auto pool = m_LocalDestination->GetTunnelPool();
  auto& rng = m_LocalDestination->GetRng();
  if (path) {
    // The clean-up runs even on the second pass, where depth stops its result from causing another
    // restart. On the first pass, removed tags discard both path and session, and the whole
    // look-up runs again.
    if (m_RoutingSession->IsRatchets() && m_RoutingSession->CleanupUnconfirmedTags() && depth == 0) {
      LogPrint(eLogDebug, "Datagram: path reset");
      m_RoutingSession->SetSharedRoutingPath(nullptr);
      m_RoutingSession = nullptr;
      return GetSharedRoutingPathOnce(depth + 1);
    }
    if (path->outboundTunnel && !path->outboundTunnel->IsEstablished()) {
      path->outboundTunnel = pool ? pool->GetNextOutboundTunnel(path->outboundTunnel, 255) : nullptr;
      // The shared path is cleared so that the next look-up builds a new one. The path returned
      // now has no tunnel, which FlushSendQueue treats as no path.
      if (!path->outboundTunnel) m_RoutingSession->SetSharedRoutingPath(nullptr);
    }
    if (path->remoteLease) {
      const uint64_t now = i2p::util::NowMilliseconds();
      // The random part varies the moment at which the lease is given up, so that the switch does
      // not come at one fixed time before expiry.
      const uint64_t fudge = rng() % DATAGRAM_SESSION_LEASE_HANDOVER_FUDGE;
      if (path->remoteLease->endDate < now + fudge + DATAGRAM_SESSION_LEASE_HANDOVER_WINDOW) {
        if (m_RemoteLeaseSet) {
          const uint32_t currentID = path->remoteLease->tunnelID;
          auto leases = m_RemoteLeaseSet->GetNonExpiredLeasesExcluding(
              [currentID](const i2p::data::Lease& l) { return l.tunnelID == currentID; }, true);
          // With no other lease to move to, the shared path is cleared and the next look-up builds
          // a fresh one. This call still returns the path with its current lease.
          if (leases.empty())
            m_RoutingSession->SetSharedRoutingPath(nullptr);
          else
            path->remoteLease = leases[rng() % leases.size()];
        } else {
          LogPrint(eLogWarning, "DatagramSession: no cached remote lease set for ", m_RemoteIdent.ToBase32());
          m_RoutingSession->SetSharedRoutingPath(nullptr);
        }
      }
    }
    return path;
  }
  path = std::make_shared<i2p::garlic::GarlicRoutingPath>();
  if (!m_RemoteLeaseSet) {
    LogPrint(eLogWarning, "DatagramSession: no remote lease set found for ", m_RemoteIdent.ToBase32());
    return nullptr;
  }
  auto leases = m_RemoteLeaseSet->GetNonExpiredLeases(true);
  if (leases.empty()) return nullptr;
  path->remoteLease = leases[rng() % leases.size()];
  auto gateway = i2p::client::GetDestinationEnvironment().findRouter(path->remoteLease->tunnelGateway);
  // The tunnel is chosen to suit the gateway's transports. If the gateway's router info is not
  // known, 255 sets every bit instead.
  const uint8_t transports = gateway ? gateway->GetCompatibleTransports(false) : 255;
  path->outboundTunnel = pool ? pool->GetNextOutboundTunnel(nullptr, transports) : nullptr;
  if (!path->outboundTunnel) return nullptr;
  // The path is shared only once it has both a lease and a tunnel, so the early returns above
  // leave no half-built path behind.
  m_RoutingSession->SetSharedRoutingPath(path);
  return path;
}

void DatagramSession::RequestLeaseSet() {
  if (m_RequestingLS || !m_LocalDestination) return;
  // Set before the request is made, because HandleLeaseSetUpdated clears it and may run before
  // RequestDestination returns. The captured self keeps the session alive until the answer
  // arrives.
  m_RequestingLS = true;
  auto self = shared_from_this();
  m_LocalDestination->RequestDestination(m_RemoteIdent,
                                         [self](std::shared_ptr<i2p::data::LeaseSet> ls) { self->HandleLeaseSetUpdated(ls); });
}

void DatagramSession::HandleLeaseSetUpdated(std::shared_ptr<i2p::data::LeaseSet> ls) {
  m_RequestingLS = false;
  // A lease set that expires no later than the current one is ignored, since NoteIncoming or a
  // look-up may have brought a newer one while the request was running.
  if (ls && (!m_RemoteLeaseSet || ls->GetExpirationTime() > m_RemoteLeaseSet->GetExpirationTime()))
    m_RemoteLeaseSet = ls;
  // Passing false ends the wait. If the request found nothing, the path look-up inside starts
  // another and sets m_RequestingLS again, so with true the queue would be kept through one failed
  // request after another.
  FlushSendQueue(false);
}

void DatagramSession::NoteIncoming() {
  const uint64_t now = i2p::util::NowMilliseconds();
  m_LastUse = now;
  // The session's own path look-up, not the routing session's: a session made by this
  // datagram has no routing session yet, and picking one here finds the incoming ratchet
  // session the datagram came through, whose New Session Reply the wrap below sends.
  if (auto path = GetSharedRoutingPath()) path->updateTime = uint32_t(now / 1000);
  if (m_RoutingSession && m_RoutingSession->IsRatchets()) SendMsg(nullptr);
}

// Only the path is discarded and the routing session stays, so the next look-up picks a new lease
// and tunnel without a new key exchange on that account.
void DatagramSession::ResetRoutingPath() {
  if (!m_RoutingSession) return;
  m_RoutingSession->SetSharedRoutingPath(nullptr);
  m_NumPathResets++;
}

// Fills in what is known at the moment and starts no look-up or request. The gateway and endpoint
// stay unset while there is no routing session or path.
DatagramSession::Info DatagramSession::GetInfo() const {
  Info info;
  info.LastActivity = m_LastUse;
  if (!m_RoutingSession) return info;
  auto path = m_RoutingSession->GetSharedRoutingPath();
  if (!path) return info;
  if (path->remoteLease) info.RemoteGateway = std::make_shared<i2p::data::IdentHash>(path->remoteLease->tunnelGateway);
  if (path->outboundTunnel)
    info.OutboundEndpoint = std::make_shared<i2p::data::IdentHash>(path->outboundTunnel->GetEndpointIdentHash());
  return info;
}

}  // namespace datagram
}  // namespace i2p
