#ifndef ZORV_HTTP_H
#define ZORV_HTTP_H

// The small HTTP/1.x message model shared by the console, the proxies, the reseeder and the
// address-book downloader: URLs, requests, responses, chunked bodies, percent-decoding and
// Basic authorization.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <istream>
#include <list>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace i2p {
namespace http {

// Largest chunk MergeChunkedBody accepts.
constexpr size_t kMaxChunkSize = 10 * 1024 * 1024;

struct HTTPUrl {
  std::string scheme;
  std::string user;
  std::string pass;
  std::string host;
  uint16_t port = 0;
  std::string path;
  bool hasquery = false;
  std::string query;
  std::string frag;
  bool ipv6 = false;

  bool Parse(const char* s, size_t len);
  bool Parse(std::string_view s) { return Parse(s.data(), s.size()); }
  bool ParseQuery(std::map<std::string, std::string>& params) const;
  void SetQueryParams(const std::map<std::string, std::string>& params);
  std::string ToString(bool relative = false) const;
  bool IsI2P() const;
};

struct HTTPMessage {
  std::map<std::string, std::string> headers;

  void AddHeader(const std::string& name, const char* value, bool replace = false);
  void AddHeader(const std::string& name, const std::string& value, bool replace = false) {
    AddHeader(name, value.c_str(), replace);
  }
  std::string GetHeader(const std::string& name) const;
};

struct HTTPRequest {
  std::list<std::pair<std::string, std::string>> headers;
  std::string version;
  std::string method;
  std::string uri;

  // Header-block length (blank line included), 0 when incomplete, -1 when malformed.
  int Parse(const char* buf, size_t len);
  int Parse(std::string_view buf) { return Parse(buf.data(), buf.size()); }
  void Write(std::ostream& o) const;
  std::string ToString() const;

  void AddHeader(const std::string& name, const std::string& value);
  void UpdateHeader(const std::string& name, const std::string& value);
  // Removes every header whose name begins with name (ignoring case), except the one whose
  // whole name is exempt (ignoring case).
  void RemoveHeader(const std::string& name, const std::string& exempt = "");
  std::string GetHeader(std::string_view name) const;
};

struct HTTPResponse : HTTPMessage {
  std::string version = "HTTP/1.1";
  std::string status = "OK";
  uint16_t code = 200;
  std::string body;

  int Parse(const char* buf, size_t len);
  int Parse(std::string_view buf) { return Parse(buf.data(), buf.size()); }
  // May add Date and Content-Length and replace the default status text.
  std::string ToString();
  bool IsChunked() const;
};

bool MergeChunkedBody(std::istream& in, std::ostream& out);
std::string UrlDecode(const char* s, size_t len, bool allowNull = false);
inline std::string UrlDecode(std::string_view s, bool allowNull = false) {
  return UrlDecode(s.data(), s.size(), allowNull);
}
std::string MakeBasicAuthorization(const std::string& user, const std::string& pass);
// Standard (RFC 4648) Base64 with padding; out must hold 4 * ceil(len / 3) characters.
size_t EncodeBase64Standard(char* out, const uint8_t* in, size_t len);
const char* HTTPCodeToStatus(int code);
// The text with & < > " ' replaced by character references, for content and quoted
// attribute values of a page.
std::string HtmlEscape(std::string_view text);

std::string FormatHTTPDate();
std::string FormatHTTPDate(std::time_t t);

}  // namespace http
}  // namespace i2p

#endif
