/*
 * Accepts I2P streams for a local TCP service and joins each admitted one to a new connection
 * towards that service. Start checks the settings, makes the TLS context, sets the service address
 * or posts its lookup, and then installs the acceptor. A stream passes through HandleAccept,
 * perhaps waits in ResolveServerAddress, and reaches ConnectStream, which calls the virtual
 * CreateConnection; the HTTP and IRC variants supply their own connection type there. m_Endpoint
 * links these steps: its address stays unspecified until it is known.
 */
#include "tunnels/ServerTunnel.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "data/Blinding.h"
#include "streaming/Streaming.h"
#include "tunnels/I2PTunnelConnection.h"
#include "tunnels/ServerTunnelConnections.h"
#include "util/Base.h"
#include "util/Log.h"
#include "util/NetIface.h"

namespace i2p {
namespace client {

namespace {

constexpr size_t B32_HASH_LENGTH = 52;  // Base32 text of a 32-byte ident hash
const char B32_SUFFIX[] = ".b32.i2p";

// Strips whitespace at both ends but keeps it inside, so " a b " becomes "a b". Text of whitespace
// alone gives an empty string, which ParseAccessList rejects.
std::string Trim(const std::string& s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

I2PServerTunnel::I2PServerTunnel(const std::string& name, const std::string& address, uint16_t port,
                                 std::shared_ptr<ClientDestination> localDestination, uint16_t inport, bool gzip)
    : I2PService(localDestination), m_Name(name), m_Address(address), m_Port(port) {
  auto dest = GetLocalDestination();
  // An existing streaming destination on this port is shared as it is; gzip takes effect only when
  // a new one is created.
  m_PortDestination = dest->GetStreamingDestination(inport);
  if (!m_PortDestination) m_PortDestination = dest->CreateStreamingDestination(inport, gzip);
}

I2PServerTunnel::~I2PServerTunnel() = default;

void I2PServerTunnel::Start() {
  // Both settings checks come before StartAccepting, so a throw leaves no acceptor installed.
  if (!m_ConfigError.empty()) {
    LogPrint(eLogError, "I2PTunnel: Server tunnel ", m_Name, " not started: ", m_ConfigError);
    throw std::invalid_argument(m_ConfigError);
  }
  if (m_UseSSL) {
    m_SSLCtx = MakeSSLContext();
    if (!m_SSLCtx) {
      LogPrint(eLogError, "I2PTunnel: Server tunnel ", m_Name, " not started: no TLS context");
      throw std::invalid_argument("no TLS context");
    }
  }
  // The port is set here for both cases, since a later lookup fills in only the address.
  m_Endpoint.port(m_Port);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(m_Address, ec);
  if (!ec) {
    m_Endpoint.address(addr);
  } else {
    // the resolver lives on the destination's loop, as do the streams that wait for it
    auto self = std::static_pointer_cast<I2PServerTunnel>(shared_from_this());
    // No stream waits for this early lookup, hence the null; it lets later streams find the
    // address ready.
    boost::asio::post(GetService(), [self] { self->ResolveServerAddress(nullptr); });
  }
  StartAccepting();
}

void I2PServerTunnel::Stop() {
  // New streams are cut off first, so that ClearHandlers below is not followed by connections from
  // fresh accepts.
  StopAccepting();
  // the completion still runs (aborted) and drops the resolver and its pending stream
  auto self = std::static_pointer_cast<I2PServerTunnel>(shared_from_this());
  boost::asio::post(GetService(), [self] {
    if (self->m_Resolver) self->m_Resolver->cancel();
  });
  ClearHandlers();
}

void I2PServerTunnel::StartAccepting() {
  auto self = std::static_pointer_cast<I2PServerTunnel>(shared_from_this());
  // The acceptor is stored in a destination this tunnel itself holds; a strong pointer in it would
  // form a cycle and keep the tunnel alive. Once the tunnel is gone, arriving streams are closed.
  std::weak_ptr<I2PServerTunnel> weak = self;
  auto acceptor = [weak](std::shared_ptr<i2p::stream::Stream> stream) {
    if (auto tunnel = weak.lock())
      tunnel->HandleAccept(stream);
    else if (stream)
      stream->Close();
  };
  if (m_PortDestination) m_PortDestination->SetAcceptor(acceptor);
  auto dest = GetLocalDestination();
  if (!dest) {
    LogPrint(eLogError, "I2PTunnel: Local destination not set for server tunnel");
    return;
  }
  // The destination's general acceptor is taken only when it is free. m_IsAccepting records that
  // this tunnel took it, so StopAccepting does not remove one installed by somebody else.
  if (!dest->IsAcceptingStreams()) {
    dest->AcceptStreams(acceptor);
    m_IsAccepting = true;
  }
}

void I2PServerTunnel::StopAccepting() {
  if (m_PortDestination) m_PortDestination->ResetAcceptor();
  if (m_IsAccepting) {
    if (auto dest = GetLocalDestination()) dest->StopAcceptingStreams();
    m_IsAccepting = false;
  }
}

void I2PServerTunnel::SetLocalAddress(const std::string& localAddress) {
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(localAddress, ec);
  if (!ec)
    m_LocalAddress = addr;
  else
    LogPrint(eLogError, "I2PTunnel: Can't set local address ", localAddress);
}

void I2PServerTunnel::UseSSL(bool ssl) {
  // Turning TLS on only sets the flag. Start makes the context from the verify flag, CA file and
  // name of that moment, so later changes to them wait for the next Start.
  m_UseSSL = ssl;
  if (!ssl) m_SSLCtx = nullptr;
}

void I2PServerTunnel::SetAccessList(const std::set<i2p::data::IdentHash>& accessList) {
  m_AccessList = accessList;
  m_IsAccessList = true;
}

bool I2PServerTunnel::ParseAccessList(const std::string& text, std::set<i2p::data::IdentHash>& accessList,
                                      std::string& bad) {
  accessList.clear();
  if (Trim(text).empty()) {
    bad = text;
    return false;
  }
  // Each round handles the text up to the next comma. With "x," the second round begins at
  // position 2, the end of the text, and yields an empty entry, so a trailing comma is refused.
  // Repeated hashes merge in the set.
  size_t pos = 0;
  while (true) {
    const size_t comma = text.find(',', pos);
    const std::string raw = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    std::string entry = Trim(raw);
    std::transform(entry.begin(), entry.end(), entry.begin(), [](unsigned char c) { return std::tolower(c); });
    const size_t suffix = sizeof(B32_SUFFIX) - 1;
    // Only an entry of exactly 52 + 8 = 60 characters can lose the suffix; other lengths stay
    // whole and fail the size check below.
    if (entry.size() == B32_HASH_LENGTH + suffix && entry.compare(B32_HASH_LENGTH, suffix, B32_SUFFIX) == 0)
      entry.resize(B32_HASH_LENGTH);
    // 52 Base32 characters carry 260 bits, 4 more than the hash. Encoding the result again and
    // comparing catches text that differs only in those spare bits.
    i2p::data::IdentHash hash;
    // the text must be exactly the Base32 form of 32 bytes: every character decoded, none left
    if (entry.size() != B32_HASH_LENGTH || hash.FromBase32(entry) != 32 || hash.ToBase32() != entry) {
      bad = raw;
      // Entries parsed before the bad one are dropped too, so the caller gets no partial list.
      accessList.clear();
      return false;
    }
    accessList.insert(hash);
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

bool I2PServerTunnel::SetAccessList(const std::string& text) {
  std::set<i2p::data::IdentHash> list;
  std::string bad;
  if (!ParseAccessList(text, list, bad)) {
    // Start throws with this text, which is how a bad list keeps the tunnel from running.
    m_ConfigError = "invalid access list entry \"" + bad + "\"";
    LogPrint(eLogError, "I2PTunnel: Server tunnel ", m_Name, ": ", m_ConfigError);
    // nobody is admitted, should the tunnel be started all the same
    m_AccessList.clear();
    m_IsAccessList = true;
    return false;
  }
  SetAccessList(list);
  return true;
}

void I2PServerTunnel::HandleAccept(std::shared_ptr<i2p::stream::Stream> stream) {
  if (!stream) return;
  if (m_IsAccessList) {
    auto remote = stream->GetRemoteIdentity();
    // A stream without a remote identity is refused as well, since there is no hash to look up.
    if (!remote || !m_AccessList.count(remote->GetIdentHash())) {
      LogPrint(eLogWarning, "I2PTunnel: Address ", remote ? remote->GetIdentHash().ToBase32() : std::string("(none)"),
               " is not in white list. Incoming connection dropped");
      stream->Close();
      return;
    }
  }
  // An unspecified address means the service is not resolved yet. This stream then starts a lookup
  // and waits for it, unless one is already running: in that case ResolveServerAddress returns
  // false and the stream is closed.
  if (!m_Endpoint.address().is_unspecified()) {
    ConnectStream(stream);
  } else if (!ResolveServerAddress(stream)) {
    LogPrint(eLogWarning, "I2PTunnel: Address ", m_Address, " can't be resolved. Incoming connection dropped");
    stream->Close();
  }
}

void I2PServerTunnel::ConnectStream(std::shared_ptr<i2p::stream::Stream> stream) {
  auto conn = CreateConnection(stream);
  if (!conn) {
    stream->Close();
    return;
  }
  // Registered before connecting, so ClearHandlers also reaches a connection that is still being
  // opened.
  AddHandler(conn);
  if (m_LocalAddress)
    conn->BindAndConnect(m_LocalAddress->to_string());
  else
    conn->Connect();
}

bool I2PServerTunnel::ResolveServerAddress(std::shared_ptr<i2p::stream::Stream> pending) {
  // A non-null resolver marks a lookup in progress; there is one at a time, and it carries at most
  // one pending stream.
  if (m_Resolver) return false;
  m_Resolver = std::make_shared<boost::asio::ip::tcp::resolver>(GetService());
  auto self = std::static_pointer_cast<I2PServerTunnel>(shared_from_this());
  // The empty service name asks for addresses without a port. The handler holds the tunnel and the
  // pending stream until the lookup completes.
  m_Resolver->async_resolve(
      m_Address, "",
      [self, pending](const boost::system::error_code& ec, const boost::asio::ip::tcp::resolver::results_type& results) {
        self->HandleServerAddressResolved(ec, results, pending);
      });
  return true;
}

void I2PServerTunnel::HandleServerAddressResolved(const boost::system::error_code& ec,
                                                  const boost::asio::ip::tcp::resolver::results_type& results,
                                                  std::shared_ptr<i2p::stream::Stream> pending) {
  // Cleared first, on failure as well, so that a later stream can start another lookup.
  m_Resolver = nullptr;
  if (ec) {
    LogPrint(eLogError, "I2PTunnel: Unable to resolve server tunnel address ", m_Address, ": ", ec.message());
    if (pending) pending->Close();
    return;
  }
  std::optional<boost::asio::ip::address> chosen;
  for (const auto& r : results) {
    const auto addr = r.endpoint().address();
    // Without a local address the first result wins. With one, the service address must be of the
    // same family, or the bound socket could not connect: for an IPv4 local address, results of
    // IPv6 then IPv4 give the second.
    if (!m_LocalAddress) {
      chosen = addr;
      break;
    }
    if (addr.is_unspecified()) continue;
    if (m_LocalAddress->is_v4()) {
      if (addr.is_v4()) {
        chosen = addr;
        break;
      }
    } else if (addr.is_v6()) {
      const bool yggLocal = i2p::util::IsYggdrasilAddress(*m_LocalAddress);
      // For IPv6 the two addresses must also agree on being Yggdrasil or not, so a Yggdrasil local
      // address is paired only with a Yggdrasil service address.
      if (yggLocal == i2p::util::IsYggdrasilAddress(addr)) {
        chosen = addr;
        break;
      }
    }
  }
  if (!chosen) {
    LogPrint(eLogError, "I2PTunnel: Unable to resolve ", m_Address, " to compatible address");
    if (pending) pending->Close();
    return;
  }
  // Reading the first result is valid here, because a chosen address means the list was not empty.
  LogPrint(eLogInfo, "I2PTunnel: Server tunnel ", results.begin()->host_name(), " has been resolved to ",
           chosen->to_string());
  m_Endpoint.address(*chosen);
  if (pending) ConnectStream(pending);
}

std::shared_ptr<boost::asio::ssl::context> I2PServerTunnel::MakeSSLContext() {
  TLSClientOptions options;
  options.verify = m_SSLVerify;
  options.caFile = m_SSLCAFile;
  // Virtual, so the HTTP tunnel can have the certificate checked against its host override instead
  // of the address.
  options.hostName = GetTLSName();
  if (!m_SSLVerify)
    LogPrint(eLogWarning, "I2PTunnel: Server tunnel ", m_Name, " does not verify the certificate of ", m_Address);
  try {
    return CreateTLSClientContext(options);
  } catch (const boost::system::system_error& e) {
    LogPrint(eLogError, "I2PTunnel: Can't load the CA certificates ", m_SSLCAFile, ": ", e.what());
    // Start turns this null into its own exception and accepts nothing.
    return nullptr;
  }
}

std::shared_ptr<I2PTunnelConnection> I2PServerTunnel::CreateConnection(std::shared_ptr<i2p::stream::Stream> stream) {
  return std::make_shared<I2PTunnelConnection>(shared_from_this(), stream, m_Endpoint, m_SSLCtx);
}

I2PServerTunnelHTTP::I2PServerTunnelHTTP(const std::string& name, const std::string& address, uint16_t port,
                                         std::shared_ptr<ClientDestination> localDestination, const std::string& host,
                                         uint16_t inport, bool gzip, bool isI2PHeaders)
    : I2PServerTunnel(name, address, port, localDestination, inport, gzip), m_Host(host), m_IsI2PHeaders(isI2PHeaders) {}

std::string I2PServerTunnelHTTP::MakeIdentificationBlock(const i2p::data::IdentityEx& identity) {
  const auto& hash = identity.GetIdentHash();
  std::string block;
  // Each line ends with CRLF and no blank line follows, so the block can be placed among other
  // header lines without ending the header.
  block += "X-I2P-DestB32: " + i2p::data::MakeB32Address(hash) + "\r\n";
  block += "X-I2P-DestHash: " + hash.ToBase64() + "\r\n";
  block += "X-I2P-DestB64: " + identity.ToBase64() + "\r\n";
  return block;
}

std::shared_ptr<I2PTunnelConnection> I2PServerTunnelHTTP::CreateConnection(std::shared_ptr<i2p::stream::Stream> stream) {
  if (m_IsI2PHeaders) {
    auto from = stream->GetRemoteIdentity();
    // The block is reused while streams carry the same identity object as the last one. The weak
    // pointer does not keep that identity alive; once expired it locks to null, which cannot equal
    // the non-null from, and the block is built anew.
    if (from && (m_XI2P.empty() || m_From.lock() != from)) {
      m_From = from;
      m_XI2P = MakeIdentificationBlock(*from);
    }
  }
  return std::make_shared<I2PServerTunnelConnectionHTTP>(shared_from_this(), stream, GetEndpoint(), m_Host,
                                                         m_IsI2PHeaders ? m_XI2P : std::string(), GetSSLContext());
}

I2PServerTunnelIRC::I2PServerTunnelIRC(const std::string& name, const std::string& address, uint16_t port,
                                       std::shared_ptr<ClientDestination> localDestination,
                                       const std::string& webircpass, uint16_t inport, bool gzip)
    : I2PServerTunnel(name, address, port, localDestination, inport, gzip), m_WebircPass(webircpass) {}

std::shared_ptr<I2PTunnelConnection> I2PServerTunnelIRC::CreateConnection(std::shared_ptr<i2p::stream::Stream> stream) {
  return std::make_shared<I2PTunnelConnectionIRC>(shared_from_this(), stream, GetEndpoint(), m_WebircPass,
                                                  GetSSLContext());
}

}  // namespace client
}  // namespace i2p
