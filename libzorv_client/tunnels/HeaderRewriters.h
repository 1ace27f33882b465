#ifndef ZORV_CLIENT_TUNNELS_HEADER_REWRITERS_H
#define ZORV_CLIENT_TUNNELS_HEADER_REWRITERS_H

// The byte-level rewriting of the server tunnels' connections, free of sockets and streams:
// the HTTP request header that arrives from the I2P side (forged identification and
// Keep-Alive lines dropped, Host replaced, "Connection: close" made sure of, our X-I2P lines
// added), the HTTP response header of the local web server (lines that tell about the server
// dropped) and the IRC commands of a remote client (USER mode replaced by the client's
// address). Each takes blocks as they come and keeps the unfinished line for the next one.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tunnels/I2PTunnelConnection.h"

namespace i2p {
namespace client {

// the limits of the tunnel connections' HTTP headers
constexpr size_t HTTP_HEADER_MAX_LINE_SIZE = I2P_TUNNEL_HTTP_MAX_HEADER_LINE;
constexpr size_t HTTP_HEADER_MAX_SIZE = I2P_TUNNEL_HTTP_MAX_HEADER_SIZE;
constexpr int HTTP_HEADER_MAX_LINES = I2P_TUNNEL_HTTP_MAX_HEADER_LINES;
constexpr size_t IRC_MAX_PENDING_LINE = 8192;       // longest unfinished IRC line kept for the next block

enum class RewriteResult {
  NeedMore,  // the header goes on in the next block
  Done,      // the header is complete: Output() holds it rewritten, with what followed it
  Failed     // the limits were passed: Error() holds the log line
};

// The request header from a remote client towards the local web server.
class HTTPRequestRewriter {
 public:
  // host: replaces the Host line when not empty; identBlock: complete header lines appended.
  HTTPRequestRewriter(std::string host, std::string identBlock)
      : m_Host(std::move(host)), m_IdentBlock(std::move(identBlock)) {}

  RewriteResult Feed(const uint8_t* buf, size_t len);
  bool IsDone() const { return m_Done; }
  // the rewritten header so far; after Done the whole header and the bytes behind it
  const std::string& Output() const { return m_Out; }
  std::string TakeOutput();
  const std::string& Error() const { return m_Error; }

 private:
  RewriteResult Fail(std::string error);

  std::string m_Host, m_IdentBlock;
  std::string m_Pending;      // the unfinished line of the last block
  size_t m_InCount = 0;       // bytes appended to the in-header: each block, and each line put back
  std::string m_Out;
  int m_NumLines = 0;
  bool m_ConnectionSent = false;
  bool m_Done = false;
  std::string m_Error;
};

// The response header from the local web server towards the remote client.
class HTTPResponseRewriter {
 public:
  // Never fails: the local server is not held to the limits of remote peers.
  RewriteResult Feed(const uint8_t* buf, size_t len);
  bool IsDone() const { return m_Done; }
  const std::string& Output() const { return m_Out; }
  std::string TakeOutput();

 private:
  std::string m_Pending;
  std::string m_Out;
  bool m_Done = false;
};

// IRC commands from a remote client towards the local IRC server. Complete lines pass (a USER
// command with its mode replaced by the client's address); an unfinished last line is kept
// and continued by the next block.
class IRCRewriter {
 public:
  explicit IRCRewriter(std::string clientAddress) : m_Address(std::move(clientAddress)) {}

  // Appends the complete lines of the block, rewritten, to out; false when the unfinished
  // line grew past IRC_MAX_PENDING_LINE (Error() holds the log line).
  bool Feed(const uint8_t* buf, size_t len, std::string& out);
  size_t PendingSize() const { return m_Pending.size(); }
  const std::string& Error() const { return m_Error; }

  // The line with the second parameter of a USER command replaced by the address; any other
  // line unchanged.
  static std::string RewriteLine(const std::string& line, const std::string& address);

 private:
  std::string m_Address;
  std::string m_Pending;
  std::string m_Error;
};

// Case-insensitive test that text begins with prefix.
bool StartsWithNoCase(const std::string& text, const char* prefix);
// A Connection header that asks for a protocol upgrade: "pgrade" after an "u" or "U".
bool IsUpgradeConnection(const std::string& line);

}  // namespace client
}  // namespace i2p

#endif
