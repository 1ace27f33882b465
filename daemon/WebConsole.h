#ifndef ZORV_WEB_CONSOLE_H
#define ZORV_WEB_CONSOLE_H

// The web console's request path without sockets: the accumulation of a request's header
// block, authentication, the Host check, the dispatch to pages and commands, and the reply's
// bytes. The server (HTTPServer) feeds it what its connections read; tests and the fuzzer
// drive it directly.

#include <cstddef>
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "ConsoleState.h"
#include "util/HTTP.h"

namespace i2p {
namespace http {

// Bytes a request's header block may take, its empty line included.
constexpr size_t kMaxRequestSize = 8192;
// A command token stays valid this long after it was issued (until a later token is issued).
constexpr uint64_t kCommandTokenLifetime = 30;  // seconds
// Bounds of the transit-tunnel limit a command may set.
constexpr uint32_t kMinTransitLimit = 2, kMaxTransitLimit = 10000000;
// The registration service the registration line's form posts to.
constexpr char kRegistrationServiceHost[] = "reg.i2p";

// Collects the bytes of one request until its header block is complete.
class RequestAccumulator {
 public:
  enum Result { eIncomplete, eComplete, eTooLarge, eMalformed };
  // Adds what a read delivered; at most kMaxRequestSize + 1 bytes are kept.
  Result Add(const char* data, size_t len);
  const HTTPRequest& GetRequest() const { return m_Request; }
  // How many more bytes a read may take before the limit is exceeded by one.
  size_t Room() const { return kMaxRequestSize + 1 - m_Buffer.size(); }

 private:
  std::string m_Buffer;
  HTTPRequest m_Request;
};

using QueryParams = std::map<std::string, std::string>;

class WebConsole {
 public:
  explicit WebConsole(ConsoleState& state) : m_State(state) {}

  // The serialised reply to a complete request from the peer's IP address.
  std::string Answer(const HTTPRequest& request, const std::string& peerAddress, const std::string& listenAddress);
  // The reply for a request the accumulator refused (431 too large, 400 malformed).
  static std::string AnswerRefused(RequestAccumulator::Result result);

  bool IsAuthorized(const HTTPRequest& request, const ConsoleSettings& settings, const std::string& peerAddress) const;
  static bool CheckHost(const HTTPRequest& request, const ConsoleSettings& settings, const std::string& listenAddress);

  // Command tokens (HTTPCommands.cpp).
  uint32_t IssueCommandToken();
  bool IsValidToken(const std::string& text) const;
  void ShowCommands(std::ostream& s, const ConsoleSettings& settings, const RouterSnapshot& router, uint32_t token);
  void RunCommand(const std::string& target, HTTPResponse& reply, std::ostream& s, const ConsoleSettings& settings);
  void ApplyLogLevel(const std::string& name);

  size_t NumCommandTokens() const { return m_CommandTokens.size(); }
  ConsoleState& GetState() { return m_State; }

 private:
  void RenderPage(const std::string& target, HTTPResponse& reply, std::ostream& s, const ConsoleSettings& settings,
                  const RouterSnapshot& router);
  static std::string Finish(HTTPResponse& reply, const std::string& body);

  ConsoleState& m_State;
  std::map<uint32_t, uint32_t> m_CommandTokens;  // token -> issue time in seconds
};

// The query parameters of a request target: first occurrence wins, no percent-decoding.
QueryParams ParseQueryParams(const std::string& target);
// The target for a log line: without user information and without the token's value.
std::string TargetForLog(const std::string& target);
// The password generated when authentication is on and none is set: 16 of the 62 digits and
// letters, drawn without bias.
std::string GeneratePassword();

}  // namespace http
}  // namespace i2p

#endif
