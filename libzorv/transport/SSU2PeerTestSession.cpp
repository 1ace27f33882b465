/*
 * Plays the three roles of the SSU2 peer test: Alice asks, Bob passes messages on, Charlie probes
 * her from outside. An established session handles messages 1 to 4, while a separate test session,
 * found in the server's table by an ID derived from the nonce, sends and receives 5, 6 and 7. Bob
 * and Alice find their state by nonce in two server tables whose entries are removed on first use.
 * Messages 4 and 5 can reach Alice in either order, so each handler checks whether the other has
 * run before it changes the router status.
 */
#include "transport/SSU2PeerTestSession.h"

#include <algorithm>
#include <cstring>

#include "transport/SSU2PeerTest.h"
#include "transport/SSU2Server.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace transport {

namespace {

constexpr size_t kMaxPacketBlocks = SSU2_MAX_PACKET_SIZE;

// The caller must have checked that 32 bytes follow hash. A missing lookup callback gives null,
// just like an unknown router.
std::shared_ptr<const i2p::data::RouterInfo> FindRouter(SSU2Server& server, const uint8_t* hash) {
  const auto& env = server.GetEnvironment();
  if (!env.findRouter) return nullptr;
  i2p::data::IdentHash h;
  std::memcpy(h.data(), hash, 32);
  return env.findRouter(h);
}

bool HasHostAndPort(const i2p::data::RouterInfo::Address& a) { return !a.host.is_unspecified() && a.port; }

}  // namespace

// ---------------------------------------------------------------------------------------
// Alice: message 1

size_t SSU2Session::WritePeerTestBlock(uint8_t* buf, size_t room, uint32_t nonce) {
  // The endpoint offered must be of the family this session runs on. Without such an address, or
  // with no host or port in it, the result is 0 and SendPeerTest sends nothing. The peer of this
  // session is Bob, so its hash goes into the signed data.
  auto local = FindLocalAddress();
  const bool v4 = m_RemoteEndpoint.address().is_v4();
  if (!local || !local->port || local->host.is_unspecified() || local->host.is_v4() != v4) {
    LogPrint(eLogWarning, "SSU2: Can't find local address for peer test");
    return 0;
  }
  const boost::asio::ip::udp::endpoint ep(local->host, uint16_t(local->port));
  const auto data = SSU2MakePeerTestData(nonce, uint32_t(i2p::util::NowSeconds()), ep, RemoteHash(),
                                         SSU2OwnSigner(m_Server), SSU2OwnSignatureLen(m_Server));
  return SSU2FramePeerTestBlock(buf, room, 1, 0, nullptr, data.data(), data.size());
}

void SSU2Session::SendPeerTest() {
  if (!IsEstablished()) return;
  const uint32_t nonce = m_Server.Rand();
  const uint64_t ts = i2p::util::NowMilliseconds();
  // The source ID comes from the nonce, so messages 5 and 7 sent to that ID find this session in
  // the server's table. The 0 makes the constructor use the complement as destination ID.
  auto test = std::make_shared<SSU2PeerTestSession>(m_Server, SSU2NonceConnID(nonce), 0);
  // The nonce table keeps a weak pointer, stamped in seconds like the clean-up that expires it;
  // AddSession below stores the strong one. Both entries are made before message 1 leaves, so the
  // answers can find them.
  if (!m_Server.AddRequestedPeerTest(nonce, test, ts / 1000)) {
    LogPrint(eLogWarning, "SSU2: Peer test nonce ", nonce, " not started: too many peer tests or the nonce is in use");
    return;
  }
  m_Server.AddSession(test);
  uint8_t blocks[kMaxPacketBlocks];
  const size_t room = std::min(m_MaxPayloadSize, sizeof(blocks));
  const size_t n = WritePeerTestBlock(blocks, room, nonce);
  if (!n) return;  // the registered test session times out
  SendBlocks(blocks, n, 1, true);
  LogPrint(eLogDebug, "SSU2: PeerTest msg=1 sent to ", RemoteHash().ToShortBase64());
}

// ---------------------------------------------------------------------------------------
// In-session messages 1 to 4

void SSU2Session::OnPeerTestBlock(const uint8_t* data, size_t size) {
  if (!IsEstablished()) {
    LogPrint(eLogWarning, "SSU2: Peer test came from non-established session. Dropped");
    return;
  }
  if (size < 3) return;
  const uint8_t msg = data[0], code = data[1];
  // Messages 2 and 4 carry a router hash after the three leading bytes, so their nonce starts at 3
  // + 32 + 1 = 36 and ends at 40. In the others it starts at 4 and ends at 8. This keeps the nonce
  // reads below inside the block.
  if (size < ((msg == 2 || msg == 4) ? 40u : 8u)) return;
  const size_t room = std::min(m_MaxPayloadSize, kMaxPacketBlocks);
  switch (msg) {
    case 1: {  // Bob, from Alice
      // Byte 12 is the endpoint size, after 3 leading bytes, version, nonce and time. A size of 6
      // asks for an IPv4 Charlie; another value is treated as IPv6.
      if (size < 13) return;
      const uint32_t nonce = i2p::util::BufBE32(data + 4);
      const uint8_t transports = data[12] == 6 ? 4 : 8;  // SSU2 IPv4 or IPv6
      auto charlie = m_Server.PickPeerTestSession(transports, RemoteHash());
      uint8_t blocks[kMaxPacketBlocks];
      if (!charlie) {
        // Message 4 has a hash field even without a Charlie, so zeros fill it and Alice still
        // finds her nonce at offset 36.
        static const uint8_t zeros[32] = {};
        const size_t n = SSU2FramePeerTestBlock(blocks, room, 4, eSSU2PeerTestCodeBobNoCharlieAvailable, zeros,
                                                data + 3, size - 3);
        if (n) SendBlocks(blocks, n, 0, true);
        return;
      }
      // Alice's session is remembered before message 2 goes out, so that message 3 can find it. A
      // repeated nonce stops here and does not trouble a second Charlie; a full table has the same
      // effect.
      if (!m_Server.AddPeerTest(nonce, shared_from_this(), i2p::util::NowMilliseconds() / 1000)) {
        LogPrint(eLogInfo, "SSU2: Peer test 1 nonce ", nonce, " already exists. Ignored");
        return;
      }
      const auto& env = m_Server.GetEnvironment();
      auto alice = env.findRouter ? env.findRouter(RemoteHash()) : nullptr;
      size_t n = 0;
      if (alice) {
        // Message 2 is 32 bytes longer than message 1, and Alice's RouterInfo may take what is
        // left. With a limit of 1400 and a block of 100 that is 1268 bytes. The comparison
        // prevents an unsigned wrap when the block alone fills the limit.
        const size_t riRoom = m_MaxPayloadSize > size + 32 ? m_MaxPayloadSize - size - 32 : 0;
        n = charlie->WriteRouterInfoOrSend(blocks, std::min(riRoom, room), alice, *charlie);
      }
      // This sum is stricter than the room above: with the same numbers, a RouterInfo over 1249
      // bytes travels in its own packet. It goes first, so that Charlie can have Alice's record
      // before message 2 makes him look her up.
      if (n && n + size + 3 + 48 > m_MaxPayloadSize) {
        charlie->SendBlocks(blocks, n, 1, true);
        n = 0;
      }
      const auto aliceHash = RemoteHash();
      const size_t b = SSU2FramePeerTestBlock(blocks + n, room - n, 2, 0, aliceHash.data(), data + 3, size - 3);
      if (!b) return;
      charlie->SendBlocks(blocks, n + b, 1, true);
      return;
    }
    case 2: {  // Charlie, from Bob
      if (size < 45) return;
      const size_t asz = data[44];
      if (size < 45 + asz + SSU2OwnSignatureLen(m_Server)) return;
      const auto bob = RemoteHash();
      i2p::data::IdentHash aliceHash;
      std::memcpy(aliceHash.data(), data + 3, 32);
      // Built before the checks, because message 3 returns it with a refusal as well as with an
      // acceptance, and message 5 repeats the same bytes.
      const auto charlieData = SSU2MakeCharliePeerTestData(data + 35, size - 35, bob, aliceHash, SSU2OwnSigner(m_Server),
                                                           SSU2OwnSignatureLen(m_Server));
      SSU2PeerTestCharlieChecks checks;
      auto alice = FindRouter(m_Server, data + 3);
      boost::asio::ip::udp::endpoint ep;
      std::shared_ptr<const i2p::data::RouterInfo::Address> aliceAddress;
      // A check whose inputs are missing is skipped and keeps its passing default, so the first
      // real failure decides the code.
      checks.aliceKnown = alice && alice->GetRouterIdentity();
      if (checks.aliceKnown) {
        auto ident = alice->GetRouterIdentity();
        checks.longEnough = size >= 45 + asz + ident->GetSignatureLen();
        if (checks.longEnough) {
          // Alice signed without her own hash, hence the null. The signed part is 10 bytes
          // (version, nonce, time, size) plus the endpoint, so 16 bytes for IPv4 and 28 for IPv6,
          // with the signature right behind it.
          const auto signedData = SSU2PeerTestSignedData(bob, nullptr, data + 35, 10 + asz);
          checks.signatureValid = ident->Verify(signedData.data(), signedData.size(), data + 45 + asz);
        }
        checks.sessionWithAlice = m_Server.FindSession(aliceHash) != nullptr;
        checks.endpointUsable = SSU2ReadEndpoint(data + 45, asz, ep) && !ep.address().is_unspecified() && ep.port();
        if (checks.endpointUsable) {
          aliceAddress = ep.address().is_v4() ? alice->GetSSU2V4Address() : alice->GetSSU2V6Address();
          checks.endpointUsable = aliceAddress != nullptr;
          checks.familyServed = m_Server.IsSupported(ep.address());
          auto own = FindLocalAddress(ep.address().is_v4());
          checks.ownPeerTesting = own && own->IsPeerTesting();
          // Recent contact may have left an opening in Alice's NAT, so a message 5 that gets
          // through would prove nothing.
          checks.connectedRecently = m_Server.IsConnectedRecently(ep, true);
        }
      }
      const uint8_t result = SSU2PeerTestCharlieCode(checks);
      if (result == eSSU2PeerTestCodeAccept) {
        const uint32_t nonce = i2p::util::BufBE32(data + 36);
        auto test = std::make_shared<SSU2PeerTestSession>(m_Server, 0, SSU2NonceConnID(nonce));
        test->SetRemoteEndpoint(ep);
        // A repeated message 2 derives the same IDs, so AddSession refuses it while the first test
        // lives and no second message 5 starts. Message 3 goes out again regardless.
        if (m_Server.AddSession(test))
          test->SchedulePeerTestTo(5, charlieData.data(), charlieData.size(), aliceAddress, false);
      }
      uint8_t blocks[kMaxPacketBlocks];
      const size_t n = SSU2FramePeerTestBlock(blocks, room, 3, result, nullptr, charlieData.data(), charlieData.size());
      if (n) SendBlocks(blocks, n, 0, true);
      return;
    }
    case 3: {  // Bob, from Charlie
      const uint32_t nonce = i2p::util::BufBE32(data + 4);
      // Taking the entry out means that one message 3 per nonce is passed on; a duplicate finds
      // nothing.
      auto alice = m_Server.GetPeerTest(nonce);
      if (!alice || !alice->IsEstablished()) {
        LogPrint(eLogDebug, "SSU2: Unknown peer test 3 nonce ", nonce);
        return;
      }
      const auto& env = m_Server.GetEnvironment();
      auto charlie = env.findRouter ? env.findRouter(RemoteHash()) : nullptr;
      uint8_t blocks[kMaxPacketBlocks];
      const size_t aliceRoom = std::min(alice->GetMaxPayloadSize(), kMaxPacketBlocks);
      size_t n = 0;
      if (charlie) {
        const size_t riRoom = m_MaxPayloadSize > size + 32 ? m_MaxPayloadSize - size - 32 : 0;
        n = WriteRouterInfoOrSend(blocks, std::min(riRoom, aliceRoom), charlie, *alice);
      }
      if (n && n + size + 3 + 16 > m_MaxPayloadSize) {
        alice->SendBlocks(blocks, n, 0, true);
        n = 0;
      }
      const auto charlieHash = RemoteHash();
      const size_t b = SSU2FramePeerTestBlock(blocks + n, aliceRoom - n, 4, code, charlieHash.data(), data + 3, size - 3);
      if (b) alice->SendBlocks(blocks, n + b, 0, true);
      return;
    }
    case 4: {  // Alice, from Bob
      const uint32_t nonce = i2p::util::BufBE32(data + 36);
      auto test = m_Server.GetRequestedPeerTest(nonce);
      if (!test) {
        LogPrint(eLogDebug, "SSU2: Unknown peer test 4 nonce ", nonce);
        return;
      }
      const auto& env = m_Server.GetEnvironment();
      const bool v4 = PeerFamily() == 4;
      const int status = OwnStatusForPeer();
      if (code != eSSU2PeerTestCodeAccept) {
        i2p::data::IdentHash from = RemoteHash();
        // Codes from 64 up are Charlie's, so his hash from the block is logged; lower ones are
        // reported as Bob's.
        if (code >= 64) std::memcpy(from.data(), data + 3, 32);
        LogPrint(eLogInfo, "SSU2: Peer test 4 error code ", int(code), " from ", from.ToBase64().substr(0, 4));
        if (IsFamilyUnderTest() && status != 1) ApplyRouterStatus(2);
        test->Done();
        return;
      }
      if (status == 2) MarkTesting(true);
      auto charlie = size >= 45 ? FindRouter(m_Server, data + 3) : nullptr;
      if (!charlie || !charlie->GetRouterIdentity()) {
        LogPrint(eLogWarning, "SSU2: Peer test 4 router not found");
        test->Done();
        return;
      }
      auto ident = charlie->GetRouterIdentity();
      const size_t asz = data[44];
      if (size < 45 + asz + ident->GetSignatureLen()) {
        LogPrint(eLogWarning, "Malformed PeerTest 4 len=", size);
        test->Done();
        return;
      }
      const auto local = m_Server.GetLocalRouter();
      i2p::data::IdentHash self;
      if (local) self = local->identHash;
      // Charlie's form includes Alice's hash, which ties his signature to this router as well as
      // to Bob.
      const auto signedData = SSU2PeerTestSignedData(RemoteHash(), &self, data + 35, 10 + asz);
      if (!ident->Verify(signedData.data(), signedData.size(), data + 45 + asz)) {
        LogPrint(eLogWarning, "SSU2: Peer test 4 signature verification failed");
        test->Done();
        return;
      }
      test->SetRemoteIdentity(ident);
      auto address = v4 ? charlie->GetSSU2V4Address() : charlie->GetSSU2V6Address();
      if (!address || !address->IsPeerTesting()) {
        LogPrint(eLogWarning, "SSU2: Peer test 4 address not found or not supported");
        test->Done();
        return;
      }
      // Tells which message won the race. Below 5, Charlie's probe has not come through. At 5, it
      // came first and waited for the address that message 4 brings.
      const uint8_t received = test->GetMsgNumReceived();
      if (received < 5) {
        test->SetAddress(address);
        if (IsFamilyUnderTest()) {
          if (HasHostAndPort(*address)) {
            test->SetRemoteEndpoint(boost::asio::ip::udp::endpoint(address->host, uint16_t(address->port)));
            // Delayed: the timer is armed but nothing leaves now, which gives message 5 at least
            // SSU2_PEER_TEST_RESEND_INTERVAL to arrive unasked. Sending at once could open our NAT
            // for Charlie and spoil the result.
            test->SchedulePeerTestTo(6, data + 35, size - 35, address, true);
          }
          MarkTesting(false);
          if (env.routerError && env.routerError(true) == 4)  // full cone NAT
            ApplyRouterStatus(0);
          else if (OwnStatusForPeer() != 1) {
            ApplyRouterStatus(1);
            // Records that this test lowered the status, so that a late message 5 from a recently
            // met endpoint can turn it into 2.
            test->SetStatusChanged();
            m_Server.RestartIntroducersTimer(v4);
          }
        }
      } else if (received == 5) {
        // A probe from a recent contact may have used an open NAT mapping, so it does not earn
        // status 0. Message 6 starts here because message 5 had no address, and so no intro key,
        // to send it with.
        if (!test->IsConnectedRecently()) ApplyRouterStatus(0);
        test->SchedulePeerTestTo(6, data + 35, size - 35, address, false);
      } else
        LogPrint(eLogWarning, "SSU2: PeerTest 4 received, but msg ", int(received), " already received");
      LogPrint(eLogDebug, "SSU2: Peer test 4 received from ", RemoteHash().ToShortBase64(), " with information about ",
               ident->GetIdentHash().ToShortBase64());
      return;
    }
    default:
      LogPrint(eLogWarning, "SSU2: PeerTest unexpected msg num ", int(msg));
  }
}

// ---------------------------------------------------------------------------------------
// The peer-test session

SSU2PeerTestSession::SSU2PeerTestSession(SSU2Server& server, uint64_t sourceConnID, uint64_t destConnID)
    : SSU2OutOfSessionSession(server, destConnID ? destConnID : ~sourceConnID, sourceConnID ? sourceConnID : ~destConnID,
                              eSSU2SessionStatePeerTest, SSU2_PEER_TEST_TERMINATION_TIMEOUT) {}

void SSU2PeerTestSession::Connect() { LogPrint(eLogError, "SSU2: Can't connect peer test session"); }

bool SSU2PeerTestSession::ReceiveFirstPacket(uint64_t, uint8_t*, size_t) {
  LogPrint(eLogError, "SSU2: Can't handle incoming message in peer test session");
  return false;
}

bool SSU2PeerTestSession::ReceiveOutOfSessionPeerTest(uint8_t* buf, size_t len,
                                                      const boost::asio::ip::udp::endpoint& from) {
  // The message is opened in place, so buf no longer holds what was received. Without a local
  // router, or when opening fails, the session keeps its endpoint and IDs.
  const auto& local = GetServer().GetLocalRouter();
  if (!local) return false;
  SSU2LongHeader h;
  std::vector<uint8_t> payload;
  if (!SSU2OpenOutOfSessionMessageLogged(buf, len, local->introKey.data(), eSSU2PeerTest, "PeerTest", h, payload)) return false;
  // Only now, with the message authenticated, is the sender the peer's endpoint.
  SetRemoteEndpoint(from);
  // The peer's source ID becomes our destination. Our own source ID must stay, since the server's
  // table is keyed by it.
  SetConnIDs(h.sourceConnID, GetSourceConnID());
  UpdateNumReceivedBytes(len);
  SetLastActivityTimestamp(i2p::util::NowSeconds());
  DispatchOutOfSessionBlocks(payload.data(), payload.size());
  return true;
}

void SSU2PeerTestSession::OnAddressBlock(const uint8_t* data, size_t size) {
  if (!SSU2ReadEndpoint(data, size, m_OurEndpoint))
    LogPrint(eLogWarning, "SSU2: Can't handle address block from peer test message");
}

void SSU2PeerTestSession::OnPeerTestBlock(const uint8_t* data, size_t size) {
  if (size < 8) return;
  const uint8_t msg = data[0];
  const uint32_t nonce = i2p::util::BufBE32(data + 4);
  // Numbers can only rise: a resent 5 after a 5, or a 5 after a 7, is dropped, while a 7 right
  // after 0 is accepted, as happens when the probe was blocked.
  if (msg <= m_MsgNumReceived) {
    LogPrint(eLogDebug, "SSU2: PeerTest msg num ", int(msg), " received after ", int(m_MsgNumReceived), ". Ignored");
    return;
  }
  auto& server = GetServer();
  const auto& env = server.GetEnvironment();
  switch (msg) {
    case 7: {  // Alice, from Charlie
      CancelResendTimer();
      // No message 5 came, so the port that Charlie saw is used to judge the NAT. A port equal to
      // our own clears error 3 and leaves other errors alone. Port 0 means that no Address block
      // was read.
      if (m_MsgNumReceived < 5 && m_OurEndpoint.port()) {
        const bool v4 = m_OurEndpoint.address().is_v4();
        LogPrint(eLogDebug, "SSU2: Peer test 7 shows our endpoint ", m_OurEndpoint.address().to_string(), ":",
                 m_OurEndpoint.port(), ", our port ", server.GetPort(v4));
        if (env.routerStatus && env.routerStatus(v4) == 1) {
          if (m_OurEndpoint.port() == server.GetPort(v4)) {
            if (env.routerError && env.routerError(v4) == 3 && env.setRouterError) env.setRouterError(v4, 0);
          } else if (env.setRouterError)
            env.setRouterError(v4, 3);  // symmetric NAT: each peer sees another port
        }
      }
      server.AddConnectedRecently(GetRemoteUdpEndpoint(), i2p::util::NowSeconds());
      server.PostRemoveSession(GetSourceConnID());
      break;
    }
    case 6:  // Charlie, from Alice
      CancelResendTimer();
      if (!GetAddress())
        LogPrint(eLogWarning, "SSU2: Unknown address for peer test 6");
      else {
        // The session's endpoint was just moved to the sender of message 6, so the Address block
        // of the reply shows Alice how she appears from outside.
        m_SignedData.assign(data + 3, data + size);
        EmitPeerTest(7);
      }
      server.AddConnectedRecently(GetRemoteUdpEndpoint(), i2p::util::NowSeconds());
      server.PostRemoveSession(GetSourceConnID());
      break;
    case 5: {  // Alice, from Charlie
      if (SSU2NonceConnID(nonce) != GetSourceConnID()) {
        LogPrint(eLogWarning, "SSU2: Peer test 5 nonce mismatch ", nonce, " connID=", GetSourceConnID());
        break;
      }
      CancelResendTimer();
      const bool v4 = GetRemoteUdpEndpoint().address().is_v4();
      // Returning here skips the assignment at the end, so the test still counts as having seen no
      // probe when message 4 is handled.
      if (server.IsFirewallForced(v4)) return;
      m_IsConnectedRecently = server.IsConnectedRecently(GetRemoteUdpEndpoint(), true);
      // Message 4 brings the address, so its presence means message 4 came first and the status is
      // settled here. Otherwise message 4 settles it from m_IsConnectedRecently.
      if (GetAddress()) {
        if (!m_IsConnectedRecently)
          ApplyRouterStatus(0);
        else if (m_IsStatusChanged && OwnStatusForPeer() == 1)
          ApplyRouterStatus(2);
      }
      // While message 4 is missing, nothing leaves for lack of an address, but the data is stored
      // and the timer armed.
      SchedulePeerTest(6, data + 3, size - 3, false);
      break;
    }
    default:
      LogPrint(eLogWarning, "SSU2: PeerTest unexpected msg num ", int(msg));
      return;
  }
  m_MsgNumReceived = msg;
}

void SSU2PeerTestSession::EmitPeerTest(uint8_t msg) {
  auto address = GetAddress();
  if (!address) return;
  auto& server = GetServer();
  uint8_t payload[SSU2_MAX_PACKET_SIZE];
  const size_t room = std::min(GetMaxPayloadSize(), sizeof(payload));
  // Rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
  size_t n = SSU2WriteDateTimeBlock(payload, room, uint32_t((i2p::util::NowMilliseconds() + 500) / 1000));
  // Placed ahead of the PeerTest block, so a receiver that reads blocks in order knows its
  // endpoint before it handles the message.
  if (msg == 6 || msg == 7) n += SSU2WriteAddressBlock(payload + n, room - n, GetRemoteUdpEndpoint());
  const size_t b = SSU2FramePeerTestBlock(payload + n, room - n, msg, 0, nullptr, m_SignedData.data(), m_SignedData.size());
  if (!b) return;
  n += b;
  n += SSU2WritePaddingBlock(payload + n, room - n, 0, server.Rand());
  if (!SendOutOfSessionMessage(eSSU2PeerTest, 2, 0, payload, n, address->i.data())) return;
  m_Sent.push_back(msg);
}

void SSU2PeerTestSession::SchedulePeerTest(uint8_t msg, const uint8_t* data, size_t size, bool delayed) {
  m_SignedData.assign(data, data + size);
  if (!delayed) EmitPeerTest(msg);
  if (msg == 5 || msg == 6) ArmResendTimer(msg);
}

void SSU2PeerTestSession::SchedulePeerTestTo(uint8_t msg, const uint8_t* data, size_t size,
                                             std::shared_ptr<const i2p::data::RouterInfo::Address> address,
                                             bool delayed) {
  // Must come first, since EmitPeerTest needs the intro key in the address and sends nothing
  // without it.
  SetAddress(std::move(address));
  SchedulePeerTest(msg, data, size, delayed);
}

void SSU2PeerTestSession::ArmResendTimer(uint8_t msg) {
  // The count covers the whole session. A message 5 sent at once can therefore go out four times
  // in all, with 3 to 5 seconds between copies. For a delayed message 6 the first copy already
  // counts as a resend.
  if (m_PeerTestResends >= SSU2_PEER_TEST_MAX_NUM_RESENDS) return;
  SSU2OutOfSessionSession::ArmResendTimer(
      SSU2_PEER_TEST_RESEND_INTERVAL, SSU2_PEER_TEST_RESEND_INTERVAL_VARIANCE, [msg](SSU2OutOfSessionSession& session) {
        auto& s = static_cast<SSU2PeerTestSession&>(session);
        if (s.GetState() == eSSU2SessionStateTerminated || s.m_MsgNumReceived >= msg) return;
        s.EmitPeerTest(msg);
        s.m_PeerTestResends++;
        s.ArmResendTimer(msg);
      });
}

}  // namespace transport
}  // namespace i2p
