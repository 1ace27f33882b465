// Relay choice, relay connection and relaying: the relay URL policy, the client's remote
// address, the relay dial, the per-client handler and the two-way copy loop.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/ByteStream.h"
#include "common/Error.h"
#include "common/Signal.h"
#include "common/WebSocketConn.h"

namespace glimmet {

// Bytes moved per read and write of each copy direction.
inline constexpr size_t kCopyBufferSize = 2048;
// The longest relay opening (connection, TLS and WebSocket handshakes).
inline constexpr Duration kRelayHandshakeTimeout = std::chrono::seconds(45);

// Neither local, nor unspecified, nor loopback.
bool isRemoteAddress(const boost::asio::ip::address& ip);

// Resolves a host name to its addresses; blocks.
using HostResolver = std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host)>;
HostResolver SystemResolver();

// No error means accepted. Unless private addresses are allowed, a relay given by name is
// resolved and refused when any of its addresses is not remote; the dial then connects
// only to remote addresses (connectToRelay with requireRemoteAddresses). Blocks while it
// resolves: call it from a thread that may block.
Error checkIsRelayURLAcceptable(const std::string& pattern, bool allowPrivateAddresses, bool allowNonTLS,
                                const std::string& relayURL, const HostResolver& resolve = SystemResolver());

std::optional<boost::asio::ip::address> remoteIPFromSDP(std::string_view sdpText);

// The relay URL with the query parameter "client_ip" set to the address (the query
// re-encoded with its parameters sorted by name).
Result<std::string> RelayURLWithClientIP(const std::string& relayURL, const boost::asio::ip::address& ip);

struct RelayDialSettings {
  Duration handshakeTimeout = kRelayHandshakeTimeout;
  // Dial only addresses that pass isRemoteAddress (relays named by the broker).
  bool requireRemoteAddresses = false;
  // The loop for the connection's tasks; none: the process-wide loop.
  asio::io_context* loop = nullptr;
};

awaitable<Result<std::shared_ptr<websocketconn::Conn>>> connectToRelay(
    std::string relayURL, std::optional<boost::asio::ip::address> clientIP, RelayDialSettings settings = {});

// Copies both ways until one direction ends or shutdown fires; both streams are closed on
// return. The copy tasks run on the caller's executor.
awaitable<void> copyLoop(std::shared_ptr<ByteStream> client, std::shared_ptr<ByteStream> relay,
                         std::shared_ptr<OneShot> shutdown);

// What the per-client handler needs of the proxy.
struct RelayHandlerSettings {
  std::string defaultRelayURL;  // RelayURL of the proxy
  bool allowPrivateAddresses = false;
  std::shared_ptr<OneShot> shutdown;  // the proxy's stop signal
  std::function<void()> returnSlot;   // gives back the client's slot
  Duration handshakeTimeout = kRelayHandshakeTimeout;
};

// Relays one client whose data channel arrived; returns when the relaying is over. The relay
// connection, its tasks and the copy loop run on one connection loop of the runtime.
awaitable<void> datachannelHandler(RelayHandlerSettings settings, std::shared_ptr<ByteStream> client,
                                   std::optional<boost::asio::ip::address> clientIP, std::string relayURL);

}  // namespace glimmet
