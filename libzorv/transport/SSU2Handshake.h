#ifndef ZORV_SSU2_HANDSHAKE_H
#define ZORV_SSU2_HANDSHAKE_H

// The SSU2 handshake of one session without sockets, for both roles: TokenRequest and Retry,
// SessionRequest (version 2, and the ML-KEM hybrids 3 and 4), SessionCreated and
// SessionConfirmed in one or two fragments, then the data-phase keys. Received datagrams go
// in, the datagrams to send come out (TakeDatagrams). Every input can be fixed from outside:
// the local router's keys, the peer's keys, the ephemeral keys, the ML-KEM seeds, connection
// ids, packet numbers and padding lengths (through the generators), the token tables and the
// clock (the process-wide wall-clock source).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "crypto/Crypto.h"
#include "crypto/CryptoKey.h"
#include "crypto/PostQuantum.h"
#include "data/Identity.h"
#include "transport/SSU2Packet.h"
#include "transport/SSU2Tokens.h"

namespace i2p {
namespace transport {

enum SSU2SessionState : int {
  eSSU2SessionStateUnknown = 0,
  eSSU2SessionStateTokenReceived = 1,
  eSSU2SessionStateSessionRequestSent = 2,
  eSSU2SessionStateSessionRequestReceived = 3,
  eSSU2SessionStateSessionCreatedSent = 4,
  eSSU2SessionStateSessionCreatedReceived = 5,
  eSSU2SessionStateSessionConfirmedSent = 6,
  eSSU2SessionStateEstablished = 7,
  eSSU2SessionStateClosing = 8,
  eSSU2SessionStateClosingConfirmed = 9,
  eSSU2SessionStateTerminated = 10,
  eSSU2SessionStateIntroduced = 12,
  eSSU2SessionStateHolePunch = 13,
  eSSU2SessionStatePeerTest = 14,
  eSSU2SessionStateTokenRequestReceived = 15
};

// What a handshake needs of the local router.
struct SSU2LocalRouter {
  i2p::data::IdentHash identHash;
  uint8_t networkId = 2;
  int version = 2;  // the server's configured protocol version, 2 to 4
  std::shared_ptr<i2p::crypto::X25519Keys> staticKeys;  // the SSU2 static key pair
  std::array<uint8_t, 32> introKey{};
  std::function<std::vector<uint8_t>()> routerInfo;  // the current own RouterInfo as published
};
// The router context's values and the configured "ssu2.version".
std::shared_ptr<const SSU2LocalRouter> GetLocalSSU2Router();

// Alice's view of Bob: from his record and SSU2 address.
struct SSU2RemoteRouter {
  i2p::data::IdentHash identHash;
  std::array<uint8_t, 32> staticKey{};
  std::array<uint8_t, 32> introKey{};
  int pq = 2;  // the post-quantum variant his address advertises: 3, 4, or 2 for none
  boost::asio::ip::udp::endpoint endpoint;
};

// Padding lengths and the SessionConfirmed split come from this generator (the server's
// MT19937); packet numbers from the packet-number source (default: the random source).
using SSU2Rng = std::function<uint32_t()>;

// The version a session runs: 3 stays 3, 4 stays 4 with a max payload of at least 1258,
// anything else becomes 2.
int SSU2NegotiatedVersion(int requested, size_t maxPayloadSize);

class SSU2Handshake {
 public:
  // Alice, dialling Bob.
  SSU2Handshake(std::shared_ptr<const SSU2LocalRouter> local, SSU2Tokens& tokens, SSU2Rng rng,
                const SSU2RemoteRouter& bob);
  // Bob, for a first packet from the endpoint.
  SSU2Handshake(std::shared_ptr<const SSU2LocalRouter> local, SSU2Tokens& tokens, SSU2Rng rng,
                const boost::asio::ip::udp::endpoint& from);
  ~SSU2Handshake();
  SSU2Handshake(const SSU2Handshake&) = delete;
  SSU2Handshake& operator=(const SSU2Handshake&) = delete;

  // Fixed inputs. Connection ids as written into sent packets (dest) and looked up by (source).
  void SetConnIDs(uint64_t destConnID, uint64_t sourceConnID) {
    m_DestConnID = destConnID;
    m_SourceConnID = sourceConnID;
  }
  // The key pair of the next ephemeral key; without one the transports' pool gives it.
  void SetEphemeralKeys(std::shared_ptr<i2p::crypto::X25519Keys> keys) { m_NextEphemeralKeys = std::move(keys); }
  void SetMlKemKeySeed(const uint8_t* seed);    // Alice: 64 bytes d || z
  void SetMlKemEncapsRandom(const uint8_t* m);  // Bob: 32 bytes
  void SetPacketNumberSource(SSU2Rng source) { m_PacketNumbers = std::move(source); }
  // The generator of padding lengths and of the SessionConfirmed split, in place of the one given.
  void SetRng(SSU2Rng rng) { m_Rng = std::move(rng); }
  void SetMaxPayloadSize(size_t size) { m_MaxPayloadSize = size; }
  void SetRelayTag(uint32_t tag) { m_RelayTag = tag; }
  // Alice: ask Bob for a relay tag in SessionRequest.
  void SetRequestRelayTag(bool request) { m_RequestRelayTag = request; }
  void SetTerminationReason(uint8_t reason) { m_TerminationReason = reason; }
  // Bob: the relay tag for a RelayTagRequest in SessionRequest (0: none given).
  void SetRelayTagSource(std::function<uint32_t()> source) { m_RelayTagSource = std::move(source); }
  // Bob: checks the RouterInfo of a SessionConfirmed against Alice's static key; without a
  // check every RouterInfo is taken.
  using RouterInfoCheck = std::function<bool(const std::vector<uint8_t>& routerInfo, const uint8_t* staticKey)>;
  void SetRouterInfoCheck(RouterInfoCheck check) { m_RouterInfoCheck = std::move(check); }

  // Alice
  bool Connect();  // SessionRequest with a stored token, else TokenRequest
  bool SendTokenRequest();
  bool ProcessRetry(uint8_t* buf, size_t len);
  bool SendSessionRequest(uint64_t token);
  bool ProcessSessionCreated(uint8_t* buf, size_t len);
  void SendSessionConfirmed();
  // A datagram from Bob while the handshake runs: SessionCreated, else Retry.
  bool ProcessHandshakeReply(const uint8_t* buf, size_t len);

  // Bob. The first packet of an incoming session with bytes 0..7 unmasked (connID is them).
  bool ReceiveFirstPacket(uint64_t connID, uint8_t* buf, size_t len);
  // Unmasks bytes 0..7 of a datagram with the local intro key and hands it on.
  bool ReceiveFirstDatagram(const uint8_t* buf, size_t len);
  bool ProcessTokenRequest(uint8_t* buf, size_t len);
  void SendRetry();
  bool ProcessSessionRequest(uint8_t* buf, size_t len);
  bool SendSessionCreated();
  // A SessionConfirmed datagram or fragment, masked as received.
  bool ProcessSessionConfirmed(uint8_t* buf, size_t len);

  std::vector<std::vector<uint8_t>> TakeDatagrams() { return std::move(m_Datagrams); }

  int GetState() const { return m_State; }
  int GetVersion() const { return m_Version; }
  bool IsInitiator() const { return m_IsInitiator; }
  uint64_t GetDestConnID() const { return m_DestConnID; }
  uint64_t GetSourceConnID() const { return m_SourceConnID; }
  uint8_t GetTerminationReason() const { return m_TerminationReason; }
  // The reason of a Termination block the peer sent, -1 without one.
  int GetReceivedTerminationReason() const { return m_ReceivedTerminationReason; }
  uint32_t GetRelayTag() const { return m_RelayTag; }
  // Our endpoint as the peer saw it (Address block), unspecified without one.
  const boost::asio::ip::udp::endpoint& GetOwnEndpoint() const { return m_OwnEndpoint; }
  const boost::asio::ip::udp::endpoint& GetRemoteEndpoint() const { return m_RemoteEndpoint; }
  // Seconds the peer's DateTime was ahead of our clock.
  int64_t GetPeerClockOffset() const { return m_PeerClockOffset; }
  uint64_t GetHandshakeInterval() const { return m_HandshakeInterval; }
  // Bob, after SessionConfirmed: Alice's static key and RouterInfo; the blocks after it.
  const uint8_t* GetRemoteStaticKey() const { return m_RemoteStaticKey; }
  const std::vector<uint8_t>& GetRemoteRouterInfo() const { return m_RemoteRouterInfo; }
  const std::vector<uint8_t>& GetConfirmedPayload() const { return m_ConfirmedPayload; }
  bool HasDataPhaseKeys() const { return m_HasDataPhaseKeys; }
  const uint8_t* GetKeyDataSend() const { return m_KeyDataSend; }
  const uint8_t* GetKeyHeaderSend() const { return m_KeyHeaderSend; }
  const uint8_t* GetKeyDataReceive() const { return m_KeyDataReceive; }
  const uint8_t* GetKeyHeaderReceive() const { return m_KeyHeaderReceive; }
  // The Noise state (chaining key and hash) while the handshake runs, null after it.
  const i2p::crypto::NoiseSymmetricState* GetNoiseState() const { return m_NoiseState.get(); }
  // The chaining key and hash at the end of the last message sent or received.
  const uint8_t* GetLastCK() const { return m_LastCK; }
  const uint8_t* GetLastH() const { return m_LastH; }
  // k_header_2 of the last handshake message sent or received.
  const uint8_t* GetHeaderKey() const { return m_HeaderKey; }

  void DeriveDataPhaseKeys();

 private:
  uint32_t NextPacketNumber();
  std::shared_ptr<i2p::crypto::X25519Keys> TakeEphemeralKeys();
  void ChooseVersion(int requested);
  const uint8_t* LocalIntroKey() const { return m_Local->introKey.data(); }
  // Alice's k_header_1: Bob's intro key.
  const uint8_t* BobIntroKey() const { return m_IsInitiator ? m_Bob.introKey.data() : LocalIntroKey(); }
  void InitNoise(const uint8_t* bobStatic, const uint8_t* bobIdentHash);
  void SaveChain();
  // Long-header packets encrypted with Bob's intro key (TokenRequest and Retry).
  bool SendIntroKeyPacket(uint8_t type, uint64_t token, const uint8_t* payload, size_t payloadLen);
  bool OpenIntroKeyPacket(uint8_t* buf, size_t len, std::vector<uint8_t>& payload);
  void Send(const uint8_t* header, const uint8_t* headerX, size_t headerXLen, const uint8_t* payload,
            size_t payloadLen, const uint8_t* k1, const uint8_t* k2);
  void HandleBlock(uint8_t type, const uint8_t* data, size_t size);
  bool CompleteSessionConfirmed(const uint8_t* msg, size_t len);
  void ReleaseFragment() { m_SessionConfirmedFragment.reset(); }

  std::shared_ptr<const SSU2LocalRouter> m_Local;
  SSU2Tokens& m_Tokens;
  SSU2Rng m_Rng, m_PacketNumbers;
  bool m_IsInitiator;
  SSU2RemoteRouter m_Bob;  // Alice only
  boost::asio::ip::udp::endpoint m_RemoteEndpoint, m_OwnEndpoint;
  uint64_t m_DestConnID = 0, m_SourceConnID = 0;
  int m_State = eSSU2SessionStateUnknown;
  int m_Version = 2;
  size_t m_MaxPayloadSize = SSU2_DEFAULT_MAX_PAYLOAD;
  uint32_t m_RelayTag = 0;
  bool m_RequestRelayTag = false;
  uint8_t m_TerminationReason = 0;
  int m_ReceivedTerminationReason = -1;
  int64_t m_PeerClockOffset = 0;
  uint64_t m_HandshakeInterval = 0;
  bool m_CheckClockSkew = false;  // while dispatching a TokenRequest or SessionRequest

  std::shared_ptr<i2p::crypto::X25519Keys> m_EphemeralKeys, m_NextEphemeralKeys;
  std::unique_ptr<i2p::crypto::NoiseSymmetricState> m_NoiseState;
  std::unique_ptr<i2p::crypto::MlKemKeyPair> m_PQKeys;
  std::unique_ptr<uint8_t[]> m_MlKemKeySeed, m_MlKemEncapsRandom;
  std::unique_ptr<SSU2HandshakePacket> m_SentHandshakePacket, m_SessionConfirmedFragment;
  uint8_t m_RemoteEphemeralKey[32] = {};  // X on Bob's side, Y on Alice's
  uint8_t m_RemoteStaticKey[32] = {};
  uint8_t m_HeaderKey[32] = {};  // k_header_2 of the current message
  uint8_t m_LastCK[32] = {}, m_LastH[32] = {};
  std::vector<uint8_t> m_RemoteRouterInfo, m_ConfirmedPayload;
  RouterInfoCheck m_RouterInfoCheck;
  std::function<uint32_t()> m_RelayTagSource;

  bool m_HasDataPhaseKeys = false;
  uint8_t m_KeyDataSend[32] = {}, m_KeyHeaderSend[32] = {}, m_KeyDataReceive[32] = {}, m_KeyHeaderReceive[32] = {};

  std::vector<std::vector<uint8_t>> m_Datagrams;
};

}  // namespace transport
}  // namespace i2p

#endif
