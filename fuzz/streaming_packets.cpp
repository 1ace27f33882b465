// Fuzzes the streaming destination's dispatcher and a stream's receiving side. The first byte
// picks the road:
//   0  the rest as the gzip member of a Data message (inflation, then dispatch);
//   1  the rest as packet bytes in a stored member (dispatch: pings, pongs, SYNs, early packets);
//   2  the rest as a packet for the open outgoing stream: its send stream id is overwritten
//      with the stream's own id (acknowledgements, NACKs, options, signatures, ordering).
// The loop's ready jobs run after each input; nothing may read outside the packet, and every
// road must end.

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "destination/Destination.h"
#include "streaming/Streaming.h"
#include "util/BigEndian.h"
#include "util/Gzip.h"
#include "util/Log.h"

namespace {

struct Harness {
  boost::asio::io_context io;
  std::shared_ptr<i2p::client::ClientDestination> owner;
  std::shared_ptr<i2p::stream::StreamingDestination> streaming;
  std::shared_ptr<i2p::stream::Stream> stream;

  Harness() {
    i2p::log::GetLogWriter().SetLogLevelByName("none");  // no writer runs: lines would pile up
    auto keys = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519,
                                                         i2p::crypto::CRYPTO_KEY_TYPE_ELGAMAL, true);
    i2p::util::Mapping params;
    params.Insert("i2cp.leaseSetEncType", "4");
    owner = std::make_shared<i2p::client::ClientDestination>(io, keys, false, &params);
    streaming = std::make_shared<i2p::stream::StreamingDestination>(owner);
  }
  std::shared_ptr<i2p::stream::Stream> Stream() {
    if (!stream || stream->GetStatus() == i2p::stream::StreamStatus::Terminated) {
      if (stream) streaming->DeleteStream(stream);
      stream = streaming->CreateNewOutgoingStream(nullptr);
    }
    return stream;
  }
  void Run() {
    io.restart();
    io.poll();
  }
};

Harness& GetHarness() {
  static Harness h;
  return h;
}

void FeedStored(Harness& h, const uint8_t* data, size_t size) {
  std::vector<uint8_t> member(size + i2p::util::kGzipStoredOverhead);
  const size_t n = i2p::util::GzipWrapStored(data, size, member.data(), member.size());
  if (n) h.streaming->HandleDataMessagePayload(member.data(), n, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 8192) return 0;
  auto& h = GetHarness();
  const uint8_t road = data[0] % 3;
  data++;
  size--;
  switch (road) {
    case 0: {
      // an exact-size copy, so that a read past the member's end is seen
      std::vector<uint8_t> member(data, data + size);
      h.streaming->HandleDataMessagePayload(member.data(), member.size(), nullptr);
      break;
    }
    case 1:
      FeedStored(h, data, size);
      break;
    default: {
      std::vector<uint8_t> packet(data, data + size);
      if (packet.size() >= 4) i2p::util::PutBE32(packet.data(), h.Stream()->GetRecvStreamID());
      FeedStored(h, packet.data(), packet.size());
    }
  }
  h.Run();
  return 0;
}
