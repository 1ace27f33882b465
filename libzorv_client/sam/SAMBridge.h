#ifndef ZORV_CLIENT_SAM_SAM_BRIDGE_H
#define ZORV_CLIENT_SAM_SAM_BRIDGE_H

// The SAM bridge: a TCP listener for the line protocol of outside applications and a UDP
// port for their datagrams. Each accepted connection is a SAMSocket that negotiates a version
// and then runs commands: sessions (local destinations the router runs for the application,
// by an ID the application chooses), streams through them, datagrams, key generation and
// name lookups.
//
// Threads: the bridge's loop ("SAM", or the loop it was given) runs accepts, commands, replies,
// the UDP intake and the application side of streams. Sessions' destinations run on that loop
// too in single-thread mode; otherwise on their own threads, and every completion that comes
// from a destination (lease sets, incoming streams, stream data, datagrams) is posted to the
// bridge's loop before it touches a connection. The session map and the socket list have a
// mutex each, never held while calling out.

#include <boost/asio.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "destination/Destination.h"
#include "sam/SAMProtocol.h"
#include "streaming/Streaming.h"
#include "util/util.h"

namespace i2p {
namespace client {

enum SAMSocketType { SocketNone, SocketSession, SocketStream, SocketAcceptor, SocketForward, SocketTerminated };
enum SAMSessionType { StyleNone, StyleStream, StyleDatagram, StyleRaw, StyleMaster };

class SAMBridge;
struct SAMMasterSession;

// A failed read, write, accept or receive in the log. A cancelled operation is how a close
// of the connection or the bridge's stop ends what was in flight: debug level only.
void LogSAMIOError(const char* what, const boost::system::error_code& ec);
struct SAMSession;

class SAMSocket : public std::enable_shared_from_this<SAMSocket> {
 public:
  explicit SAMSocket(SAMBridge& owner);
  ~SAMSocket();
  SAMSocket(const SAMSocket&) = delete;
  SAMSocket& operator=(const SAMSocket&) = delete;

  boost::asio::ip::tcp::socket& GetSocket() { return m_Socket; }
  SAMSocketType GetSocketType() const { return m_SocketType; }
  const std::string& GetID() const { return m_ID; }
  int GetVersion() const { return m_Version; }
  bool IsSilent() const { return m_IsSilent; }

  void ReadHandshake();
  // Closes the connection and releases its stream, acceptor or session; no reply.
  void Terminate();
  // The same, posted to the bridge's loop.
  void TerminateClose();

  // Used by forwarding: a new connection towards the target gets the stream.
  void StartForwardedStream(std::shared_ptr<i2p::stream::Stream> stream, const std::string& id, bool silent);
  // The receivers the session commands register, bound to a session ID.
  void OnDatagramReceived(const std::string& sessionID, const i2p::data::IdentityEx& from, uint16_t fromPort,
                          uint16_t toPort, const uint8_t* buf, size_t len);
  void OnRawDatagramReceived(const std::string& sessionID, uint16_t fromPort, uint16_t toPort, const uint8_t* buf,
                             size_t len);

 private:
  void HandleHandshake(const boost::system::error_code& ecode, size_t bytes);
  void ReadCommand();
  void HandleCommand(const boost::system::error_code& ecode, size_t bytes);
  void Dispatch(const SAMCommandLine& line, size_t lineStart, size_t lineEnd, size_t next, size_t total);

  // Replies.
  void SendMessageReply(const std::string& text, bool close);
  void SendFormattedReply(const char* format, const std::string& text, bool close);
  void SendSessionError(const std::string& message);
  void SendStreamError(const std::string& message);
  // Writes, one at a time, in order; data without an owner must stay valid until done.
  using WriteDone = std::function<void(const boost::system::error_code&)>;
  void QueueWrite(std::shared_ptr<std::vector<uint8_t>> owned, const uint8_t* data, size_t len, WriteDone done);
  void WriteNext();

  // Commands.
  void OnPing(std::string_view text);
  void OnDestGenerate(std::string_view params);
  void OnNamingLookup(std::string_view params);
  void OnNamingLeaseSet(std::shared_ptr<i2p::data::LeaseSet> ls, const std::string& name);
  void OnSessionCreate(std::string_view params);
  void OnSessionAdd(std::string_view params);
  void OnSessionRemove(std::string_view params);
  std::shared_ptr<SAMMasterSession> MasterForSubsessions(const char* unsupported);
  void SendSessionStatusOk();
  void CheckSessionReady(const boost::system::error_code& ecode);
  void OnStreamConnect(std::string_view params, size_t restOffset, size_t restLength);
  void OnConnectLeaseSet(std::shared_ptr<i2p::data::LeaseSet> ls);
  void ConnectStream(std::shared_ptr<const i2p::data::LeaseSet> remote, std::shared_ptr<SAMSession> session);
  void OnStreamAccept(std::string_view params);
  void OnIncomingStream(std::shared_ptr<i2p::stream::Stream> stream);
  void OnStreamForward(std::string_view params);
  void OnForwardedStream(std::shared_ptr<i2p::stream::Stream> stream, const boost::asio::ip::tcp::endpoint& target);
  // The bytes consumed from the parameter start, 0 when the datagram is not complete yet.
  size_t OnDatagramSend(std::string_view params, size_t paramsOffset, size_t held);
  void DeliverDatagram(std::shared_ptr<std::vector<uint8_t>> message);
  // The connection a datagram delivery over TCP goes to.

  // Data mode.
  void ReadFromApplication();
  void OnClientData(const boost::system::error_code& ecode, size_t bytes);
  void OnStreamSent(const boost::system::error_code& ecode, size_t bytes);
  void ReadFromStream();
  void OnStreamData(const boost::system::error_code& ecode, size_t bytes);
  void EndOfStream();

  std::shared_ptr<SAMSession> FindOwnSession() const;
  bool IsWaitingAcceptor() const { return m_SocketType == SocketAcceptor && m_IsAccepting; }

  SAMBridge& m_Owner;
  boost::asio::ip::tcp::socket m_Socket;
  boost::asio::steady_timer m_Timer;
  char m_Buffer[SAM_SOCKET_BUFFER_SIZE + 1];
  size_t m_BufferOffset = 0;
  uint8_t m_StreamBuffer[SAM_STREAM_BUFFER_SIZE];
  SAMSocketType m_SocketType = SocketNone;
  std::string m_ID;
  bool m_IsSilent = false;
  bool m_IsAccepting = false;
  bool m_IsReading = false;
  size_t m_Unsent = 0;  // bytes handed to the stream whose send has not completed
  std::shared_ptr<i2p::stream::Stream> m_Stream;
  int m_Version = SAM_VERSION_MIN;
  struct PendingWrite {
    std::shared_ptr<std::vector<uint8_t>> owned;
    const uint8_t* data;
    size_t len;
    WriteDone done;
  };
  std::deque<PendingWrite> m_Writes;
  bool m_IsWriting = false;
  size_t m_QueuedDatagrams = 0;
};

struct SAMSession : public std::enable_shared_from_this<SAMSession> {
  SAMSession(SAMBridge& owner, const std::string& id, SAMSessionType type);
  virtual ~SAMSession() = default;
  SAMSession(const SAMSession&) = delete;
  SAMSession& operator=(const SAMSession&) = delete;

  virtual std::shared_ptr<ClientDestination> GetLocalDestination() = 0;
  virtual void StopLocalDestination() = 0;
  virtual void Close() { CloseStreams(); }
  void CloseStreams();
  void SendDatagram(const std::string& destination, const uint8_t* payload, size_t len, uint16_t fromPort,
                    uint16_t toPort);
  SAMSessionType GetType() const { return type; }
  const std::string& GetID() const { return id; }

  SAMBridge& bridge;
  std::string id;
  SAMSessionType type;
  int datagramVersion = 1;
  std::shared_ptr<boost::asio::ip::udp::endpoint> udpForward;
  std::list<std::pair<std::shared_ptr<SAMSocket>, uint64_t>> acceptQueue;  // connection, second queued
  // The connection whose one-shot acceptor was handed to the destination last: the destination
  // installs it on its own loop, so a STREAM ACCEPT right behind it may not see it there yet.
  std::weak_ptr<SAMSocket> installedAcceptor;
};

struct SAMSingleSession : public SAMSession {
  SAMSingleSession(SAMBridge& owner, const std::string& id, SAMSessionType type,
                   std::shared_ptr<ClientDestination> dest);
  // The destination goes from the registry only when no other session uses it.
  ~SAMSingleSession() override;
  std::shared_ptr<ClientDestination> GetLocalDestination() override { return localDestination; }
  void StopLocalDestination() override;

  std::shared_ptr<ClientDestination> localDestination;
  bool released = false;  // the use count was given back
};

struct SAMMasterSession : public SAMSingleSession {
  SAMMasterSession(SAMBridge& owner, const std::string& id, std::shared_ptr<ClientDestination> dest);
  void Close() override;
  std::set<std::string> subsessions;
};

struct SAMSubSession : public SAMSession {
  SAMSubSession(std::shared_ptr<SAMMasterSession> master, const std::string& id, SAMSessionType type, uint16_t port);
  std::shared_ptr<ClientDestination> GetLocalDestination() override;
  void StopLocalDestination() override;

  std::shared_ptr<SAMMasterSession> masterSession;
  uint16_t port;
  std::shared_ptr<i2p::stream::StreamingDestination> streaming;  // the one the constructor opened
};

class SAMBridge : private i2p::util::RunnableService {
 public:
  // Listens on (address, port) and receives datagrams on portUDP (0: the TCP port minus 1,
  // or any free port when the TCP port is 0); throws when the address is no IP literal or a
  // port cannot be bound.
  SAMBridge(const std::string& address, uint16_t port, uint16_t portUDP, bool singleThread);
  // The same on a loop that the caller runs: no thread of its own.
  SAMBridge(boost::asio::io_context& loop, const std::string& address, uint16_t port, uint16_t portUDP,
            bool singleThread);
  ~SAMBridge() override;
  SAMBridge(const SAMBridge&) = delete;
  SAMBridge& operator=(const SAMBridge&) = delete;

  void Start();
  void Stop();

  boost::asio::io_context& GetService() { return m_Loop; }
  bool IsSingleThread() const { return m_IsSingleThread; }
  boost::asio::ip::tcp::endpoint GetTCPEndpoint() const;
  boost::asio::ip::udp::endpoint GetUDPEndpoint() const;

  // Sockets.
  void AddSocket(std::shared_ptr<SAMSocket> socket);
  void RemoveSocket(const std::shared_ptr<SAMSocket>& socket);
  std::list<std::shared_ptr<SAMSocket>> ListSockets(const std::string& id) const;
  size_t GetNumSockets() const;

  // Sessions.
  std::shared_ptr<SAMSession> CreateSession(const std::string& id, SAMSessionType type, const std::string& keys,
                                            const i2p::util::Mapping& params);
  bool AddSession(std::shared_ptr<SAMSession> session);
  void CloseSession(const std::string& id);
  std::shared_ptr<SAMSession> FindSession(const std::string& id) const;
  std::vector<std::shared_ptr<SAMSession>> GetSessions() const;
  // (session ID, session) pairs in ascending ID, copied under the sessions mutex.
  std::vector<std::pair<std::string, std::shared_ptr<SAMSession>>> ListSessions() const;

  bool ParseSignatureType(const std::string& name, i2p::data::SigningKeyType& type) const;

  // Runs f where the destination's own work runs: here in single-thread mode, otherwise on
  // the destination's loop, waited for.
  void RunOnDestination(const std::shared_ptr<ClientDestination>& dest, const std::function<void()>& f);
  // A received datagram sent to the application's forward endpoint; a failure is logged.
  void SendToForward(const boost::asio::ip::udp::endpoint& to, const std::vector<boost::asio::const_buffer>& parts);

 private:
  void Init(const std::string& address, uint16_t port, uint16_t portUDP);
  void Accept();
  void HandleAccept(const boost::system::error_code& ecode, std::shared_ptr<SAMSocket> socket);
  void ReceiveDatagram();
  void HandleDatagram(const boost::system::error_code& ecode, size_t bytes);
  // A closed session is kept while its destination still carries streams (single thread).
  struct ClosedSession {
    std::shared_ptr<SAMSession> session;
    boost::asio::steady_timer timer;
  };
  void KeepClosedSession(std::shared_ptr<SAMSession> session);
  void WaitForClosedSession(std::shared_ptr<ClosedSession> entry);

  boost::asio::io_context& m_Loop;
  bool m_OwnThread;
  bool m_IsSingleThread;
  bool m_IsStarted = false;
  boost::asio::ip::tcp::acceptor m_Acceptor;
  boost::asio::ip::udp::endpoint m_DatagramEndpoint, m_SenderEndpoint;
  boost::asio::ip::udp::socket m_DatagramSocket;
  uint8_t m_DatagramReceiveBuffer[SAM_DATAGRAM_RECEIVE_BUFFER_SIZE + 1];
  mutable std::mutex m_SessionsMutex;
  std::map<std::string, std::shared_ptr<SAMSession>> m_Sessions;
  mutable std::mutex m_OpenSocketsMutex;
  std::list<std::shared_ptr<SAMSocket>> m_OpenSockets;
  std::list<std::shared_ptr<ClosedSession>> m_ClosedSessions;  // the loop's
};

}  // namespace client
}  // namespace i2p

#endif
