/*
 * Lets a router reach a peer behind NAT through a relay that both are connected to. Introduce()
 * runs on the session with the relay, OnRelayRequestBlock() there passes the request on as a
 * RelayIntro, and OnRelayIntroBlock() at the target checks it, answers and starts an
 * SSU2HolePunchSession. The answer travels back through the relay and also inside the HolePunch;
 * the first usable one makes ConnectAfterIntroduction() dial. One random nonce ties the exchange
 * together: it keys m_PendingRelays on both legs and yields the connection IDs of the waiting
 * session and of the hole punch.
 */
#include "transport/SSU2HolePunchSession.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/post.hpp>

#include "transport/SSU2PeerTest.h"
#include "transport/SSU2Server.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t kMaxPacketBlocks = SSU2_MAX_PACKET_SIZE;
// The comparisons with it are strict: version 963 still gives false, 964 is the first to give
// true.
constexpr int kRecordResponsesFromVersion = 963;  // peers above it acknowledge relay responses

std::string EndpointText(const boost::asio::ip::udp::endpoint& ep) {
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

// Without a local router this yields a default-constructed hash, so callers can build signed data
// without a null check.
i2p::data::IdentHash OwnHash(SSU2Server& server) {
  const auto& local = server.GetLocalRouter();
  return local ? local->identHash : i2p::data::IdentHash();
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Alice: the relay request and what comes back

bool SSU2Session::Introduce(std::shared_ptr<SSU2Session> charlie, uint32_t relayTag) {
  // Called on the established session to Bob, with charlie as the session still to be connected. A
  // relay tag of 0 counts as no tag. A false return from any check down to the emplace leaves
  // charlie untouched and nothing sent.
  if (!charlie || !relayTag || !IsEstablished()) return false;
  auto local = FindLocalAddress();
  if (!local || local->host.is_unspecified() || !local->port) {
    LogPrint(eLogWarning, "SSU2: Can't find local address to introduce");
    return false;
  }
  if (m_PendingRelays.size() >= SSU2_MAX_PENDING_RELAYS) {
    LogPrint(eLogWarning, "SSU2: Too many relay requests in progress on one session");
    return false;
  }
  const uint32_t nonce = m_Server.Rand();
  const uint64_t ts = i2p::util::NowMilliseconds();
  uint8_t blocks[kMaxPacketBlocks];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(blocks));
  // The signature covers Bob's and Charlie's hashes, taken from the two sessions, so Charlie can
  // check that the request was meant for this relay and for him. The time goes in as seconds,
  // hence ts / 1000.
  const size_t n = SSU2WriteRelayRequestBlock(blocks, room, nonce, relayTag, uint32_t(ts / 1000), GetVersion(),
                                              boost::asio::ip::udp::endpoint(local->host, uint16_t(local->port)),
                                              RemoteHash(), charlie->RemoteHash(), SSU2OwnSigner(m_Server),
                                              SSU2OwnSignatureLen(m_Server));
  if (!n) return false;
  // The entry must exist before the request goes out, because OnRelayResponseBlock() finds charlie
  // by this nonce. A nonce already pending makes emplace fail, and the older request keeps its
  // entry.
  if (!m_PendingRelays.emplace(nonce, PendingRelay{charlie, ts / 1000, false}).second) return false;
  const uint64_t x = SSU2NonceConnID(nonce);
  // Charlie's hole punch session derives the same pair from the nonce but swapped: its destination
  // is x and its source ~x. That is how his HolePunch reaches this session. The IDs have to be set
  // before AddSession() registers it.
  charlie->SetConnIDs(~x, x);
  m_Server.AddSession(charlie);
  SendBlocks(blocks, n, 0, true);
  return true;
}

// Reached from both the RelayResponse and the HolePunch. The state check lets only the first of
// them dial; the later one finds the state already changed and returns.
void SSU2Session::ConnectAfterIntroduction() {
  if (GetState() != eSSU2SessionStateIntroduced) return;
  SetState(eSSU2SessionStateTokenReceived);
  // Holds a reference across the move from the session table to the pending outgoing sessions, so
  // that removal from the table cannot destroy the object while it is still running.
  auto self = shared_from_this();
  if (!m_Server.AddPendingOutgoingSession(self)) {
    LogPrint(eLogError, "SSU2: Session ", m_SourceConnID, " is already pending");
    m_Server.PostRemoveSession(m_SourceConnID);
    return;
  }
  m_Server.RemoveSession(m_SourceConnID);
  // Where the introduction found Charlie: a later dial may go there while it is fresh.
  const auto& env = m_Server.GetEnvironment();
  if (GetRemoteIdentity() && env.storeLastEndpoint) env.storeLastEndpoint(RemoteHash(), m_RemoteEndpoint);
  LogPrint(eLogDebug, "SSU2: Connecting after introduction to ", RemoteHash().ToBase64());
  Connect();
}

// Runs on Alice's waiting session. The packet is opened with her own intro key, the one Charlie
// sealed it with, and only after that succeeds are the endpoint and connection ID taken from it.
bool SSU2Session::ReceiveHolePunch(uint8_t* buf, size_t len, const boost::asio::ip::udp::endpoint& from) {
  // Charlie's HolePunch must come from the address the relay announced (any port).
  if (!m_RemoteEndpoint.address().is_unspecified() && m_RemoteEndpoint.address() != from.address()) {
    LogPrint(eLogWarning, "SSU2: HolePunch address ", from.address().to_string(), " doesn't match RelayResponse ",
             m_RemoteEndpoint.address().to_string());
    Done();
    return false;
  }
  LogPrint(eLogDebug, "SSU2: HolePunch");
  const auto& local = m_Server.GetLocalRouter();
  if (!local) return false;
  SSU2LongHeader h;
  std::vector<uint8_t> payload;
  if (!SSU2OpenOutOfSessionMessageLogged(buf, len, local->introKey.data(), eSSU2HolePunch, "HolePunch", h, payload)) return false;
  // Authenticated: the sender is where Charlie can be reached.
  if (m_RemoteEndpoint.address().is_unspecified() || !m_RemoteEndpoint.port()) m_RemoteEndpoint = from;
  m_DestConnID = h.sourceConnID;
  // The blocks include the RelayResponse, which lands in OnRelayResponseBlock() while the state is
  // still Introduced and leaves its token in the store. This must come before
  // ConnectAfterIntroduction(), which changes that state and dials.
  DispatchOutOfSessionBlocks(payload.data(), payload.size());
  // A HolePunch lies outside any session, so the blocks just handled must not leave an
  // acknowledgement due.
  m_DataPhase.SetAckOwed(false);
  ConnectAfterIntroduction();
  return true;
}

// ---------------------------------------------------------------------------------------
// Bob

void SSU2Session::OnRelayRequestBlock(const uint8_t* data, size_t size) {
  // One flag byte, the nonce at 1 to 4 and the relay tag at 5 to 8 make nine bytes, the least that
  // can be read here.
  if (size < 9) return;
  if (!IsEstablished()) {
    LogPrint(eLogWarning, "SSU2: RelayRequest came from non-established session. Dropped");
    return;
  }
  const uint64_t ts = i2p::util::NowMilliseconds();
  const uint32_t nonce = i2p::util::BufBE32(data + 1), tag = i2p::util::BufBE32(data + 5);
  auto charlie = m_Server.FindRelaySession(tag);
  uint8_t blocks[kMaxPacketBlocks];
  if (!charlie) {
    LogPrint(eLogWarning, "SSU2: RelayRequest session with relay tag ", tag, " not found");
    const size_t room = std::min(m_MaxPayloadSize, sizeof(blocks));
    // The acknowledgement goes first and the refusal takes what room is left. With no endpoint to
    // offer, the block gets a null endpoint and a token of 0.
    size_t n = m_DataPhase.WriteAckBlock(blocks, room);
    n += SSU2WriteRelayResponseBlock(blocks + n, room - n, eSSU2RelayResponseCodeBobRelayTagNotFound, nonce,
                                     uint32_t(i2p::util::NowSeconds()), nullptr, OwnHash(m_Server), SSU2OwnSigner(m_Server),
                                     SSU2OwnSignatureLen(m_Server), 0);
    SendBlocks(blocks, n, 0, m_RemoteVersion > kRecordResponsesFromVersion);
    return;
  }
  if (charlie->m_PendingRelays.size() >= SSU2_MAX_PENDING_RELAYS) {
    LogPrint(eLogWarning, "SSU2: Too many relay requests for relay tag ", tag, ". Nonce ", nonce, " dropped");
    return;
  }
  // The entry is kept on Charlie's session, since his response arrives there, and points back to
  // Alice's session. That is also why the limit above is checked on charlie. A repeated nonce is
  // dropped without an answer and does not replace the first requester.
  if (!charlie->m_PendingRelays.emplace(nonce, PendingRelay{shared_from_this(), ts / 1000, true}).second) {
    LogPrint(eLogInfo, "SSU2: Relay request nonce ", nonce, " already exists. Ignore");
    return;
  }
  const auto& env = m_Server.GetEnvironment();
  // A missing record does not stop the introduction: the intro then goes out alone, and Charlie
  // may know Alice already.
  auto alice = env.findRouter ? env.findRouter(RemoteHash()) : nullptr;
  if (!alice) LogPrint(eLogWarning, "SSU2: RelayRequest Alice's router info not found");
  const size_t room = std::min(m_MaxPayloadSize, std::min(charlie->m_MaxPayloadSize, sizeof(blocks)));
  size_t n = 0;
  if (alice) {
    const size_t riRoom = m_MaxPayloadSize > size + 32 ? m_MaxPayloadSize - size - 32 : 0;
    n = WriteRouterInfoOrSend(blocks, std::min(riRoom, room), alice, *charlie);
  }
  // Skips the flag byte and copies the rest unchanged, because Alice's signature covers these
  // bytes and Charlie verifies it. Her hash is added from this session and not from anything she
  // wrote in the block.
  n += SSU2WriteRelayIntroBlock(blocks + n, room - n, RemoteHash(), data + 1, size - 1);
  LogPrint(eLogDebug, "SSU2: RelayIntro nonce ", nonce, " from ", RemoteHash().ToShortBase64(), " sent to ",
           charlie->RemoteHash().ToShortBase64());
  charlie->SendBlocks(blocks, n, 0, true);
}

// ---------------------------------------------------------------------------------------
// Charlie

void SSU2Session::OnRelayIntroBlock(const uint8_t* data, size_t size, int attempts) {
  // Layout: flag at 0, Alice's hash at 1 to 32, nonce at 33, endpoint length at 46, then the
  // endpoint and her signature. Reading data[46] needs at least 47 bytes.
  if (size <= 46) return;
  if (!IsEstablished()) {
    LogPrint(eLogWarning, "SSU2: RelayIntro came from non-established session. Dropped");
    return;
  }
  const auto& env = m_Server.GetEnvironment();
  i2p::data::IdentHash aliceHash;
  std::memcpy(aliceHash.data(), data + 1, 32);
  auto alice = env.findRouter ? env.findRouter(aliceHash) : nullptr;
  SSU2RelayCharlieChecks checks;
  boost::asio::ip::udp::endpoint ep;
  std::shared_ptr<const i2p::data::RouterInfo::Address> aliceAddress;
  if (!alice || !alice->GetRouterIdentity()) {
    if (!attempts) {
      // Her record may come in this very packet, after the intro: look once more later.
      std::vector<uint8_t> copy(data, data + size);
      // The bytes are copied because the handler runs after this call has returned, and the shared
      // pointer keeps the session alive until then. Passing 1 as attempts makes the second failed
      // lookup final, so it is answered with a refusal instead of being posted again.
      boost::asio::post(m_Server.GetService(), [s = shared_from_this(), copy] {
        LogPrint(eLogDebug, "SSU2: RelayIntro attempt ", 1);
        s->OnRelayIntroBlock(copy.data(), copy.size(), 1);
      });
      return;
    }
    LogPrint(eLogWarning, "SSU2: RelayIntro unknown router to introduce");
    checks.aliceKnown = false;
  } else {
    const size_t asz = data[46];
    auto ident = alice->GetRouterIdentity();
    // For an endpoint length of 6 and a 64-byte signature the block needs 47 + 6 + 64 = 117 bytes.
    // The signed part is then 14 + 6 = 20 bytes from offset 33, and the signature starts at 53.
    if (size < 47 + asz + ident->GetSignatureLen()) {
      LogPrint(eLogWarning, "SSU2: Malformed RelayIntro len=", size);
      return;
    }
    const auto signedData = SSU2RelayRequestSignedData(RemoteHash(), OwnHash(m_Server), data + 33, 14 + asz);
    checks.signatureValid = ident->Verify(signedData.data(), signedData.size(), data + 47 + asz);
    // The tests run in order and stop at the first failure, so the endpoint is not parsed before
    // the signature holds, and one reason at most is recorded for the response code.
    if (!checks.signatureValid)
      LogPrint(eLogWarning, "SSU2: RelayIntro signature verification failed");
    else if (!SSU2ReadEndpoint(data + 47, asz, ep)) {
      LogPrint(eLogWarning, "SSU2: RelayIntro can't extract endpoint");
      checks.endpointUsable = false;
    } else if (ep.address().is_unspecified() || !ep.port()) {
      LogPrint(eLogWarning, "SSU2: RelayIntro invalid endpoint");
      checks.endpointUsable = false;
    } else if (!m_Server.IsSupported(ep.address())) {
      LogPrint(eLogWarning, "SSU2: RelayIntro unsupported address");
      checks.familyServed = false;
    } else {
      aliceAddress = ep.address().is_v4() ? alice->GetSSU2V4Address() : alice->GetSSU2V6Address();
      if (!aliceAddress) {
        LogPrint(eLogWarning, "SSU2: RelayIntro address for endpoint not found");
        checks.aliceHasAddress = false;
      }
    }
  }
  const uint8_t code = SSU2RelayCharlieCode(checks);
  const uint32_t nonce = i2p::util::BufBE32(data + 33);
  LogPrint(eLogDebug, "SSU2: RelayIntro nonce ", nonce, " for ", aliceHash.ToShortBase64(), " answered with code ",
           int(code));
  uint8_t blocks[kMaxPacketBlocks];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(blocks));
  size_t n = 0;
  std::shared_ptr<const i2p::data::RouterInfo::Address> own;
  boost::asio::ip::udp::endpoint ownEp;
  if (code == eSSU2RelayResponseCodeAccept) {
    own = FindLocalAddress(ep.address().is_v4());
    if (!own)
      LogPrint(eLogError, "SSU2: Can't find local address for RelayResponse");
    else
      ownEp = boost::asio::ip::udp::endpoint(own->host, uint16_t(own->port));
  }
  if (code != eSSU2RelayResponseCodeAccept || own)
    n = SSU2WriteRelayResponseBlock(blocks, room, code, nonce, uint32_t(i2p::util::NowSeconds()),
                                    code == eSSU2RelayResponseCodeAccept ? &ownEp : nullptr, RemoteHash(),
                                    SSU2OwnSigner(m_Server), SSU2OwnSignatureLen(m_Server),
                                    code == eSSU2RelayResponseCodeAccept ? m_Server.GetTokens().RetryTokenFor(ep) : 0);
  if (code == eSSU2RelayResponseCodeAccept) {
    auto punch = std::make_shared<SSU2HolePunchSession>(m_Server, nonce, ep, aliceAddress);
    // The session's connection IDs come from the nonce, so a repeated intro collides here and ends
    // without a second response or a second series of punches.
    if (!m_Server.AddSession(punch)) {
      LogPrint(eLogInfo, "SSU2: Relay intro nonce ", nonce, " already exists. Ignore");
      return;
    }
    // The punch carries the same block that goes to Bob below, so Alice can get the answer by
    // either way.
    if (n) punch->StartHolePunch(blocks, n);
  }
  SendBlocks(blocks, n, 0, m_RemoteVersion > kRecordResponsesFromVersion);
}

// ---------------------------------------------------------------------------------------
// Bob forwarding, Alice concluding

void SSU2Session::OnRelayResponseBlock(const uint8_t* data, size_t size) {
  if (size < 6) return;
  const uint32_t nonce = i2p::util::BufBE32(data + 2);
  // In this state the block did not come through a relay, so there is no pending entry to look up.
  // Only the token is used, stored under the endpoint that ReceiveHolePunch() has settled.
  if (GetState() == eSSU2SessionStateIntroduced) {
    // Inside Charlie's HolePunch.
    if ((SSU2NonceConnID(nonce) ^ m_DestConnID) != ~uint64_t(0))
      LogPrint(eLogWarning, "SSU2: Relay response nonce mismatch ", nonce, " connID=", m_DestConnID);
    if (size >= 8) {
      uint64_t token;
      std::memcpy(&token, data + size - 8, 8);
      m_Server.GetTokens().StorePeerToken(m_RemoteEndpoint, token,
                                          uint32_t(i2p::util::NowSeconds() + SSU2_RETRY_TOKEN_EXPIRATION));
    }
    return;
  }
  if (!IsEstablished()) {
    LogPrint(eLogWarning, "SSU2: RelayResponse came from non-established session. Dropped");
    return;
  }
  auto it = m_PendingRelays.find(nonce);
  if (it == m_PendingRelays.end()) {
    LogPrint(eLogDebug, "SSU2: RelayResponse unknown nonce ", nonce);
    return;
  }
  // Both values are copied out because erase() invalidates the iterator. With the entry gone, a
  // second response with this nonce is treated as unknown.
  auto stored = it->second.session;
  const bool forward = it->second.forward;
  m_PendingRelays.erase(it);
  if (!stored) return;
  if (forward) {  // Bob: on to Alice
    if (!stored->IsEstablished()) return;
    if (stored->m_MaxPayloadSize < size + 3) {
      LogPrint(eLogWarning, "SSU2: RelayResponse block size ", size, " is too long");
      return;
    }
    uint8_t blocks[kMaxPacketBlocks];
    // The block gets a new three-byte header, type and big-endian length, around unchanged data,
    // so Charlie's signature still verifies at Alice. Those three bytes are the + 3 in the size
    // check above.
    blocks[0] = eSSU2BlkRelayResponse;
    i2p::util::PutBE16(blocks + 1, uint16_t(size));
    std::memcpy(blocks + 3, data, size);
    LogPrint(eLogDebug, "SSU2: RelayResponse nonce ", nonce, " code ", int(data[1]), " forwarded to ",
             stored->RemoteHash().ToShortBase64());
    stored->SendBlocks(blocks, size + 3, 0, m_RemoteVersion > kRecordResponsesFromVersion);
    return;
  }
  // Alice: the answer about her pending session to Charlie.
  const uint8_t code = data[1];
  if (code != eSSU2RelayResponseCodeAccept) {
    LogPrint(eLogInfo, "SSU2: RelayResponse status code=", int(code), " nonce=", nonce);
    stored->Done();
    return;
  }
  auto charlie = stored->GetRemoteIdentity();
  const size_t csz = size >= 12 ? data[11] : 0;
  // The endpoint length is at 11 and the endpoint starts at 12. With a length of 6 and a 64-byte
  // signature at least 82 bytes are needed; a token is read further down only from 90 bytes on.
  if (!charlie || size < 12 + csz + charlie->GetSignatureLen()) {
    LogPrint(eLogWarning, "SSU2: Malformed RelayResponse len=", size);
    stored->Done();
    return;
  }
  const auto signedData = SSU2RelayResponseSignedData(RemoteHash(), data + 2, csz);
  if (!charlie->Verify(signedData.data(), signedData.size(), data + 12 + csz)) {
    LogPrint(eLogWarning, "SSU2: RelayResponse signature verification failed");
    stored->Done();
    return;
  }
  // Charlie's HolePunch may have come first and started the connection, in which case nothing is
  // left to do.
  if (stored->GetState() != eSSU2SessionStateIntroduced) return;
  boost::asio::ip::udp::endpoint ep;
  if (!SSU2ReadEndpoint(data + 12, csz, ep) || ep.address().is_unspecified() || !ep.port()) {
    // A firewalled Charlie may publish no host: the HolePunch shows where he is.
    LogPrint(eLogWarning, "SSU2: RelayResponse can't extract endpoint");
    return;
  }
  // Endpoint and token are both in place before the call below, which records the endpoint and
  // dials.
  stored->SetRemoteEndpoint(ep);
  if (size >= 12 + csz + charlie->GetSignatureLen() + 8) {
    uint64_t token;
    std::memcpy(&token, data + size - 8, 8);
    m_Server.GetTokens().StorePeerToken(ep, token, uint32_t(i2p::util::NowSeconds() + SSU2_RETRY_TOKEN_EXPIRATION));
  }
  stored->ConnectAfterIntroduction();
}

// ---------------------------------------------------------------------------------------
// Charlie's hole punch

SSU2HolePunchSession::SSU2HolePunchSession(SSU2Server& server, uint32_t nonce,
                                           const boost::asio::ip::udp::endpoint& alice,
                                           std::shared_ptr<const i2p::data::RouterInfo::Address> address)
    : SSU2OutOfSessionSession(server, SSU2NonceConnID(nonce), ~SSU2NonceConnID(nonce), eSSU2SessionStateHolePunch,
                              SSU2_HOLE_PUNCH_TERMINATION_TIMEOUT) {
  SetRemoteEndpoint(alice);
  SetAddress(std::move(address));
  SetMTU(SSU2_MAX_MTU);
  // The version is at least 2 and rises above it only if the server's own version does and Alice's
  // address is known: a pqLevel of 0 gives 2, a level of 4 gives 4.
  NegotiateVersion(server.GetVersion() > 2 && GetAddress() ? std::max(2, GetAddress()->pqLevel) : 2);
}

// Alice's packet shows that the punch got through, so resending stops before the packet is
// handled. The session stays registered only if handling it led to a SessionCreated being sent.
bool SSU2HolePunchSession::ReceiveFirstPacket(uint64_t connID, uint8_t* buf, size_t len) {
  CancelResendTimer();
  const bool ok = SSU2Session::ReceiveFirstPacket(connID, buf, len);
  // A TokenRequest was answered with a Retry: Alice's SessionRequest starts a new session.
  if (GetState() != eSSU2SessionStateSessionCreatedSent) GetServer().RemoveSession(GetSourceConnID());
  return ok;
}

// Copies the block, since the caller's buffer is on its stack and the resends need it later. The
// first punch leaves at once, the others by timer.
void SSU2HolePunchSession::StartHolePunch(const uint8_t* relayResponseBlock, size_t size) {
  m_RelayResponseBlock.assign(relayResponseBlock, relayResponseBlock + size);
  EmitHolePunch();
  ArmHolePunchTimer();
}

void SSU2HolePunchSession::EmitHolePunch() {
  auto address = GetAddress();
  // Alice's address supplies the intro key that seals the message, so without it nothing can be
  // sent.
  if (!address) return;
  auto& server = GetServer();
  LogPrint(eLogDebug, "SSU2: Sending HolePunch to ", EndpointText(GetRemoteUdpEndpoint()));
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(GetMaxPayloadSize(), sizeof(payload));
  // Adding 500 rounds to the nearest second: 1499 ms gives 1 and 1500 ms gives 2.
  size_t n = SSU2WriteDateTimeBlock(payload, room, uint32_t((i2p::util::NowMilliseconds() + 500) / 1000));
  n += SSU2WriteAddressBlock(payload + n, room - n, GetRemoteUdpEndpoint());
  // If the response does not fit, the punch still goes out without it, as the packet alone opens
  // the NAT.
  if (n + m_RelayResponseBlock.size() <= room) {
    std::memcpy(payload + n, m_RelayResponseBlock.data(), m_RelayResponseBlock.size());
    n += m_RelayResponseBlock.size();
  }
  n += SSU2WritePaddingBlock(payload + n, room - n, 0, server.Rand());
  // The header's token is only random filler here; the token Alice stores is the one inside the
  // RelayResponse.
  uint64_t token;
  RAND_bytes(reinterpret_cast<uint8_t*>(&token), 8);
  if (!SendOutOfSessionMessage(eSSU2HolePunch, GetVersion() ? GetVersion() : 2, token, payload, n, address->i.data()))
    return;
  m_NumSent++;
}

void SSU2HolePunchSession::ArmHolePunchTimer() {
  // m_HolePunchCount counts timer rounds, not the first punch. With a limit of 3 that makes up to
  // four punches in all, while m_NumSent counts those handed to the server.
  if (m_HolePunchCount >= SSU2_HOLE_PUNCH_MAX_NUM_RESENDS) return;
  ArmResendTimer(SSU2_HOLE_PUNCH_RESEND_INTERVAL, SSU2_HOLE_PUNCH_RESEND_INTERVAL_VARIANCE,
                 [](SSU2OutOfSessionSession& session) {
                   auto& s = static_cast<SSU2HolePunchSession&>(session);
                   // Cancelling cannot recall a handler that is already queued, so the state is
                   // checked again before another punch is sent and the timer rearmed.
                   if (s.GetState() != eSSU2SessionStateHolePunch) return;
                   s.EmitHolePunch();
                   s.m_HolePunchCount++;
                   s.ArmHolePunchTimer();
                 });
}

}  // namespace transport
}  // namespace i2p
