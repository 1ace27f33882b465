// Closing a stream while acknowledgements keep arriving: the FIN is built in a job the loop runs
// later, and an acknowledgement that lands before that job must not end the stream before its
// FIN has left, or the peer never learns that the stream ended.

#include "streaming/StreamingTestUtil.h"

using namespace streamtest;
using namespace i2p::stream;

namespace {

// A plain acknowledgement from b's stream to a's, as b writes it.
std::vector<uint8_t> PlainAck(const Stream& out, const Stream& in, uint32_t ackThrough) {
  PacketBuilder b;
  b.sendStreamID = out.GetRecvStreamID();
  b.recvStreamID = in.GetRecvStreamID();
  b.ackThrough = ackThrough;
  return b.Build();
}

struct CloseCase {
  const char* name;
  bool unacknowledgedAtClose;  // the last data packet is still in flight when Close() runs
  int extraAcks;               // acknowledgements that reach a in the same turn as the close
};

}  // namespace

TEST(StreamClosing, AcknowledgementsBeforeTheFinLeavesDoNotEndTheStream) {
  const CloseCase cases[] = {
      {"all acknowledged, one ACK right after Close", false, 1},
      {"all acknowledged, three ACKs right after Close", false, 3},
      {"data in flight, its ACK and a duplicate", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPair p;
    p.a->keepPackets = false;
    std::shared_ptr<Stream> out, in;
    ASSERT_TRUE(p.Connect(out, in));
    auto sa = p.a->GetStreamingDestination();
    auto sb = p.b->GetStreamingDestination();
    bool eof = false;
    size_t got = 0;
    std::vector<uint8_t> buf(4096);
    std::function<void()> next = [&] {
      in->AsyncReceive(boost::asio::buffer(buf.data(), buf.size()),
                       [&](const boost::system::error_code& ecode, size_t n) {
                         got += n;
                         if (ecode == boost::asio::error::eof)
                           eof = true;
                         else if (!ecode || ecode == boost::asio::error::operation_aborted)
                           next();
                       },
                       3600);
    };
    next();
    const uint8_t data[100] = {7};
    out->Send(data, sizeof(data));
    if (c.unacknowledgedAtClose) {
      // b's acknowledgement takes a while: a still holds the packet when it closes
      p.pipe.faults.delayUs = 100000;
      ASSERT_TRUE(p.net.RunUntil([&] { return out->GetSendQueueSize() == 1; }));
    } else {
      ASSERT_TRUE(p.net.RunUntil([&] { return got == sizeof(data) && out->GetSendQueueSize() == 0; }));
    }
    const uint32_t lastData = 1;  // the SYN was 0
    p.b->packets.clear();
    out->Close();
    if (!c.unacknowledgedAtClose) {
      EXPECT_EQ(out->GetStatus(), StreamStatus::Closed);
    }
    for (int i = 0; i < c.extraAcks; i++) Feed(*sa, PlainAck(*out, *in, lastData));
    EXPECT_EQ(out->GetStatus(), StreamStatus::Closed);
    p.pipe.faults.delayUs = 0;
    ASSERT_TRUE(p.net.RunUntil([&] { return eof; }, std::chrono::seconds(10)))
        << "status of a " << int(out->GetStatus()) << ", of b " << int(in->GetStatus());
    // b saw a FIN, with the sequence number after the data
    bool fin = false;
    for (auto& pk : p.b->packets)
      if (pk.size() >= 22 && (i2p::util::BufBE16(pk.data() + 18 + 4 * size_t(pk[16])) & PACKET_FLAG_CLOSE)) {
        fin = true;
        EXPECT_EQ(i2p::util::BufBE32(pk.data() + 8), lastData + 1);
      }
    EXPECT_TRUE(fin);
    ASSERT_TRUE(p.net.RunUntil([&] {
      return out->GetStatus() == StreamStatus::Terminated && in->GetStatus() == StreamStatus::Terminated &&
             sa->GetNumStreams() == 0 && sb->GetNumStreams() == 0;
    }));
    next = nullptr;
    out = in = nullptr;
    p.net.RunFor(std::chrono::milliseconds(20));
    EXPECT_EQ(sa->GetNumPacketsInUse(), 0);
    EXPECT_EQ(sb->GetNumPacketsInUse(), 0);
  }
}

// A stream closed while still New, with a send queued before the close: the queued send makes
// the SYN after all, so the far end has a stream; it must learn of the close (the FIN after
// the data) instead of keeping that stream until it times out. Without a send queued, nothing
// leaves and the stream just ends.
TEST(StreamClosing, CloseWhileNewTellsTheFarEndOnceTheSynLeft) {
  for (const bool queued : {true, false}) {
    SCOPED_TRACE(queued ? "send queued before the close" : "nothing queued");
    StreamPair p;
    std::shared_ptr<Stream> out, in;
    p.b->AcceptStreams([&in](std::shared_ptr<Stream> s) {
      if (s) in = s;
    });
    bool created = false;
    p.a->CreateStream(
        [&](std::shared_ptr<Stream> s) {
          out = s;
          created = true;
        },
        p.b->GetIdentHash());
    ASSERT_TRUE(p.net.RunUntil([&] { return created; }));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->GetStatus(), StreamStatus::New);
    const uint8_t data[50] = {9};
    if (queued) out->Send(data, sizeof(data));
    out->Close();
    auto sa = p.a->GetStreamingDestination();
    auto sb = p.b->GetStreamingDestination();
    ASSERT_TRUE(p.net.RunUntil([&] { return out->GetStatus() == StreamStatus::Terminated; }));
    if (!queued) {
      p.net.RunFor(std::chrono::milliseconds(200));
      EXPECT_FALSE(in);
      EXPECT_EQ(sb->GetNumStreams(), 0u);
      continue;
    }
    ASSERT_TRUE(p.net.RunUntil([&] { return in != nullptr; }));
    Reader r;
    r.stream = in;
    r.Next();
    // 1 real second is 10 scaled ones: less than the far end's first resend time-out (9 s),
    // after which it would give up on its own
    ASSERT_TRUE(p.net.RunUntil([&] { return r.done; }, std::chrono::seconds(1)))
        << "status of b's stream " << int(in->GetStatus());
    EXPECT_EQ(r.end, boost::asio::error::eof);
    EXPECT_EQ(r.data, std::vector<uint8_t>(data, data + sizeof(data)));
    ASSERT_TRUE(p.net.RunUntil([&] { return sa->GetNumStreams() == 0 && sb->GetNumStreams() == 0; }));
    r.stream = nullptr;
    out = in = nullptr;
  }
}

// The acceptor closes a stream at once (a server tunnel refusing by its access list): the
// opener, whose SYN carried its request, learns of the end within a second of real time on
// a pipe without delay (zero-hop tunnels), not after a resend time-out.
TEST(StreamClosing, StreamClosedByItsAcceptorEndsAtTheOpenerWithinASecond) {
  StreamPair p(nullptr, nullptr, 1);  // timers and clock at their real speed
  std::shared_ptr<Stream> out, in;
  p.b->AcceptStreams([&in](std::shared_ptr<Stream> s) {
    if (!s) return;
    in = s;
    s->Close();
  });
  bool created = false;
  p.a->CreateStream(
      [&](std::shared_ptr<Stream> s) {
        out = s;
        created = true;
      },
      p.b->GetIdentHash());
  ASSERT_TRUE(p.net.RunUntil([&] { return created; }));
  ASSERT_TRUE(out);
  Reader r;
  r.stream = out;
  r.Next();
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  out->Send(reinterpret_cast<const uint8_t*>(request.data()), request.size());
  ASSERT_TRUE(p.net.RunUntil([&] { return r.done; }, std::chrono::seconds(15)));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(ms, 1000) << "the opener saw the end after " << ms << " ms";
  EXPECT_TRUE(in);
  EXPECT_TRUE(r.data.empty());
  auto sa = p.a->GetStreamingDestination();
  auto sb = p.b->GetStreamingDestination();
  EXPECT_TRUE(p.net.RunUntil([&] { return sa->GetNumStreams() == 0 && sb->GetNumStreams() == 0; }));
  r.stream = nullptr;
  out = in = nullptr;
}

// A send and a close made one after the other on the stream's loop: the send is posted, the close
// is not, so the close comes first and finds nothing in the send buffer yet. The data must still
// all leave before the FIN (with more data than one window, the rest would otherwise follow the
// FIN and be lost at the far end, which reads a cut stream and then its end).
TEST(StreamClosing, CloseRightAfterASendOnTheLoopSendsTheDataFirst) {
  for (const size_t size : {size_t(100), size_t(3000), size_t(64 * 1024)}) {
    SCOPED_TRACE(size);
    StreamPair p;
    std::shared_ptr<Stream> out, in;
    ASSERT_TRUE(p.Connect(out, in));
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; i++) data[i] = uint8_t(i * 7 + 1);
    Reader r;
    r.stream = in;
    r.Next();
    out->Send(data.data(), data.size());
    out->Close();
    ASSERT_TRUE(p.net.RunUntil([&] { return r.done; }, std::chrono::seconds(20)))
        << "received " << r.data.size() << " of " << size;
    EXPECT_EQ(r.end, boost::asio::error::eof);
    EXPECT_EQ(r.data.size(), size);
    EXPECT_TRUE(r.data == data);
    r.stream = nullptr;
  }
}

// A stream that ends with data still queued, or that gets a send after its end: the senders'
// handlers hear operation_aborted, and a handler that holds the stream (as the connection of a
// tunnel or an announce over it does) lets it go with it.
TEST(StreamClosing, TerminateCancelsQueuedSendsAndTheirHandlersLetTheStreamGo) {
  struct Case {
    const char* name;
    bool sendAfterTerminate;
  };
  for (const Case& c : {Case{"data queued at the end", false}, Case{"a send after the end", true}}) {
    SCOPED_TRACE(c.name);
    StreamPair p;
    p.a->keepPackets = p.b->keepPackets = false;
    std::shared_ptr<Stream> out, in;
    ASSERT_TRUE(p.Connect(out, in));
    // no acknowledgement comes back: past the first window the data waits in the send queue
    p.pipe.faults.blocked = true;
    std::vector<uint8_t> data(1 << 20, 0x5a);
    int calls = 0;
    boost::system::error_code result;
    auto send = [&] {
      out->AsyncSend(data.data(), data.size(), [&calls, &result, hold = out](const boost::system::error_code& ec, size_t) {
        calls++;
        result = ec;
      });
    };
    if (c.sendAfterTerminate) {
      out->Terminate();
      send();
    } else {
      send();
      p.net.RunFor(std::chrono::milliseconds(50));
      ASSERT_EQ(calls, 0) << "the data left before the end";
      out->Terminate();
    }
    std::weak_ptr<Stream> weak = out;
    out.reset();
    EXPECT_TRUE(p.net.RunUntil([&] { return calls > 0; }));
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result, boost::asio::error::operation_aborted);
    p.net.RunFor(std::chrono::milliseconds(50));
    EXPECT_TRUE(weak.expired());
  }
}
