/*
 * Runs one SSU2 link to a peer over UDP, from the first handshake datagram to termination. A
 * handshake object produces and checks the opening messages, and once it yields keys the session
 * copies them, registers itself with the server and drops the handshake on reaching the
 * established state. From then on received packets are unmasked, decrypted and split into blocks
 * that go to the data phase, the router environment or the relay and peer-test handlers, while
 * outgoing messages pass through a locked handover queue onto the server's loop and leave through
 * one encrypting send routine. The atomic state steers nearly every step, and the handover queue
 * and the established callback have their own mutexes because other threads may touch them.
 */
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

// One cipher context per thread for the data packets, so that a packet costs neither a context
// allocation nor a cipher lookup; each call sets its own key and nonce.
i2p::crypto::AEADChaCha20Poly1305Encryptor& DataEncryptor() {
  thread_local i2p::crypto::AEADChaCha20Poly1305Encryptor encryptor;
  return encryptor;
}

i2p::crypto::AEADChaCha20Poly1305Decryptor& DataDecryptor() {
  thread_local i2p::crypto::AEADChaCha20Poly1305Decryptor decryptor;
  return decryptor;
}

// The smallest packet that can hold a header, the minimum payload and the tag. ReceiveDataPacket
// checks it before subtracting header and tag from the length, so the unsigned payload length
// cannot wrap. SendData holds outgoing payloads to the same minimum.
constexpr size_t kMinDataPacketLen = SSU2_DATA_HEADER_LEN + SSU2_MIN_DATA_PAYLOAD + SSU2_TAG_LEN;
// The router's errors of a family (i2p::RouterError) that an Address block changes.
constexpr int eSSU2RouterErrorNone = 0;
constexpr int eSSU2RouterErrorSymmetricNAT = 3;
constexpr int eSSU2RouterErrorFullConeNAT = 4;
// The record in SessionConfirmed: at most this old or this far ahead of our clock (ms), and of
// this version or newer unless it has a high-bandwidth letter.
constexpr uint64_t kRouterInfoMaxAge = 5400000;
constexpr uint64_t kRouterInfoMaxFuture = 120000;
constexpr int kMinVersionWithoutHighBandwidth = 957;

std::string EndpointText(const boost::asio::ip::udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

}  // namespace

// With a router and an address the session is outgoing and fills in what it knows of the peer.
// Without them it is incoming, and the same fields are filled later by ReceiveFirstPacket and
// CheckConfirmedRouterInfo. The data phase gets hooks that call back into this object through a
// plain pointer, which suits a member that lives no longer than its session.
SSU2Session::SSU2Session(SSU2Server& server, std::shared_ptr<const i2p::data::RouterInfo> router,
                         std::shared_ptr<const i2p::data::RouterInfo::Address> address)
    : TransportSession(router, SSU2_HANDSHAKE_TERMINATION_TIMEOUT),
      m_Server(server),
      m_Router(router),
      m_Address(address),
      m_ConnectTimer(std::make_unique<boost::asio::steady_timer>(server.GetService())),
      m_DataPhase(SSU2DataPhaseHooks{
          [this](const uint8_t* blocks, size_t len, uint8_t flag) { return SendData(blocks, len, flag); },
          [this](std::shared_ptr<I2NPMessage> msg) { OnMessageReceived(std::move(msg)); },
          [this] { return m_Server.Rand(); }}) {
  m_CreationTime = uint32_t(i2p::util::NowSeconds());
  m_DataPhase.SetPools(server.GetDataPhasePools());
  if (router && address) {
    m_RemoteEndpoint = boost::asio::ip::udp::endpoint(address->host, uint16_t(address->port));
    m_RemoteTransports = router->GetCompatibleTransports(false);
    // Bit mask of the families in which the peer offers peer tests: 4 for the true call, 8 for the
    // false one, so a peer offering both gives 12 and one offering neither gives 0.
    m_RemotePeerTestTransports = uint8_t((router->IsSSU2PeerTesting(true) ? 4 : 0) | (router->IsSSU2PeerTesting(false) ? 8 : 0));
    m_RemoteVersion = router->GetVersion();
    std::memcpy(m_RemoteIntroKey.data(), address->i.data(), 32);
    // An outgoing session draws both connection IDs itself. An incoming one takes its IDs from the
    // peer's first packet.
    RAND_bytes(reinterpret_cast<uint8_t*>(&m_DestConnID), 8);
    RAND_bytes(reinterpret_cast<uint8_t*>(&m_SourceConnID), 8);
    // Comes last because the MTU depends on the family, which PeerFamily reads from the address,
    // and on the matching local address.
    SetMTU(SSU2_DEFAULT_MTU);
  }
}

SSU2Session::~SSU2Session() {
  // OPENSSL_cleanse is used since a plain memset on an object about to die may be optimised away,
  // leaving the data keys in freed memory.
  OPENSSL_cleanse(m_KeyDataSend, 32);
  OPENSSL_cleanse(m_KeyDataReceive, 32);
}

// ---------------------------------------------------------------------------------------
// MTU and version

int SSU2Session::PeerFamily() const {
  // The published address decides before the endpoint does, because an introduced peer may have no
  // endpoint yet. The V4 capability or a specified IPv4 host gives 4; an unspecified IPv4 host
  // without that capability counts as 6.
  if (m_Address)
    return ((m_Address->caps & i2p::data::RouterInfo::eV4) || (m_Address->host.is_v4() && !m_Address->host.is_unspecified()))
               ? 4
               : 6;
  // A default endpoint has an unspecified address, so 0 tells callers that the family is not known
  // yet.
  if (m_RemoteEndpoint.address().is_unspecified()) return 0;
  return m_RemoteEndpoint.address().is_v4() ? 4 : 6;
}

std::shared_ptr<const i2p::data::RouterInfo::Address> SSU2Session::FindLocalAddress() const {
  const int family = PeerFamily();
  if (!family) return nullptr;
  return FindLocalAddress(family == 4);
}

// Gives null when the environment has no address table, when the slot of the family is empty, or
// when what it holds is not an SSU2 address. Callers must test the result.
std::shared_ptr<const i2p::data::RouterInfo::Address> SSU2Session::FindLocalAddress(bool v4) const {
  const auto& env = m_Server.GetEnvironment();
  auto addresses = env.localAddresses ? env.localAddresses() : nullptr;
  if (!addresses) return nullptr;
  auto a = (*addresses)[v4 ? i2p::data::RouterInfo::eSSU2V4Idx : i2p::data::RouterInfo::eSSU2V6Idx];
  return a && a->IsSSU2() ? a : nullptr;
}

// Keeps the intro key in step with the address, since SendData masks the connection ID of outgoing
// packets with that key. A null address clears m_Address but leaves the last key in place.
void SSU2Session::SetAddress(std::shared_ptr<const i2p::data::RouterInfo::Address> a) {
  m_Address = std::move(a);
  if (m_Address) std::memcpy(m_RemoteIntroKey.data(), m_Address->i.data(), 32);
}

// Falls back to a default-constructed hash while the peer's identity is unknown, as on an incoming
// session before SessionConfirmed.
i2p::data::IdentHash SSU2Session::RemoteHash() const {
  auto ident = GetRemoteIdentity();
  return ident ? ident->GetIdentHash() : i2p::data::IdentHash();
}

// ---------------------------------------------------------------------------------------
// Status of the session's family

int SSU2Session::OwnStatusForPeer() const {
  const int family = PeerFamily();
  const auto& env = m_Server.GetEnvironment();
  // 2 is the answer when the family or the status source is missing. NewHandshake acts on 1, so an
  // unknown status does not make us ask for a relay tag.
  if (!family || !env.routerStatus) return 2;
  return env.routerStatus(family == 4);
}

void SSU2Session::MarkTesting(bool on) {
  const int family = PeerFamily();
  const auto& env = m_Server.GetEnvironment();
  if (!family) return;
  if (env.setTesting) env.setTesting(family == 4, on);
  if (!on) m_Server.VoteClockOffset(0, nullptr);
}

bool SSU2Session::IsFamilyUnderTest() const {
  const int family = PeerFamily();
  const auto& env = m_Server.GetEnvironment();
  return family && env.isTesting && env.isTesting(family == 4);
}

void SSU2Session::ApplyRouterStatus(int status) {
  const int family = PeerFamily();
  const auto& env = m_Server.GetEnvironment();
  if (family && env.setRouterStatus) env.setRouterStatus(family == 4, status);
}

void SSU2Session::SetMTU(int mtu) {
  // Without a local SSU2 address of the peer's family nothing changes, and the payload size set
  // earlier stays in force.
  auto local = FindLocalAddress();
  if (!local || !local->ssu) return;
  mtu = std::min(mtu, local->ssu->mtu ? local->ssu->mtu : SSU2_MAX_MTU);
  if (m_Address && m_Address->ssu && m_Address->ssu->mtu) mtu = std::min(mtu, m_Address->ssu->mtu);
  // By now mtu is the smallest of the request, our own limit and the peer's published limit, where
  // a published 0 means no limit was given. Clamping comes last so that an extreme published value
  // cannot push the size outside the supported range.
  mtu = std::clamp(mtu, SSU2_MIN_MTU, SSU2_MAX_MTU);
  // Takes off the IP header (20 bytes for IPv4, 40 for IPv6), 8 for UDP, 16 for the packet header
  // and 16 for the tag. An MTU of 1400 leaves 1340 bytes of blocks over IPv4 and 1320 over IPv6.
  m_MaxPayloadSize = size_t(mtu) - (PeerFamily() == 4 ? 60 : 80);
  m_DataPhase.SetMaxPayloadSize(m_MaxPayloadSize);
  LogPrint(eLogDebug, "SSU2: Session MTU=", mtu, ", max payload size=", m_MaxPayloadSize);
}

bool SSU2Session::NegotiateVersion(int requested) {
  // The result depends on the payload size as well as on the request, so SetMTU has to run first.
  // The return value is true just when the requested version was granted unchanged.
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
  // Captures the server and not the session, so the generator does not depend on this object.
  auto rng = [&server = m_Server] { return server.Rand(); };
  std::unique_ptr<SSU2Handshake> h;
  if (IsOutgoing() && m_Address) {
    SSU2RemoteRouter bob;
    if (auto ident = GetRemoteIdentity()) bob.identHash = ident->GetIdentHash();
    std::memcpy(bob.staticKey.data(), m_Address->s.data(), 32);
    bob.introKey = m_RemoteIntroKey;
    // Levels 3 and 4 are handed on as published; any other value becomes 2.
    bob.pq = (m_Address->pqLevel == 3 || m_Address->pqLevel == 4) ? m_Address->pqLevel : 2;
    bob.endpoint = m_RemoteEndpoint;
    h = std::make_unique<SSU2Handshake>(m_Server.GetLocalRouter(), m_Server.GetTokens(), rng, bob);
    h->SetConnIDs(m_DestConnID, m_SourceConnID);
    // Firewalled: ask an introducer-capable Bob for a relay tag, always while we have fewer
    // than three introducers of the family, else every other time.
    if (OwnStatusForPeer() == 1 && m_Address->IsIntroducer() &&
        (m_Server.GetIntroducers(PeerFamily() == 4).size() < size_t(SSU2_MAX_NUM_INTRODUCERS) || (m_Server.Rand() & 1)))
      h->SetRequestRelayTag(true);
  } else {
    // An incoming peer is known by its endpoint alone at this point. Its identity, address and
    // keys reach the session through the RouterInfo check installed below, when SessionConfirmed
    // arrives.
    h = std::make_unique<SSU2Handshake>(m_Server.GetLocalRouter(), m_Server.GetTokens(), rng, m_RemoteEndpoint);
    h->SetRouterInfoCheck(
        [this](const std::vector<uint8_t>& ri, const uint8_t* key) { return CheckConfirmedRouterInfo(ri, key); });
    h->SetRelayTagSource([this]() -> uint32_t {
      // We become an introducer of this peer only when we take transit tunnels and our
      // address of the family says so.
      const auto& env = m_Server.GetEnvironment();
      auto local = FindLocalAddress();
      // A relay tag of 0 means that none was given, and a nonzero m_RelayTag means this session
      // already has one. Where the environment cannot say whether we accept tunnels, that
      // condition does not stand in the way.
      if (m_RelayTag || !local || !local->IsIntroducer() || (env.acceptsTunnels && !env.acceptsTunnels())) return 0;
      uint32_t tag = m_Server.Rand();
      // A random 0 would read as no tag, so it is moved to 1.
      if (!tag) tag = 1;
      // The tag is stored in the session after the server has accepted it. On a refusal m_RelayTag
      // stays 0, and Terminate has no entry to take back.
      if (!m_Server.AddRelay(tag, shared_from_this())) return 0;
      m_RelayTag = tag;
      return tag;
    });
  }
  h->SetMaxPayloadSize(m_MaxPayloadSize);
  // Runs when the handshake is fully configured, so the environment's hook sees the final settings
  // and can still change them before a message is built.
  if (const auto& prepare = m_Server.GetEnvironment().prepareHandshake) prepare(*h);
  return h;
}

// Carries the result of a handshake step outward: it copies the handshake's state to the session,
// sends the datagrams and keeps them for repetition. The type is recorded once for each datagram,
// so a SessionConfirmed split in two leaves two entries.
void SSU2Session::FlushHandshake(uint8_t type) {
  auto datagrams = m_Handshake->TakeDatagrams();
  // A session that has been terminated must not be brought back by a late handshake step.
  if (GetState() != eSSU2SessionStateTerminated) SetState(m_Handshake->GetState());
  // A step that produced nothing leaves the previous message and its resend counter alone, so
  // ResendDue can go on repeating it.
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
  // A connection starts from a fresh session or from one that has received a token. Other states
  // make the call do nothing, so a second Connect does not restart a running handshake.
  if (state != eSSU2SessionStateUnknown && state != eSSU2SessionStateTokenReceived) return;
  auto ident = GetRemoteIdentity();
  LogPrint(eLogDebug, "SSU2: Connecting to ", EndpointText(m_RemoteEndpoint), " (",
           ident ? ident->GetIdentHash().ToShortBase64() : std::string(), ")");
  ArmConnectTimer();
  if (!m_Handshake) m_Handshake = NewHandshake();
  // Read before the handshake runs, because it labels what Connect is about to send: a stored
  // token leads to SessionRequest, a missing one to TokenRequest.
  const bool hasToken = m_Server.GetTokens().PeerTokenFor(m_RemoteEndpoint) != 0;
  const bool ok = m_Handshake->Connect();
  FlushHandshake(hasToken ? uint8_t(eSSU2SessionRequest) : uint8_t(eSSU2TokenRequest));
  if (!ok) Terminate();
}

// Nothing is sent here; the session waits for an introduction. The connect timer bounds that wait,
// and its handler recognises this state to log the right reason.
void SSU2Session::AwaitIntroduction() {
  SetState(eSSU2SessionStateIntroduced);
  ArmConnectTimer();
}

void SSU2Session::ArmConnectTimer() {
  if (!m_ConnectTimer) return;
  // Cancelling makes the earlier wait complete with operation_aborted, which the handler ignores,
  // so arming again simply extends the time. The handler holds a shared pointer, which keeps the
  // session alive while the wait is pending and means this cannot be called from the constructor.
  m_ConnectTimer->cancel();
  m_ConnectTimer->expires_after(m_Server.GetConnectTimeout());
  m_ConnectTimer->async_wait([s = shared_from_this()](const boost::system::error_code& ec) {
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
  // The handshake works on a writable buffer while the caller's is const, so it gets a copy. The
  // two Process methods below do the same.
  std::vector<uint8_t> copy(buf, buf + len);
  // Compared with the state afterwards to tell a Retry that advanced the handshake from a packet
  // that failed and changed nothing. Without it, a stray packet arriving in the token-received
  // state would be taken for a refusal.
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
  // Data keys are ready as soon as SessionCreated verifies, but the session is not established
  // yet. That waits for the peer's first Ack block, which HandleDataBlock turns into a call of
  // Established; until then the handshake object stays and SessionConfirmed can be repeated.
  TakeDataPhaseKeys();
  m_SendPacketNum = 1;  // SessionConfirmed was packet 0
  m_RelayTag = m_Handshake->GetRelayTag();
  SetHandshakeInterval(m_Handshake->GetHandshakeInterval());
  SetVersion(uint8_t(m_Handshake->GetVersion()));
  FlushHandshake(eSSU2SessionConfirmed);
  m_Server.AddSession(shared_from_this());
  return true;
}

// The connection ID the peer put in its packet becomes our source ID, and the handshake supplies
// the destination ID after reading the header. The session enters the server's table when the
// answer was SessionCreated; after a Retry it stays out, because the peer still has to come back
// with a token.
bool SSU2Session::ReceiveFirstPacket(uint64_t connID, uint8_t* buf, size_t len) {
  m_SourceConnID = connID;
  m_Handshake = NewHandshake();
  const bool ok = m_Handshake->ReceiveFirstPacket(connID, buf, len);
  m_DestConnID = m_Handshake->GetDestConnID();
  const bool created = m_Handshake->GetState() == eSSU2SessionStateSessionCreatedSent;
  FlushHandshake(created ? uint8_t(eSSU2SessionCreated) : uint8_t(eSSU2Retry));
  // Skips the registration if this same session already holds the ID. A different session under
  // that ID makes AddSession fail, and this one ends directly through its state, since it owns no
  // table entry to remove.
  if (ok && created && m_Server.FindSessionByConnID(connID) != shared_from_this() &&
      !m_Server.AddSession(shared_from_this())) {
    LogPrint(eLogWarning, "SSU2: Session with connection id ", connID, " already exists");
    SetState(eSSU2SessionStateTerminated);
    return false;
  }
  return ok;
}

bool SSU2Session::ReceiveOutOfSessionPeerTest(uint8_t*, size_t, const boost::asio::ip::udp::endpoint&) {
  LogPrint(eLogWarning, "SSU2:  Unexpected peer test message for this session type");
  return false;
}

bool SSU2Session::CheckConfirmedRouterInfo(const std::vector<uint8_t>& ri, const uint8_t* staticKey) {
  const auto& env = m_Server.GetEnvironment();
  // The received record is judged on its own before the database sees it.
  i2p::data::RouterInfo received(ri.data(), ri.size());
  if (received.IsUnreachable() || !received.GetRouterIdentity()) {
    LogPrint(eLogError, "SSU2: SessionConfirmed malformed RouterInfo block");
    return false;
  }
  const uint64_t now = i2p::util::NowMilliseconds(), ts = received.GetTimestamp();
  // The limits are added to the smaller side instead of subtracting the times, which are unsigned:
  // a record stamped ahead of our clock would otherwise wrap to a huge age. With 5400000 ms a
  // record 89 minutes old passes and one 91 minutes old fails.
  if (now > ts + kRouterInfoMaxAge) {
    LogPrint(eLogError, "SSU2: RouterInfo in SessionConfirmed is too old for ", (now - ts) / 1000, " seconds");
    return false;
  }
  if (ts > now + kRouterInfoMaxFuture) {
    LogPrint(eLogError, "SSU2: RouterInfo in SessionConfirmed is from future for ", (ts - now) / 1000, " seconds");
    return false;
  }
  if (received.GetVersion() < kMinVersionWithoutHighBandwidth && !received.IsHighBandwidth()) {
    LogPrint(eLogInfo, "SSU2: Router version ", received.GetVersion(), " is too old in SessionConfirmed");
    return false;
  }
  auto r = env.addRouterInfo ? env.addRouterInfo(ri.data(), ri.size()) : nullptr;
  if (!r || !r->GetRouterIdentity()) {
    LogPrint(eLogError, "SSU2: Couldn't update RouterInfo from SessionConfirmed in netdb");
    return false;
  }
  const bool v4 = m_RemoteEndpoint.address().is_v4();
  auto addr = v4 ? r->GetSSU2V4Address() : r->GetSSU2V6Address();
  // Ties the record to the handshake: the static key the peer used must be the one published in
  // its address of this family. Otherwise a peer could present somebody else's record as its own.
  if (!addr || std::memcmp(addr->s.data(), staticKey, 32)) {
    LogPrint(eLogError, "SSU2: Wrong static key in SessionConfirmed from ", r->GetIdentHashBase64());
    return false;
  }
  // The session's fields change from here on, after the last check, so a refused record leaves
  // them as they were. The database may have taken the record by then.
  m_Router = r;
  m_Address = addr;
  // A router that publishes no host for the family is reachable where it came from.
  if (!addr->published && env.storeLastEndpoint) env.storeLastEndpoint(r->GetIdentHash(), m_RemoteEndpoint);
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
  // The keys, the header key, the interval and the version must be copied before Established is
  // called, because it destroys the handshake that holds them.
  TakeDataPhaseKeys();
  // Kept so that ReceiveDataPacket can recognise a SessionConfirmed that Alice repeats because our
  // first Ack was lost.
  std::memcpy(m_ConfirmedHeaderKey, m_Handshake->GetHeaderKey(), 32);
  m_ConfirmedMayRepeat = true;
  SetHandshakeInterval(m_Handshake->GetHandshakeInterval());
  SetVersion(uint8_t(m_Handshake->GetVersion()));
  m_Server.RegisterRouterSession(shared_from_this());
  Established();
  SendBareAck();  // acknowledges SessionConfirmed, Alice's packet 0
  return true;
}

void SSU2Session::TakeDataPhaseKeys() {
  std::memcpy(m_KeyDataSend, m_Handshake->GetKeyDataSend(), 32);
  std::memcpy(m_KeyHeaderSend, m_Handshake->GetKeyHeaderSend(), 32);
  std::memcpy(m_KeyDataReceive, m_Handshake->GetKeyDataReceive(), 32);
  std::memcpy(m_KeyHeaderReceive, m_Handshake->GetKeyHeaderReceive(), 32);
}


// ---------------------------------------------------------------------------------------
// Established and terminated

void SSU2Session::Established() {
  SetState(eSSU2SessionStateEstablished);
  m_Handshake.reset();
  // An empty list is what stops ResendDue from repeating handshake messages.
  m_LastSent.clear();
  if (m_ConnectTimer) m_ConnectTimer->cancel();
  SetTerminationTimeout(SSU2_TERMINATION_TIMEOUT);
  SetLastActivityTimestamp(i2p::util::NowSeconds());
  // The random part spreads the moments at which sessions opened together send our record again.
  m_NextOwnRecordSendAt =
      i2p::util::NowMilliseconds() + SSU2_OWN_RECORD_RESEND_INTERVAL + m_Server.Rand() % SSU2_OWN_RECORD_RESEND_VARIANCE;
  // Messages queued during the handshake can go now that the state allows it. This needs the data
  // keys and the new state, both in place by this point.
  PackQueuedMessages();
  const auto& env = m_Server.GetEnvironment();
  if (env.peerConnected) env.peerConnected(shared_from_this());
  auto ident = GetRemoteIdentity();
  LogPrint(eLogDebug, "SSU2: Session with ", EndpointText(m_RemoteEndpoint), " (",
           ident ? ident->GetIdentHash().ToShortBase64() : std::string(), ") established");
  // The callback is moved out under the lock and called after it is released. It may therefore
  // call SetOnEstablished or Terminate, which take the same mutex, without a deadlock, and it runs
  // once at most.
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

// Adds to a waiting callback where SetOnEstablished replaces it. The two are wrapped into one
// function, so the earlier one runs first, and further calls nest in the same order.
void SSU2Session::ChainOnEstablished(std::function<void()> f) {
  std::lock_guard<std::mutex> l(m_OnEstablishedMutex);
  if (!m_OnEstablished) {
    m_OnEstablished = std::move(f);
    return;
  }
  m_OnEstablished = [first = std::move(m_OnEstablished), then = std::move(f)] {
    first();
    then();
  };
}

// Moves the close onto the server's loop, where the rest of the session's work runs. The shared
// pointer keeps the session alive until then.
void SSU2Session::Done() {
  boost::asio::post(m_Server.GetService(), [s = shared_from_this()] { s->RequestTermination(eSSU2TerminationReasonNormalClose); });
}

void SSU2Session::RequestTermination(SSU2TerminationReason reason) {
  if (GetState() == eSSU2SessionStateTerminated) return;
  // A close notice is an encrypted data packet, so it is sent just when the session is
  // established; a handshake in progress ends silently.
  if (IsEstablished()) {
    m_TerminationReason = reason;
    SendCloseNotice();
  }
  Terminate();
}

// Sends the notice but keeps the session and its table entry, so the peer's termination reply can
// still be received and end it. A call while already closing sends the notice again. In other
// states there is no link to wind down, and Done finishes the session.
void SSU2Session::BeginClose(SSU2TerminationReason reason) {
  const int state = GetState();
  if (state == eSSU2SessionStateEstablished || state == eSSU2SessionStateClosing) {
    m_TerminationReason = reason;
    SendCloseNotice();
    m_State.exchange(eSSU2SessionStateClosing);
  } else
    Done();
}

void SSU2Session::SendCloseNotice() {
  // Exactly enough for the largest case: the termination block takes 3 header bytes plus 9 of
  // data, and the padding block 3 plus at most 17, which makes 32.
  uint8_t payload[32];
  size_t n = SSU2WriteTerminationBlock(payload, sizeof(payload), m_DataPhase.GetHighestInOrderPacket(),
                                       uint8_t(m_TerminationReason));
  n += SSU2WritePaddingBlockOf(payload + n, sizeof(payload) - n, std::min<size_t>(m_Server.Rand() & 0x1F, 17));
  SendData(payload, n);
}

void SSU2Session::Terminate() {
  // The atomic exchange lets one caller through; later or concurrent calls see the terminated
  // state and return. The old value is kept because the disconnect callback below depends on it.
  const int previous = m_State.exchange(eSSU2SessionStateTerminated);
  if (previous == eSSU2SessionStateTerminated) return;
  auto self0 = shared_from_this();
  // The timer belongs to the server's loop; a holder elsewhere (a tunnel's pinned session)
  // may keep this object past the server, so the timer goes now.
  if (m_ConnectTimer) m_ConnectTimer->cancel();
  m_ConnectTimer.reset();
  {
    // Dropping the callback releases what it captured, which could otherwise keep other objects
    // alive as long as this one is held.
    std::lock_guard<std::mutex> l(m_OnEstablishedMutex);
    m_OnEstablished = nullptr;
  }
  // m_RelayTag may be a tag the peer gave us and not one we issued, so the entry is removed just
  // when the server maps that tag to this session.
  if (m_RelayTag && m_Server.FindRelaySession(m_RelayTag) == self0) m_Server.RemoveRelay(m_RelayTag);
  m_PendingRelays.clear();
  m_Server.AddConnectedRecently(m_RemoteEndpoint, GetLastActivityTimestamp());
  m_LastSent.clear();
  m_Handshake.reset();
  DropQueued();
  m_DataPhase.ClearUnacked();
  m_PendingPathCheck.reset();
  auto self = shared_from_this();
  m_Server.RemoveSession(m_SourceConnID);
  // The pending entry for the endpoint may by now belong to a newer attempt, which must stay,
  // hence the comparison.
  if (IsOutgoing() && m_Server.FindPendingOutgoingSession(m_RemoteEndpoint) == self)
    m_Server.RemovePendingOutgoingSession(m_RemoteEndpoint);
  const auto& env = m_Server.GetEnvironment();
  // A peer-test or hole-punch session never was a link to a peer.
  if (env.peerDisconnected && previous != eSSU2SessionStatePeerTest && previous != eSSU2SessionStateHolePunch)
    env.peerDisconnected(self);
  auto ident = GetRemoteIdentity();
  if (ident)
    LogPrint(eLogDebug, "SSU2: Session with ", EndpointText(m_RemoteEndpoint), " (", ident->GetIdentHash().ToShortBase64(),
             ") terminated");
  else
    LogPrint(eLogDebug, "SSU2: Session with ", EndpointText(m_RemoteEndpoint), " terminated");
}

void SSU2Session::DropQueued() {
  std::list<std::shared_ptr<I2NPMessage>> handed;
  {
    // The list is swapped out under the lock and the messages are dropped after it, so threads
    // calling SendI2NPMessages are held up for a moment at most.
    std::lock_guard<std::mutex> l(m_HandoverMutex);
    handed.swap(m_HandoverQueue);
  }
  for (auto& m : handed)
    if (m) m->Drop();
  m_DataPhase.DropQueue();
  SetSendQueueSize(0);
}

void SSU2Session::HandOverQueue(SSU2Session& to) {
  std::list<std::shared_ptr<I2NPMessage>> handed;
  {
    std::lock_guard<std::mutex> l(m_HandoverMutex);
    handed.swap(m_HandoverQueue);
  }
  // Messages already in the data phase are older than those still in the handover queue, so they
  // go first and the order of sending survives the move to the other session.
  auto msgs = m_DataPhase.TakeQueue(i2p::util::NowMilliseconds());
  msgs.splice(msgs.end(), handed);
  SetSendQueueSize(0);
  if (!msgs.empty()) to.SendI2NPMessages(msgs);
}

// ---------------------------------------------------------------------------------------
// Sending

int64_t SSU2Session::SendData(const uint8_t* payload, size_t len, uint8_t flag, const boost::asio::ip::udp::endpoint* to) {
  const size_t total = SSU2_DATA_HEADER_LEN + len + SSU2_TAG_LEN;
  if (len < SSU2_MIN_DATA_PAYLOAD || total > SSU2_MAX_PACKET_SIZE) {
    LogPrint(eLogWarning, "SSU2: Data message payload length ", len, " is out of range");
    return -1;
  }
  uint8_t packet[SSU2_MAX_PACKET_SIZE];
  SSU2WriteConnID(packet, m_DestConnID);
  i2p::util::PutBE32(packet + 8, m_SendPacketNum);
  packet[12] = eSSU2Data;
  packet[13] = flag;
  packet[14] = packet[15] = 0;
  uint8_t nonce[12];
  SSU2CreateNonce(m_SendPacketNum, nonce);
  if (!DataEncryptor().Encrypt(payload, len, packet, SSU2_DATA_HEADER_LEN, m_KeyDataSend, nonce,
                               packet + SSU2_DATA_HEADER_LEN, len + SSU2_TAG_LEN)) {
    LogPrint(eLogError, "SSU2: Data message AEAD encryption failed");
    return -1;
  }
  // Masking follows encryption because the tag covers the header in clear and the masks are
  // computed over the finished packet. ReceiveDataPacket goes the opposite way, unmasking before
  // it decrypts.
  SSU2MaskConnID(packet, total, m_RemoteIntroKey.data());
  SSU2MaskHeaderRest(packet, total, m_KeyHeaderSend);
  m_Server.Send(packet, total, nullptr, 0, to ? *to : m_RemoteEndpoint);
  // 32 is the 16-byte header plus the 16-byte tag.
  UpdateNumSentBytes(len + 32);
  // The number also forms the nonce, so it must move on after each packet sent: using it twice
  // under one key would break ChaCha20-Poly1305.
  return int64_t(m_SendPacketNum++);
}

void SSU2Session::SendBareAck() {
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(payload));
  size_t n = 0;
  // The time goes along once more than the interval's number of packets has passed since the last
  // stamp, which keeps most bare acks short while the peer can still watch the clocks.
  if (m_SendPacketNum > m_LastClockStampPacket + SSU2_CLOCK_STAMP_INTERVAL) {
    // Adding 500 ms before the division rounds to the nearest second: 1600 ms becomes 2, and 1400
    // ms becomes 1.
    n += SSU2WriteDateTimeBlock(payload, room, uint32_t((i2p::util::NowMilliseconds() + 500) / 1000));
    m_LastClockStampPacket = m_SendPacketNum;
  }
  n += m_DataPhase.WriteAckBlock(payload + n, room - n);
  n += SSU2WritePaddingBlock(payload + n, room - n, 0, m_Server.Rand());
  SendData(payload, n);
}

bool SSU2Session::IsRepeatedSessionConfirmed(const uint8_t* buf, size_t len) const {
  if (len < SSU2_MIN_PACKET_SIZE) return false;
  // Receives header bytes 8 to 15 without altering the packet, so rest[4] is the type byte and the
  // first four bytes are the packet number. SessionConfirmed is packet 0, and checking both makes
  // a chance match by a data packet very unlikely.
  uint8_t rest[8];
  SSU2RecoverHeaderRest(buf, len, m_ConfirmedHeaderKey, rest);
  return rest[4] == eSSU2SessionConfirmed && !i2p::util::BufBE32(rest);
}

void SSU2Session::SendKeepAlive() {
  if (!IsEstablished()) return;
  uint8_t payload[20];
  // Gives 5 to 17 bytes of padding: a draw of 2 becomes 5, 9 stays 9 and 30 becomes 17. With the
  // 3-byte block header the largest case fills the 20-byte buffer.
  const size_t len = std::max<size_t>(5, std::min<size_t>(17, m_Server.Rand() & 0x1F));
  const size_t n = SSU2WritePaddingBlockOf(payload, sizeof(payload), len);
  // Flag 1 asks for an acknowledgement, so the exchange shows that the peer is still there.
  SendData(payload, n, 1);
}

void SSU2Session::SendLocalRouterInfo(bool update) {
  if (!update && IsOutgoing()) return;  // the own record went in SessionConfirmed
  boost::asio::post(m_Server.GetService(), [s = shared_from_this()] { s->SendOwnRecord(); });
}

void SSU2Session::SendOwnRecord() {
  if (!IsEstablished()) return;
  const auto& env = m_Server.GetEnvironment();
  auto record = env.ownRecord ? env.ownRecord() : nullptr;
  if (!record || !record->GetBufferLen()) return;
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(m_MaxPayloadSize - 32, sizeof(payload));
  // Gives 0 when the record does not fit in one packet. It then travels below as a DatabaseStore
  // message that the data phase cuts into fragments.
  size_t n = SSU2WriteRouterInfoBlock(payload, room, record->data(), record->GetBufferLen());
  if (n) {
    if (n + 8 < room) n += SSU2WritePaddingBlock(payload + n, room - n, 0, m_Server.Rand());
    SendData(payload, n);  // sent once: a lost copy goes again at the next interval
    return;
  }
  auto parsed = std::make_shared<i2p::data::RouterInfo>(record->data(), record->GetBufferLen());
  if (auto msg = i2p::CreateRouterInfoDatabaseStoreMsg(parsed))
    m_DataPhase.SendInFragments(msg, i2p::util::NowMilliseconds());
}

void SSU2Session::OnMessageReceived(std::shared_ptr<I2NPMessage> msg) {
  const auto& env = m_Server.GetEnvironment();
  if (env.receivedMessage)
    env.receivedMessage(std::move(msg));
  else
    m_InboundCollector.PutNextMessage(std::move(msg));
}

// May be called off the server's loop: it touches just the handover queue, under its mutex, and
// leaves the rest to DrainHandoverQueue. The caller's list is empty afterwards in either case,
// whether the messages were taken or discarded because the session has ended.
void SSU2Session::SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage>>& msgs) {
  if (msgs.empty() || GetState() == eSSU2SessionStateTerminated) {
    msgs.clear();
    return;
  }
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> l(m_HandoverMutex);
    wasEmpty = m_HandoverQueue.empty();
    m_HandoverQueue.splice(m_HandoverQueue.end(), msgs);
  }
  // Messages arriving while a drain is pending ride along with it.
  if (wasEmpty) boost::asio::post(m_Server.GetService(), [s = shared_from_this()] { s->DrainHandoverQueue(); });
}

void SSU2Session::DrainHandoverQueue() {
  if (GetState() == eSSU2SessionStateTerminated) return;
  std::list<std::shared_ptr<I2NPMessage>> msgs;
  {
    std::lock_guard<std::mutex> l(m_HandoverMutex);
    msgs.swap(m_HandoverQueue);
  }
  SSU2Server::SendBatch batch(m_Server);  // the packets packed now go out together
  // Taken before Enqueue so that the warning shows the queue the new messages ran into.
  const size_t queued = m_DataPhase.GetOutQueueSize();
  const uint64_t lag = m_DataPhase.Enqueue(msgs, i2p::util::MonotonicMicroseconds());
  if (lag) {
    auto ident = GetRemoteIdentity();
    LogPrint(eLogWarning, "SSU2: Outgoing messages queue to ", ident ? ident->GetIdentHash().ToShortBase64() : std::string(),
             " is semi-full (size = ", queued, ", lag = ", lag / 1000, ", rtt = ", int(m_DataPhase.GetSmoothedRtt()), ")");
  }
  if (IsEstablished()) {
    PackQueuedMessages();
    // Messages left after packing mean that the send window is full. Looking for overdue packets
    // right away may free it sooner than the next timed check.
    if (m_DataPhase.GetOutQueueSize()) ResendDue(i2p::util::NowMilliseconds());
  }
  SetSendQueueSize(m_DataPhase.GetOutQueueSize());
}

// Does nothing before the session is established; messages wait in the data phase until
// Established calls this again. The result tells AfterReceiveBatch whether packets went out.
bool SSU2Session::PackQueuedMessages() {
  if (!IsEstablished()) return false;
  return m_DataPhase.PackQueuedMessages(i2p::util::NowMilliseconds(), i2p::util::MonotonicMicroseconds());
}

size_t SSU2Session::ResendDue(uint64_t nowMs) {
  // Allows a step back of up to 3 ms. If the last check was at 10000, a call at 9997 goes on and
  // one at 9996 returns.
  if (nowMs + 3 < m_LastResendCheckAt) return 0;  // the clock went back
  m_LastResendCheckAt = nowMs;
  const int state = GetState();
  if (state == eSSU2SessionStateTerminated) return 0;
  // The list is filled while a handshake message awaits its answer. The last message is repeated
  // at fixed intervals up to a set number of times, after which the connect timer ends the
  // attempt.
  if (!m_LastSent.empty()) {
    if (nowMs >= m_LastSentAt + SSU2_HANDSHAKE_RESEND_INTERVAL && m_NumResends < SSU2_MAX_HANDSHAKE_RESENDS) {
      LogPrint(eLogDebug, "SSU2: Resending ", state);
      RepeatHandshakeMessage();
      m_LastSentAt = nowMs;
      m_NumResends++;
      return 0;
    }
    if (!IsEstablished()) return 0;
  }
  // A closing session still resends its unacknowledged packets, although it takes no new messages
  // from the queue.
  if (!IsEstablished() && state != eSSU2SessionStateClosing) return 0;
  if (m_NextOwnRecordSendAt && m_NextOwnRecordSendAt < nowMs) {
    SendLocalRouterInfo(true);
    m_NextOwnRecordSendAt = nowMs + SSU2_OWN_RECORD_RESEND_INTERVAL + m_Server.Rand() % SSU2_OWN_RECORD_RESEND_VARIANCE;
  }
  bool giveUp = false;
  const size_t n = m_DataPhase.ResendPackets(nowMs, giveUp);
  // The data phase reports that a packet has used up its resends. The peer is then treated as
  // gone, and the session closes with the timeout reason.
  if (giveUp) {
    SetSendQueueSize(0);
    BeginClose(eSSU2TerminationReasonTimeout);
    return n;
  }
  if (n) m_LastResendAt = nowMs;
  return n;
}

void SSU2Session::RepeatHandshakeMessage() {
  for (const auto& d : m_LastSent) m_Server.Send(d.data(), d.size(), nullptr, 0, m_RemoteEndpoint);
}

void SSU2Session::AfterReceiveBatch() {
  // Comes before the state check, so messages received ahead of a termination in the same batch
  // are still delivered.
  m_InboundCollector.Flush();
  if (GetState() == eSSU2SessionStateTerminated) return;
  // Packets packed here settle the acknowledgement we owe, so a bare Ack goes out just when there
  // was nothing to pack. With neither, the end of the batch serves to look for overdue packets.
  if (PackQueuedMessages()) {
    SetSendQueueSize(m_DataPhase.GetOutQueueSize());
    m_DataPhase.SetAckOwed(false);
  } else if (m_DataPhase.IsAckOwed()) {
    SendBareAck();
    m_DataPhase.SetAckOwed(false);
  } else if (!m_DataPhase.GetUnackedPackets().empty())
    ResendDue(i2p::util::NowMilliseconds());
}

// ---------------------------------------------------------------------------------------
// Receiving

void SSU2Session::ReceiveDataPacket(const uint8_t* buf, size_t len, const boost::asio::ip::udp::endpoint& from) {
  if (len > SSU2_MAX_PACKET_SIZE || len < SSU2_MIN_PACKET_SIZE) {
    LogPrint(eLogWarning, "SSU2: Data message length ", len, " is out of range");
    return;
  }
  const auto& local = m_Server.GetLocalRouter();
  if (!local) return;
  // Unmasking changes the header in place, and the caller's buffer is const. The length check
  // above guarantees that the copy fits.
  uint8_t packet[SSU2_MAX_PACKET_SIZE];
  std::memcpy(packet, buf, len);
  // Must look at the untouched buffer, before the data phase's masks are applied. The flag is
  // cleared by the first packet that decrypts, so the test costs nothing later on.
  if (m_ConfirmedMayRepeat && IsEstablished() && IsRepeatedSessionConfirmed(buf, len)) {
    // Read under the data phase's key, its header would show some type, one time in 256 Data.
    LogPrint(eLogDebug, "SSU2: SessionConfirmed again from ", EndpointText(from), ", acknowledged again");
    SendBareAck();
    return;
  }
  // The sender masks the connection ID with the receiver's intro key, which on this side is our
  // own. The rest of the header uses the key from the handshake.
  SSU2MaskConnID(packet, len, local->introKey.data());
  SSU2MaskHeaderRest(packet, len, m_KeyHeaderReceive);
  if (packet[12] != eSSU2Data) {
    LogPrint(eLogWarning, "SSU2: Unexpected message type ", int(packet[12]), " instead ", int(eSSU2Data));
    // A handshake message again: ours did not arrive (SessionConfirmed, when the peer repeats
    // SessionCreated) or our first Ack got lost (when the peer repeats SessionConfirmed).
    if (IsEstablished())
      SendBareAck();
    else
      RepeatHandshakeMessage();
    return;
  }
  if (len < kMinDataPacketLen) {
    LogPrint(eLogWarning, "SSU2: Data message too short ", len);
    return;
  }
  const uint32_t packetNum = i2p::util::BufBE32(packet + 8);
  uint8_t nonce[12];
  SSU2CreateNonce(packetNum, nonce);
  const size_t payloadLen = len - SSU2_DATA_HEADER_LEN - SSU2_TAG_LEN;
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  if (!DataDecryptor().Decrypt(packet + SSU2_DATA_HEADER_LEN, payloadLen, packet, SSU2_DATA_HEADER_LEN,
                               m_KeyDataReceive, nonce, payload, payloadLen)) {
    LogPrint(eLogWarning, "SSU2: Data AEAD verification failed ");
    return;
  }
  m_ConfirmedMayRepeat = false;  // Alice is established: she repeats nothing now
  UpdateNumReceivedBytes(len);
  // Stands before the duplicate test on purpose: a peer that repeats a packet may have missed our
  // Ack and needs another one.
  if (packet[13] & 0x01) m_DataPhase.SetAckOwed(true);
  if (packetNum && !m_DataPhase.NoteReceivedPacket(packetNum)) return;  // a duplicate
  // Only an authenticated packet, and the newest one so far, may show that the peer moved:
  // an old packet replayed from elsewhere must not send a challenge to where it came from.
  const bool newest = packetNum > m_HighestReceivedPacket;
  if (newest) m_HighestReceivedPacket = packetNum;
  // A pending challenge to the same endpoint is not repeated for the further packets that arrive
  // from there. The endpoint itself does not change here; OnPathResponse does that once the
  // challenge comes back.
  if (newest && from != m_RemoteEndpoint && IsEstablished() && from.port() &&
      !(m_PendingPathCheck && m_PendingPathCheck->endpoint == from)) {
    const auto& env = m_Server.GetEnvironment();
    const bool refused = (env.isInReservedRange && env.isInReservedRange(from.address())) ||
                         (env.isBanned && env.isBanned(from.address()));
    if (!refused) {
      LogPrint(eLogInfo, "SSU2: Remote endpoint update ", EndpointText(m_RemoteEndpoint), "->", EndpointText(from));
      ChallengePath(from);
    }
  }
  SSU2WalkBlocks(payload, payloadLen, [this](uint8_t t, const uint8_t* d, size_t s) { HandleDataBlock(t, d, s); });
}

void SSU2Session::HandleDataBlock(uint8_t type, const uint8_t* data, size_t size) {
  // Checked for each block because an earlier one in the same packet, such as a termination, may
  // have ended the session.
  if (GetState() == eSSU2SessionStateTerminated) return;
  const uint32_t lastActivity = uint32_t(GetLastActivityTimestamp());
  switch (type) {
    case eSSU2BlkDateTime:
      OnDateTimeBlock(data, size);
      break;
    case eSSU2BlkRouterInfo:
      OnRouterInfoBlock(data, size);
      break;
    case eSSU2BlkAck:
      if (GetState() == eSSU2SessionStateSessionConfirmedSent)
        Established();  // the first ack completes the handshake; its ranges are not read
      else
        m_DataPhase.OnAckBlock(data, size, i2p::util::NowMilliseconds());
      break;
    case eSSU2BlkI2NPMessage:
      m_DataPhase.OnI2NPBlock(data, size, lastActivity);
      break;
    case eSSU2BlkFirstFragment:
      m_DataPhase.OnFirstFragment(data, size, lastActivity);
      break;
    case eSSU2BlkFollowOnFragment:
      m_DataPhase.OnFollowOnFragment(data, size, lastActivity);
      break;
    case eSSU2BlkTermination:
      OnTerminationBlock(data, size);
      break;
    case eSSU2BlkNewToken:
      // The block holds a 4-byte expiry time followed by an 8-byte token. The token is copied as
      // raw bytes, without a change of byte order.
      if (size < 12)
        LogPrint(eLogWarning, "SSU2: NewToken block is too short ", size);
      else {
        uint64_t token;
        std::memcpy(&token, data + 4, 8);
        m_Server.GetTokens().StorePeerToken(m_RemoteEndpoint, token, i2p::util::BufBE32(data));
      }
      break;
    case eSSU2BlkPathChallenge:
      if (!IsEstablished())
        LogPrint(eLogWarning, "SSU2: Path challenge came from non-established session. Dropped");
      else
        AnswerPathChallenge(data, size);
      break;
    case eSSU2BlkPathResponse:
      OnPathResponse(data, size);
      break;
    case eSSU2BlkAddress:
      OnAddressBlock(data, size);
      break;
    case eSSU2BlkPeerTest:
      // Messages 1 to 4 of a peer test are acknowledged at once; higher numbers and blocks too
      // short to pass on are not.
      if (PassPeerTestBlock(data, size) && data[0] >= 1 && data[0] <= 4) m_DataPhase.SetAckOwed(true);
      break;
    case eSSU2BlkRelayRequest:
      m_DataPhase.SetAckOwed(true);
      OnRelayRequestBlock(data, size);
      break;
    case eSSU2BlkRelayIntro:
      m_DataPhase.SetAckOwed(true);
      OnRelayIntroBlock(data, size, 0);
      break;
    case eSSU2BlkRelayResponse:
      m_DataPhase.SetAckOwed(true);
      OnRelayResponseBlock(data, size);
      break;
    case eSSU2BlkRelayTag:
      if (size < 4)
        LogPrint(eLogWarning, "SSU2: RelayTag block is too short ", size);
      else
        m_RelayTag = i2p::util::BufBE32(data);
      break;
    default:
      break;
  }
}

void SSU2Session::OnAddressBlock(const uint8_t* data, size_t size) {
  if (size < 2) return;
  boost::asio::ip::udp::endpoint ep;
  if (!SSU2ReadAddressBlock(data, size, ep)) {
    LogPrint(eLogWarning, "SSU2: Address size ", size, " is not supported");
    return;
  }
  LogPrint(eLogInfo, "SSU2: Our external address is ", EndpointText(ep));
  const auto& env = m_Server.GetEnvironment();
  // An address in a reserved range cannot be our public one, so such a report changes neither our
  // address nor the NAT state.
  if (env.isInReservedRange && env.isInReservedRange(ep.address())) return;
  if (env.updateAddress) env.updateAddress(ep.address());
  const bool v4 = ep.address().is_v4();
  const uint16_t ownPort = m_Server.GetPort(v4);
  const int error = env.routerError ? env.routerError(v4) : 0;
  if (ep.port() == ownPort) {
    // The peer sees our own port: whatever NAT is in front of us keeps it.
    if ((error == eSSU2RouterErrorFullConeNAT || error == eSSU2RouterErrorSymmetricNAT) && env.setRouterError)
      env.setRouterError(v4, eSSU2RouterErrorNone);
    return;
  }
  LogPrint(eLogInfo, "SSU2: Our port ", ep.port(), " received from ", EndpointText(m_RemoteEndpoint),
           " is different from ", ownPort);
  // A foreign port marks the family as behind a symmetric NAT just while that family is being
  // tested; at other times the report is merely logged.
  if (env.isTesting && env.isTesting(v4) && env.setRouterError) env.setRouterError(v4, eSSU2RouterErrorSymmetricNAT);
}

void SSU2Session::OnRouterInfoBlock(const uint8_t* data, size_t size) {
  if (size < 2) return;
  auto bytes = SSU2UnpackRouterInfo(data, size);
  const auto& env = m_Server.GetEnvironment();
  if (bytes.empty() || !env.addRouterInfo) return;
  auto r = env.addRouterInfo(bytes.data(), bytes.size());
  if (!r) return;
  auto ident = GetRemoteIdentity();
  // A RouterInfo block may describe another router. Such a record still reaches the database and
  // the callback below, but must not replace this peer's identity, address or intro key.
  if (ident && ident->GetIdentHash() == r->GetIdentHash()) {
    // The peer's own newer record: its identity and its address of the session's family.
    SetRemoteIdentity(r->GetRouterIdentity());
    auto address = IsV4Family() ? r->GetSSU2V4Address() : r->GetSSU2V6Address();
    if (address) {
      // An introducer that no longer offers introductions: its tag is not published any more.
      if (IsOutgoing() && m_RelayTag && !address->IsIntroducer()) m_RelayTag = 0;
      SetAddress(address);
    }
  }
  if (env.updatePeerRouterInfo) env.updatePeerRouterInfo(r);
}

// True means that the block was long enough to hold message number and code and was handed on; it
// says nothing about the outcome of the test.
bool SSU2Session::PassPeerTestBlock(const uint8_t* data, size_t size) {
  if (size < 2) {
    LogPrint(eLogWarning, "SSU2: PeerTest block is too short ", size);
    return false;
  }
  LogPrint(eLogDebug, "SSU2: PeerTest msg=", int(data[0]), " code=", int(data[1]));
  OnPeerTestBlock(data, size);
  return true;
}

// Handles the few block types that make sense without an established session. The rest are
// ignored, so such a packet cannot carry messages, tokens or a termination into the session.
void SSU2Session::DispatchOutOfSessionBlocks(const uint8_t* payload, size_t len) {
  SSU2WalkBlocks(payload, len, [this](uint8_t type, const uint8_t* data, size_t size) {
    switch (type) {
      case eSSU2BlkAddress:
        OnAddressBlock(data, size);
        break;
      case eSSU2BlkPeerTest:
        PassPeerTestBlock(data, size);
        break;
      case eSSU2BlkRelayResponse:
        OnRelayResponseBlock(data, size);
        break;
      default:
        break;  // DateTime: the clock is checked on established sessions only
    }
  });
}

// Sends ready-made blocks outside the message queue. With record set, the packet is also entered
// in the data phase under its number, so that it is tracked until acknowledged.
void SSU2Session::SendBlocks(const uint8_t* blocks, size_t len, uint8_t flag, bool record) {
  auto p = m_DataPhase.NewPacket();
  const size_t room = std::min(m_MaxPayloadSize, sizeof(p->blocks));
  // Blocks that do not fit in one packet are dropped without a send, so callers have to stay
  // within the payload size.
  if (len > room) return;
  std::memcpy(p->blocks, blocks, len);
  p->blocksLength = len;
  if (p->blocksLength + 8 < room)
    p->blocksLength += SSU2WritePaddingBlock(p->blocks + p->blocksLength, room - p->blocksLength, 0, m_Server.Rand());
  const int64_t pn = SendData(p->blocks, p->blocksLength, flag);
  // SendData returns -1 for a packet that did not go out. Recording that would leave an entry no
  // Ack can match.
  if (record && pn >= 0) {
    p->sentAt = i2p::util::NowMilliseconds();
    m_DataPhase.RecordSent(pn, p);
  }
}

// Returns the bytes written to buf, or 0 if there is no record or it had to travel separately. A
// room of 0 forces the separate way: the record then goes over the session via, as a DatabaseStore
// message in fragments, and the caller's own packet goes without it.
size_t SSU2Session::WriteRouterInfoOrSend(uint8_t* buf, size_t room, std::shared_ptr<const i2p::data::RouterInfo> r,
                                          SSU2Session& via) {
  if (!r || !r->GetBuffer()) return 0;
  const size_t n = room ? SSU2WriteRouterInfoBlock(buf, room, r->GetBuffer(), r->GetBufferLen()) : 0;
  if (n) return n;
  if (auto msg = i2p::CreateRouterInfoDatabaseStoreMsg(r))
    via.GetDataPhase().SendInFragments(msg, i2p::util::NowMilliseconds());
  return 0;
}

void SSU2Session::OnTerminationBlock(const uint8_t* data, size_t size) {
  if (size < 9) {
    LogPrint(eLogWarning, "SSU2: Unexpected termination block size ", size);
    return;
  }
  // The first 8 bytes hold a packet number and the ninth is the reason, hence the minimum size of
  // 9.
  const int reason = data[8];
  LogPrint(eLogDebug, "SSU2: Termination reason=", reason);
  // The peer's own close is answered once, with the reason that says it was received. A notice
  // already carrying that reason gets no answer; otherwise two peers would go on confirming each
  // other's confirmations.
  if (IsEstablished() && reason != eSSU2TerminationReasonTerminationReceived) {
    m_TerminationReason = eSSU2TerminationReasonTerminationReceived;
    SendCloseNotice();
    Terminate();
    return;
  }
  if (GetState() != eSSU2SessionStateTerminated) {
    m_TerminationReason = eSSU2TerminationReasonTerminationReceived;
    Terminate();
  }
}

void SSU2Session::OnDateTimeBlock(const uint8_t* data, size_t size) {
  if (size < 4 || !IsEstablished()) return;
  // Both times are widened to signed 64 bits so that the difference can be negative. A positive
  // offset means that our clock is ahead of the peer's.
  const int64_t offset = int64_t(i2p::util::NowSeconds()) - int64_t(i2p::util::BufBE32(data));
  if (offset > SSU2_CLOCK_SKEW || offset < -SSU2_CLOCK_SKEW) m_TerminationReason = eSSU2TerminationReasonClockSkew;
}

// ---------------------------------------------------------------------------------------
// Path validation

std::optional<boost::asio::ip::udp::endpoint> SSU2Session::GetPendingPathEndpoint() const {
  if (!m_PendingPathCheck) return std::nullopt;
  return m_PendingPathCheck->endpoint;
}

// Builds the payload shared by challenge and response: time, the endpoint concerned, the check
// data, then an Ack and padding as far as space allows. The buffer must hold the room computed
// below.
size_t SSU2Session::WritePathPayload(uint8_t* buf, const boost::asio::ip::udp::endpoint& ep, uint8_t type,
                                     const uint8_t* data, size_t size) {
  const size_t room = std::min(m_MaxPayloadSize, SSU2_MAX_PACKET_SIZE - SSU2_DATA_HEADER_LEN - SSU2_TAG_LEN);
  size_t n = SSU2WriteDateTimeBlock(buf, room, uint32_t((i2p::util::NowMilliseconds() + 500) / 1000));
  n += SSU2WriteAddressBlock(buf + n, room - n, ep);
  // The size of a response's data is chosen by the peer, so it is checked before the copy, along
  // with the 3 bytes for type and length. Returning 0 tells the caller to send nothing.
  if (n + 3 + size > room) return 0;
  buf[n] = type;
  i2p::util::PutBE16(buf + n + 1, uint16_t(size));
  std::memcpy(buf + n + 3, data, size);
  n += 3 + size;
  n += m_DataPhase.WriteAckBlock(buf + n, room - n);
  n += SSU2WritePaddingBlock(buf + n, room - n, 0, m_Server.Rand());
  return n;
}

void SSU2Session::ChallengePath(const boost::asio::ip::udp::endpoint& to) {
  // Nothing is known about the new path, so the payload size and the send window go back to their
  // minimum before it carries traffic.
  SetMTU(SSU2_MIN_MTU);
  m_DataPhase.SetSendWindow(SSU2_MIN_WINDOW_SIZE);
  PathCheck check;
  RAND_bytes(check.data.data(), int(check.data.size()));
  check.endpoint = to;
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t n = WritePathPayload(payload, to, eSSU2BlkPathChallenge, check.data.data(), check.data.size());
  // Set before sending, so the check is in place when the response arrives. The challenge alone
  // goes to the new endpoint; other packets keep using the old one until the path is confirmed.
  m_PendingPathCheck = check;
  if (n) SendData(payload, n, 0, &to);
}

void SSU2Session::AnswerPathChallenge(const uint8_t* data, size_t size) {
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  // The peer's data goes back unchanged, since the challenger compares it with what it sent.
  const size_t n = WritePathPayload(payload, m_RemoteEndpoint, eSSU2BlkPathResponse, data, size);
  if (!n) {
    LogPrint(eLogWarning, "SSU2: Incorrect data size for path response ", size);
    return;
  }
  SendData(payload, n);
}

void SSU2Session::OnPathResponse(const uint8_t* data, size_t size) {
  // The random bytes prove that the peer receives at the new endpoint. An answer that is too
  // short, unexpected or different leaves both the endpoint and the pending check untouched.
  if (size < 8 || !m_PendingPathCheck || std::memcmp(data, m_PendingPathCheck->data.data(), 8)) return;
  LogPrint(eLogInfo, "SSU2: Path to ", EndpointText(m_PendingPathCheck->endpoint), " validated");
  m_RemoteEndpoint = m_PendingPathCheck->endpoint;
  m_PendingPathCheck.reset();
}

void SSU2Session::Housekeep(uint64_t ts) {
  if (GetState() == eSSU2SessionStateTerminated) return;
  // Relay requests that got no answer within the expiry time are forgotten. erase returns the next
  // iterator, so entries can be removed while walking the map.
  for (auto it = m_PendingRelays.begin(); it != m_PendingRelays.end();)
    it = ts > it->second.ts + SSU2_RELAY_NONCE_EXPIRATION_TIMEOUT ? m_PendingRelays.erase(it) : std::next(it);
  m_DataPhase.Housekeep(uint32_t(ts), uint32_t(GetLastActivityTimestamp()));
  // A challenge still unanswered when housekeeping runs closes the session. Later rounds come here
  // again while the session is closing and repeat the notice.
  if (m_PendingPathCheck) BeginClose(eSSU2TerminationReasonNormalClose);
}

}  // namespace transport
}  // namespace i2p
