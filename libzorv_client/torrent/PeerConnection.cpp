// The peer wire connection: handshake, framing and dispatch, choking and interest, keep-alive,
// time-outs and the end of a connection.

#include "torrent/PeerConnection.h"

#include <cstring>

#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace torrents {

// An incoming connection starts without a torrent; HandleHandshake finds it from the info hash the
// peer sends.
PeerConnection::PeerConnection(std::shared_ptr<TorrentsEngine> engine, std::shared_ptr<PeerTransport> transport)
    : PeerConnection(engine, std::move(transport), nullptr, ePeerOriginIncoming) {}

PeerConnection::PeerConnection(std::shared_ptr<TorrentsEngine> engine, std::shared_ptr<PeerTransport> transport,
                               std::shared_ptr<Torrent> torrent, PeerConnectionOrigin origin)
    : I2PServiceHandler(engine ? engine->GetOwnerService() : nullptr),
      m_Engine(engine),
      m_Transport(std::move(transport)),
      m_Origin(origin),
      m_Torrent(std::move(torrent)) {
  std::memset(m_RemotePeerId, 0, sizeof m_RemotePeerId);
  // Both clocks start now, so the first time-out and keep-alive are measured from construction and
  // not from zero.
  m_LastReceived = m_LastSent = i2p::util::MonotonicSeconds();
}

PeerConnection::~PeerConnection() = default;

// Maps one of our extension numbers to the number this peer uses for it. The ids start at 0, so 0
// covers both an unknown extension and one for which no id has been stored.
uint8_t PeerConnection::GetPeerExtensionId(uint8_t ours) const {
  switch (ours) {
    case EXTENSION_UT_METADATA:
      return m_PeerUtMetadataId;
    case EXTENSION_I2P_PEX:
      return m_PeerPexId;
    case EXTENSION_I2P_DHT:
      return m_PeerDhtId;
    default:
      return 0;
  }
}

// Registers with the torrent before anything is sent, so a duplicate connection is dropped without
// a handshake. It uses shared_from_this, so the object must already be owned by a shared_ptr.
void PeerConnection::Connect() {
  if (!m_Torrent || !m_Torrent->AddPeer(shared_from_this())) {
    i2p::data::IdentHash ident;
    std::string shortName = GetRemoteIdentHash(ident) ? ident.ToShortBase64() : std::string();
    LogPrint(eLogWarning, "Torrents: Connection with peer ", shortName, " already exists");
    Terminate();
    return;
  }
  SendHandshake();
  StartHandshakeTimer();
  Receive();
}

// Nothing is sent here, since the info hash for the reply is not known yet. Registration and the
// reply follow in HandleHandshake.
void PeerConnection::AcceptIncoming() {
  i2p::data::IdentHash ident;
  if (GetRemoteIdentHash(ident))
    LogPrint(eLogDebug, "Torrents: Incoming connection from ", ident.ToBase32(), ".b32.i2p");
  StartHandshakeTimer();
  Receive();
}

void PeerConnection::StartHandshakeTimer() {
  auto engine = GetEngine();
  if (!engine) return;
  m_HandshakeTimer = std::make_unique<boost::asio::steady_timer>(engine->GetService());
  m_HandshakeTimer->expires_after(std::chrono::seconds(PEER_HANDSHAKE_TIMEOUT));
  // The wait holds the connection weakly: a wait still pending when the loop ends would
  // otherwise keep the connection, and through it its stream and destination, for ever.
  std::weak_ptr<PeerConnection> weak = shared_from_this();
  m_HandshakeTimer->async_wait([weak](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    auto self = weak.lock();
    // Cancelling cannot recall a wait that has already expired and is queued to run, so the state
    // is checked again here.
    if (!self || self->m_HandshakeReceived || self->IsTerminated()) return;
    LogPrint(eLogInfo, "Torrents: Handshake was not received after ", PEER_HANDSHAKE_TIMEOUT, " seconds");
    self->Terminate();
  });
}

void PeerConnection::SendHandshake() {
  if (!m_Torrent) return;
  uint8_t peerId[20];
  // If the engine is gone, the id sent is twenty '0' characters.
  std::memset(peerId, '0', sizeof peerId);
  if (auto engine = GetEngine()) std::memcpy(peerId, engine->GetPeerId(), 20);
  WriteToStream(BuildHandshake(m_Torrent->GetInfoHash().data(), peerId));
  m_HandshakeSent = true;
}

// The completion handler holds a shared reference, so the connection lives until the write ends.
// m_LastSent moves when the write is started, not when it finishes, and that puts off the next
// keep-alive.
void PeerConnection::WriteToStream(std::vector<uint8_t> bytes) {
  if (!m_Transport) return;
  LogPrint(eLogDebug, "Torrents: Sending ", bytes.size(), " bytes");
  auto buf = std::make_shared<const std::vector<uint8_t>>(std::move(bytes));
  m_Transport->AsyncSend(buf, [self = shared_from_this()](const boost::system::error_code& ec) {
    if (ec || !self->m_Transport) self->Terminate();
  });
  m_LastSent = i2p::util::MonotonicSeconds();
}

void PeerConnection::SendBlockMessage(uint8_t id, uint32_t index, uint32_t offset, uint32_t length) {
  std::vector<uint8_t> out;
  AppendBlockMessage(out, id, index, offset, length);
  WriteToStream(std::move(out));
}

void PeerConnection::Receive() {
  if (!m_Transport || m_Received >= PEER_MAX_BUFFERED) return;
  size_t room = PEER_MAX_BUFFERED - m_Received;
  // Past its open state, the stream is only drained of bytes it still holds, and finding none ends
  // the connection.
  if (m_Transport->IsPastOpen()) {
    size_t n = m_Transport->ReadSome(m_Buffer + m_Received, room);
    if (!n) {
      Terminate();
      return;
    }
    m_Received += n;
    ProcessReceived();
    return;
  }
  // Asks for at least the rest of a message whose size is known: with 100 bytes expected and 30 in
  // the buffer, the minimum is 70. It is 0 when the size is not known yet.
  size_t minimum = m_Expected > m_Received ? m_Expected - m_Received : 0;
  m_Transport->AsyncReceive(m_Buffer + m_Received, room, minimum, PEER_STREAM_RECEIVE_TIMEOUT,
                            [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
                              self->HandleReceived(ec, n);
                            });
}

void PeerConnection::HandleReceived(const boost::system::error_code& ec, size_t n) {
  if (IsTerminated()) return;
  // Keeps m_Received within PEER_MAX_BUFFERED, on which the unsigned subtraction in Receive
  // depends.
  n = std::min<size_t>(n, PEER_MAX_BUFFERED - m_Received);
  if (!ec) {
    LogPrint(eLogDebug, "Torrents: Received ", n, " bytes");
    m_Received += n;
    ProcessReceived();
    if (!IsTerminated()) Receive();
    return;
  }
  if (ec == boost::asio::error::operation_aborted) {
    Terminate();
    return;
  }
  LogPrint(eLogInfo, "Torrents: Stream read error: ", ec.message());
  if (n) {
    m_Received += n;
    ProcessReceived();
  } else if (ec == boost::asio::error::timed_out && m_Transport && m_Transport->IsOpen())
    Receive();
  else
    Terminate();
}

// Handles every complete message in the buffer, then moves an unfinished tail to the front. If 300
// bytes hold messages of 100 and 150, pos ends at 250 and the last 50 bytes move to offset 0.
// m_Expected counts from the start of the unfinished message, so it stays right after the move.
void PeerConnection::ProcessReceived() {
  m_LastReceived = i2p::util::MonotonicSeconds();
  if (m_Expected && m_Received < m_Expected) return;
  size_t pos = 0;
  for (;;) {
    size_t n = HandleAt(pos);
    // Zero means that more bytes are needed or that the connection was ended. A message handler
    // may also terminate the connection and still return a size, hence the second test.
    if (!n || IsTerminated()) break;
    pos += n;
  }
  if (IsTerminated()) return;
  if (pos >= m_Received) {
    m_Received = 0;
    m_Expected = 0;
  } else if (pos) {
    std::memmove(m_Buffer, m_Buffer + pos, m_Received - pos);
    m_Received -= pos;
  }
}

// Returns the number of bytes consumed at pos, or 0 if nothing could be taken. Until the handshake
// has been accepted, the bytes are read as a handshake and not as length-prefixed messages.
size_t PeerConnection::HandleAt(size_t pos) {
  if (pos > m_Received) {
    LogPrint(eLogError, "Torrents: Start of message ", pos, " is beyond received buffer ", m_Received);
    return 0;
  }
  if (!m_HandshakeReceived) return HandleHandshake(pos);
  if (m_Received - pos < 4) {
    // Without the whole length prefix the message size is unknown, so the next bytes are examined
    // however few they are.
    m_Expected = 0;
    return 0;
  }
  uint32_t length = i2p::util::BufBE32(m_Buffer + pos);
  if (length > PEER_MAX_MESSAGE_LENGTH) {
    // from 65536 on a violation; above the buffer minus 4 the message could never complete
    LogPrint(eLogError, "Torrents: Unexpected received message length ", length);
    m_Received = 0;
    Terminate();
    return 0;
  }
  if (m_Received - pos < uint64_t(length) + 4) {
    m_Expected = uint64_t(length) + 4;
    return 0;
  }
  // A zero length carries no id byte. It must not reach HandleMessage, where length - 1 would wrap
  // to a huge payload size.
  if (!length)
    LogPrint(eLogInfo, "Torrents: Keep-alive received");
  else {
    uint8_t id = m_Buffer[pos + 4];
    LogPrint(eLogDebug, "Torrents: Received msg type ", int(id), " len ", length);
    HandleMessage(id, m_Buffer + pos + 5, length - 1);
  }
  // The prefix does not count itself: a request with length 13 takes 17 bytes.
  return size_t(length) + 4;
}

// Accepts the peer's handshake in a fixed order: match the torrent, register if incoming, reply if
// nothing was sent yet, then announce extensions and pieces. A failure ends the connection and
// returns 0, which stops the loop in ProcessReceived.
size_t PeerConnection::HandleHandshake(size_t pos) {
  LogPrint(eLogDebug, "Torrents: Handshake received");
  if (m_Received - pos < PEER_HANDSHAKE_SIZE) {
    m_Expected = PEER_HANDSHAKE_SIZE;
    return 0;
  }
  if (m_HandshakeTimer) {
    m_HandshakeTimer->cancel();
    m_HandshakeTimer.reset();
  }
  PeerHandshake hs;
  if (!ParseHandshake(m_Buffer + pos, m_Received - pos, hs)) {
    LogPrint(eLogError, "Torrents: Unexpected handshake protocol string");
    Terminate();
    return 0;
  }
  if (auto engine = GetEngine()) {
    InfoHash ih;
    std::memcpy(ih.data(), hs.infoHash, 20);
    auto found = engine->FindTorrent(ih);
    if (!found) {
      std::string hex;
      for (auto b : ih) Torrent::AppendHexByte(b, hex, "0123456789ABCDEF");
      LogPrint(eLogWarning, "Torrents: Torrent with InfoHash ", hex, " not found");
      Terminate();
      return 0;
    }
    if (found->IsStopped()) {
      LogPrint(eLogInfo, "Torrents: Torrent ", found->GetName(), " is stopped");
      Terminate();
      return 0;
    }
    // An outgoing connection already has its torrent, and the peer must answer with the same info
    // hash.
    if (m_Torrent) {
      if (m_Torrent->GetInfoHash() != ih) {
        LogPrint(eLogWarning, "Torrents: InfoHash mistmatch for ", m_Torrent->GetName());
        Terminate();
        return 0;
      }
    } else {
      if (!found->AddPeer(shared_from_this())) {
        i2p::data::IdentHash ident;
        std::string shortName = GetRemoteIdentHash(ident) ? ident.ToShortBase64() : std::string();
        LogPrint(eLogWarning, "Torrents: Incoming connection with peer ", shortName, " already exists");
        Terminate();
        return 0;
      }
      // Assigned only after AddPeer has succeeded. Terminate calls RemovePeer on m_Torrent, and a
      // refused duplicate must not touch the peer list.
      m_Torrent = found;
    }
  }
  // Reached without a torrent when the engine is gone and the connection is incoming.
  if (!m_Torrent) {
    Terminate();
    return 0;
  }
  std::memcpy(m_RemotePeerId, hs.peerId, 20);
  if (!m_HandshakeSent) SendHandshake();
  if (hs.reserved[5] & PEER_RESERVED_EXTENSIONS)
    SendExtendedMessage(EXTENSION_HANDSHAKE, {});
  else if (!m_Torrent->HasMetadata()) {
    LogPrint(eLogInfo, "Torrents: Magnet doesn't have info yet, but BEP10 is not supported by this peer");
    Terminate();
    return 0;
  }
  // Set before AnnouncePieces, which picks its message by this flag.
  m_FastExtension = hs.reserved[7] & PEER_RESERVED_FAST;
  m_HandshakeReceived = true;
  AnnouncePieces();
  return PEER_HANDSHAKE_SIZE;
}

// State 1 goes out as have-all to a fast-extension peer and as a bitfield to others, and state 2
// goes out as a bitfield to both. For other states a fast-extension peer gets have-none and the
// rest get nothing.
void PeerConnection::AnnouncePieces() {
  auto [bits, state] = m_Torrent->GetBitfield();
  if (state == 2 || (state == 1 && !m_FastExtension))
    WriteToStream(BuildMessage(ePeerBitfield, bits.data(), bits.size()));
  else if (state == 1)
    SendMessage(ePeerHaveAll);
  else if (m_FastExtension)
    SendMessage(ePeerHaveNone);
}

// A have message may come without a bitfield before it, so the set is sized on first use. If the
// torrent has no pieces yet it stays empty, and the index check in the caller drops the message.
void PeerConnection::SizePeerPieces() {
  if (m_PeerPieces.empty() && m_Torrent) m_PeerPieces.resize(m_Torrent->GetNumPieces());
}

void PeerConnection::HandleMessage(uint8_t id, const uint8_t* payload, size_t len) {
  switch (id) {
    case ePeerChoke:
      m_PeerChoking = true;
      // Requests in flight are given up on a choke. Their blocks are released so that they can be
      // requested again, possibly from another peer.
      m_OutstandingRequests = 0;
      if (m_CurrentPiece >= 0 && m_Torrent)
        if (auto p = m_Torrent->GetPiece(size_t(m_CurrentPiece))) p->ReleaseRequestedBlocks();
      m_CurrentPiece = -1;
      break;
    case ePeerUnchoke:
      m_PeerChoking = false;
      SendRequests();
      break;
    case ePeerInterested:
      m_PeerInterested = true;
      // Interest is answered with an unchoke at once; holding a peer back is left to the load
      // bound in HandleRequest.
      if (m_AmChoking) {
        m_AmChoking = false;
        SendMessage(ePeerUnchoke);
      }
      break;
    case ePeerNotInterested:
      m_PeerInterested = false;
      break;
    case ePeerHave: {
      if (len < 4 || !m_Torrent) break;
      SizePeerPieces();
      uint32_t index = i2p::util::BufBE32(payload);
      if (index >= m_PeerPieces.size()) break;
      m_PeerPieces.set(index);
      auto piece = m_Torrent->GetPiece(index);
      if (!m_Torrent->IsComplete() && piece && !piece->IsComplete()) {
        if (!m_AmInterested) {
          m_AmInterested = true;
          SendMessage(ePeerInterested);
        }
        // With a current piece set, arriving blocks already trigger further requests through
        // HandlePiece. Only an idle connection needs a start here.
        if (m_CurrentPiece < 0 && !m_PeerChoking) SendRequests();
      }
      break;
    }
    case ePeerBitfield: {
      // Without metadata the number of pieces is unknown, so the bits cannot be mapped.
      if (!m_Torrent || !m_Torrent->HasMetadata()) break;
      m_AmInterested = false;
      size_t count = m_Torrent->GetNumPieces();
      m_PeerPieces.clear();
      m_PeerPieces.resize(count);
      // The high bit comes first: piece 10 is byte 1 with mask 0x20. The loop also stops at the
      // end of the payload, so a short bitfield leaves the remaining pieces unset.
      for (size_t i = 0; i < count && i / 8 < len; i++)
        if (payload[i / 8] & (0x80 >> (i % 8))) m_PeerPieces.set(i);
      if (m_Torrent->HasNeededPieces(m_PeerPieces)) {
        m_AmInterested = true;
        SendMessage(ePeerInterested);
      } else if (m_PeerPieces.all())
        Terminate();
      break;
    }
    case ePeerRequest:
      HandleRequest(payload, len);
      break;
    case ePeerPiece:
      HandlePiece(payload, len);
      break;
    case ePeerSuggestPiece: {
      if (len < 4) break;
      uint32_t index = i2p::util::BufBE32(payload);
      LogPrint(eLogDebug, "Torrents: suggest piece msg received ", index);
      // A suggestion counts only if the peer has already announced that piece.
      if (HasPiece(index)) m_SuggestedPiece = int32_t(index);
      break;
    }
    case ePeerHaveAll:
      if (!m_Torrent) break;
      m_PeerPieces.clear();
      m_PeerPieces.resize(m_Torrent->GetNumPieces(), true);
      if (m_Torrent->IsComplete())
        Terminate();
      else {
        m_AmInterested = true;
        SendMessage(ePeerInterested);
      }
      break;
    case ePeerHaveNone:
      if (!m_Torrent) break;
      m_PeerPieces.clear();
      m_PeerPieces.resize(m_Torrent->GetNumPieces(), false);
      break;
    case ePeerRejectRequest: {
      if (len < 8 || !m_Torrent) break;
      LogPrint(eLogDebug, "Torrents: Reject request msg received index ", i2p::util::BufBE32(payload), " offset ",
               i2p::util::BufBE32(payload + 4));
      // The count may already be zero, since a choke or Tick clears it while answers are still on
      // their way; the test stops it from wrapping.
      if (m_OutstandingRequests) m_OutstandingRequests--;
      // the block will not come from this peer: free it now rather than after the idle time-out
      if (Piece* p = m_Torrent->GetPiece(i2p::util::BufBE32(payload)))
        p->ReleaseBlock(i2p::util::BufBE32(payload + 4));
      SendRequests();
      break;
    }
    case ePeerAllowedFast:
      LogPrint(eLogDebug, "Torrents: allowed fast msg received");
      break;
    case ePeerExtended:
      HandleExtendedMsg(payload, len);
      break;
    default:
      LogPrint(eLogWarning, "Torrents: Unexpected message type ", int(id), ". Ignored");
  }
}

// Ends a silent connection, or breaks our own silence with requests or a keep-alive. It does
// nothing before the handshake, when the handshake timer is in charge.
void PeerConnection::Tick(uint64_t now) {
  if (!m_HandshakeReceived || IsTerminated()) return;
  if (now > m_LastReceived + PEER_RECEIVE_TIMEOUT) {
    LogPrint(eLogInfo, "Torrent: Peer timeout expired");
    // Posted, so while the engine exists the peer is not removed from its torrent in the middle of
    // this call.
    PostTerminate();
    return;
  }
  if (now <= m_LastSent + PEER_KEEPALIVE_INTERVAL) return;
  // After a whole interval with nothing sent, requests still open are taken as lost. Clearing the
  // count reopens the window, which a full count would otherwise keep shut.
  m_OutstandingRequests = 0;
  if (m_Torrent && !m_Torrent->IsComplete() && m_Torrent->HasNeededPieces(m_PeerPieces)) {
    if (m_PeerChoking) {
      if (!m_AmInterested) {
        m_AmInterested = true;
        SendMessage(ePeerInterested);
      }
    } else if (SendRequests())
      return;
  }
  WriteToStream(BuildKeepAlive());
  m_LastSent = now;
}

// Zero window starts make the next UpdateRate call open a fresh window. The byte totals are kept.
void PeerConnection::ResetRates() {
  m_DownloadRate = m_UploadRate = 0;
  m_DownloadWindowStart = m_UploadWindowStart = 0;
  m_DownloadWindowBytes = m_UploadWindowBytes = 0;
}

void PeerConnection::PostTerminate() {
  auto engine = GetEngine();
  if (!engine) {
    Terminate();
    return;
  }
  boost::asio::post(engine->GetService(), [self = shared_from_this()]() { self->Terminate(); });
}

// Runs its body once, however many send, receive and timer handlers call it. Blocks of the current
// piece are released before the peer leaves the torrent, so that others can request them.
void PeerConnection::Terminate() {
  if (m_Ended.exchange(true)) return;
  MarkTerminated();
  if (m_Torrent) {
    if (m_CurrentPiece >= 0)
      if (auto p = m_Torrent->GetPiece(size_t(m_CurrentPiece)); p && p->IsDownloading()) p->ReleaseRequestedBlocks();
    m_Torrent->RemovePeer(*this);
  }
  if (m_Transport) {
    m_Transport->Close();
    // Handlers that complete later see the null transport and stop there.
    m_Transport.reset();
  }
  if (m_HandshakeTimer) {
    m_HandshakeTimer->cancel();
    m_HandshakeTimer.reset();
  }
  DetachFromService(shared_from_this());
}

}  // namespace torrents
}  // namespace i2p
