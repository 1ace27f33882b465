// Local destinations in one process: own lease sets, publication to and lookup through a fake
// floodfill, lease-set requests that always end in their callback, key files, client
// authorisation settings, and datagrams of every form between two destinations.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "data/Blinding.h"
#include "destination/DestinationPair.h"

using namespace desttest;
using i2p::client::ClientDestination;

namespace {

std::shared_ptr<i2p::data::LeaseSet> Lookup(Pair& p, const std::shared_ptr<ClientDestination>& from,
                                            const IdentHash& key, bool& done) {
  std::shared_ptr<i2p::data::LeaseSet> result;
  done = false;
  from->RequestDestination(key, [&](std::shared_ptr<i2p::data::LeaseSet> ls) {
    result = ls;
    done = true;
  });
  p.net.RunUntil([&] { return done; });
  return result;
}

}  // namespace

TEST(DestinationLeaseSet, OwnLeaseSetKeyOrderSignatureAndPublishedTimes) {
  Pair p;
  ASSERT_TRUE(p.Published(p.a));
  auto ls = p.a->GetCurrentLeaseSet();
  ASSERT_EQ(ls->GetStoreType(), i2p::data::NETDB_STORE_TYPE_STANDARD_LEASESET2);
  EXPECT_EQ(p.a->GetEncryptionKeyTypes(), (std::vector<uint16_t>{0, 4, 6}));
  EXPECT_EQ(p.a->GetPreferredCryptoType(), 6);
  // read back with the record parser: the signature verifies and the preferred key is last
  i2p::data::LeaseSet2 parsed(ls->GetStoreType(), ls->GetBuffer(), ls->GetBufferLen(), true, nullptr, 6);
  ASSERT_TRUE(parsed.IsValid());
  EXPECT_EQ(parsed.GetIdentHash(), p.a->GetIdentHash());
  EXPECT_EQ(parsed.GetEncryptionType(), 6);
  // two rebuilds in the same second: published times one second apart
  auto tunnels = p.a->GetTunnelPool()->GetInboundTunnels(4);
  p.a->SetLeaseSetUpdated(false);
  auto first = p.a->GetCurrentLeaseSet();
  p.a->SetLeaseSetUpdated(false);
  auto second = p.a->GetCurrentLeaseSet();
  i2p::data::LeaseSet2 l1(3, first->GetBuffer(), first->GetBufferLen()), l2(3, second->GetBuffer(), second->GetBufferLen());
  ASSERT_TRUE(l1.IsValid() && l2.IsValid());
  EXPECT_EQ(l2.GetPublishedTimestamp(), l1.GetPublishedTimestamp() + 1);
}

TEST(DestinationLeaseSet, TypeOneLeaseSetIsSignedIntoItsSlot) {
  i2p::util::Mapping params;
  params.Insert("i2cp.leaseSetType", "1");
  params.Insert("i2cp.leaseSetEncType", "0");
  Pair p(&params);
  ASSERT_TRUE(p.Published(p.a));
  auto ls = p.a->GetCurrentLeaseSet();
  ASSERT_EQ(ls->GetStoreType(), i2p::data::NETDB_STORE_TYPE_LEASESET);
  i2p::data::LeaseSet parsed(ls->GetBuffer(), ls->GetBufferLen());
  EXPECT_TRUE(parsed.IsValid());
  EXPECT_EQ(parsed.GetIdentHash(), p.a->GetIdentHash());
}

TEST(DestinationPublish, ConfirmedVerifiedAndFoundByAnother) {
  LogCapture log;
  Pair p;
  ASSERT_TRUE(p.Published(p.a));
  ASSERT_TRUE(p.Published(p.b));
  ASSERT_TRUE(RunUntilLogged(p.net, log, "Destination: Publishing LeaseSet confirmed for"));
  // verification after 5-7 s (scaled)
  ASSERT_TRUE(p.net.RunUntil([&] { return !log.Lines().empty() && LogCapture::Count(log.Lines(), "Published LeaseSet verified") >= 2; }));
  // the own lease set is never kept among remote ones
  EXPECT_FALSE(p.a->FindLeaseSet(p.a->GetIdentHash()));
  // two lookups of one key: one request, both callbacks with the same result
  std::shared_ptr<i2p::data::LeaseSet> r1, r2;
  int calls = 0;
  const int lookupsBefore = p.net.floodfills[0]->lookups;
  p.a->RequestDestination(p.b->GetIdentHash(), [&](auto ls) { r1 = ls, calls++; });
  p.a->RequestDestination(p.b->GetIdentHash(), [&](auto ls) { r2 = ls, calls++; });
  ASSERT_TRUE(p.net.RunUntil([&] { return calls == 2; }));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1, r2);
  EXPECT_EQ(p.net.floodfills[0]->lookups, lookupsBefore + 1);
  EXPECT_EQ(r1->GetIdentHash(), p.b->GetIdentHash());
  EXPECT_EQ(p.a->FindLeaseSet(p.b->GetIdentHash()), r1);
}

TEST(DestinationPublish, NotReadyRetriesEvery11200Ms) {
  LogCapture log;
  Net net;
  garlictest::ScopedClock clock;
  ScopedDataDir dir;
  net.AddFloodfill();
  auto d = MakeDestination(net, NewDestinationKeys(), true);
  d->Start();
  // an inbound tunnel only: a lease set, but no outbound tunnel to publish through
  IdentHash gw;
  RAND_bytes(gw.data(), 32);
  d->GetTunnelPool()->OnTunnelCreated(std::static_pointer_cast<i2p::tunnel::InboundTunnel>(std::make_shared<zorv_test::StandInInbound>(gw, 7)));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(net.RunUntil([&] {
    return LogCapture::Count(log.Lines(), "Try publishing again after 11200 milliseconds") >= 2;
  }));
  // the second attempt comes only after the retry timer (11200 ms scaled)
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(11200 / kTimerScale));
  EXPECT_EQ(d->GetPublishReplyToken(), 1u);
  net.Stop(d);
}

// A restarted router's destination often has its inbound tunnels before an outbound one: its
// first publication finds no tunnel to send through. The first outbound tunnel ends the wait
// for the retry timer, and the lease set reaches the floodfill at once (unscaled timers here: the
// wait alone is 11.2 s).
TEST(DestinationPublish, FirstOutboundTunnelEndsTheNotReadyWait) {
  LogCapture log;
  Net net(1);
  garlictest::ScopedClock clock;
  ScopedDataDir dir;
  auto& floodfill = net.AddFloodfill();
  auto d = MakeDestination(net, NewDestinationKeys(), true);
  d->Start();
  IdentHash gw;
  RAND_bytes(gw.data(), 32);
  net.inbound[{gw.ToBase64(), 8}] = d;
  d->GetTunnelPool()->OnTunnelCreated(
      std::static_pointer_cast<i2p::tunnel::InboundTunnel>(std::make_shared<zorv_test::StandInInbound>(gw, 8)));
  ASSERT_TRUE(net.RunUntil([&] { return LogCapture::Count(log.Lines(), "Try publishing again after 11200") >= 1; }));
  EXPECT_EQ(floodfill.stores, 0);
  const auto start = std::chrono::steady_clock::now();
  d->GetTunnelPool()->OnTunnelCreated(std::make_shared<zorv_test::StandInOutbound>(
      [&net](const uint8_t* g, uint32_t t, std::shared_ptr<i2p::I2NPMessage> m) { net.Deliver(g, t, std::move(m)); }));
  ASSERT_TRUE(net.RunUntil([&] { return floodfill.stores >= 1; }, std::chrono::seconds(5)))
      << "the lease set waited for the retry timer";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_EQ(floodfill.storeKeys.at(0), d->GetIdentHash());
  ASSERT_TRUE(RunUntilLogged(net, log, "Destination: Publishing LeaseSet confirmed for"));
  EXPECT_EQ(d->GetPublishReplyToken(), 0u);
  net.Stop(d);
}

TEST(DestinationPublish, UnconfirmedStoreGoesToTheNextFloodfill) {
  LogCapture log;
  Net net;
  garlictest::ScopedClock clock;
  ScopedDataDir dir;
  net.AddFloodfill();
  net.AddFloodfill();
  auto d = MakeDestination(net, NewDestinationKeys(), true);
  // the store goes to the floodfill closest to the destination's key first, then to the other
  auto& f1 = *net.Closest(d->GetIdentHash());
  auto& f2 = *net.floodfills[&f1 == net.floodfills[0].get() ? 1 : 0];
  f1.confirm = false;
  d->Start();
  net.AttachTunnels(d);
  ASSERT_TRUE(net.RunUntil([&] { return f1.stores == 1; }));
  // the next attempt waits out the 20 s between two publications
  ASSERT_TRUE(RunUntilLogged(net, log, "Publishing LeaseSet is too fast. Wait for 20 seconds"));
  net.RunFor(std::chrono::milliseconds(50));
  EXPECT_FALSE(f2.stored.count(d->GetIdentHash()));
  clock.AdvanceSeconds(21);
  ASSERT_TRUE(net.RunUntil([&] { return f2.stored.count(d->GetIdentHash()) > 0; }));
  EXPECT_EQ(f1.stores, 1);
  ASSERT_TRUE(RunUntilLogged(net, log, "Publish confirmation was not received in"));
  net.Stop(d);
}

// A lease set goes to the floodfill closest to its key, under that key, and a lookup of it asks
// that floodfill for that key: the ident hash for a LeaseSet2, the store hash of the day's
// blinded key for an encrypted one (never the ident hash).
TEST(DestinationPublish, StoreAndLookupUseTheKeyAndItsClosestFloodfill) {
  struct Row {
    const char* name;
    const char* leaseSetType;
    bool encrypted;
  } rows[] = {{"LeaseSet2", "3", false}, {"encrypted LeaseSet2", "5", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Net net;
    garlictest::ScopedClock clock;
    ScopedDataDir dir;
    for (int i = 0; i < 16; i++) net.AddFloodfill();
    i2p::util::Mapping params;
    params.Insert("i2cp.leaseSetType", row.leaseSetType);
    auto server = MakeDestination(net, NewDestinationKeys(), true, &params);
    auto client = MakeDestination(net, NewDestinationKeys(), false);
    struct Stopped {  // also when a check ends the row early
      Net& net;
      std::vector<std::shared_ptr<ClientDestination>> all;
      ~Stopped() {
        for (auto& d : all) net.Stop(d);
      }
    } stopped{net, {client, server}};
    const auto blinded = std::make_shared<i2p::data::BlindedPublicKey>(server->GetIdentity());
    const IdentHash key = row.encrypted ? blinded->GetStoreHash() : server->GetIdentHash();
    auto& closest = *net.Closest(key);
    server->Start();
    client->Start();
    net.AttachTunnels(server);
    net.AttachTunnels(client);
    ASSERT_TRUE(net.RunUntil([&] { return closest.stored.count(key) > 0 && client->IsReady(); }));
    for (auto& f : net.floodfills)
      for (const auto& k : f->storeKeys) EXPECT_EQ(k, key) << "a store under another key";
    EXPECT_EQ(closest.storeKeys.front(), key);

    bool done = false;
    std::shared_ptr<i2p::data::LeaseSet> found;
    const auto callback = [&](std::shared_ptr<i2p::data::LeaseSet> ls) {
      found = ls;
      done = true;
    };
    const size_t before = closest.lookupKeys.size();
    if (row.encrypted)
      client->RequestDestinationWithEncryptedLeaseSet(blinded, callback);
    else
      client->RequestDestination(server->GetIdentHash(), callback);
    ASSERT_TRUE(net.RunUntil([&] { return done; }));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->GetIdentHash(), server->GetIdentHash());
    ASSERT_GT(closest.lookupKeys.size(), before);
    EXPECT_EQ(closest.lookupKeys.back(), key);
    for (auto& f : net.floodfills)
      for (const auto& k : f->lookupKeys) EXPECT_EQ(k, key) << "a lookup under another key";
  }
}

// Every request ends in its callback: found, not found, no floodfill, time-out.
TEST(DestinationRequest, EveryRequestEndsInItsCallback) {
  Pair p;
  ASSERT_TRUE(p.Published(p.a));
  bool done = false;
  IdentHash unknown;
  RAND_bytes(unknown.data(), 32);
  // not on the only floodfill: a search reply without peers ends the request
  EXPECT_FALSE(Lookup(p, p.a, unknown, done));
  EXPECT_TRUE(done);
  // a floodfill that never answers and is offered again: the attempts time out until the
  // injected clock passes 17 s
  p.net.floodfills[0]->answer = false;
  p.net.ignoreExcluded = true;
  const int before = p.net.floodfills[0]->lookups;
  done = false;
  p.a->RequestDestination(unknown, [&](auto ls) {
    EXPECT_FALSE(ls);
    done = true;
  });
  ASSERT_TRUE(p.net.RunUntil([&] { return p.net.floodfills[0]->lookups >= before + 3; }));
  EXPECT_FALSE(done);  // retried at the time-out, not given up
  p.clock.AdvanceMs(17001);
  ASSERT_TRUE(p.net.RunUntil([&] { return done; }));
  p.net.ignoreExcluded = false;
  // no floodfill at all
  p.net.floodfills.clear();
  done = false;
  EXPECT_FALSE(Lookup(p, p.a, unknown, done));
  EXPECT_TRUE(done);
}

TEST(DestinationRequest, NotReadyDestinationAnswersNull) {
  Net net;
  ScopedDataDir dir;
  net.AddFloodfill();
  auto d = MakeDestination(net, NewDestinationKeys(), false);
  d->Start();
  bool done = false;
  IdentHash key;
  EXPECT_FALSE(d->RequestDestination(key, [&](auto ls) {
    EXPECT_FALSE(ls);
    done = true;
  }));
  EXPECT_TRUE(net.RunUntil([&] { return done; }));
  net.Stop(d);
}

// A lookup or publication that reaches a stopped destination (a timer handler queued just before
// Stop cancelled it, or a caller's late request) starts nothing: the callback hears null at once
// and nothing keeps the destination alive after its owner lets it go.
TEST(DestinationRequest, StoppedDestinationStartsNoLookup) {
  Net net;
  ScopedDataDir dir;
  net.AddFloodfill();
  auto d = MakeDestination(net, NewDestinationKeys(), true);
  d->Start();
  net.AttachTunnels(d);
  ASSERT_TRUE(net.RunUntil([&] { return d->GetCurrentLeaseSet() && net.floodfills[0]->stored.count(d->GetIdentHash()); }));
  net.Stop(d);
  const int lookups = net.floodfills[0]->lookups;
  bool done = false, found = true;
  IdentHash unknown;
  RAND_bytes(unknown.data(), 32);
  // the callback holds the destination, as the publication check's own callback does
  d->RequestDestination(unknown, [&done, &found, keep = d](std::shared_ptr<i2p::data::LeaseSet> ls) {
    found = ls != nullptr;
    done = true;
  });
  d->Publish();
  net.RunFor(std::chrono::milliseconds(50));
  EXPECT_TRUE(done);
  EXPECT_FALSE(found);
  EXPECT_EQ(net.floodfills[0]->lookups, lookups);
  std::weak_ptr<i2p::client::ClientDestination> weak = d;
  d.reset();
  // handlers still queued on the loop let go of it as they run; a cycle never would
  EXPECT_TRUE(net.RunUntil([&] { return weak.expired(); }));
}

TEST(DestinationRequest, SearchRepliesAskAtMostSevenFloodfills) {
  // real periods: no attempt times out before its search reply is read
  Pair p(nullptr, true, 1);
  ASSERT_TRUE(p.Published(p.a));
  for (int i = 0; i < 9; i++) p.net.AddFloodfill();
  bool done = false;
  IdentHash unknown;
  RAND_bytes(unknown.data(), 32);
  LogCapture log;
  EXPECT_FALSE(Lookup(p, p.a, unknown, done));
  // seven floodfills asked once each for that key, the closest to it first among them
  int asked = 0;
  for (auto& f : p.net.floodfills) {
    const auto n = std::count(f->lookupKeys.begin(), f->lookupKeys.end(), unknown);
    EXPECT_LE(n, 1);
    asked += int(n);
  }
  EXPECT_EQ(asked, 7);
  const auto& first = p.net.Closest(unknown)->lookupKeys;
  EXPECT_EQ(std::count(first.begin(), first.end(), unknown), 1);
  EXPECT_TRUE(RunUntilLogged(p.net, log, "was not found on 7 floodfills"));
}

// Malformed messages at the destination: the search reply count is cut to what the bytes
// hold, a DatabaseStore with a reply token needs 73 bytes before its record.
TEST(DestinationMessages, SearchReplyCountAndStoreLengthLimits) {
  Pair p;
  ASSERT_TRUE(p.Published(p.a));
  LogCapture log;
  std::vector<uint8_t> reply(100, 0);
  reply[32] = 10;
  p.a->HandleCloveI2NPMessage(i2p::eI2NPDatabaseSearchReply, reply.data(), reply.size(), 0, nullptr);
  EXPECT_TRUE(RunUntilLogged(p.net, log, "exceeds message size, reduced to 2"));
  struct Case {
    size_t len;
    bool refused;
  } cases[] = {{72, true}, {73, false}, {36, true}, {37 + 36 + 4097, true}};
  for (const auto& c : cases) {
    LogCapture l2;
    std::vector<uint8_t> store(c.len, 0);
    store[32] = 3;
    if (c.len > 36) i2p::util::PutBE32(store.data() + 33, 1);
    p.a->HandleCloveI2NPMessage(i2p::eI2NPDatabaseStore, store.data(), store.size(), 0, nullptr);
    const auto text = l2.Text();
    const bool refused = text.find("Database store msg is too short") != std::string::npos ||
                         text.find("Database store message is too long") != std::string::npos;
    EXPECT_EQ(refused, c.refused) << c.len;
  }
}

// ---------------------------------------------------------------------------------------
// Options and client authorisation

TEST(DestinationOptions, AuthorisationSettingsThatFailClosed) {
  Net net;
  ScopedDataDir dir;
  net.AddFloodfill();
  const std::string good = std::string(43, 'A') + "=";  // 32 zero bytes in Base64
  struct Case {
    std::map<std::string, std::string> opts;
    bool misconfigured;
  } cases[] = {
      {{{"i2cp.leaseSetType", "5"}, {"i2cp.leaseSetAuthType", "3"}}, true},
      {{{"i2cp.leaseSetType", "5"}, {"i2cp.leaseSetAuthType", "x"}}, true},
      {{{"i2cp.leaseSetType", "5"}, {"i2cp.leaseSetAuthType", "1"}}, true},
      {{{"i2cp.leaseSetType", "5"}, {"i2cp.leaseSetAuthType", "2"}, {"i2cp.leaseSetClient.psk.1", "bob:AAAA"}}, true},
      {{{"i2cp.leaseSetType", "5"}, {"i2cp.leaseSetAuthType", "2"},
        {"i2cp.leaseSetClient.psk.1", "bob:" + good}, {"i2cp.leaseSetClient.psk.2", "eve:" + good + "AAAA"}}, true},
      {{{"i2cp.leaseSetType", "5"}, {"i2cp.leaseSetAuthType", "1"}, {"i2cp.leaseSetClient.dh.1", "bob:" + good}}, false},
      {{{"i2cp.leaseSetType", "5"}, {"i2cp.leaseSetAuthType", "0"}}, false},
      {{{"i2cp.leaseSetType", "3"}, {"i2cp.leaseSetAuthType", "7"}}, false},  // not read for type 3
  };
  for (const auto& c : cases) {
    i2p::util::Mapping params;
    for (const auto& [k, v] : c.opts) params.Insert(k, v);
    auto d = MakeDestination(net, NewDestinationKeys(), true, &params);
    EXPECT_EQ(d->IsMisconfigured(), c.misconfigured) << c.opts.size();
    d->Start();
    net.AttachTunnels(d);
    if (c.misconfigured) {
      net.RunFor(std::chrono::milliseconds(30));
      EXPECT_FALSE(d->GetCurrentLeaseSet());  // nothing built, nothing published
      EXPECT_FALSE(net.floodfills[0]->stored.count(d->GetIdentHash()));
    } else {
      EXPECT_TRUE(net.RunUntil([&] { return d->GetCurrentLeaseSet() != nullptr; }));
    }
    net.Stop(d);
  }
}

TEST(DestinationOptions, SecretsNeverReachTheLog) {
  Net net;
  ScopedDataDir dir;
  LogCapture log;
  // 31 and 36 bytes once decoded
  for (const std::string& v : {std::string(40, 'B') + "BB==", std::string(44, 'Q') + "QQQQ"}) {
    i2p::util::Mapping params;
    params.Insert("i2cp.leaseSetPrivKey", v);
    params.Insert("i2cp.leaseSetType", "5");
    params.Insert("i2cp.leaseSetAuthType", "2");
    params.Insert("i2cp.leaseSetClient.psk.1", "bob:" + v);
    auto d = MakeDestination(net, NewDestinationKeys(), false, &params);
    EXPECT_FALSE(d->GetLeaseSetPrivKey());
    const auto text = log.Text();
    EXPECT_EQ(text.find(v), std::string::npos);
    EXPECT_NE(text.find("Invalid value i2cp.leaseSetPrivKey: decoded length"), std::string::npos);
  }
}

TEST(DestinationOptions, TagsAndStreamingValues) {
  Net net;
  ScopedDataDir dir;
  i2p::util::Mapping params;
  params.Insert("crypto.ratchet.inboundTags", "10");
  params.Insert("i2p.streaming.maxWindowSize", "1");
  params.Insert("i2p.streaming.maxOutboundSpeed", "2000000000");
  params.Insert("i2cp.leaseSetEncType", "0,4");
  auto d = MakeDestination(net, NewDestinationKeys(), false, &params);
  EXPECT_EQ(d->GetNumRatchetInboundTags(), 24);
  EXPECT_EQ(d->GetStreamingMaxWindowSize(), 3);
  EXPECT_EQ(d->GetStreamingOutboundSpeed(), 1730000000);
  EXPECT_EQ(d->GetEncryptionKeyTypes(), (std::vector<uint16_t>{0, 4}));
  EXPECT_EQ(d->GetPreferredCryptoType(), 4);
  i2p::util::Mapping re;
  re.Insert("crypto.ratchet.inboundTags", "10");
  d->Reconfigure(re);
  EXPECT_EQ(d->GetNumRatchetInboundTags(), 10);
}

// ---------------------------------------------------------------------------------------
// Key files

TEST(DestinationKeys, KeyFilesSizesModeAndOldLayout) {
  Net net;
  ScopedDataDir dir;
  auto keys = NewDestinationKeys();
  std::vector<std::vector<uint8_t>> pubs;
  {
    auto d = MakeDestination(net, keys, true);
    for (uint16_t t : {0, 4, 6}) {
      const auto path = d->GetEncryptionKeyFilePath(t);
      struct stat st {};
      ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(size_t(st.st_size), t == 0 ? 512u : 64u);
      pubs.emplace_back(d->GetEncryptionPublicKey(t), d->GetEncryptionPublicKey(t) + (t == 0 ? 256 : 32));
    }
    // the old 512-byte layout of type 4, world-readable: read and tightened
    const auto path4 = d->GetEncryptionKeyFilePath(4);
    std::vector<uint8_t> old(512, 0);
    for (int i = 0; i < 32; i++) old[i] = uint8_t(i + 1);
    std::vector<uint8_t> priv4(32);
    RAND_bytes(priv4.data(), 32);
    std::memcpy(old.data() + 256, priv4.data(), 32);
    std::ofstream(path4, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(old.data()), 512);
    chmod(path4.c_str(), 0644);
  }
  auto again = MakeDestination(net, keys, true);
  EXPECT_EQ(std::vector<uint8_t>(again->GetEncryptionPublicKey(0), again->GetEncryptionPublicKey(0) + 256), pubs[0]);
  EXPECT_EQ(std::vector<uint8_t>(again->GetEncryptionPublicKey(6), again->GetEncryptionPublicKey(6) + 32), pubs[2]);
  EXPECT_EQ(again->GetEncryptionPublicKey(4)[0], 1);
  EXPECT_EQ(again->GetEncryptionPublicKey(4)[31], 32);
  struct stat st {};
  ASSERT_EQ(stat(again->GetEncryptionKeyFilePath(4).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // a non-public destination gets new keys on every start, and writes no file
  auto p1 = MakeDestination(net, keys, false), p2 = MakeDestination(net, keys, false);
  EXPECT_NE(0, std::memcmp(p1->GetEncryptionPublicKey(4), p2->GetEncryptionPublicKey(4), 32));
}

// ---------------------------------------------------------------------------------------
// Datagrams

TEST(Datagrams, EveryFormReachesTheOtherDestination) {
  for (int version : {1, 2, 3}) {
    for (bool gzip : {true, false}) {
      DatagramPair p(version, gzip);
      std::vector<uint8_t> payload(300);
      RAND_bytes(payload.data(), int(payload.size()));
      p.da->SendDatagramTo(payload.data(), payload.size(), p.b->GetIdentHash(), 1234, 5678);
      ASSERT_TRUE(p.net.RunUntil([&] { return !p.atB.empty(); })) << version << gzip;
      EXPECT_EQ(p.atB[0].from, p.a->GetIdentHash());
      EXPECT_EQ(p.atB[0].fromPort, 1234);
      EXPECT_EQ(p.atB[0].toPort, 5678);
      EXPECT_EQ(p.atB[0].payload, payload);
      // the reply goes back in the form b was reached in
      auto session = p.db->FindSession(p.a->GetIdentHash());
      ASSERT_TRUE(session);
      if (version != 1) {
        EXPECT_EQ(session->GetVersion(), version);
      }
      // b's New Session Reply moves a to Existing Session messages
      ASSERT_TRUE(p.ReplyArrived()) << version << gzip;
      p.da->SendRawDatagramTo(payload.data(), 10, p.b->GetIdentHash(), 1, 2);
      ASSERT_TRUE(p.net.RunUntil([&] { return !p.rawAtB.empty(); }));
      EXPECT_EQ(p.rawAtB[0], std::vector<uint8_t>(payload.begin(), payload.begin() + 10));
      p.net.Stop(p.a);
      p.net.Stop(p.b);
    }
  }
}

TEST(Datagrams, RepliableOverDSASigner) {
  Pair p;
  auto dsa = MakeDestination(p.net, NewDestinationKeys(i2p::crypto::SIGNING_KEY_TYPE_DSA_SHA1), true);
  dsa->Start();
  p.net.AttachTunnels(dsa);
  ASSERT_TRUE(p.Published(dsa));
  ASSERT_TRUE(p.Published(p.b));
  auto dd = dsa->CreateDatagramDestination(true, 1);
  auto db = p.b->CreateDatagramDestination(true, 1);
  std::vector<uint8_t> got;
  db->SetReceiver([&](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t* buf, size_t len,
                      const i2p::util::Mapping*) { got.assign(buf, buf + len); },
                  0);
  const std::vector<uint8_t> payload{1, 2, 3, 4, 5};
  dd->SendDatagramTo(payload.data(), payload.size(), p.b->GetIdentHash());
  ASSERT_TRUE(p.net.RunUntil([&] { return !got.empty(); }));
  EXPECT_EQ(got, payload);
  p.net.Stop(dsa);
}

TEST(Datagrams, Datagram2SignatureCoversTheRecipient) {
  DatagramPair p(2);
  // a datagram2 that a signed for b, handed to a third destination, fails there
  auto c = MakeDestination(p.net, NewDestinationKeys(), false);
  c->Start();
  auto dc = c->CreateDatagramDestination(false, 2);
  int atC = 0;
  dc->SetReceiver([&](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t*, size_t,
                      const i2p::util::Mapping*) { atC++; },
                  0);
  auto session = p.da->GetSession(p.b->GetIdentHash());
  session->SetVersion(2);
  const std::vector<uint8_t> payload(40, 7);
  // build the Data message the way it is sent and feed its member to both receivers
  std::vector<uint8_t> ident(p.a->GetIdentity()->GetFullLen());
  p.a->GetIdentity()->ToBuffer(ident.data(), ident.size());
  std::vector<uint8_t> signedData(p.b->GetIdentHash().data(), p.b->GetIdentHash().data() + 32);
  signedData.push_back(0);
  signedData.push_back(2);
  signedData.insert(signedData.end(), payload.begin(), payload.end());
  std::vector<uint8_t> sig(p.a->GetPrivateKeys().GetSignatureLen());
  p.a->GetPrivateKeys().Sign(signedData.data(), signedData.size(), sig.data());
  uint8_t flags[2] = {0, 2};
  auto msg = p.da->CreateDataMessage({{ident.data(), ident.size()}, {flags, 2}, {payload.data(), payload.size()},
                                      {sig.data(), sig.size()}},
                                     0, 0, i2p::datagram::PROTOCOL_TYPE_DATAGRAM2, false);
  ASSERT_TRUE(msg);
  const uint8_t* member = msg->GetPayload() + 4;
  const size_t L = i2p::util::BufBE32(msg->GetPayload());
  LogCapture log;
  p.db->HandleDataMessagePayload(0, 0, member, L, i2p::datagram::PROTOCOL_TYPE_DATAGRAM2, nullptr);
  dc->HandleDataMessagePayload(0, 0, member, L, i2p::datagram::PROTOCOL_TYPE_DATAGRAM2, nullptr);
  ASSERT_EQ(p.atB.size(), 1u);
  EXPECT_EQ(p.atB[0].payload, payload);
  EXPECT_EQ(atC, 0);
  EXPECT_TRUE(RunUntilLogged(p.net, log, "Datagram: datagram2 signature verification failed"));
  p.net.Stop(c);
}

TEST(Datagrams, LengthLimitsAndDatagram3WithoutRatchetSession) {
  DatagramPair p(3, false);
  struct Case {
    uint8_t protocol;
    size_t len;
    const char* refusal;  // null: delivered
  } cases[] = {
      {i2p::datagram::PROTOCOL_TYPE_DATAGRAM2, 432, "datagram2 is too short 432"},
      {i2p::datagram::PROTOCOL_TYPE_DATAGRAM3, 33, "datagram3 is too short 33"},
      {i2p::datagram::PROTOCOL_TYPE_DATAGRAM3, 34, "datagram3 received from non-ratchets session"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    std::vector<uint8_t> body(c.len, 0);
    auto msg = p.db->CreateDataMessage({{body.data(), body.size()}}, 0, 0, c.protocol, false);
    ASSERT_TRUE(msg);
    p.db->HandleDataMessagePayload(0, 0, msg->GetPayload() + 4, i2p::util::BufBE32(msg->GetPayload()), c.protocol,
                                   nullptr);
    EXPECT_TRUE(RunUntilLogged(p.net, log, c.refusal)) << c.len;
  }
  EXPECT_TRUE(p.atB.empty());
}

// Without a ratchet session a raw datagram counts as the remote's only when the datagram
// session to it is of version 1 and the remote's lease set names no X25519 key (ElGamal only).
TEST(Datagrams, RawFromRemoteWithoutRatchetSessionOnlyForElGamalAtVersionOne) {
  i2p::util::Mapping elgamal;
  elgamal.Insert(i2p::client::I2CP_PARAM_LEASESET_TYPE, "1");
  elgamal.Insert(i2p::client::I2CP_PARAM_LEASESET_ENCRYPTION_TYPE, "0");
  const struct {
    int version;
    bool elgamalOnly, fromRemote;
  } cases[] = {{1, true, true}, {1, false, false}, {2, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.elgamalOnly ? " ElGamal only" : " with X25519"));
    Pair p(c.elgamalOnly ? &elgamal : nullptr);
    ASSERT_TRUE(p.Published(p.a));
    ASSERT_TRUE(p.Published(p.b));
    auto da = p.a->CreateDatagramDestination(false, c.version);
    const uint8_t x[4] = {1, 2, 3, 4};
    da->SendDatagramTo(x, sizeof(x), p.b->GetIdentHash());
    ASSERT_TRUE(p.net.RunUntil([&] {
      auto s = da->FindSession(p.b->GetIdentHash());
      return s && s->GetRemoteLeaseSet();
    }));
    EXPECT_EQ(da->IsRawFromRemote(p.b->GetIdentHash(), nullptr), c.fromRemote);
    // a stranger is never vouched for
    i2p::data::IdentHash stranger;
    stranger.Fill(7);
    EXPECT_FALSE(da->IsRawFromRemote(stranger, nullptr));
  }
}

TEST(Datagrams, DataMessageLayout) {
  DatagramPair p(1, false);
  const std::vector<uint8_t> payload{'h', 'i'};
  auto msg = p.da->CreateDataMessage({{payload.data(), payload.size()}}, 0x1234, 0xabcd,
                                     i2p::datagram::PROTOCOL_TYPE_RAW, true);
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->GetTypeID(), i2p::eI2NPData);
  const uint8_t* m = msg->GetPayload() + 4;
  const size_t L = i2p::util::BufBE32(msg->GetPayload());
  EXPECT_EQ(L + 4, msg->GetPayloadLength());
  EXPECT_EQ(m[0], 0x1f);
  EXPECT_EQ(m[1], 0x8b);
  EXPECT_EQ(i2p::util::BufBE16(m + 4), 0x1234);
  EXPECT_EQ(i2p::util::BufBE16(m + 6), 0xabcd);
  EXPECT_EQ(m[9], i2p::datagram::PROTOCOL_TYPE_RAW);
  // stored form: one final stored block of the bytes
  EXPECT_EQ(L, payload.size() + i2p::util::kGzipStoredOverhead);
  EXPECT_EQ(0, std::memcmp(m + 15, payload.data(), payload.size()));
  // too short and too long Data messages are dropped at the destination
  LogCapture log;
  std::vector<uint8_t> shortMsg(13, 0);
  p.b->HandleCloveI2NPMessage(i2p::eI2NPData, shortMsg.data(), shortMsg.size(), 0, nullptr);
  EXPECT_TRUE(RunUntilLogged(p.net, log, "Data message is too short 13"));
  std::vector<uint8_t> longMsg(20, 0);
  i2p::util::PutBE32(longMsg.data(), 17);
  p.b->HandleCloveI2NPMessage(i2p::eI2NPData, longMsg.data(), longMsg.size(), 0, nullptr);
  EXPECT_TRUE(RunUntilLogged(p.net, log, "Data message length 17 exceeds buffer length 20"));
}

TEST(Datagrams, ReceiverRegistry) {
  DatagramPair p(1);
  p.db->ResetReceiver(0);
  std::vector<char> calls;
  auto make = [&](char tag) {
    return [&calls, tag](const i2p::data::IdentityEx&, uint16_t, uint16_t, const uint8_t*, size_t,
                         const i2p::util::Mapping*) { calls.push_back(tag); };
  };
  auto send = [&](uint16_t port) {
    calls.clear();
    const uint8_t x = 1;
    p.da->SendDatagramTo(&x, 1, p.b->GetIdentHash(), 0, port);
    p.net.RunUntil([&] { return !calls.empty(); }, std::chrono::milliseconds(300));
    // b answers even a datagram it has no receiver for: a stays on Existing Session messages
    EXPECT_TRUE(p.ReplyArrived());
    return calls.empty() ? '-' : calls[0];
  };
  p.db->SetReceiver(make('a'), 0);
  p.db->SetReceiver(make('b'), 7);
  EXPECT_EQ(send(7), 'b');
  EXPECT_EQ(send(8), 'a');
  p.db->SetReceiver(make('c'), 7);  // replaces b on port 7; the default stays a
  EXPECT_EQ(send(7), 'c');
  EXPECT_EQ(send(9), 'a');
  p.db->ResetReceiver(7);
  EXPECT_EQ(send(7), 'a');
  p.db->ResetReceiver(0);
  EXPECT_EQ(send(7), '-');
  // the first port receiver becomes the default; resetting its port clears the default
  p.db->SetReceiver(make('d'), 5);
  EXPECT_EQ(send(6), 'd');
  p.db->ResetReceiver(5);
  EXPECT_EQ(send(6), '-');
}

TEST(Datagrams, IdleSessionsExpireAfterTenMinutes) {
  DatagramPair p(1);
  const uint8_t x = 1;
  p.da->SendDatagramTo(&x, 1, p.b->GetIdentHash(), 0, 0);
  auto session = p.da->FindSession(p.b->GetIdentHash());
  ASSERT_TRUE(session);
  const uint64_t now = i2p::util::NowMilliseconds();
  session->SetLastActivityTimestamp(now - 599999);
  p.da->CleanUp();
  EXPECT_TRUE(p.da->FindSession(p.b->GetIdentHash()));
  session->SetLastActivityTimestamp(now - 600000);
  p.da->CleanUp();
  EXPECT_FALSE(p.da->FindSession(p.b->GetIdentHash()));
}
