/*
 * Accepts TCP connections and UDP datagrams on one loop and ties both to sessions, which are
 * looked up by ID and hold the destination that does the work. A session counts as one user of its
 * destination; subsessions hold none and borrow their master's. Closing takes a session out of the
 * map first, then stops its destination and its connections, and its destructor removes the
 * destination from the registry when no user is left. Work on a destination goes through
 * RunOnDestination, which waits for the destination's loop when that is a different one. Stop does
 * all of this for whatever is still open.
 */
#include "sam/SAMBridge.h"

#include <future>

#include "ClientContext.h"  // the manager's registry of local destinations and its address book
#include "destination/Datagram.h"
#include "util/Log.h"
#include "util/ServiceStop.h"

namespace i2p {
namespace client {

void LogSAMIOError(const char* what, const boost::system::error_code& ec) {
  LogPrint(ec == boost::asio::error::operation_aborted ? eLogDebug : eLogError, what, ec.message());
}

// ---------------------------------------------------------------------------------------
// Sessions

SAMSession::SAMSession(SAMBridge& owner, const std::string& id_, SAMSessionType type_)
    : bridge(owner), id(id_), type(type_) {}

void SAMSession::CloseStreams() {
  // ListSockets returns a copy, so the socket mutex is free while Terminate runs and changes to
  // the bridge's list cannot disturb this loop.
  for (auto& socket : bridge.ListSockets(id)) socket->Terminate();
}

// The caller must have counted this session as a user of dest already, as CreateSession does with
// IncUseCount; the destructor gives that count back.
SAMSingleSession::SAMSingleSession(SAMBridge& owner, const std::string& id_, SAMSessionType type_,
                                   std::shared_ptr<ClientDestination> dest)
    : SAMSession(owner, id_, type_), localDestination(std::move(dest)) {}

namespace {

// Gives the session's use of its destination back; the last user takes the destination out of
// the registry and stops it. A second call does nothing more.
void ReleaseDestination(SAMSingleSession& session) {
  auto& dest = session.localDestination;
  if (!dest) return;
  // StopLocalDestination sets the same flag, so a session that was closed and is then destroyed
  // counts down once. With two sessions on the same keys, closing the first takes the count from 2
  // to 1 and its destructor leaves the destination alone; the second takes it to 0 and deletes it.
  if (!session.released) {
    session.released = true;
    dest->DecUseCount();
  }
  // another session on the same keys still uses it
  if (dest->GetUseCount() > 0) return;
  i2p::client::context.DeleteLocalDestination(dest);
}

}  // namespace

SAMSingleSession::~SAMSingleSession() { ReleaseDestination(*this); }

// Gives the use count back and, for the last user, ends the streaming side. The destination stays
// in the registry until ReleaseDestination runs, at the latest from the destructor.
void SAMSingleSession::StopLocalDestination() {
  if (!localDestination || released) return;
  released = true;
  // Read before the decrement: 2 means another session remains and streaming must go on, 1 means
  // this was the last user.
  const int before = localDestination->GetUseCount();
  localDestination->DecUseCount();
  if (before > 1) return;
  auto dest = localDestination;
  bridge.RunOnDestination(dest, [dest]() {
    dest->StopAcceptingStreams();
    if (auto streaming = dest->GetStreamingDestination()) streaming->Stop();
  });
}

SAMMasterSession::SAMMasterSession(SAMBridge& owner, const std::string& id_, std::shared_ptr<ClientDestination> dest)
    : SAMSingleSession(owner, id_, StyleMaster, std::move(dest)) {}

void SAMMasterSession::Close() {
  CloseStreams();
  // CloseSession ignores an ID that is no longer in the map. That matters in SAMBridge::Stop,
  // which empties the map first and closes the subsessions in its own loop.
  for (const auto& sub : subsessions) bridge.CloseSession(sub);
  subsessions.clear();
}

// A stream subsession with a nonzero port gets a streaming destination of its own on the master's
// destination; otherwise streaming stays null. The base class is initialised first, so
// master->bridge is read before the move empties master.
SAMSubSession::SAMSubSession(std::shared_ptr<SAMMasterSession> master, const std::string& id_, SAMSessionType type_,
                             uint16_t port_)
    : SAMSession(master->bridge, id_, type_), masterSession(std::move(master)), port(port_) {
  auto dest = masterSession->GetLocalDestination();
  if (port && type == StyleStream && dest)
    bridge.RunOnDestination(dest, [this, dest]() {
      // Writing to a member through this is possible here because RunOnDestination returns only
      // after the function has run, while the constructor is still active.
      streaming = dest->CreateStreamingDestination(port, true);
      if (streaming) streaming->Start();
    });
}

// The subsession's pointer to its master keeps the master, and so the master's use of the
// destination, alive as long as the subsession exists.
std::shared_ptr<ClientDestination> SAMSubSession::GetLocalDestination() {
  return masterSession ? masterSession->GetLocalDestination() : nullptr;
}

// Removes just the streaming destination on this subsession's port; the master's destination keeps
// running. A second call finds streaming null and returns.
void SAMSubSession::StopLocalDestination() {
  auto dest = GetLocalDestination();
  if (!dest || type != StyleStream || !port || !streaming) return;
  bridge.RunOnDestination(dest, [this, dest]() {
    // only the one this subsession opened: a later subsession may hold the port now
    if (dest->GetStreamingDestination(port) != streaming) return;
    if (auto removed = dest->RemoveStreamingDestination(port)) removed->Stop();
  });
  // Cleared after the call above, since the function run there still compares against it.
  streaming = nullptr;
}

// ---------------------------------------------------------------------------------------
// The bridge

SAMBridge::SAMBridge(const std::string& address, uint16_t port, uint16_t portUDP, bool singleThread)
    : RunnableService("SAM"),
      m_Loop(GetIOService()),
      m_OwnThread(true),
      m_IsSingleThread(singleThread),
      m_Acceptor(m_Loop),
      m_DatagramSocket(m_Loop) {
  // Binding happens during construction, so a bad address or a busy port reaches the caller as an
  // exception, and the endpoints are known before Start.
  Init(address, port, portUDP);
}

SAMBridge::SAMBridge(boost::asio::io_context& loop, const std::string& address, uint16_t port, uint16_t portUDP,
                     bool singleThread)
    : RunnableService("SAM"),
      m_Loop(loop),
      m_OwnThread(false),
      m_IsSingleThread(singleThread),
      m_Acceptor(m_Loop),
      m_DatagramSocket(m_Loop) {
  // Start launches no thread for this form: nothing is accepted or received until the caller runs
  // the loop.
  Init(address, port, portUDP);
}

void SAMBridge::Init(const std::string& address, uint16_t port, uint16_t portUDP) {
  const auto addr = boost::asio::ip::make_address(address);  // throws for a text that is no IP literal
  const boost::asio::ip::tcp::endpoint ep(addr, port);
  m_Acceptor.open(ep.protocol());
  // Has to be set before bind to take effect; it lets a restarted bridge bind while old
  // connections on the port are still in TIME_WAIT.
  m_Acceptor.set_option(boost::asio::ip::tcp::acceptor::reuse_address(true));
  m_Acceptor.bind(ep);
  m_Acceptor.listen();
  // TCP port 7656 gives UDP port 7655. TCP port 1 gives 0, which lets the system pick a free port,
  // as when both ports are 0.
  if (!portUDP && port) portUDP = uint16_t(port - 1);
  m_DatagramEndpoint = boost::asio::ip::udp::endpoint(addr, portUDP);
  m_DatagramSocket.open(m_DatagramEndpoint.protocol());
  m_DatagramSocket.bind(m_DatagramEndpoint);
  // Replaces a requested port 0 with the one the system chose. The stored copy stays readable
  // after the socket is closed.
  m_DatagramEndpoint = m_DatagramSocket.local_endpoint();
}

SAMBridge::~SAMBridge() {
  if (m_IsStarted) Stop();
}

// Asks the acceptor itself, so a requested port 0 shows as the real one; it throws once Stop has
// closed the acceptor.
boost::asio::ip::tcp::endpoint SAMBridge::GetTCPEndpoint() const { return m_Acceptor.local_endpoint(); }

boost::asio::ip::udp::endpoint SAMBridge::GetUDPEndpoint() const { return m_DatagramEndpoint; }

void SAMBridge::Start() {
  m_IsStarted = true;
  // The first accept and receive are set up before the thread starts, so no handler can run
  // alongside this setup on the bridge's own loop.
  Accept();
  ReceiveDatagram();
  if (m_OwnThread) StartThread();
}

// A second call returns at once. On a loop run by the caller, the closing work runs directly on
// the calling thread, so call it there or while the loop is not running.
void SAMBridge::Stop() {
  if (!m_IsStarted) return;
  m_IsStarted = false;
  // closeAll uses this local map by reference, so it has to finish before Stop returns.
  std::map<std::string, std::shared_ptr<SAMSession>> sessions;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    // From here FindSession and CloseSession find nothing, and the sessions can be closed without
    // holding the mutex.
    sessions.swap(m_Sessions);
  }
  // on the loop, where the acceptor and the connections are used
  auto closeAll = [this, &sessions]() {
    boost::system::error_code ec;
    // The pending accept completes with operation_aborted, which HandleAccept takes as the sign
    // not to accept again.
    m_Acceptor.cancel(ec);
    m_Acceptor.close(ec);
    m_DatagramSocket.close(ec);
    for (auto& [id, session] : sessions) session->Close();
    // The destinations stop here, on the loop: one that runs on this loop (single thread) can
    // only stop while the loop runs, and a stop asked for after the loop ended would leave it
    // holding itself through its streaming destination and tunnel pool.
    for (auto& [id, session] : sessions)
      if (auto single = std::dynamic_pointer_cast<SAMSingleSession>(session)) ReleaseDestination(*single);
    // Subsessions fail the cast and are passed over, as they hold no use count of their own.
    for (auto& closed : m_ClosedSessions)
      if (auto single = std::dynamic_pointer_cast<SAMSingleSession>(closed->session)) ReleaseDestination(*single);
    // connections of no session (handshakes, key generation, lookups) end with the bridge
    std::list<std::shared_ptr<SAMSocket>> rest;
    {
      // Copied so that Terminate runs with the mutex free: RemoveSocket takes the same mutex,
      // which is not recursive.
      std::lock_guard<std::mutex> l(m_OpenSocketsMutex);
      rest = m_OpenSockets;
    }
    for (auto& s : rest) s->Terminate();
    // the sessions go on the loop too (those kept after their close as well): a destination
    // never stopped would keep its pool's tunnel tests posting to the freed bridge's loop
    m_ClosedSessions.clear();
    sessions.clear();
  };
  // with its own thread: the completions of the closed sockets hold their owners, and run
  // after the thread, once, with nothing to do but to let go
  if (m_OwnThread)
    i2p::util::StopThreadAfter(*this, closeAll);
  else
    closeAll();
}

void SAMBridge::Accept() {
  // The handler's copy of the pointer keeps the new connection's object alive until the accept
  // completes; after that AddSocket puts it on the list.
  auto socket = std::make_shared<SAMSocket>(*this);
  m_Acceptor.async_accept(socket->GetSocket(), [this, socket](const boost::system::error_code& ecode) {
    HandleAccept(ecode, socket);
  });
}

void SAMBridge::HandleAccept(const boost::system::error_code& ecode, std::shared_ptr<SAMSocket> socket) {
  if (ecode) {
    LogSAMIOError("SAM: Accept error: ", ecode);
  } else {
    boost::system::error_code ec;
    // The peer may have gone between the accept and this call, which then reports an error; the
    // connection is dropped without joining the list.
    auto ep = socket->GetSocket().remote_endpoint(ec);
    if (ec) {
      LogPrint(eLogError, "SAM: Incoming connection error: ", ec.message());
    } else {
      LogPrint(eLogDebug, "SAM: New connection from ", ep);
      AddSocket(socket);
      socket->ReadHandshake();
    }
  }
  // Other errors do not end the listening. The is_open test covers a completion that was already
  // queued when the acceptor was closed.
  if (ecode != boost::asio::error::operation_aborted && m_Acceptor.is_open()) Accept();
}

void SAMBridge::AddSocket(std::shared_ptr<SAMSocket> socket) {
  std::lock_guard<std::mutex> l(m_OpenSocketsMutex);
  m_OpenSockets.push_back(std::move(socket));
}

void SAMBridge::RemoveSocket(const std::shared_ptr<SAMSocket>& socket) {
  std::lock_guard<std::mutex> l(m_OpenSocketsMutex);
  m_OpenSockets.remove(socket);
}

std::list<std::shared_ptr<SAMSocket>> SAMBridge::ListSockets(const std::string& id) const {
  std::list<std::shared_ptr<SAMSocket>> list;
  std::lock_guard<std::mutex> l(m_OpenSocketsMutex);
  for (const auto& s : m_OpenSockets)
    if (s->GetID() == id) list.push_back(s);
  return list;
}

size_t SAMBridge::GetNumSockets() const {
  std::lock_guard<std::mutex> l(m_OpenSocketsMutex);
  return m_OpenSockets.size();
}

bool SAMBridge::ParseSignatureType(const std::string& name, i2p::data::SigningKeyType& type) const {
  // Qualified, because the member of the same name hides the namespace's function here. On an
  // unknown name, type keeps the caller's value.
  auto t = i2p::client::ParseSignatureType(name);
  if (!t) return false;
  type = *t;
  return true;
}

// In both branches f has finished on return, so callers may capture locals and this. When the work
// is posted, the destination's loop must be running and the caller must not be on it, or the wait
// never ends. Hold no mutex that f needs.
void SAMBridge::RunOnDestination(const std::shared_ptr<ClientDestination>& dest, const std::function<void()>& f) {
  if (m_IsSingleThread || !dest || &dest->GetService() == &m_Loop) {
    f();
    return;
  }
  std::promise<void> done;
  boost::asio::post(dest->GetService(), [&]() {
    f();
    done.set_value();
  });
  done.get_future().wait();
}

namespace {

// The signing and crypto types of fresh keys from the parameters.
void ReadKeyTypes(const i2p::util::Mapping& params, i2p::data::SigningKeyType& sig, i2p::data::CryptoKeyType& crypto) {
  // A missing or unreadable value leaves sig and crypto as the caller set them; just an invalid
  // signature type is logged.
  const auto sigText = params.Get("SIGNATURE_TYPE");
  if (!sigText.empty()) {
    if (auto t = ParseSignatureType(sigText))
      sig = *t;
    else
      LogPrint(eLogWarning, "SAM: ", "SIGNATURE_TYPE", " is invalid ", sigText);
  }
  if (auto c = ReadSAMUInt16(params.Get("CRYPTO_TYPE"))) crypto = *c;
}

}  // namespace

// Finds or creates the destination, counts the session as its user, then registers the session.
// Returns null for unreadable keys, an orphaned destination or a failed creation. When the ID is
// taken, the result is the session already holding it, not a new one.
std::shared_ptr<SAMSession> SAMBridge::CreateSession(const std::string& id, SAMSessionType type,
                                                     const std::string& keysText,
                                                     const i2p::util::Mapping& params) {
  std::shared_ptr<ClientDestination> dest;
  if (!keysText.empty()) {
    i2p::data::PrivateKeys keys;
    if (!keys.FromBase64(keysText)) return nullptr;
    // The same keys run as one destination shared by several sessions. The params are not applied
    // to one that already exists.
    auto existing = i2p::client::context.FindLocalDestination(keys.GetPublic()->GetIdentHash());
    if (existing) {
      // A count of 0 can mean that the last session was closed but not yet destroyed:
      // StopLocalDestination has stopped its streaming, so it cannot be taken over. In
      // single-thread mode this lasts while the closed session is kept.
      if (existing->GetUseCount() <= 0) {
        LogPrint(eLogError, "SAM: Orphaned destination ", keys.GetPublic()->GetIdentHash().ToBase32(), ".  Try later");
        return nullptr;
      }
      dest = existing;
    } else {
      dest = m_IsSingleThread ? i2p::client::context.CreateNewLocalDestination(m_Loop, keys, true, &params)
                              : i2p::client::context.CreateNewLocalDestination(keys, true, &params);
    }
  } else {
    i2p::data::SigningKeyType sig = 0;
    i2p::data::CryptoKeyType crypto = 0;
    if (!params.IsEmpty()) ReadKeyTypes(params, sig, crypto);
    dest = m_IsSingleThread ? i2p::client::context.CreateNewLocalDestination(m_Loop, true, sig, crypto, &params)
                            : i2p::client::context.CreateNewLocalDestination(true, sig, crypto, &params);
  }
  if (!dest) return nullptr;
  // Counted before the session exists, so that the decrement in its destructor is balanced even
  // when the session is discarded below.
  dest->IncUseCount();
  std::shared_ptr<SAMSession> session;
  if (type == StyleMaster)
    session = std::make_shared<SAMMasterSession>(*this, id, dest);
  else
    session = std::make_shared<SAMSingleSession>(*this, id, type, dest);
  // Locked after session was declared, so the lock is released first on return. A session refused
  // for a duplicate ID is then destroyed, and gives its destination back, with the mutex free.
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto [it, inserted] = m_Sessions.emplace(id, session);
  if (!inserted) {
    LogPrint(eLogWarning, "SAM: Session ", id, " already exists");
    return it->second;
  }
  return session;
}

// Returns false for null or a taken ID and leaves the map as it was; unlike CreateSession it does
// not hand out the holder of the ID.
bool SAMBridge::AddSession(std::shared_ptr<SAMSession> session) {
  if (!session) return false;
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return m_Sessions.emplace(session->id, session).second;
}

// The session leaves the map under the lock, but is stopped and closed after it is released: a
// master's Close calls back into this method for its subsessions and would deadlock otherwise.
void SAMBridge::CloseSession(const std::string& id) {
  std::shared_ptr<SAMSession> session;
  {
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    auto it = m_Sessions.find(id);
    if (it == m_Sessions.end()) return;
    session = it->second;
    m_Sessions.erase(it);
  }
  session->StopLocalDestination();
  session->Close();
  // Without this the last reference could go here, and the destructor would take the destination
  // from the registry while it still carries streams.
  if (m_IsSingleThread) KeepClosedSession(session);
}

void SAMBridge::KeepClosedSession(std::shared_ptr<SAMSession> session) {
  auto entry = std::make_shared<ClosedSession>(ClosedSession{session, boost::asio::steady_timer(m_Loop)});
  m_ClosedSessions.push_back(entry);
  WaitForClosedSession(entry);
}

// Checks after each delay whether the destination still has streams. With 2 left it waits another
// round; with 0 it drops the entry, and the session with it unless something else holds it.
void SAMBridge::WaitForClosedSession(std::shared_ptr<ClosedSession> entry) {
  entry->timer.expires_after(ScaledTimer(uint64_t(SAM_SESSION_RELEASE_DELAY) * 1000));
  // The list alone owns the entry between rounds. A weak pointer lets Stop release it by clearing
  // the list, and this is used only after the lock has succeeded.
  entry->timer.async_wait([this, weak = std::weak_ptr<ClosedSession>(entry)](const boost::system::error_code& ecode) {
    auto e = weak.lock();
    if (!e) return;  // the bridge stopped and released it
    // A timer error leaves dest null, which counts as no streams, so the entry is removed rather
    // than waited for again.
    auto dest = ecode ? nullptr : e->session->GetLocalDestination();
    auto streaming = dest ? dest->GetStreamingDestination() : nullptr;
    const size_t n = streaming ? streaming->GetNumStreams() : 0;
    if (n > 0) {
      LogPrint(eLogInfo, "SAM: Session ", e->session->id, " still has ", n, " streams");
      WaitForClosedSession(e);
      return;
    }
    if (streaming) LogPrint(eLogDebug, "SAM: Session ", e->session->id, " terminated");
    m_ClosedSessions.remove(e);
  });
}

// The returned pointer keeps the session usable even if CloseSession takes it out of the map
// meanwhile.
std::shared_ptr<SAMSession> SAMBridge::FindSession(const std::string& id) const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  auto it = m_Sessions.find(id);
  return it != m_Sessions.end() ? it->second : nullptr;
}

std::vector<std::pair<std::string, std::shared_ptr<SAMSession>>> SAMBridge::ListSessions() const {
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  return {m_Sessions.begin(), m_Sessions.end()};
}

std::vector<std::shared_ptr<SAMSession>> SAMBridge::GetSessions() const {
  std::vector<std::shared_ptr<SAMSession>> out;
  std::lock_guard<std::mutex> l(m_SessionsMutex);
  for (const auto& [id, s] : m_Sessions) out.push_back(s);
  return out;
}

// ---------------------------------------------------------------------------------------
// UDP intake and forwarding

void SAMBridge::ReceiveDatagram() {
  // One receive is pending at a time, because the buffer and m_SenderEndpoint are shared by all
  // receives.
  m_DatagramSocket.async_receive_from(
      boost::asio::buffer(m_DatagramReceiveBuffer, SAM_DATAGRAM_RECEIVE_BUFFER_SIZE), m_SenderEndpoint,
      [this](const boost::system::error_code& ecode, size_t bytes) { HandleDatagram(ecode, bytes); });
}

void SAMBridge::HandleDatagram(const boost::system::error_code& ecode, size_t bytes) {
  if (ecode) {
    LogSAMIOError("SAM: Datagram receive error: ", ecode);
    // an earlier forward to a port nobody listens on comes back as an error here: receiving
    // goes on for everything but the socket's close
    if (ecode != boost::asio::error::operation_aborted && m_DatagramSocket.is_open()) ReceiveDatagram();
    return;
  }
  // The buffer is one byte longer than the receive limit, so this terminator fits even after a
  // datagram of the full size.
  m_DatagramReceiveBuffer[bytes] = 0;
  const auto d = ParseUDPDatagram(m_DatagramReceiveBuffer, bytes);
  switch (d.status) {
    case SAMUDPDatagram::eNoLineFeed:
      LogPrint(eLogError, "SAM: Invalid datagram");
      break;
    case SAMUDPDatagram::eMissingSessionID:
      LogPrint(eLogError, "SAM: Missing sessionID");
      break;
    case SAMUDPDatagram::eMissingDestination:
      LogPrint(eLogError, "SAM: Missing destination key");
      break;
    case SAMUDPDatagram::eOk: {
      LogPrint(eLogDebug, "SAM: Datagram received ", d.header, " size=", d.payloadLength);
      const std::string id(d.sessionID);
      auto session = FindSession(id);
      // The sender gets no answer over UDP: an unknown session, like a malformed datagram, is
      // logged and the datagram dropped.
      if (!session) {
        LogPrint(eLogError, "SAM: Session ", id, " not found");
        break;
      }
      if (d.hasParams)
        LogPrint(eLogInfo, "SAM: Datagram params are FROM_PORT=", d.fromPort, " TO_PORT=", d.toPort);
      session->SendDatagram(std::string(d.destination), d.payload, d.payloadLength, d.fromPort, d.toPort);
      break;
    }
  }
  // Comes last because the next receive overwrites the buffer that was just parsed; rejected
  // datagrams reach it too, so intake goes on.
  ReceiveDatagram();
}

void SAMBridge::SendToForward(const boost::asio::ip::udp::endpoint& to,
                              const std::vector<boost::asio::const_buffer>& parts) {
  boost::system::error_code ec;
  // The parts leave as one datagram from the bridge's own UDP port. The call is synchronous, so
  // the buffers need to stay valid only until it returns.
  m_DatagramSocket.send_to(parts, to, 0, ec);
  if (ec) LogPrint(eLogError, "SAM: Datagram forward to ", to, " failed: ", ec.message());
}

}  // namespace client
}  // namespace i2p
