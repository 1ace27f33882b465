#include "transport/SSU2Session.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "crypto/Crypto.h"
#include "i2np/I2NPProtocol.h"
#include "transport/NTCP2DataPhase.h"
#include "transport/SSU2Server.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t kI2NPShortHeaderSize = 9;  // type, message id, expiration in seconds
constexpr size_t kMinDataPacketLen = SSU2_DATA_HEADER_LEN + SSU2_MIN_DATA_PAYLOAD + SSU2_TAG_LEN;

std::string EndpointText(const boost::asio::ip::udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

SSU2Session::SSU2Session(SSU2Server& server, std::shared_ptr<const i2p::data::RouterInfo> router,
                         std::shared_ptr<const i2p::data::RouterInfo::Address> address)
    : TransportSession(router, SSU2_HANDSHAKE_TERMINATION_TIMEOUT),
      m_Server(server),
      m_Router(router),
      m_Address(address),
      m_ConnectTimer(server.GetService()) {
  if (router && address) {
    m_RemoteEndpoint = boost::asio::ip::udp::endpoint(address->host, uint16_t(address->port));
    m_RemoteTransports = router->GetCompatibleTransports(false);
    m_RemotePeerTestTransports = uint8_t((router->IsSSU2PeerTesting(true) ? 4 : 0) | (router->IsSSU2PeerTesting(false) ? 8 : 0));
    m_RemoteVersion = router->GetVersion();
    std::memcpy(m_RemoteIntroKey.data(), address->i.data(), 32);
    RAND_bytes(reinterpret_cast<uint8_t*>(&m_DestConnID), 8);
    RAND_bytes(reinterpret_cast<uint8_t*>(&m_SourceConnID), 8);
    SetMTU(SSU2_DEFAULT_MTU);
  }
}

SSU2Session::~SSU2Session() {
  OPENSSL_cleanse(m_KeyDataSend, 32);
  OPENSSL_cleanse(m_KeyDataReceive, 32);
}

// ---------------------------------------------------------------------------------------
// MTU and version

int SSU2Session::PeerFamily() const {
  if (m_Address)
    return ((m_Address->caps & i2p::data::RouterInfo::eV4) || (m_Address->host.is_v4() && !m_Address->host.is_unspecified()))
               ? 4
               : 6;
  if (m_RemoteEndpoint.address().is_unspecified()) return 0;
  return m_RemoteEndpoint.address().is_v4() ? 4 : 6;
}

std::shared_ptr<const i2p::data::RouterInfo::Address> SSU2Session::FindLocalAddress() const {
  const auto& env = m_Server.GetEnvironment();
  auto addresses = env.localAddresses ? env.localAddresses() : nullptr;
  const int family = PeerFamily();
  if (!addresses || !family) return nullptr;
  auto a = (*addresses)[family == 4 ? i2p::data::RouterInfo::eSSU2V4Idx : i2p::data::RouterInfo::eSSU2V6Idx];
  return a && a->IsSSU2() ? a : nullptr;
}

void SSU2Session::SetMTU(int mtu) {
  auto local = FindLocalAddress();
  if (!local || !local->ssu) return;
  mtu = std::min(mtu, local->ssu->mtu ? local->ssu->mtu : SSU2_MAX_MTU);
  if (m_Address && m_Address->ssu && m_Address->ssu->mtu) mtu = std::min(mtu, m_Address->ssu->mtu);
  mtu = std::clamp(mtu, SSU2_MIN_MTU, SSU2_MAX_MTU);
  m_MaxPayloadSize = size_t(mtu) - (PeerFamily() == 4 ? 60 : 80);
  LogPrint(eLogDebug, "SSU2: Session MTU=", mtu, ", max payload size=", m_MaxPayloadSize);
}

bool SSU2Session::NegotiateVersion(int requested) {
  m_Version = SSU2NegotiatedVersion(requested, m_MaxPayloadSize);
  SetVersion(uint8_t(m_Version));
  return m_Version == requested;
}

i2p::data::RouterInfo::SupportedTransports SSU2Session::GetTransportType() const {
  return m_RemoteEndpoint.address().is_v4() ? i2p::data::RouterInfo::eSSU2V4 : i2p::data::RouterInfo::eSSU2V6;
}

// ---------------------------------------------------------------------------------------
// Handshake

std::unique_ptr<SSU2Handshake> SSU2Session::NewHandshake() {
  auto rng = [&server = m_Server] { return server.Rand(); };
  std::unique_ptr<SSU2Handshake> h;
  if (IsOutgoing() && m_Address) {
    SSU2RemoteRouter bob;
    if (auto ident = GetRemoteIdentity()) bob.identHash = ident->GetIdentHash();
    std::memcpy(bob.staticKey.data(), m_Address->s.data(), 32);
    bob.introKey = m_RemoteIntroKey;
    bob.pq = (m_Address->pqLevel == 3 || m_Address->pqLevel == 4) ? m_Address->pqLevel : 2;
    bob.endpoint = m_RemoteEndpoint;
    h = std::make_unique<SSU2Handshake>(m_Server.GetLocalRouter(), m_Server.GetTokens(), rng, bob);
    h->SetConnIDs(m_DestConnID, m_SourceConnID);
  } else {
    h = std::make_unique<SSU2Handshake>(m_Server.GetLocalRouter(), m_Server.GetTokens(), rng, m_RemoteEndpoint);
    h->SetRouterInfoCheck(
        [this](const std::vector<uint8_t>& ri, const uint8_t* key) { return CheckConfirmedRouterInfo(ri, key); });
  }
  h->SetMaxPayloadSize(m_MaxPayloadSize);
  return h;
}

void SSU2Session::FlushHandshake(uint8_t type) {
  auto datagrams = m_Handshake->TakeDatagrams();
  if (GetState() != eSSU2SessionStateTerminated) SetState(m_Handshake->GetState());
  if (datagrams.empty()) return;
  for (const auto& d : datagrams) {
    m_Server.Send(d.data(), d.size(), nullptr, 0, m_RemoteEndpoint);
    m_SentTypes.push_back(type);
  }
  m_LastSent = std::move(datagrams);
  m_LastSentAt = i2p::util::NowMilliseconds();
  m_NumResends = 0;
}

void SSU2Session::Connect() {
  const int state = GetState();
  if (state != eSSU2SessionStateUnknown && state != eSSU2SessionStateTokenReceived) return;
  auto ident = GetRemoteIdentity();
  LogPrint(eLogDebug, "SSU2: Connecting to ", EndpointText(m_RemoteEndpoint), " (",
           ident ? ident->GetIdentHash().ToShortBase64() : std::string(), ")");
  ArmConnectTimer();
  if (!m_Handshake) m_Handshake = NewHandshake();
  const bool hasToken = m_Server.GetTokens().PeerTokenFor(m_RemoteEndpoint) != 0;
  const bool ok = m_Handshake->Connect();
  FlushHandshake(hasToken ? uint8_t(eSSU2SessionRequest) : uint8_t(eSSU2TokenRequest));
  if (!ok) Terminate();
}

void SSU2Session::ArmConnectTimer() {
  m_ConnectTimer.cancel();
  m_ConnectTimer.expires_after(m_Server.GetConnectTimeout());
  m_ConnectTimer.async_wait([s = shared_from_this()](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted || s->GetState() == eSSU2SessionStateTerminated) return;
    if (s->GetState() == eSSU2SessionStateIntroduced)
      LogPrint(eLogWarning, "SSU2: Session was not introduced after ", SSU2_CONNECT_TIMEOUT, " seconds");
    else
      LogPrint(eLogWarning, "SSU2: Session with ", EndpointText(s->m_RemoteEndpoint), " was not established after ",
               SSU2_CONNECT_TIMEOUT, " seconds");
    s->Terminate();
  });
}

bool SSU2Session::ProcessRetry(const uint8_t* buf, size_t len) {
  if (!m_Handshake || len < SSU2_MIN_PACKET_SIZE) return false;
  std::vector<uint8_t> copy(buf, buf + len);
  const int before = m_Handshake->GetState();
  const bool ok = m_Handshake->ProcessRetry(copy.data(), len);
  FlushHandshake(eSSU2SessionRequest);
  if (ok) return true;
  if (m_Handshake->GetState() == eSSU2SessionStateTokenReceived && before != eSSU2SessionStateTokenReceived) {
    // A Retry that verified but carries no token: Bob refused us.
    const int reason = m_Handshake->GetReceivedTerminationReason();
    LogPrint(eLogWarning, "SSU2: Retry from ", EndpointText(m_RemoteEndpoint), " refused the session, reason ", reason);
    if (reason >= 0) m_TerminationReason = reason;
    Terminate();
  }
  return false;
}

bool SSU2Session::ProcessSessionCreated(const uint8_t* buf, size_t len) {
  if (!m_Handshake || len < SSU2_MIN_PACKET_SIZE) return false;
  std::vector<uint8_t> copy(buf, buf + len);
  if (!m_Handshake->ProcessSessionCreated(copy.data(), len)) return false;
  TakeDataPhaseKeys();
  m_SendPacketNum = 1;  // SessionConfirmed was packet 0
  m_RelayTag = m_Handshake->GetRelayTag();
  SetHandshakeInterval(m_Handshake->GetHandshakeInterval());
  SetVersion(uint8_t(m_Handshake->GetVersion()));
  FlushHandshake(eSSU2SessionConfirmed);
  m_Server.AddSession(shared_from_this());
  return true;
}

bool SSU2Session::ReceiveFirstPacket(uint64_t connID, uint8_t* buf, size_t len) {
  m_SourceConnID = connID;
  m_Handshake = NewHandshake();
  const bool ok = m_Handshake->ReceiveFirstPacket(connID, buf, len);
  m_DestConnID = m_Handshake->GetDestConnID();
  const bool created = m_Handshake->GetState() == eSSU2SessionStateSessionCreatedSent;
  FlushHandshake(created ? uint8_t(eSSU2SessionCreated) : uint8_t(eSSU2Retry));
  if (ok && created && !m_Server.AddSession(shared_from_this())) {
    LogPrint(eLogWarning, "SSU2: Session with connection id ", connID, " already exists");
    SetState(eSSU2SessionStateTerminated);
    return false;
  }
  return ok;
}

bool SSU2Session::ReceiveOutOfSessionPeerTest(uint8_t*, size_t) {
  LogPrint(eLogWarning, "SSU2:  Unexpected peer test message for this session type");
  return false;
}

bool SSU2Session::CheckConfirmedRouterInfo(const std::vector<uint8_t>& ri, const uint8_t* staticKey) {
  const auto& env = m_Server.GetEnvironment();
  auto r = env.addRouterInfo ? env.addRouterInfo(ri.data(), ri.size()) : nullptr;
  if (!r || !r->GetRouterIdentity()) {
    LogPrint(eLogError, "SSU2: SessionConfirmed malformed RouterInfo block");
    return false;
  }
  const bool v4 = m_RemoteEndpoint.address().is_v4();
  auto addr = v4 ? r->GetSSU2V4Address() : r->GetSSU2V6Address();
  if (!addr || std::memcmp(addr->s.data(), staticKey, 32)) {
    LogPrint(eLogError, "SSU2: Wrong static key in SessionConfirmed from ", r->GetIdentHashBase64());
    return false;
  }
  m_Router = r;
  m_Address = addr;
  std::memcpy(m_RemoteIntroKey.data(), addr->i.data(), 32);
  m_RemoteTransports = r->GetCompatibleTransports(false);
  m_RemotePeerTestTransports = uint8_t((r->IsSSU2PeerTesting(true) ? 4 : 0) | (r->IsSSU2PeerTesting(false) ? 8 : 0));
  m_RemoteVersion = r->GetVersion();
  SetRemoteIdentity(r->GetRouterIdentity());
  return true;
}

bool SSU2Session::ProcessSessionConfirmed(const uint8_t* buf, size_t len) {
  if (!m_Handshake || len < SSU2_MIN_PACKET_SIZE) return false;
  std::vector<uint8_t> copy(buf, buf + len);
  if (!m_Handshake->ProcessSessionConfirmed(copy.data(), len)) return false;
  if (m_Handshake->GetState() != eSSU2SessionStateEstablished) return true;  // the other fragment is still due
  TakeDataPhaseKeys();
  SetHandshakeInterval(m_Handshake->GetHandshakeInterval());
  SetVersion(uint8_t(m_Handshake->GetVersion()));
  m_Server.RegisterRouterSession(shared_from_this());
  Established();
  SendAck(0);  // SessionConfirmed was Alice's packet 0
  return true;
}

void SSU2Session::TakeDataPhaseKeys() {
  std::memcpy(m_KeyDataSend, m_Handshake->GetKeyDataSend(), 32);
  std::memcpy(m_KeyHeaderSend, m_Handshake->GetKeyHeaderSend(), 32);
  std::memcpy(m_KeyDataReceive, m_Handshake->GetKeyDataReceive(), 32);
  std::memcpy(m_KeyHeaderReceive, m_Handshake->GetKeyHeaderReceive(), 32);
}

size_t SSU2Session::ResendDue(uint64_t nowMs) {
  const int state = GetState();
  if (state == eSSU2SessionStateEstablished || state == eSSU2SessionStateTerminated || m_LastSent.empty()) return 0;
  if (nowMs < m_LastSentAt + SSU2_HANDSHAKE_RESEND_INTERVAL || m_NumResends >= SSU2_MAX_HANDSHAKE_RESENDS) return 0;
  for (const auto& d : m_LastSent) m_Server.Send(d.data(), d.size(), nullptr, 0, m_RemoteEndpoint);
  m_LastSentAt = nowMs;
  m_NumResends++;
  return m_LastSent.size();
}

// ---------------------------------------------------------------------------------------
// Established and terminated

void SSU2Session::Established() {
  SetState(eSSU2SessionStateEstablished);
  m_Handshake.reset();
  m_LastSent.clear();
  m_ConnectTimer.cancel();
  SetTerminationTimeout(SSU2_TERMINATION_TIMEOUT);
  SetLastActivityTimestamp(i2p::util::NowSeconds());
  PackQueuedMessages();
  const auto& env = m_Server.GetEnvironment();
  if (env.peerConnected) env.peerConnected(shared_from_this());
  auto ident = GetRemoteIdentity();
  LogPrint(eLogDebug, "SSU2: Session with ", EndpointText(m_RemoteEndpoint), " (",
           ident ? ident->GetIdentHash().ToShortBase64() : std::string(), ") established");
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(m_OnEstablishedMutex);
    f = std::move(m_OnEstablished);
    m_OnEstablished = nullptr;
  }
  if (f) f();
}

void SSU2Session::SetOnEstablished(std::function<void()> f) {
  std::lock_guard<std::mutex> l(m_OnEstablishedMutex);
  m_OnEstablished = std::move(f);
}

void SSU2Session::Done() {
  boost::asio::post(m_Server.GetService(), [s = shared_from_this()] { s->RequestTermination(eSSU2TerminationReasonNormalClose); });
}

void SSU2Session::RequestTermination(SSU2TerminationReason reason) {
  if (GetState() == eSSU2SessionStateTerminated) return;
  if (IsEstablished()) {
    m_TerminationReason = reason;
    uint8_t payload[32];
    size_t n = SSU2WriteTerminationBlock(payload, sizeof(payload), 0, reason);
    n += SSU2WritePaddingBlockOf(payload + n, sizeof(payload) - n, n < SSU2_MIN_DATA_PAYLOAD ? 8 : 0);
    SendData(payload, n);
  }
  Terminate();
}

void SSU2Session::Terminate() {
  if (m_State.exchange(eSSU2SessionStateTerminated) == eSSU2SessionStateTerminated) return;
  m_ConnectTimer.cancel();
  {
    std::lock_guard<std::mutex> l(m_OnEstablishedMutex);
    m_OnEstablished = nullptr;
  }
  if (m_RelayTag) m_Server.RemoveRelay(m_RelayTag);
  m_Server.AddConnectedRecently(m_RemoteEndpoint, GetLastActivityTimestamp());
  m_LastSent.clear();
  m_Handshake.reset();
  DropQueued();
  auto self = shared_from_this();
  m_Server.RemoveSession(m_SourceConnID);
  if (IsOutgoing() && m_Server.FindPendingOutgoingSession(m_RemoteEndpoint) == self)
    m_Server.RemovePendingOutgoingSession(m_RemoteEndpoint);
  const auto& env = m_Server.GetEnvironment();
  if (env.peerDisconnected) env.peerDisconnected(self);
  auto ident = GetRemoteIdentity();
  if (ident)
    LogPrint(eLogDebug, "SSU2: Session with ", EndpointText(m_RemoteEndpoint), " (", ident->GetIdentHash().ToShortBase64(),
             ") terminated");
  else
    LogPrint(eLogDebug, "SSU2: Session with ", EndpointText(m_RemoteEndpoint), " terminated");
}

void SSU2Session::DropQueued() {
  {
    std::lock_guard<std::mutex> l(m_HandoverMutex);
    m_OutQueue.splice(m_OutQueue.end(), m_HandoverQueue);
  }
  for (auto& m : m_OutQueue) m->Drop();
  m_OutQueue.clear();
  SetSendQueueSize(0);
}

void SSU2Session::HandOverQueue(SSU2Session& to) {
  std::list<std::shared_ptr<I2NPMessage>> msgs;
  {
    std::lock_guard<std::mutex> l(m_HandoverMutex);
    msgs.splice(msgs.end(), m_HandoverQueue);
  }
  msgs.splice(msgs.begin(), m_OutQueue);
  SetSendQueueSize(0);
  if (!msgs.empty()) to.SendI2NPMessages(msgs);
}

// ---------------------------------------------------------------------------------------
// Data packets

uint32_t SSU2Session::SendData(const uint8_t* payload, size_t len, uint8_t flag) {
  if (len < SSU2_MIN_DATA_PAYLOAD || len + SSU2_DATA_HEADER_LEN > SSU2_MAX_PACKET_SIZE) {
    LogPrint(eLogWarning, "SSU2: Data message payload length ", len, " is out of range");
    return 0;
  }
  const size_t total = SSU2_DATA_HEADER_LEN + len + SSU2_TAG_LEN;
  if (total > SSU2_MAX_PACKET_SIZE) {
    LogPrint(eLogWarning, "SSU2: Data message payload length ", len, " is out of range");
    return 0;
  }
  uint8_t packet[SSU2_MAX_PACKET_SIZE];
  SSU2WriteConnID(packet, m_DestConnID);
  i2p::util::PutBE32(packet + 8, m_SendPacketNum);
  packet[12] = eSSU2Data;
  packet[13] = flag;
  packet[14] = packet[15] = 0;
  uint8_t nonce[12];
  SSU2CreateNonce(m_SendPacketNum, nonce);
  if (!i2p::crypto::AEADChaCha20Poly1305(payload, len, packet, SSU2_DATA_HEADER_LEN, m_KeyDataSend, nonce,
                                         packet + SSU2_DATA_HEADER_LEN, len + SSU2_TAG_LEN, true)) {
    LogPrint(eLogError, "SSU2: Data message AEAD encryption failed");
    return 0;
  }
  SSU2MaskConnID(packet, total, m_RemoteIntroKey.data());
  SSU2MaskHeaderRest(packet, total, m_KeyHeaderSend);
  m_Server.Send(packet, total, nullptr, 0, m_RemoteEndpoint);
  UpdateNumSentBytes(len + 32);
  return m_SendPacketNum++;
}

void SSU2Session::SendAck(uint32_t packetNum) {
  uint8_t payload[SSU2_MIN_DATA_PAYLOAD + 16];
  payload[0] = eSSU2BlkAck;
  i2p::util::PutBE16(payload + 1, 5);
  i2p::util::PutBE32(payload + 3, packetNum);  // Ack Through
  payload[7] = 0;                               // no earlier packets acknowledged
  size_t n = 8;
  n += SSU2WritePaddingBlock(payload + n, sizeof(payload) - n, 0, m_Server.Rand());
  SendData(payload, n);
}

void SSU2Session::SendKeepAlive() {
  if (!IsEstablished()) return;
  uint8_t payload[20];
  const size_t len = std::max<size_t>(5, std::min<size_t>(17, m_Server.Rand() & 0x1F));
  const size_t n = SSU2WritePaddingBlockOf(payload, sizeof(payload), len);
  SendData(payload, n, 1);
}

void SSU2Session::SendLocalRouterInfo(bool update) {
  // The own record goes in a RouterInfo block with the data phase; until then the base's
  // DatabaseStore carries it.
  TransportSession::SendLocalRouterInfo(update);
}

void SSU2Session::SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage>>& msgs) {
  if (msgs.empty()) return;
  {
    std::lock_guard<std::mutex> l(m_HandoverMutex);
    m_HandoverQueue.splice(m_HandoverQueue.end(), msgs);
  }
  boost::asio::post(m_Server.GetService(), [s = shared_from_this()] {
    {
      std::lock_guard<std::mutex> l(s->m_HandoverMutex);
      s->m_OutQueue.splice(s->m_OutQueue.end(), s->m_HandoverQueue);
    }
    const int state = s->GetState();
    if (state == eSSU2SessionStateTerminated || state == eSSU2SessionStateClosing) {
      s->DropQueued();
      return;
    }
    while (s->m_OutQueue.size() > SSU2_MAX_OUT_QUEUE_SIZE) {
      s->m_OutQueue.front()->Drop();
      s->m_OutQueue.pop_front();
    }
    s->SetSendQueueSize(s->m_OutQueue.size());
    if (s->IsEstablished()) s->PackQueuedMessages();
  });
}

void SSU2Session::PackQueuedMessages() {
  while (!m_OutQueue.empty()) {
    auto msg = m_OutQueue.front();
    m_OutQueue.pop_front();
    // One message per packet; larger ones wait for fragmentation, which the data phase brings.
    std::vector<uint8_t> payload(m_MaxPayloadSize);
    size_t n = WriteNTCP2I2NPBlock(payload.data(), payload.size() - SSU2_TAG_LEN, *msg);
    if (!n) {
      LogPrint(eLogWarning, "SSU2: I2NP message of ", msg->GetLength(), " bytes does not fit one packet; dropped");
      msg->Drop();
      continue;
    }
    if (n < SSU2_MIN_DATA_PAYLOAD) n += SSU2WritePaddingBlockOf(payload.data() + n, payload.size() - n, 5);
    SendData(payload.data(), n);
  }
  SetSendQueueSize(0);
}

void SSU2Session::ReceiveDataPacket(const uint8_t* buf, size_t len, const boost::asio::ip::udp::endpoint&) {
  if (len < kMinDataPacketLen || len > SSU2_MAX_PACKET_SIZE) {
    LogPrint(eLogWarning, "SSU2: Data message length ", len, " is out of range");
    return;
  }
  const auto& local = m_Server.GetLocalRouter();
  if (!local) return;
  uint8_t packet[SSU2_MAX_PACKET_SIZE];
  std::memcpy(packet, buf, len);
  SSU2MaskConnID(packet, len, local->introKey.data());
  SSU2MaskHeaderRest(packet, len, m_KeyHeaderReceive);
  if (packet[12] != eSSU2Data) {
    LogPrint(eLogDebug, "SSU2: Unexpected message type ", int(packet[12]), " in the data phase");
    return;
  }
  const uint32_t packetNum = i2p::util::BufBE32(packet + 8);
  uint8_t nonce[12];
  SSU2CreateNonce(packetNum, nonce);
  const size_t payloadLen = len - SSU2_DATA_HEADER_LEN - SSU2_TAG_LEN;
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  if (!i2p::crypto::AEADChaCha20Poly1305(packet + SSU2_DATA_HEADER_LEN, payloadLen, packet, SSU2_DATA_HEADER_LEN,
                                         m_KeyDataReceive, nonce, payload, payloadLen, false)) {
    LogPrint(eLogWarning, "SSU2: Data AEAD verification failed ");
    return;
  }
  UpdateNumReceivedBytes(len);
  SSU2WalkBlocks(payload, payloadLen, [this](uint8_t t, const uint8_t* d, size_t s) { HandleDataBlock(t, d, s); });
  if ((packet[13] & 0x01) && IsEstablished()) SendAck(packetNum);
}

void SSU2Session::HandleDataBlock(uint8_t type, const uint8_t* data, size_t size) {
  if (GetState() == eSSU2SessionStateTerminated) return;
  switch (type) {
    case eSSU2BlkAck:
      if (GetState() == eSSU2SessionStateSessionConfirmedSent) Established();
      break;
    case eSSU2BlkI2NPMessage: {
      if (size < kI2NPShortHeaderSize) {
        LogPrint(eLogError, "SSU2: I2NP block is too short ", size);
        break;
      }
      auto msg = NewI2NPMessage(size);
      if (!msg || msg->offset + size + 7 > msg->maxLen) {
        LogPrint(eLogError, "SSU2: I2NP block is too long for I2NP message");
        break;
      }
      msg->len = msg->offset + I2NP_HEADER_SIZE;
      msg->SetTypeID(data[0]);
      std::memcpy(msg->GetHeader() + I2NP_HEADER_MSGID_OFFSET, data + 1, 4);
      msg->SetExpiration(uint64_t(i2p::util::BufBE32(data + 5)) * 1000);
      msg->SetSize(uint16_t(size - kI2NPShortHeaderSize));
      msg->SetChks(0);
      std::memcpy(msg->GetPayload(), data + kI2NPShortHeaderSize, size - kI2NPShortHeaderSize);
      msg->len += size - kI2NPShortHeaderSize;
      const auto& env = m_Server.GetEnvironment();
      if (env.receivedMessage) env.receivedMessage(std::move(msg));
      break;
    }
    case eSSU2BlkTermination: {
      const int reason = size >= 9 ? data[8] : 0;
      LogPrint(eLogDebug, "SSU2: Termination reason=", reason);
      m_TerminationReason = eSSU2TerminationReasonTerminationReceived;
      if (reason == eSSU2TerminationReasonTerminationReceived)
        Terminate();
      else
        RequestTermination(eSSU2TerminationReasonTerminationReceived);
      break;
    }
    default:
      break;  // the other blocks come with the data phase
  }
}

}  // namespace transport
}  // namespace i2p
