/*
 * Listens for I2CP clients on TCP and runs one session object per connection. Received bytes go
 * through a frame reader, which hands each frame to the server's table of handlers, indexed by
 * message type. Outgoing frames are posted to the server's loop, where one is written at a time
 * and the rest wait in a queue. Pending asynchronous operations hold shared pointers to their
 * session, so it lives at least as long as its reads and writes. The server's map of sessions by
 * 16-bit id has its own mutex, because lookups may come from other threads.
 */
#include <openssl/rand.h>

#include <cstring>

#include "i2cp/I2CP.h"
#include "util/BigEndian.h"
#include "util/Log.h"

namespace i2p {
namespace client {

I2CPSession::I2CPSession(I2CPServer& owner, std::shared_ptr<boost::asio::ip::tcp::socket> socket)
    : m_Owner(owner),
      m_Socket(std::move(socket)),
      m_Reader([this](uint8_t type, const uint8_t* payload, size_t len) { DispatchMessage(type, payload, len); }) {}

// Covers a session whose last reference goes away without an explicit Terminate(). Nothing reached
// from Terminate() may call shared_from_this(), since no owner is left at this point.
I2CPSession::~I2CPSession() { Terminate(); }

boost::asio::io_context& I2CPSession::GetServerService() { return m_Owner.GetService(); }

// The session must already be owned by a shared_ptr, as Receive() calls shared_from_this(); that
// is why reading can't begin in the constructor.
void I2CPSession::Start() {
  if (!m_Socket) return;
  boost::system::error_code ec;
  m_Socket->set_option(boost::asio::socket_base::receive_buffer_size(I2CP_MAX_MESSAGE_LENGTH), ec);
  // Skipped after a failure of the first option, so the one check below sees whichever error came
  // first.
  if (!ec) m_Socket->set_option(boost::asio::socket_base::send_buffer_size(I2CP_MAX_MESSAGE_LENGTH), ec);
  if (ec) {
    LogPrint(eLogError, "I2CP: Can't set socket buffer sizes: ", ec.message());
    Terminate();
    return;
  }
  Receive();
}

// Keeps a single read outstanding: m_ReadBuffer is filled again only after HandleReceived() has
// consumed it, and the next read is started from the completion handler.
void I2CPSession::Receive() {
  if (!m_Socket) return;
  m_Socket->async_read_some(boost::asio::buffer(m_ReadBuffer),
                            [s = shared_from_this()](const boost::system::error_code& ecode, size_t bytes) {
                              if (ecode) {
                                // Closing the socket in Terminate() ends the pending read with
                                // operation_aborted, which is an ordinary end and not worth a log
                                // line.
                                if (ecode != boost::asio::error::operation_aborted)
                                  LogPrint(eLogDebug, "I2CP: Read error: ", ecode.message());
                                s->Terminate();
                                return;
                              }
                              // A destroyed session stops reading but is not terminated here, so
                              // replies still being written or queued can go out.
                              if (!s->HandleReceived(s->m_ReadBuffer.data(), bytes))
                                s->Terminate();
                              else if (!s->m_IsDestroyed)
                                s->Receive();
                            });
}

// The flag is read after Feed() because a handler run from inside it may terminate the session.
bool I2CPSession::HandleReceived(const uint8_t* buf, size_t len) { return m_Reader.Feed(buf, len) && !m_IsTerminated; }

void I2CPSession::DispatchMessage(uint8_t type, const uint8_t* payload, size_t len) {
  if (m_IsTerminated || m_IsDestroyed) return;  // frames behind a DestroySession in the same read
  // A type without a handler is only logged; the connection stays open and later frames are still
  // processed.
  auto handler = m_Owner.GetHandlers()[type];
  if (handler)
    (this->*handler)(payload, len);
  else
    LogPrint(eLogError, "I2CP: Unknown I2CP message ", int(type));
}

// May be called repeatedly: every resource is cleared once released, and the id is reset, so a
// later call finds nothing to do. Must not be called with the server's m_SessionsMutex held,
// because RemoveSession() locks it.
void I2CPSession::Terminate() {
  m_IsTerminated = true;
  if (m_Destination) {
    m_Destination->Stop();
    m_Destination = nullptr;
  }
  if (m_Socket) {
    boost::system::error_code ec;
    m_Socket->close(ec);
    m_Socket = nullptr;
  }
  if (!m_SendQueue.IsEmpty()) m_SendQueue.CleanUp();
  if (m_SessionID != I2CP_NO_SESSION_ID) {
    m_Owner.RemoveSession(m_SessionID);
    LogPrint(eLogDebug, "I2CP: Session ", m_SessionID, " terminated");
    m_SessionID = I2CP_NO_SESSION_ID;
  }
}

// Builds the complete frame before returning, so the caller may free the payload at once. Posting
// keeps m_IsSending, m_SendQueue and m_SendBuffer on the server's loop whichever thread calls.
void I2CPSession::WriteMessage(uint8_t type, const uint8_t* payload, size_t len) {
  auto frame = BuildI2CPFrame(type, payload, len);
  if (frame.empty()) return;
  boost::asio::post(
      m_Owner.GetService(),
      [s = shared_from_this(), f = std::make_shared<std::vector<uint8_t>>(std::move(frame))]() { s->EnqueueFrame(f); });
}

void I2CPSession::EnqueueFrame(std::shared_ptr<std::vector<uint8_t>> frame) {
  if (m_IsSending) {
    // A full queue drops the new frame and leaves those already waiting in order.
    if (m_SendQueue.GetSize() >= I2CP_MAX_SEND_QUEUE_SIZE) {
      LogPrint(eLogWarning, "I2CP: Send queue size exceeds ", I2CP_MAX_SEND_QUEUE_SIZE);
      return;
    }
    m_SendQueue.Add(std::make_shared<i2p::stream::SendBuffer>(frame->data(), frame->size(), nullptr));
    return;
  }
  // The frame is copied into the member buffer because the write reads from it until completion;
  // m_IsSending guards it from being overwritten meanwhile.
  memcpy(m_SendBuffer.data(), frame->data(), frame->size());
  m_IsSending = StartWrite(m_SendBuffer.data(), frame->size());
}

// Returns false without a socket, which leaves m_IsSending false. The buffer is not copied and
// must stay unchanged until HandleWriteComplete().
bool I2CPSession::StartWrite(const uint8_t* buf, size_t len) {
  if (!m_Socket) return false;
  boost::asio::async_write(
      *m_Socket, boost::asio::buffer(buf, len), boost::asio::transfer_all(),
      [s = shared_from_this()](const boost::system::error_code& ecode, size_t) { s->HandleWriteComplete(ecode); });
  return true;
}

void I2CPSession::HandleWriteComplete(const boost::system::error_code& ecode) {
  // The socket was closed by Terminate(), so there is nothing left to clean up or send.
  if (ecode == boost::asio::error::operation_aborted) return;
  if (ecode) {
    Terminate();
    return;
  }
  // A requested termination takes effect here, after the queue has drained, so the last frames are
  // written before the socket closes.
  if (m_SendQueue.IsEmpty()) {
    m_IsSending = false;
    if (m_IsTerminateAfterSend) Terminate();
    return;
  }
  size_t len = m_SendQueue.Get(m_SendBuffer.data(), m_SendBuffer.size());
  m_IsSending = StartWrite(m_SendBuffer.data(), len);
}

// Puts 10 bytes before the data: session id (2), message id (4) and length (4). With the 5-byte
// I2CP frame header that makes the 15 in the check, so 100 bytes of data become a 110-byte payload
// and a 115-byte frame.
void I2CPSession::SendMessagePayload(const uint8_t* data, size_t len) {
  if (len + 15 > I2CP_MAX_MESSAGE_LENGTH) {
    LogPrint(eLogError, "I2CP: Message to send is too long ", len + 15);
    return;
  }
  std::vector<uint8_t> payload(10 + len);
  i2p::util::PutBE16(payload.data(), m_SessionID);
  i2p::util::PutBE32(payload.data() + 2, m_MessageID++);
  i2p::util::PutBE32(payload.data() + 6, uint32_t(len));
  if (len) memcpy(payload.data() + 10, data, len);
  WriteMessage(I2CP_MESSAGE_PAYLOAD_MESSAGE, payload.data(), payload.size());
}

// A zero nonce means the client wants no status. Message ids come from the same counter as in
// SendMessagePayload().
void I2CPSession::SendMessageStatus(uint32_t nonce, uint8_t status) {
  if (!nonce) return;
  auto p = CreateMessageStatusPayload(m_SessionID, m_MessageID++, status, nonce);
  WriteMessage(I2CP_MESSAGE_STATUS_MESSAGE, p.data(), p.size());
}

// A session stored under the same key is replaced. Null is refused, which lets
// CleanupRoutingSessions() dereference every entry.
void I2CPSession::AddRoutingSession(const uint8_t* key, std::shared_ptr<i2p::garlic::GarlicRoutingSession> session) {
  if (!session) return;
  session->SetAckRequestInterval(12100);
  std::lock_guard<std::mutex> l(m_RoutingSessionsMutex);
  m_RoutingSessions[i2p::data::Tag<32>(key)] = std::move(session);
}

void I2CPSession::CleanupRoutingSessions() {
  std::lock_guard<std::mutex> l(m_RoutingSessionsMutex);
  for (auto it = m_RoutingSessions.begin(); it != m_RoutingSessions.end();) {
    if (it->second->IsTerminated())
      it = m_RoutingSessions.erase(it);
    else
      ++it;
  }
}

// Opens and binds the port here, so a bad address or a port in use throws from the constructor;
// clients are accepted only after Start(). reuse_address has to be set before bind() to have an
// effect.
I2CPServer::I2CPServer(const std::string& interface, uint16_t port, bool isSingleThread)
    : RunnableService("I2CP"), m_IsSingleThread(isSingleThread), m_Acceptor(GetIOService()) {
  boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(interface), port);
  m_Acceptor.open(ep.protocol());
  m_Acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  m_Acceptor.bind(ep);
  m_Acceptor.listen();
  m_Handlers[I2CP_CREATE_SESSION_MESSAGE] = &I2CPSession::CreateSessionMessageHandler;
  m_Handlers[I2CP_RECONFIGURE_SESSION_MESSAGE] = &I2CPSession::ReconfigureSessionMessageHandler;
  m_Handlers[I2CP_DESTROY_SESSION_MESSAGE] = &I2CPSession::DestroySessionMessageHandler;
  m_Handlers[I2CP_CREATE_LEASESET_MESSAGE] = &I2CPSession::CreateLeaseSetMessageHandler;
  m_Handlers[I2CP_SEND_MESSAGE_MESSAGE] = &I2CPSession::SendMessageMessageHandler;
  m_Handlers[I2CP_GET_BANDWIDTH_LIMITS_MESSAGE] = &I2CPSession::GetBandwidthLimitsMessageHandler;
  m_Handlers[I2CP_GET_DATE_MESSAGE] = &I2CPSession::GetDateMessageHandler;
  m_Handlers[I2CP_DEST_LOOKUP_MESSAGE] = &I2CPSession::DestLookupMessageHandler;
  m_Handlers[I2CP_SEND_MESSAGE_EXPIRES_MESSAGE] = &I2CPSession::SendMessageExpiresMessageHandler;
  m_Handlers[I2CP_HOST_LOOKUP_MESSAGE] = &I2CPSession::HostLookupMessageHandler;
  m_Handlers[I2CP_CREATE_LEASESET2_MESSAGE] = &I2CPSession::CreateLeaseSet2MessageHandler;
}

I2CPServer::~I2CPServer() {
  if (IsRunning()) Stop();
}

void I2CPServer::Start() {
  Accept();
  StartThread();
}

void I2CPServer::Stop() {
  boost::system::error_code ec;
  m_Acceptor.cancel(ec);
  std::map<uint16_t, std::shared_ptr<I2CPSession>> sessions;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    // Emptying the map first lets Terminate() call RemoveSession() below without changing the map
    // being iterated.
    sessions.swap(m_Sessions);
  }
  // The loop stops first, so no handler of these sessions runs while they end here.
  StopThread(true);
  for (auto& [id, session] : sessions) session->Terminate();
}

void I2CPServer::Accept() {
  auto socket = std::make_shared<boost::asio::ip::tcp::socket>(GetIOService());
  m_Acceptor.async_accept(*socket,
                          [this, socket](const boost::system::error_code& ecode) { HandleAccept(ecode, socket); });
}

void I2CPServer::HandleAccept(const boost::system::error_code& ecode,
                              std::shared_ptr<boost::asio::ip::tcp::socket> socket) {
  if (ecode || !socket) {
    LogPrint(eLogError, "I2CP: Accept error: ", ecode.message());
  } else {
    boost::system::error_code ec;
    // Fails if the peer has already disconnected; that connection is dropped and accepting goes
    // on.
    auto ep = socket->remote_endpoint(ec);
    if (ec) {
      LogPrint(eLogError, "I2CP: Incoming connection error ", ec.message());
    } else {
      LogPrint(eLogDebug, "I2CP: New connection from ", ep);
      // Nothing stores the session here: its pending read keeps it alive.
      std::make_shared<I2CPSession>(*this, socket)->Start();
    }
  }
  // Only the cancel in Stop() ends the chain of accepts; after other errors the next one is
  // started.
  if (ecode != boost::asio::error::operation_aborted) Accept();
}

// The session must carry its id already. A duplicate id leaves the existing entry untouched and
// returns false.
bool I2CPServer::InsertSession(std::shared_ptr<I2CPSession> session) {
  if (!session) return false;
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  const uint16_t id = session->GetSessionID();
  if (!m_Sessions.emplace(id, session).second) {
    LogPrint(eLogError, "I2CP: Duplicate session id ", id);
    return false;
  }
  return true;
}

// Takes ids from m_NextIDs in order before drawing random ones. Call with m_SessionsMutex held;
// the result may be taken or 0xFFFF, which the caller has to check.
uint16_t I2CPServer::DrawSessionID() {
  if (!m_NextIDs.empty()) {
    uint16_t id = m_NextIDs.front();
    m_NextIDs.erase(m_NextIDs.begin());
    return id;
  }
  uint16_t id;
  RAND_bytes(reinterpret_cast<uint8_t*>(&id), sizeof(id));
  return id;
}

// Draws and inserts under one lock, so two sessions can't get the same id. The id is only
// returned, not stored in the session; I2CP_NO_SESSION_ID means the table is full.
uint16_t I2CPServer::InsertSessionWithNewID(std::shared_ptr<I2CPSession> session) {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  // 0xFFFF means "no session"; the table holds at most 65535 others.
  if (m_Sessions.size() >= I2CP_NO_SESSION_ID) return I2CP_NO_SESSION_ID;
  // Terminates in practice because an id is free: with 65534 entries, one of the ids 0 to 65534
  // remains.
  for (;;) {
    uint16_t id = DrawSessionID();
    if (id == I2CP_NO_SESSION_ID) continue;
    if (m_Sessions.emplace(id, session).second) return id;
    LogPrint(eLogDebug, "I2CP: Session id ", id, " is taken, drawing again");
  }
}

void I2CPServer::RemoveSession(uint16_t sessionID) {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  m_Sessions.erase(sessionID);
}

// Scans all sessions and skips those without a destination yet. The returned pointer keeps the
// session alive after the lock is released.
std::shared_ptr<I2CPSession> I2CPServer::FindSessionByIdentHash(const i2p::data::IdentHash& ident) const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  for (const auto& [id, session] : m_Sessions) {
    auto dest = session->GetDestination();
    if (dest && dest->GetIdentHash() == ident) return session;
  }
  return nullptr;
}

std::shared_ptr<I2CPSession> I2CPServer::FindSession(uint16_t sessionID) const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto it = m_Sessions.find(sessionID);
  return it != m_Sessions.end() ? it->second : nullptr;
}

// Returns a copy, so callers can iterate without the lock while sessions come and go.
std::map<uint16_t, std::shared_ptr<I2CPSession>> I2CPServer::GetSessions() const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_Sessions;
}

}  // namespace client
}  // namespace i2p
