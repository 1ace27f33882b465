#ifndef ZORV_CLIENT_I2CP_FRAMES_H
#define ZORV_CLIENT_I2CP_FRAMES_H

// The I2CP wire format without sockets: the frame reader that turns received bytes into
// frames, the frame writer, and the fixed-layout messages the router sends.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace i2p {
namespace client {

constexpr uint8_t I2CP_PROTOCOL_BYTE = 0x2A;
constexpr size_t I2CP_HEADER_LENGTH_OFFSET = 0;
constexpr size_t I2CP_HEADER_TYPE_OFFSET = 4;
constexpr size_t I2CP_HEADER_SIZE = 5;
// Largest payload a received frame may announce, and largest frame (header included) we send.
constexpr size_t I2CP_MAX_MESSAGE_LENGTH = 65535;
// Bytes a session queues behind the write in flight before it drops further frames.
constexpr size_t I2CP_MAX_SEND_QUEUE_SIZE = 1024 * 1024;
// Largest SendMessage payload an I2NP Data message buffer (62708 bytes) can carry.
constexpr size_t I2CP_MAX_SEND_PAYLOAD = 62686;
// How long the client has to answer a RequestVariableLeaseSet, and the retry period when no
// outbound tunnel exists yet (ms).
constexpr uint64_t I2CP_LEASESET_CREATION_TIMEOUT = 10000;
constexpr uint64_t I2CP_LEASESET_RETRY_INTERVAL = 5000;
// How long a ratchet session that owes its peer a reply waits for the client's own message (ms).
constexpr uint64_t I2CP_RATCHETS_RESPONSE_DELAY = 1000;
constexpr uint16_t I2CP_NO_SESSION_ID = 0xFFFF;
constexpr char I2CP_CLIENT_API_VERSION[] = "0.9.71";

enum I2CPMessageType : uint8_t {
  I2CP_CREATE_SESSION_MESSAGE = 1,
  I2CP_RECONFIGURE_SESSION_MESSAGE = 2,
  I2CP_DESTROY_SESSION_MESSAGE = 3,
  I2CP_CREATE_LEASESET_MESSAGE = 4,
  I2CP_SEND_MESSAGE_MESSAGE = 5,
  I2CP_GET_BANDWIDTH_LIMITS_MESSAGE = 8,
  I2CP_SESSION_STATUS_MESSAGE = 20,
  I2CP_MESSAGE_STATUS_MESSAGE = 22,
  I2CP_BANDWIDTH_LIMITS_MESSAGE = 23,
  I2CP_MESSAGE_PAYLOAD_MESSAGE = 31,
  I2CP_GET_DATE_MESSAGE = 32,
  I2CP_SET_DATE_MESSAGE = 33,
  I2CP_DEST_LOOKUP_MESSAGE = 34,
  I2CP_DEST_REPLY_MESSAGE = 35,
  I2CP_SEND_MESSAGE_EXPIRES_MESSAGE = 36,
  I2CP_REQUEST_VARIABLE_LEASESET_MESSAGE = 37,
  I2CP_HOST_LOOKUP_MESSAGE = 38,
  I2CP_HOST_REPLY_MESSAGE = 39,
  I2CP_CREATE_LEASESET2_MESSAGE = 41,
};

enum I2CPMessageStatus : uint8_t {
  eI2CPMessageStatusAccepted = 1,
  eI2CPMessageStatusGuaranteedSuccess = 4,
  eI2CPMessageStatusGuaranteedFailure = 5,
  eI2CPMessageStatusNoLocalTunnels = 16,
  eI2CPMessageStatusNoLeaseSet = 21,
};

enum I2CPSessionStatus : uint8_t {
  eI2CPSessionStatusDestroyed = 0,
  eI2CPSessionStatusCreated = 1,
  eI2CPSessionStatusUpdated = 2,
  eI2CPSessionStatusInvalid = 3,
  eI2CPSessionStatusRefused = 4,
};

// Turns the bytes of one connection into frames: the protocol byte first, then
// (length, type, payload) frames. A frame's payload stays valid during the callback only.
class I2CPFrameReader {
 public:
  using FrameHandler = std::function<void(uint8_t type, const uint8_t* payload, size_t len)>;
  explicit I2CPFrameReader(FrameHandler handler) : m_Handler(std::move(handler)) {}

  // False: the connection must end (wrong protocol byte or a length above the limit; the
  // reason is logged). Frames completed before the fault have been handed over.
  bool Feed(const uint8_t* buf, size_t len);
  bool IsFailed() const { return m_State == eFailed; }

 private:
  enum State { eProtocolByte, eHeader, ePayload, eFailed };
  FrameHandler m_Handler;
  State m_State = eProtocolByte;
  std::array<uint8_t, I2CP_HEADER_SIZE> m_Header{};
  size_t m_HeaderFill = 0;
  std::vector<uint8_t> m_Payload;  // at most I2CP_MAX_MESSAGE_LENGTH
  size_t m_PayloadLen = 0, m_PayloadFill = 0;
};

// One frame: length, type, payload. Empty when the frame would exceed the limit (logged).
std::vector<uint8_t> BuildI2CPFrame(uint8_t type, const uint8_t* payload, size_t len);

// Fixed messages the router sends (payloads only).
std::vector<uint8_t> CreateSetDatePayload(uint64_t nowMs);
std::vector<uint8_t> CreateBandwidthLimitsPayload(uint32_t inbound, uint32_t outbound);
std::array<uint8_t, 3> CreateSessionStatusPayload(uint16_t sessionID, uint8_t status);
std::array<uint8_t, 15> CreateMessageStatusPayload(uint16_t sessionID, uint32_t msgID, uint8_t status, uint32_t nonce);

// A HostLookup's fields, read only after its length has been checked.
struct I2CPHostLookup {
  uint16_t sessionID = I2CP_NO_SESSION_ID;
  uint32_t requestID = 0;
  uint8_t requestType = 0;
  std::array<uint8_t, 32> hash{};  // type 0
  std::string name;                // type 1
};
enum class I2CPHostLookupParse { eOk, eTooShort };
// eTooShort: fewer than the 2-byte session id is readable leaves sessionID at 0xFFFF; with the
// session id and request id readable they are filled (the reply needs them).
I2CPHostLookupParse ParseHostLookup(const uint8_t* buf, size_t len, I2CPHostLookup& out);

// One private key record of a CreateLeaseSet2 message.
struct I2CPKeyRecord {
  uint16_t cryptoType = 0;
  const uint8_t* key = nullptr;
  size_t keyLen = 0;
};
// The private-key length of a crypto type, 0 when none is defined.
size_t GetI2CPPrivateKeyLength(uint16_t cryptoType);
enum class I2CPKeyRecordsParse { eOk, eTruncated, eWrongKeyLength };
// Reads n and the n records from buf. Records before a fault are in out.
I2CPKeyRecordsParse ParseI2CPKeyRecords(const uint8_t* buf, size_t len, std::vector<I2CPKeyRecord>& out);

}  // namespace client
}  // namespace i2p

#endif
