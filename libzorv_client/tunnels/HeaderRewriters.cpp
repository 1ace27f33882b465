/*
 * Rewrites HTTP headers and IRC commands line by line as blocks arrive. Each Feed puts the kept
 * partial line in front of the new block, handles the complete lines and stores the rest in
 * m_Pending, so a line may be cut anywhere between blocks. The HTTP rewriters switch to m_Done at
 * the blank line and from then on pass bytes through unchanged. Their output gathers in m_Out
 * until TakeOutput empties it, while the IRC one appends to the caller's string and never stops
 * parsing.
 */
#include "tunnels/HeaderRewriters.h"

#include <strings.h>

#include <cstring>

namespace i2p {
namespace client {

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && strncasecmp(text.data(), prefix, n) == 0;
}

static bool StartsWith(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return text.size() >= n && text.compare(0, n, prefix) == 0;
}

bool IsUpgradeConnection(const std::string& line) {
  // Looks at the first "pgrade" only; the test for pos > 0 keeps line[pos - 1] inside the string.
  const size_t pos = line.find("pgrade");
  return pos != std::string::npos && pos > 0 && (line[pos - 1] == 'u' || line[pos - 1] == 'U');
}

std::string HTTPRequestRewriter::TakeOutput() {
  std::string out;
  out.swap(m_Out);
  return out;
}

RewriteResult HTTPRequestRewriter::Fail(std::string error) {
  m_Error = std::move(error);
  return RewriteResult::Failed;
}

RewriteResult HTTPRequestRewriter::Feed(const uint8_t* buf, size_t len) {
  if (m_Done) {
    m_Out.append(reinterpret_cast<const char*>(buf), len);
    return RewriteResult::Done;
  }
  std::string data;
  data.swap(m_Pending);
  data.append(reinterpret_cast<const char*>(buf), len);
  m_InCount += len;
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) {
      // an unfinished line: the next block continues it
      if (data.size() - pos > HTTP_HEADER_MAX_LINE_SIZE)
        return Fail("I2PTunnel: HTTP header line exceeds max size " + std::to_string(HTTP_HEADER_MAX_LINE_SIZE));
      m_Pending.assign(data, pos, std::string::npos);
      // The kept line counts now and is not counted again when taken out of m_Pending: a first
      // block of 100 bytes without a line end makes 200, and 20 more bytes that finish the line
      // make 220.
      m_InCount += m_Pending.size();
      break;
    }
    const std::string line = data.substr(pos, nl - pos);
    pos = nl + 1;
    // Lines are cut before '\n' and keep their '\r', so a lone "\r" is the blank line that ends
    // the header. For the same reason copied lines get only "\n" back.
    if (line == "\r") {
      if (!m_ConnectionSent) m_Out += "Connection: close\r\n";
      m_Out += m_IdentBlock;
      m_Out += "\r\n";
      m_Out.append(data, pos, std::string::npos);
      m_Done = true;
      return RewriteResult::Done;
    }
    // Dropped lines count towards the limit as well; the closing blank line doesn't, since it is
    // handled above.
    if (m_NumLines >= HTTP_HEADER_MAX_LINES)
      return Fail("I2PTunnel: HTTP headers number exceeds max " + std::to_string(HTTP_HEADER_MAX_LINES));
    m_NumLines++;
    if (StartsWithNoCase(line, "Keep-Alive:") || StartsWithNoCase(line, "X-I2P")) continue;
    // With an empty m_Host the line falls through to the last branch and is copied as it came.
    if (!m_Host.empty() && StartsWithNoCase(line, "Host:")) {
      m_Out += "Host: " + m_Host + "\r\n";
    } else if (StartsWithNoCase(line, "Connection:")) {
      if (IsUpgradeConnection(line))
        m_Out += line + "\n";
      else
        m_Out += "Connection: close\r\n";
      m_ConnectionSent = true;
    } else {
      m_Out += line + "\n";
    }
  }
  if (m_InCount >= HTTP_HEADER_MAX_SIZE || m_Out.size() >= HTTP_HEADER_MAX_SIZE)
    return Fail("I2PTunnel: HTTP header exceeds max size " + std::to_string(HTTP_HEADER_MAX_SIZE));
  return RewriteResult::NeedMore;
}

std::string HTTPResponseRewriter::TakeOutput() {
  std::string out;
  out.swap(m_Out);
  return out;
}

RewriteResult HTTPResponseRewriter::Feed(const uint8_t* buf, size_t len) {
  if (m_Done) {
    m_Out.append(reinterpret_cast<const char*>(buf), len);
    return RewriteResult::Done;
  }
  std::string data;
  data.swap(m_Pending);
  data.append(reinterpret_cast<const char*>(buf), len);
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) {
      m_Pending.assign(data, pos, std::string::npos);
      break;
    }
    const std::string line = data.substr(pos, nl - pos);
    pos = nl + 1;
    if (line == "\r") {
      m_Out += "\r\n";
      m_Out.append(data, pos, std::string::npos);
      m_Done = true;
      return RewriteResult::Done;
    }
    // These names match by exact case. "Proxy" stands without a colon, so it drops whatever line
    // begins with it, such as "Proxy-Connection:".
    if (StartsWith(line, "Server:") || StartsWith(line, "Date:") || StartsWith(line, "X-Runtime:") ||
        StartsWith(line, "X-Powered-By:") || StartsWith(line, "Proxy"))
      continue;
    m_Out += line + "\n";
  }
  return RewriteResult::NeedMore;
}

std::string IRCRewriter::RewriteLine(const std::string& line, const std::string& address) {
  if (!StartsWith(line, "USER")) return line;
  const size_t first = line.find(' ');
  if (first == std::string::npos) return line;
  const size_t second = line.find(' ', first + 1);
  if (second == std::string::npos) return line;
  const size_t third = line.find(' ', second + 1);
  if (third == std::string::npos) return line;
  // For "USER bob 8 * :Bob" the spaces are at 4, 8 and 10: "USER bob " is kept, the address
  // replaces "8", and " * :Bob" follows with any '\r' at its end. A line with fewer than three
  // spaces has returned unchanged above.
  return line.substr(0, second + 1) + address + line.substr(third);
}

bool IRCRewriter::Feed(const uint8_t* buf, size_t len, std::string& out) {
  std::string data;
  data.swap(m_Pending);
  data.append(reinterpret_cast<const char*>(buf), len);
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t nl = data.find('\n', pos);
    if (nl == std::string::npos) {
      // Only the unfinished rest is measured: 8192 bytes are kept, 8193 fail. Complete lines ahead
      // of it are already in out when this returns false.
      if (data.size() - pos > IRC_MAX_PENDING_LINE) {
        m_Error = "I2PTunnel: IRC line exceeds max size " + std::to_string(IRC_MAX_PENDING_LINE);
        return false;
      }
      m_Pending.assign(data, pos, std::string::npos);
      break;
    }
    out += RewriteLine(data.substr(pos, nl - pos), m_Address);
    out += '\n';
    pos = nl + 1;
  }
  return true;
}

}  // namespace client
}  // namespace i2p
