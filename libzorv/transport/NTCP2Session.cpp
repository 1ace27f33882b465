/*
 * Carries one connection between two routers through its handshake, its encrypted data phase and
 * its end. An establisher computes the handshake step by step: a step's output is written first,
 * then the bytes it asks for are read and passed to the next step, until data-phase keys can be
 * derived. After that, received bytes are cut into frames, decrypted and parsed into callbacks on
 * the session, while outgoing messages go from a locked intermediate queue to the send queue, are
 * packed into frames and leave in batches. Data-phase work is posted to the server's service,
 * which is why the send queue and the frame buffers have no lock, while a mutex covers the socket
 * where handshake steps start operations on it. Terminate is the common end and does its work
 * once.
 */
#include "transport/NTCP2Session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <sstream>

#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "transport/NTCP2Server.h"
#include "util/Log.h"
#include "util/NetIface.h"
#include "util/RateLimitedLog.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

namespace {

// Builds the 12-byte nonce as four zero bytes followed by the counter in little-endian order.
// Counter 258 (0x0102) gives 02 at index 4, 01 at index 5 and zeros after that.
void MakeNonce(uint64_t counter, uint8_t* nonce) {
  std::memset(nonce, 0, 4);
  for (int i = 0; i < 8; i++) nonce[4 + i] = uint8_t(counter >> (8 * i));
}

// Length of an I2NP message as a block: 3-byte block header, 9-byte short header, payload.
size_t BlockSize(const I2NPMessage& msg) { return msg.GetLength() - 4; }

}  // namespace

// Without a router or an address the constructor returns before making an establisher. An incoming
// session gets its establisher later in StartResponder; an outgoing one left without it is ended
// by StartInitiator.
NTCP2Session::NTCP2Session(NTCP2Server& server, std::shared_ptr<const i2p::data::RouterInfo> router,
                           std::shared_ptr<const i2p::data::RouterInfo::Address> address)
    : TransportSession(router, NTCP2_ESTABLISH_TIMEOUT),
      m_Server(server),
      m_Socket(server.GetService()),
      m_RemoteEndpoint(boost::asio::ip::address_v4(), 0),
      m_RemoteAddress(address) {
  if (!router) return;
  if (!address) {
    LogPrint(eLogWarning, "NTCP2: Missing NTCP2 address");
    return;
  }
  m_RemoteEndpoint = Endpoint(address->host, uint16_t(address->port));
  uint16_t cryptoType = NTCP2_CRYPTO_TYPE_X25519;
  // Levels 3 to 5 map to crypto types 5 to 7, so level 4 gives type 6. Established applies the
  // reverse, type minus 2, to get the session's version. Other levels, or a server version of 2 or
  // less, keep X25519.
  if (server.GetVersion() > 2 && address->pqLevel >= 3 && address->pqLevel <= 5)
    cryptoType = uint16_t(address->pqLevel + 2);
  const bool longer = address->pqLevel > 2 && router->GetVersion() >= 969;
  // The lambda holds a plain pointer, so the server must outlive the establisher.
  NTCP2Server* s = &server;
  m_Establisher = std::make_unique<NTCP2Establisher>(
      server.GetLocalRouter(), [s] { return uint32_t(s->GetEstablisherRng()()); }, router->GetIdentHash(),
      address->s.data(), address->i.data(), cryptoType, longer);
  m_CryptoType = cryptoType;
}

// Terminate normally leaves both queues empty. A message can still join the intermediate queue
// just after that, when its sender tested m_IsTerminated a moment too early, and
// FlushIntermediateQueue no longer takes it, so it is dropped here.
NTCP2Session::~NTCP2Session() {
  for (auto& msg : m_IntermediateQueue)
    if (msg) msg->Drop();
  for (auto& msg : m_SendQueue)
    if (msg) msg->Drop();
}

// The pointer leads into the establisher, so it is valid only until Established frees that object;
// from then on the result is null.
NTCP2HandshakeState* NTCP2Session::GetHandshakeState() { return m_Establisher ? &m_Establisher->GetState() : nullptr; }

i2p::data::RouterInfo::SupportedTransports NTCP2Session::GetTransportType() const {
  const auto addr = m_RemoteEndpoint.address();
  if (addr.is_v4()) return i2p::data::RouterInfo::eNTCP2V4;
  return i2p::util::IsYggdrasilAddress(addr) ? i2p::data::RouterInfo::eNTCP2V6Mesh : i2p::data::RouterInfo::eNTCP2V6;
}

// Posting makes Terminate run on the server's service instead of inside the caller, and the
// captured pointer keeps the session alive until then. The session must already be owned by a
// shared_ptr.
void NTCP2Session::Done() {
  boost::asio::post(m_Server.GetService(), [s = shared_from_this()] { s->Terminate(); });
}

void NTCP2Session::PostTerminate() { Done(); }

// Closes the socket without marking the session terminated. Pending operations then complete with
// an error, and their handlers call Terminate.
void NTCP2Session::Close() {
  std::lock_guard<std::mutex> l(m_SocketMutex);
  boost::system::error_code ec;
  m_Socket.close(ec);
}

// ---------------------------------------------------------------------------------------
// Handshake

void NTCP2Session::StartInitiator() {
  if (!m_Establisher) {
    Terminate();
    return;
  }
  auto& state = m_Establisher->GetState();
  // One time in four a session with crypto type 5 or above falls back to X25519: a random value of
  // 8 has its low two bits clear and switches, while 9, 10 and 11 do not. This must happen before
  // the first step runs, because that step works from this state.
  if (state.GetCryptoType() >= 5 && !(m_Server.GetRng()() & 3)) {
    state.SetCryptoType(NTCP2_CRYPTO_TYPE_X25519);
    state.SetLongerPadding(false);
  }
  m_CryptoType = state.GetCryptoType();
  boost::asio::post(m_Server.GetEstablisherService(),
                    [s = shared_from_this()] { s->RunEstablisher(true, nullptr); });
}

void NTCP2Session::StartResponder(int version) {
  NTCP2Server* s = &m_Server;
  m_Establisher = std::make_unique<NTCP2Establisher>(
      m_Server.GetLocalRouter(), [s] { return uint32_t(s->GetEstablisherRng()()); }, version);
  // The timeout and the activity time are set together, so the establishing timeout is counted
  // from this moment.
  SetTerminationTimeout(NTCP2_ESTABLISH_TIMEOUT);
  SetLastActivityTimestamp(i2p::util::NowSeconds());
  // The first step asks for the 64 bytes of SessionRequest and writes nothing.
  ContinueHandshake(m_Establisher->Start());
}

// On "NTCP2e": one step of the establisher and the read or write that follows it.
void NTCP2Session::RunEstablisher(bool start, std::shared_ptr<std::vector<uint8_t>> input) {
  // The session may have ended while this step waited in the service's queue.
  if (m_IsTerminated) return;
  if (!start) {
    if (m_Establisher->IsInitiator())
      LogPrint(eLogDebug, "NTCP2: SessionCreated received ", input->size());
    else
      LogPrint(eLogDebug, "NTCP2: SessionRequest received ", input->size());
  }
  // When start is false, input is not null and holds exactly the number of bytes the previous step
  // asked for, since ReadHandshake posts it only after a full read.
  const Status status = start ? m_Establisher->Start() : m_Establisher->Receive(input->data(), input->size());
  HandleEstablisherStep(status, m_Establisher->TakeOutput());
}

// Sends what the step produced before acting on its status, so the peer has our message before we
// wait for its answer. With no output the status is handled at once, still on the establisher
// service.
void NTCP2Session::HandleEstablisherStep(Status status, std::vector<uint8_t> output) {
  if (m_IsTerminated) return;
  // The count of reads tells a failed answer from a failure in our own first step, which says
  // nothing about the peer.
  if (status == NTCP2Establisher::eClose && m_Establisher->IsInitiator() && m_NumHandshakeReads > 0) {
    // SessionCreated did not pass: the peer is not reachable this way
    if (auto ident = GetRemoteIdentity()) m_Server.GetEnvironment().setUnreachable(ident->GetIdentHash(), true);
  }
  // ReadHandshake uses this to tell the start of a message from its padding, both for the error
  // text and for timing the answer.
  m_LastStepWrote = !output.empty();
  if (output.empty()) {
    ContinueHandshake(status, true);
    return;
  }
  // The write is asynchronous, so its bytes must sit in a member that outlives this call; the
  // handler's pointer keeps the session, and with it the buffer, alive.
  m_HandshakeOutput = std::move(output);
  // Must be chosen before the counter goes up on the next line: an initiator's first write sees 0
  // and is named SessionRequest, its second sees 1 and is named SessionConfirmed.
  const char* errorText = HandshakeWriteError();
  if (++m_NumHandshakeWrites == 1) m_HandshakeStart = i2p::util::NowMilliseconds();
  std::lock_guard<std::mutex> l(m_SocketMutex);
  // Terminate sets the flag before it takes this mutex. Either the flag is seen here and nothing
  // is started, or Terminate waits for the lock and then cancels the write just started.
  if (m_IsTerminated) return;
  boost::asio::async_write(m_Socket, boost::asio::buffer(m_HandshakeOutput),
                           [s = shared_from_this(), status, errorText](const boost::system::error_code& ec, size_t) {
                             if (ec) {
                               LogPrint(eLogWarning, errorText, ec.message());
                               s->Terminate();
                               return;
                             }
                             s->ContinueHandshake(status);
                           });
}

const char* NTCP2Session::HandshakeWriteError() const {
  if (!m_Establisher->IsInitiator()) return "NTCP2: Couldn't send SessionCreated message: ";
  return m_NumHandshakeWrites ? "NTCP2: Couldn't send SessionConfirmed message: "
                              : "NTCP2: Couldn't send SessionRequest message: ";
}

// Depends on the read counter as it stands before ReadHandshake raises it, so 0 means the
// responder's first read. The ML-KEM case is recognised by being the second read, with a hybrid
// state and the exact length of that section.
const char* NTCP2Session::HandshakeReadError(size_t len) const {
  if (m_Establisher->IsInitiator())
    return m_LastStepWrote ? "NTCP2: SessionCreated read error: " : "NTCP2: SessionCreated padding read error: ";
  if (!m_NumHandshakeReads) return "NTCP2: SessionRequest read error: ";
  if (m_LastStepWrote) return "NTCP2: SessionConfirmed read error: ";
  if (m_NumHandshakeReads == 1 && m_Establisher->GetState().IsHybrid() &&
      len == m_Establisher->GetState().GetEncapsKeySectionLen())
    return "NTCP2: SessionRequest ML-KEM read error: ";
  return "NTCP2: SessionRequest padding read error: ";
}

// Turns a step's status into the next action: another read, the data phase or the end. With
// onEstablisher set, only reads are started directly and other outcomes are posted to the server's
// service, where the send queue and the callbacks to the environment belong.
void NTCP2Session::ContinueHandshake(Status status, bool onEstablisher) {
  if (m_IsTerminated) return;
  if (onEstablisher && status != NTCP2Establisher::eRead &&
      !(status == NTCP2Establisher::eClose && m_Establisher->GetBytesToRead())) {
    // the data phase, the peer's checks and the end belong to "NTCP2"
    boost::asio::post(m_Server.GetService(), [s = shared_from_this(), status] { s->ContinueHandshake(status); });
    return;
  }
  switch (status) {
    case NTCP2Establisher::eRead:
      ReadHandshake(status);
      break;
    case NTCP2Establisher::eEstablished:
      if (m_Establisher->IsInitiator()) {
        LogPrint(eLogDebug, "NTCP2: SessionConfirmed sent");
        // The keys come from the handshake state, which Established frees, and Established at once
        // sends queued messages, which needs the ciphers. The order of these calls therefore
        // cannot change.
        DeriveDataPhaseKeys();
        Established();
        ReceiveLength();
      } else {
        auto payload = std::make_shared<std::vector<uint8_t>>(m_Establisher->GetConfirmedPayload());
        EstablishSessionAfterSessionConfirmed(payload, m_Establisher->GetRouterInfoBlockSize());
      }
      break;
    case NTCP2Establisher::eClose:
    default:
      // If the establisher asks for no more bytes, the session ends at once. Otherwise the result
      // of the read does not matter, as success and error both lead to Terminate.
      if (const size_t n = m_Establisher->GetBytesToRead()) {
        // a refused SessionRequest: wait for that many more bytes, then close without a word
        m_HandshakeInput = std::make_shared<std::vector<uint8_t>>(n);
        std::lock_guard<std::mutex> l(m_SocketMutex);
        if (m_IsTerminated) return;
        boost::asio::async_read(m_Socket, boost::asio::buffer(*m_HandshakeInput),
                                [s = shared_from_this()](const boost::system::error_code&, size_t) { s->Terminate(); });
      } else
        Terminate();
  }
}

void NTCP2Session::ReadHandshake(Status) {
  const size_t n = m_Establisher->GetBytesToRead();
  auto input = std::make_shared<std::vector<uint8_t>>(n);
  // The buffer is shared with the handler and then with the posted step, so it stays alive until
  // the establisher has consumed it, even if the member is replaced.
  m_HandshakeInput = input;
  const char* errorText = HandshakeReadError(n);
  // True for one read only: the one straight after our first write. A later padding read has
  // m_LastStepWrote false, so it does not disturb the measured interval.
  const bool timed = m_LastStepWrote && m_NumHandshakeWrites == 1;  // the answer to our first message
  m_NumHandshakeReads++;
  std::lock_guard<std::mutex> l(m_SocketMutex);
  if (m_IsTerminated) return;
  // async_read completes only when the buffer is full or an error occurs, so the next step never
  // sees a partial message.
  boost::asio::async_read(
      m_Socket, boost::asio::buffer(*input),
      [s = shared_from_this(), input, errorText, timed](const boost::system::error_code& ec, size_t) {
        if (ec) {
          // an incoming connection's reads fail at will of whoever opens it
          static i2p::log::RateLimitedLog incomingReadError;
          if (s->m_Establisher->IsInitiator())
            LogPrint(eLogWarning, errorText, ec.message());
          else
            incomingReadError.Print(eLogWarning, errorText, ec.message());
          s->Terminate();
          return;
        }
        if (timed) s->SetHandshakeInterval(i2p::util::NowMilliseconds() - s->m_HandshakeStart);
        boost::asio::post(s->m_Server.GetEstablisherService(), [s, input] { s->RunEstablisher(false, input); });
      });
}

// Both ends derive the same two sets of keys from the chaining key and the handshake hash. The
// initiator sends with the ab set and the responder with the ba set, so one side's send cipher
// matches the other's receive cipher.
void NTCP2Session::DeriveDataPhaseKeys() {
  auto& state = m_Establisher->GetState();
  NTCP2DataPhaseKeys keys;
  DeriveNTCP2DataPhaseKeys(state.GetCK(), state.GetH(), keys);
  if (m_Establisher->IsInitiator()) {
    m_SendCipher = std::make_unique<NTCP2FrameCipher>(keys.k_ab, keys.sipkeys_ab);
    m_ReceiveCipher = std::make_unique<NTCP2FrameCipher>(keys.k_ba, keys.sipkeys_ba);
  } else {
    m_SendCipher = std::make_unique<NTCP2FrameCipher>(keys.k_ba, keys.sipkeys_ba);
    m_ReceiveCipher = std::make_unique<NTCP2FrameCipher>(keys.k_ab, keys.sipkeys_ab);
  }
  // A plain memset on a local about to go out of scope may be optimised away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(&keys, sizeof(keys));
}

// Decides whether the responder accepts the peer. The keys are derived first because
// SendTermination needs both ciphers to tell the peer a reason. The checks then go from the
// RouterInfo itself to the stored copy, its address and its static key, and only a session that
// the server accepts becomes established.
void NTCP2Session::EstablishSessionAfterSessionConfirmed(std::shared_ptr<std::vector<uint8_t>> payload,
                                                         uint16_t size) {
  if (m_IsTerminated) return;
  const auto& env = m_Server.GetEnvironment();
  DeriveDataPhaseKeys();
  const auto endpointText = [this] {
    std::ostringstream s;
    s << m_RemoteEndpoint;
    return s.str();
  };
  // The RouterInfo starts at offset 4, behind three bytes of block header and one more byte that
  // size includes. With size 501 the payload must hold at least 504 bytes, and the RouterInfo is
  // the last 500 of them.
  if (!payload || size < 1 || payload->size() < size_t(size) + 3) {
    Terminate();
    return;
  }
  const uint8_t* ri = payload->data() + 4;
  const size_t riLen = size - 1;
  i2p::data::RouterInfo received(ri, riLen);
  if (received.IsUnreachable() || !received.GetRouterIdentity()) {
    LogPrint(eLogError, "NTCP2: RouterInfo verification failed in SessionConfirmed from ", endpointText());
    SendTerminationAndTerminate(eNTCP2RouterInfoSignatureVerificationFail);
    return;
  }
  LogPrint(eLogDebug, "NTCP2: SessionConfirmed from ", endpointText(), " (",
           received.GetIdentHashBase64().substr(0, 4), ")");
  const uint64_t now = i2p::util::NowMilliseconds(), ts = received.GetTimestamp();
  // The limits are added to one side instead of subtracting the times, because these are unsigned
  // and a timestamp ahead of now would wrap to a huge age. Inside each branch the difference that
  // is logged is known to be positive.
  if (now > ts + NTCP2_ROUTERINFO_MAX_AGE) {
    LogPrint(eLogError, "NTCP2: RouterInfo is too old in SessionConfirmed for ", (now - ts) / 1000, " seconds");
    SendTerminationAndTerminate(eNTCP2Message3Error);
    return;
  }
  if (ts > now + NTCP2_ROUTERINFO_MAX_FUTURE) {
    LogPrint(eLogError, "NTCP2: RouterInfo is from future for ", (ts - now) / 1000, " seconds");
    SendTerminationAndTerminate(eNTCP2Message3Error);
    return;
  }
  if (received.GetVersion() < NTCP2_MIN_VERSION_WITHOUT_HIGH_BANDWIDTH && !received.IsHighBandwidth()) {
    LogPrint(eLogInfo, "NTCP2: Router version ", received.GetVersion(), " is too old in SessionConfirmed");
    SendTerminationAndTerminate(eNTCP2Banned);
    return;
  }
  // The stored RouterInfo may be a later one than the peer sent, so the checks from here on use
  // the stored copy, and ts still holds the time of the received one.
  auto stored = env.addRouterInfo(ri, riLen);
  if (!stored) {
    LogPrint(eLogError, "NTCP2: Couldn't update RouterInfo from SessionConfirmed in netdb");
    Terminate();
    return;
  }
  const auto& ident = stored->GetIdentHash();
  // Newer means later by more than the allowed clock difference. An identity already marked as
  // duplicated is refused when it comes with such an outdated RouterInfo; the mark is set further
  // down, when the host does not match either.
  const bool newer = stored->GetTimestamp() > ts + NTCP2_ROUTERINFO_MAX_FUTURE;
  if (newer && env.isDuplicated(ident)) {
    SendTerminationAndTerminate(eNTCP2Banned);
    return;
  }
  const auto host = m_RemoteEndpoint.address();
  const bool ygg = host.is_v6() && i2p::util::IsYggdrasilAddress(host);
  // The address is chosen by the family of the actual connection, so the host and key comparisons
  // below are made against the matching kind of address.
  auto addr = host.is_v4() ? stored->GetNTCP2V4Address() : (ygg ? stored->GetMeshAddress() : stored->GetNTCP2V6Address());
  if (!addr) {
    LogPrint(eLogError, "NTCP2: Address not found in SessionConfirmed");
    Terminate();
    return;
  }
  if (addr->IsPublishedNTCP2() && addr->host != host) {
    bool pass = false;
    // IPv4 hosts must be equal, while for IPv6 the first 8 bytes are enough: 2001:db8:1:2::5
    // passes against 2001:db8:1:2::9 but not against 2001:db8:1:3::5. For Yggdrasil the first byte
    // is left out, so addresses beginning 201: and 301: can match on the next seven bytes.
    if (host.is_v6() && addr->host.is_v6()) {
      const auto a = host.to_v6().to_bytes(), b = addr->host.to_v6().to_bytes();
      const int first = ygg ? 1 : 0;
      pass = std::memcmp(a.data() + first, b.data() + first, 8 - first) == 0;
    }
    if (!pass) {
      if (newer)
        env.markDuplicated(ident);
      else
        LogPrint(eLogInfo, "NTCP2: Host mismatch between published address ", addr->host, " and actual endpoint ", host);
      SendTerminationAndTerminate(eNTCP2Banned);
      return;
    }
  }
  // Ties the RouterInfo to the peer that ran the handshake: the key it used must be the one in the
  // address. The host is banned only for a published address, since in that case it has already
  // been matched against the published one.
  if (std::memcmp(addr->s.data(), m_Establisher->GetState().GetRemoteStaticKey(), 32)) {
    LogPrint(eLogError, "NTCP2: Wrong static key in SessionConfirmed");
    if (addr->IsPublishedNTCP2()) env.addBan(host);
    Terminate();
    return;
  }
  SetRemoteIdentity(stored->GetRouterIdentity());
  // The server must accept the session before Established reports it to the environment as
  // connected.
  if (!m_Server.AddSession(shared_from_this(), true)) {
    Terminate();
    return;
  }
  Established();
  if (stored->GetCongestion() == i2p::data::RouterInfo::eRejectAll) {
    // Has to follow Established, which sets the timeout being halved. A timeout of 120 becomes 60;
    // a half below 11 is replaced by the minimum.
    const int t = GetTerminationTimeout() / 2;
    SetTerminationTimeout(t >= 11 ? t : NTCP2_MIN_TERMINATION_TIMEOUT);
  }
  ReceiveLength();
}

// Switches from handshake to data phase. The crypto type is read before the establisher is freed,
// and the ciphers must already exist, because SendQueue sends what was queued during the
// handshake.
void NTCP2Session::Established() {
  m_CryptoType = m_Establisher->GetState().GetCryptoType();
  m_IsEstablished = true;
  SetVersion(uint8_t(m_CryptoType - 2));
  m_Establisher.reset();
  m_HandshakeInput.reset();
  m_HandshakeOutput = {};
  // The random part, from 0 to one less than the variance, spreads the expiry of sessions that
  // were established together.
  SetTerminationTimeout(NTCP2_TERMINATION_TIMEOUT + int(m_Server.GetRng()() % NTCP2_TERMINATION_TIMEOUT_VARIANCE));
  m_NextRouterInfoResendTime = i2p::util::NowSeconds() + NTCP2_ROUTERINFO_RESEND_INTERVAL +
                               m_Server.GetRng()() % NTCP2_ROUTERINFO_RESEND_INTERVAL_VARIANCE;
  SendQueue();
  m_Server.GetEnvironment().peerConnected(shared_from_this());
}

void NTCP2Session::Terminate() {
  // The exchange lets one caller through. The handlers of the operations cancelled below call
  // Terminate again and return here.
  if (m_IsTerminated.exchange(true)) return;
  m_IsEstablished = false;
  {
    std::lock_guard<std::mutex> l(m_SocketMutex);
    boost::system::error_code ec;
    m_Socket.cancel(ec);
    m_Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    if (ec) LogPrint(eLogDebug, "NTCP2: Couldn't shutdown socket: ", ec.message());
    m_Socket.close(ec);
  }
  // the queue is dropped before anyone hears of the end, so they never see it still full
  {
    std::lock_guard<std::mutex> l(m_IntermediateQueueMutex);
    // Both queues are joined so that one loop drops them, and the lock is released before Drop is
    // called on the messages.
    m_SendQueue.splice(m_SendQueue.end(), m_IntermediateQueue);
  }
  for (auto& msg : m_SendQueue)
    if (msg) msg->Drop();
  m_SendQueue.clear();
  // Sealed but unsent bytes are discarded. m_Writing is left as it is, because a write that was
  // just cancelled may still have its handler pending.
  m_Filling.size = 0;
  SetSendQueueSize(0);
  // Keeps the session alive to the end of this method even if the server lets go of its own
  // references in the calls below.
  auto self = shared_from_this();
  m_Server.GetEnvironment().peerDisconnected(self);
  m_Server.RemoveSession(self);
  if (!IsOutgoing()) m_Server.RemovePendingIncomingSession(self);
  const auto ident = GetIdentHashBase64();
  if (!ident.empty())
    LogPrint(eLogDebug, "NTCP2: Session with ", m_RemoteEndpoint, " (", ident.substr(0, 4), ") terminated");
  else
    LogPrint(eLogDebug, "NTCP2: Session with ", m_RemoteEndpoint, " terminated");
}

// The end is posted because calling Terminate directly would close the socket right after the
// write of the termination frame was started.
void NTCP2Session::SendTerminationAndTerminate(uint8_t reason) {
  SendTermination(reason);
  PostTerminate();
}

// ---------------------------------------------------------------------------------------
// Receiving

void NTCP2Session::ReceiveLength() {
  // One wait or read is outstanding at a time: its handler either comes back here or ends the
  // session.
  if (m_IsTerminated) return;
  if (!m_ReceiveEnd) {
    // between frames the buffer is not lent to the socket, so an idle session may free it
    m_Socket.async_wait(boost::asio::ip::tcp::socket::wait_read,
                        [s = shared_from_this()](const boost::system::error_code& ec) { s->HandleReceived(ec, 0, 0); });
    return;
  }
  // New bytes are appended behind the part of a frame already held. The buffer must be able to
  // hold a whole frame, or the room could fall to 0 before the frame is complete.
  const size_t room = m_ReceiveBuffer.capacity - m_ReceiveEnd;
  m_Socket.async_read_some(boost::asio::buffer(m_ReceiveBuffer.data.get() + m_ReceiveEnd, room),
                           [s = shared_from_this(), room](const boost::system::error_code& ec, size_t bytes) {
                             s->HandleReceived(ec, bytes, room);
                           });
}

// Takes the result of a wait (no bytes, so it goes straight to a read) or of a read, then goes on
// reading while the socket fills all the room offered. With room 1000, a read of 1000 is followed
// by another, while a read of 400 returns to waiting.
void NTCP2Session::HandleReceived(const boost::system::error_code& ec, size_t bytes, size_t room) {
  boost::system::error_code e = ec;
  for (;;) {
    if (e) {
      // An aborted operation is the result of closing the socket ourselves, so it is not logged.
      if (e != boost::asio::error::operation_aborted) {
        if (m_ReceiveFrameLength)
          LogPrint(eLogWarning, "NTCP2: Receive read error: ", e.message());
        else
          LogPrint(eLogWarning, "NTCP2: Receive length read error: ", e.message());
      }
      Terminate();
      return;
    }
    if (bytes) {
      m_ReceiveEnd += bytes;
      if (!ProcessReceivedFrames()) return;
      if (bytes < room) break;  // the socket had no more
    }
    if (m_IsTerminated) return;
    if (!m_ReceiveBuffer.capacity) {
      // never lent to the socket with a frame in progress (ReceiveLength), so nothing is lost
      m_ReceiveBuffer.data = std::make_unique_for_overwrite<uint8_t[]>(NTCP2_RECEIVE_BUFFER_SIZE);
      m_ReceiveBuffer.capacity = NTCP2_RECEIVE_BUFFER_SIZE;
    }
    // read_some is a synchronous call and would hold up the service's thread on a blocking socket.
    // A failure to switch goes through the error branch at the top of the loop.
    if (!m_Socket.non_blocking()) m_Socket.non_blocking(true, e);
    if (e) continue;
    room = m_ReceiveBuffer.capacity - m_ReceiveEnd;
    bytes = m_Socket.read_some(boost::asio::buffer(m_ReceiveBuffer.data.get() + m_ReceiveEnd, room), e);
    if (e == boost::asio::error::would_block || e == boost::asio::error::try_again) break;
  }
  ReceiveLength();
}

// Handles the complete frames in the buffer and keeps the rest for the next call. It returns false
// when the session is ending, and the caller must then start no further read.
bool NTCP2Session::ProcessReceivedFrames() {
  uint8_t* buf = m_ReceiveBuffer.data.get();
  size_t pos = 0;
  bool reading = true;
  while (reading && !m_IsTerminated) {
    // Zero means the next two bytes are a masked length. A nonzero value was unmasked in an
    // earlier call and must not go through the cipher again, as that would put it out of step with
    // the sender.
    if (!m_ReceiveFrameLength) {
      if (m_ReceiveEnd - pos < 2) break;
      if (!m_ReceiveCipher->ReceiveLength(buf + pos, m_ReceiveFrameLength)) {
        m_ReceiveFrameLength = 0;
        Terminate();
        return false;
      }
      pos += 2;
    }
    const size_t frameLength = m_ReceiveFrameLength;
    // Suppose a frame of length 100 has only 60 bytes here, its length included. The two length
    // bytes are consumed, the other 58 move to the front of the buffer, and the frame waits for 42
    // more.
    if (m_ReceiveEnd - pos < frameLength) break;
    m_ReceiveFrameLength = 0;
    reading = HandleReceivedFrame(buf + pos, frameLength);
    pos += frameLength;
  }
  // Messages given to the handler are flushed once for the whole batch of frames, also when the
  // last frame ended the session.
  m_Handler.Flush();
  if (!reading || m_IsTerminated) return false;
  // the frame in progress moves to the front
  if (pos) {
    if (m_ReceiveEnd > pos) std::memmove(buf, buf + pos, m_ReceiveEnd - pos);
    m_ReceiveEnd -= pos;
  }
  return true;
}

// Decrypts one frame in place and hands its blocks to the Handle methods of this session. The two
// length bytes are added to the traffic counts. A frame must be no shorter than the tag, because
// the subtraction below is unsigned.
bool NTCP2Session::HandleReceivedFrame(uint8_t* buf, size_t frameLength) {
  UpdateNumReceivedBytes(frameLength + 2);
  m_Server.GetEnvironment().updateReceivedBytes(frameLength + 2);
  uint8_t nonce[12];
  // The nonce counter moves on with each frame, so frames must be decrypted in the order they
  // arrived.
  MakeNonce(m_ReceiveCipher->NextNonce(), nonce);
  const size_t len = frameLength - NTCP2_FRAME_TAG_LEN;
  if (!m_Server.GetDecryptor().Decrypt(buf, len, nullptr, 0, m_ReceiveCipher->GetKey(), nonce, buf, len)) {
    LogPrint(eLogWarning, "NTCP2: Received AEAD verification failed ");
    SendTerminationAndTerminate(eNTCP2DataPhaseAEADFailure);
    return false;
  }
  LogPrint(eLogDebug, "NTCP2: Received message decrypted");
  // A block's handler may terminate the session; this still returns true, and
  // ProcessReceivedFrames notices through m_IsTerminated.
  ParseNTCP2FrameBlocks(buf, len, *this);
  return true;
}

void NTCP2Session::HandleClockSkew() { SendTerminationAndTerminate(eNTCP2ClockSkew); }

void NTCP2Session::HandleRouterInfo(const uint8_t* ri, size_t len) {
  const auto& env = m_Server.GetEnvironment();
  auto stored = env.addRouterInfo(ri, len);
  if (!stored) return;
  auto ident = GetRemoteIdentity();
  // The block may describe some other router, so the session's identity is replaced only when the
  // hashes agree. The environment is told of the stored RouterInfo in both cases.
  if (ident && ident->GetIdentHash() == stored->GetIdentHash()) SetRemoteIdentity(stored->GetRouterIdentity());
  env.updatePeerRouterInfo(stored);
}

void NTCP2Session::HandleI2NPMessage(std::shared_ptr<I2NPMessage> msg) {
  const auto& env = m_Server.GetEnvironment();
  // A receiver set in the environment takes the message directly; otherwise m_Handler collects it
  // until ProcessReceivedFrames flushes.
  if (env.receivedMessage)
    env.receivedMessage(std::move(msg));
  else
    m_Handler.PutNextMessage(std::move(msg));
}

void NTCP2Session::HandleTermination(uint8_t) { Terminate(); }

void NTCP2Session::ReleaseIdleReceiveBuffer(uint64_t now) {
  if (now <= GetLastActivityTimestamp() + NTCP2_RECEIVE_BUFFER_DELETION_TIMEOUT) return;
  // no frame in progress: the socket only waits, it does not read into the buffer
  if (m_ReceiveBuffer.capacity && !m_ReceiveEnd) m_ReceiveBuffer = FrameBuffer();
  // Both send buffers can go only when no write is reading m_Writing and no sealed bytes wait in
  // m_Filling. ReserveFrame and HandleReceived allocate again on demand.
  if (!m_IsSending && !m_Filling.size) {
    m_Writing = FrameBuffer();
    m_Filling = FrameBuffer();
  }
}

// ---------------------------------------------------------------------------------------
// Sending

void NTCP2Session::SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage>>& msgs) {
  // The caller's list is empty on return, whether its messages were taken or not.
  if (m_IsTerminated || msgs.empty()) {
    msgs.clear();
    return;
  }
  bool wasEmpty;
  {
    std::lock_guard<std::mutex> l(m_IntermediateQueueMutex);
    // Only the call that finds the queue empty posts a flush. Three calls before that flush runs
    // cause one post, and because the flush swaps out the whole queue under the same mutex, it
    // takes the messages of all three.
    wasEmpty = m_IntermediateQueue.empty();
    m_IntermediateQueue.splice(m_IntermediateQueue.end(), msgs);
  }
  if (wasEmpty)
    boost::asio::post(m_Server.GetService(), [s = shared_from_this()] { s->FlushIntermediateQueue(); });
}

void NTCP2Session::FlushIntermediateQueue() {
  if (m_IsTerminated) return;
  std::list<std::shared_ptr<I2NPMessage>> msgs;
  {
    std::lock_guard<std::mutex> l(m_IntermediateQueueMutex);
    msgs.swap(m_IntermediateQueue);
  }
  // The limit is tested once for the whole batch. Above it, messages with an onDrop callback are
  // dropped and the others are still queued, so the queue can grow past this limit. The larger
  // limit below then ends a session whose messages are not being sent.
  if (m_SendQueue.size() <= NTCP2_MAX_OUTGOING_QUEUE_SIZE)
    m_SendQueue.splice(m_SendQueue.end(), msgs);
  else
    for (auto& msg : msgs) {
      if (!msg) continue;
      if (msg->onDrop)
        msg->Drop();
      else
        m_SendQueue.push_back(std::move(msg));
    }
  if (m_IsEstablished && m_Filling.size < NTCP2_SEND_BATCH_SIZE)
    SendQueue();  // sealed now even while a write is in flight: the next write takes it
  else if (m_SendQueue.size() > NTCP2_MAX_OUTGOING_QUEUE_SIZE_WHILE_NOT_SENDING) {
    LogPrint(eLogWarning, "NTCP2: Outgoing messages queue size to ", GetIdentHashBase64(), " exceeds ",
             NTCP2_MAX_OUTGOING_QUEUE_SIZE_WHILE_NOT_SENDING);
    Terminate();
  }
  SetSendQueueSize(m_SendQueue.size());
}

void NTCP2Session::SendQueue() {
  while (m_IsEstablished && !m_SendQueue.empty() && m_Filling.size < NTCP2_SEND_BATCH_SIZE)
    if (!PackMessagesFrame()) break;
  FlushFrames();
}

// Seals one frame from the front of the send queue, keeping the order of the messages and
// discarding null and expired ones. It returns false when nothing could be packed, which stops the
// loop in SendQueue.
bool NTCP2Session::PackMessagesFrame() {
  const uint64_t now = i2p::util::NowMilliseconds();
  std::vector<std::shared_ptr<I2NPMessage>> frameMsgs;
  size_t total = 0;
  while (!m_SendQueue.empty()) {
    auto& msg = m_SendQueue.front();
    if (!msg) {
      m_SendQueue.pop_front();
      continue;
    }
    if (msg->IsExpired(now)) {
      msg->Drop();
      m_SendQueue.pop_front();
      continue;
    }
    const size_t block = BlockSize(*msg);
    if (total + block <= NTCP2_MAX_FRAME_PAYLOAD) {
      frameMsgs.push_back(std::move(msg));
      m_SendQueue.pop_front();
      total += block;
      if (total >= NTCP2_SEND_AFTER_FRAME_SIZE) break;
    } else if (block > NTCP2_MAX_FRAME_PAYLOAD) {
      LogPrint(eLogError, "NTCP2: I2NP message of size ", block - 3, " can't be sent. Dropped");
      msg->Drop();
      m_SendQueue.pop_front();
    } else
      break;
  }
  if (frameMsgs.empty()) return false;
  // The blocks and a padding block, sealed behind 2 bytes of length.
  const size_t room = std::min(NTCP2_MESSAGE_FRAME_PADDING_ROOM, NTCP2_MAX_FRAME_PAYLOAD - total);
  // The first two bytes are left for the masked length. The pointer is valid until the next
  // ReserveFrame, which may move the buffer.
  uint8_t* p = ReserveFrame(total + room) + 2;
  size_t offset = 0, inPlace = 0;  // the bytes of p from inPlace on are not yet in a part
  m_SealParts.clear();
  for (const auto& msg : frameMsgs) {
    const size_t payloadLen = msg->GetPayloadLength();
    // Small payloads are copied into the frame and encrypted in place; for large ones only the
    // header is written and the payload is encrypted straight from the message. After a 100-byte
    // small block, a large message with a 12-byte header and 2000 bytes of payload gives a part of
    // 112 bytes and one of 2000, and inPlace moves to 2112.
    if (payloadLen < NTCP2_SEAL_FROM_MESSAGE_MIN_PAYLOAD) {
      offset += WriteNTCP2I2NPBlock(p + offset, total - offset, *msg);
      continue;
    }
    const size_t n = WriteNTCP2I2NPBlockHeader(p + offset, total - offset, *msg);
    if (!n) continue;
    offset += n;
    m_SealParts.emplace_back(p + inPlace, offset - inPlace);
    m_SealParts.emplace_back(msg->GetPayload(), payloadLen);  // encrypted into p + offset
    offset += payloadLen;
    inPlace = offset;
  }
  offset += m_PaddingPool.CreatePaddingBlock(offset, p + offset, room);
  SealFrame(offset);  // the messages' payloads are read before frameMsgs lets them go
  return true;
}

void NTCP2Session::SendLocalRouterInfo(bool update) {
  if (!update && IsOutgoing()) return;  // an initiator's SessionConfirmed carried it
  boost::asio::post(m_Server.GetService(), [s = shared_from_this()] { s->SendRouterInfo(); });
}

void NTCP2Session::SendRouterInfo() {
  if (!m_IsEstablished) return;
  const auto ri = m_Server.GetLocalRouter()->routerInfo();
  if (ri.empty() || m_IsTerminated) return;
  const size_t room = ri.size() + 75;  // DateTime (7), RouterInfo (4 + R), padding (64)
  uint8_t* p = ReserveFrame(room) + 2;
  // Adding 500 before dividing rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
  size_t len = WriteNTCP2DateTimeBlock(p, room, uint32_t((i2p::util::NowMilliseconds() + 500) / 1000));
  len += WriteNTCP2RouterInfoBlock(p + len, room - len, ri.data(), ri.size());
  len += m_PaddingPool.CreatePaddingBlock(len, p + len, std::min<size_t>(64, room - len));
  SealFrame(len);
  FlushFrames();
}

void NTCP2Session::SendTermination(uint8_t reason) {
  // The ciphers are tested instead of m_IsEstablished, so a responder can already send its reason
  // while it is still checking the peer.
  if (!m_SendCipher || !m_ReceiveCipher || m_IsTerminated) return;
  uint8_t* p = ReserveFrame(31) + 2;
  // The block tells the peer how many frames were received from it. Of the 31 bytes reserved, up
  // to 19 go to padding.
  size_t len = WriteNTCP2TerminationBlock(p, 31, m_ReceiveCipher->GetFrameCount(), reason);
  len += m_PaddingPool.CreatePaddingBlock(len, p + len, 19);
  SealFrame(len);
  FlushFrames();
}

// Makes room for a frame behind those already sealed and returns the place of its length bytes.
// The size does not change until SealFrame, so a reservation that is not sealed leaves nothing to
// send. Growing copies the sealed bytes to a new buffer and invalidates earlier pointers.
uint8_t* NTCP2Session::ReserveFrame(size_t payloadRoom) {
  const size_t needed = m_Filling.size + 2 + payloadRoom + NTCP2_FRAME_TAG_LEN;
  if (needed > m_Filling.capacity) {
    // a batch stops below its size, and its last frame is at most a largest one
    const size_t capacity = std::max(needed, NTCP2_SEND_BATCH_SIZE + 2 + NTCP2_MAX_FRAME_PAYLOAD + NTCP2_FRAME_TAG_LEN);
    auto data = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    if (m_Filling.size) std::memcpy(data.get(), m_Filling.data.get(), m_Filling.size);
    m_Filling.data = std::move(data);
    m_Filling.capacity = capacity;
  }
  return m_Filling.data.get() + m_Filling.size;
}

// Encrypts the payload prepared at the end of m_Filling and adds the frame to the batch. A refused
// frame leaves the size and the nonce counter untouched. The parts are cleared on each path
// because they point into messages the caller is about to release.
void NTCP2Session::SealFrame(size_t payloadLen) {
  size_t covered = 0;  // by the parts
  for (const auto& part : m_SealParts) covered += part.second;
  if (m_IsTerminated || !m_SendCipher || payloadLen < covered) {
    m_SealParts.clear();
    return;
  }
  if (payloadLen > NTCP2_MAX_FRAME_PAYLOAD) {
    LogPrint(eLogError, "NTCP2: Buffer to send is too long ", payloadLen);
    m_SealParts.clear();
    return;
  }
  uint8_t nonce[12];
  // Taken only after the checks above, because a counter used up without a frame would leave the
  // peer one behind.
  MakeNonce(m_SendCipher->NextNonce(), nonce);
  uint8_t* frame = m_Filling.data.get() + m_Filling.size;
  if (m_SealParts.empty())
    m_Server.GetEncryptor().Encrypt(frame + 2, payloadLen, nullptr, 0, m_SendCipher->GetKey(), nonce, frame + 2,
                                    payloadLen + NTCP2_FRAME_TAG_LEN);
  else {
    // The parts cover the start of the payload without gaps, and what remains already lies in its
    // final place. With 2112 bytes covered and a payload of 2150, the last part is the 38 bytes
    // behind them.
    m_SealParts.emplace_back(frame + 2 + covered, payloadLen - covered);  // the rest, in place
    m_Server.GetEncryptor().EncryptGather(m_SealParts.data(), m_SealParts.size(), m_SendCipher->GetKey(), nonce,
                                          frame + 2);
    m_SealParts.clear();
  }
  // The length sent counts the payload and the tag but not its own two bytes. Lengths must be
  // masked in the order the frames are sent, as the receiver unmasks them in that order.
  m_SendCipher->MaskLength(uint16_t(payloadLen + NTCP2_FRAME_TAG_LEN), frame);
  m_Filling.size += 2 + payloadLen + NTCP2_FRAME_TAG_LEN;
}

void NTCP2Session::FlushFrames() {
  // One write runs at a time. While it does, sealed frames gather in m_Filling and HandleFrameSent
  // calls here again.
  if (m_IsSending || !m_Filling.size || m_IsTerminated) return;
  // The swap fixes the bytes being written and gives the previous write's buffer back for filling,
  // so its capacity is reused.
  std::swap(m_Writing, m_Filling);
  m_Filling.size = 0;
  m_IsSending = true;
  boost::asio::async_write(m_Socket, boost::asio::buffer(m_Writing.data.get(), m_Writing.size),
                           [s = shared_from_this()](const boost::system::error_code& ec, size_t bytes) {
                             s->HandleFrameSent(ec, bytes);
                           });
}

void NTCP2Session::HandleFrameSent(const boost::system::error_code& ec, size_t bytes) {
  // Must be cleared before FlushFrames below, which does nothing while a write is marked as in
  // flight.
  m_IsSending = false;
  if (ec) {
    if (ec != boost::asio::error::operation_aborted) LogPrint(eLogWarning, "NTCP2: Couldn't send frame ", ec.message());
    Terminate();
    return;
  }
  UpdateNumSentBytes(bytes);
  m_Server.GetEnvironment().updateSentBytes(bytes);
  LogPrint(eLogDebug, "NTCP2: Next frame sent ", bytes);
  FlushFrames();  // what was sealed meanwhile goes at once; the next frames are sealed behind it
  // Zero means that no resend is planned. The due time is compared with the last activity, and the
  // next one is counted from the old due time, not from now.
  if (m_NextRouterInfoResendTime && m_NextRouterInfoResendTime < GetLastActivityTimestamp()) {
    m_NextRouterInfoResendTime +=
        NTCP2_ROUTERINFO_RESEND_INTERVAL + m_Server.GetRng()() % NTCP2_ROUTERINFO_RESEND_INTERVAL_VARIANCE;
    SendRouterInfo();
  } else {
    SendQueue();
    SetSendQueueSize(m_SendQueue.size());
  }
}

// Hands the unsent messages to another session, dropping expired ones. It must be called before
// Terminate, which empties the queue, and on the server's service, as m_SendQueue has no lock. The
// other session takes the messages through its locked intermediate queue.
void NTCP2Session::MoveSendQueue(std::shared_ptr<NTCP2Session> other) {
  if (!other || m_SendQueue.empty()) return;
  const uint64_t now = i2p::util::NowMilliseconds();
  std::list<std::shared_ptr<I2NPMessage>> msgs;
  for (auto& msg : m_SendQueue) {
    if (!msg) continue;
    if (msg->IsExpired(now))
      msg->Drop();
    else
      msgs.push_back(std::move(msg));
  }
  m_SendQueue.clear();
  if (!msgs.empty()) other->SendI2NPMessages(msgs);
}

}  // namespace transport
}  // namespace i2p
