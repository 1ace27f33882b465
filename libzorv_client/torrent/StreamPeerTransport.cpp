// A peer connection's bytes over an I2P stream of the torrents destination.

#include "streaming/Streaming.h"
#include "torrent/PeerTransport.h"

namespace i2p {
namespace torrents {

namespace {

// Forwards each call to one I2P stream, which it shares ownership of. The stream is used without a
// null test, so objects must be made through MakeStreamPeerTransport.
class StreamPeerTransport : public PeerTransport {
 public:
  explicit StreamPeerTransport(std::shared_ptr<i2p::stream::Stream> stream) : m_Stream(std::move(stream)) {}

  // The stream takes the time-out before the minimum, the reverse of this signature. Nothing here
  // keeps buf alive, so the caller must do so until the handler has run.
  void AsyncReceive(uint8_t* buf, size_t len, size_t minimum, int timeoutSeconds, ReceiveHandler handler) override {
    m_Stream->AsyncReceive(
        boost::asio::buffer(buf, len),
        [handler = std::move(handler)](const boost::system::error_code& ec, std::size_t n) { handler(ec, n); },
        timeoutSeconds, minimum);
  }
  // The stream gets just a raw pointer and a size; the copy of bytes in the completion keeps the
  // vector alive until the send is done.
  void AsyncSend(std::shared_ptr<const std::vector<uint8_t>> bytes, SendHandler handler) override {
    m_Stream->AsyncSend(bytes->data(), bytes->size(),
                        [bytes, handler = std::move(handler)](const boost::system::error_code& ec, size_t) {
                          handler(ec);
                        });
  }
  size_t ReadSome(uint8_t* buf, size_t len) override { return m_Stream->ReadSome(buf, len); }
  // Relies on the order of StreamStatus: Reset and every value after it count as past open.
  bool IsPastOpen() const override { return int(m_Stream->GetStatus()) >= int(i2p::stream::StreamStatus::Reset); }
  bool IsOpen() const override { return m_Stream->IsOpen(); }
  void Close() override { m_Stream->Close(); }
  // On false, ident is left as it was.
  bool GetRemoteIdentHash(i2p::data::IdentHash& ident) const override {
    auto remote = m_Stream->GetRemoteIdentity();
    if (!remote) return false;
    ident = remote->GetIdentHash();
    return true;
  }
  bool IsIncoming() const override { return m_Stream->IsIncoming(); }

 private:
  std::shared_ptr<i2p::stream::Stream> m_Stream;
};

}  // namespace

// A null stream gives a null transport, which the caller must test for.
std::shared_ptr<PeerTransport> MakeStreamPeerTransport(std::shared_ptr<i2p::stream::Stream> stream) {
  if (!stream) return nullptr;
  return std::make_shared<StreamPeerTransport>(std::move(stream));
}

}  // namespace torrents
}  // namespace i2p
