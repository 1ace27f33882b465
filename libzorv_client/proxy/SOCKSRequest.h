#ifndef ZORV_CLIENT_PROXY_SOCKS_REQUEST_H
#define ZORV_CLIENT_PROXY_SOCKS_REQUEST_H

// The SOCKS proxy's request parser without sockets: SOCKS 4, 4a and 5 (RFC 1928, with the
// RFC 1929 user name and password exchange), fed byte by byte in any segmentation, with the
// replies it writes on the way (method choice, password status, failure). Also the reply
// builders and the table of fake addresses that the resolve command hands out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace i2p {
namespace proxy {

constexpr uint8_t SOCKS4_OK = 90;
constexpr uint8_t SOCKS4_FAIL = 91;
constexpr uint8_t SOCKS5_OK = 0;
constexpr uint8_t SOCKS5_GEN_FAIL = 1;
constexpr uint8_t SOCKS5_NET_UNREACH = 3;
constexpr uint8_t SOCKS5_HOST_UNREACH = 4;
constexpr uint8_t SOCKS5_CMD_UNSUP = 7;
constexpr uint8_t SOCKS5_ADDR_UNSUP = 8;

constexpr uint8_t SOCKS_CMD_CONNECT = 1, SOCKS_CMD_BIND = 2, SOCKS_CMD_UDP = 3, SOCKS_CMD_RESOLVE = 0xF0;
constexpr uint8_t SOCKS_ADDR_IPV4 = 1, SOCKS_ADDR_DNS = 3, SOCKS_ADDR_IPV6 = 4;
constexpr uint8_t SOCKS_AUTH_NONE = 0, SOCKS_AUTH_USER_PASSWORD = 2, SOCKS_AUTH_NO_ACCEPTABLE = 0xFF;

// Seconds a client has to finish its request, and an upstream proxy its exchange.
constexpr int SOCKS_NEGOTIATION_TIMEOUT = 30;
// Each read from the client takes at most this many bytes.
constexpr size_t SOCKS_RECV_BUFFER_SIZE = 8192;
// Longest target host name (one length byte).
constexpr size_t SOCKS_MAX_HOST_NAME = 255;
// Fake addresses the resolve command keeps; the oldest goes when a new name needs room.
constexpr size_t SOCKS_MAX_FAKE_ADDRESSES = 65536;

enum SOCKSParseState {
  READ_VERSION = 0,
  READ_COMMAND,
  READ_PORT,
  READ_IPV4,
  READ_V4_USERID,
  READ_V4A_HOST,
  READ_METHOD_COUNT,
  READ_METHODS,
  READ_V5_VERSION,
  READ_RESERVED,
  READ_ADDRESS_TYPE,
  READ_IPV6,
  READ_HOST_LENGTH,
  READ_HOST,
  READ_AUTH_VERSION,
  READ_USER_LENGTH,
  READ_USER,
  READ_PASSWORD_LENGTH,
  READ_PASSWORD,
  REQUEST_COMPLETE,
  UPSTREAM_RESOLVING,
  UPSTREAM_CONNECTING,
  UPSTREAM_NEGOTIATING,
};

// The user name and password the proxy asks for; none configured: any client may use it.
struct SOCKSCredentials {
  std::string user, password;
};

class SOCKSRequest {
 public:
  enum Result {
    eNeedMore,  // write the replies (if any) and read on
    eComplete,  // the request is complete and valid; write the replies (if any) first
    eFail,      // write the replies (the last one a refusal), then close
    eClose,     // close without a reply
  };

  explicit SOCKSRequest(std::optional<SOCKSCredentials> credentials = std::nullopt)
      : m_Credentials(std::move(credentials)) {}

  // Takes the bytes; replies to write are appended to out. On eComplete, consumed is the
  // number of bytes of this call that belong to the request (the rest is early data).
  Result Feed(const uint8_t* data, size_t len, std::vector<uint8_t>& out, size_t& consumed);

  // The reply that refuses the request with the code (SOCKS 4: 91 for a code below 90).
  std::vector<uint8_t> FailureReply(uint8_t code) const;
  // The success reply naming a bound host and port (SOCKS 4: 00 5A port address).
  std::vector<uint8_t> SuccessReply(const std::string& boundName, uint16_t port) const;

  uint8_t GetVersion() const { return m_Version; }
  uint8_t GetCommand() const { return m_Command; }
  uint8_t GetAddressType() const { return m_AddressType; }
  const std::string& GetHost() const { return m_Host; }
  void SetHost(std::string host) { m_Host = std::move(host); }
  uint16_t GetPort() const { return m_Port; }
  uint32_t GetIPv4() const { return m_IPv4; }
  const std::array<uint8_t, 16>& GetIPv6() const { return m_IPv6; }
  uint32_t GetSocks4Address() const { return m_Socks4Address; }
  SOCKSParseState GetState() const { return m_State; }
  void SetState(SOCKSParseState state) { m_State = state; }
  uint8_t GetChosenMethod() const { return m_Method; }

 private:
  Result Fail(uint8_t code, std::vector<uint8_t>& out) const;
  Result Validate(std::vector<uint8_t>& out) const;
  Result ChooseAuthMethod(std::vector<uint8_t>& out);
  Result CheckCredentials(std::vector<uint8_t>& out);

  std::optional<SOCKSCredentials> m_Credentials;
  SOCKSParseState m_State = READ_VERSION;
  uint16_t m_BytesLeft = 1;  // 16 bits: a count byte of 0 is not wrapped to 256
  uint8_t m_Version = 0;
  uint8_t m_Command = 0;
  uint8_t m_AddressType = SOCKS_ADDR_IPV4;
  uint32_t m_IPv4 = 0;
  std::array<uint8_t, 16> m_IPv6{};
  size_t m_IPv6Pos = 0;
  std::string m_Host;
  uint16_t m_Port = 0;
  uint32_t m_Socks4Address = 0;
  uint8_t m_Method = SOCKS_AUTH_NO_ACCEPTABLE;
  bool m_OfferedNone = false, m_OfferedPassword = false;
  std::string m_User, m_Password;  // only with configured credentials, for the comparison
};

// The reply builders.
std::vector<uint8_t> GenerateSOCKS4Response(uint8_t code, uint32_t address, uint16_t port);
// address type 1 with the IPv4 address, 4 with the IPv6 bytes, 3 with the host name.
std::vector<uint8_t> GenerateSOCKS5Response(uint8_t code, uint8_t addressType, uint32_t ipv4,
                                            const std::array<uint8_t, 16>& ipv6, const std::string& host,
                                            uint16_t port);

// Comparison whose time depends only on the lengths.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

// Fake IPv4 addresses (255.x.y.z) for host names. A name gets 255 and the low three bytes of
// its hash; when another name holds that address the next free one is taken. Bounded: the
// oldest name goes when the table is full.
class FakeAddressTable {
 public:
  using Hash = std::function<uint64_t(const std::string&)>;
  explicit FakeAddressTable(Hash hash = nullptr, size_t maxEntries = SOCKS_MAX_FAKE_ADDRESSES);

  uint32_t Allocate(const std::string& name);
  // The name of the address, or empty.
  std::string Find(uint32_t address) const;
  bool Empty() const { return m_ByAddress.empty(); }
  size_t Size() const { return m_ByAddress.size(); }

 private:
  Hash m_Hash;
  size_t m_MaxEntries;
  std::map<uint32_t, std::string> m_ByAddress;
  std::map<std::string, uint32_t> m_ByName;
  std::deque<std::string> m_Order;
};

// "255.x.y.z" parsed, or nullopt.
std::optional<uint32_t> ParseFakeAddress(std::string_view text);

}  // namespace proxy
}  // namespace i2p

#endif
