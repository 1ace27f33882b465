// Remote lease sets over time and requests cut short: a lease set near its end is refreshed
// while the old one keeps serving, cancelled requests end as asked, and a destination that
// takes other keys publishes a lease set of the new identity with new encryption keys.

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "data/Blinding.h"
#include "destination/DestinationPair.h"

using namespace desttest;

namespace {

struct Outcome {
  int calls = 0;
  std::shared_ptr<i2p::data::LeaseSet> ls;
};

i2p::client::LeaseSetDestination::RequestComplete Record(std::shared_ptr<Outcome> o) {
  return [o](std::shared_ptr<i2p::data::LeaseSet> ls) {
    o->calls++;
    o->ls = ls;
  };
}

std::vector<uint8_t> FileBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

TEST(DestinationRemoteLeaseSets, ExpiringLeaseSetIsRefreshedWhileItServes) {
  Pair p;
  ASSERT_TRUE(p.Published(p.a));
  ASSERT_TRUE(p.Published(p.b));
  auto first = std::make_shared<Outcome>();
  p.a->RequestDestination(p.b->GetIdentHash(), Record(first));
  ASSERT_TRUE(p.net.RunUntil([&] { return first->calls == 1; }));
  ASSERT_TRUE(first->ls);
  const auto old = first->ls;
  auto& ff = *p.net.floodfills[0];
  const std::string refreshing = "Destination: Lease Set expires soon, updating before expire";
  // not near its end: served as it is, not looked up again
  {
    LogCapture log;
    EXPECT_EQ(p.a->FindLeaseSet(p.b->GetIdentHash()), old);
    p.net.RunFor(std::chrono::milliseconds(30));
    EXPECT_EQ(LogCapture::Count(log.Lines(), refreshing), 0);
  }

  // 3 s before its end: b has a newer lease set on the floodfill by then
  const uint64_t now = i2p::util::NowMilliseconds();
  ASSERT_GT(old->GetExpirationTime(), now + 5000);
  p.clock.AdvanceMs(old->GetExpirationTime() - now - 3000);
  const auto oldRecord = ff.stored[p.b->GetIdentHash()].second;
  p.net.AttachTunnels(p.b);
  ASSERT_TRUE(p.net.RunUntil([&] { return ff.stored[p.b->GetIdentHash()].second != oldRecord; }));
  LogCapture log;
  const uint64_t oldExpiry = old->GetExpirationTime();
  auto served = p.a->FindLeaseSet(p.b->GetIdentHash());  // still served meanwhile
  ASSERT_TRUE(served);
  EXPECT_EQ(served->GetExpirationTime(), oldExpiry);
  // the newer record is read into the kept lease set
  ASSERT_TRUE(p.net.RunUntil([&] {
    auto ls = p.a->FindLeaseSet(p.b->GetIdentHash());
    return ls && ls->GetExpirationTime() > oldExpiry;
  }));
  EXPECT_TRUE(RunUntilLogged(p.net, log, refreshing));
  auto fresh = p.a->FindLeaseSet(p.b->GetIdentHash());
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->GetNonExpiredLeases().empty());

  // past its end a lease set is dropped, not served
  p.clock.AdvanceMs(fresh->GetExpirationTime() - i2p::util::NowMilliseconds() + 1);
  EXPECT_FALSE(p.a->FindLeaseSet(p.b->GetIdentHash()));
  EXPECT_EQ(p.a->GetNumRemoteLeaseSets(), 0u);
}

TEST(DestinationRequest, CancelledRequestsEndAsAsked) {
  Pair p(nullptr, false);  // nothing published: the floodfill sees only these lookups
  ASSERT_TRUE(p.net.RunUntil([&] { return p.a->IsReady(); }));
  auto& ff = *p.net.floodfills[0];
  // every request stays pending until it is cancelled: the one floodfill never answers and is
  // asked again at each attempt's time-out, for as long as the injected clock stays put
  ff.answer = false;
  p.net.ignoreExcluded = true;
  IdentHash unknown;
  RAND_bytes(unknown.data(), 32);
  auto blindedOf = i2p::data::PrivateKeys::CreateRandomKeys(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
  auto blinded = std::make_shared<i2p::data::BlindedPublicKey>(blindedOf.GetPublic());
  struct Case {
    const char* name;
    bool encrypted;
    bool notify;
  } cases[] = {{"notified", false, true}, {"silent", false, false}, {"encrypted, notified", true, true},
               {"encrypted, silent", true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto o = std::make_shared<Outcome>();
    const int before = ff.lookups;
    if (c.encrypted)
      ASSERT_TRUE(p.a->RequestDestinationWithEncryptedLeaseSet(blinded, Record(o)));
    else
      ASSERT_TRUE(p.a->RequestDestination(unknown, Record(o)));
    ASSERT_TRUE(p.net.RunUntil([&] { return ff.lookups > before; }));
    EXPECT_EQ(p.a->GetNumPendingRequests(), 1u);
    if (c.encrypted)
      p.a->CancelDestinationRequestWithEncryptedLeaseSet(blinded, c.notify);
    else
      p.a->CancelDestinationRequest(unknown, c.notify);
    ASSERT_TRUE(p.net.RunUntil([&] { return p.a->GetNumPendingRequests() == 0; }));
    // past every attempt's time-out: the request does not come back, nor its callback
    const int after = ff.lookups;
    p.clock.AdvanceMs(18000);
    p.net.RunFor(std::chrono::milliseconds(3 * i2p::client::LEASESET_REQUEST_TIMEOUT / kTimerScale));
    EXPECT_EQ(o->calls, c.notify ? 1 : 0);
    EXPECT_FALSE(o->ls);
    EXPECT_EQ(ff.lookups, after);
  }
  // cancelling what is not pending does nothing
  p.a->CancelDestinationRequest(unknown, true);
  p.net.RunFor(std::chrono::milliseconds(10));
  EXPECT_EQ(p.a->GetNumPendingRequests(), 0u);
}

TEST(DestinationKeys, ReplaceKeysGivesANewIdentityWithNewEncryptionKeys) {
  Pair p;
  ASSERT_TRUE(p.Published(p.a));
  const auto oldHash = p.a->GetIdentHash();
  std::map<uint16_t, std::vector<uint8_t>> oldPubs, files;
  std::map<uint16_t, std::string> oldPaths;
  for (uint16_t t : {0, 4, 6}) {
    oldPaths[t] = p.a->GetEncryptionKeyFilePath(t);
    const size_t n = t == 0 ? 256 : 32;
    oldPubs[t].assign(p.a->GetEncryptionPublicKey(t), p.a->GetEncryptionPublicKey(t) + n);
    files[t] = FileBytes(p.a->GetEncryptionKeyFilePath(t));
    ASSERT_FALSE(files[t].empty());
  }
  const auto keys = NewDestinationKeys();
  bool replaced = false;
  boost::asio::post(p.net.io, [&] {
    p.a->ReplaceKeys(keys);
    replaced = true;
  });
  ASSERT_TRUE(p.net.RunUntil([&] { return replaced; }));
  EXPECT_EQ(p.a->GetIdentHash(), keys.GetPublic()->GetIdentHash());
  EXPECT_NE(p.a->GetIdentHash(), oldHash);
  for (uint16_t t : {0, 4, 6}) {
    SCOPED_TRACE(t);
    const size_t n = t == 0 ? 256 : 32;
    EXPECT_NE(std::vector<uint8_t>(p.a->GetEncryptionPublicKey(t), p.a->GetEncryptionPublicKey(t) + n), oldPubs[t]);
  }
  // the key files of the old address are not rewritten
  for (const auto& [t, path] : oldPaths) EXPECT_EQ(FileBytes(path), files[t]) << t;
  // the old tunnels are let go: new ones carry the lease set of the new identity
  EXPECT_FALSE(p.a->GetTunnelPool()->GetNextOutboundTunnel());
  EXPECT_TRUE(p.a->GetTunnelPool()->GetInboundTunnels(5).empty());
  p.clock.AdvanceSeconds(21);  // past the least time between two publications
  p.net.AttachTunnels(p.a);
  ASSERT_TRUE(p.net.RunUntil([&] { return p.net.floodfills[0]->stored.count(keys.GetPublic()->GetIdentHash()) > 0; }));
  const auto& rec = p.net.floodfills[0]->stored[keys.GetPublic()->GetIdentHash()];
  i2p::data::LeaseSet2 ls(rec.first, rec.second.data(), rec.second.size(), true, nullptr, 6);
  ASSERT_TRUE(ls.IsValid());
  EXPECT_EQ(ls.GetIdentHash(), keys.GetPublic()->GetIdentHash());
  uint8_t pub[32];
  ASSERT_TRUE(i2p::client::GetLeaseSetStaticKey(ls, pub));
  EXPECT_EQ(0, std::memcmp(pub, p.a->GetEncryptionPublicKey(ls.GetEncryptionType()), 32));
  // and b, looking the new address up, can reach it
  auto o = std::make_shared<Outcome>();
  p.b->RequestDestination(keys.GetPublic()->GetIdentHash(), Record(o));
  ASSERT_TRUE(p.net.RunUntil([&] { return o->calls == 1; }));
  ASSERT_TRUE(o->ls);
  EXPECT_EQ(o->ls->GetIdentHash(), keys.GetPublic()->GetIdentHash());
}

// A lookup's message may wait in a transport's queue after its destination, and the loop the
// destination ran on, are gone: dropping it then touches neither (its request's timer lives
// on that loop).
TEST(DestinationRequest, LookupMessageOutlivesItsDestinationAndItsLoop) {
  Net net;
  net.AddFloodfill();
  std::vector<std::shared_ptr<i2p::I2NPMessage>> queued;
  {
    auto loop = std::make_unique<boost::asio::io_context>();
    auto d = std::make_shared<i2p::client::ClientDestination>(*loop, NewDestinationKeys(), false, nullptr);
    d->Start();
    IdentHash gw;
    RAND_bytes(gw.data(), 32);
    // an outbound tunnel that keeps what it is given, as a transport's queue does
    d->GetTunnelPool()->OnTunnelCreated(std::make_shared<zorv_test::StandInOutbound>(
        [&](const uint8_t*, uint32_t, std::shared_ptr<i2p::I2NPMessage> m) { queued.push_back(std::move(m)); }));
    d->GetTunnelPool()->OnTunnelCreated(
        std::static_pointer_cast<i2p::tunnel::InboundTunnel>(std::make_shared<zorv_test::StandInInbound>(gw, 1)));
    for (int i = 0; i < 400 && !d->IsReady(); i++) loop->run_for(std::chrono::milliseconds(5));
    IdentHash unknown;
    RAND_bytes(unknown.data(), 32);
    auto o = std::make_shared<Outcome>();
    const bool asked = d->IsReady() && d->RequestDestination(unknown, Record(o));
    // the lookup goes out; whether its request still waits or has given up (the floodfill
    // never hears it) makes no difference to its message
    for (int i = 0; i < 200 && queued.empty(); i++) loop->run_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(asked);
    EXPECT_TRUE(std::any_of(queued.begin(), queued.end(), [](const auto& m) { return m && m->onDrop; }))
        << "no lookup was sent";
    loop->stop();
    d->Stop();
    loop->restart();
    loop->run_for(std::chrono::milliseconds(5));
    d.reset();
    loop.reset();
  }
  queued.clear();  // the transport lets the messages go
}
