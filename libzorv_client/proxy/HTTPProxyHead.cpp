/*
 * Turns the bytes a client sends to the HTTP proxy into one decision, without touching a socket.
 * HTTPProxyHead::Feed collects bytes until the head parses, is too long or is malformed; a
 * complete head goes to Decide, which looks for an address helper first, then works out the
 * destination host and ends in a page, an I2P stream, a tunnel or the outproxy case. For the
 * outproxy case the caller passes the same object to PlanOutproxy, which reads the stored request,
 * the original URI and the bytes behind the head, so it has to run after Feed has returned
 * eOutproxy.
 */
#include "proxy/HTTPProxyHead.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "I18N.h"
#include "util/HTTP.h"
#include "util/Log.h"

namespace i2p {
namespace proxy {

namespace {

using i2p::http::HTTPRequest;
using i2p::http::HTTPUrl;

std::string Tr(std::string_view text) { return std::string(i2p::i18n::TranslateText(text)); }

bool EndsWith(std::string_view text, std::string_view suffix) {
  // The size test comes first because text.size() - suffix.size() is unsigned and would wrap for a
  // shorter text. A text equal to the suffix counts as a match.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

const char kHex[] = "0123456789ABCDEF";

void AppendEscape(std::string& out, unsigned char c) {
  out.push_back('%');
  // High half first, then low half: 0x2F gives "2" and "F", so the escape reads "%2F".
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

bool IsUnreserved(unsigned char c) { return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

constexpr std::string_view kHelperKey = "i2paddresshelper=";
constexpr std::string_view kUpdateSuffix = "&update=true";

}  // namespace

std::string EncodeLinkTarget(std::string_view url) {
  // "%" is kept so that a URL that is already escaped is not escaped twice: "%20" stays as it is,
  // while a raw space becomes "%20". The apostrophe is not in the list and turns into "%27". "&"
  // stays too, so a result put into an HTML attribute still needs HtmlEscape.
  static constexpr std::string_view kKept = ":/?#[]@!$&()*+,;=%";
  std::string out;
  out.reserve(url.size());
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || (c < 0x80 && kKept.find(ch) != std::string_view::npos))
      out.push_back(ch);
    else
      AppendEscape(out, c);
  }
  return out;
}

std::string EncodeComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Unlike in EncodeLinkTarget, "%" and the URL separators are escaped here: "a/b" gives "a%2Fb"
    // and "%20" gives "%2520". The text must therefore be raw, and encoding it twice changes it.
    // The 0x80 bound keeps std::isalnum, which depends on the locale, to ASCII.
    if (c < 0x80 && IsUnreserved(c))
      out.push_back(ch);
    else
      AppendEscape(out, c);
  }
  return out;
}

std::string TranslateFormat(std::string_view format, const std::vector<std::string>& args) {
  // Placeholders are looked for in the translated text, not in the original, and are filled by
  // position. A translation must therefore keep them in the same order, or the arguments land in
  // the wrong places.
  const std::string_view translated = i2p::i18n::TranslateText(format);
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < translated.size(); i++) {
    if (translated[i] == '%' && i + 1 < translated.size()) {
      if (translated[i + 1] == 's') {
        // The argument is copied as it is and not scanned again, so a "%s" or "%%" inside a host
        // name or URL stays literal. Arguments meant for a page must already be HTML escaped.
        if (next < args.size()) out += args[next];
        next++;
        i++;
        continue;
      }
      if (translated[i + 1] == '%') {
        out.push_back('%');
        i++;
        continue;
      }
    }
    // Also reached by a "%" at the very end or before another character, which is copied
    // unchanged.
    out.push_back(translated[i]);
  }
  return out;
}

std::string ProxyPageBody(std::string_view content) {
  std::string out =
      "<html>\r\n"
      "<head>\r\n"
      "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\r\n"
      "  <title>Zorv HTTP proxy</title>\r\n"
      "  <style type=\"text/css\">\r\n"
      "    body { font: 100%/1.5em sans-serif; margin: 0; padding: 1.5em; background: #FAFAFA; color: #103456; }\r\n"
      "    h1 { font-size: 1.7em; color: #894C84; }\r\n"
      "    @media screen and (max-width: 980px) { h1 { font-size: 1.7em; text-align: center; color: #894C84; }}\r\n"
      "  </style>\r\n"
      "</head>\r\n"
      "<body>";
  // The content goes in as markup without escaping, so whoever builds it has to escape outside
  // texts beforehand.
  out += content;
  out += "</body>\r\n</html>\r\n";
  return out;
}

std::string ProxyPageResponse(std::string_view content, const std::string& date) {
  i2p::http::HTTPResponse res;
  // Every page built here carries this status, the information pages of the address helper as well
  // as the errors.
  res.code = 500;
  res.AddHeader("Content-Type", "text/html; charset=UTF-8");
  res.AddHeader("Connection", "close");
  res.AddHeader("Date", date.empty() ? i2p::http::FormatHTTPDate() : date);
  res.body = ProxyPageBody(content);
  return res.ToString();
}

std::string LocationRedirectResponse(const std::string& target, const std::string& date) {
  i2p::http::HTTPResponse res;
  res.code = 302;
  // The target is written as given. AddressHelperDecision passes it through EncodeLinkTarget
  // first, which turns carriage returns and line feeds into escapes, so that they can't end the
  // header line early.
  res.AddHeader("Location", target);
  res.AddHeader("Connection", "close");
  res.AddHeader("Date", date.empty() ? i2p::http::FormatHTTPDate() : date);
  return res.ToString();
}

std::string ConnectReply(const std::string& date) {
  i2p::http::HTTPResponse res;
  // No status code is set, so the reply uses the one a new HTTPResponse starts with.
  res.AddHeader("Date", date.empty() ? i2p::http::FormatHTTPDate() : date);
  return res.ToString();
}

std::string ProxyErrorContent(std::string_view title, std::string_view htmlText) {
  std::string out = "<h1>" + Tr("Proxy error") + ": ";
  out += title;
  out += "</h1>\r\n<p>";
  out += htmlText;
  out += "</p>\r\n";
  return out;
}

std::string ProxyInfoContent(std::string_view title, std::string_view htmlText) {
  std::string out = "<h1>" + Tr("Proxy info") + ": ";
  out += title;
  out += "</h1>\r\n<p>";
  out += htmlText;
  out += "</p>\r\n";
  return out;
}

const std::vector<JumpService>& JumpServices() {
  // Built once, on the first call; the returned reference stays valid for the life of the program.
  // The order of the entries is the order of the links on the host-not-found page.
  static const std::vector<JumpService> services = {
      {"names.i2p", "http://rekndzoqv3chfqcwrpxiyntjjdytvux5bl4isocjfm7lllxtvq4q.b32.i2p/jump/"},
      {"lookup.i2p", "http://zikjbewbx6e3fkb3ra3lqzjoqc2uzvhvbrx6uzfqfzklf2wopuxa.b32.i2p/cgi-bin/jump.cgi?a="},
      {"finder.i2p", "http://c3ohhbvszxy6wflhhk5scjnumbviv5kzfsoceoca65dvfryee5iq.b32.i2p/cgi-bin/query?hostname="},
      {"directory.i2p", "http://7tijz3aogcu3qvdott32ylyfpsdmdsgk2fohuoas3hq44uqefw3q.b32.i2p/cgi-bin/jump.cgi?q="},
  };
  return services;
}

std::string HostNotFoundContent(std::string_view host) {
  std::string out = "<h1>" + Tr("Proxy error: Host not found") + "</h1>\r\n";
  out += "<p>" + Tr("Remote host not found in router's addressbook") + "</p>\r\n";
  out += "<p>" + Tr("You may try to find this host on jump services below") + ":</p>\r\n";
  out += "<ul>\r\n";
  // The host is escaped twice for two purposes: EncodeComponent makes it one piece of the jump
  // URL, then HtmlEscape makes the whole URL fit the quoted attribute. The reverse order would
  // percent-encode the HTML entities.
  for (const auto& s : JumpServices())
    out +=
        "  <li><a href=\"" + i2p::http::HtmlEscape(s.prefix + EncodeComponent(host)) + "\">" + s.name + "</a></li>\r\n";
  out += "</ul>\r\n";
  return out;
}

bool IsValidHelperAddress(std::string_view address) {
  const size_t pos = address.find(".b32.i2p");
  if (pos != std::string_view::npos) {
    // The part before the suffix may hold only the Base32 alphabet, lower-case letters and the
    // digits 2 to 7. An upper-case letter, a 0 or a 1 makes the address invalid.
    for (size_t i = 0; i < pos; i++) {
      const char c = address[i];
      if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
    }
    return true;
  }
  // Without the Base32 suffix the text is checked as I2P's Base64, which has "-" and "~" in place
  // of "+" and "/". Padding may only end it: "ab==" passes, "a=b" does not.
  bool padding = false;
  for (char c : address) {
    if (c == '=') {
      padding = true;
      continue;
    }
    if (padding) return false;
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '~' || c == '-')) return false;
  }
  return true;
}

bool TakeAddressHelper(HTTPUrl& url, std::string& address, bool& confirm) {
  confirm = false;
  const size_t pos = url.query.find(kHelperKey);
  if (pos == std::string::npos) return false;
  std::map<std::string, std::string> params;
  url.ParseQuery(params);
  std::string value;
  if (auto it = params.find("i2paddresshelper"); it != params.end()) value = it->second;
  // The address is set before it is checked, so it means something to the caller only when the
  // result is true. The undecoded value is kept apart, because its length is needed to cut the
  // helper out of the raw query.
  address = i2p::http::UrlDecode(value);
  if (!IsValidHelperAddress(address)) {
    LogPrint(eLogError, "HTTPProxy: Malformed jump link ", address);
    return false;
  }
  // For the query "a=1&i2paddresshelper=xyz", pos is 4 and len is 17 + 3 = 20. The "&" before it
  // is then included, giving start 3 and len 21, and "a=1" remains.
  size_t start = pos, len = kHelperKey.size() + value.size();
  if (auto it = params.find("update"); it != params.end() && it->second == "true") {
    confirm = true;
    // The cut counts on "&update=true" standing directly behind the helper's value, which is how
    // the links built by AddressHelperDecision are written.
    len += kUpdateSuffix.size();
  }
  if (start > 0 && url.query[start - 1] == '&') {
    start--;
    len++;
  } else if (start == 0 && url.query.size() > len && url.query[len] == '&') {
    len++;
  } else if (start == 0 && len >= url.query.size()) {
    // The helper was the whole query, so the URL is marked as having none.
    url.hasquery = false;
  }
  url.query.erase(start, std::min(len, url.query.size() - start));
  return true;
}

void SanitizeRequest(HTTPRequest& req, bool sendUserAgent) {
  req.RemoveHeader("Via");
  req.RemoveHeader("From");
  req.RemoveHeader("Forwarded");
  req.RemoveHeader("DNT");
  req.RemoveHeader("Accept", "Accept-Encoding");
  req.RemoveHeader("X-Forwarded");
  req.RemoveHeader("Proxy-");
  if (!sendUserAgent) req.UpdateHeader("User-Agent", HTTP_PROXY_USER_AGENT);
  const std::string requestedWith = req.GetHeader("X-Requested-With");
  // A value naming an HttpRequest, such as "XMLHttpRequest", stays, since scripts on a site may
  // depend on it; other values are dropped because they can tell which application sent the
  // request.
  if (!requestedWith.empty() && requestedWith.find("HttpRequest") == std::string::npos)
    req.RemoveHeader("X-Requested-With");
  const std::string referer = req.GetHeader("Referer");
  if (!referer.empty()) {
    HTTPUrl reqUrl, refUrl;
    reqUrl.Parse(req.uri);
    refUrl.Parse(referer);
    // The Referer survives only within one origin, with scheme, host and port all equal. Otherwise
    // the destination would learn which other site the user came from.
    if (!EqualsNoCase(reqUrl.scheme, refUrl.scheme) || !EqualsNoCase(reqUrl.host, refUrl.host) ||
        reqUrl.port != refUrl.port)
      req.RemoveHeader("Referer");
  }
  const std::string connection = req.GetHeader("Connection");
  // Finds both "Upgrade" and "upgrade" in a list such as "keep-alive, Upgrade", so that protocol
  // upgrades keep their header; other requests are set to close. The p > 0 test guards the look at
  // the character before the match.
  const size_t p = connection.find("pgrade");
  if (!(p != std::string::npos && p > 0 && std::tolower(static_cast<unsigned char>(connection[p - 1])) == 'u'))
    req.UpdateHeader("Connection", "close");
}

std::string HTTPProxyHead::ErrorPage(std::string_view title, std::string_view text) const {
  return ProxyPageResponse(ProxyErrorContent(Tr(title), Tr(text)), m_Options.date);
}

std::string HTTPProxyHead::OutsideErrorPage(std::string_view title, std::string_view text) const {
  return ProxyPageResponse(ProxyErrorContent(Tr(title), i2p::http::HtmlEscape(text)), m_Options.date);
}

HeadOutcome HTTPProxyHead::Page(std::string content) const {
  HeadOutcome out;
  out.kind = HeadOutcome::ePage;
  out.response = ProxyPageResponse(content, m_Options.date);
  return out;
}

HeadOutcome HTTPProxyHead::Feed(std::string_view data) {
  m_Received.append(data);
  // Each call parses the whole received text again from its start. The result is 0 while the head
  // is incomplete, negative when it is malformed, and otherwise the length of the head; body bytes
  // may follow it in m_Received.
  m_HeadLength = m_Request.Parse(m_Received);
  if (m_HeadLength == 0 && m_Received.size() <= HTTP_PROXY_MAX_HEAD_SIZE) return {};
  // Covers a head that is still incomplete past the limit and one that completed in the last chunk
  // but is longer than allowed. The limit is cast to int because, in an unsigned comparison, a
  // negative parse result would turn into a huge length and get the wrong page.
  if (m_HeadLength == 0 || m_HeadLength > int(HTTP_PROXY_MAX_HEAD_SIZE)) {
    LogPrint(eLogError, "HTTPProxy: Request head over ", HTTP_PROXY_MAX_HEAD_SIZE, " bytes");
    HeadOutcome out;
    out.kind = HeadOutcome::ePage;
    out.response = ErrorPage("Invalid request", "Request head is too long");
    return out;
  }
  if (m_HeadLength < 0) {
    LogPrint(eLogError, "HTTPProxy: Unable to parse request");
    HeadOutcome out;
    out.kind = HeadOutcome::ePage;
    out.response = ErrorPage("Invalid request", "Proxy unable to parse your request");
    return out;
  }
  return Decide();
}

HeadOutcome HTTPProxyHead::AddressHelperDecision(const std::string& address, bool confirm) {
  const std::string host = m_RequestUrl.host;
  // TakeAddressHelper has already cut the helper out of m_RequestUrl, so this text is the plain
  // link, to which the pages below add the helper again.
  const std::string urlText = m_RequestUrl.ToString();
  const std::string prefix =
      i2p::http::HtmlEscape(urlText.find('?') != std::string::npos ? "&i2paddresshelper=" : "?i2paddresshelper=");
  const std::string hostHtml = i2p::http::HtmlEscape(host), urlHtml = i2p::http::HtmlEscape(EncodeLinkTarget(urlText)),
                    addressHtml = i2p::http::HtmlEscape(EncodeLinkTarget(address));
  if (!m_Options.addressHelper || !m_Book.IsEnabled()) {
    LogPrint(eLogWarning, "HTTPProxy: Addresshelper request rejected");
    return Page(ProxyErrorContent(Tr("Invalid request"), Tr("Addresshelper is not supported")));
  }
  // Nothing to store when the book already has this very address: the browser is sent on to the
  // URL without the helper.
  if (m_Book.RecordMatches(host, address)) {
    HeadOutcome out;
    out.kind = HeadOutcome::ePage;
    out.response = LocationRedirectResponse(EncodeLinkTarget(urlText), m_Options.date);
    return out;
  }
  // A matching record was dealt with above, so the host is known here under a different address.
  // Replacing it takes a second request that carries "&update=true".
  if (m_Book.HasAddress(host) && !confirm)
    return Page(ProxyInfoContent(
        Tr("Addresshelper update"),
        TranslateFormat("Host %s is <font color=red>already in router's addressbook</font>. Click here to update "
                        "record: <a href=\"%s%s%s&update=true\">Continue</a>.",
                        {hostHtml, urlHtml, prefix, addressHtml})));
  const std::string referer = m_Request.GetHeader("Referer");
  HTTPUrl refererUrl;
  // The book is written only when the request comes from a page on the same host. The "Continue"
  // links provide that, since the proxy serves its page under the host's own URL. The Referer is
  // still the client's here because Decide calls SanitizeRequest only after the helper check.
  if (!referer.empty() && refererUrl.Parse(referer) && refererUrl.host == host) {
    m_Book.InsertAddress(host, address);
    LogPrint(eLogInfo, "HTTPProxy: Added address from addresshelper for ", host);
    return Page(
        ProxyInfoContent(Tr("Addresshelper adding"),
                         TranslateFormat("Host %s added to router's addressbook from helper. Click here to proceed: <a "
                                         "href=\"%s\">Continue</a>.",
                                         {hostHtml, urlHtml})));
  }
  // The confirmation flag alone changes nothing, because another site can put it in a link. The
  // user gets a page whose own link leads to the branch above.
  if (confirm) {
    LogPrint(eLogWarning, "HTTPProxy: Address update from addresshelper rejected for ", host, " (referer is ",
             referer.empty() ? "empty" : "harmful", ")");
    return Page(ProxyInfoContent(
        Tr("Addresshelper forced update rejected"),
        TranslateFormat("Host %s is <font color=red>already in router's addressbook</font>. <b>Be careful: source "
                        "of this URL may be harmful!</b> Click here to update record: <a "
                        "href=\"%s%s%s&update=true\">Continue</a>.",
                        {hostHtml, urlHtml, prefix, addressHtml})));
  }
  LogPrint(eLogDebug, "HTTPProxy: Adding address from addresshelper for ", host, " (generate refer-base page)");
  return Page(ProxyInfoContent(
      Tr("Addresshelper request"),
      TranslateFormat("To add host <b>%s</b> in router's addressbook, click here: <a href=\"%s%s%s\">Continue</a>.",
                      {hostHtml, urlHtml, prefix, addressHtml})));
}

HeadOutcome HTTPProxyHead::Decide() {
  LogPrint(eLogDebug, "HTTPProxy: Requested: ", m_Request.uri);
  // Kept because the stream case below overwrites m_Request.uri, while PlanOutproxy needs the URI
  // as the client wrote it.
  m_OriginalUri = m_Request.uri;
  m_RequestUrl = HTTPUrl();
  m_RequestUrl.Parse(m_Request.uri);

  std::string helperAddress;
  bool confirm = false;
  if (TakeAddressHelper(m_RequestUrl, helperAddress, confirm)) return AddressHelperDecision(helperAddress, confirm);

  std::string host;
  uint16_t port = 0;
  const bool tunnel = m_Request.method == "CONNECT";
  if (tunnel) {
    const std::string& uri = m_Request.uri;
    const size_t colon = uri.find(':');
    if (colon == std::string::npos || colon + 1 == uri.size())
      return Page(ProxyErrorContent(Tr("Invalid request"), Tr("Invalid request URI")));
    unsigned long value = 0;
    for (size_t i = colon + 1; i < uri.size(); i++) {
      const char c = uri[i];
      // The limit is tested after each digit, so value can't overflow however long the text is:
      // for "70000" the check fails at the fifth digit. PlanOutproxy relies on this when it
      // converts the port again.
      if (c < '0' || c > '9' || (value = value * 10 + unsigned(c - '0')) > 65535)
        return Page(ProxyErrorContent(Tr("Invalid request"), Tr("Invalid request URI")));
    }
    host = uri.substr(0, colon);
    port = uint16_t(value);
  } else {
    SanitizeRequest(m_Request, m_Options.sendUserAgent);
    host = m_RequestUrl.host;
    port = m_RequestUrl.port;
    if (!port) port = m_RequestUrl.scheme == "https" ? 443 : 80;
    if (!host.empty()) {
      // The Host header is rebuilt from the URL so that the two agree. Port 80 is left out:
      // "a.i2p" for 80, "a.i2p:8080" for 8080.
      m_Request.UpdateHeader("Host", port != 80 ? host + ":" + std::to_string(port) : host);
    } else {
      const std::string hostHeader = m_Request.GetHeader("Host");
      if (hostHeader.empty())
        return Page(ProxyErrorContent(Tr("Invalid request"), Tr("Can't detect destination host from request")));
      HTTPUrl u;
      // With no host in the request line, the Host header supplies it; the scheme is put in front
      // so that it parses as a full URL.
      u.Parse("http://" + hostHeader);
      host = u.host;
      port = u.port;
    }
  }

  HeadOutcome out;
  out.host = host;
  out.port = port;
  // Returns before the Host header and URI are rewritten for I2P, so PlanOutproxy finds the
  // request cleaned but with its URI unchanged.
  if (!EndsWith(host, ".i2p")) {
    out.kind = HeadOutcome::eOutproxy;
    return out;
  }
  auto b32 = m_Book.ResolveBase32(host);
  if (!b32) return Page(HostNotFoundContent(host));
  if (!EndsWith(host, ".b32.i2p")) {
    if (b32->empty()) return Page(HostNotFoundContent(host));
    // The server is addressed by its Base32 name, because the name in the client's address book is
    // a local matter. An empty result can't form such a name and gets the not-found page above.
    m_Request.UpdateHeader(
        "Host", *b32 + ".b32.i2p" + (m_RequestUrl.port ? ":" + std::to_string(m_RequestUrl.port) : std::string()));
  }
  if (tunnel) {
    out.kind = HeadOutcome::eConnect;
    return out;
  }
  HTTPUrl relative = m_RequestUrl;
  relative.scheme.clear();
  relative.host.clear();
  m_Request.uri = relative.ToString();
  out.sendBuffer = m_Request.ToString();
  // Only the bytes behind the original head are added; the rewritten head takes the place of the
  // rest. Without them the start of a request body would be lost.
  out.sendBuffer.append(m_Received, size_t(m_HeadLength), std::string::npos);
  out.kind = HeadOutcome::eStream;
  return out;
}

std::vector<std::string> SplitOutproxyList(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    const size_t comma = list.find(',');
    // With no comma left, the count is npos and the piece is the whole remainder. " a, ,b" gives
    // "a" and "b".
    std::string_view piece = list.substr(0, comma);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.front()))) piece.remove_prefix(1);
    while (!piece.empty() && std::isspace(static_cast<unsigned char>(piece.back()))) piece.remove_suffix(1);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

std::string OutproxyWithoutCredentials(const HTTPUrl& url) {
  HTTPUrl u = url;
  u.user.clear();
  u.pass.clear();
  return u.ToString();
}

OutproxyPlan PlanOutproxy(const HTTPProxyHead& head, const std::string& outproxyText, bool sendUserAgent,
                          const std::string& date) {
  OutproxyPlan plan;
  // A CONNECT request names "host:port" instead of a URL, so its host is cut from the original
  // URI.
  const std::string targetHost =
      head.IsConnect() ? head.GetOriginalUri().substr(0, head.GetOriginalUri().find(':')) : head.GetRequestUrl().host;
  // Fills the shared plan and returns a copy of it. The title is translated here, while the text
  // must arrive as finished HTML.
  auto page = [&](std::string_view title, const std::string& htmlText) {
    plan.kind = OutproxyPlan::ePage;
    plan.response = ProxyPageResponse(ProxyErrorContent(Tr(title), htmlText), date);
    return plan;
  };
  if (outproxyText.empty()) {
    LogPrint(eLogWarning, "HTTPProxy: Outproxy failure for ", targetHost, ": no outproxy enabled");
    return page("Outproxy failure", TranslateFormat("Host %s is not inside I2P network, but outproxy is not enabled",
                                                    {i2p::http::HtmlEscape(targetHost)}));
  }
  HTTPUrl proxyUrl;
  if (!proxyUrl.Parse(outproxyText)) return page("Outproxy failure", Tr("Bad outproxy settings"));
  LogPrint(eLogDebug, "HTTPProxy: Using outproxy ", OutproxyWithoutCredentials(proxyUrl));

  LogPrint(eLogDebug, "HTTPProxy: Forwarded to upstream");
  HTTPRequest request = head.GetRequest();
  HTTPUrl upstreamUrl = head.GetRequestUrl();
  LogPrint(eLogDebug, "HTTPProxy: ", upstreamUrl.host);
  upstreamUrl.scheme.clear();
  upstreamUrl.host.clear();
  request.uri = upstreamUrl.ToString();
  // Replaces the agent that SanitizeRequest set earlier, so outside sites see a common browser
  // instead of the proxy's own name. A CONNECT head is left alone.
  if (!head.IsConnect() && !sendUserAgent) request.UpdateHeader("User-Agent", HTTP_PROXY_OUTPROXY_USER_AGENT);
  const std::string_view rest = std::string_view(head.GetReceived()).substr(size_t(head.GetHeadLength()));
  // Built while the URI is in path form, because the I2P branch below puts the original URI back
  // into the same request.
  plan.upstreamRequest = request.ToString();
  plan.upstreamRequest.append(rest);

  if (proxyUrl.scheme.empty() || proxyUrl.scheme == "http") {
    if (!proxyUrl.port) proxyUrl.port = 80;
    plan.host = proxyUrl.host;
    plan.port = proxyUrl.port;
    if (proxyUrl.IsI2P()) {
      // An HTTP proxy has to know the final destination, so it gets the full original URI rather
      // than the path form.
      request.uri = head.GetOriginalUri();
      const std::string auth = i2p::http::MakeBasicAuthorization(proxyUrl.user, proxyUrl.pass);
      if (!auth.empty()) {
        request.RemoveHeader("Proxy-");
        request.AddHeader("Proxy-Authorization", auth);
      }
      plan.sendBuffer = request.ToString();
      plan.sendBuffer.append(rest);
      plan.kind = OutproxyPlan::eI2PStream;
    } else
      plan.kind = OutproxyPlan::eHttpTCP;
    return plan;
  }
  if (proxyUrl.scheme == "socks") {
    if (!proxyUrl.port) proxyUrl.port = 9050;
    plan.kind = OutproxyPlan::eSocks;
    plan.host = proxyUrl.host;
    plan.port = proxyUrl.port;
    plan.targetHost = targetHost;
    uint16_t targetPort = head.GetRequestUrl().port;
    if (head.IsConnect()) {
      const auto& uri = head.GetOriginalUri();
      // std::stoul can't throw here: Decide lets a CONNECT through only with digits up to 65535
      // behind the first colon.
      targetPort = uint16_t(std::stoul(uri.substr(uri.find(':') + 1)));
    }
    plan.targetPort = targetPort ? targetPort : 80;
    plan.connect = head.IsConnect();
    return plan;
  }
  // The user name and password are removed before the URL is shown to whoever uses the proxy.
  return page("Unknown outproxy URL", i2p::http::HtmlEscape(OutproxyWithoutCredentials(proxyUrl)));
}

}  // namespace proxy
}  // namespace i2p
