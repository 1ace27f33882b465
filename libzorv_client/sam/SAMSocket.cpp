// One SAM connection: handshake, command reading and dispatch, replies, termination, and the
// commands that need no stream: PING, DEST GENERATE, NAMING LOOKUP and the session commands.

#include <cstring>

#include "ClientContext.h"  // the manager's shared destination and address book
#include "destination/Datagram.h"
#include "sam/SAMBridge.h"
#include "util/Log.h"

namespace i2p {
namespace client {

void CloseSAMStream(std::shared_ptr<i2p::stream::Stream>&& stream);  // SAMStreams.cpp

namespace {

// Texts with %s are templates, filled by Format through SendFormattedReply. Those that end in "="
// are prefixes, to which the caller appends the value and the line feed. The others are complete
// lines.
constexpr const char kHelloReply[] = "HELLO REPLY RESULT=OK VERSION=";
constexpr const char kHelloNoVersion[] = "HELLO REPLY RESULT=NOVERSION\n";
constexpr const char kSessionOk[] = "SESSION STATUS RESULT=OK DESTINATION=";
constexpr const char kSessionInvalidID[] = "SESSION STATUS RESULT=INVALID_ID\n";
constexpr const char kSessionDuplicatedID[] = "SESSION STATUS RESULT=DUPLICATED_ID\n";
constexpr const char kSessionInvalidKey[] = "SESSION STATUS RESULT=INVALID_KEY\n";
constexpr const char kSessionDuplicatedDest[] = "SESSION STATUS RESULT=DUPLICATED_DEST\n";
constexpr const char kSessionI2PError[] = "SESSION STATUS RESULT=I2P_ERROR MESSAGE=\"%s\"\n";
constexpr const char kStreamI2PError[] = "STREAM STATUS RESULT=I2P_ERROR MESSAGE=\"%s\"\n";
constexpr const char kNamingOk[] = "NAMING REPLY RESULT=OK NAME=";
constexpr const char kNamingInvalidKey[] = "NAMING REPLY RESULT=INVALID_KEY NAME=%s\n";

// A format with one %s filled, cut to what the command buffer holds.
std::string Format(const char* format, const std::string& text) {
  std::string out(format);
  const size_t pos = out.find("%s");
  // The text goes in as plain characters and no printf reads it, so a percent sign in a name or
  // message has no effect.
  if (pos != std::string::npos) out.replace(pos, 2, text);
  if (out.size() > SAM_SOCKET_BUFFER_SIZE - 1) out.resize(SAM_SOCKET_BUFFER_SIZE - 1);
  return out;
}

// STYLE of SESSION CREATE and SESSION ADD.
enum class StyleResult { eOk, eUnknown, eMasterNotSupported };
// Fills type and dgVersion. "DATAGRAM" gives version 1, "DATAGRAM3" gives 3 and "DATAGRAM4" is
// unknown. MASTER needs a negotiated version of at least 33, and in SESSION ADD it counts as
// unknown, since a subsession cannot be a master.
StyleResult ParseStyle(std::string_view style, bool forAdd, int version, SAMSessionType& type, int& dgVersion) {
  dgVersion = 1;
  if (style == "STREAM") {
    type = StyleStream;
  } else if (style.substr(0, 8) == "DATAGRAM") {
    type = StyleDatagram;
    if (style.size() > 8) {
      const char v = style[8];
      if (v < '1' || v > '3') return StyleResult::eUnknown;
      dgVersion = v - '0';
    }
  } else if (style == "RAW") {
    type = StyleRaw;
  } else if (style == "MASTER" && !forAdd) {
    if (version <= 32) return StyleResult::eMasterNotSupported;
    type = StyleMaster;
  } else {
    return StyleResult::eUnknown;
  }
  return StyleResult::eOk;
}

}  // namespace

// Socket and timer are both built on the bridge's service, so their handlers run on its loop,
// where the members are used without a lock.
SAMSocket::SAMSocket(SAMBridge& owner) : m_Owner(owner), m_Socket(owner.GetService()), m_Timer(owner.GetService()) {
  m_Buffer[0] = 0;
}

SAMSocket::~SAMSocket() = default;

// The session is looked up by ID at each use and not held here, so callers have to expect null
// after it has been closed.
std::shared_ptr<SAMSession> SAMSocket::FindOwnSession() const { return m_Owner.FindSession(m_ID); }

// ---------------------------------------------------------------------------------------
// Handshake

void SAMSocket::ReadHandshake() {
  // The captured shared pointer keeps the connection alive until the handler has run; the other
  // asynchronous calls here do the same.
  m_Socket.async_read_some(boost::asio::buffer(m_Buffer, SAM_SOCKET_BUFFER_SIZE),
                           [s = shared_from_this()](const boost::system::error_code& ecode, size_t bytes) {
                             s->HandleHandshake(ecode, bytes);
                           });
}

void SAMSocket::HandleHandshake(const boost::system::error_code& ecode, size_t bytes) {
  if (ecode) {
    LogSAMIOError("SAM: Handshake read error: ", ecode);
    // Closing the socket in Terminate ends pending operations with operation_aborted, so that code
    // does not start another termination.
    if (ecode != boost::asio::error::operation_aborted) Terminate();
    return;
  }
  // A read may fill all SAM_SOCKET_BUFFER_SIZE bytes, so the array has to be one byte larger than
  // that for the zero.
  m_Buffer[bytes] = 0;
  std::string_view received(m_Buffer, bytes);
  const size_t lf = received.find('\n');
  LogPrint(eLogDebug, "SAM: Handshake ", received.substr(0, lf));
  std::string_view paramText;
  if (!SplitHandshake(received, paramText)) {
    LogPrint(eLogError, "SAM: Handshake mismatch");
    Terminate();
    return;
  }
  const auto params = ExtractParams(paramText);
  const int min = ReadSAMVersionValue(params.Get("MIN")), max = ReadSAMVersionValue(params.Get("MAX"));
  // Empty MIN and MAX values read as 0, which means no limit, and the highest version is chosen.
  const int version = DecideSAMVersion(min, max);
  if (version < 0) {
    LogPrint(eLogError, "SAM: Handshake version mismatch ", min, " ", max);
    SendMessageReply(kHelloNoVersion, true);
    return;
  }
  m_Version = version;
  auto reply = std::make_shared<std::vector<uint8_t>>();
  // Version 31 is written as 31 / 10 = 3, a dot and 31 % 10 = 1, so "3.1".
  const std::string text =
      std::string(kHelloReply) + std::to_string(version / 10) + "." + std::to_string(version % 10) + "\n";
  reply->assign(text.begin(), text.end());
  // The first command is read only once this reply has been written.
  QueueWrite(reply, reply->data(), reply->size(), [s = shared_from_this()](const boost::system::error_code& ec) {
    if (ec) {
      LogSAMIOError("SAM: Handshake reply send error: ", ec);
      if (ec != boost::asio::error::operation_aborted) s->Terminate();
      return;
    }
    // bytes after the handshake line are not kept
    s->m_BufferOffset = 0;
    s->ReadCommand();
  });
}

// ---------------------------------------------------------------------------------------
// Commands

void SAMSocket::ReadCommand() {
  // The guard allows one pending read at a time, since two would write to the same buffer. Once
  // the connection has become a stream, the bytes are data and go to the stream's reader.
  if (m_SocketType == SocketTerminated || m_IsReading) return;
  if (m_SocketType == SocketStream) {
    ReadFromApplication();
    return;
  }
  m_IsReading = true;
  // New bytes go behind those already held, so an unfinished command or datagram grows in place.
  m_Socket.async_read_some(boost::asio::buffer(m_Buffer + m_BufferOffset, SAM_SOCKET_BUFFER_SIZE - m_BufferOffset),
                           [s = shared_from_this()](const boost::system::error_code& ecode, size_t bytes) {
                             s->HandleCommand(ecode, bytes);
                           });
}

void SAMSocket::HandleCommand(const boost::system::error_code& ecode, size_t bytes) {
  m_IsReading = false;
  if (m_SocketType == SocketStream) {
    // a stream arrived while the command read was pending (STREAM ACCEPT): these are data
    if (m_BufferOffset && !ecode) std::memmove(m_Buffer, m_Buffer + m_BufferOffset, bytes);
    m_BufferOffset = 0;
    OnClientData(ecode, bytes);
    return;
  }
  if (ecode) {
    LogSAMIOError("SAM: Read error: ", ecode);
    if (ecode != boost::asio::error::operation_aborted) Terminate();
    return;
  }
  const size_t total = m_BufferOffset + bytes;
  // Cleared because total now counts the held bytes. The paths that wait for more, an unfinished
  // line and an unfinished datagram, set it again before they read.
  m_BufferOffset = 0;
  m_Buffer[total] = 0;
  const auto scan = ScanCommandLine(m_Buffer, total);
  if (scan.status == SAMLineScan::eIncomplete) {
    LogPrint(eLogWarning, "SAM: Incomplete message ", total);
    // An incomplete line is shorter than the buffer, so the next read has room for at least one
    // byte. The scan then starts again from the beginning.
    m_BufferOffset = total;
    ReadCommand();
    return;
  }
  if (scan.status == SAMLineScan::eBufferFull) {
    LogPrint(eLogError, "SAM: Command of ", total, " bytes without a line feed fills the buffer, closing");
    Terminate();
    return;
  }
  const std::string_view line(m_Buffer, scan.lineLength);
  const auto cmd = SplitCommandLine(line);
  if (cmd.kind == SAMCommandLine::eMalformed) {
    LogPrint(eLogError, "SAM: Malformed message ", line);
    Terminate();
    return;
  }
  if (cmd.kind == SAMCommandLine::ePing) {
    OnPing(cmd.params);
    return;
  }
  Dispatch(cmd, 0, scan.lineLength, scan.next, total);
}

// Runs one command. STREAM CONNECT is given the bytes that follow its line, and the datagram sends
// take their payload from the buffer and carry on with what remains. After the other commands the
// next read starts at the front of the buffer, so an application waits for the reply before it
// sends more.
void SAMSocket::Dispatch(const SAMCommandLine& line, size_t, size_t, size_t next, size_t total) {
  const std::string_view c = line.command;
  // Works only because line.params is a view into m_Buffer, also when it is empty.
  const size_t paramsOffset = size_t(line.params.data() - m_Buffer);
  if (c == "SESSION CREATE")
    OnSessionCreate(line.params);
  else if (c == "SESSION ADD")
    OnSessionAdd(line.params);
  else if (c == "SESSION REMOVE")
    OnSessionRemove(line.params);
  else if (c == "STREAM CONNECT")
    OnStreamConnect(line.params, next, total - next);
  else if (c == "STREAM ACCEPT")
    OnStreamAccept(line.params);
  else if (c == "STREAM FORWARD")
    OnStreamForward(line.params);
  else if (c == "DATAGRAM SEND" || c == "RAW SEND") {
    // Counts from the parameter start and so covers the parameters, the line feed and the payload
    // bytes that have arrived.
    const size_t held = total - paramsOffset;
    const size_t consumed = OnDatagramSend(line.params, paramsOffset, held);
    // Has to come before the test of consumed: a datagram too large for the buffer also returns 0,
    // but by then the connection is closed and must not be read again.
    if (m_SocketType == SocketTerminated) return;
    if (!consumed) {
      m_BufferOffset = total;  // the whole message stays until the rest of its data is here
      ReadCommand();
      return;
    }
    // With total 100, paramsOffset 14 and consumed 60, held is 86 and rest is 26: the bytes from
    // 74 on move to the front. The two ranges can overlap, hence memmove.
    const size_t rest = held - consumed;
    if (rest) std::memmove(m_Buffer, m_Buffer + paramsOffset + consumed, rest);
    m_BufferOffset = 0;
    if (rest) {
      // the next command came with it: it is run now, not after the next read
      HandleCommand(boost::system::error_code(), rest);
      return;
    }
    ReadCommand();
  } else if (c == "DEST GENERATE")
    OnDestGenerate(line.params);
  else if (c == "NAMING LOOKUP")
    OnNamingLookup(line.params);
  else {
    LogPrint(eLogError, "SAM: Unexpected message ", c);
    Terminate();
  }
}

// ---------------------------------------------------------------------------------------
// Replies and writes

void SAMSocket::SendMessageReply(const std::string& text, bool close) {
  LogPrint(eLogDebug, "SAMSocket::SendMessageReply, close=", close ? "true" : "false",
           " reason: ", SAMReplyForLog(text));
  // A silent connection writes no reply but still takes the step that would follow it, closing or
  // reading on. Forwarding connections are excepted and do get their replies.
  if (m_IsSilent && m_SocketType != SocketForward) {
    if (close)
      Terminate();
    else
      ReadCommand();
    return;
  }
  auto data = std::make_shared<std::vector<uint8_t>>(text.begin(), text.end());
  // The next step waits for the write: a closing reply is sent before the socket is shut down, and
  // the next command is read only after the current one was answered.
  QueueWrite(data, data->data(), data->size(), [s = shared_from_this(), close](const boost::system::error_code& ec) {
    if (ec) {
      LogSAMIOError("SAM: Reply send error: ", ec);
      if (ec != boost::asio::error::operation_aborted) s->Terminate();
      return;
    }
    if (close)
      s->Terminate();
    else
      s->ReadCommand();
  });
}

void SAMSocket::SendFormattedReply(const char* format, const std::string& text, bool close) {
  SendMessageReply(Format(format, text), close);
}

// Ends the connection once the error line is written. Failures that should leave it open use
// SendMessageReply or SendFormattedReply with close false.
void SAMSocket::SendSessionError(const std::string& message) {
  LogPrint(eLogError, "SAM: Session I2P error: ", message);
  SendFormattedReply(kSessionI2PError, message, true);
}

void SAMSocket::SendStreamError(const std::string& message) {
  LogPrint(eLogError, "SAM: Stream I2P error: ", message);
  SendFormattedReply(kStreamI2PError, message, true);
}

void SAMSocket::QueueWrite(std::shared_ptr<std::vector<uint8_t>> owned, const uint8_t* data, size_t len,
                           WriteDone done) {
  // The entry shares ownership of the bytes that data points to until its write is finished. No
  // lock guards the queue, so calls belong on the bridge's loop; received datagrams are posted
  // there first.
  m_Writes.push_back({std::move(owned), data, len, std::move(done)});
  if (!m_IsWriting) WriteNext();
}

void SAMSocket::WriteNext() {
  if (m_Writes.empty()) {
    m_IsWriting = false;
    return;
  }
  m_IsWriting = true;
  auto& w = m_Writes.front();
  boost::asio::async_write(m_Socket, boost::asio::buffer(w.data, w.len),
                           [s = shared_from_this()](const boost::system::error_code& ec, size_t) {
                             // Moved out before pop_front destroys the entry that holds it.
                             auto done = std::move(s->m_Writes.front().done);
                             s->m_Writes.pop_front();
                             // Cleared before the callback, so that a QueueWrite made in it can
                             // start the next write at once. The entry just written is already
                             // gone, so the oldest waiting one goes first and the order is kept.
                             s->m_IsWriting = false;
                             if (done) done(ec);
                             // Skipped if the callback has started a write already; two at once
                             // would mix their bytes on the connection.
                             if (!s->m_IsWriting) s->WriteNext();
                           });
}

// ---------------------------------------------------------------------------------------
// Termination

void SAMSocket::Terminate() {
  // Keeps the object alive to the end of the method, even if RemoveSocket drops the bridge's
  // reference.
  auto self = shared_from_this();
  const SAMSocketType type = m_SocketType;
  // Set before anything is closed, so that handlers and calls that come later see the connection
  // as ended. The former type, kept in a local, decides what has to be cleaned up.
  m_SocketType = SocketTerminated;
  CloseSAMStream(std::move(m_Stream));
  m_Stream = nullptr;
  m_Timer.cancel();
  switch (type) {
    case SocketAcceptor:
    case SocketForward:
      // Accepting is stopped on the destination only if this connection has it switched on. The
      // session may be gone by now, and then there is nothing to stop.
      if (m_IsAccepting) {
        m_IsAccepting = false;
        auto session = FindOwnSession();
        if (auto dest = session ? session->GetLocalDestination() : nullptr) dest->StopAcceptingStreams();
      }
      break;
    case SocketSession:
      // OnSessionCreate sets this type once the session exists, so the session ends with the
      // connection that created it. A connection that only carries the same ID leaves it open.
      m_Owner.CloseSession(m_ID);
      break;
    default:
      break;
  }
  if (m_Socket.is_open()) {
    // The overloads with an error code do not throw; shutdown can fail when the peer has already
    // gone, and the socket is closed all the same.
    boost::system::error_code ec;
    m_Socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    m_Socket.close(ec);
  }
  m_Owner.RemoveSocket(self);
}

void SAMSocket::TerminateClose() {
  // Only posts, so it can be called from another thread or from code that still uses the
  // connection; the work is done later on the bridge's loop.
  boost::asio::post(m_Owner.GetService(), [s = shared_from_this()]() { s->Terminate(); });
}

// ---------------------------------------------------------------------------------------
// PING, DEST GENERATE, NAMING LOOKUP

void SAMSocket::OnPing(std::string_view text) {
  LogPrint(eLogDebug, "SAM: Ping ", text);
  SendMessageReply("PONG " + std::string(text) + "\n", false);
}

// Both types default to 0, which is DSA_SHA1 for the signature. An unreadable value does not
// refuse the command: the default stays, with a warning only for the signature type. The reply
// carries the private keys, which SAMReplyForLog masks in the log.
void SAMSocket::OnDestGenerate(std::string_view paramText) {
  LogPrint(eLogDebug, "SAM: Dest generate");
  const auto params = ExtractParams(paramText);
  i2p::data::SigningKeyType sig = 0;
  i2p::data::CryptoKeyType crypto = 0;
  const auto sigText = params.Get("SIGNATURE_TYPE");
  if (!sigText.empty()) {
    if (auto t = ParseSignatureType(sigText))
      sig = *t;
    else
      LogPrint(eLogWarning, "SAM: ", "SIGNATURE_TYPE", " is invalid ", sigText);
  }
  if (auto t = ReadSAMUInt16(params.Get("CRYPTO_TYPE"))) crypto = *t;
  const auto keys = i2p::data::PrivateKeys::CreateRandomKeys(sig, crypto, true);
  SendMessageReply("DEST REPLY PUB=" + keys.GetPublic()->ToBase64() + " PRIV=" + keys.ToBase64() + "\n", false);
}

// Tries the nearest source first: the own identity for "ME", then the address book's full
// addresses, then a lease set the destination already has, and last a request to the network.
// While a request is pending no reply is sent and so no further command is read.
void SAMSocket::OnNamingLookup(std::string_view paramText) {
  LogPrint(eLogDebug, "SAM: Naming lookup: ", paramText);
  const auto params = ExtractParams(paramText);
  const std::string name(params.Get("NAME"));
  std::shared_ptr<ClientDestination> dest;
  if (auto session = FindOwnSession()) dest = session->GetLocalDestination();
  // A connection without a session can look names up too, through the shared destination.
  if (!dest) dest = i2p::client::context.GetSharedLocalDestination();
  // Captures name by reference and is therefore used only within this call; the callback for later
  // answers takes copies.
  auto replyOk = [this, &name](const i2p::data::IdentityEx& ident) {
    SendMessageReply(std::string(kNamingOk) + name + " VALUE=" + ident.ToBase64() + "\n", false);
  };
  if (name == "ME" && dest) {
    replyOk(*dest->GetIdentity());
    return;
  }
  if (auto full = i2p::client::context.GetAddressBook().GetFullAddress(name)) {
    replyOk(*full);
    return;
  }
  auto addr = i2p::client::context.GetAddress(name);
  if (!addr || !addr->IsValid() || !dest) {
    LogPrint(eLogError, "SAM: Naming failed, unknown address ", name);
    SendFormattedReply(kNamingInvalidKey, name, false);
    return;
  }
  // The answer can arrive on the destination's thread, so it is passed to the bridge's loop before
  // the connection is touched.
  auto done = [s = shared_from_this(), name](std::shared_ptr<i2p::data::LeaseSet> ls) {
    boost::asio::post(s->m_Owner.GetService(), [s, ls, name]() { s->OnNamingLeaseSet(ls, name); });
  };
  // A blinded address has no hash to look up locally, so it goes straight to a request by its
  // public key.
  if (!addr->IsIdentHash()) {
    dest->RequestDestinationWithEncryptedLeaseSet(addr->blindedPublicKey, done);
    return;
  }
  if (auto ls = dest->FindLeaseSet(addr->identHash)) {
    replyOk(*ls->GetIdentity());
    return;
  }
  dest->RequestDestination(addr->identHash, done);
}

// Ends a lookup that had to ask the network. The connection may have been terminated in the
// meantime, and then the answer is dropped.
void SAMSocket::OnNamingLeaseSet(std::shared_ptr<i2p::data::LeaseSet> ls, const std::string& name) {
  if (m_SocketType == SocketTerminated) return;
  if (!ls || !ls->GetIdentity()) {
    LogPrint(eLogError, "SAM: Naming lookup failed. LeaseSet for ", name, " not found");
    SendFormattedReply(kNamingInvalidKey, name, false);
    return;
  }
  // Stored where OnNamingLookup looks before it makes a request.
  i2p::client::context.GetAddressBook().InsertFullAddress(ls->GetIdentity());
  SendMessageReply(std::string(kNamingOk) + name + " VALUE=" + ls->GetIdentity()->ToBase64() + "\n", false);
}

// ---------------------------------------------------------------------------------------
// Sessions

namespace {

// The datagram receiver of a session on the connection that registered it.
void RegisterReceiver(SAMBridge& bridge, const std::shared_ptr<ClientDestination>& dest,
                      const std::shared_ptr<SAMSocket>& socket, const std::string& id, SAMSessionType type,
                      int version, uint16_t port) {
  // The receiver outlives this call inside the datagram destination. With a strong pointer it
  // would keep a closed connection alive; with a weak one, datagrams that arrive after the
  // connection is gone are ignored.
  std::weak_ptr<SAMSocket> weak = socket;
  bridge.RunOnDestination(dest, [dest, weak, id, type, version, port]() {
    auto dd = dest->CreateDatagramDestination(true, version);
    if (type == StyleDatagram)
      dd->SetReceiver(
          [weak, id](const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                     size_t len, const i2p::util::Mapping*) {
            if (auto s = weak.lock()) s->OnDatagramReceived(id, from, fromPort, toPort, buf, len);
          },
          port);
    else
      dd->SetRawReceiver(
          [weak, id](uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len) {
            if (auto s = weak.lock()) s->OnRawDatagramReceived(id, fromPort, toPort, buf, len);
          },
          port);
  });
}

// HOST and PORT of a datagram session; false with the error message set.
bool ReadForward(const i2p::util::Mapping& params, std::shared_ptr<boost::asio::ip::udp::endpoint>& forward,
                 std::string& error) {
  // Without both parameters nothing is wrong: forward stays null and received datagrams go over
  // the control connection.
  if (!params.Contains("HOST") || !params.Contains("PORT")) return true;
  boost::system::error_code ec;
  // Takes numeric addresses only, no host names, and reports a bad one in ec instead of throwing.
  const auto addr = boost::asio::ip::make_address(std::string(params.Get("HOST")), ec);
  if (ec) {
    error = "Invalid IP Address in HOST";
    return false;
  }
  const auto port = ReadSAMUInt16(params.Get("PORT"));
  if (!port) {
    error = "Invalid port";
    return false;
  }
  forward = std::make_shared<boost::asio::ip::udp::endpoint>(addr, *port);
  return true;
}

}  // namespace

// Checks ID, STYLE, forwarding endpoint and keys before it creates the session, so a refused
// command leaves nothing to undo. Each refusal closes the connection after its reply. On success
// the status is sent at once or, if the destination is not ready, by CheckSessionReady.
void SAMSocket::OnSessionCreate(std::string_view paramText) {
  LogPrint(eLogDebug, "SAM: Session create: ", SAMSessionParamsForLog(paramText));
  const auto params = ExtractParams(paramText);
  const std::string id(params.Get("ID"));
  if (id.find_first_of("\"'/<>") != std::string::npos) {
    SendMessageReply(kSessionInvalidID, true);
    return;
  }
  m_ID = id;
  // m_ID already holds the ID of someone else's session here. The type has not been set to
  // SocketSession for it, so the Terminate that follows the reply does not close that session.
  if (m_Owner.FindSession(id)) {
    SendMessageReply(kSessionDuplicatedID, true);
    return;
  }
  SAMSessionType type = StyleNone;
  int dgVersion = 1;
  switch (ParseStyle(params.Get("STYLE"), false, m_Version, type, dgVersion)) {
    case StyleResult::eUnknown:
      SendSessionError("Unknown STYLE");
      return;
    case StyleResult::eMasterNotSupported:
      SendSessionError("MASTER session is not supported");
      return;
    case StyleResult::eOk:
      break;
  }
  std::shared_ptr<boost::asio::ip::udp::endpoint> forward;
  if (type == StyleDatagram || type == StyleRaw) {
    std::string error;
    if (!ReadForward(params, forward, error)) {
      SendSessionError(error);
      return;
    }
  }
  const std::string keys(params.Get("DESTINATION"));
  if (keys.empty()) {
    SendMessageReply(kSessionInvalidKey, true);
    return;
  }
  if (keys != "TRANSIENT") {
    i2p::data::PrivateKeys k;
    // Parsed only as a test: the decoded keys are discarded and CreateSession gets the text.
    if (!k.FromBase64(keys)) {
      SendMessageReply(kSessionInvalidKey, true);
      return;
    }
  }
  auto session = m_Owner.CreateSession(id, type, keys == "TRANSIENT" ? "" : keys, params);
  if (!session) {
    SendMessageReply(kSessionDuplicatedDest, true);
    return;
  }
  // From here on Terminate closes the session, so this is set as soon as the session exists.
  m_SocketType = SocketSession;
  auto dest = session->GetLocalDestination();
  if ((type == StyleDatagram || type == StyleRaw) && dest) {
    // Both fields are set before the receiver is registered, because OnDatagramReceived reads them
    // and may run on another thread as soon as the first datagram arrives.
    session->datagramVersion = dgVersion;
    session->udpForward = forward;
    // The receiver is registered for PORT only when datagrams are forwarded, otherwise for port 0.
    uint16_t port = 0;
    if (forward)
      if (auto p = ReadSAMUInt16(params.Get("PORT"))) port = *p;
    RegisterReceiver(m_Owner, dest, shared_from_this(), id, type, dgVersion, port);
  }
  if (dest && dest->IsReady()) {
    SendSessionStatusOk();
    return;
  }
  // Polls every 3 * 1000 ms, before ScaledTimer is applied. No command is read in the meantime,
  // since reading goes on only after the status reply.
  m_Timer.expires_after(ScaledTimer(uint64_t(SAM_SESSION_READINESS_CHECK_INTERVAL) * 1000));
  m_Timer.async_wait([s = shared_from_this()](const boost::system::error_code& ec) { s->CheckSessionReady(ec); });
}

void SAMSocket::CheckSessionReady(const boost::system::error_code& ecode) {
  // Terminate cancels the timer, and the cancelled wait ends here.
  if (ecode == boost::asio::error::operation_aborted) return;
  if (!m_Socket.is_open()) {
    Terminate();
    return;
  }
  auto session = FindOwnSession();
  if (!session) return;
  auto dest = session->GetLocalDestination();
  // Readiness is the only way to a status reply; until then the timer is set again without a limit
  // on the number of rounds.
  if (dest && dest->IsReady()) {
    SendSessionStatusOk();
    return;
  }
  m_Timer.expires_after(ScaledTimer(uint64_t(SAM_SESSION_READINESS_CHECK_INTERVAL) * 1000));
  m_Timer.async_wait([s = shared_from_this()](const boost::system::error_code& ec) { s->CheckSessionReady(ec); });
}

// Replies with the private keys of the connection's own session. SESSION ADD and REMOVE leave m_ID
// alone, so their reply carries the master's keys and not an entry of the subsession.
void SAMSocket::SendSessionStatusOk() {
  auto session = FindOwnSession();
  auto dest = session ? session->GetLocalDestination() : nullptr;
  if (!dest) return;
  SendMessageReply(std::string(kSessionOk) + dest->GetPrivateKeys().ToBase64() + "\n", false);
}

// The MASTER session of this connection for SESSION ADD and REMOVE (version 3.3 and up), or
// null once the error line has been sent.
std::shared_ptr<SAMMasterSession> SAMSocket::MasterForSubsessions(const char* unsupported) {
  if (m_Version <= 32) {
    SendSessionError(unsupported);
    return nullptr;
  }
  // The cast gives null both for a missing session and for one of another class, so one test
  // covers the two.
  auto master = std::dynamic_pointer_cast<SAMMasterSession>(FindOwnSession());
  if (!master || master->type != StyleMaster) {
    SendSessionError("Wrong session type");
    return nullptr;
  }
  return master;
}

// Adds a subsession that shares the master's destination. A duplicate ID is answered with the
// connection left open, while a bad STYLE, HOST or PORT closes it.
void SAMSocket::OnSessionAdd(std::string_view paramText) {
  auto master = MasterForSubsessions("SESSION ADD is not supported");
  if (!master) return;
  LogPrint(eLogDebug, "SAM: Subsession add: ", paramText);
  const auto params = ExtractParams(paramText);
  const std::string id(params.Get("ID"));
  if (master->subsessions.count(id)) {
    SendMessageReply(kSessionDuplicatedID, false);
    return;
  }
  SAMSessionType type = StyleNone;
  int dgVersion = 1;
  if (ParseStyle(params.Get("STYLE"), true, m_Version, type, dgVersion) != StyleResult::eOk) {
    SendSessionError("Unsupported STYLE");
    return;
  }
  std::shared_ptr<boost::asio::ip::udp::endpoint> forward;
  if (type == StyleDatagram || type == StyleRaw) {
    std::string error;
    if (!ReadForward(params, forward, error)) {
      SendSessionError(error);
      return;
    }
  }
  uint16_t fromPort = 0;
  if (auto p = ReadSAMUInt16(params.Get("FROM_PORT"))) fromPort = *p;
  // LISTEN_PORT falls back to FROM_PORT: with FROM_PORT=5 alone the receiver listens on 5, with
  // LISTEN_PORT=0 as well it listens on 0.
  uint16_t listenPort = fromPort;
  if (auto p = ReadSAMUInt16(params.Get("LISTEN_PORT"))) listenPort = *p;
  auto sub = std::make_shared<SAMSubSession>(master, id, type, fromPort);
  // The first test knew only this master's subsessions; here the bridge can still refuse the ID.
  if (!m_Owner.AddSession(sub)) {
    // refused: the streaming destination its constructor opened goes again
    sub->StopLocalDestination();
    SendMessageReply(kSessionDuplicatedID, false);
    return;
  }
  if (type == StyleDatagram || type == StyleRaw) {
    sub->datagramVersion = dgVersion;
    sub->udpForward = forward;
    // A subsession receives on the master's destination. The receiver carries the subsession's ID,
    // by which OnDatagramReceived finds the right version and endpoint.
    if (auto dest = master->GetLocalDestination())
      RegisterReceiver(m_Owner, dest, shared_from_this(), id, type, dgVersion, listenPort);
  }
  // Entered only after the bridge has accepted it, so the set names just the subsessions that
  // SESSION REMOVE may close.
  master->subsessions.insert(id);
  SendSessionStatusOk();
}

void SAMSocket::OnSessionRemove(std::string_view paramText) {
  auto master = MasterForSubsessions("SESSION REMOVE is not supported");
  if (!master) return;
  LogPrint(eLogDebug, "SAM: Subsession remove: ", paramText);
  const auto params = ExtractParams(paramText);
  const std::string id(params.Get("ID"));
  // erase returns 0 for an ID that is not in this master's set, so a connection cannot close
  // another's session this way. The reply is then INVALID_KEY and the connection stays open.
  if (master->subsessions.erase(id)) {
    m_Owner.CloseSession(id);
    SendSessionStatusOk();
  } else {
    SendMessageReply(kSessionInvalidKey, false);
  }
}

}  // namespace client
}  // namespace i2p
