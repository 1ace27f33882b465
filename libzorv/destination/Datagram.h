#ifndef ZORV_DATAGRAM_H
#define ZORV_DATAGRAM_H

// Datagrams of a client destination: repliable (signed, with the sender's identity), raw,
// datagram2 (signed over the recipient's hash too) and datagram3 (the sender's hash only,
// accepted over a matching ratchet session). Each travels as the gzip member of one I2NP Data
// message whose header carries the two ports and the protocol. A session per remote
// destination keeps its lease set, garlic routing session and path and batches what it sends;
// received datagrams go to the receiver registered for their destination port.
//
// Threads: everything runs on the owning destination's loop; the session table and the two
// receiver tables have a mutex each, and a receiver is called outside its lock.

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "data/Identity.h"
#include "data/LeaseSet.h"
#include "destination/Destination.h"
#include "garlic/Garlic.h"
#include "i2np/I2NPProtocol.h"
#include "util/Gzip.h"
#include "util/Mapping.h"
#include "util/util.h"

namespace i2p {
namespace garlic {
class ECIESX25519AEADRatchetSession;
}
namespace datagram {

constexpr uint8_t PROTOCOL_TYPE_DATAGRAM = 17;
constexpr uint8_t PROTOCOL_TYPE_RAW = 18;
constexpr uint8_t PROTOCOL_TYPE_DATAGRAM2 = 19;
constexpr uint8_t PROTOCOL_TYPE_DATAGRAM3 = 20;

constexpr uint64_t DATAGRAM_SESSION_MAX_IDLE_TIME = 600000;      // ms unused before a session goes
constexpr uint64_t DATAGRAM_SESSION_LEASE_HANDOVER_WINDOW = 30000;  // ms before a lease ends
constexpr uint64_t DATAGRAM_SESSION_LEASE_HANDOVER_FUDGE = 1000;    // ms of random spread
constexpr size_t DATAGRAM_SEND_QUEUE_MAX_SIZE = 64;              // queued messages that force a flush
constexpr uint64_t DATAGRAM_MAX_FLUSH_INTERVAL = 5;              // ms between flushes
constexpr int DATAGRAM_SESSION_ACK_REQUEST_INTERVAL = 5500;      // ms
constexpr size_t MAX_DATAGRAM_SIZE = 32768;                      // inflated payload
constexpr size_t DATAGRAM_MESSAGE_BUFFER_SIZE = 62708;
constexpr size_t DATAGRAM3_OPTIONS_MAX_SIZE = 256;               // options of a datagram3 we send
constexpr uint16_t DATAGRAM2_FLAG_VERSION = 0x0002;
constexpr uint16_t DATAGRAM3_FLAG_VERSION = 0x0003;
constexpr uint8_t DATAGRAM_FLAG_OPTIONS = 0x10;
constexpr uint8_t DATAGRAM_FLAG_OFFLINE_SIGNATURE = 0x20;
constexpr size_t DATAGRAM2_MIN_SIZE = 433;  // identity, flags and a signature at least
constexpr size_t DATAGRAM3_MIN_SIZE = 34;   // hash and flags

using DatagramReceiver = std::function<void(const i2p::data::IdentityEx& from, uint16_t fromPort, uint16_t toPort,
                                            const uint8_t* buf, size_t len, const i2p::util::Mapping* options)>;
using RawDatagramReceiver = std::function<void(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len)>;
// A raw receiver that also hears the ratchet session the datagram came through (null when it
// came otherwise), so that it can tell which peer sent it (IsRawFromRemote).
using RawSessionDatagramReceiver =
    std::function<void(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                       const i2p::garlic::ECIESX25519AEADRatchetSession* from)>;

// The largest payload of one datagram of a form (1 to 3; 0 for raw) that a receiver can
// inflate, for a sender of that identity and signature length.
size_t MaxDatagramPayload(int form, size_t identityLen, size_t signatureLen);

class DatagramSession : public std::enable_shared_from_this<DatagramSession> {
 public:
  struct Info {
    std::shared_ptr<const i2p::data::IdentHash> RemoteGateway;
    std::shared_ptr<const i2p::data::IdentHash> OutboundEndpoint;
    uint64_t LastActivity = 0;
  };

  DatagramSession(std::shared_ptr<i2p::client::ClientDestination> localDestination,
                  const i2p::data::IdentHash& remoteIdent);

  void SendMsg(std::shared_ptr<I2NPMessage> msg);
  void FlushSendQueue(bool keepWhileRequesting);
  std::shared_ptr<i2p::garlic::GarlicRoutingPath> GetSharedRoutingPath();
  void RequestLeaseSet();
  void HandleLeaseSetUpdated(std::shared_ptr<i2p::data::LeaseSet> ls);
  void NoteIncoming();
  void ResetRoutingPath();
  Info GetInfo() const;

  uint64_t GetLastActivityTimestamp() const { return m_LastUse; }
  void SetLastActivityTimestamp(uint64_t ts) { m_LastUse = ts; }
  int GetVersion() const { return m_Version; }
  void SetVersion(int version) { m_Version = version; }
  void SetRemoteLeaseSet(std::shared_ptr<i2p::data::LeaseSet> ls) { m_RemoteLeaseSet = std::move(ls); }
  std::shared_ptr<i2p::data::LeaseSet> GetRemoteLeaseSet() const { return m_RemoteLeaseSet; }
  std::shared_ptr<i2p::garlic::GarlicRoutingSession> GetRoutingSession() const { return m_RoutingSession; }
  bool IsRatchets() const { return m_RoutingSession && m_RoutingSession->IsRatchets(); }
  const i2p::data::IdentHash& GetRemoteIdent() const { return m_RemoteIdent; }
  int GetNumNoPathDrops() const { return m_NumNoPathDrops; }
  int GetNumPathResets() const { return m_NumPathResets; }
  size_t GetSendQueueSize() const { return m_SendQueue.size(); }
  bool IsLeaseSetRequestPending() const { return m_RequestingLS; }

 private:
  std::shared_ptr<i2p::garlic::GarlicRoutingPath> GetSharedRoutingPathOnce(int depth);

  std::shared_ptr<i2p::client::ClientDestination> m_LocalDestination;
  i2p::data::IdentHash m_RemoteIdent;
  std::shared_ptr<i2p::data::LeaseSet> m_RemoteLeaseSet;
  std::shared_ptr<i2p::garlic::GarlicRoutingSession> m_RoutingSession;
  std::list<std::weak_ptr<i2p::garlic::GarlicRoutingSession>> m_PendingRoutingSessions;
  std::list<std::shared_ptr<I2NPMessage>> m_SendQueue;
  uint64_t m_LastUse;
  uint64_t m_LastFlush = 0;
  bool m_RequestingLS = false;
  int m_Version = 1;
  int m_NumNoPathDrops = 0;
  int m_NumPathResets = 0;
};

class DatagramDestination {
 public:
  DatagramDestination(std::shared_ptr<i2p::client::ClientDestination> owner, bool gzip, int version);
  ~DatagramDestination();
  DatagramDestination(const DatagramDestination&) = delete;
  DatagramDestination& operator=(const DatagramDestination&) = delete;

  void SendDatagramTo(const uint8_t* payload, size_t len, const i2p::data::IdentHash& ident, uint16_t fromPort = 0,
                      uint16_t toPort = 0);
  void SendRawDatagramTo(const uint8_t* payload, size_t len, const i2p::data::IdentHash& ident, uint16_t fromPort = 0,
                         uint16_t toPort = 0);
  std::shared_ptr<DatagramSession> GetSession(const i2p::data::IdentHash& ident) { return ObtainSession(ident); }
  void SendDatagram(std::shared_ptr<DatagramSession> session, const uint8_t* payload, size_t len, uint16_t fromPort,
                    uint16_t toPort, const i2p::util::Mapping* options = nullptr);
  void SendRawDatagram(std::shared_ptr<DatagramSession> session, const uint8_t* payload, size_t len,
                       uint16_t fromPort, uint16_t toPort);
  void FlushSendQueue(std::shared_ptr<DatagramSession> session);

  void HandleDataMessagePayload(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len, uint8_t protocol,
                                i2p::garlic::ECIESX25519AEADRatchetSession* from);

  // Each returns whether the receiver became the default one (the first set).
  bool SetReceiver(const DatagramReceiver& receiver, uint16_t port);
  void ResetReceiver(uint16_t port);
  bool SetRawReceiver(const RawDatagramReceiver& receiver, uint16_t port);
  bool SetRawSessionReceiver(const RawSessionDatagramReceiver& receiver, uint16_t port);
  void ResetRawReceiver(uint16_t port);

  // Whether a raw datagram that came through the ratchet session `from` (null: no ratchet
  // session) was sent by `remote`: the session's static key must be the one of the remote's
  // known lease set. Without a ratchet session only a version-1 session with a peer that has
  // no ratchet key (ElGamal) qualifies.
  bool IsRawFromRemote(const i2p::data::IdentHash& remote,
                       const i2p::garlic::ECIESX25519AEADRatchetSession* from);
  // The largest payload of a datagram of the form (1 to 3; 0 for raw) that we send.
  size_t GetMaxPayloadSize(int form) const { return MaxDatagramPayload(form, m_From.size(), m_Signature.size()); }

  std::shared_ptr<DatagramSession::Info> GetInfoForRemote(const i2p::data::IdentHash& remote);
  std::shared_ptr<DatagramSession> FindSession(const i2p::data::IdentHash& ident);
  size_t GetNumSessions() const;
  void CleanUp();
  int GetVersion() const { return m_Version; }
  bool IsGzip() const { return m_Gzip; }

  // One Data message of the pieces; null when they do not fit the message buffer.
  std::shared_ptr<I2NPMessage> CreateDataMessage(const i2p::util::GzipBufferList& payloads, uint16_t fromPort,
                                                 uint16_t toPort, uint8_t protocol, bool checksum = true);

 private:
  std::shared_ptr<DatagramSession> ObtainSession(const i2p::data::IdentHash& ident);
  DatagramReceiver FindReceiver(uint16_t port);
  RawSessionDatagramReceiver FindRawReceiver(uint16_t port);
  void HandleDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                      i2p::garlic::ECIESX25519AEADRatchetSession* from);
  void HandleRawDatagram(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                         const i2p::garlic::ECIESX25519AEADRatchetSession* from);
  void HandleDatagram2(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                       i2p::garlic::ECIESX25519AEADRatchetSession* from);
  void HandleDatagram3(uint16_t fromPort, uint16_t toPort, const uint8_t* buf, size_t len,
                       i2p::garlic::ECIESX25519AEADRatchetSession* from);
  // Reads the options at pos into the received options; the bytes taken, 0 when the mapping
  // does not fit in what is left.
  size_t ReadOptions(const uint8_t* buf, size_t len, size_t pos);
  std::shared_ptr<i2p::crypto::Verifier> ReadOfflineSignature(const uint8_t* buf, size_t len, size_t& pos,
                                                              const i2p::data::IdentityEx& identity) const;
  bool VerifyDatagram(const i2p::data::IdentityEx& identity, const uint8_t* payload, size_t len,
                      const uint8_t* signature) const;
  void SignDatagram(const uint8_t* payload, size_t len);

  using MessagePool = i2p::util::MemoryPoolMt<I2NPMessageBuffer<DATAGRAM_MESSAGE_BUFFER_SIZE>>;

  std::shared_ptr<i2p::client::ClientDestination> m_Owner;
  mutable std::mutex m_SessionsMutex;
  std::unordered_map<i2p::data::IdentHash, std::shared_ptr<DatagramSession>, i2p::client::IdentHashHash> m_Sessions;
  // Receivers by port, and a default one: the first set, kept until its own port is reset.
  template <typename Receiver>
  class ReceiverRegistry {
   public:
    bool Set(const Receiver& receiver, uint16_t port) {
      std::lock_guard<std::mutex> l(m_Mutex);
      if (port) m_ByPorts[port] = receiver;
      if (m_Default) return false;
      m_Default = receiver;
      m_DefaultPort = port;
      return true;
    }
    void Reset(uint16_t port) {
      std::lock_guard<std::mutex> l(m_Mutex);
      if (port) {
        m_ByPorts.erase(port);
        if (port != m_DefaultPort) return;
      }
      m_Default = nullptr;
      m_DefaultPort = 0;
    }
    Receiver Find(uint16_t port) {
      std::lock_guard<std::mutex> l(m_Mutex);
      auto it = m_ByPorts.find(port);
      return it != m_ByPorts.end() ? it->second : m_Default;
    }

   private:
    std::mutex m_Mutex;
    Receiver m_Default;
    uint16_t m_DefaultPort = 0;
    std::unordered_map<uint16_t, Receiver> m_ByPorts;
  };
  ReceiverRegistry<DatagramReceiver> m_Receivers;
  ReceiverRegistry<RawSessionDatagramReceiver> m_RawReceivers;
  bool m_Gzip;
  int m_Version;
  i2p::util::GzipInflater m_Inflator;
  std::unique_ptr<i2p::util::GzipDeflater> m_Deflator;
  i2p::util::Mapping m_Options;
  std::vector<uint8_t> m_From;
  std::vector<uint8_t> m_Signature;
  std::vector<uint8_t> m_InflateBuffer;
  std::shared_ptr<MessagePool> m_I2NPMsgsPool;
};

}  // namespace datagram
}  // namespace i2p

#endif
