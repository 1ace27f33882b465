#ifndef ZORV_CLIENT_TORRENT_PEER_TRANSPORT_H
#define ZORV_CLIENT_TORRENT_PEER_TRANSPORT_H

// The byte stream under a peer connection: an I2P stream of the torrents destination
// (StreamPeerTransport), or a scripted one in tests. Completions run on the destination's loop.

#include <boost/asio.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "data/Identity.h"

namespace i2p {
namespace stream {
class Stream;
}
namespace torrents {

class PeerTransport {
 public:
  using ReceiveHandler = std::function<void(const boost::system::error_code&, size_t)>;
  using SendHandler = std::function<void(const boost::system::error_code&)>;
  virtual ~PeerTransport() = default;

  // Receives into buf up to len bytes, waiting for at least minimum of them or the time-out.
  virtual void AsyncReceive(uint8_t* buf, size_t len, size_t minimum, int timeoutSeconds, ReceiveHandler handler) = 0;
  // The bytes stay owned by the caller's shared buffer until the completion.
  virtual void AsyncSend(std::shared_ptr<const std::vector<uint8_t>> bytes, SendHandler handler) = 0;
  // What is still buffered, without waiting.
  virtual size_t ReadSome(uint8_t* buf, size_t len) = 0;
  // Past the open state: reset, closing or closed.
  virtual bool IsPastOpen() const = 0;
  virtual bool IsOpen() const = 0;
  virtual void Close() = 0;
  // The remote destination's ident hash; false while it is not known.
  virtual bool GetRemoteIdentHash(i2p::data::IdentHash& ident) const = 0;
  // The peer connected to us.
  virtual bool IsIncoming() const = 0;
};

std::shared_ptr<PeerTransport> MakeStreamPeerTransport(std::shared_ptr<i2p::stream::Stream> stream);

}  // namespace torrents
}  // namespace i2p

#endif
