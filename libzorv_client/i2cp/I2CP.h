/*
 * Ties each client connection to a session and the session to a destination that works on the
 * client's behalf. Received bytes become typed messages that reach the session's handlers; the
 * destination sends its lease set requests, incoming payloads and send results back through the
 * session's write methods. Session and destination hold each other by shared pointer, so the
 * destination's Stop is needed to break the cycle. The server keeps the sessions by ID under its
 * own mutex, and a destination runs either on the server's loop or on a thread of its own.
 */
#ifndef ZORV_CLIENT_I2CP_H
#define ZORV_CLIENT_I2CP_H

// The I2CP server: outside programs run their own destinations through the router. The
// server's thread ("I2CP") accepts connections and runs every session's reads, handlers and
// writes; a write from another thread is posted to that loop, so frames never interleave.

#include <atomic>
#include <boost/asio.hpp>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "destination/Destination.h"
#include "i2cp/I2CPFrames.h"
#include "streaming/Streaming.h"
#include "util/util.h"

namespace i2p {
namespace client {

class I2CPSession;

// It cannot finish a lease set alone: CreateNewLeaseSet leads to a request to the client, and an
// Install method completes it with the signed record. The owner and the keys have a mutex each
// because the server thread and the destination's thread may both reach them.
class I2CPDestination : public LeaseSetDestination {
 public:
  I2CPDestination(boost::asio::io_context& service, std::shared_ptr<I2CPSession> owner,
                  std::shared_ptr<const i2p::data::IdentityEx> identity, bool isPublic, bool isSameThread,
                  const i2p::util::Mapping& params);
  ~I2CPDestination() override;

  void Stop() override;

  // The key must point to as many bytes as a private key of that type has. Setting the stored key
  // again changes nothing.
  void SetPrivateKey(i2p::data::CryptoKeyType keyType, const uint8_t* key);
  void SetRatchetsPrivateKey(i2p::data::CryptoKeyType keyType, const uint8_t* key);
  void InstallLeaseSet(const uint8_t* buf, size_t len);
  void InstallLeaseSet2(uint8_t storeType, const uint8_t* buf, size_t len);
  // The outcome is reported as a message status carrying the nonce, possibly after this call has
  // returned.
  void SendMsgTo(const uint8_t* payload, size_t len, const i2p::data::IdentHash& ident, uint32_t nonce);
  // True means the success status has already gone out. False means nothing was sent or reported,
  // and the caller still owes the message another way, such as SendMsgTo.
  bool SendMsgOnRoutingSession(const uint8_t* payload, size_t len,
                               std::shared_ptr<i2p::garlic::GarlicRoutingSession> session, uint32_t nonce);
  bool IsLeaseSetBeingCreated() const { return m_IsCreatingLeaseSet; }  // destination thread

  // GarlicDestination
  bool Decrypt(const uint8_t* encrypted, uint8_t* data, i2p::data::CryptoKeyType preferredCrypto) override;
  std::shared_ptr<const i2p::data::IdentityEx> GetIdentity() const override { return m_Identity; }
  bool SupportsEncryptionType(i2p::data::CryptoKeyType keyType) const override;
  // The pointer leads into the stored key, so it holds only until that key type is replaced; null
  // when there is no such key.
  const uint8_t* GetEncryptionPublicKey(i2p::data::CryptoKeyType keyType) const override;
  i2p::data::CryptoKeyType GetRatchetsCryptoType() const override;
  i2p::data::CryptoKeyType GetPreferredCryptoType() const override;
  void SendRatchetsSessionResponse(std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> session) override;

 protected:
  void CleanupDestination() override;
  void HandleDataMessage(const uint8_t* buf, size_t len, i2p::garlic::ECIESX25519AEADRatchetSession* from) override;
  void CreateNewLeaseSet(const std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel>>& tunnels) override;

 private:
  // shared_from_this comes from a base class, hence the cast. The object must already be owned by
  // a shared pointer, so this cannot be used in the constructor.
  std::shared_ptr<I2CPDestination> GetSharedFromThis() {
    return std::static_pointer_cast<I2CPDestination>(shared_from_this());
  }
  // Returns a copy taken under the mutex, which keeps the session alive for the caller even if
  // Stop clears m_Owner meanwhile.
  std::shared_ptr<I2CPSession> GetOwner() const;
  void RequestClientLeaseSet(std::vector<std::shared_ptr<i2p::tunnel::InboundTunnel>> tunnels);
  void ReportStatus(uint32_t nonce, uint8_t status);
  std::shared_ptr<I2NPMessage> CreateDataMessage(const uint8_t* payload, size_t len);
  bool SendMsgToLeaseSet(std::shared_ptr<I2NPMessage> msg, std::shared_ptr<const i2p::data::LeaseSet> remote);
  bool SendGarlicThroughTunnel(std::shared_ptr<I2NPMessage> msg, std::shared_ptr<i2p::tunnel::OutboundTunnel> tunnel,
                               std::shared_ptr<const i2p::data::Lease> lease);
  void SetKey(std::shared_ptr<i2p::crypto::LocalEncryptionKey> key);

  mutable std::mutex m_OwnerMutex;
  std::shared_ptr<I2CPSession> m_Owner;
  std::shared_ptr<const i2p::data::IdentityEx> m_Identity;
  mutable std::mutex m_KeysMutex;
  // The order matters: the last entry is the highest key type, which is taken as the preferred
  // one.
  std::map<i2p::data::CryptoKeyType, std::shared_ptr<i2p::crypto::LocalEncryptionKey>> m_EncryptionKeys;
  // Expiration of the leases last offered to the client, given to the signed set when it is
  // installed. Zero leaves the record's own expiration in place.
  uint64_t m_LeaseSetExpirationTime = 0;  // ms
  // True from the request to the client until its lease set is installed; further requests are
  // dropped meanwhile.
  bool m_IsCreatingLeaseSet = false;
  // True when the destination shares the server's loop, so that sends run directly instead of
  // being posted.
  bool m_IsSameThread;
  boost::asio::steady_timer m_LeaseSetCreationTimer, m_ReadinessCheckTimer;
};

// The service base is listed first so that its io_context exists before I2CPDestination is
// constructed with it and is destroyed after it.
class RunnableI2CPDestination : private i2p::util::RunnableService, public I2CPDestination {
 public:
  RunnableI2CPDestination(std::shared_ptr<I2CPSession> owner, std::shared_ptr<const i2p::data::IdentityEx> identity,
                          bool isPublic, const i2p::util::Mapping& params);
  ~RunnableI2CPDestination() override;
  void Start() override;
  void Stop() override;
};

class I2CPServer;
class I2CPSession : public std::enable_shared_from_this<I2CPSession> {
 public:
  I2CPSession(I2CPServer& owner, std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  virtual ~I2CPSession();

  void Start();
  void Terminate();

  // Any thread: the frame is built here and handed to the server's loop.
  void WriteMessage(uint8_t type, const uint8_t* payload, size_t len);
  void SendMessagePayload(const uint8_t* data, size_t len);
  void SendMessageStatus(uint32_t nonce, uint8_t status);
  // Called by the destination when it sends through a lease set; the key is the 32 bytes under
  // which the session is kept.
  void AddRoutingSession(const uint8_t* key, std::shared_ptr<i2p::garlic::GarlicRoutingSession> session);
  void CleanupRoutingSessions();

  uint16_t GetSessionID() const { return m_SessionID; }
  std::shared_ptr<I2CPDestination> GetDestination() const { return m_Destination; }
  bool IsSendAccepted() const { return m_IsSendAccepted; }
  boost::asio::io_context& GetServerService();

  // Bytes received on the connection; false when it must end. Socket-free tests call it.
  bool HandleReceived(const uint8_t* buf, size_t len);
  void DispatchMessage(uint8_t type, const uint8_t* payload, size_t len);

  // Handlers (server thread).
  void CreateSessionMessageHandler(const uint8_t* buf, size_t len);
  void ReconfigureSessionMessageHandler(const uint8_t* buf, size_t len);
  void DestroySessionMessageHandler(const uint8_t* buf, size_t len);
  void CreateLeaseSetMessageHandler(const uint8_t* buf, size_t len);
  void CreateLeaseSet2MessageHandler(const uint8_t* buf, size_t len);
  void SendMessageMessageHandler(const uint8_t* buf, size_t len);
  void GetBandwidthLimitsMessageHandler(const uint8_t* buf, size_t len);
  void GetDateMessageHandler(const uint8_t* buf, size_t len);
  void DestLookupMessageHandler(const uint8_t* buf, size_t len);
  void SendMessageExpiresMessageHandler(const uint8_t* buf, size_t len);
  void HostLookupMessageHandler(const uint8_t* buf, size_t len);

 protected:
  // Starts writing len bytes of the send buffer; false without a socket. The completion calls
  // HandleWriteComplete. Tests replace it to see the bytes and complete the writes themselves.
  virtual bool StartWrite(const uint8_t* buf, size_t len);
  void HandleWriteComplete(const boost::system::error_code& ecode);
  // Owner's loop: the frame goes out now or waits in the queue.
  void EnqueueFrame(std::shared_ptr<std::vector<uint8_t>> frame);

 private:
  void Receive();
  void SendSessionStatus(uint8_t status);
  void SendHostReply(uint32_t requestID, uint16_t sessionID, std::shared_ptr<const i2p::data::IdentityEx> identity);
  void SendDestReply(std::shared_ptr<const i2p::data::IdentityEx> identity, const uint8_t* hash);
  void Lookup(std::shared_ptr<LeaseSetDestination> dest, const i2p::data::IdentHash& ident,
              std::function<void(std::shared_ptr<const i2p::data::IdentityEx>)> reply);

  // A plain reference, so the server must outlive its sessions.
  I2CPServer& m_Owner;
  std::shared_ptr<boost::asio::ip::tcp::socket> m_Socket;
  std::array<uint8_t, 16384> m_ReadBuffer;
  I2CPFrameReader m_Reader;
  std::shared_ptr<I2CPDestination> m_Destination;
  // The destination adds and cleans up routing sessions from its own code, which may run on a
  // thread other than the server's.
  std::mutex m_RoutingSessionsMutex;
  std::unordered_map<i2p::data::Tag<32>, std::shared_ptr<i2p::garlic::GarlicRoutingSession>, IdentHashHash>
      m_RoutingSessions;
  // Until a real ID is set here, the destination sends the client no lease set request.
  uint16_t m_SessionID = I2CP_NO_SESSION_ID;
  std::atomic<uint32_t> m_MessageID{0};
  bool m_IsSendAccepted = true;
  // True while a write is under way. The send buffer must not change until HandleWriteComplete, so
  // new frames wait in m_SendQueue.
  bool m_IsSending = false;
  bool m_IsTerminated = false;
  bool m_IsDestroyed = false;           // DestroySession: no more frames are read
  bool m_IsTerminateAfterSend = false;  // DestroySession: end once the queue is written
  std::array<uint8_t, I2CP_MAX_MESSAGE_LENGTH> m_SendBuffer;
  i2p::stream::SendBufferQueue m_SendQueue;
};

class I2CPServer : private i2p::util::RunnableService {
 public:
  using Handler = void (I2CPSession::*)(const uint8_t* buf, size_t len);

  I2CPServer(const std::string& interface, uint16_t port, bool isSingleThread);
  ~I2CPServer() override;

  void Start();
  void Stop();
  boost::asio::io_context& GetService() { return GetIOService(); }
  bool IsSingleThread() const { return m_IsSingleThread; }
  // With port 0 configured, this gives the port the system chose. It throws when the acceptor is
  // not open.
  uint16_t GetPort() const { return m_Acceptor.local_endpoint().port(); }

  bool InsertSession(std::shared_ptr<I2CPSession> session);
  // Draws random ids until one is free and registers the session under it (sessions mutex).
  uint16_t InsertSessionWithNewID(std::shared_ptr<I2CPSession> session);
  void RemoveSession(uint16_t sessionID);
  std::shared_ptr<I2CPSession> FindSessionByIdentHash(const i2p::data::IdentHash& ident) const;
  std::shared_ptr<I2CPSession> FindSession(uint16_t sessionID) const;
  std::map<uint16_t, std::shared_ptr<I2CPSession>> GetSessions() const;
  // (session ID, session) pairs in ascending ID, copied under the sessions mutex.
  std::vector<std::pair<uint16_t, std::shared_ptr<I2CPSession>>> CopySessions() const {
    // The copied shared pointers let the caller work on the sessions after the mutex is released,
    // even if one is removed meanwhile.
    std::lock_guard<std::mutex> l(m_SessionsMutex);
    return {m_Sessions.begin(), m_Sessions.end()};
  }
  const Handler* GetHandlers() const { return m_Handlers.data(); }

  // Tests: the next ids the generator yields instead of random ones.
  void SetNextSessionIDs(std::vector<uint16_t> ids) { m_NextIDs = std::move(ids); }

 private:
  void Accept();
  void HandleAccept(const boost::system::error_code& ecode, std::shared_ptr<boost::asio::ip::tcp::socket> socket);
  uint16_t DrawSessionID();

  bool m_IsSingleThread;
  // One slot for each value of the type byte, so any received type is a valid index. Slots start
  // as null, which marks a type without a handler.
  std::array<Handler, 256> m_Handlers{};
  mutable std::mutex m_SessionsMutex;
  std::map<uint16_t, std::shared_ptr<I2CPSession>> m_Sessions;
  std::vector<uint16_t> m_NextIDs;
  boost::asio::ip::tcp::acceptor m_Acceptor;
  friend class I2CPSession;
};

}  // namespace client
}  // namespace i2p

#endif
