// Streams driven from other threads while their destinations' loop carries traffic: writers
// call AsyncSend and then AsyncClose, a watcher walks GetAllStreams, and another thread
// deletes a stream by its id. Everything a writer handed over arrives byte-exact and in
// order, the deleted stream leaves the table, and the ThreadSanitizer build (scripts/tsan.sh)
// reports no race.

#include <atomic>
#include <thread>

#include "streaming/StreamingTestUtil.h"

using namespace streamtest;

namespace {

std::vector<uint8_t> Pattern(size_t size, uint32_t seed) {
  std::vector<uint8_t> v(size);
  std::mt19937 rng(seed);
  for (auto& x : v) x = uint8_t(rng());
  return v;
}

TEST(StreamThreads, SendCloseListAndDeleteFromOtherThreads) {
  StreamPair p;
  p.a->keepPackets = p.b->keepPackets = false;
  p.pipe.faults.loss = 0.01;
  p.pipe.Seed();
  auto sa = p.a->GetStreamingDestination();
  auto sb = p.b->GetStreamingDestination();
  std::vector<std::shared_ptr<Stream>> accepted;
  p.b->AcceptStreams([&accepted](std::shared_ptr<Stream> s) {
    if (s) accepted.push_back(s);
  });
  // Two streams that carry data, and a third that another thread deletes mid-traffic.
  constexpr int kStreams = 3;
  std::vector<std::shared_ptr<Stream>> out(kStreams);
  for (int i = 0; i < kStreams; i++) {
    bool done = false;
    p.a->CreateStream(
        [&, i](std::shared_ptr<Stream> s) {
          out[i] = s;
          done = true;
        },
        p.b->GetIdentHash());
    ASSERT_TRUE(p.net.RunUntil([&] { return done; })) << "stream " << i;
    ASSERT_TRUE(out[i]);
    out[i]->Send(nullptr, 0);
    ASSERT_TRUE(p.net.RunUntil([&] { return accepted.size() == size_t(i + 1) && out[i]->IsEstablished(); }))
        << "stream " << i;
  }
  // The stream on b that answers a's stream i: the one whose send id is i's receive id.
  std::vector<Reader> readers(2);
  for (int i = 0; i < 2; i++) {
    for (const auto& s : accepted)
      if (s->GetSendStreamID() == out[i]->GetRecvStreamID()) readers[i].stream = s;
    ASSERT_TRUE(readers[i].stream) << "stream " << i;
    readers[i].Next();
  }
  const uint32_t victim = out[2]->GetRecvStreamID();

  constexpr size_t kChunk = 16 << 10, kChunks = 48;
  const std::vector<std::vector<uint8_t>> payload{Pattern(kChunk * kChunks, 1), Pattern(kChunk * kChunks, 2)};
  std::atomic<size_t> written[2] = {0, 0};
  std::atomic<bool> stop{false};
  std::atomic<int> listed{0};
  std::atomic<bool> victimDeleted{false}, unknownDeleted{true};

  std::vector<std::thread> threads;
  for (int i = 0; i < 2; i++)
    threads.emplace_back([&, i] {
      for (size_t c = 0; c < kChunks; c++) {
        out[i]->AsyncSend(payload[i].data() + c * kChunk, kChunk,
                          [&written, i](const boost::system::error_code& ecode, size_t n) {
                            if (!ecode) written[i] += n;
                          });
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
      out[i]->AsyncClose();
    });
  threads.emplace_back([&] {
    while (!stop) {
      for (const auto& d : {sa, sb})
        for (const auto& s : d->GetAllStreams())
          if (s && s->GetRecvStreamID()) listed++;
      std::this_thread::yield();
    }
  });
  threads.emplace_back([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    victimDeleted = sa->DeleteStream(victim);
    unknownDeleted = sa->DeleteStream(victim ^ 0x5a5a5a5au);
  });

  const bool arrived = p.net.RunUntil(
      [&] { return readers[0].done && readers[1].done; }, std::chrono::seconds(120));
  stop = true;
  for (auto& t : threads) t.join();
  ASSERT_TRUE(arrived) << readers[0].data.size() << " and " << readers[1].data.size() << " of "
                       << payload[0].size() << " bytes";
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(readers[i].end, boost::asio::error::eof);
    EXPECT_EQ(readers[i].data.size(), payload[i].size());
    EXPECT_EQ(Sha256Hex(readers[i].data.data(), readers[i].data.size()),
              Sha256Hex(payload[i].data(), payload[i].size()));
    EXPECT_EQ(written[i].load(), payload[i].size());
  }
  EXPECT_GT(listed.load(), 0);
  EXPECT_TRUE(victimDeleted);
  EXPECT_FALSE(unknownDeleted) << "no stream has that id";
  for (const auto& s : sa->GetAllStreams()) EXPECT_NE(s->GetRecvStreamID(), victim) << "the deleted stream is listed";
  EXPECT_EQ(out[2]->GetStatus(), StreamStatus::Terminated);
  for (auto& r : readers) r.stream = nullptr;
  accepted.clear();
  out.clear();
  p.net.RunFor(std::chrono::milliseconds(20));
}

}  // namespace
