#ifndef ZORV_NTCP2_SESSION_H
#define ZORV_NTCP2_SESSION_H

// One NTCP2 connection with another router on a TCP socket: the handshake of either role
// (the socket-free establisher driven over the socket, its cryptography on the server's
// "NTCP2e" thread), the checks of the peer's record after SessionConfirmed, and the data
// phase: length-masked ChaCha20-Poly1305 frames of I2NP messages with padding, the periodic
// resend of our own RouterInfo and Termination frames.
//
// Threads: everything runs on the server's "NTCP2" thread except the establisher steps
// (on "NTCP2e", handed over by posting; a step starts the handshake's next read or write
// itself, so only completed reads come back over) and the entries SendI2NPMessages,
// SendLocalRouterInfo and Done, which any thread may call. A handshake read or write
// started on "NTCP2e" and the closing of the socket take the socket mutex, so they never
// race.

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "data/RouterInfo.h"
#include "i2np/I2NPDispatch.h"
#include "transport/NTCP2DataPhase.h"
#include "transport/NTCP2Handshake.h"
#include "transport/TransportSession.h"

namespace i2p {
namespace transport {

class NTCP2Server;

// Termination time-outs (s): a session in its handshake, an outgoing connect, an established
// session (plus a random part), and the floor of a halved one.
constexpr int NTCP2_ESTABLISH_TIMEOUT = 10;
constexpr int NTCP2_CONNECT_TERMINATION_TIMEOUT = 50;
constexpr int NTCP2_TERMINATION_TIMEOUT = 115, NTCP2_TERMINATION_TIMEOUT_VARIANCE = 10;
constexpr int NTCP2_MIN_TERMINATION_TIMEOUT = 10;
// Our own RouterInfo is sent again every 25 to 50 minutes (s).
constexpr uint64_t NTCP2_ROUTERINFO_RESEND_INTERVAL = 1500, NTCP2_ROUTERINFO_RESEND_INTERVAL_VARIANCE = 1500;
// A peer's RouterInfo may be this old, or this far ahead, in SessionConfirmed (ms).
constexpr uint64_t NTCP2_ROUTERINFO_MAX_AGE = 5400000;
constexpr uint64_t NTCP2_ROUTERINFO_MAX_FUTURE = 120000;
// Routers of this version code or older need a high-bandwidth class.
constexpr int NTCP2_MIN_VERSION_WITHOUT_HIGH_BANDWIDTH = 957;
// Send queue: above the first, new messages with a drop callback are dropped; above the
// second, a session that cannot send is ended.
constexpr size_t NTCP2_MAX_OUTGOING_QUEUE_SIZE = 250;
constexpr size_t NTCP2_MAX_OUTGOING_QUEUE_SIZE_WHILE_NOT_SENDING = 500;
// Messages are packed into one frame until it holds this many bytes of blocks.
constexpr size_t NTCP2_SEND_AFTER_FRAME_SIZE = 16386;
// The receive buffer of a session quiet for more than this is freed (s).
constexpr uint64_t NTCP2_RECEIVE_BUFFER_DELETION_TIMEOUT = 3;
// One read takes up to this many bytes, parsed for as many frames as they hold; room for a
// largest frame and what follows it.
constexpr size_t NTCP2_RECEIVE_BUFFER_SIZE = 131072;
// Frames sealed while a write is in flight are gathered for the next write up to this many
// bytes; the messages beyond wait in the send queue.
constexpr size_t NTCP2_SEND_BATCH_SIZE = 65536;
// The room of the padding block of a message frame without room in its last message.
constexpr size_t NTCP2_MESSAGE_FRAME_PADDING_ROOM = 271;
// A message payload of at least this many bytes is not copied into its frame: the frame's
// encryption reads it from the message.
constexpr size_t NTCP2_SEAL_FROM_MESSAGE_MIN_PAYLOAD = 4096;

class NTCP2Session : public TransportSession,
                     public std::enable_shared_from_this<NTCP2Session>,
                     private NTCP2BlockHandler {
 public:
  using Endpoint = boost::asio::ip::tcp::endpoint;

  // Outgoing: the peer's record and its NTCP2 address; incoming: neither.
  explicit NTCP2Session(NTCP2Server& server, std::shared_ptr<const i2p::data::RouterInfo> router = nullptr,
                        std::shared_ptr<const i2p::data::RouterInfo::Address> address = nullptr);
  ~NTCP2Session() override;

  // TransportSession
  void Done() override;
  void SendLocalRouterInfo(bool update = false) override;
  void SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage>>& msgs) override;
  bool IsEstablished() const override { return m_IsEstablished; }
  i2p::data::RouterInfo::SupportedTransports GetTransportType() const override;
  boost::asio::ip::address GetRemoteEndpoint() const override { return m_RemoteEndpoint.address(); }

  boost::asio::ip::tcp::socket& GetSocket() { return m_Socket; }
  const Endpoint& GetRemoteTCPEndpoint() const { return m_RemoteEndpoint; }
  void SetRemoteEndpoint(const Endpoint& ep) { m_RemoteEndpoint = ep; }
  bool IsTerminated() const { return m_IsTerminated; }
  // The handshake, before Start*: tests fix its inputs (ephemeral keys, padding) here.
  NTCP2HandshakeState* GetHandshakeState();
  uint16_t GetCryptoType() const { return m_CryptoType; }

  void StartInitiator();
  void StartResponder(int version);
  void Terminate();
  void SendTerminationAndTerminate(uint8_t reason);
  void Close();

  // Server's termination check and session replacement, on "NTCP2".
  void ReleaseIdleReceiveBuffer(uint64_t now);
  void MoveSendQueue(std::shared_ptr<NTCP2Session> other);
  bool HasReceiveBuffer() const { return m_ReceiveBuffer.capacity != 0; }

  // Responder, on "NTCP2": checks the peer's record in the SessionConfirmed payload and
  // establishes the session.
  void EstablishSessionAfterSessionConfirmed(std::shared_ptr<std::vector<uint8_t>> payload, uint16_t size);

 private:
  using Status = NTCP2Establisher::Status;
  // Bytes the socket writes from or reads into, never zero-filled: only what is written is read.
  struct FrameBuffer {
    std::unique_ptr<uint8_t[]> data;
    size_t capacity = 0, size = 0;
  };

  // Handshake driver.
  void RunEstablisher(bool start, std::shared_ptr<std::vector<uint8_t>> input);
  void HandleEstablisherStep(Status status, std::vector<uint8_t> output);
  // onEstablisher: called on "NTCP2e", which hands over to "NTCP2" what it may not do.
  void ContinueHandshake(Status status, bool onEstablisher = false);
  void ReadHandshake(Status status);
  const char* HandshakeWriteError() const;
  const char* HandshakeReadError(size_t len) const;
  void DeriveDataPhaseKeys();
  void Established();
  void PostTerminate();

  // Data phase. Reading: a wait for the socket (or, with part of a frame held, a read into
  // the buffer), then reads of what the socket holds, each parsed for its whole frames.
  void ReceiveLength();
  void HandleReceived(const boost::system::error_code& ec, size_t bytes, size_t room);
  // False when the session ends or stops reading.
  bool ProcessReceivedFrames();
  bool HandleReceivedFrame(uint8_t* frame, size_t frameLength);
  void FlushIntermediateQueue();
  void SendQueue();
  bool PackMessagesFrame();
  void SendRouterInfo();
  void SendTermination(uint8_t reason);
  // Sending: frames are built and sealed one after the other into the filling buffer (2 bytes
  // of length, the payload, the tag); one write takes all of them while the next ones fill
  // the other buffer.
  uint8_t* ReserveFrame(size_t payloadRoom);
  // Encrypts the payload of the reserved frame in place, or, when m_SealParts names the
  // payload's first parts, those parts and then the rest of the payload in place.
  void SealFrame(size_t payloadLen);
  void FlushFrames();
  void HandleFrameSent(const boost::system::error_code& ec, size_t bytes);

  // NTCP2BlockHandler (IsEstablished answers for both bases)
  void HandleClockSkew() override;
  void HandleRouterInfo(const uint8_t* ri, size_t len) override;
  void HandleI2NPMessage(std::shared_ptr<I2NPMessage> msg) override;
  void HandleTermination(uint8_t reason) override;

  NTCP2Server& m_Server;
  std::mutex m_SocketMutex;  // a handshake step on "NTCP2e" starting an operation, and Terminate
  boost::asio::ip::tcp::socket m_Socket;
  Endpoint m_RemoteEndpoint;
  std::atomic<bool> m_IsEstablished{false}, m_IsTerminated{false};

  // Handshake: the establisher (used on "NTCP2e" between hand-overs), the buffers the socket
  // reads into and writes from, and what the driver counts.
  std::shared_ptr<const i2p::data::RouterInfo::Address> m_RemoteAddress;
  std::unique_ptr<NTCP2Establisher> m_Establisher;
  uint16_t m_CryptoType = NTCP2_CRYPTO_TYPE_X25519;
  std::vector<uint8_t> m_HandshakeOutput;
  std::shared_ptr<std::vector<uint8_t>> m_HandshakeInput;
  int m_NumHandshakeWrites = 0, m_NumHandshakeReads = 0;
  bool m_LastStepWrote = false;
  uint64_t m_HandshakeStart = 0;

  // Data phase.
  std::unique_ptr<NTCP2FrameCipher> m_SendCipher, m_ReceiveCipher;
  uint16_t m_ReceiveFrameLength = 0;  // of the frame in progress, its length bytes read; 0: none
  FrameBuffer m_ReceiveBuffer;  // its size is unused: m_ReceiveEnd counts what it holds
  size_t m_ReceiveEnd = 0;  // bytes held: the rest of the frame in progress (after its length)
  I2NPMessageCollector m_Handler;
  bool m_IsSending = false;
  std::list<std::shared_ptr<I2NPMessage>> m_SendQueue;
  FrameBuffer m_Writing, m_Filling;  // the frames of the write in flight; those sealed since
  std::vector<std::pair<const uint8_t*, size_t>> m_SealParts;  // of the frame being packed
  uint64_t m_NextRouterInfoResendTime = 0;  // s; 0: never
  std::mutex m_IntermediateQueueMutex;
  std::list<std::shared_ptr<I2NPMessage>> m_IntermediateQueue;
  NTCP2PaddingPool m_PaddingPool;
};

}  // namespace transport
}  // namespace i2p

#endif
