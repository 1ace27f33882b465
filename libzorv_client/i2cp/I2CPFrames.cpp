/*
 * Splits a client's byte stream into typed frames and lays out the payloads and frames that go
 * back. The reader keeps its position between calls, so a frame may arrive in pieces of any size,
 * and each finished payload goes to the handler given at construction. The Create functions fill
 * fixed layouts in big-endian order, and BuildI2CPFrame puts the header in front of a payload. The
 * parse functions check the remaining length before they read and report a short message through
 * their result.
 */
#include "i2cp/I2CPFrames.h"

#include <algorithm>
#include <cstring>

#include "crypto/CryptoKey.h"
#include "util/BigEndian.h"
#include "util/Log.h"
#include "util/Mapping.h"

namespace i2p {
namespace client {

bool I2CPFrameReader::Feed(const uint8_t* buf, size_t len) {
  while (m_State != eFailed) {
    // Both completion checks run before the test for remaining input, so a frame of length 0 is
    // delivered at once instead of waiting for the next byte.
    if (m_State == eHeader && m_HeaderFill == I2CP_HEADER_SIZE) {
      m_PayloadLen = i2p::util::BufBE32(m_Header.data() + I2CP_HEADER_LENGTH_OFFSET);
      m_HeaderFill = 0;
      if (m_PayloadLen > I2CP_MAX_MESSAGE_LENGTH) {
        LogPrint(eLogError, "I2CP: Unexpected payload length ", m_PayloadLen);
        m_State = eFailed;
        return false;
      }
      m_PayloadFill = 0;
      m_State = ePayload;
      // The buffer only grows and is reused, so stale bytes may follow m_PayloadLen; the handler
      // must go by the length it gets.
      if (m_Payload.size() < m_PayloadLen) m_Payload.resize(m_PayloadLen);
    }
    if (m_State == ePayload && m_PayloadFill == m_PayloadLen) {
      m_State = eHeader;
      m_Handler(m_Header[I2CP_HEADER_TYPE_OFFSET], m_Payload.data(), m_PayloadLen);
      continue;
    }
    if (!len) break;
    switch (m_State) {
      case eProtocolByte:
        if (buf[0] != I2CP_PROTOCOL_BYTE) {
          LogPrint(eLogDebug, "I2CP: Wrong protocol byte ", int(buf[0]));
          m_State = eFailed;
          return false;
        }
        buf++;
        len--;
        m_State = eHeader;
        break;
      case eHeader: {
        size_t n = std::min(len, I2CP_HEADER_SIZE - m_HeaderFill);
        memcpy(m_Header.data() + m_HeaderFill, buf, n);
        m_HeaderFill += n;
        buf += n;
        len -= n;
        break;
      }
      case ePayload: {
        size_t n = std::min(len, m_PayloadLen - m_PayloadFill);
        memcpy(m_Payload.data() + m_PayloadFill, buf, n);
        m_PayloadFill += n;
        buf += n;
        len -= n;
        break;
      }
      case eFailed:
        break;
    }
  }
  return m_State != eFailed;
}

std::vector<uint8_t> BuildI2CPFrame(uint8_t type, const uint8_t* payload, size_t len) {
  const size_t size = len + I2CP_HEADER_SIZE;
  // The limit counts the header, so the largest payload is 65530 bytes, while the length field
  // written below counts the payload alone.
  if (size > I2CP_MAX_MESSAGE_LENGTH) {
    LogPrint(eLogError, "I2CP: Message to send is too long ", size);
    return {};
  }
  std::vector<uint8_t> frame(size);
  i2p::util::PutBE32(frame.data() + I2CP_HEADER_LENGTH_OFFSET, uint32_t(len));
  frame[I2CP_HEADER_TYPE_OFFSET] = type;
  if (len) memcpy(frame.data() + I2CP_HEADER_SIZE, payload, len);
  return frame;
}

std::vector<uint8_t> CreateSetDatePayload(uint64_t nowMs) {
  // 8 bytes of time, a length byte and 6 characters make 15; sizeof counts the closing NUL, hence
  // the - 1.
  std::vector<uint8_t> payload(8 + 1 + sizeof(I2CP_CLIENT_API_VERSION) - 1);
  i2p::util::PutBE64(payload.data(), nowMs);
  i2p::util::WritePrefixedString(I2CP_CLIENT_API_VERSION, sizeof(I2CP_CLIENT_API_VERSION) - 1, payload.data() + 8,
                                 payload.size() - 8);
  return payload;
}

std::vector<uint8_t> CreateBandwidthLimitsPayload(uint32_t inbound, uint32_t outbound) {
  std::vector<uint8_t> payload(64, 0);
  i2p::util::PutBE32(payload.data(), inbound);
  i2p::util::PutBE32(payload.data() + 4, outbound);
  return payload;
}

std::array<uint8_t, 3> CreateSessionStatusPayload(uint16_t sessionID, uint8_t status) {
  std::array<uint8_t, 3> p{};
  i2p::util::PutBE16(p.data(), sessionID);
  p[2] = status;
  return p;
}

std::array<uint8_t, 15> CreateMessageStatusPayload(uint16_t sessionID, uint32_t msgID, uint8_t status, uint32_t nonce) {
  std::array<uint8_t, 15> p{};
  i2p::util::PutBE16(p.data(), sessionID);
  i2p::util::PutBE32(p.data() + 2, msgID);
  p[6] = status;
  // Bytes 7 to 10 go out as zero, between the status and the nonce.
  i2p::util::PutBE32(p.data() + 7, 0);
  i2p::util::PutBE32(p.data() + 11, nonce);
  return p;
}

// Bytes 6 to 9 are skipped. A type other than 0 or 1 still returns eOk with hash and name
// untouched, so the caller must check the type.
I2CPHostLookupParse ParseHostLookup(const uint8_t* buf, size_t len, I2CPHostLookup& out) {
  if (len < 2) return I2CPHostLookupParse::eTooShort;
  out.sessionID = i2p::util::BufBE16(buf);
  if (len < 6) return I2CPHostLookupParse::eTooShort;
  out.requestID = i2p::util::BufBE32(buf + 2);
  if (len < 11) return I2CPHostLookupParse::eTooShort;
  out.requestType = buf[10];
  if (out.requestType == 0) {
    if (len < 11 + 32) return I2CPHostLookupParse::eTooShort;
    memcpy(out.hash.data(), buf + 11, 32);
  } else if (out.requestType == 1) {
    if (len < 12 || len < size_t(12) + buf[11]) return I2CPHostLookupParse::eTooShort;
    out.name = std::string(i2p::util::ReadPrefixedString(buf + 11, len - 11));
  }
  return I2CPHostLookupParse::eOk;
}

size_t GetI2CPPrivateKeyLength(uint16_t cryptoType) {
  if (cryptoType == i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL ||
      cryptoType == i2p::crypto::CRYPTO_KEY_TYPE_ECIES_P256_SHA256_AES256CBC)
    return 256;
  if (cryptoType >= i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD &&
      cryptoType <= i2p::crypto::CRYPTO_KEY_TYPE_ECIES_MLKEM1024_X25519_AEAD)
    return 32;
  return 0;
}

I2CPKeyRecordsParse ParseI2CPKeyRecords(const uint8_t* buf, size_t len, std::vector<I2CPKeyRecord>& out) {
  if (!len) return I2CPKeyRecordsParse::eTruncated;
  const int n = buf[0];
  size_t offset = 1;
  for (int i = 0; i < n; i++) {
    // offset never passes len, so this subtraction cannot wrap.
    if (len - offset < 4) return I2CPKeyRecordsParse::eTruncated;
    I2CPKeyRecord r;
    r.cryptoType = i2p::util::BufBE16(buf + offset);
    r.keyLen = i2p::util::BufBE16(buf + offset + 2);
    offset += 4;
    if (len - offset < r.keyLen) return I2CPKeyRecordsParse::eTruncated;
    const size_t expected = GetI2CPPrivateKeyLength(r.cryptoType);
    // An unknown type yields 0 and needs its own test, or a record with keyLen 0 would match it.
    if (!expected || r.keyLen != expected) {
      LogPrint(eLogError, "I2CP: Private key of type ", r.cryptoType, " has length ", r.keyLen, ", expected ",
               expected);
      return I2CPKeyRecordsParse::eWrongKeyLength;
    }
    // Points into buf, so the record must not outlive the message.
    r.key = buf + offset;
    offset += r.keyLen;
    out.push_back(r);
  }
  return I2CPKeyRecordsParse::eOk;
}

}  // namespace client
}  // namespace i2p
