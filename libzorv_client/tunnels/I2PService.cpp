/*
 * Runs a service's life on its local destination: the set of live handlers, the poll that holds
 * stream requests back until the destination is ready, the idle clock that puts it to sleep, and
 * the listener that turns sockets into handlers. A stream request enters CreateStream by name or
 * address and either opens at once or waits as a ready callback. An accepted socket goes from
 * Accept to HandleAccept, into the handler set and only then to Handle. The set and the listener
 * each have their own non-recursive mutex, so no method may call another that locks the one it
 * holds.
 */
#include "tunnels/I2PService.h"

#include <cassert>
#include <cerrno>
#include <sstream>
#include <string>
#include <utility>

#include <boost/system/system_error.hpp>
#include <stdexcept>

#include "ClientContext.h"
#include "addressbook/AddressBook.h"
#include "streaming/Streaming.h"
#include "util/Log.h"
#include "util/Timestamp.h"

namespace i2p {
namespace client {

// ---------------------------------------------------------------------------------------
// I2PService

I2PService::I2PService(std::shared_ptr<ClientDestination> localDestination)
    : m_LocalDestination(localDestination ? localDestination
                                          : context.CreateNewLocalDestination(
                                                false, i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, 0,
                                                nullptr)),
      m_ReadyTimer(m_LocalDestination->GetService()) {
  // Start reads this count to learn whether the destination is shared. The destructor gives it
  // back and SetLocalDestination moves it to the next destination.
  m_LocalDestination->IncUseCount();
}

I2PService::~I2PService() {
  // a waiting readiness poll would hold the service: none is left to cancel here
  EndHandlers();
  if (m_LocalDestination) m_LocalDestination->DecUseCount();
  // waiting ready callbacks go without being called
  m_ReadyCallbacks.clear();
  // A pending idle wait holds the service by shared_ptr, so none is outstanding by now. With
  // idle-close on, it is Stop that breaks that hold.
  m_IdleTimer.reset();
}

// Idle-close puts the whole destination to sleep, so it is set up only when this service is the
// sole user: the constructor's own count reads 1, a second service makes it 2 and only the log
// line follows. The service must already be owned by a shared_ptr, because ScheduleIdleCheck calls
// shared_from_this.
void I2PService::Start() {
  if (!m_IdleCloseTime) return;
  if (m_LocalDestination->GetUseCount() <= 1) {
    if (!m_IdleTimer) m_IdleTimer = std::make_unique<boost::asio::steady_timer>(m_LocalDestination->GetService());
    // The clock starts here; left at 0, the first check could find the service long idle before
    // any data had moved.
    m_LastActivity = i2p::util::MonotonicMilliseconds();
    ScheduleIdleCheck();
  } else
    LogPrint(eLogError, "I2PService: i2cp.closeIdleTime can't be set for ", GetName(), " on shared destination");
}

void I2PService::Stop() {
  if (m_IdleTimer) {
    // The wait completes with operation_aborted, which HandleIdleCheck takes as the end. With the
    // timer gone ScheduleIdleCheck does nothing, so a later Resume cannot restart the checks.
    m_IdleTimer->cancel();
    m_IdleTimer.reset();
  }
}

void I2PService::SetLocalDestination(std::shared_ptr<ClientDestination> dest) {
  if (!dest) return;
  if (m_LocalDestination) m_LocalDestination->DecUseCount();
  dest->IncUseCount();
  m_LocalDestination = std::move(dest);
  // The timers belong to the destination's loop, and the old destination may go (with its
  // loop) once no service uses it: the ready timer moves to the new loop.
  m_ReadyTimer.cancel();
  m_ReadyTimer = boost::asio::steady_timer(m_LocalDestination->GetService());
  // A flag left set would keep AddReadyCallback from arming the new timer.
  m_ReadyTimerTriggered = false;
}

void I2PService::SetIdleCloseTime(uint64_t ms) {
  m_IdleCloseTime = (ms && ms < SERVICE_MIN_IDLE_CLOSE_TIME) ? SERVICE_MIN_IDLE_CLOSE_TIME : ms;
}

void I2PService::AddHandler(std::shared_ptr<I2PServiceHandler> conn) {
  std::lock_guard<std::mutex> l(m_HandlersMutex);
  m_Handlers.insert(std::move(conn));
}

void I2PService::RemoveHandler(std::shared_ptr<I2PServiceHandler> conn) {
  std::lock_guard<std::mutex> l(m_HandlersMutex);
  m_Handlers.erase(conn);
}

void I2PService::ClearHandlers() {
  // The cancelled wait reaches HandleReadyTimer with an error, which passes it to the waiting
  // callbacks, so their requests end instead of hanging.
  if (m_ConnectTimeout && m_ReadyTimerTriggered) m_ReadyTimer.cancel();
  EndHandlers();
}

// The marking and the release of what may be a handler's last reference both happen under the
// mutex. A handler's destructor must therefore not call RemoveHandler or anything else that takes
// it, or the thread deadlocks.
void I2PService::EndHandlers() {
  std::lock_guard<std::mutex> l(m_HandlersMutex);
  for (auto& h : m_Handlers) h->MarkTerminated();
  m_Handlers.clear();
}

size_t I2PService::GetNumHandlers() const {
  std::lock_guard<std::mutex> l(m_HandlersMutex);
  return m_Handlers.size();
}

// ---------------------------------------------------------------------------------------
// Readiness

void I2PService::AddReadyCallback(ReadyCallback cb) {
  // Whole seconds of the monotonic clock. A time-out of 10 at second 100 gives the deadline 110; a
  // time-out of 0 gives 0, which HandleReadyTimer reads as no deadline.
  const uint64_t now = i2p::util::MonotonicSeconds();
  const uint64_t deadline = m_ConnectTimeout ? now + m_ConnectTimeout : 0;
  LogPrint(eLogDebug, "I2PService::AddReadyCallback() ", deadline, " ", now);
  m_ReadyCallbacks.emplace_back(std::move(cb), deadline);
  // One wait serves the whole list. Arming again would cancel the pending wait, and its error
  // would then fail the callbacks already queued.
  if (!m_ReadyTimerTriggered) ArmReadyTimer();
}

void I2PService::ArmReadyTimer() {
  m_ReadyTimer.expires_after(ScaledTimer(SERVICE_READY_POLL_INTERVAL));
  m_ReadyTimer.async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->HandleReadyTimer(ec); });
  m_ReadyTimerTriggered = true;
}

void I2PService::HandleReadyTimer(const boost::system::error_code& ec) {
  if (ec) {
    // The list is moved out before the calls: a callback may add another, and a growing vector
    // would invalidate the loop over it.
    auto callbacks = std::move(m_ReadyCallbacks);
    m_ReadyCallbacks.clear();
    for (auto& c : callbacks) c.first(ec);
  } else if (m_LocalDestination->IsReady()) {
    auto callbacks = std::move(m_ReadyCallbacks);
    m_ReadyCallbacks.clear();
    for (auto& c : callbacks) c.first(boost::system::error_code());
  } else {
    const uint64_t now = i2p::util::MonotonicSeconds();
    const auto timedOut = boost::system::error_code(ETIMEDOUT, boost::system::system_category());
    std::vector<ReadyCallback> expired;
    auto it = m_ReadyCallbacks.begin();
    while (it != m_ReadyCallbacks.end()) {
      // With the deadline 110 a poll at second 109 keeps the callback and one at 110 expires it.
      // The first test spares entries without a deadline.
      if (it->second && it->second <= now) {
        expired.push_back(std::move(it->first));
        it = m_ReadyCallbacks.erase(it);
      } else
        ++it;
    }
    // Called only after the walk, since a callback that adds another could invalidate the
    // iterator.
    for (auto& c : expired) c(timedOut);
  }
  // A callback added during the calls above found the flag still set and armed nothing, so the
  // list is looked at once more.
  if (!ec && !m_ReadyCallbacks.empty())
    ArmReadyTimer();
  else
    m_ReadyTimerTriggered = false;
}

// ---------------------------------------------------------------------------------------
// Streams

void I2PService::CreateStream(StreamRequestComplete streamRequestComplete, const std::string& dest, uint16_t port) {
  assert(streamRequestComplete);
  auto address = context.GetAddressBook().GetAddress(dest);
  if (address)
    CreateStream(std::move(streamRequestComplete), address, port);
  else {
    LogPrint(eLogWarning, "I2PService: Remote destination not found: ", dest);
    // A failed lookup completes inside this call, so the caller must be prepared for its callback
    // to run before CreateStream returns.
    streamRequestComplete(nullptr);
  }
}

void I2PService::CreateStream(StreamRequestComplete streamRequestComplete, std::shared_ptr<const Address> address,
                              uint16_t port) {
  // Without a connect time-out the request goes to the destination even if that is not ready yet.
  // With one it waits in the ready list, where the lambda keeps the service alive until it is
  // called.
  if (!m_ConnectTimeout || m_LocalDestination->IsReady())
    CreateStreamNow(std::move(streamRequestComplete), std::move(address), port);
  else {
    AddReadyCallback([self = shared_from_this(), streamRequestComplete = std::move(streamRequestComplete),
                      address = std::move(address), port](const boost::system::error_code& ec) {
      if (ec) {
        LogPrint(eLogWarning, "I2PService::CreateStream() ", ec.message());
        streamRequestComplete(nullptr);
      } else
        self->CreateStreamNow(streamRequestComplete, address, port);
    });
  }
}

void I2PService::CreateStreamNow(StreamRequestComplete streamRequestComplete,
                                 std::shared_ptr<const Address> address, uint16_t port) {
  if (address->IsIdentHash())
    m_LocalDestination->CreateStream(std::move(streamRequestComplete), address->identHash, port);
  else
    m_LocalDestination->CreateStream(std::move(streamRequestComplete), address->blindedPublicKey, port);
}

// ---------------------------------------------------------------------------------------
// Idle close

void I2PService::ScheduleIdleCheck() {
  if (!m_IdleTimer) return;
  // Checking at half the idle time makes sleep come a little late. For 30000 ms, if ScaledTimer
  // leaves the value as it is, and activity last seen at 0, the checks at 15000 and 30000 still
  // find it awake (30000 >= 30000) and the one at 45000 puts it to sleep.
  m_IdleTimer->expires_after(ScaledTimer(m_IdleCloseTime / 2));
  m_IdleTimer->async_wait(
      [self = shared_from_this()](const boost::system::error_code& ec) { self->HandleIdleCheck(ec); });
}

void I2PService::HandleIdleCheck(const boost::system::error_code& ec) {
  if (ec == boost::asio::error::operation_aborted) return;
  // Going idle ends the chain of checks; Resume starts it again.
  if (m_LastActivity + m_IdleCloseTime >= i2p::util::MonotonicMilliseconds())
    ScheduleIdleCheck();
  else
    m_LocalDestination->SetIdle(true);
}

void I2PService::RecordActivity() {
  if (!m_IdleCloseTime) return;
  // Stamped before Resume, so that the check scheduled there counts from this moment.
  m_LastActivity = i2p::util::MonotonicMilliseconds();
  if (m_LocalDestination->IsIdle()) Resume();
}

void I2PService::Resume() {
  const auto& keys = m_LocalDestination->GetPrivateKeys();
  if (m_NewDestOnResume && keys.GetPublic()) {
    // The old hash has to be read before ReplaceKeys, because RekeyLocalDestination is given both
    // the old and the new one.
    const auto oldHash = m_LocalDestination->GetIdentHash();
    auto newKeys = i2p::data::PrivateKeys::CreateRandomKeys(keys.GetPublic()->GetSigningKeyType(),
                                                            keys.GetPublic()->GetCryptoKeyType(), true);
    m_LocalDestination->ReplaceKeys(newKeys);
    context.RekeyLocalDestination(oldHash, m_LocalDestination->GetIdentHash());
  }
  ScheduleIdleCheck();
  m_LocalDestination->SetIdle(false);
}

// ---------------------------------------------------------------------------------------
// I2PServiceHandler

void I2PServiceHandler::DetachFromService(std::shared_ptr<I2PServiceHandler> me) {
  if (auto owner = m_Service.lock()) owner->RemoveHandler(std::move(me));
}

// ---------------------------------------------------------------------------------------
// ServiceAcceptor

template <typename Protocol>
ServiceAcceptor<Protocol>::~ServiceAcceptor() {
  // The derived part is already destroyed here, so an override of Stop further down can no longer
  // run; the qualified name makes that plain.
  ServiceAcceptor<Protocol>::Stop();
}

template <typename Protocol>
void ServiceAcceptor<Protocol>::Start() {
  I2PService::Start();
  auto acceptor = std::make_unique<typename Protocol::acceptor>(GetService());
  // A failure names the address the service wanted (a port in use), not the library's source;
  // it stays a system error with its code.
  struct ListenError : boost::system::system_error {
    ListenError(const boost::system::error_code& ec, std::string text) : system_error(ec), m_Text(std::move(text)) {}
    const char* what() const noexcept override { return m_Text.c_str(); }
    std::string m_Text;
  };
  // It throws every time, so each step below runs only if the one before it worked. The acceptor
  // is still a local then: a failure closes its socket and leaves m_Acceptor as it was.
  auto fail = [this](const char* what, const boost::system::error_code& ec) {
    std::ostringstream text;
    text << "Can't " << what << " " << m_LocalEndpoint << ": " << ec.message();
    throw ListenError(ec, text.str());
  };
  boost::system::error_code ec;
  acceptor->open(m_LocalEndpoint.protocol(), ec);
  if (ec) fail("open a socket for", ec);
  acceptor->set_option(typename Protocol::acceptor::reuse_address(true), ec);
  if (ec) fail("set the options of", ec);
  acceptor->bind(m_LocalEndpoint, ec);
  if (ec) fail("bind", ec);
  acceptor->listen(SERVICE_ACCEPT_BACKLOG, ec);
  if (ec) fail("listen on", ec);
  // A requested port 0 is replaced by the port the system chose, so a later Start asks for that
  // same port again.
  m_LocalEndpoint = acceptor->local_endpoint();
  {
    // The lock ends with this block, because Accept takes the same mutex and would deadlock inside
    // it.
    std::lock_guard<std::mutex> l(m_AcceptorMutex);
    m_Acceptor = std::move(acceptor);
    // made anew on each start: the service may have moved to another destination's loop
    m_RetryTimer = std::make_unique<boost::asio::steady_timer>(GetService());
  }
  Accept();
}

template <typename Protocol>
void ServiceAcceptor<Protocol>::Stop() {
  {
    // Stop may come from another thread than the loop that accepts (a reload, the router's
    // stop): the listener and its retry timer change hands only under the mutex
    std::lock_guard<std::mutex> l(m_AcceptorMutex);
    if (m_Acceptor) {
      boost::system::error_code ec;
      // Closing completes the pending accept with operation_aborted, on which its handler returns.
      // The overload with an error code does not throw, which matters as the destructor calls Stop
      // too.
      m_Acceptor->close(ec);
      m_Acceptor.reset();
    }
    if (m_RetryTimer) m_RetryTimer->cancel();
  }
  ClearHandlers();
  I2PService::Stop();
}

template <typename Protocol>
void ServiceAcceptor<Protocol>::Accept() {
  std::lock_guard<std::mutex> l(m_AcceptorMutex);
  if (!m_Acceptor) return;
  auto socket = std::make_shared<Socket>(GetService());
  // weak: a completion that comes after the service is gone does nothing
  std::weak_ptr<I2PService> weak = weak_from_this();
  // async_accept takes the socket by reference only, so the completion holds the shared_ptr that
  // keeps it alive.
  m_Acceptor->async_accept(*socket, [weak, socket](const boost::system::error_code& ec) {
    if (ec == boost::asio::error::operation_aborted) return;
    auto self = weak.lock();
    if (!self) return;
    // The cast holds because the weak pointer was taken from this very object.
    static_cast<ServiceAcceptor<Protocol>*>(self.get())->HandleAccept(ec, socket);
  });
}

template <typename Protocol>
void ServiceAcceptor<Protocol>::HandleAccept(const boost::system::error_code& ec, std::shared_ptr<Socket> socket) {
  if (ec) {
    LogPrint(eLogError, "ServiceAcceptor: ", GetName(), " closing socket on accept because: ", ec.message());
    // out of descriptors or buffers, or a peer that gave up: the listener stays, and tries
    // again a little later so that a lasting condition does not spin the loop
    RetryAccept();
    return;
  }
  // A connection that came as the listener closed goes with it. Stop (on another thread)
  // closes the listener before it ends the handlers: a handler added before the second look
  // is ended by Stop when the look finds the listener open, and here otherwise.
  auto stopped = [this] {
    std::lock_guard<std::mutex> l(m_AcceptorMutex);
    return !m_Acceptor;
  };
  boost::system::error_code ignored;
  if (stopped()) {
    socket->close(ignored);
    return;
  }
  LogPrint(eLogDebug, "ServiceAcceptor: ", GetName(), " accepted");
  auto handler = CreateHandler(socket);
  if (!handler) {
    socket->close(ignored);
  } else {
    AddHandler(handler);
    if (stopped()) {
      handler->MarkTerminated();
      RemoveHandler(handler);
      socket->close(ignored);
      return;
    }
    // Handle comes after AddHandler, so a handler that ends at once can still remove itself. In
    // the other order it would be added after its end and stay in the set.
    handler->Handle();
  }
  // One accept is outstanding at a time, and the next begins once this socket has been dealt with.
  Accept();
}

template <typename Protocol>
void ServiceAcceptor<Protocol>::RetryAccept() {
  std::lock_guard<std::mutex> l(m_AcceptorMutex);
  if (!m_Acceptor || !m_Acceptor->is_open() || !m_RetryTimer) return;
  m_RetryTimer->expires_after(std::chrono::milliseconds(SERVICE_ACCEPT_RETRY_DELAY));
  std::weak_ptr<I2PService> weak = weak_from_this();
  m_RetryTimer->async_wait([weak](const boost::system::error_code& ec) {
    // A wait that expired just before Stop could cancel it still gets to Accept, which finds no
    // listener and returns.
    if (ec) return;
    auto self = weak.lock();
    if (!self) return;
    static_cast<ServiceAcceptor<Protocol>*>(self.get())->Accept();
  });
}

// The member bodies live in this source file, so another protocol needs its own instantiation
// here, matched by an extern declaration in the header.
template class ServiceAcceptor<boost::asio::ip::tcp>;

// ---------------------------------------------------------------------------------------
// TCPIPAcceptor

TCPIPAcceptor::TCPIPAcceptor(const std::string& address, uint16_t port,
                             std::shared_ptr<ClientDestination> localDestination)
    : ServiceAcceptor(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port),
                      localDestination) {}

}  // namespace client
}  // namespace i2p
