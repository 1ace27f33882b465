// An encrypted lease set with client authorisation, published to a floodfill and resolved
// from its b33 address by other destinations: the authorised client gets the lease set, a
// client with another key or none gets nothing.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/CryptoKey.h"
#include "data/Blinding.h"
#include "destination/DestinationTestUtil.h"
#include "util/Base.h"
#include "util/LogCapture.h"

using namespace desttest;
using i2p::client::ClientDestination;

namespace {

std::string B64(const uint8_t* p, size_t n) { return i2p::data::EncodeBase64(p, n); }

// The user-provided constructor makes a fresh key pair and is also what allows the tests to
// declare const objects without an initialiser. Both halves are copied out as raw bytes because k
// ends with the constructor.
struct X25519Pair {
  uint8_t priv[32];
  uint8_t pub[32];
  X25519Pair() {
    i2p::crypto::X25519Keys k;
    k.GenerateKeys();
    k.GetPrivateKey(priv);
    std::memcpy(pub, k.GetPublicKey(), 32);
  }
};

// Tells three outcomes apart: done with ls is a success, done with a null ls is a reported
// failure, and done still false means the callback never came within the time limit.
struct Resolved {
  bool done = false;
  std::shared_ptr<i2p::data::LeaseSet> ls;
};

// Member order matters: net is declared first and so destroyed last, after the destinations that
// were built on its I/O loop. Net sets the destination environment on construction and clears it
// on destruction, so two of these objects must not be alive at once.
class EncryptedLeaseSetNet {
 public:
  // server: the options of the destination that publishes the encrypted lease set
  explicit EncryptedLeaseSetNet(const i2p::util::Mapping& server) {
    // The floodfill has to exist before the server starts, or there would be nobody to publish to.
    // Being the only one, it gets every store and lookup, so the tests can read floodfills[0].
    net.AddFloodfill();
    m_Server = Add(&server, true);
  }
  ~EncryptedLeaseSetNet() {
    for (auto& d : m_All) net.Stop(d);
  }
  std::shared_ptr<ClientDestination> Add(const i2p::util::Mapping* params, bool isPublic) {
    auto d = MakeDestination(net, NewDestinationKeys(), isPublic, params);
    d->Start();
    net.AttachTunnels(d);
    // Net keeps only a weak pointer for delivery, so this list is what keeps a destination
    // reachable, and it lets the destructor stop each one.
    m_All.push_back(d);
    return d;
  }
  // A client with the given secret (i2cp.leaseSetPrivKey), none when empty.
  std::shared_ptr<ClientDestination> Client(const std::string& secret) {
    i2p::util::Mapping params;
    if (!secret.empty()) params.Insert("i2cp.leaseSetPrivKey", secret);
    auto c = Add(&params, false);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and would not compile in a
    // function that returns one.
    EXPECT_TRUE(net.RunUntil([&] { return c->IsReady(); }));
    return c;
  }
  bool Published() {
    const auto key = Blinded()->GetStoreHash();
    return net.RunUntil([&] { return net.floodfills[0]->stored.count(key) > 0; });
  }
  std::shared_ptr<const i2p::data::BlindedPublicKey> Blinded() const {
    // through the b33 text, as a user would give it
    const auto b33 = i2p::data::BlindedPublicKey(m_Server->GetIdentity(), true).ToB33();
    return std::make_shared<i2p::data::BlindedPublicKey>(b33);
  }
  Resolved Resolve(const std::shared_ptr<ClientDestination>& client) {
    // Shared with the callback, so that one arriving after the wait has timed out still writes to
    // live memory.
    auto r = std::make_shared<Resolved>();
    client->RequestDestinationWithEncryptedLeaseSet(Blinded(), [r](std::shared_ptr<i2p::data::LeaseSet> ls) {
      r->ls = ls;
      r->done = true;
    });
    net.RunUntil([&] { return r->done; });
    return *r;
  }
  const std::shared_ptr<ClientDestination>& Server() const { return m_Server; }

  Net net;
  ScopedDataDir dir;

 private:
  std::shared_ptr<ClientDestination> m_Server;
  std::vector<std::shared_ptr<ClientDestination>> m_All;
};

}  // namespace

TEST(DestinationEncryptedLeaseSet, ClientAuthorisationByDHAndPSK) {
  // In the DH case bob is the client that resolves, so the second listed entry has to work and not
  // just the first. The server lists public keys and clients hold private ones, while with PSK
  // both sides hold the same 32 bytes. Eve is listed nowhere.
  const X25519Pair alice, bob, eve;
  uint8_t psk[32], otherPsk[32];
  RAND_bytes(psk, 32);
  RAND_bytes(otherPsk, 32);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> server;
    std::string authorised, unauthorised;
  } cases[] = {
      {"DH",
       {{"i2cp.leaseSetAuthType", "1"},
        {"i2cp.leaseSetClient.dh.1", "alice:" + B64(alice.pub, 32)},
        {"i2cp.leaseSetClient.dh.2", "bob:" + B64(bob.pub, 32)}},
       B64(bob.priv, 32),
       B64(eve.priv, 32)},
      {"PSK",
       {{"i2cp.leaseSetAuthType", "2"}, {"i2cp.leaseSetClient.psk.1", "alice:" + B64(psk, 32)}},
       B64(psk, 32),
       B64(otherPsk, 32)},
      // a DH client's private key is no pre-shared key
      {"PSK given a DH key", {{"i2cp.leaseSetAuthType", "2"}, {"i2cp.leaseSetClient.psk.1", "alice:" + B64(psk, 32)}},
       B64(psk, 32), B64(alice.priv, 32)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    i2p::util::Mapping server;
    server.Insert("i2cp.leaseSetType", "5");
    for (const auto& [k, v] : c.server) server.Insert(k, v);
    EncryptedLeaseSetNet n(server);
    ASSERT_FALSE(n.Server()->IsMisconfigured());
    ASSERT_TRUE(n.Published());
    // the floodfill holds the blinded record only, never the plain lease set
    EXPECT_FALSE(n.net.floodfills[0]->stored.count(n.Server()->GetIdentHash()));
    // The subscript would insert an empty entry for a missing key; the Published assertion above
    // rules that out.
    EXPECT_EQ(n.net.floodfills[0]->stored[n.Blinded()->GetStoreHash()].first,
              i2p::data::NETDB_STORE_TYPE_ENCRYPTED_LEASESET2);

    auto authorised = n.Client(c.authorised);
    auto r = n.Resolve(authorised);
    ASSERT_TRUE(r.done);
    ASSERT_TRUE(r.ls);
    EXPECT_EQ(r.ls->GetIdentHash(), n.Server()->GetIdentHash());
    EXPECT_FALSE(r.ls->GetNonExpiredLeases().empty());
    // kept under both the identity and the blinded key
    EXPECT_EQ(authorised->FindLeaseSet(n.Server()->GetIdentHash()), r.ls);

    for (const std::string& secret : {c.unauthorised, std::string()}) {
      SCOPED_TRACE(secret.empty() ? "no secret" : "another secret");
      auto stranger = n.Client(secret);
      // Capture starts once the stranger is ready, so the text covers only its resolve. The
      // message checked below shows that the record was received and rejected, which a null result
      // alone would not tell from a failed lookup.
      LogCapture log;
      auto s = n.Resolve(stranger);
      EXPECT_TRUE(s.done);
      EXPECT_FALSE(s.ls);
      EXPECT_FALSE(stranger->FindLeaseSet(n.Server()->GetIdentHash()));
      EXPECT_NE(log.Text().find("Destination: New remote encrypted LeaseSet2 failed"), std::string::npos);
    }
  }
}

TEST(DestinationEncryptedLeaseSet, WithoutAuthorisationAnyoneWithTheAddressResolvesIt) {
  i2p::util::Mapping server;
  server.Insert("i2cp.leaseSetType", "5");
  EncryptedLeaseSetNet n(server);
  ASSERT_TRUE(n.Published());
  // the b33 of a lease set without client authorisation has no auth flag
  const auto b33 = i2p::data::BlindedPublicKey(n.Server()->GetIdentity(), false).ToB33();
  auto blinded = std::make_shared<i2p::data::BlindedPublicKey>(b33);
  // The auth flag changes the address text but not the storage key, which is why Published can use
  // the flagged form here too.
  EXPECT_EQ(blinded->GetStoreHash(), n.Blinded()->GetStoreHash());
  auto client = n.Client("");
  auto r = std::make_shared<Resolved>();
  // Resolve is not used because it always asks with the flagged address.
  client->RequestDestinationWithEncryptedLeaseSet(blinded, [r](auto ls) {
    r->ls = ls;
    r->done = true;
  });
  ASSERT_TRUE(n.net.RunUntil([&] { return r->done; }));
  ASSERT_TRUE(r->ls);
  EXPECT_EQ(r->ls->GetIdentHash(), n.Server()->GetIdentHash());
}

TEST(DestinationEncryptedLeaseSet, MisconfiguredAuthorisationPublishesNothing) {
  const X25519Pair alice;
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> opts;
  } cases[] = {
      {"DH without keys", {{"i2cp.leaseSetAuthType", "1"}}},
      {"PSK without keys", {{"i2cp.leaseSetAuthType", "2"}}},
      {"DH key of 31 bytes", {{"i2cp.leaseSetAuthType", "1"}, {"i2cp.leaseSetClient.dh.1", "a:" + B64(alice.pub, 31)}}},
      {"PSK listed under DH", {{"i2cp.leaseSetAuthType", "2"}, {"i2cp.leaseSetClient.dh.1", "a:" + B64(alice.pub, 32)}}},
      {"unknown type", {{"i2cp.leaseSetAuthType", "9"}, {"i2cp.leaseSetClient.dh.1", "a:" + B64(alice.pub, 32)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    i2p::util::Mapping server;
    server.Insert("i2cp.leaseSetType", "5");
    for (const auto& [k, v] : c.opts) server.Insert(k, v);
    EncryptedLeaseSetNet n(server);
    EXPECT_TRUE(n.Server()->IsMisconfigured());
    // Absence cannot be awaited with a condition, so the loop runs for a fixed time. With timers
    // 100 times faster, 100 ms covers timer periods of up to about 10 seconds.
    n.net.RunFor(std::chrono::milliseconds(100));
    EXPECT_FALSE(n.Server()->GetCurrentLeaseSet());
    EXPECT_TRUE(n.net.floodfills[0]->stored.empty());
    EXPECT_EQ(n.net.floodfills[0]->stores, 0);
  }
}
