#ifndef ZORV_CLIENT_PROXY_HTTP_PROXY_HEAD_H
#define ZORV_CLIENT_PROXY_HTTP_PROXY_HEAD_H

// The HTTP proxy's request-head handling without sockets: parsing the head a client sent,
// cleaning its headers, the address-helper links and their decision, the proxy's own pages
// and the rewriting of a request for an outproxy. The proxy handler feeds the bytes it has
// read and carries out the outcome (a page, a stream, a tunnel, an upstream connection).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/HTTP.h"

namespace i2p {
namespace proxy {

// Longest request head (request line, headers, blank line) the proxy reads; a longer one gets
// the "Invalid request" page.
constexpr size_t HTTP_PROXY_MAX_HEAD_SIZE = 64 * 1024;
// Seconds a client has to send its whole request head.
constexpr int HTTP_PROXY_HEAD_TIMEOUT = 30;
// Each read from the client takes at most this many bytes.
constexpr size_t HTTP_PROXY_RECV_CHUNK_SIZE = 8192;

constexpr const char* HTTP_PROXY_USER_AGENT = "RIRA/6.66 (AN/ON)";
constexpr const char* HTTP_PROXY_OUTPROXY_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; rv:109.0) Gecko/20100101 Firefox/115.0";

// A URL made safe as a link target: bytes outside the characters a URL may hold as they are
// (RFC 3986 unreserved and reserved characters, and "%") become %XX escapes.
std::string EncodeLinkTarget(std::string_view url);
// A component (a host name put behind a jump prefix): every byte but letters, digits and
// "-._~" becomes a %XX escape.
std::string EncodeComponent(std::string_view text);

// The format translated, then each "%s" filled with the next argument in order ("%%" is one
// "%"); missing arguments leave nothing, extra ones are dropped.
std::string TranslateFormat(std::string_view format, const std::vector<std::string>& args);

// The body of a page: the frame around the content.
std::string ProxyPageBody(std::string_view content);
// A whole page response: status 500, Connection, Content-Length, Content-Type, Date. The date
// is the text of the Date header (the current time when empty).
std::string ProxyPageResponse(std::string_view content, const std::string& date = "");
// The 302 redirect to the target, without a body.
std::string LocationRedirectResponse(const std::string& target, const std::string& date = "");
// "<h1>Proxy error: title</h1><p>text</p>" with the fixed parts translated. The title is a
// translated fixed text; the text is HTML already (fixed texts are, outside texts go through
// i2p::http::HtmlEscape first).
std::string ProxyErrorContent(std::string_view title, std::string_view htmlText);
std::string ProxyInfoContent(std::string_view title, std::string_view htmlText);
// The host-not-found page's content with the four jump-service links for the host.
std::string HostNotFoundContent(std::string_view host);

// The jump services in listing order: display name and URL prefix.
struct JumpService {
  std::string name;
  std::string prefix;
};
const std::vector<JumpService>& JumpServices();

// Address helpers.
bool IsValidHelperAddress(std::string_view address);
// True when the URL's query carries a valid helper; it is then removed from the URL and the
// address text and the confirmation ("update=true") flag are set.
bool TakeAddressHelper(i2p::http::HTTPUrl& url, std::string& address, bool& confirm);

// What the proxy asks of the address book.
class ProxyAddressBook {
 public:
  virtual ~ProxyAddressBook() = default;
  virtual bool IsEnabled() = 0;
  // The book maps the host to this address text.
  virtual bool RecordMatches(const std::string& host, const std::string& address) = 0;
  // The book has an entry for the host.
  virtual bool HasAddress(const std::string& host) = 0;
  virtual void InsertAddress(const std::string& host, const std::string& address) = 0;
  // The host resolved, as its Base32 text (without ".b32.i2p"); null: not found. An empty
  // text: found, but without a Base32 form.
  virtual std::unique_ptr<std::string> ResolveBase32(const std::string& host) = 0;
};

// Rewrites the headers of a request that leaves through the proxy (not for CONNECT).
void SanitizeRequest(i2p::http::HTTPRequest& request, bool sendUserAgent);

// The outcome of the head read so far.
struct HeadOutcome {
  enum Kind {
    eNeedMore,  // the head is not complete yet: read on
    ePage,      // write response and close
    eStream,    // open a stream to host:port, send sendBuffer, then relay
    eConnect,   // CONNECT into I2P: open a stream to host:port, reply 200, then relay
    eOutproxy,  // the host is outside I2P: see PlanOutproxy
  } kind = eNeedMore;
  std::string response;    // ePage: the whole response text
  std::string host;        // eStream, eConnect, eOutproxy
  uint16_t port = 0;       // eStream, eConnect, eOutproxy
  std::string sendBuffer;  // eStream: the rewritten head and the body bytes that came with it
};

struct HeadOptions {
  bool addressHelper = true;
  bool sendUserAgent = false;
  std::string date;  // Date of the pages; empty: now
};

// The request state of one client connection: fed with the bytes read, it decides.
class HTTPProxyHead {
 public:
  HTTPProxyHead(HeadOptions options, ProxyAddressBook& book) : m_Options(std::move(options)), m_Book(book) {}

  // Appends the bytes and decides once the head is complete (or too long, or malformed).
  HeadOutcome Feed(std::string_view data);

  // After eOutproxy: the parsed request, for PlanOutproxy.
  const i2p::http::HTTPRequest& GetRequest() const { return m_Request; }
  const i2p::http::HTTPUrl& GetRequestUrl() const { return m_RequestUrl; }
  const std::string& GetReceived() const { return m_Received; }
  int GetHeadLength() const { return m_HeadLength; }
  const std::string& GetOriginalUri() const { return m_OriginalUri; }
  bool IsConnect() const { return m_Request.method == "CONNECT"; }

  // The page of an error with a fixed title and a fixed text, both translated.
  std::string ErrorPage(std::string_view title, std::string_view text) const;
  // The same with a text from outside (an error message, a host name), escaped.
  std::string OutsideErrorPage(std::string_view title, std::string_view text) const;

 private:
  HeadOutcome Decide();
  HeadOutcome Page(std::string content) const;
  HeadOutcome AddressHelperDecision(const std::string& address, bool confirm);

  HeadOptions m_Options;
  ProxyAddressBook& m_Book;
  std::string m_Received;
  i2p::http::HTTPRequest m_Request;
  i2p::http::HTTPUrl m_RequestUrl;
  std::string m_OriginalUri;
  int m_HeadLength = 0;
};

// The outproxy path for a request whose host is outside I2P.
struct OutproxyPlan {
  enum Kind {
    ePage,        // write response and close
    eI2PStream,   // an HTTP outproxy inside I2P: stream to host:port carrying sendBuffer
    eHttpTCP,     // an HTTP outproxy outside I2P: connect host:port (then refuse)
    eSocks,       // a SOCKS5 outproxy at host:port; target targetHost:targetPort
  } kind = ePage;
  std::string response;
  std::string host;
  uint16_t port = 0;
  std::string sendBuffer;       // eI2PStream: the head and body
  std::string upstreamRequest;  // eSocks: the request sent once the exchange succeeded
  std::string targetHost;
  uint16_t targetPort = 0;
  bool connect = false;  // eSocks: the client sent CONNECT (reply 200, then relay)
};

// The decision of the outproxy URL this connection took (empty: none configured).
OutproxyPlan PlanOutproxy(const HTTPProxyHead& head, const std::string& outproxyText, bool sendUserAgent,
                          const std::string& date = "");

// The comma-separated outproxy list: pieces trimmed of white space, empty ones dropped.
std::vector<std::string> SplitOutproxyList(std::string_view list);

// The outproxy URL without its user name and password, as logs and pages show it.
std::string OutproxyWithoutCredentials(const i2p::http::HTTPUrl& url);
// The longest host name a SOCKS5 outproxy can be asked for.
constexpr size_t HTTP_PROXY_MAX_SOCKS_HOST = 255;

// The reply to a CONNECT once the tunnel is open.
std::string ConnectReply(const std::string& date = "");

}  // namespace proxy
}  // namespace i2p

#endif
