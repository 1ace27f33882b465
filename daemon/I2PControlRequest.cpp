/*
 * Turns the bytes of one control request into the bytes of its reply. The reader strips an
 * optional HTTP POST header and counts the body bytes still to come; once it is ready,
 * HandleRequest passes the JSON text to ProcessJson, which looks up the method, checks the token
 * and lets a handler write its entries between the result's braces. Handlers share the password
 * and the token table, so a token from Authenticate opens the other methods until it expires, is
 * pushed out or the password changes. Exceptions thrown along the way become error replies, so a
 * handler may simply throw on bad parameters.
 */
#include "I2PControlRequest.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <ctime>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json.hpp>
#include <boost/property_tree/json_parser.hpp>

#include "util/Base.h"
#include "util/Log.h"

namespace i2p {
namespace client {

namespace {

// Property tree paths split at dots by default; with NUL as the separator a name containing dots
// stays one key.
I2PControlTree::path_type Key(const std::string& name) { return I2PControlTree::path_type(name, '\0'); }

// The comparison reads a.size() bytes from both buffers, so the sizes must match first. For equal
// sizes its duration does not depend on where the bytes differ.
bool SameBytes(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The id as the request gave it: a number as a number, a string as a string, anything else
// (null, true, an object, a list) as null.
void WriteId(std::ostream& s, const std::string& json, const std::string& idText) {
  // The property tree keeps every value as text, so 7 and "7" look the same there. The request is
  // parsed a second time only to learn which type the id had.
  boost::system::error_code ec;
  const boost::json::value v = boost::json::parse(json, ec);
  const boost::json::value* id = nullptr;
  if (!ec && v.is_object()) id = v.as_object().if_contains("id");
  // The text goes out unquoted here, so it must itself parse as a number. Writing the text rather
  // than the parsed value keeps the sender's spelling, such as 1.0.
  boost::system::error_code idError;
  if (id && id->is_number() && boost::json::parse(idText, idError).is_number() && !idError)
    s << idText;
  else if (id && id->is_string())
    WriteJsonString(s, idText);
  else
    s << "null";
}

}  // namespace

// Anything not starting with POST is taken as a complete JSON text. For a POST the whole header
// must be in this first read, as Append only adds to the body.
I2PControlRequestReader::Status I2PControlRequestReader::Begin(std::string_view bytes) {
  m_Http = bytes.size() >= 4 && bytes.substr(0, 4) == "POST";
  if (!m_Http) {
    m_Json.assign(bytes);
    return eReady;
  }
  size_t pos = 0;
  bool closed = false;
  int64_t declared = 0;
  for (;;) {
    const size_t lf = bytes.find('\n', pos);
    if (lf == std::string_view::npos) break;  // a line cut off, or no line left
    const std::string_view line = bytes.substr(pos, lf - pos);
    pos = lf + 1;
    // Lines are cut at the line feed, so the blank line that ends the header still holds its
    // carriage return.
    if (line == "\r") {
      closed = true;
      break;
    }
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos && boost::algorithm::iequals(line.substr(0, colon), "Content-Length")) {
      try {
        // The conversion skips leading spaces and stops at the carriage return, so " 120\r" gives
        // 120. Text without a number throws, and the request then counts as ready with an error to
        // report.
        declared = std::stoll(std::string(line.substr(colon + 1)));
      } catch (const std::exception& e) {
        LogPrint(eLogError, "I2PControl: Exception when handle request: ", e.what());
        m_Error = e.what();
        return eReady;
      }
    }
  }
  if (!closed) {
    LogPrint(eLogError, "I2PControl: Malformed request, HTTP header expected");
    return eDrop;
  }
  // A negative length wraps to a huge unsigned value, so the one limit below rejects it too: -1
  // becomes 18446744073709551615.
  const uint64_t length = uint64_t(declared);
  if (length > I2P_CONTROL_MAX_CONTENT_LENGTH) {
    LogPrint(eLogError, "I2PControl: Content-Length ", length, " exceeds maximum allowed size");
    return eDrop;
  }
  m_Json.assign(bytes.substr(pos));
  // With 300 bytes declared and 180 already read after the header, 120 are missing. The comparison
  // prevents an unsigned wrap when more arrived than was declared.
  m_Missing = length > m_Json.size() ? length - m_Json.size() : 0;
  return m_Missing ? eNeedMore : eReady;
}

I2PControlRequestReader::Status I2PControlRequestReader::Append(std::string_view piece) {
  // A body cut short is still handed on as ready; the JSON parser then judges what arrived.
  if (piece.empty()) {
    m_Missing = 0;
    return eReady;
  }
  m_Json.append(piece);
  // Subtracting no more than is missing keeps the count from wrapping: 10 missing and a piece of
  // 12 give 0.
  m_Missing -= std::min<uint64_t>(m_Missing, piece.size());
  return m_Missing ? eNeedMore : eReady;
}

I2PControlHandler::I2PControlHandler(I2PControlState& state, std::string password, ShutdownScheduler shutdown)
    : I2PControlQueries(state), m_Password(std::move(password)), m_Shutdown(std::move(shutdown)) {
  m_MethodHandlers = {
      {"Authenticate", &I2PControlHandler::HandleAuthenticate},
      {"Echo", &I2PControlHandler::HandleEcho},
      {"I2PControl", &I2PControlHandler::HandleI2PControl},
      {"RouterInfo", &I2PControlHandler::HandleRouterInfoMethod},
      {"RouterManager", &I2PControlHandler::HandleRouterManager},
      {"NetworkSetting", &I2PControlHandler::HandleNetworkSettingMethod},
      {"ClientServicesInfo", &I2PControlHandler::HandleClientServicesInfoMethod},
      {"LocalDestinationInfo", &I2PControlHandler::HandleLocalDestinationInfoMethod},
  };
  m_SettingHandlers = {{"i2pcontrol.password", &I2PControlHandler::SetControlPassword}};
  m_RouterManagerHandlers = {
      {"Reseed", &I2PControlHandler::RequestReseed},
      {"Shutdown", &I2PControlHandler::RequestShutdown},
      {"ShutdownGraceful", &I2PControlHandler::RequestShutdownGraceful},
  };
}

// The id is null in each error reply, even if the request had a readable one. The classic locale
// keeps digit grouping out of the code, which would break the JSON.
std::string I2PControlHandler::ErrorReply(int code, const std::string& message) {
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << "{\"id\":null,\"error\":{\"code\":" << code << ",\"message\":";
  WriteJsonString(s, message);
  s << "},\"jsonrpc\":\"2.0\"}\n";
  return s.str();
}

// The length covers the body alone. The classic locale gives English day and month names and
// ungrouped digits, whatever the global locale is.
std::string I2PControlHandler::HttpHeader(size_t bodyLength) const {
  const std::time_t now = std::time_t(m_State.NowSeconds());
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::ostringstream s;
  s.imbue(std::locale::classic());
  s << "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " << bodyLength
    << "\r\nContent-Type: application/json\r\nDate: " << std::put_time(&tm, "%a, %d %b %Y %T GMT") << "\r\n\r\n";
  return s.str();
}

I2PControlReply I2PControlHandler::HandleRequest(const I2PControlRequestReader& request) {
  I2PControlReply reply;
  // A framing error found by the reader skips the JSON stage and is answered as a parse error,
  // with the HTTP header if it was a POST.
  std::string body = request.Error().empty() ? ProcessJson(request.Json(), &reply.failedAuthenticate)
                                             : ErrorReply(-32700, request.Error());
  if (body.empty()) return reply;  // dropped
  if (request.IsHttp()) reply.bytes = HttpHeader(body.size());
  reply.bytes += body;
  return reply;
}

std::string I2PControlHandler::ProcessJson(const std::string& json, bool* failedAuthenticate) {
  // The handler outlives a single request, so a failure left from an earlier one must be cleared.
  m_FailedAuthenticate = false;
  try {
    I2PControlTree pt;
    std::istringstream in(json);
    boost::property_tree::read_json(in, pt);
    // A missing id, method or params throws and ends in the -32700 reply below. The method is
    // looked up before the token is checked, so an unknown method gets -32601 with or without a
    // token.
    const std::string id = pt.get<std::string>(Key("id"));
    const std::string method = pt.get<std::string>(Key("method"));
    auto it = m_MethodHandlers.find(method);
    if (it == m_MethodHandlers.end()) {
      LogPrint(eLogWarning, "I2PControl: Unknown method ", method);
      return ErrorReply(-32601, "Method not found");
    }
    const I2PControlTree params = pt.get_child(Key("params"));
    if (method != "Authenticate" && !CheckToken(params.get<std::string>(Key("Token"), ""))) {
      LogPrint(eLogWarning, "I2PControl: Invalid or missing token for method ", method);
      return ErrorReply(-32602, "Invalid or missing token");
    }
    // The reply is built in a buffer, so a handler that throws halfway leaves no partial result in
    // what is sent.
    std::ostringstream reply;
    reply.imbue(std::locale::classic());
    reply << "{\"id\":";
    WriteId(reply, json, id);
    reply << ",\"result\":{";
    (this->*(it->second))(params, reply);
    reply << "},\"jsonrpc\":\"2.0\"}\n";
    if (failedAuthenticate) *failedAuthenticate = m_FailedAuthenticate;
    return reply.str();
  } catch (const std::exception& e) {
    LogPrint(eLogError, "I2PControl: Exception when handle request: ", e.what());
    return ErrorReply(-32700, e.what());
  } catch (...) {
    LogPrint(eLogError, "I2PControl: Handle request unknown exception");
    return std::string();
  }
}

// Removes expired tokens before searching, so the table also shrinks here. A token issued at
// second 1000 expires at 4600: it still passes at 4600 and is removed from 4601 on.
bool I2PControlHandler::CheckToken(const std::string& token) {
  const uint64_t now = m_State.NowSeconds();
  for (auto it = m_Tokens.begin(); it != m_Tokens.end();)
    if (it->second.expiration < now)
      it = m_Tokens.erase(it);
    else
      ++it;
  if (token.empty()) return false;
  bool found = false;
  for (const auto& [text, info] : m_Tokens)
    if (SameBytes(text, token)) found = true;  // every entry is compared
  return found;
}

void I2PControlHandler::HandleAuthenticate(const I2PControlTree& params, std::ostream& results) {
  const int api = params.get<int>(Key("API"));
  const std::string password = params.get<std::string>(Key("Password"));
  LogPrint(eLogDebug, "I2PControl: Authenticate API=", api);
  if (!SameBytes(password, m_Password)) {
    LogPrint(eLogError, "I2PControl: Authenticate - Invalid password");
    // A wrong password leaves the result empty rather than producing an error reply; the flag
    // tells the caller to delay it.
    m_FailedAuthenticate = true;
    return;
  }
  uint8_t random[32];
  if (RAND_bytes(random, sizeof(random)) != 1) throw std::runtime_error("no random bytes for a token");
  const std::string token = i2p::data::EncodeBase64(random, sizeof(random));
  // Making room before inserting keeps the table within its limit. Age is judged by the issue
  // counter, since tokens issued within one second share the same expiry.
  if (m_Tokens.size() >= I2P_CONTROL_MAX_TOKENS) {
    auto oldest = std::min_element(m_Tokens.begin(), m_Tokens.end(),
                                   [](const auto& a, const auto& b) { return a.second.issued < b.second.issued; });
    m_Tokens.erase(oldest);
  }
  m_Tokens[token] = Token{m_State.NowSeconds() + I2P_CONTROL_TOKEN_EXPIRATION, m_TokensIssued++};
  AppendParam(results, "API", api);
  results << ',';
  AppendParam(results, "Token", token);
}

void I2PControlHandler::HandleEcho(const I2PControlTree& params, std::ostream& results) {
  const std::string echo = params.get<std::string>(Key("Echo"));
  LogPrint(eLogDebug, "I2PControl Echo Echo=", echo);
  // An empty text comes back as null, because AppendParam writes empty strings that way.
  AppendParam(results, "Result", echo);
}

void I2PControlHandler::HandleI2PControl(const I2PControlTree& params, std::ostream& results) {
  bool first = true;
  // The Token parameter is among these children too; it has no setting handler and is skipped as
  // unknown.
  for (const auto& child : params) {
    LogPrint(eLogDebug, "I2PControl: I2PControl request: ", child.first);
    auto it = m_SettingHandlers.find(child.first);
    if (it == m_SettingHandlers.end()) {
      LogPrint(eLogError, "I2PControl: I2PControl unknown request: ", child.first);
      continue;
    }
    // An object or list is passed on as an empty string, which the password setter refuses.
    // Refused settings write no entry, so the comma logic counts accepted ones only.
    if (!(this->*(it->second))(child.second.empty() ? child.second.data() : std::string())) continue;
    if (!first) results << ',';
    first = false;
    AppendParam(results, child.first, std::string());
  }
}

bool I2PControlHandler::SetControlPassword(const std::string& value) {
  if (value.empty()) {
    LogPrint(eLogError, "I2PControl: An empty password is refused");
    return false;
  }
  m_Password = value;
  // Tokens obtained with the former password end here, including the one that made this request.
  // Its reply still completes, as the token was checked before dispatch.
  m_Tokens.clear();
  return true;
}

// Only the names of the parameters matter; their values are ignored. Each handler writes exactly
// one entry, which is why the comma can be placed before the call.
void I2PControlHandler::HandleRouterManager(const I2PControlTree& params, std::ostream& results) {
  bool first = true;
  for (const auto& child : params) {
    LogPrint(eLogDebug, "I2PControl: RouterManager request: ", child.first);
    auto it = m_RouterManagerHandlers.find(child.first);
    if (it == m_RouterManagerHandlers.end()) {
      LogPrint(eLogError, "I2PControl: RouterManager unknown request: ", child.first);
      continue;
    }
    if (!first) results << ',';
    first = false;
    (this->*(it->second))(results);
  }
}

void I2PControlHandler::RequestReseed(std::ostream& results) {
  LogPrint(eLogInfo, "I2PControl: Reseed requested");
  AppendParam(results, "Reseed", std::string());
  m_State.Reseed();
}

void I2PControlHandler::RequestShutdown(std::ostream& results) {
  LogPrint(eLogInfo, "I2PControl: Shutdown requested");
  AppendParam(results, "Shutdown", std::string());
  // The scheduler may be an empty function, and calling that would throw. The delay of one second
  // leaves time for the reply to go out.
  if (m_Shutdown) m_Shutdown(1);
}

void I2PControlHandler::RequestShutdownGraceful(std::ostream& results) {
  // New transit tunnels are refused before the remaining time is read, so that one accepted in
  // between cannot outlast the wait. A remaining time of 600 seconds schedules the stop after 601.
  m_State.SetAcceptsTunnels(false);
  const int timeout = m_State.GetTransitTunnelsExpirationTimeout();
  LogPrint(eLogInfo, "I2PControl: Graceful shutdown requested, ", timeout, " seconds remains");
  AppendParam(results, "ShutdownGraceful", std::string());
  if (m_Shutdown) m_Shutdown(timeout + 1);
}

}  // namespace client
}  // namespace i2p
