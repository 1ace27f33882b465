#ifndef ZORV_SSU2_SESSION_H
#define ZORV_SSU2_SESSION_H

// One SSU2 link with another router, in either direction: the states from the first packet
// to established or terminated, the MTU and protocol version, the connect timer, and the
// socket-free handshake (SSU2Handshake) driven with the datagrams the server hands it. Once
// established, the data phase (SSU2DataPhase) numbers, acknowledges, resends and fragments
// the I2NP messages; the session adds the packets' encryption, the path validation of a
// peer that moved and the closing.
//
// Threads: every operation runs on the server thread ("SSU2"). Other threads use Done,
// SendI2NPMessages, SendLocalRouterInfo (which posts), SetOnEstablished and the base's
// accessors.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "data/RouterInfo.h"
#include "i2np/I2NPDispatch.h"
#include "transport/SSU2DataPhase.h"
#include "transport/SSU2Handshake.h"
#include "transport/SSU2Packet.h"
#include "transport/TransportSession.h"

namespace i2p {
struct I2NPMessage;
namespace transport {

class SSU2Server;

constexpr int SSU2_CONNECT_TIMEOUT = 5;            // seconds for a handshake or an introduction
constexpr int SSU2_TERMINATION_TIMEOUT = 165;      // seconds of silence an established session survives
constexpr int SSU2_HANDSHAKE_TERMINATION_TIMEOUT = 5;
constexpr uint64_t SSU2_HANDSHAKE_RESEND_INTERVAL = 1000;  // ms between resends of a handshake message
constexpr int SSU2_MAX_HANDSHAKE_RESENDS = 3;
constexpr int SSU2_DEFAULT_MTU = 1500;
constexpr int SSU2_MIN_MTU = 1280;
constexpr int SSU2_MAX_MTU = 1500;
constexpr size_t SSU2_DATA_HEADER_LEN = 16;
constexpr uint64_t SSU2_OWN_RECORD_RESEND_INTERVAL = 1200000;  // ms, plus a random part below
constexpr uint64_t SSU2_OWN_RECORD_RESEND_VARIANCE = 1800000;
constexpr uint32_t SSU2_CLOCK_STAMP_INTERVAL = 256;  // packets between DateTime blocks of bare acks

class SSU2Session : public TransportSession, public std::enable_shared_from_this<SSU2Session> {
 public:
  // An outgoing session has the peer's record and SSU2 address; an incoming one has neither.
  SSU2Session(SSU2Server& server, std::shared_ptr<const i2p::data::RouterInfo> router = nullptr,
              std::shared_ptr<const i2p::data::RouterInfo::Address> address = nullptr);
  ~SSU2Session() override;

  // TransportSession
  void Done() override;
  uint32_t GetRelayTag() const override { return m_RelayTag; }
  void SendLocalRouterInfo(bool update = false) override;
  void SendI2NPMessages(std::list<std::shared_ptr<I2NPMessage>>& msgs) override;
  bool IsEstablished() const override { return GetState() == eSSU2SessionStateEstablished; }
  i2p::data::RouterInfo::SupportedTransports GetTransportType() const override;
  boost::asio::ip::address GetRemoteEndpoint() const override { return m_RemoteEndpoint.address(); }

  virtual void Connect();
  // The first packet of an incoming session; bytes 0..7 unmasked, connID is them.
  virtual bool ReceiveFirstPacket(uint64_t connID, uint8_t* buf, size_t len);
  // An out-of-session PeerTest message (peer-test sessions only) and a HolePunch for a
  // session waiting for its introduction; the sender is taken only once the message verified.
  virtual bool ReceiveOutOfSessionPeerTest(uint8_t* buf, size_t len, const boost::asio::ip::udp::endpoint& from);
  bool ReceiveHolePunch(uint8_t* buf, size_t len, const boost::asio::ip::udp::endpoint& from);

  void SetMTU(int mtu);
  // Waits in the Introduced state for a relay response and hole punch, under the connect timer.
  void AwaitIntroduction();
  // Introduced: registers as pending by endpoint and connects.
  void ConnectAfterIntroduction();
  // On the established session to Bob: asks him to introduce us to Charlie (its relay tag there).
  bool Introduce(std::shared_ptr<SSU2Session> charlie, uint32_t relayTag);
  // On the established session to Bob: peer test message 1.
  void SendPeerTest();
  // The PeerTest block of message 1 (data and Alice's signature); 0 without a local address.
  size_t WritePeerTestBlock(uint8_t* buf, size_t room, uint32_t nonce);
  // The version this session runs for the one asked for; true when they are equal.
  bool NegotiateVersion(int requested);
  void Terminate();
  void Established();
  // Closes the session with a Termination block of the reason when it is established.
  void RequestTermination(SSU2TerminationReason reason);
  // Established or closing: a Termination block and the closing state; otherwise Done.
  void BeginClose(SSU2TerminationReason reason);
  void SendCloseNotice();

  // Moves the messages still queued to the session that replaces this one.
  void HandOverQueue(SSU2Session& to);
  // After each batch of received datagrams: queued data, an owed ack, or due resends; the
  // tunnel messages collected in the batch go on to the tunnels layer.
  void AfterReceiveBatch();
  void SendBareAck();
  // A datagram whose header reads SessionConfirmed, packet 0, under its handshake key.
  bool IsRepeatedSessionConfirmed(const uint8_t* buf, size_t len) const;
  // The periodic clean-up of the receive state and of an unanswered path challenge (seconds).
  void Housekeep(uint64_t ts);
  uint64_t GetLastResendAt() const { return m_LastResendAt; }

  // Handshake steps the server's dispatch calls with a datagram as received.
  bool ProcessSessionCreated(const uint8_t* buf, size_t len);
  bool ProcessRetry(const uint8_t* buf, size_t len);
  bool ProcessSessionConfirmed(const uint8_t* buf, size_t len);
  void ReceiveDataPacket(const uint8_t* buf, size_t len, const boost::asio::ip::udp::endpoint& from);
  // Handshake messages not answered in time go out again, and so do the data packets whose
  // resend time-out passed; the number of datagrams sent.
  size_t ResendDue(uint64_t nowMs);
  // The last handshake message (every datagram of it) once more, unchanged.
  void RepeatHandshakeMessage();

  // One Data packet of the payload's blocks (to another endpoint than the peer's for a path
  // challenge); the packet number used, or -1 when refused.
  int64_t SendData(const uint8_t* payload, size_t len, uint8_t flag = 0,
                   const boost::asio::ip::udp::endpoint* to = nullptr);
  void SendKeepAlive();

  // Run once when the session becomes established; set from any thread.
  void SetOnEstablished(std::function<void()> f);
  // Runs f after the handler already set (or alone).
  void ChainOnEstablished(std::function<void()> f);

  int GetState() const { return m_State.load(); }
  void SetState(int state) { m_State.store(state); }
  uint64_t GetSourceConnID() const { return m_SourceConnID; }
  uint64_t GetDestConnID() const { return m_DestConnID; }
  const boost::asio::ip::udp::endpoint& GetRemoteUdpEndpoint() const { return m_RemoteEndpoint; }
  void SetRemoteEndpoint(const boost::asio::ip::udp::endpoint& ep) { m_RemoteEndpoint = ep; }
  size_t GetMaxPayloadSize() const { return m_MaxPayloadSize; }
  int GetTerminationReason() const { return m_TerminationReason; }
  uint8_t GetRemotePeerTestTransports() const { return m_RemotePeerTestTransports; }
  int GetRemoteVersion() const { return m_RemoteVersion; }
  std::shared_ptr<const i2p::data::RouterInfo::Address> GetAddress() const { return m_Address; }
  void SetAddress(std::shared_ptr<const i2p::data::RouterInfo::Address> a);
  void SetConnIDs(uint64_t destConnID, uint64_t sourceConnID) {
    m_DestConnID = destConnID;
    m_SourceConnID = sourceConnID;
  }
  void SetRelayTag(uint32_t tag) { m_RelayTag = tag; }
  uint32_t GetCreationTime() const { return m_CreationTime; }
  uint8_t GetRemoteTransports() const { return m_RemoteTransports; }
  size_t GetNumPendingRelays() const { return m_PendingRelays.size(); }

  // Peer-test status of the session's family (the router's, through the server's environment).
  void MarkTesting(bool on);
  bool IsFamilyUnderTest() const;
  void ApplyRouterStatus(int status);
  int OwnStatusForPeer() const;
  // The message type of each handshake datagram sent so far, in order (TokenRequest 10,
  // SessionRequest 0, ...; a SessionConfirmed in two fragments counts twice).
  const std::vector<uint8_t>& GetSentHandshakeTypes() const { return m_SentTypes; }
  size_t GetSendQueueLength() const { return m_DataPhase.GetOutQueueSize(); }
  SSU2DataPhase& GetDataPhase() { return m_DataPhase; }
  const SSU2DataPhase& GetDataPhase() const { return m_DataPhase; }
  // The outstanding path challenge's endpoint, if any.
  std::optional<boost::asio::ip::udp::endpoint> GetPendingPathEndpoint() const;

 protected:
  // The blocks of an in-session PeerTest and of the relay exchange.
  virtual void OnPeerTestBlock(const uint8_t* data, size_t size);
  virtual void OnAddressBlock(const uint8_t* data, size_t size);
  void OnRelayRequestBlock(const uint8_t* data, size_t size);
  void OnRelayIntroBlock(const uint8_t* data, size_t size, int attempts);
  void OnRelayResponseBlock(const uint8_t* data, size_t size);
  // Blocks with Padding appended, as a Data packet; kept for resending when record is set.
  void SendBlocks(const uint8_t* blocks, size_t len, uint8_t flag, bool record);
  // The peer's record as a RouterInfo block at buf when it fits in room, else sent to
  // 'via' as a DatabaseStore; the bytes written.
  size_t WriteRouterInfoOrSend(uint8_t* buf, size_t room, std::shared_ptr<const i2p::data::RouterInfo> r,
                               SSU2Session& via);
  bool IsV4Family() const { return PeerFamily() == 4; }
  int PeerFamily() const;  // 4, 6, or 0 while unknown
  std::shared_ptr<const i2p::data::RouterInfo::Address> FindLocalAddress() const;
  std::shared_ptr<const i2p::data::RouterInfo::Address> FindLocalAddress(bool v4) const;
  SSU2Server& GetServer() { return m_Server; }
  const std::array<uint8_t, 32>& GetRemoteIntroKey() const { return m_RemoteIntroKey; }
  i2p::data::IdentHash RemoteHash() const;
  // Walks a decrypted payload of an out-of-session message.
  void DispatchOutOfSessionBlocks(const uint8_t* payload, size_t len);

 private:
  void ArmConnectTimer();
  std::unique_ptr<SSU2Handshake> NewHandshake();
  // Sends what the handshake produced and takes its state.
  void FlushHandshake(uint8_t type);
  void TakeDataPhaseKeys();
  bool CheckConfirmedRouterInfo(const std::vector<uint8_t>& ri, const uint8_t* staticKey);
  void HandleDataBlock(uint8_t type, const uint8_t* data, size_t size);
  // A PeerTest block of at least 2 bytes to OnPeerTestBlock; false when too short.
  bool PassPeerTestBlock(const uint8_t* data, size_t size);
  void DrainHandoverQueue();
  bool PackQueuedMessages();
  void DropQueued();
  void OnTerminationBlock(const uint8_t* data, size_t size);
  void OnDateTimeBlock(const uint8_t* data, size_t size);
  // A RouterInfo block: every record goes to the database; the peer's own newer one also gives
  // the session its identity and address, and an outgoing session's relay tag ends when the
  // address no longer introduces.
  void OnRouterInfoBlock(const uint8_t* data, size_t size);
  // The own record as a RouterInfo block, or as a DatabaseStore when even compressed it does
  // not fit one packet (server thread, established sessions).
  void SendOwnRecord();
  // A received message to the environment's tap or to the collector.
  void OnMessageReceived(std::shared_ptr<I2NPMessage> msg);
  void ChallengePath(const boost::asio::ip::udp::endpoint& to);
  void AnswerPathChallenge(const uint8_t* data, size_t size);
  void OnPathResponse(const uint8_t* data, size_t size);
  // DateTime, Address (of ep), the block, Ack and Padding in one payload; its length, 0 when
  // the block does not fit.
  size_t WritePathPayload(uint8_t* buf, const boost::asio::ip::udp::endpoint& ep, uint8_t type, const uint8_t* data,
                          size_t size);

  SSU2Server& m_Server;
  std::unique_ptr<SSU2Handshake> m_Handshake;
  std::shared_ptr<const i2p::data::RouterInfo> m_Router;  // the peer's record, once known
  std::shared_ptr<const i2p::data::RouterInfo::Address> m_Address;
  boost::asio::ip::udp::endpoint m_RemoteEndpoint;
  uint8_t m_RemoteTransports = 0, m_RemotePeerTestTransports = 0;
  int m_RemoteVersion = 0;
  std::array<uint8_t, 32> m_RemoteIntroKey{};
  uint64_t m_DestConnID = 0, m_SourceConnID = 0;
  std::atomic<int> m_State{eSSU2SessionStateUnknown};
  uint8_t m_KeyDataSend[32] = {}, m_KeyHeaderSend[32] = {}, m_KeyDataReceive[32] = {}, m_KeyHeaderReceive[32] = {};
  uint32_t m_SendPacketNum = 0;
  uint32_t m_RelayTag = 0;
  uint32_t m_CreationTime = 0;
  struct PendingRelay {
    std::shared_ptr<SSU2Session> session;
    uint64_t ts;       // seconds
    bool forward;      // Bob's entry: the response goes on to this session (Alice's)
  };
  std::unordered_map<uint32_t, PendingRelay> m_PendingRelays;  // relay nonce
  std::function<void()> m_OnEstablished;
  std::mutex m_OnEstablishedMutex;
  std::unique_ptr<boost::asio::steady_timer> m_ConnectTimer;  // gone once terminated
  int m_TerminationReason = 0;
  size_t m_MaxPayloadSize = SSU2_DEFAULT_MAX_PAYLOAD;
  int m_Version = 2;  // negotiated for an incoming session before its first packet

  I2NPMessageCollector m_InboundCollector;  // flushed after each received batch
  SSU2DataPhase m_DataPhase;
  std::list<std::shared_ptr<I2NPMessage>> m_HandoverQueue;
  std::mutex m_HandoverMutex;
  struct PathCheck {
    std::array<uint8_t, 8> data;
    boost::asio::ip::udp::endpoint endpoint;
  };
  std::optional<PathCheck> m_PendingPathCheck;
  uint32_t m_HighestReceivedPacket = 0;  // decides which authenticated packet may move the peer
  // Bob, until Alice's first data packet: SessionConfirmed's header key, which tells a repeat
  // of it (our first Ack lost) whatever its header reads under the data phase's key.
  uint8_t m_ConfirmedHeaderKey[32] = {};
  bool m_ConfirmedMayRepeat = false;
  uint64_t m_LastResendAt = 0, m_LastResendCheckAt = 0, m_NextOwnRecordSendAt = 0;
  uint32_t m_LastClockStampPacket = 0;

  // The last handshake datagrams sent, for resending.
  std::vector<std::vector<uint8_t>> m_LastSent;
  uint64_t m_LastSentAt = 0;
  int m_NumResends = 0;
  std::vector<uint8_t> m_SentTypes;
};

}  // namespace transport
}  // namespace i2p

#endif
