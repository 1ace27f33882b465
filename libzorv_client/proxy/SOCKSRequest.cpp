/*
 * Parses a client's SOCKS 4, 4a or 5 handshake one byte at a time, builds the replies and keeps
 * the table of made-up 255.x.y.z addresses. Feed is a state machine whose progress lives in
 * members, so input may be split anywhere. Replies are appended to the caller's buffer as the
 * method choice, the password check and the final validation are reached. A fully read request
 * goes through Validate, which lets only name targets pass. FakeAddressTable and ParseFakeAddress
 * share no state with the parser.
 */
#include "proxy/SOCKSRequest.h"

#include "util/Log.h"

namespace i2p {
namespace proxy {

namespace {

// High byte first, as SOCKS sends ports: 8080 becomes 0x1F 0x90.
void PutPort(std::vector<uint8_t>& out, uint16_t port) {
  out.push_back(uint8_t(port >> 8));
  out.push_back(uint8_t(port));
}

void PutIPv4(std::vector<uint8_t>& out, uint32_t a) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(uint8_t(a >> shift));
}

// The size test comes first because size() - 4 would wrap around on a shorter name.
bool IsI2PName(const std::string& name) {
  return name.size() >= 4 && name.compare(name.size() - 4, 4, ".i2p") == 0;
}

// BIND is missing here although Feed accepts it, so a BIND request is read to its end and then
// refused by Validate.
bool TakesNameTarget(uint8_t command) {
  return command == SOCKS_CMD_CONNECT || command == SOCKS_CMD_UDP || command == SOCKS_CMD_RESOLVE;
}

}  // namespace

// In a version 4 reply the port precedes the address, the reverse of version 5.
std::vector<uint8_t> GenerateSOCKS4Response(uint8_t code, uint32_t address, uint16_t port) {
  std::vector<uint8_t> out{0x00, code};
  PutPort(out, port);
  PutIPv4(out, address);
  return out;
}

// Only the fields that belong to addressType are used. Any type other than IPv6 or DNS is written
// as IPv4, so the reply always carries a well-formed address.
std::vector<uint8_t> GenerateSOCKS5Response(uint8_t code, uint8_t addressType, uint32_t ipv4,
                                            const std::array<uint8_t, 16>& ipv6, const std::string& host,
                                            uint16_t port) {
  std::vector<uint8_t> out{0x05, code, 0x00};
  switch (addressType) {
    case SOCKS_ADDR_IPV6:
      out.push_back(SOCKS_ADDR_IPV6);
      out.insert(out.end(), ipv6.begin(), ipv6.end());
      PutPort(out, port);
      break;
    case SOCKS_ADDR_DNS:
      if (IsI2PName(host)) {
        // the name of an I2P destination is not an address the client could use
        out.push_back(SOCKS_ADDR_IPV4);
        PutIPv4(out, 0);
        PutPort(out, 0);
      } else {
        out.push_back(SOCKS_ADDR_DNS);
        // The length is a single byte, so host must not exceed 255 bytes.
        out.push_back(uint8_t(host.size()));
        out.insert(out.end(), host.begin(), host.end());
        PutPort(out, port);
      }
      break;
    default:
      out.push_back(SOCKS_ADDR_IPV4);
      PutIPv4(out, ipv4);
      PutPort(out, port);
  }
  return out;
}

// Looks at every position of the longer string and never stops at the first difference, so the
// running time does not tell how much of a guess matched.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  // The length difference has to be recorded up front: missing bytes count as 0 below, so a string
  // and the same string with a zero byte appended would otherwise compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= x ^ y;
  }
  return diff == 0;
}

std::vector<uint8_t> SOCKSRequest::FailureReply(uint8_t code) const {
  // Callers pass version 5 codes for both versions. Those lie below SOCKS4_OK and turn into
  // SOCKS4_FAIL, while genuine version 4 codes go through unchanged.
  if (m_Version == 4) return GenerateSOCKS4Response(code < SOCKS4_OK ? SOCKS4_FAIL : code, m_Socks4Address, m_Port);
  return GenerateSOCKS5Response(code, m_AddressType, m_IPv4, m_IPv6, m_Host, m_Port);
}

// Version 4 replies have no room for a name, so boundName and port are used for version 5 only and
// a version 4 client gets its own address and port back.
std::vector<uint8_t> SOCKSRequest::SuccessReply(const std::string& boundName, uint16_t port) const {
  if (m_Version == 4) return GenerateSOCKS4Response(SOCKS4_OK, m_Socks4Address, m_Port);
  return GenerateSOCKS5Response(SOCKS5_OK, SOCKS_ADDR_DNS, 0, {}, boundName, port);
}

// Appends the reply behind whatever out already holds, since an earlier method choice may still be
// waiting there to be sent.
SOCKSRequest::Result SOCKSRequest::Fail(uint8_t code, std::vector<uint8_t>& out) const {
  if (m_Version == 5)
    LogPrint(eLogWarning, "SOCKS: v5 request failed: ", int(code));
  else
    LogPrint(eLogWarning, "SOCKS: v4 request failed: ", int(code));
  const auto reply = FailureReply(code);
  out.insert(out.end(), reply.begin(), reply.end());
  return eFail;
}

// Runs once the whole request is read, so the reply can repeat the requested address. Literal IPv4
// and IPv6 targets are refused even for supported commands.
SOCKSRequest::Result SOCKSRequest::Validate(std::vector<uint8_t>& out) const {
  if (TakesNameTarget(m_Command)) {
    if (m_AddressType == SOCKS_ADDR_DNS) return eComplete;
    if (m_Version == 4)
      LogPrint(eLogError, "SOCKS: Request with v4a rejected because it's actually SOCKS4");
    else
      LogPrint(eLogError, "SOCKS: v5 unsupported address type: ", int(m_AddressType));
    return Fail(SOCKS5_ADDR_UNSUP, out);
  }
  LogPrint(eLogError, "SOCKS: Unsupported command: ", int(m_Command));
  return Fail(SOCKS5_CMD_UNSUP, out);
}

SOCKSRequest::Result SOCKSRequest::ChooseAuthMethod(std::vector<uint8_t>& out) {
  // Without configured credentials a password is only a label the client may send (for
  // example to keep its circuits apart); no authentication wins whenever it is offered.
  if (m_Credentials)
    m_Method = m_OfferedPassword ? SOCKS_AUTH_USER_PASSWORD : SOCKS_AUTH_NO_ACCEPTABLE;
  else
    m_Method = m_OfferedNone       ? SOCKS_AUTH_NONE
               : m_OfferedPassword ? SOCKS_AUTH_USER_PASSWORD
                                   : SOCKS_AUTH_NO_ACCEPTABLE;
  // The answer goes out even when nothing suits, so the client learns of the refusal before eFail
  // ends the exchange.
  out.push_back(0x05);
  out.push_back(m_Method);
  if (m_Method == SOCKS_AUTH_NO_ACCEPTABLE) {
    LogPrint(eLogWarning, "SOCKS: v5 authentication negotiation failed");
    return eFail;
  }
  LogPrint(eLogDebug, "SOCKS: v5 choosing authentication method: ", int(m_Method));
  // Without a password exchange the next byte already belongs to the request, which starts with
  // its own version byte.
  m_State = m_Method == SOCKS_AUTH_USER_PASSWORD ? READ_AUTH_VERSION : READ_V5_VERSION;
  return eNeedMore;
}

// Without configured credentials any user name and password are accepted; the exchange still has
// to be answered because the method was chosen.
SOCKSRequest::Result SOCKSRequest::CheckCredentials(std::vector<uint8_t>& out) {
  bool ok = true;
  if (m_Credentials) {
    // Both comparisons finish before they are combined; joining the calls with && would skip the
    // password check after a wrong user name.
    const bool userOk = ConstantTimeEquals(m_User, m_Credentials->user);
    const bool passOk = ConstantTimeEquals(m_Password, m_Credentials->password);
    ok = userOk && passOk;
    m_User.clear();
    m_Password.clear();
  }
  out.push_back(0x01);
  out.push_back(ok ? 0x00 : 0x01);
  if (!ok) {
    LogPrint(eLogWarning, "SOCKS: v5 user/password rejected");
    return eFail;
  }
  LogPrint(eLogDebug, "SOCKS: v5 user/password response");
  m_State = READ_V5_VERSION;
  return eNeedMore;
}

SOCKSRequest::Result SOCKSRequest::Feed(const uint8_t* data, size_t len, std::vector<uint8_t>& out,
                                        size_t& consumed) {
  // Stays 0 on every failure path, so the count means something only for eNeedMore and for a
  // request read to its end.
  consumed = 0;
  for (size_t i = 0; i < len; i++) {
    const uint8_t b = data[i];
    Result r = eNeedMore;
    bool complete = false;
    switch (m_State) {
      case READ_VERSION:
        m_Version = b;
        if (b == 5)
          m_State = READ_METHOD_COUNT;
        else if (b == 4)
          m_State = READ_COMMAND;
        else {
          // With an unknown version there is no reply format to use, hence eClose with nothing
          // written.
          LogPrint(eLogError, "SOCKS: Rejected invalid version: ", int(b));
          return eClose;
        }
        break;
      case READ_COMMAND:
        if (b == SOCKS_CMD_CONNECT || b == SOCKS_CMD_BIND || b == SOCKS_CMD_RESOLVE ||
            (b == SOCKS_CMD_UDP && m_Version == 5)) {
          m_Command = b;
          if (m_Version == 4) {
            m_State = READ_PORT;
            m_BytesLeft = 2;
          } else
            m_State = READ_RESERVED;
        } else {
          LogPrint(eLogError, "SOCKS: Invalid command: ", int(b));
          return Fail(SOCKS5_GEN_FAIL, out);
        }
        break;
      case READ_PORT:
        // The cast drops older bits, so after two bytes only those two count: 0x1F then 0x90 gives
        // 31 * 256 + 144 = 8080.
        m_Port = uint16_t(m_Port * 256 + b);
        if (!--m_BytesLeft) {
          if (m_Version == 4) {
            m_State = READ_IPV4;
            m_AddressType = SOCKS_ADDR_IPV4;
            m_IPv4 = 0;
            m_BytesLeft = 4;
          } else
            complete = true;
        }
        break;
      case READ_IPV4:
        m_IPv4 = m_IPv4 * 256 + b;
        if (!--m_BytesLeft) {
          if (m_Version == 4) {
            // Kept apart from m_IPv4 because it both reveals the 4a form and is echoed in version
            // 4 replies.
            m_Socks4Address = m_IPv4;
            m_State = READ_V4_USERID;
          } else {
            m_State = READ_PORT;
            m_BytesLeft = 2;
          }
        }
        break;
      case READ_V4_USERID:
        // The user ID is skipped, not stored; its zero byte ends it.
        if (b == 0) {
          if (m_Socks4Address >= 1 && m_Socks4Address <= 255) {
            m_AddressType = SOCKS_ADDR_DNS;
            m_Host.clear();
            m_State = READ_V4A_HOST;
          } else
            complete = true;
        }
        break;
      case READ_V4A_HOST:
        if (b == 0)
          complete = true;
        else if (m_Host.size() >= SOCKS_MAX_HOST_NAME) {
          LogPrint(eLogError, "SOCKS: v4a req failed: destination is too large");
          return Fail(SOCKS4_FAIL, out);
        } else
          m_Host.push_back(char(b));
        break;
      case READ_METHOD_COUNT:
        m_BytesLeft = b;
        m_State = READ_METHODS;
        if (b == 0) r = ChooseAuthMethod(out);  // nothing offered: no acceptable method
        break;
      case READ_METHODS:
        if (b == SOCKS_AUTH_NONE) m_OfferedNone = true;
        if (b == SOCKS_AUTH_USER_PASSWORD) m_OfferedPassword = true;
        if (!--m_BytesLeft) r = ChooseAuthMethod(out);
        break;
      case READ_V5_VERSION:
        if (b != 5) {
          LogPrint(eLogError, "SOCKS: v5 rejected unknown request version: ", int(b));
          return Fail(SOCKS5_GEN_FAIL, out);
        }
        m_State = READ_COMMAND;
        break;
      case READ_RESERVED:
        if (b != 0) {
          LogPrint(eLogError, "SOCKS: v5 unknown reserved field: ", int(b));
          return Fail(SOCKS5_GEN_FAIL, out);
        }
        m_State = READ_ADDRESS_TYPE;
        break;
      case READ_ADDRESS_TYPE:
        if (b == SOCKS_ADDR_IPV4) {
          m_AddressType = SOCKS_ADDR_IPV4;
          m_IPv4 = 0;
          m_BytesLeft = 4;
          m_State = READ_IPV4;
        } else if (b == SOCKS_ADDR_DNS)
          m_State = READ_HOST_LENGTH;
        else if (b == SOCKS_ADDR_IPV6) {
          m_AddressType = SOCKS_ADDR_IPV6;
          m_IPv6Pos = 0;
          m_BytesLeft = 16;
          m_State = READ_IPV6;
        } else {
          LogPrint(eLogError, "SOCKS: v5 unknown address type: ", int(b));
          return Fail(SOCKS5_GEN_FAIL, out);
        }
        break;
      case READ_IPV6:
        m_IPv6[m_IPv6Pos++] = b;
        if (!--m_BytesLeft) {
          m_State = READ_PORT;
          m_BytesLeft = 2;
        }
        break;
      case READ_HOST_LENGTH:
        m_AddressType = SOCKS_ADDR_DNS;
        m_Host.clear();
        // A zero length must not reach READ_HOST, where the counter is decremented before it is
        // tested.
        if (b == 0) {
          LogPrint(eLogError, "SOCKS: v5 empty host name");
          return Fail(SOCKS5_GEN_FAIL, out);
        }
        m_BytesLeft = b;
        m_State = READ_HOST;
        break;
      case READ_HOST:
        m_Host.push_back(char(b));
        if (!--m_BytesLeft) {
          m_State = READ_PORT;
          m_BytesLeft = 2;
        }
        break;
      case READ_AUTH_VERSION:
        if (b != 1) {
          LogPrint(eLogError, "SOCKS: v5 rejected invalid username/password subnegotiation: ", int(b));
          return Fail(SOCKS5_GEN_FAIL, out);
        }
        m_State = READ_USER_LENGTH;
        break;
      case READ_USER_LENGTH:
        // An empty user name skips READ_USER for the same reason, and an empty password goes
        // straight to CheckCredentials.
        if (b) {
          m_BytesLeft = b;
          m_State = READ_USER;
        } else
          m_State = READ_PASSWORD_LENGTH;
        break;
      case READ_USER:
        // Kept only when there is something to compare with; otherwise the bytes are just counted
        // off.
        if (m_Credentials) m_User.push_back(char(b));
        if (!--m_BytesLeft) m_State = READ_PASSWORD_LENGTH;
        break;
      case READ_PASSWORD_LENGTH:
        if (b) {
          m_BytesLeft = b;
          m_State = READ_PASSWORD;
        } else
          r = CheckCredentials(out);
        break;
      case READ_PASSWORD:
        if (m_Credentials) m_Password.push_back(char(b));
        if (!--m_BytesLeft) r = CheckCredentials(out);
        break;
      // REQUEST_COMPLETE also lands here, so feeding more bytes after a finished request yields
      // eClose.
      default:
        LogPrint(eLogError, "SOCKS: Parse state?? ", int(m_State));
        return eClose;
    }
    // After a successful method choice or password check the loop goes on, so a client may send
    // the following step in the same buffer.
    if (r != eNeedMore) return r;
    if (complete) {
      m_State = REQUEST_COMPLETE;
      // Bytes behind the request stay with the caller. A SOCKS4a request for a.i2p with an empty
      // user ID takes 15 bytes, so with 3 more behind it consumed is 15 of 18.
      consumed = i + 1;
      return Validate(out);
    }
  }
  consumed = len;
  return eNeedMore;
}

// The limit is at least 1, so a full table has an entry to evict, and at most 0xFFFFFF, one less
// than the number of 24-bit values, so one stays free.
FakeAddressTable::FakeAddressTable(Hash hash, size_t maxEntries)
    : m_Hash(hash ? std::move(hash) : Hash([](const std::string& s) { return uint64_t(std::hash<std::string>()(s)); })),
      m_MaxEntries(std::max<size_t>(1, std::min<size_t>(maxEntries, 0xFFFFFF))) {}

// A known name keeps its address but not a fresher place in m_Order: eviction follows first
// allocation, not last use. All three containers must change together.
uint32_t FakeAddressTable::Allocate(const std::string& name) {
  if (auto it = m_ByName.find(name); it != m_ByName.end()) return it->second;
  if (m_ByAddress.size() >= m_MaxEntries) {
    // Copied, because pop_front destroys the element that is still needed for the lookup.
    const std::string oldest = m_Order.front();
    m_Order.pop_front();
    auto it = m_ByName.find(oldest);
    m_ByAddress.erase(it->second);
    m_ByName.erase(it);
  }
  uint32_t low = uint32_t(m_Hash(name)) & 0xFFFFFF;
  while (m_ByAddress.count(0xFF000000u | low)) low = (low + 1) & 0xFFFFFF;  // a free one exists: bounded
  const uint32_t address = 0xFF000000u | low;
  m_ByAddress.emplace(address, name);
  m_ByName.emplace(name, address);
  m_Order.push_back(name);
  return address;
}

// An empty result means the address was never handed out or its entry has been evicted.
std::string FakeAddressTable::Find(uint32_t address) const {
  auto it = m_ByAddress.find(address);
  return it == m_ByAddress.end() ? std::string() : it->second;
}

std::optional<uint32_t> ParseFakeAddress(std::string_view text) {
  if (text.size() < 4 || text.substr(0, 4) != "255.") return std::nullopt;
  uint32_t address = 0;
  int parts = 0;
  size_t pos = 0;
  while (parts < 4) {
    size_t digits = 0;
    unsigned value = 0;
    // Reads up to four digits so that an overlong part is seen and rejected below, while value
    // stays at most 9999 and cannot overflow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && digits < 4) {
      value = value * 10 + unsigned(text[pos] - '0');
      pos++;
      digits++;
    }
    if (!digits || digits > 3 || value > 255) return std::nullopt;
    address = address << 8 | value;
    parts++;
    if (parts < 4) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      pos++;
    }
  }
  // Trailing text makes it an ordinary name, as in "255.1.2.3.i2p".
  if (pos != text.size()) return std::nullopt;
  return address;
}

}  // namespace proxy
}  // namespace i2p
