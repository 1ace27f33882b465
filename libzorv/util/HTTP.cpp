/*
 * Parses and builds HTTP/1.x message heads and URLs, and holds the small encoders and decoders
 * around them. Request and response parsing share one line walker: it waits for the blank line
 * that ends the head, hands the lines to a callback that treats the first one specially, and
 * reports how many bytes the head took, so the caller can find where the body starts. Message and
 * URL parsing fill the object as they go and clear nothing beforehand, so a new text needs a fresh
 * object, and a refused one may be left half filled. Percent-decoding is a separate step left to
 * the caller.
 */
#include "util/HTTP.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace i2p {
namespace http {

// HTTPRequest::Parse refuses a method that is not listed here. The match is exact, so "get" fails
// where "GET" passes.
static constexpr std::array<std::string_view, 16> kHTTPMethods = {
    "GET",  "HEAD", "POST",  "PUT",  "PATCH",    "DELETE",    "OPTIONS", "CONNECT",
    "COPY", "LOCK", "MKCOL", "MOVE", "PROPFIND", "PROPPATCH", "UNLOCK",  "SEARCH"};
static constexpr std::array<std::string_view, 2> kHTTPVersions = {"HTTP/1.0", "HTTP/1.1"};
static constexpr std::string_view kHeaderBlockEnd = "\r\n\r\n";
static constexpr std::string_view kLineEnd = "\r\n";
// Bounds that HTTPResponse::Parse puts on the code: 100 and 599 pass, 99 and 600 are refused.
static constexpr uint16_t kMinStatusCode = 100;
static constexpr uint16_t kMaxStatusCode = 599;
// Piece size for copying chunk data; a chunk of 10000 bytes goes through as 4096, 4096 and 1808.
static constexpr size_t kChunkCopyBuffer = 4096;

// Indexed by tm_wday, where Sunday is 0, so the order must stay. FormatHTTPDate passes data() to a
// %s, which works because the views cover whole, null-terminated literals.
static constexpr std::string_view kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
static constexpr std::string_view kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

template <size_t N>
static bool InTable(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
static bool IsBlank(char c) { return c == ' ' || c == '\t'; }

static int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Folds A to Z by itself, so matching header names does not depend on the process locale as
// tolower would.
static char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

static bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

static bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

// Leading decimal digits of s, at most max; false when s starts with no digit or the value
// is larger than max.
static bool ParseLeadingDecimal(std::string_view s, unsigned long max, unsigned long& out) {
  if (s.empty() || !IsDigit(s[0])) return false;
  unsigned long v = 0;
  for (char c : s) {
    if (!IsDigit(c)) break;
    v = v * 10 + unsigned(c - '0');
    // Tested after each digit, so v stays near max and the next multiplication cannot overflow
    // with the limits used here, however long the run of digits is.
    if (v > max) return false;
  }
  // Written on success alone; "80abc" gives 80, as the loop stops at the first non-digit.
  out = v;
  return true;
}

// Works from left to right, with pos at the start of the part still to be read, and returns early
// when the text ends after the host or port. Fields that do not occur keep their earlier values.
// "u:p@h:81/a?b=1#c" gives user u, pass p, host h, port 81, path /a, query b=1 and frag c.
bool HTTPUrl::Parse(const char* s, size_t n) {
  if (!n) return false;
  const std::string_view u(s, n);
  constexpr auto npos = std::string_view::npos;
  size_t pos = 0;
  // A leading slash means there is no scheme or host, and reading goes straight to the path. Other
  // text starts with a host even without a scheme: "a/b" gives host a and path /b.
  if (u[0] != '/') {
    size_t sep = u.find("://");
    if (sep != npos) {
      scheme = u.substr(0, sep);
      pos = sep + 3;
    }
    if (pos >= n) return false;
    // user information
    size_t slash = u.find('/', pos);
    size_t at = u.find('@', pos);
    // An '@' behind the first slash belongs to the path, as in "h/x@y", and must not end the user
    // information.
    if (at != npos && (slash == npos || at < slash)) {
      size_t colon = u.find(':', pos);
      // The first colon splits user from password, so a password may hold colons: "u:a:b@h" gives
      // user u and pass a:b.
      if (colon != npos && colon != 0 && colon < at) {
        user = u.substr(pos, colon - pos);
        pass = u.substr(colon + 1, at - colon - 1);
      } else
        user = u.substr(pos, at - pos);
      pos = at + 1;
      if (pos >= n) return false;
    }
    // host, with a bracketed IPv6 literal
    size_t searchFrom = pos, close = npos;
    if (u[pos] == '[') {
      close = u.find(']', pos);
      if (close == npos) return false;
      ipv6 = true;
      // Starting at the closing bracket keeps the colons inside the literal from being taken for
      // the port separator; in "[1::2]:80" the search finds the last colon.
      searchFrom = close;
    }
    size_t found = u.find_first_of(":/", searchFrom);
    if (ipv6)
      host = u.substr(pos + 1, close - pos - 1);
    else
      host = u.substr(pos, found == npos ? npos : found - pos);
    if (found == npos) return true;
    if (u[found] == ':') {
      size_t portEnd = u.find('/', found + 1);
      std::string_view portText = u.substr(found + 1, portEnd == npos ? npos : portEnd - found - 1);
      unsigned long p = 0;
      // The leading digits must fit 16 bits; an empty port, as in "h:/", is refused too.
      if (!ParseLeadingDecimal(portText, 65535, p)) return false;
      port = uint16_t(p);
      if (portEnd == npos) return true;
      pos = portEnd;
    } else
      pos = found;
  }
  // path, query and fragment
  size_t q = u.find_first_of("?#", pos);
  if (q == npos) {
    path = u.substr(pos);
    return true;
  }
  path = u.substr(pos, q - pos);
  // When '#' comes first, a later '?' is part of the fragment and hasquery stays false.
  if (u[q] == '?') {
    // Kept apart from the text of the query so that ToString can give back "/a?" with its bare
    // question mark.
    hasquery = true;
    size_t hash = u.find('#', q + 1);
    if (hash == npos)
      query = u.substr(q + 1);
    else {
      query = u.substr(q + 1, hash - q - 1);
      frag = u.substr(hash + 1);
    }
  } else
    frag = u.substr(q + 1);
  return true;
}

// Cuts one piece off the front of q per round, at the next '&'. emplace keeps the first value of a
// repeated name, and a piece without '=' gets an empty value: "a=1&&a=2&b" gives a=1 and an empty
// b. Names and values are stored without percent-decoding, and no input is refused.
bool HTTPUrl::ParseQuery(std::map<std::string, std::string>& params) const {
  params.clear();
  std::string_view q(query);
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos)
      params.emplace(std::string(piece), std::string());
    else
      params.emplace(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
  }
  return true;
}

// Writes the pairs in the map's key order and as they stand, so names and values must already be
// percent-encoded where they need it. An empty map leaves the existing query in place.
void HTTPUrl::SetQueryParams(const std::map<std::string, std::string>& params) {
  if (params.empty()) return;
  query.clear();
  for (const auto& [k, v] : params) {
    if (!query.empty()) query += '&';
    query += k;
    query += '=';
    query += v;
  }
  hasquery = true;
}

// Without a scheme the user, host and port are left out even when relative is false, so a URL
// parsed from "h/a" prints as "/a".
std::string HTTPUrl::ToString(bool relative) const {
  std::string out;
  if (!relative && !scheme.empty()) {
    out += scheme;
    out += "://";
    if (!user.empty()) {
      out += user;
      if (!pass.empty()) {
        out += ':';
        out += pass;
      }
      out += '@';
    }
    if (ipv6) {
      out += '[';
      out += host;
      out += ']';
    } else
      out += host;
    // Port 0 stands for "no port given".
    if (port) {
      out += ':';
      out += std::to_string(port);
    }
  }
  out += path;
  // Comes before the query is added, so an empty path in relative form still gives "/?b=1". An
  // absolute URL already has text here and gets no slash.
  if (out.empty()) out.push_back('/');
  if (hasquery) {
    out += '?';
    out += query;
  }
  if (!frag.empty()) {
    out += '#';
    out += frag;
  }
  return out;
}

// Compares the end of host with case, so "a.i2p" matches and "a.I2P" does not. The size test keeps
// the offset from wrapping around for short hosts.
bool HTTPUrl::IsI2P() const {
  static constexpr std::string_view suffix = ".i2p";
  return host.size() >= suffix.size() && std::string_view(host).substr(host.size() - suffix.size()) == suffix;
}

// Names are map keys here and compare with case, unlike in HTTPRequest. Without replace, a value
// that is already there wins.
void HTTPMessage::AddHeader(const std::string& name, const char* value, bool replace) {
  auto it = headers.find(name);
  if (it == headers.end())
    headers.emplace(name, value);
  else if (replace)
    it->second = value;
}

std::string HTTPMessage::GetHeader(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// Walks the lines of a complete header block (each ending in "\r\n", the blank line not
// included); returns the block's length, 0 when the buffer holds no blank line yet, -1 when
// onLine refuses a line or the block is too long to report.
template <typename OnLine>
static int ForEachHeaderLine(const char* buf, size_t len, OnLine&& onLine) {
  std::string_view str(buf, len);
  size_t eoh = str.find(kHeaderBlockEnd);
  if (eoh == std::string_view::npos) return 0;
  if (eoh > size_t(INT_MAX) - kHeaderBlockEnd.size()) return -1;
  // Keeps the first "\r\n" of the terminator, so the last header line ends like the others. For
  // "GET / HTTP/1.1\r\nHost: a\r\n\r\n" eoh is 23, block holds 25 bytes and the result is 27.
  std::string_view block = str.substr(0, eoh + kLineEnd.size());
  size_t pos = 0;
  bool first = true;
  while (pos < block.size()) {
    size_t eol = block.find(kLineEnd, pos);  // always found: the block ends with "\r\n"
    if (!onLine(block.substr(pos, eol - pos), first)) return -1;
    first = false;
    pos = eol + kLineEnd.size();
  }
  return int(eoh + kHeaderBlockEnd.size());
}

// name ":" [blanks] value; false for a line without ":", an empty name, or a ":" followed
// directly by a non-blank character.
static bool SplitHeaderLine(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  size_t v = colon + 1;
  if (v < line.size() && !IsBlank(line[v])) return false;
  while (v < line.size() && IsBlank(line[v])) v++;
  // Blanks at the end of the line stay in the value, and "Name:" gives an empty value.
  name = line.substr(0, colon);
  value = line.substr(v);
  return true;
}

// After a result of 0 it can be called again with a longer buffer: nothing has been stored by
// then, since no line is walked before the blank line has come. The list keeps the order of the
// headers and their duplicates.
int HTTPRequest::Parse(const char* buf, size_t len) {
  return ForEachHeaderLine(buf, len, [this](std::string_view line, bool first) {
    if (first) {
      // split at every single space; a trailing space adds no piece
      std::string_view pieces[3];
      size_t count = 0, start = 0;
      // i runs one past the end so that the last piece is closed like the others. Two spaces in a
      // row make an empty piece, so "GET  / HTTP/1.1" comes to four pieces and is refused.
      for (size_t i = 0; i <= line.size(); i++) {
        if (i < line.size() && line[i] != ' ') continue;
        if (i == line.size() && start == line.size()) break;
        if (count == 3) return false;
        pieces[count++] = line.substr(start, i - start);
        start = i + 1;
      }
      if (count != 3 || !InTable(kHTTPMethods, pieces[0]) || !InTable(kHTTPVersions, pieces[2])) return false;
      // Parsed just to check the target; uri keeps the raw text, which Write sends unchanged. A
      // CONNECT target such as "h:443" passes as a host with a port.
      HTTPUrl url;
      if (!url.Parse(pieces[1])) return false;
      method = pieces[0];
      uri = pieces[1];
      version = pieces[2];
      return true;
    }
    std::string_view name, value;
    if (!SplitHeaderLine(line, name, value)) return false;
    headers.emplace_back(std::string(name), std::string(value));
    return true;
  });
}

void HTTPRequest::Write(std::ostream& o) const {
  o << method << " " << uri << " " << version << "\r\n";
  for (const auto& [name, value] : headers) o << name << ": " << value << "\r\n";
  o << "\r\n";
}

std::string HTTPRequest::ToString() const {
  std::string out;
  // Room for the request line and the blank line: 6 is two spaces and two line ends of two bytes.
  // Headers make the string grow further.
  out.reserve(method.size() + uri.size() + version.size() + 6);
  out += method;
  out += ' ';
  out += uri;
  out += ' ';
  out += version;
  out += "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

void HTTPRequest::AddHeader(const std::string& name, const std::string& value) { headers.emplace_back(name, value); }

// Changes the first match and leaves later duplicates alone; a name that is absent is not added.
void HTTPRequest::UpdateHeader(const std::string& name, const std::string& value) {
  for (auto& h : headers)
    if (EqualsNoCase(h.first, name)) {
      h.second = value;
      return;
    }
}

// Since name is a prefix, "Accept" removes "Accept-Language" as well, unless that is passed as
// exempt.
void HTTPRequest::RemoveHeader(const std::string& name, const std::string& exempt) {
  headers.remove_if([&](const std::pair<std::string, std::string>& h) {
    if (!StartsWithNoCase(h.first, name)) return false;
    return exempt.empty() || !EqualsNoCase(h.first, exempt);
  });
}

std::string HTTPRequest::GetHeader(std::string_view name) const {
  for (const auto& h : headers)
    if (EqualsNoCase(h.first, name)) return h.second;
  return {};
}

// The first line needs both spaces and some text after them: "HTTP/1.1 200" is refused, while
// "HTTP/1.1 404 Not Found" gives code 404 and status "Not Found". body is not filled; its bytes
// start at the returned length.
int HTTPResponse::Parse(const char* buf, size_t len) {
  return ForEachHeaderLine(buf, len, [this](std::string_view line, bool first) {
    if (first) {
      // version SP code SP status text (the rest of the line, spaces included)
      size_t s1 = line.find(' ');
      if (s1 == std::string_view::npos) return false;
      size_t s2 = line.find(' ', s1 + 1);
      if (s2 == std::string_view::npos) return false;
      std::string_view v = line.substr(0, s1), c = line.substr(s1 + 1, s2 - s1 - 1), st = line.substr(s2 + 1);
      if (v.empty() || c.empty() || st.empty() || !InTable(kHTTPVersions, v)) return false;
      unsigned long n = 0;
      if (!ParseLeadingDecimal(c, kMaxStatusCode, n) || n < kMinStatusCode) return false;
      version = v;
      code = uint16_t(n);
      status = st;
      return true;
    }
    std::string_view name, value;
    if (!SplitHeaderLine(line, name, value)) return false;
    // emplace keeps the first of several headers with the same name and drops the later ones.
    headers.emplace(std::string(name), std::string(value));
    return true;
  });
}

// Stores the defaults in the object before printing, so call it once body and code are final: a
// Date or Content-Length added by an earlier call counts as set and is not renewed.
std::string HTTPResponse::ToString() {
  if (version == "HTTP/1.1" && !headers.count("Date")) AddHeader("Date", FormatHTTPDate());
  // Replaces the default text alone: code 404 then prints "Not Found", while a status chosen by
  // the caller is kept.
  if (status == "OK" && code != 200) status = HTTPCodeToStatus(code);
  if (!body.empty() && !headers.count("Content-Length")) AddHeader("Content-Length", std::to_string(body.size()));
  std::string out = version + " " + std::to_string(code) + " " + status + "\r\n";
  for (const auto& [name, value] : headers) {
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  out += "\r\n";
  out += body;
  return out;
}

// Looks for a substring, so a list such as "gzip, chunked" counts too. Name and value are matched
// with case.
bool HTTPResponse::IsChunked() const {
  auto it = headers.find("Transfer-Encoding");
  return it != headers.end() && it->second.find("chunked") != std::string::npos;
}

// Reads a chunk-size line up to and including its "\n" (or to the end) and takes its leading
// hexadecimal digits; anything after them (a "\r", an extension) is skipped without being
// kept. False when the line has no digit or the size exceeds max.
static bool ReadChunkSize(std::istream& in, size_t max, size_t& size) {
  size = 0;
  size_t digits = 0;
  bool inDigits = true;
  // Reads on to the line end after the digits have stopped, which leaves the stream at the first
  // data byte: "1a;x\r\n" gives 26.
  for (auto c = in.get(); c != std::istream::traits_type::eof() && c != '\n'; c = in.get()) {
    if (!inDigits) continue;
    int h = HexValue(char(c));
    if (h < 0) {
      inDigits = false;
      continue;
    }
    digits++;
    size = size * 16 + size_t(h);
    // Tested at each digit, so size cannot overflow however long the line is.
    if (size > max) return false;
  }
  return digits > 0;
}

// Repeats size line, data and line end until a zero size or the end of the stream. Input that ends
// where a size line would start counts as success, so the zero chunk may be absent; trailer lines
// after a zero chunk stay unread. On false, the data copied so far is already in out.
bool MergeChunkedBody(std::istream& in, std::ostream& out) {
  std::vector<char> buf(kChunkCopyBuffer);
  for (;;) {
    if (in.peek() == std::istream::traits_type::eof()) return true;
    size_t size = 0;
    if (!ReadChunkSize(in, kMaxChunkSize, size)) return false;
    if (!size) return true;
    // copied in pieces: a declared size is never allocated before its bytes have arrived
    while (size) {
      size_t n = std::min(size, buf.size());
      in.read(buf.data(), std::streamsize(n));
      // A short read means the stream ended inside a chunk; the incomplete piece is not written.
      if (size_t(in.gcount()) != n) return false;
      out.write(buf.data(), std::streamsize(n));
      size -= n;
    }
    // Skips the line end behind the data. Left in place, it would reach ReadChunkSize as a line
    // without digits and fail the whole body.
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
}

// Goes over the input once, so decoded text is not decoded again: "%2541" becomes "%41". A '+'
// stays a '+'.
std::string UrlDecode(const char* s, size_t len, bool allowNull) {
  std::string res;
  res.reserve(len);
  size_t i = 0;
  while (i < len) {
    // Two more characters must follow, so a "%4" at the end is copied as it stands.
    if (s[i] == '%' && i + 2 < len) {
      int hi = HexValue(s[i + 1]);
      if (hi >= 0) {
        int lo = HexValue(s[i + 2]);
        int v = lo >= 0 ? hi * 16 + lo : hi;
        // A zero byte is produced just on request; otherwise "%00" stays in the result as text.
        if (v || allowNull) {
          res += char(v);
          i += 3;
          continue;
        }
      }
      res.append(s + i, 3);
      i += 3;
      continue;
    }
    res += s[i++];
  }
  return res;
}

// Turns three bytes into four 6-bit indexes: "Man" gives "TWFu". No terminator is written, so the
// caller has to go by the returned count.
size_t EncodeBase64Standard(char* out, const uint8_t* in, size_t len) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t o = 0, i = 0;
  for (; i + 3 <= len; i += 3) {
    out[o++] = alphabet[in[i] >> 2];
    out[o++] = alphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
    out[o++] = alphabet[((in[i + 1] & 15) << 2) | (in[i + 2] >> 6)];
    out[o++] = alphabet[in[i + 2] & 63];
  }
  // Two bytes left over give three characters and one '=', a single byte gives two of both: "Ma"
  // becomes "TWE=" and "M" becomes "TQ==".
  if (len - i == 2) {
    out[o++] = alphabet[in[i] >> 2];
    out[o++] = alphabet[((in[i] & 3) << 4) | (in[i + 1] >> 4)];
    out[o++] = alphabet[(in[i + 1] & 15) << 2];
    out[o++] = '=';
  } else if (len - i == 1) {
    out[o++] = alphabet[in[i] >> 2];
    out[o++] = alphabet[(in[i] & 3) << 4];
    out[o++] = '=';
    out[o++] = '=';
  }
  return o;
}

// Two empty strings mean no credentials and give an empty result; an empty user with a password
// still yields a value.
std::string MakeBasicAuthorization(const std::string& user, const std::string& pass) {
  if (user.empty() && pass.empty()) return {};
  std::string plain = user + ":" + pass;
  // Rounds up to whole groups of three: the 4 bytes of "a:bc" need 4 * (6 / 3) = 8 characters. The
  // string must have its full size before the encoder writes into it.
  std::string encoded(4 * ((plain.size() + 2) / 3), '\0');
  encoded.resize(EncodeBase64Standard(encoded.data(), reinterpret_cast<const uint8_t*>(plain.data()), plain.size()));
  return "Basic " + encoded;
}

// Returns pointers to literals, so there is nothing to free, and a code outside the table gets a
// fixed text rather than null.
const char* HTTPCodeToStatus(int code) {
  struct Status {
    int code;
    const char* text;
  };
  static constexpr Status table[] = {{105, "Name Not Resolved"},
                                     {200, "OK"},
                                     {206, "Partial Content"},
                                     {301, "Moved Permanently"},
                                     {302, "Found"},
                                     {304, "Not Modified"},
                                     {307, "Temporary Redirect"},
                                     {400, "Bad Request"},
                                     {401, "Unauthorized"},
                                     {403, "Forbidden"},
                                     {404, "Not Found"},
                                     {407, "Proxy Authentication Required"},
                                     {408, "Request Timeout"},
                                     {500, "Internal Server Error"},
                                     {501, "Not Implemented"},
                                     {502, "Bad Gateway"},
                                     {503, "Service Unavailable"},
                                     {504, "Gateway Timeout"}};
  for (const auto& s : table)
    if (s.code == code) return s.text;
  return "Unknown Status";
}

// Built from the English tables above because the names strftime writes follow the locale. A t of
// 0 gives "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  snprintf(buf, sizeof(buf), "%s, %02d %s %d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday % 7].data(), tm.tm_mday,
           kMonths[tm.tm_mon % 12].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::string FormatHTTPDate() {
  return FormatHTTPDate(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()));
}

// The ampersands that the replacements bring in are not looked at again within one call, but a
// second call on the result would escape them, so text must pass through here once.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace http
}  // namespace i2p
