#ifndef ZORV_I2P_CONTROL_REQUEST_H
#define ZORV_I2P_CONTROL_REQUEST_H

// The request path of I2PControl, bytes in and bytes out: the framing of a request (raw JSON
// or an HTTP POST), the JSON-RPC envelope, the token check, the dispatch to the methods and
// the reply. The connection runs it after the TLS handshake; tests and the fuzzer call it
// directly.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "I2PControlQueries.h"

namespace i2p {
namespace client {

// One read of a request, and of each piece of its body.
constexpr size_t I2P_CONTROL_REQUEST_BUFFER_SIZE = 1024;
// The largest Content-Length taken.
constexpr uint64_t I2P_CONTROL_MAX_CONTENT_LENGTH = 65536;
// Lifetime of a token from its Authenticate.
constexpr uint64_t I2P_CONTROL_TOKEN_EXPIRATION = 3600;  // seconds
// Tokens kept at once; the oldest goes first.
constexpr size_t I2P_CONTROL_MAX_TOKENS = 1024;

// Collects the bytes of one request: the first read, then the rest of a POST body.
class I2PControlRequestReader {
 public:
  enum Status {
    eDrop,      // malformed or too large: closed without a reply
    eNeedMore,  // Missing() more body bytes are awaited
    eReady      // Json() holds the request, or Error() the reason for a -32700 reply
  };

  Status Begin(std::string_view firstRead);
  // Bytes of the body that came after the first read; an empty piece (the peer closed) ends it.
  Status Append(std::string_view piece);

  bool IsHttp() const { return m_Http; }
  uint64_t Missing() const { return m_Missing; }
  const std::string& Json() const { return m_Json; }
  const std::string& Error() const { return m_Error; }

 private:
  bool m_Http = false;
  uint64_t m_Missing = 0;
  std::string m_Json, m_Error;
};

// What a connection sends back.
struct I2PControlReply {
  std::string bytes;            // framed: with the HTTP header for a POST
  bool failedAuthenticate = false;  // sent only after the failure delay
};

class I2PControlHandler : public I2PControlQueries {
 public:
  // Arms the shutdown timer: the router stops that many seconds from now (or at once when a
  // wait was pending).
  using ShutdownScheduler = std::function<void(int seconds)>;

  I2PControlHandler(I2PControlState& state, std::string password, ShutdownScheduler shutdown);

  // The reply of a request that Begin/Append made ready.
  I2PControlReply HandleRequest(const I2PControlRequestReader& request);
  // The reply body (one JSON object and a line feed) for one JSON text.
  std::string ProcessJson(const std::string& json, bool* failedAuthenticate = nullptr);
  // The reply body of a request that could not be handled.
  static std::string ErrorReply(int code, const std::string& message);
  // The HTTP header of a reply with that body, dated now.
  std::string HttpHeader(size_t bodyLength) const;

  bool CheckToken(const std::string& token);
  size_t NumTokens() const { return m_Tokens.size(); }

 private:
  using MethodHandler = void (I2PControlHandler::*)(const I2PControlTree& params, std::ostream& results);
  void HandleAuthenticate(const I2PControlTree& params, std::ostream& results);
  void HandleEcho(const I2PControlTree& params, std::ostream& results);
  void HandleI2PControl(const I2PControlTree& params, std::ostream& results);
  void HandleRouterManager(const I2PControlTree& params, std::ostream& results);
  void HandleRouterInfoMethod(const I2PControlTree& params, std::ostream& results) { HandleRouterInfo(params, results); }
  void HandleNetworkSettingMethod(const I2PControlTree& params, std::ostream& results) {
    HandleNetworkSetting(params, results);
  }
  void HandleClientServicesInfoMethod(const I2PControlTree& params, std::ostream& results) {
    HandleClientServicesInfo(params, results);
  }
  void HandleLocalDestinationInfoMethod(const I2PControlTree& params, std::ostream& results) {
    HandleLocalDestinationInfo(params, results);
  }
  // False when the value is refused.
  bool SetControlPassword(const std::string& value);
  void RequestReseed(std::ostream& results);
  void RequestShutdown(std::ostream& results);
  void RequestShutdownGraceful(std::ostream& results);

  struct Token {
    uint64_t expiration;
    uint64_t issued;  // order of issue
  };
  std::string m_Password;
  ShutdownScheduler m_Shutdown;
  std::map<std::string, Token> m_Tokens;
  uint64_t m_TokensIssued = 0;
  bool m_FailedAuthenticate = false;
  std::map<std::string, MethodHandler> m_MethodHandlers;
  std::map<std::string, bool (I2PControlHandler::*)(const std::string&)> m_SettingHandlers;
  std::map<std::string, void (I2PControlHandler::*)(std::ostream&)> m_RouterManagerHandlers;
};

}  // namespace client
}  // namespace i2p

#endif
