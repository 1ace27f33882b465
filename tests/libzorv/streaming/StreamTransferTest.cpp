// Whole transfers between two destinations through the test pipe: byte-exact at every loss
// rate, with duplication, reordering and delay, closing in both directions, and the pools back
// to their baseline afterwards. ZORV_STREAM_BIG=1 also runs 64 MiB.

#include <algorithm>
#include <cstdlib>

#include "garlic/ECIESX25519AEADRatchetSession.h"
#include "streaming/StreamingTestUtil.h"
#include "util/LogCapture.h"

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

namespace {

// b's router restarts: b goes with its tunnels and its sessions, and a destination with b's
// keys comes up in its place; a hears nothing of it, and its copies of b's lease set and of the
// ratchet session with b are the old ones. tunnels: whether the new b gets its tunnels (and so
// publishes) at once.
void RestartB(StreamPair& p, bool tunnels = true) {
  const auto keys = p.b->GetPrivateKeys();
  p.net.Stop(p.b);
  // nothing reaches the old b any more (its streams may still hold it)
  for (auto it = p.net.inbound.begin(); it != p.net.inbound.end();) {
    auto d = it->second.lock();
    if (!d || d.get() == p.b.get())
      it = p.net.inbound.erase(it);
    else
      ++it;
  }
  p.b = std::make_shared<TapDestination>(p.net.io, keys, true, nullptr);
  p.b->keepPackets = false;
  p.b->Start();
  if (tunnels) p.Attach(p.b);
}

}  // namespace

// The remote's router restarts and has not published again (its tunnels come late): the
// look-ups of a failing stream bring the stale copy back, and are asked again every few
// seconds rather than at the next resend time-out. The streams opened meanwhile look the lease
// set up at once, before their first resend time-out.
TEST(StreamTransfer, LookupsOfAFailingStreamRepeatUntilTheRemotePublishes) {
  StreamPair p;
  std::shared_ptr<Stream> first, firstIn;
  ASSERT_TRUE(p.Connect(first, firstIn));
  first->Terminate();
  RestartB(p, false);
  std::shared_ptr<Stream> in;
  p.b->AcceptStreams([&in](std::shared_ptr<Stream> s) {
    if (s) in = s;
  });
  auto& floodfill = *p.net.floodfills[0];
  std::shared_ptr<Stream> out;
  p.a->CreateStream([&](std::shared_ptr<Stream> s) { out = s; }, p.b->GetIdentHash());
  ASSERT_TRUE(p.net.RunUntil([&] { return out != nullptr; }));
  out->Send(nullptr, 0);
  // 25 s (scaled) without b's lease set: the SYN's time-outs (9 s each) and the look-ups
  const int lookupsBefore = floodfill.lookups;
  p.net.RunFor(std::chrono::milliseconds(2500));
  const int lookupsFailing = floodfill.lookups - lookupsBefore;
  // one look-up per resend time-out would be 2 or 3 in 25 s; every 5 s is about 5
  EXPECT_GE(lookupsFailing, 4) << "look-ups while the remote had not published";
  EXPECT_FALSE(in);

  // another stream opened meanwhile asks the floodfill at once, not 9 s later
  const int lookupsSecond = floodfill.lookups;
  std::shared_ptr<Stream> second;
  p.a->CreateStream([&](std::shared_ptr<Stream> s) { second = s; }, p.b->GetIdentHash());
  ASSERT_TRUE(p.net.RunUntil([&] { return second != nullptr; }));
  second->Send(nullptr, 0);
  // the first stream's own look-ups come every 5 s; run for less than one interval
  p.net.RunFor(std::chrono::milliseconds(150));
  EXPECT_GT(floodfill.lookups, lookupsSecond) << "the stream over a distrusted lease set did not look it up";
  second->Terminate();

  std::printf("[ transfer ] %d look-ups in 25 s (scaled) while the remote had not published\n", lookupsFailing);
}

namespace {

// a's ratchet session with b, as a's owner hands it out.
std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> RatchetWith(StreamPair& p) {
  auto ls = p.a->FindLeaseSet(p.b->GetIdentHash());
  uint8_t key[32];
  if (!ls || !i2p::client::GetLeaseSetStaticKey(*ls, key)) return nullptr;
  return p.a->FindRatchetSession(key);
}

std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> RatchetOf(const std::shared_ptr<Stream>& s) {
  return std::dynamic_pointer_cast<i2p::garlic::ECIESX25519AEADRatchetSession>(s->GetRoutingSession());
}

// A first stream makes a's ratchet session with b and ends; a few (scaled) seconds later b's
// router restarts with the same keys, so that the new b's lease set is the newer one, and
// publishes again. Returns the session a still holds, or null when a step failed; restartedAt
// gets the time of the restart (ms).
std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> RestartBAfterAFirstStream(StreamPair& p,
                                                                                      uint64_t* restartedAt = nullptr) {
  p.a->keepPackets = p.b->keepPackets = false;
  std::shared_ptr<Stream> first, firstIn;
  if (!p.Connect(first, firstIn)) return nullptr;
  auto old = RatchetWith(p);
  if (!old) return nullptr;
  first->Terminate();
  firstIn = nullptr;
  p.net.RunFor(std::chrono::milliseconds(300));
  if (restartedAt) *restartedAt = i2p::util::NowMilliseconds();
  RestartB(p);
  if (!p.Published(p.b)) return nullptr;
  return old;
}

}  // namespace

// b's router restarts with the same keys and publishes again; a's ratchet session with b is
// young and a knows nothing of the restart. A new stream to b (its SYN over the stale lease,
// then over the fresh one in the old session) opens within a few resend time-outs.
TEST(StreamTransfer, NewStreamToARestartedRemoteOpensOverANewSession) {
  StreamPair p;
  uint64_t cut = 0;
  const auto old = RestartBAfterAFirstStream(p, &cut);
  ASSERT_TRUE(old);
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in, std::chrono::seconds(8)))
      << "no stream to the restarted b: " << (out ? int(out->GetStatus()) : -1) << ", resends "
      << (out ? out->GetNumResendAttempts() : -1);
  const uint64_t took = i2p::util::NowMilliseconds() - cut;
  EXPECT_LT(took, 40000u) << "the stream opened " << took << " ms after b's restart";
  EXPECT_NE(RatchetOf(out), old);
  const std::string hello = "after the restart";
  out->Send(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  Reader reader;
  reader.stream = in;
  reader.Next();
  ASSERT_TRUE(p.net.RunUntil([&] { return reader.data.size() >= hello.size(); }));
  EXPECT_EQ(std::string(reader.data.begin(), reader.data.end()), hello);
  std::printf("[ transfer ] new stream open %llu ms (scaled) after b's restart\n", (unsigned long long)took);
}

// As above with two streams opened together: the first to give up on the old session starts
// the new one, the other leaves the old one as well (it is no longer ready), and both end on
// the one session that b answered, the one a's owner hands out.
TEST(StreamTransfer, StreamsToARestartedRemoteShareTheNewSession) {
  StreamPair p;
  const auto old = RestartBAfterAFirstStream(p);
  ASSERT_TRUE(old);
  std::vector<std::shared_ptr<Stream>> ins;
  p.b->AcceptStreams([&ins](std::shared_ptr<Stream> s) {
    if (s) ins.push_back(s);
  });
  std::shared_ptr<Stream> out1, out2;
  p.a->CreateStream([&](std::shared_ptr<Stream> s) { out1 = s; }, p.b->GetIdentHash());
  p.a->CreateStream([&](std::shared_ptr<Stream> s) { out2 = s; }, p.b->GetIdentHash());
  ASSERT_TRUE(p.net.RunUntil([&] { return out1 && out2; }));
  const uint64_t cut = i2p::util::NowMilliseconds();
  out1->Send(nullptr, 0);
  out2->Send(nullptr, 0);
  ASSERT_TRUE(p.net.RunUntil([&] { return ins.size() == 2 && out1->IsEstablished() && out2->IsEstablished(); },
                             std::chrono::seconds(8)))
      << ins.size() << " streams at b, resends " << out1->GetNumResendAttempts() << "/"
      << out2->GetNumResendAttempts();
  const uint64_t took = i2p::util::NowMilliseconds() - cut;
  EXPECT_LT(took, 40000u);
  // the next packet of each settles on the owner's session
  const std::string hello = "hello";
  out1->Send(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  out2->Send(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  Reader r1, r2;
  r1.stream = ins[0];
  r2.stream = ins[1];
  r1.Next();
  r2.Next();
  ASSERT_TRUE(p.net.RunUntil([&] { return r1.data.size() >= hello.size() && r2.data.size() >= hello.size(); }));
  const auto now = RatchetWith(p);
  ASSERT_TRUE(now);
  EXPECT_NE(now, old);
  EXPECT_EQ(now->GetState(), i2p::garlic::eSessionStateEstablished);
  EXPECT_EQ(RatchetOf(out1), now);
  EXPECT_EQ(RatchetOf(out2), now);
  EXPECT_FALSE(old->IsReadyToSend());
  std::printf("[ transfer ] two streams open %llu ms (scaled) after b's restart\n", (unsigned long long)took);
}

// b has two leases and a hop of the one a's first stream goes through dies. That stream's
// first resend time-out takes its path from the session, so that the streams a opens after it
// choose their own leases instead of waiting on the dead one for two time-outs each; some of
// them choose the live one and open at once (each of 24 picks one of the two leases at
// random: all 24 on the dead one is one run in 16 million).
TEST(StreamTransfer, StreamsOpenedAfterAResendTimeOutDoNotTakeItsPath) {
  Reader reader;  // outlives the pair: the pair's stop still runs the stream's pending receive
  StreamPair p;
  // and lets go of its stream before the pair's loop goes
  struct Release {
    Reader& r;
    ~Release() { r.stream.reset(); }
  } release{reader};
  p.a->keepPackets = p.b->keepPackets = false;
  p.AddSecondInbound(p.b);
  std::shared_ptr<i2p::data::LeaseSet> ls;
  for (int i = 0; i < 40 && !(ls && ls->GetNonExpiredLeases(false).size() == 2); i++) {
    p.net.RunFor(std::chrono::milliseconds(250));
    ls = p.Lookup(p.a, p.b);
  }
  ASSERT_TRUE(ls && ls->GetNonExpiredLeases(false).size() == 2) << "b did not publish its second lease";
  // past b's next publication (it follows a first one within the shortest interval), so that
  // a's copy is the floodfill's: the look-ups of the failing streams bring nothing fresher, as
  // when a hop between b and its gateway dies and b knows nothing of it
  p.net.RunFor(std::chrono::seconds(3));
  ls = p.Lookup(p.a, p.b);
  ASSERT_TRUE(ls);
  const std::vector<uint8_t> copy(ls->GetBuffer(), ls->GetBuffer() + ls->GetBufferLen());
  std::shared_ptr<Stream> first, firstIn;
  ASSERT_TRUE(p.Connect(first, firstIn));
  auto session = first->GetRoutingSession();
  ASSERT_TRUE(session);
  auto path = session->GetSharedRoutingPath();
  ASSERT_TRUE(path && path->remoteLease) << "the first acknowledgement shares no path";
  const auto dead = first->GetCurrentRemoteLease();
  ASSERT_TRUE(dead);
  ASSERT_EQ(path->remoteLease, dead);
  // some data first, so that the stream is past its opening exchange
  const std::string hello = "hello";
  first->Send(reinterpret_cast<const uint8_t*>(hello.data()), hello.size());
  reader.stream = firstIn;
  reader.Next();
  ASSERT_TRUE(p.net.RunUntil([&] { return reader.data.size() >= hello.size() && first->GetNumResendAttempts() == 0; }));
  ASSERT_EQ(first->GetCurrentRemoteLease(), dead);
  p.CutLease(*dead);
  const std::string x = "lost";
  first->Send(reinterpret_cast<const uint8_t*>(x.data()), x.size());
  // the first resend time-out marks b as failing (and looks its lease set up again)
  auto sa = p.a->GetStreamingDestination();
  ASSERT_FALSE(sa->IsRemoteFailing(p.b->GetIdentHash()));
  ASSERT_TRUE(p.net.RunUntil([&] { return sa->IsRemoteFailing(p.b->GetIdentHash()); }, std::chrono::seconds(10)))
      << "no resend time-out, resends " << first->GetNumResendAttempts() << ", status " << int(first->GetStatus());
  ASSERT_EQ(first->GetNumResendAttempts(), 1);
  path = session->GetSharedRoutingPath();
  EXPECT_FALSE(path && path->remoteLease == dead) << "the session still hands out the failing path";
  // the first stream ends here: its later time-outs (the clock is scaled, so a loaded machine
  // can reach them while the new streams start) would move the session on by themselves
  first->Terminate();

  // 24 new streams at once: their SYNs leave before
  // any answer can come back
  std::vector<std::shared_ptr<Stream>> ins, outs;
  p.b->AcceptStreams([&ins](std::shared_ptr<Stream> s) {
    if (s) ins.push_back(s);
  });
  constexpr size_t kNew = 24;
  for (size_t k = 0; k < kNew; k++)
    p.a->CreateStream([&outs](std::shared_ptr<Stream> n) { outs.push_back(n); }, p.b->GetIdentHash());
  ASSERT_TRUE(p.net.RunUntil([&] { return outs.size() == kNew; }));
  for (auto& s : outs) s->Send(nullptr, 0);
  ASSERT_TRUE(p.net.RunUntil([&] {
    for (auto& s : outs)
      if (!s->GetCurrentRemoteLease()) return false;
    return true;
  }));
  std::shared_ptr<Stream> live;
  int onDead = 0;
  for (auto& s : outs)
    if (s->GetCurrentRemoteLease()->tunnelID == dead->tunnelID)
      onDead++;
    else if (!live)
      live = s;
  ls = p.a->FindLeaseSet(p.b->GetIdentHash());
  ASSERT_TRUE(ls);
  ASSERT_EQ(std::vector<uint8_t>(ls->GetBuffer(), ls->GetBuffer() + ls->GetBufferLen()), copy)
      << "b published again meanwhile";
  ASSERT_TRUE(live) << "all " << onDead << " new streams took the failing lease";
  EXPECT_TRUE(p.net.RunUntil([&] { return live->IsEstablished(); }, std::chrono::seconds(3)))
      << "the stream over the live lease did not open, resends " << live->GetNumResendAttempts();
  EXPECT_EQ(live->GetNumResendAttempts(), 0);
}

namespace {

// The scaled clock of the stream tests, moved forward by a settable amount.
struct ShiftedClock {
  ShiftedClock() {
    Base() = i2p::util::WallClockMicroseconds();
    Start() = std::chrono::steady_clock::now();
    i2p::util::SetWallClockSource(&Read);
  }
  ~ShiftedClock() { i2p::util::SetWallClockSource(nullptr); }
  static std::atomic<uint64_t>& Offset() {
    static std::atomic<uint64_t> o{0};
    return o;
  }

 private:
  static uint64_t& Base() {
    static uint64_t b = 0;
    return b;
  }
  static std::chrono::steady_clock::time_point& Start() {
    static std::chrono::steady_clock::time_point t;
    return t;
  }
  static uint64_t Read() {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Start()).count();
    return Base() + uint64_t(elapsed) * uint64_t(kTimeScale) + Offset().load();
  }
};

}  // namespace

// While a stream sends, every lease of its cached copy comes within 51 s of its end: the stream
// asks the floodfill for a fresh copy then, rather than once the copy has expired (when the
// transfer would stall on it).
TEST(StreamTransfer, LeaseSetEndingSoonIsLookedUpWhileInUse) {
  StreamPair p;
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  ShiftedClock shifted;
  ShiftedClock::Offset() = 0;
  auto ls = out->GetRemoteLeaseSet();
  ASSERT_TRUE(ls);
  auto& floodfill = *p.net.floodfills[0];
  Reader reader;
  reader.stream = in;
  reader.Next();
  std::vector<uint8_t> chunk(64 << 10, 0x5a);
  const auto sendChunk = [&] {
    const size_t want = reader.data.size() + chunk.size();
    out->AsyncSend(chunk.data(), chunk.size(), nullptr);
    return p.net.RunUntil([&] { return reader.data.size() >= want; });
  };
  // minutes left on the copy: the sends look nothing up for its end. On a busy machine a
  // resend time-out may come, and it looks the lease set up as failing leases do: those
  // look-ups are the only ones allowed here.
  LogCapture log("info");
  const std::string expiresSoon = " again, it expires soon", failing = " again, its leases do not answer";
  const int before = floodfill.lookups;
  ASSERT_TRUE(sendChunk());
  EXPECT_FALSE(log.WaitFor(expiresSoon, std::chrono::milliseconds(200)));
  EXPECT_LE(size_t(floodfill.lookups - before), LogCapture::Count(log.Lines(), failing));
  const int afterFirst = floodfill.lookups;
  // 40 s (scaled) before the copy's end
  const uint64_t now = i2p::util::NowMilliseconds();
  ASSERT_GT(ls->GetExpirationTime(), now + 60000);
  ShiftedClock::Offset() = (ls->GetExpirationTime() - 40000 - now) * 1000;
  out->AsyncSend(chunk.data(), chunk.size(), nullptr);
  // well before the copy's end (20 s scaled)
  EXPECT_TRUE(p.net.RunUntil([&] { return floodfill.lookups > afterFirst; }, std::chrono::seconds(2)))
      << "no look-up of a lease set whose leases end within 40 s";
  EXPECT_TRUE(log.WaitFor(expiresSoon, std::chrono::seconds(2)));
  EXPECT_FALSE(ls->IsExpired());
  // the reader's pending receive ends while the reader is still there
  in->Terminate();
  out->Terminate();
  p.net.RunFor(std::chrono::milliseconds(50));
}
