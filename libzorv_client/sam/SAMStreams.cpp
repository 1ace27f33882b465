// STREAM CONNECT, ACCEPT and FORWARD, and data mode: the bytes relayed between the application
// and an I2P stream, with back pressure towards the stream. Completions that come from the
// stream or the destination are posted to the bridge's loop.

#include <cstring>

#include "ClientContext.h"  // the address book that resolves and keeps destinations
#include "sam/SAMBridge.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

namespace {

// Replies are whole protocol lines, newline included, and the OK line serves CONNECT, ACCEPT and
// FORWARD alike. kStreamCantReachPeer is a format with one %s, so it goes through
// SendFormattedReply together with a reason text; the quotes around %s are there because those
// reasons contain spaces.
constexpr const char kStreamOk[] = "STREAM STATUS RESULT=OK\n";
constexpr const char kStreamInvalidID[] = "STREAM STATUS RESULT=INVALID_ID\n";
constexpr const char kStreamInvalidKey[] = "STREAM STATUS RESULT=INVALID_KEY\n";
constexpr const char kStreamCantReachPeer[] = "STREAM STATUS RESULT=CANT_REACH_PEER MESSAGE=\"%s\"\n";

}  // namespace

// Closes a stream the bridge lets go of, with the bridge's reference handed over to the
// stream's own loop: were the bridge's the last one, the stream's destructor would run on the
// bridge's thread and touch the routing session that the destination's thread uses.
void CloseSAMStream(std::shared_ptr<i2p::stream::Stream>&& stream) {
  // Null is accepted because AcceptorFor passes on whatever the destination delivered, and a reset
  // acceptor delivers a null stream.
  if (!stream) return;
  auto& loop = stream->GetLocalDestination().GetService();
  // A loop that has stopped runs nothing any more: a handler left in it would hold the stream,
  // and through it the destination that owns the loop. Nothing else touches the stream then.
  if (loop.stopped()) {
    stream->Close();
    return;
  }
  // Only this path moves the pointer out of the caller's variable. After the stopped path above,
  // the caller still holds its reference and has to drop it itself.
  boost::asio::post(loop, [s = std::move(stream)]() { s->Close(); });
}

// The address of a DESTINATION text: a full destination in Base64 (kept in the address book)
// or a name with ".i2p".
std::shared_ptr<const Address> ResolveSAMDestination(const std::string& text) {
  // The test looks for ".i2p" anywhere in the text, not just at its end. A Base64 destination has
  // no dot in its alphabet, so it can't be taken for a name. Empty or malformed Base64 gives null,
  // which OnStreamConnect answers with INVALID_KEY.
  if (text.find(".i2p") == std::string::npos) {
    auto ident = std::make_shared<i2p::data::IdentityEx>();
    if (text.empty() || !ident->FromBase64(text)) return nullptr;
    i2p::client::context.GetAddressBook().InsertFullAddress(ident);
    return std::make_shared<Address>(ident->GetIdentHash());
  }
  return i2p::client::context.GetAddress(text);
}

// ---------------------------------------------------------------------------------------
// STREAM CONNECT

void SAMSocket::OnStreamConnect(std::string_view paramText, size_t restOffset, size_t restLength) {
  LogPrint(eLogDebug, "SAM: Stream connect: ", paramText);
  if (m_SocketType != SocketNone) {
    SendSessionError("Socket already in use");
    return;
  }
  const auto params = ExtractParams(paramText);
  m_ID = std::string(params.Get("ID"));
  // Get returns a view, so ID and DESTINATION are copied into strings, and SILENT is read, before
  // the memmove below overwrites the start of m_Buffer.
  const std::string destination(params.Get("DESTINATION"));
  if (params.Get("SILENT") == "true") m_IsSilent = true;
  auto session = FindOwnSession();
  auto dest = session ? session->GetLocalDestination() : nullptr;
  if (!dest) {
    SendMessageReply(kStreamInvalidID, true);
    return;
  }
  // what came after the line is the stream's first data
  if (restLength) std::memmove(m_Buffer, m_Buffer + restOffset, restLength);
  // From here until ConnectStream sends them, the first m_BufferOffset bytes of m_Buffer belong to
  // the stream, also while a lease set lookup is running. With nothing after the command line the
  // offset is 0.
  m_BufferOffset = restLength;
  auto addr = ResolveSAMDestination(destination);
  if (!addr || !addr->IsValid()) {
    SendMessageReply(kStreamInvalidKey, true);
    return;
  }
  // The lookup may complete on the destination's thread, so the result is posted to the bridge's
  // loop before any socket state is touched. The captured shared pointer keeps this socket alive
  // until then.
  auto done = [s = shared_from_this()](std::shared_ptr<i2p::data::LeaseSet> ls) {
    boost::asio::post(s->m_Owner.GetService(), [s, ls]() { s->OnConnectLeaseSet(ls); });
  };
  // An address that isn't a plain identity hash carries a blinded key, and its lease set has to be
  // requested by that key. Such an address skips the comparison with our own hash and the lookup
  // of a lease set already held.
  if (!addr->IsIdentHash()) {
    dest->RequestDestinationWithEncryptedLeaseSet(addr->blindedPublicKey, done);
    return;
  }
  if (addr->identHash == dest->GetIdentHash()) {
    SendFormattedReply(kStreamCantReachPeer, "Can't connect to myself", true);
    return;
  }
  // A lease set already at hand connects at once, within this call; otherwise the connect
  // continues in OnConnectLeaseSet when the request completes.
  if (auto ls = dest->FindLeaseSet(addr->identHash))
    ConnectStream(ls, session);
  else
    dest->RequestDestination(addr->identHash, done);
}

// Second half of a CONNECT that had to wait for a lookup. The socket may have been terminated
// meanwhile, in which case the result is dropped without a reply; a null lease set means the
// lookup failed.
void SAMSocket::OnConnectLeaseSet(std::shared_ptr<i2p::data::LeaseSet> ls) {
  if (m_SocketType == SocketTerminated) return;
  if (!ls) {
    LogPrint(eLogError, "SAM: Destination to connect not found");
    SendFormattedReply(kStreamCantReachPeer, "LeaseSet not found", true);
    return;
  }
  ConnectStream(ls, nullptr);
}

void SAMSocket::ConnectStream(std::shared_ptr<const i2p::data::LeaseSet> remote, std::shared_ptr<SAMSession> session) {
  // The lookup path passes null, because the session may have gone while the request was running.
  // Finding it again by m_ID turns that case into INVALID_ID instead of using a stale session.
  if (!session) session = FindOwnSession();
  auto dest = session ? session->GetLocalDestination() : nullptr;
  if (!dest) {
    SendMessageReply(kStreamInvalidID, true);
    return;
  }
  if (!dest->SupportsEncryptionType(remote->GetEncryptionType())) {
    SendFormattedReply(kStreamCantReachPeer, "Incompatible crypto", true);
    return;
  }
  m_SocketType = SocketStream;
  auto stream = dest->CreateStream(remote, 0);
  if (!stream) {
    SendMessageReply(kStreamInvalidID, true);
    return;
  }
  m_Stream = stream;
  m_Stream->Send(reinterpret_cast<const uint8_t*>(m_Buffer), m_BufferOffset);
  m_BufferOffset = 0;
  // Receiving may start ahead of the OK reply: OnStreamData is posted to the bridge's loop, so it
  // can't write stream data before this call has queued the OK line.
  ReadFromStream();
  SendMessageReply(kStreamOk, false);
}

// ---------------------------------------------------------------------------------------
// STREAM ACCEPT

namespace {

// The acceptor handed to a destination: the stream goes to the connection on the bridge's loop.
ClientDestination::StreamAcceptor AcceptorFor(const std::shared_ptr<SAMSocket>& socket, boost::asio::io_context& loop,
                                              std::function<void(std::shared_ptr<SAMSocket>,
                                                                 std::shared_ptr<i2p::stream::Stream>)> f) {
  // The destination gets just a weak reference, so a waiting acceptor doesn't keep its socket
  // alive. If the socket has gone when a stream arrives, the stream is closed. The loop is held by
  // reference and must outlive the acceptor.
  std::weak_ptr<SAMSocket> weak = socket;
  return [weak, &loop, f](std::shared_ptr<i2p::stream::Stream> stream) {
    boost::asio::post(loop, [weak, f, stream]() mutable {
      auto s = weak.lock();
      if (!s) {
        CloseSAMStream(std::move(stream));
        return;
      }
      f(s, std::move(stream));
    });
  };
}

}  // namespace

// One socket at a time is installed as the session's acceptor, and further ones wait in
// acceptQueue. OnIncomingStream installs the next when the current one gets its stream. Both cases
// answer OK, so the application can't tell from the reply whether its socket is installed or
// queued.
void SAMSocket::OnStreamAccept(std::string_view paramText) {
  LogPrint(eLogDebug, "SAM: Stream accept: ", paramText);
  if (m_SocketType != SocketNone) {
    SendSessionError("Socket already in use");
    return;
  }
  const auto params = ExtractParams(paramText);
  m_ID = std::string(params.Get("ID"));
  if (params.Get("SILENT") == "true") m_IsSilent = true;
  auto session = FindOwnSession();
  auto dest = session ? session->GetLocalDestination() : nullptr;
  if (!dest) {
    SendMessageReply(kStreamInvalidID, true);
    return;
  }
  m_SocketType = SocketAcceptor;
  auto installed = session->installedAcceptor.lock();
  // The destination alone isn't enough to go by. Between its handing over a stream and
  // OnIncomingStream running on the bridge's loop, it may accept nothing while the installed
  // socket still counts as waiting. A socket arriving in that gap is queued, and OnIncomingStream
  // then picks it up.
  if (!dest->IsAcceptingStreams() && !(installed && installed->IsWaitingAcceptor())) {
    m_IsAccepting = true;
    session->installedAcceptor = shared_from_this();
    SendMessageReply(kStreamOk, false);
    dest->AcceptOnce(AcceptorFor(shared_from_this(), m_Owner.GetService(),
                                 [](auto s, auto stream) { s->OnIncomingStream(stream); }));
    return;
  }
  const uint64_t now = i2p::util::NowSeconds();
  auto& queue = session->acceptQueue;
  // Entries are appended with their arrival time, so the oldest is in front and the loop can stop
  // at the first one still young enough. An age of exactly SAM_ACCEPT_QUEUE_MAX_AGE is kept.
  // Pruning comes before the size check so that expired entries don't cause a refusal.
  while (!queue.empty() && now > queue.front().second + SAM_ACCEPT_QUEUE_MAX_AGE) {
    queue.front().first->TerminateClose();
    queue.pop_front();
  }
  if (queue.size() >= SAM_MAX_ACCEPT_QUEUE_SIZE) {
    LogPrint(eLogInfo, "SAM: Session ", m_ID, " accept queue is full ", queue.size());
    SendStreamError("Already accepting");
    return;
  }
  SendMessageReply(kStreamOk, false);
  // The queue holds a strong reference, unlike installedAcceptor, and so keeps the waiting socket
  // alive until it is popped.
  queue.emplace_back(shared_from_this(), now);
}

// Turns a waiting acceptor into a data connection and passes the acceptor role to the next queued
// socket. It runs on the bridge's loop through AcceptorFor. A null stream leaves the socket's
// state as it was.
void SAMSocket::OnIncomingStream(std::shared_ptr<i2p::stream::Stream> stream) {
  if (!stream) {
    LogPrint(eLogWarning, "SAM: I2P acceptor has been reset");
    return;
  }
  if (m_SocketType == SocketTerminated) {
    CloseSAMStream(std::move(stream));
    return;
  }
  LogPrint(eLogDebug, "SAM: Incoming I2P connection for session ", m_ID);
  m_SocketType = SocketStream;
  m_IsAccepting = false;
  m_Stream = stream;
  if (auto ident = stream->GetRemoteIdentity()) i2p::client::context.GetAddressBook().InsertFullAddress(ident);
  auto session = FindOwnSession();
  if (session && !session->acceptQueue.empty()) {
    const uint64_t now = i2p::util::NowSeconds();
    auto& queue = session->acceptQueue;
    while (!queue.empty()) {
      auto [next, queued] = queue.front();
      queue.pop_front();
      // Expiry is checked again here, since sockets may have waited long after the last ACCEPT
      // pruned the queue. Expired ones are closed and skipped until a younger one turns up.
      if (now > queued + SAM_ACCEPT_QUEUE_MAX_AGE) {
        next->TerminateClose();
        continue;
      }
      if (next->m_SocketType == SocketAcceptor) {
        next->m_IsAccepting = true;
        session->installedAcceptor = next;
        if (auto dest = session->GetLocalDestination())
          dest->AcceptOnce(AcceptorFor(next, m_Owner.GetService(),
                                       [](auto s, auto st) { s->OnIncomingStream(st); }));
      }
      break;
    }
  }
  if (m_IsSilent) {
    ReadFromStream();
  } else {
    auto ident = stream->GetRemoteIdentity();
    const std::string line = (ident ? ident->ToBase64() : std::string()) + "\n";
    auto data = std::make_shared<std::vector<uint8_t>>(line.begin(), line.end());
    // Reading from the stream starts when the identity line has been written, so the peer's bytes
    // can't get ahead of it. An aborted write comes from a socket being closed already, hence no
    // Terminate for it.
    QueueWrite(data, data->data(), data->size(), [s = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) {
        LogSAMIOError("SAM: Socket write error: ", ec);
        if (ec != boost::asio::error::operation_aborted) s->Terminate();
        return;
      }
      s->ReadFromStream();
    });
  }
  // the read pending since the OK reply now carries data; without one, start it
  ReadCommand();
}

// ---------------------------------------------------------------------------------------
// STREAM FORWARD

void SAMSocket::OnStreamForward(std::string_view paramText) {
  LogPrint(eLogDebug, "SAM: Stream forward: ", paramText);
  const auto params = ExtractParams(paramText);
  const std::string id(params.Get("ID"));
  if (id.empty()) {
    SendSessionError("Missing ID");
    return;
  }
  // The session is looked up by the local id, and m_ID, the socket type and the other members are
  // set after all parameters have passed, so a refused FORWARD leaves them unchanged.
  auto session = m_Owner.FindSession(id);
  auto dest = session ? session->GetLocalDestination() : nullptr;
  if (!dest) {
    SendMessageReply(kStreamInvalidID, true);
    return;
  }
  if (dest->IsAcceptingStreams()) {
    SendSessionError("Already accepting");
    return;
  }
  const std::string_view portText = params.Get("PORT");
  if (portText.empty()) {
    SendSessionError("PORT is missing");
    return;
  }
  uint32_t port = 0;
  for (char c : portText) {
    if (c < '0' || c > '9') {
      SendSessionError("Port must be numeric");
      return;
    }
    // Accumulation stops once the value passes 65535, so a long digit string can't overflow. For
    // "99999999" port stays at 99999 after five digits and is refused below, while the remaining
    // characters are still checked for being digits.
    if (port <= 65535) port = port * 10 + uint32_t(c - '0');
  }
  if (port > 65535) {
    SendSessionError("Invalid port");
    return;
  }
  boost::asio::ip::tcp::endpoint target;
  const std::string host(params.Get("HOST"));
  if (!host.empty()) {
    boost::system::error_code ec;
    const auto addr = boost::asio::ip::make_address(host, ec);
    if (ec) {
      SendSessionError("Invalid IP Address in HOST");
      return;
    }
    target = boost::asio::ip::tcp::endpoint(addr, uint16_t(port));
  } else {
    boost::system::error_code ec;
    const auto remote = m_Socket.remote_endpoint(ec);
    if (ec) {
      SendSessionError("Socket error: cannot get remote endpoint");
      return;
    }
    target = boost::asio::ip::tcp::endpoint(remote.address(), uint16_t(port));
  }
  m_SocketType = SocketForward;
  m_ID = id;
  m_IsAccepting = true;
  if (params.Get("SILENT") == "true") m_IsSilent = true;
  // AcceptStreams takes the place of ACCEPT's AcceptOnce, and nothing is installed again after a
  // stream. This socket stays a SocketForward, while OnForwardedStream opens a separate connection
  // per stream.
  dest->AcceptStreams(AcceptorFor(shared_from_this(), m_Owner.GetService(),
                                  [target](auto s, auto stream) { s->OnForwardedStream(stream, target); }));
  SendMessageReply(kStreamOk, false);
}

void SAMSocket::OnForwardedStream(std::shared_ptr<i2p::stream::Stream> stream,
                                  const boost::asio::ip::tcp::endpoint& target) {
  if (!stream) {
    LogPrint(eLogWarning, "SAM: I2P forward acceptor has been reset");
    return;
  }
  LogPrint(eLogDebug, "SAM: Incoming forward I2P connection for session ", m_ID);
  auto socket = std::make_shared<SAMSocket>(m_Owner);
  socket->m_SocketType = SocketStream;
  socket->m_Socket.open(target.protocol());
  // The id and the silent flag are copied, so the handler doesn't need the forwarding socket to
  // exist any more; the bridge is captured by reference and must. The new socket joins the bridge
  // after connecting. On failure it is released with the handler and the stream is closed.
  socket->m_Socket.async_connect(target, [socket, stream, id = m_ID, silent = m_IsSilent, &owner = m_Owner](
                                             const boost::system::error_code& ec) mutable {
    if (ec) {
      CloseSAMStream(std::move(stream));
      return;
    }
    owner.AddSocket(socket);
    socket->StartForwardedStream(stream, id, silent);
  });
}

// Starts relaying on a fresh outgoing connection. The application's side is read at once, but the
// stream's side waits for the identity line unless silent is set.
void SAMSocket::StartForwardedStream(std::shared_ptr<i2p::stream::Stream> stream, const std::string& id, bool silent) {
  m_Stream = stream;
  m_ID = id;
  m_SocketType = SocketStream;
  ReadCommand();
  if (silent) {
    ReadFromStream();
    return;
  }
  auto ident = stream->GetRemoteIdentity();
  const std::string text = ident ? ident->ToBase64() : std::string();
  // The identity plus its newline may fill at most SAM_STREAM_BUFFER_SIZE bytes, so a text of
  // exactly that size is already too long.
  if (text.size() >= SAM_STREAM_BUFFER_SIZE) {
    LogPrint(eLogError, "SAM: Remote identity is too long ", text.size());
    Terminate();
    return;
  }
  auto data = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
  data->push_back('\n');
  QueueWrite(data, data->data(), data->size(), [s = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) {
      LogSAMIOError("SAM: Socket write error: ", ec);
      if (ec != boost::asio::error::operation_aborted) s->Terminate();
      return;
    }
    s->ReadFromStream();
  });
}

// ---------------------------------------------------------------------------------------
// Data mode, application to stream

void SAMSocket::ReadFromApplication() {
  if (m_IsReading || m_SocketType == SocketTerminated) return;
  if (m_Unsent > SAM_STREAM_MAX_UNSENT) return;  // the next send completion reads again
  // The read is cut so that m_Unsent can't go beyond SAM_STREAM_MAX_UNSENT + 1. With 9 bytes left
  // to the maximum, up to 10 are read; at the maximum itself, 1. A full read then passes the limit
  // and the check above pauses reading.
  const size_t size = m_Unsent >= SAM_STREAM_MAX_UNSENT + 1 - SAM_SOCKET_BUFFER_SIZE
                          ? SAM_STREAM_MAX_UNSENT + 1 - m_Unsent
                          : SAM_SOCKET_BUFFER_SIZE;
  m_IsReading = true;
  m_Socket.async_read_some(boost::asio::buffer(m_Buffer, size),
                           [s = shared_from_this()](const boost::system::error_code& ecode, size_t bytes) {
                             s->m_IsReading = false;
                             s->OnClientData(ecode, bytes);
                           });
}

void SAMSocket::OnClientData(const boost::system::error_code& ecode, size_t bytes) {
  m_IsReading = false;
  if (ecode) {
    LogSAMIOError("SAM: Read error: ", ecode);
    if (ecode != boost::asio::error::operation_aborted) Terminate();
    return;
  }
  // After EndOfStream has let the stream go, data from the application has nowhere to go and ends
  // the connection.
  if (!m_Stream) {
    Terminate();
    return;
  }
  // Counted before the send, so that the completion, which takes the same amount off again, finds
  // it included. Reading goes on without waiting for that completion until the limit is reached.
  m_Unsent += bytes;
  m_Stream->AsyncSend(reinterpret_cast<const uint8_t*>(m_Buffer), bytes,
                      [s = shared_from_this(), bytes](const boost::system::error_code& ec, size_t) {
                        boost::asio::post(s->m_Owner.GetService(), [s, ec, bytes]() { s->OnStreamSent(ec, bytes); });
                      });
  ReadFromApplication();
}

void SAMSocket::OnStreamSent(const boost::system::error_code& ecode, size_t bytes) {
  // The amount taken off is what was handed to the stream, not what it reports as sent, so a
  // failed send releases its share too. The clamp keeps the unsigned counter from wrapping: 300
  // off 100 leaves 0.
  m_Unsent -= bytes < m_Unsent ? bytes : m_Unsent;
  if (m_SocketType == SocketTerminated) return;
  if (ecode) {
    Terminate();
    return;
  }
  ReadCommand();
}

// ---------------------------------------------------------------------------------------
// Data mode, stream to application

void SAMSocket::ReadFromStream() {
  // One receive is under way at a time, as m_StreamBuffer is reused. The next starts after the
  // previous bytes are written, so a slow application holds back the stream.
  if (!m_Stream || m_SocketType == SocketTerminated) return;
  m_Stream->AsyncReceive(
      boost::asio::buffer(m_StreamBuffer, SAM_STREAM_BUFFER_SIZE),
      [s = shared_from_this()](const boost::system::error_code& ecode, size_t bytes) {
        boost::asio::post(s->m_Owner.GetService(), [s, ecode, bytes]() { s->OnStreamData(ecode, bytes); });
      },
      SAM_STREAM_RECEIVE_TIMEOUT);
}

void SAMSocket::OnStreamData(const boost::system::error_code& ecode, size_t bytes) {
  if (m_SocketType == SocketTerminated) return;
  if (bytes > 0) {
    // written whole before the next receive; an error that came with them shows again there
    QueueWrite(nullptr, m_StreamBuffer, bytes, [s = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) {
        LogSAMIOError("SAM: Socket write error: ", ec);
        if (ec != boost::asio::error::operation_aborted) s->Terminate();
        return;
      }
      s->ReadFromStream();
    });
    return;
  }
  // No bytes and no error just means nothing arrived this time, so the receive is repeated.
  if (!ecode) {
    ReadFromStream();
    return;
  }
  LogSAMIOError("SAM: Stream read error: ", ecode);
  // An end or reset from the peer closes the sending side alone, through EndOfStream; other errors
  // terminate the whole connection.
  if (ecode == boost::asio::error::eof || ecode == boost::asio::error::connection_reset)
    EndOfStream();
  else
    Terminate();
}

void SAMSocket::EndOfStream() {
  // everything the stream held has been written: the application sees the end, and the
  // connection closes when it closes its side or sends more
  CloseSAMStream(std::move(m_Stream));
  // Needed even after the move: CloseSAMStream leaves the pointer in place when the loop has
  // stopped, and OnClientData relies on null to recognise an ended stream.
  m_Stream = nullptr;
  boost::system::error_code ec;
  // The receiving side stays open, and the read below is what notices the application closing.
  m_Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  ReadCommand();
}

}  // namespace client
}  // namespace i2p
