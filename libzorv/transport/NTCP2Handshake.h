#ifndef ZORV_NTCP2_HANDSHAKE_H
#define ZORV_NTCP2_HANDSHAKE_H

// The NTCP2 handshake without sockets: the Noise XK state with the AES-obfuscated ephemeral
// keys (optionally hybridised with ML-KEM), the three messages SessionRequest, SessionCreated
// and SessionConfirmed, and a driver per role that takes received bytes and gives the bytes
// to write. Every input can be fixed from outside: the local router's keys and record, the
// ephemeral keys, the ML-KEM seeds, the padding lengths (through the generator) and bytes,
// and the clock (the process-wide wall-clock source).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "crypto/Crypto.h"
#include "crypto/CryptoKey.h"
#include "crypto/PostQuantum.h"
#include "data/Identity.h"

namespace i2p {
namespace transport {

constexpr size_t NTCP2_SESSION_REQUEST_MAX_SIZE = 3296;  // the message buffer, padding included
constexpr size_t NTCP2_HYBRID_PADDING_LIMIT = 2528;       // end of the padding of a hybrid message
constexpr int NTCP2_CLOCK_SKEW = 60;                      // seconds either way
constexpr uint32_t NTCP2_MAX_TIMESTAMP = 4294967236u;     // 2^32 - 60: a time at or above is refused
constexpr uint16_t NTCP2_MIN_M3P2LEN = 19;                // smallest SessionConfirmed part 2 with its tag
constexpr size_t NTCP2_MAX_RI_BLOCK_SIZE = 3073;          // flag byte and a RouterInfo of 3072 bytes
constexpr uint16_t NTCP2_CRYPTO_TYPE_X25519 = 4;
constexpr uint32_t NTCP2_REJECT_READ_RANGE = 287;  // a refused SessionRequest waits for 0..286 more bytes

// Noise protocol name of a crypto type (4 to 7); empty for any other.
const char* GetNTCP2ProtocolName(uint16_t cryptoType);
// Crypto type of an NTCP2 version: 3, 4, 5 are the hybrids 5, 6, 7; anything else is 4.
uint16_t NTCP2VersionToCryptoType(int version);

// What a handshake needs of the local router.
struct NTCP2LocalRouter {
  i2p::data::IdentHash identHash;
  uint8_t networkId = 2;
  std::shared_ptr<i2p::crypto::X25519Keys> staticKeys;  // the NTCP2 static key pair
  std::array<uint8_t, 16> iv{};                         // the published IV of the NTCP2 address
  std::function<std::vector<uint8_t>()> routerInfo;     // the current own RouterInfo as published
};
// The router context's values (keys, published IV, network id and record).
std::shared_ptr<const NTCP2LocalRouter> GetLocalNTCP2Router();

// Padding lengths are drawn from this generator (the establisher's MT19937), padding bytes
// from the padding source.
using NTCP2Rng = std::function<uint32_t()>;
using NTCP2PaddingSource = std::function<void(uint8_t*, size_t)>;

class NTCP2HandshakeState : private i2p::crypto::NoiseSymmetricState {
 public:
  explicit NTCP2HandshakeState(std::shared_ptr<const NTCP2LocalRouter> local);
  ~NTCP2HandshakeState();
  NTCP2HandshakeState(const NTCP2HandshakeState&) = delete;
  NTCP2HandshakeState& operator=(const NTCP2HandshakeState&) = delete;

  // Initiator set-up from the peer's record and address.
  void SetRemote(const i2p::data::IdentHash& identHash, const uint8_t* staticKey, const uint8_t* iv);
  void SetCryptoType(uint16_t cryptoType) { m_CryptoType = cryptoType; }
  void SetLongerPadding(bool longer) { m_IsLongerPadding = longer; }
  // Responder: the crypto type of the server's version.
  void SelectCryptoType(int version);
  // Takes the next key pair of the transports' pool.
  void CreateEphemeralKey();
  void SetEphemeralKeys(std::shared_ptr<i2p::crypto::X25519Keys> keys) { m_EphemeralKeys = std::move(keys); }
  bool HasEphemeralKeys() const { return m_EphemeralKeys != nullptr; }
  // Fixed ML-KEM inputs: the initiator's 64-byte key seed, the responder's 32-byte randomness.
  void SetMlKemKeySeed(const uint8_t* seed);
  void SetMlKemEncapsRandom(const uint8_t* m);
  void SetPaddingSource(NTCP2PaddingSource source) { m_PaddingSource = std::move(source); }

  bool BuildSessionRequest(const NTCP2Rng& rng);
  bool ParseSessionRequest(uint16_t& padLen, bool& clockSkew, bool& moreToRead, bool firstPart);
  bool BuildSessionCreated(const NTCP2Rng& rng);
  bool ParseSessionCreated(uint16_t& padLen);
  bool BuildSessionConfirmedPart1();
  bool BuildSessionConfirmedPart2();
  bool ParseSessionConfirmedPart1();
  bool ParseSessionConfirmedPart2(uint8_t* payload);  // m3p2len - 16 bytes
  // The session mixes received padding itself once it has read it.
  void MixHash(const uint8_t* data, size_t len) { NoiseSymmetricState::MixHash(data, len); }
  // Responder: the SessionConfirmed buffer of the length announced in SessionRequest.
  void CreateSessionConfirmedBuffer();

  uint16_t GetCryptoType() const { return m_CryptoType; }
  bool IsLongerPadding() const { return m_IsLongerPadding; }
  bool IsHybrid() const { return m_CryptoType > NTCP2_CRYPTO_TYPE_X25519; }
  // Length of the encrypted ML-KEM section with its tag in SessionRequest and SessionCreated
  // (0 for crypto type 4).
  size_t GetEncapsKeySectionLen() const;
  size_t GetCiphertextSectionLen() const;
  size_t GetSessionCreatedFixedLen() const { return 64 + GetCiphertextSectionLen(); }

  uint8_t* GetMessageBuffer() { return m_Buffer.data(); }
  size_t GetMessageLength() const { return m_MessageLength; }
  void SetMessageLength(size_t len) { m_MessageLength = len; }
  uint8_t* GetSessionConfirmedBuffer() { return m_SessionConfirmedBuffer.data(); }
  size_t GetSessionConfirmedLength() const { return m_SessionConfirmedBuffer.size(); }
  uint16_t GetM3P2Length() const { return m_M3P2Length; }
  const uint8_t* GetRemoteStaticKey() const { return m_RemoteStaticKey; }
  const uint8_t* GetRemoteEphemeralKey() const { return m_RemoteEphemeralKey; }
  const uint8_t* GetCK() const { return m_CK; }
  const uint8_t* GetH() const { return m_H; }

 private:
  bool DeriveSessionRequestKey(bool initiator);
  bool DeriveSessionCreatedKey();
  bool DeriveSessionConfirmedKey(bool initiator);
  uint16_t ChoosePadding(const NTCP2Rng& rng, size_t mlkemLen) const;
  void InitNoise(const uint8_t* responderStatic);
  void FillPadding(uint8_t* buf, size_t len);
  // Encrypts the options frame at buf + offset, then fills and mixes padLen bytes of padding
  // after it; sets the message length. failText is logged when the encryption fails.
  bool SealOptionsAndPadding(uint8_t* buf, size_t offset, const uint8_t* options, uint16_t padLen,
                             const char* failText);

  std::shared_ptr<const NTCP2LocalRouter> m_Local;
  std::shared_ptr<i2p::crypto::X25519Keys> m_EphemeralKeys;
  uint16_t m_CryptoType = NTCP2_CRYPTO_TYPE_X25519;
  uint8_t m_RemoteEphemeralKey[32] = {};
  uint8_t m_RemoteStaticKey[32] = {};
  uint8_t m_IV[16] = {};
  i2p::data::IdentHash m_RemoteIdentHash;
  uint16_t m_M3P2Length = 0;
  std::unique_ptr<i2p::crypto::MlKemKeyPair> m_MlKemKeys;
  std::array<uint8_t, NTCP2_SESSION_REQUEST_MAX_SIZE> m_Buffer{};
  std::vector<uint8_t> m_SessionConfirmedBuffer;
  size_t m_MessageLength = 0;
  bool m_IsLongerPadding = false;
  bool m_IsInitiator = false;  // set with the remote router
  std::unique_ptr<uint8_t[]> m_MlKemKeySeed, m_MlKemEncapsRandom;  // fixed inputs, when set
  NTCP2PaddingSource m_PaddingSource;
};

// The RouterInfo block that opens a SessionConfirmed payload: its size when the first block
// is a RouterInfo block of 1 to 3073 bytes that fits; else 0 with the reason logged.
uint16_t CheckSessionConfirmedPayload(const uint8_t* payload, size_t len);

// One side's handshake over a byte stream. Start, then repeatedly write what GetOutput holds
// and read exactly GetBytesToRead bytes into Receive, until eEstablished or eClose.
class NTCP2Establisher {
 public:
  enum Status {
    eRead,         // write the output, then read GetBytesToRead bytes
    eEstablished,  // write the output; the data-phase keys can be derived
    eClose         // write the output (if any), then close; with bytes to read, close after them
  };

  // Initiator: the peer's ident hash, static key and IV, with the crypto type to run.
  NTCP2Establisher(std::shared_ptr<const NTCP2LocalRouter> local, NTCP2Rng rng, const i2p::data::IdentHash& remote,
                   const uint8_t* remoteStaticKey, const uint8_t* remoteIV, uint16_t cryptoType,
                   bool longerPadding = false);
  // Responder with the server's NTCP2 version. Either side takes its ephemeral key from the
  // transports' pool unless one was set on the state before.
  NTCP2Establisher(std::shared_ptr<const NTCP2LocalRouter> local, NTCP2Rng rng, int version);

  NTCP2HandshakeState& GetState() { return *m_State; }
  bool IsInitiator() const { return m_IsInitiator; }

  Status Start();
  Status Receive(const uint8_t* data, size_t len);  // len must equal GetBytesToRead
  size_t GetBytesToRead() const { return m_BytesToRead; }
  std::vector<uint8_t> TakeOutput() { return std::move(m_Output); }
  bool HasClockSkew() const { return m_ClockSkew; }
  // Responder, once established: the decrypted SessionConfirmed payload and the size of its
  // RouterInfo block.
  const std::vector<uint8_t>& GetConfirmedPayload() const { return m_Payload; }
  uint16_t GetRouterInfoBlockSize() const { return m_RouterInfoBlockSize; }

 private:
  enum Step { eNone, eRequest, eRequestMLKEM, eRequestPadding, eConfirmed, eCreated, eCreatedPadding, eDrain, eDone };

  Status Read(Step step, size_t len);
  Status Close();
  Status Reject();
  Status ProcessSessionRequest(bool first);
  Status SendSessionCreated();
  Status SendSessionConfirmed();

  std::unique_ptr<NTCP2HandshakeState> m_State;
  NTCP2Rng m_Rng;
  bool m_IsInitiator;
  int m_Version = 2;
  Step m_Step = eNone;
  size_t m_BytesToRead = 0;
  std::vector<uint8_t> m_Output;
  bool m_ClockSkew = false;
  uint16_t m_PadLen = 0;
  std::vector<uint8_t> m_Payload;
  uint16_t m_RouterInfoBlockSize = 0;
};

}  // namespace transport
}  // namespace i2p

#endif
