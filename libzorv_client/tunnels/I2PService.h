#ifndef ZORV_CLIENT_TUNNELS_I2P_SERVICE_H
#define ZORV_CLIENT_TUNNELS_I2P_SERVICE_H

// The base of every client service: a service bound to one local destination that owns the
// handlers of its open connections, opens streams once its destination is ready and can let
// the destination fall idle. ServiceAcceptor adds a listening socket that makes one handler per
// accepted connection. Timers, accepts and handler completions run on the destination's loop;
// construction, Start and Stop run on the creator's thread.

#include <atomic>
#include <boost/asio.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "destination/Destination.h"

namespace i2p {
namespace stream {
class Stream;
}
namespace client {

struct Address;
class I2PServiceHandler;

// The readiness poll: how often a waiting stream request looks at its destination again.
constexpr uint64_t SERVICE_READY_POLL_INTERVAL = 1000;  // ms
// The shortest idle-close time; shorter non-zero settings are raised to it.
constexpr uint64_t SERVICE_MIN_IDLE_CLOSE_TIME = 30000;  // ms
// A listener whose accept failed (no descriptors, no buffers, an aborted connection) tries again
// after this long; it stops only when it is closed.
constexpr int SERVICE_ACCEPT_RETRY_DELAY = 250;  // ms
// Pending connections a listener keeps queued.
constexpr int SERVICE_ACCEPT_BACKLOG = 128;

class I2PService : public std::enable_shared_from_this<I2PService> {
 public:
  using ReadyCallback = std::function<void(const boost::system::error_code&)>;
  using StreamRequestComplete = std::function<void(std::shared_ptr<i2p::stream::Stream>)>;

  // A null destination is replaced by a fresh transient one of the client-services manager.
  explicit I2PService(std::shared_ptr<ClientDestination> localDestination = nullptr);
  virtual ~I2PService();
  I2PService(const I2PService&) = delete;
  I2PService& operator=(const I2PService&) = delete;

  virtual void Start();
  virtual void Stop();
  virtual std::string GetName() const { return "Generic I2P Service"; }

  std::shared_ptr<ClientDestination> GetLocalDestination() const { return m_LocalDestination; }
  boost::asio::io_context& GetService() { return m_LocalDestination->GetService(); }
  // Moves the use count from the old destination to the new one (between Stop and Start).
  void SetLocalDestination(std::shared_ptr<ClientDestination> dest);

  void SetConnectTimeout(uint64_t seconds) { m_ConnectTimeout = seconds; }
  uint64_t GetConnectTimeout() const { return m_ConnectTimeout; }
  // 1 to 29999 become 30000; 0 turns idle-close off.
  void SetIdleCloseTime(uint64_t ms);
  uint64_t GetIdleCloseTime() const { return m_IdleCloseTime; }
  void SetNewDestOnResume(bool on) { m_NewDestOnResume = on; }
  bool IsUpdated() const { return m_IsUpdated; }
  void SetUpdated(bool updated) { m_IsUpdated = updated; }

  void AddHandler(std::shared_ptr<I2PServiceHandler> conn);
  void RemoveHandler(std::shared_ptr<I2PServiceHandler> conn);
  // Marks every handler terminated and forgets them; the handlers are not called.
  void ClearHandlers();
  size_t GetNumHandlers() const;

  // Every read and write of user data; wakes an idle destination.
  void RecordActivity();

  // Calls back once the destination is ready, with an error when the connect time-out passed
  // first or the wait was cancelled. Destination loop.
  void AddReadyCallback(ReadyCallback cb);

  // Resolves the name through the address book; a null stream when it does not resolve.
  void CreateStream(StreamRequestComplete streamRequestComplete, const std::string& dest, uint16_t port = 0);
  void CreateStream(StreamRequestComplete streamRequestComplete, std::shared_ptr<const Address> address,
                    uint16_t port);

 private:
  void EndHandlers();  // marks every handler terminated and empties the set
  void ArmReadyTimer();
  void HandleReadyTimer(const boost::system::error_code& ec);
  void CreateStreamNow(StreamRequestComplete streamRequestComplete, std::shared_ptr<const Address> address,
                       uint16_t port);
  void ScheduleIdleCheck();
  void HandleIdleCheck(const boost::system::error_code& ec);
  void Resume();

  std::shared_ptr<ClientDestination> m_LocalDestination;
  std::unordered_set<std::shared_ptr<I2PServiceHandler>> m_Handlers;
  mutable std::mutex m_HandlersMutex;
  std::vector<std::pair<ReadyCallback, uint64_t>> m_ReadyCallbacks;  // deadline s, 0 = none
  boost::asio::steady_timer m_ReadyTimer;
  bool m_ReadyTimerTriggered = false;
  uint64_t m_ConnectTimeout = 0;  // s
  uint64_t m_IdleCloseTime = 0;   // ms
  bool m_NewDestOnResume = false;
  uint64_t m_LastActivity = 0;  // monotonic ms
  std::unique_ptr<boost::asio::steady_timer> m_IdleTimer;
  bool m_IsUpdated = true;
};

// The base of every per-connection handler. The owner is held weakly and locked for each use.
class I2PServiceHandler {
 public:
  explicit I2PServiceHandler(std::shared_ptr<I2PService> parent) : m_Service(parent) {}
  virtual ~I2PServiceHandler() = default;
  I2PServiceHandler(const I2PServiceHandler&) = delete;
  I2PServiceHandler& operator=(const I2PServiceHandler&) = delete;

  // Called by the acceptor once the handler is in the owner's set.
  virtual void Handle() {}
  virtual void Start() {}

  // Sets the terminated flag; true only for the call that set it, which does the clean-up.
  bool MarkTerminated() { return !m_Dead.exchange(true); }
  bool IsTerminated() const { return m_Dead; }

 protected:
  std::shared_ptr<I2PService> GetOwner() { return m_Service.lock(); }
  void DetachFromService(std::shared_ptr<I2PServiceHandler> me);

 private:
  std::weak_ptr<I2PService> m_Service;
  std::atomic<bool> m_Dead{false};
};

// A service with a listening socket: one handler per accepted connection.
template <typename Protocol>
class ServiceAcceptor : public I2PService {
 public:
  using Socket = typename Protocol::socket;
  using Endpoint = typename Protocol::endpoint;

  ServiceAcceptor(const Endpoint& localEndpoint, std::shared_ptr<ClientDestination> localDestination = nullptr)
      : I2PService(localDestination), m_LocalEndpoint(localEndpoint) {}
  ~ServiceAcceptor() override;

  // Throws on a bind or listen failure.
  void Start() override;
  void Stop() override;
  std::string GetName() const override { return "Generic TCP/IP accepting daemon"; }
  // After Start: the endpoint actually bound (a port 0 becomes the port chosen).
  const Endpoint& GetLocalEndpoint() const { return m_LocalEndpoint; }

 protected:
  // Null: the accepted socket is closed.
  virtual std::shared_ptr<I2PServiceHandler> CreateHandler(std::shared_ptr<Socket> socket) = 0;

 private:
  void Accept();
  void HandleAccept(const boost::system::error_code& ec, std::shared_ptr<Socket> socket);
  void RetryAccept();

  Endpoint m_LocalEndpoint;
  std::mutex m_AcceptorMutex;  // the listener and the timer: Stop may run on another thread
  std::unique_ptr<typename Protocol::acceptor> m_Acceptor;
  std::unique_ptr<boost::asio::steady_timer> m_RetryTimer;
};

extern template class ServiceAcceptor<boost::asio::ip::tcp>;

class TCPIPAcceptor : public ServiceAcceptor<boost::asio::ip::tcp> {
 public:
  // The address is an IPv4 or IPv6 literal; anything else throws.
  TCPIPAcceptor(const std::string& address, uint16_t port,
                std::shared_ptr<ClientDestination> localDestination = nullptr);
};

}  // namespace client
}  // namespace i2p

#endif
