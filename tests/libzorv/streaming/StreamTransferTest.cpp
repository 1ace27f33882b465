// Whole transfers between two destinations through the test pipe: byte-exact at every loss
// rate, with duplication, reordering and delay, closing in both directions, and the pools back
// to their baseline afterwards. ZORV_STREAM_BIG=1 also runs 64 MiB.

#include <algorithm>
#include <cstdlib>

#include "streaming/StreamingTestUtil.h"

using namespace streamtest;

namespace {

struct Transfer {
  double loss, duplication, reordering;
  int delayUs;
  size_t size;
};

// The real seconds a transfer took (from the first byte sent to the last byte read) go to
// *seconds when given.
void RunTransfer(const Transfer& t, uint32_t seed, double* seconds = nullptr) {
  StreamPair p;
  p.a->keepPackets = p.b->keepPackets = false;
  p.pipe.faults.seed = seed;
  p.pipe.Seed();
  p.pipe.faults.loss = t.loss;
  p.pipe.faults.duplication = t.duplication;
  p.pipe.faults.reordering = t.reordering;
  p.pipe.faults.delayUs = t.delayUs;
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  auto sa = p.a->GetStreamingDestination();
  auto sb = p.b->GetStreamingDestination();

  std::vector<uint8_t> payload(t.size);
  std::mt19937 rng(seed);
  for (auto& x : payload) x = uint8_t(rng());
  size_t acknowledgedWrites = 0;
  out->AsyncSend(payload.data(), payload.size(), [&](const boost::system::error_code& ecode, size_t n) {
    if (!ecode) acknowledgedWrites += n;
  });
  Reader reader;
  reader.stream = in;
  reader.Next();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(p.net.RunUntil([&] { return reader.data.size() >= payload.size(); }, std::chrono::seconds(120)))
      << "loss " << t.loss << ": " << reader.data.size() << " of " << payload.size() << " bytes, window "
      << out->GetWindowSize() << ", rto " << out->GetRTO();
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (seconds) *seconds = took;
  EXPECT_EQ(reader.data.size(), payload.size());
  EXPECT_EQ(Sha256Hex(reader.data.data(), reader.data.size()), Sha256Hex(payload.data(), payload.size()));
  // every byte was taken into packets: the write handler reported the whole buffer
  EXPECT_EQ(acknowledgedWrites, payload.size());
  // closing: a's FIN reaches b, whose reader sees the end; b closes too
  out->AsyncClose();
  ASSERT_TRUE(p.net.RunUntil([&] { return reader.done; }, std::chrono::seconds(60)));
  EXPECT_EQ(reader.end, boost::asio::error::eof);
  in->AsyncClose();
  ASSERT_TRUE(p.net.RunUntil(
      [&] {
        return out->GetStatus() == StreamStatus::Terminated && in->GetStatus() == StreamStatus::Terminated &&
               sa->GetNumStreams() == 0 && sb->GetNumStreams() == 0;
      },
      std::chrono::seconds(60)))
      << int(out->GetStatus()) << " " << int(in->GetStatus());
  std::printf("[ transfer ] %zu bytes, loss %.0f %%: %.2f s real, %llu messages, %llu lost\n", t.size, t.loss * 100,
              took, (unsigned long long)p.pipe.sent.load(), (unsigned long long)p.pipe.lost.load());
  reader.stream = nullptr;
  out = in = nullptr;
  p.net.RunFor(std::chrono::milliseconds(20));
  // every packet and small message went back to its pool
  EXPECT_EQ(sa->GetNumPacketsInUse(), 0);
  EXPECT_EQ(sb->GetNumPacketsInUse(), 0);
  EXPECT_EQ(sa->GetNumMessagesInUse(), 0);
  EXPECT_EQ(sb->GetNumMessagesInUse(), 0);
}

}  // namespace

// Each lossy transfer takes at most kLossySlowdown times the clean one of the same run (plus
// two seconds): lost packets are resent on their NACKs within a round trip or two (seen under
// ASan on a loaded machine: 1.4 to 2.3, 2.0 to 2.6 and 2.9 to 4.3 times the clean run at 1, 5
// and 10 %). Left to the resend time-out alone, the 10 % row took 11 times as long.
constexpr double kLossySlowdown = 6;

TEST(StreamTransfer, ByteExactAtEachLossRate) {
  const size_t size = 4 << 20;
  double clean = 0;
  for (double loss : {0.0, 0.01, 0.05, 0.10}) {
    SCOPED_TRACE(loss);
    double seconds = 0;
    RunTransfer({loss, 0, 0, 0, size}, 7, &seconds);
    if (loss == 0)
      clean = seconds;
    else
      EXPECT_LT(seconds, kLossySlowdown * clean + 2) << "clean transfer " << clean << " s";
  }
}

TEST(StreamTransfer, DuplicatedReorderedAndDelayed) {
  RunTransfer({0.02, 0.05, 0.10, 300, 1 << 20}, 11);
}

TEST(StreamTransfer, SixtyFourMiBWhenAsked) {
  const char* big = std::getenv("ZORV_STREAM_BIG");
  if (!big || std::string(big) != "1") GTEST_SKIP() << "set ZORV_STREAM_BIG=1 for 64 MiB";
  for (double loss : {0.0, 0.01, 0.05, 0.10}) {
    SCOPED_TRACE(loss);
    RunTransfer({loss, 0, 0, 0, size_t(64) << 20}, 3);
  }
}

// b's inbound tunnel is replaced in the middle of a transfer: b's acknowledgements bring a the
// updated lease set, then the old tunnel stops delivering; a's packets to the old lease are
// lost until its resends take the new lease, and the transfer still arrives whole.
TEST(StreamTransfer, RemoteLeaseChangesMidStream) {
  StreamPair p;
  p.a->keepPackets = p.b->keepPackets = false;
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  const auto oldLease = out->GetCurrentRemoteLease();
  ASSERT_TRUE(oldLease);
  std::vector<uint8_t> payload(size_t(2) << 20);
  std::mt19937 rng(5);
  for (auto& x : payload) x = uint8_t(rng());
  out->AsyncSend(payload.data(), payload.size(), nullptr);
  Reader reader;
  reader.stream = in;
  reader.Next();
  ASSERT_TRUE(p.net.RunUntil([&] { return reader.data.size() >= payload.size() / 4; }));
  const uint32_t newTunnel = p.ReplaceInbound(p.b);
  ASSERT_TRUE(p.net.RunUntil([&] {
    auto ls = p.a->FindLeaseSet(p.b->GetIdentHash());
    if (!ls) return false;
    for (const auto& l : ls->GetNonExpiredLeases(false))
      if (l->tunnelID == newTunnel) return true;
    return false;
  }));
  p.CutReplacedInbound(p.b);
  ASSERT_TRUE(p.net.RunUntil([&] { return reader.data.size() >= payload.size(); }, std::chrono::seconds(60)))
      << reader.data.size() << " of " << payload.size() << " bytes, status " << int(out->GetStatus());
  EXPECT_EQ(Sha256Hex(reader.data.data(), reader.data.size()), Sha256Hex(payload.data(), payload.size()));
  auto lease = out->GetCurrentRemoteLease();
  ASSERT_TRUE(lease);
  EXPECT_EQ(lease->tunnelID, newTunnel);
  EXPECT_NE(lease->tunnelID, oldLease->tunnelID);
  out->AsyncClose();
  ASSERT_TRUE(p.net.RunUntil([&] { return reader.done; }, std::chrono::seconds(30)));
  EXPECT_EQ(reader.end, boost::asio::error::eof);
}

namespace {

// The floodfill holds a lease set of d with a lease of that tunnel.
bool FloodfillHasLease(StreamPair& p, const std::shared_ptr<TapDestination>& d, uint32_t tunnel) {
  auto it = p.net.floodfills[0]->stored.find(d->GetIdentHash());
  if (it == p.net.floodfills[0]->stored.end()) return false;
  i2p::data::LeaseSet2 ls(it->second.first, it->second.second.data(), it->second.second.size());
  for (const auto& l : ls.GetNonExpiredLeases(false))
    if (l->tunnelID == tunnel) return true;
  return false;
}

// b's only inbound tunnel goes at once, before a has heard of its replacement (b hears
// nothing more from a, so it sends nothing that would tell a); the new lease set reaches the
// floodfill. Returns the new tunnel's id.
uint32_t LoseInboundUnseen(StreamPair& p) {
  const uint32_t newTunnel = p.ReplaceInbound(p.b);
  p.CutReplacedInbound(p.b);
  EXPECT_TRUE(p.net.RunUntil([&] { return FloodfillHasLease(p, p.b, newTunnel); }));
  return newTunnel;
}

}  // namespace

// The lease of a running transfer dies unseen: a's resends go unanswered and its cached copy
// of b's lease set would be valid for minutes; the stream looks the lease set up again and
// the transfer goes on through the new lease within seconds (of the scaled clock).
TEST(StreamTransfer, UnansweredLeasesBringAFreshLeaseSet) {
  StreamPair p;
  p.a->keepPackets = p.b->keepPackets = false;
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  std::vector<uint8_t> payload(size_t(1) << 20);
  std::mt19937 rng(9);
  for (auto& x : payload) x = uint8_t(rng());
  out->AsyncSend(payload.data(), payload.size(), nullptr);
  Reader reader;
  reader.stream = in;
  reader.Next();
  ASSERT_TRUE(p.net.RunUntil([&] { return reader.data.size() >= payload.size() / 4; }));
  const uint64_t cut = i2p::util::NowMilliseconds();
  const uint32_t newTunnel = p.ReplaceInbound(p.b);
  p.CutReplacedInbound(p.b);
  const size_t before = reader.data.size();
  ASSERT_TRUE(p.net.RunUntil([&] { return reader.data.size() >= payload.size(); }, std::chrono::seconds(20)))
      << "status " << int(out->GetStatus()) << ", resends " << out->GetNumResendAttempts() << ", " << before
      << " then " << reader.data.size() << " bytes";
  const uint64_t resumed = i2p::util::NowMilliseconds() - cut;
  EXPECT_LT(resumed, 30000u) << "the transfer ended " << resumed << " ms after the lease died";
  EXPECT_LT(before, payload.size());
  EXPECT_EQ(Sha256Hex(reader.data.data(), reader.data.size()), Sha256Hex(payload.data(), payload.size()));
  ASSERT_TRUE(out->GetCurrentRemoteLease());
  EXPECT_EQ(out->GetCurrentRemoteLease()->tunnelID, newTunnel);
  std::printf("[ transfer ] the rest arrived %llu ms (scaled) after the lease died\n", (unsigned long long)resumed);
}

// A new stream starts from the destination's cached lease set, whose only lease died: its
// unanswered SYN brings the fresh lease set, the stream opens through the new lease, and the
// destination's cached copy is the fresh one for the streams after it.
TEST(StreamTransfer, NewStreamOverAStaleLeaseSetLooksItUpAgain) {
  StreamPair p;
  p.a->keepPackets = p.b->keepPackets = false;
  std::shared_ptr<Stream> first, firstIn;
  ASSERT_TRUE(p.Connect(first, firstIn));
  first->AsyncClose();
  firstIn->AsyncClose();
  ASSERT_TRUE(p.net.RunUntil(
      [&] { return first->GetStatus() == StreamStatus::Terminated && firstIn->GetStatus() == StreamStatus::Terminated; },
      std::chrono::seconds(30)));
  ASSERT_TRUE(p.a->FindLeaseSet(p.b->GetIdentHash()));
  const uint64_t cut = i2p::util::NowMilliseconds();
  const uint32_t newTunnel = LoseInboundUnseen(p);
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in, std::chrono::seconds(20)))
      << "no stream over the new lease: " << (out ? int(out->GetStatus()) : -1) << ", resends "
      << (out ? out->GetNumResendAttempts() : -1);
  const uint64_t took = i2p::util::NowMilliseconds() - cut;
  EXPECT_LT(took, 30000u) << "the stream opened " << took << " ms after the lease died";
  ASSERT_TRUE(out->GetCurrentRemoteLease());
  EXPECT_EQ(out->GetCurrentRemoteLease()->tunnelID, newTunnel);
  auto cached = p.a->FindLeaseSet(p.b->GetIdentHash());
  ASSERT_TRUE(cached);
  const auto leases = cached->GetNonExpiredLeases(false);
  EXPECT_TRUE(std::any_of(leases.begin(), leases.end(), [&](const auto& l) { return l->tunnelID == newTunnel; }));
  // bytes both ways over it
  const std::string hello = "hello again";
  out->Send(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  Reader reader;
  reader.stream = in;
  reader.Next();
  ASSERT_TRUE(p.net.RunUntil([&] { return reader.data.size() >= hello.size(); }));
  EXPECT_EQ(std::string(reader.data.begin(), reader.data.end()), hello);
  std::printf("[ transfer ] new stream open %llu ms (scaled) after the lease died\n", (unsigned long long)took);
}
