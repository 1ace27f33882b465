// The stream operations that client services call on a destination: the blocking
// CreateStreamSync (every path calls back, a stale lookup included), lease sets that cannot
// carry streams, blinded remotes, and streams between destinations whose keys carry an
// offline signature.

#include <thread>

#include "data/Blinding.h"
#include "streaming/StreamingTestUtil.h"

using namespace streamtest;
using namespace i2p::stream;

namespace {

i2p::util::Mapping Params(std::initializer_list<std::pair<const char*, const char*>> kv) {
  i2p::util::Mapping m;
  for (auto& [k, v] : kv) m.Insert(k, v);
  return m;
}

// Runs a blocking call on another thread while this one runs the destinations' loop.
struct SyncCall {
  struct State {
    std::atomic<bool> done{false};
    std::shared_ptr<Stream> result;
  };
  std::shared_ptr<State> state = std::make_shared<State>();
  bool finished = false;

  SyncCall(StreamPair& p, std::function<std::shared_ptr<Stream>()> call,
           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto s = state;
    std::thread t([s, call] {
      s->result = call();
      s->done = true;
    });
    finished = p.net.RunUntil([&] { return s->done.load(); }, limit);
    // a call that never returns is reported, not waited for
    if (finished)
      t.join();
    else
      t.detach();
  }
};

// The same long-term keys with an offline signature: a transient Ed25519 key signs in their
// place, certified by the long-term key for a day.
i2p::data::PrivateKeys WithOfflineSignature(const i2p::data::PrivateKeys& longTerm) {
  uint8_t tPriv[32], tPub[32];
  i2p::data::PrivateKeys::GenerateSigningKeyPair(i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519, tPriv, tPub);
  std::vector<uint8_t> full(longTerm.GetFullLen());
  longTerm.ToBuffer(full.data(), full.size());
  // identity and encryption key, then the signing key zeroed: it stays offline
  std::vector<uint8_t> file(full.begin(), full.end() - long(longTerm.GetSigningPrivateKeyLen()));
  file.insert(file.end(), longTerm.GetSigningPrivateKeyLen(), 0);
  std::vector<uint8_t> block(6 + 32 + longTerm.GetSignatureLen());
  i2p::util::PutBE32(block.data(), uint32_t(i2p::util::NowSeconds() + 86400));
  i2p::util::PutBE16(block.data() + 4, i2p::crypto::SIGNING_KEY_TYPE_EDDSA_SHA512_ED25519);
  std::memcpy(block.data() + 6, tPub, 32);
  longTerm.Sign(block.data(), 38, block.data() + 38);
  file.insert(file.end(), block.begin(), block.end());
  file.insert(file.end(), tPriv, tPriv + 32);
  i2p::data::PrivateKeys keys;
  EXPECT_EQ(keys.FromBuffer(file.data(), file.size()), file.size());
  EXPECT_TRUE(keys.IsOfflineSignature());
  return keys;
}

uint16_t FlagsOf(const std::vector<uint8_t>& pk) { return i2p::util::BufBE16(pk.data() + 18 + 4 * size_t(pk[16])); }

// Reads in into data until end of file.
struct Drain {
  std::shared_ptr<Stream> stream;
  std::vector<uint8_t> data, buf = std::vector<uint8_t>(16384);
  bool eof = false;
  void Next() {
    stream->AsyncReceive(boost::asio::buffer(buf.data(), buf.size()),
                         [this](const boost::system::error_code& ecode, size_t n) {
                           data.insert(data.end(), buf.begin(), buf.begin() + long(n));
                           if (ecode == boost::asio::error::eof)
                             eof = true;
                           else if (!ecode || ecode == boost::asio::error::operation_aborted)
                             Next();
                         },
                         3600);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------
// CreateStreamSync

TEST(StreamClientOperations, CreateStreamSyncReturnsOnEveryPath) {
  enum class Remote { Published, Unknown, UnusableLeaseSet, Blinded };
  struct Case {
    const char* name;
    Remote remote;
    bool stream;  // a stream comes back
  };
  const Case cases[] = {
      {"published remote, looked up", Remote::Published, true},
      {"nobody knows the remote", Remote::Unknown, false},
      {"the remote's lease set is unusable for streams", Remote::UnusableLeaseSet, false},
      {"blinded remote with an encrypted lease set", Remote::Blinded, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto paramsB = Params({{"i2cp.leaseSetType", "5"}});
    StreamPair p(nullptr, c.remote == Remote::Blinded ? &paramsB : nullptr);
    std::function<std::shared_ptr<Stream>()> call;
    switch (c.remote) {
      case Remote::Published:
        call = [&] { return p.a->CreateStreamSync(p.b->GetIdentHash()); };
        break;
      case Remote::Unknown: {
        IdentHash nobody;
        RAND_bytes(nobody.data(), 32);
        call = [&, nobody] { return p.a->CreateStreamSync(nobody); };
        break;
      }
      case Remote::UnusableLeaseSet: {
        auto ls = p.Lookup(p.a, p.b);
        ASSERT_TRUE(ls);
        ls->SetNoUsableKey(true);  // as a type-1 lease set that came through a ratchet session
        call = [&] { return p.a->CreateStreamSync(p.b->GetIdentHash()); };
        break;
      }
      case Remote::Blinded: {
        auto key = std::make_shared<i2p::data::BlindedPublicKey>(p.b->GetIdentity());
        call = [&, key] { return p.a->CreateStreamSync(key); };
        break;
      }
    }
    SyncCall sync(p, call);
    ASSERT_TRUE(sync.finished) << "CreateStreamSync did not return";
    auto s = sync.state->result;
    EXPECT_EQ(s != nullptr, c.stream);
    if (s) {
      ASSERT_TRUE(s->GetRemoteLeaseSet());
      EXPECT_EQ(s->GetRemoteLeaseSet()->GetIdentHash(), p.b->GetIdentHash());
      // and it carries data
      std::shared_ptr<Stream> in;
      p.b->AcceptStreams([&](std::shared_ptr<Stream> x) {
        if (x) in = x;
      });
      const uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
      s->Send(hello, sizeof(hello));
      ASSERT_TRUE(p.net.RunUntil([&] { return in && in->GetReceiveQueueSize() > 0; }));
      uint8_t buf[8];
      EXPECT_EQ(in->ReadSome(buf, sizeof(buf)), sizeof(hello));
      s->Close();
      p.net.RunFor(std::chrono::milliseconds(20));
    }
  }
}

// The asynchronous form with a lease set that is already known: the callback runs only after
// CreateStream returned, with no stream when the lease set cannot carry streams.
TEST(StreamClientOperations, CreateStreamWithAKnownLeaseSet) {
  for (bool unusable : {false, true}) {
    SCOPED_TRACE(unusable);
    StreamPair p;
    auto ls = p.Lookup(p.a, p.b);
    ASSERT_TRUE(ls);
    ls->SetNoUsableKey(unusable);
    bool returned = false, calledBeforeReturn = false, called = false;
    std::shared_ptr<Stream> got;
    p.a->CreateStream(
        [&](std::shared_ptr<Stream> s) {
          calledBeforeReturn = !returned;
          called = true;
          got = s;
        },
        p.b->GetIdentHash());
    returned = true;
    ASSERT_TRUE(p.net.RunUntil([&] { return called; }));
    EXPECT_FALSE(calledBeforeReturn);
    EXPECT_EQ(got == nullptr, unusable);
    if (got) got->Close();
    p.net.RunFor(std::chrono::milliseconds(20));
  }
}

// A lookup that nobody answers goes stale; the next request for the same remote ends it, and
// both callers hear of it, so the blocking call returns instead of hanging.
TEST(StreamClientOperations, StaleLookupEndsBothRequests) {
  StreamPair p(nullptr, nullptr, 1);  // real time: the lookup's own time-outs stay far off
  garlictest::ScopedClock clock;
  p.net.floodfills[0]->answer = false;
  IdentHash nobody;
  RAND_bytes(nobody.data(), 32);
  bool firstCalled = false;
  std::shared_ptr<Stream> first;
  p.a->CreateStream(
      [&](std::shared_ptr<Stream> s) {
        firstCalled = true;
        first = s;
      },
      nobody);
  ASSERT_TRUE(p.net.RunUntil([&] { return p.net.floodfills[0]->lookups == 1; }, std::chrono::milliseconds(500)));
  clock.AdvanceSeconds(i2p::client::MAX_LEASESET_REQUEST_TIMEOUT / 1000 + 1);
  SyncCall sync(p, [&] { return p.a->CreateStreamSync(nobody); }, std::chrono::milliseconds(900));
  ASSERT_TRUE(sync.finished) << "CreateStreamSync did not return";
  EXPECT_EQ(sync.state->result, nullptr);
  ASSERT_TRUE(p.net.RunUntil([&] { return firstCalled; }, std::chrono::milliseconds(100)));
  EXPECT_EQ(first, nullptr);
  // the stale request was ended, not sent again
  EXPECT_EQ(p.net.floodfills[0]->lookups, 1);
}

// ---------------------------------------------------------------------------------------
// Offline-signature keys

TEST(StreamClientOperations, OfflineSignatureKeysOnEitherSide) {
  struct Case {
    const char* name;
    bool offlineA, offlineB;
    bool elgamalToB;  // b publishes only an ElGamal key: a's packets arrive unauthenticated
                      // by any session, so b verifies every signature with a's transient key
  };
  const Case cases[] = {
      {"a offline, over ElGamal/AES to b", true, false, true},
      {"a offline, ratchet sessions", true, false, false},
      {"both offline, over ElGamal/AES to b", true, true, true},
      {"b offline, ratchet sessions", false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto keysA = c.offlineA ? WithOfflineSignature(desttest::NewDestinationKeys()) : desttest::NewDestinationKeys();
    const auto keysB = c.offlineB ? WithOfflineSignature(desttest::NewDestinationKeys()) : desttest::NewDestinationKeys();
    auto paramsB = Params({{"i2cp.leaseSetEncType", "0"}});
    StreamPair p(nullptr, c.elgamalToB ? &paramsB : nullptr, kTimeScale, &keysA, &keysB);
    std::shared_ptr<Stream> out, in;
    ASSERT_TRUE(p.Connect(out, in));
    ASSERT_TRUE(out->GetRoutingSession());
    EXPECT_EQ(out->GetRoutingSession()->IsRatchets(), !c.elgamalToB);
    // a's SYN carries the offline block before its signature, signed by the transient key
    bool syn = false;
    for (auto& pk : p.b->packets)
      if (FlagsOf(pk) & PACKET_FLAG_SYNCHRONIZE) {
        syn = true;
        EXPECT_EQ(bool(FlagsOf(pk) & PACKET_FLAG_OFFLINE_SIGNATURE), c.offlineA);
        EXPECT_TRUE(FlagsOf(pk) & PACKET_FLAG_SIGNATURE_INCLUDED);
      }
    EXPECT_TRUE(syn);
    // data both ways, byte-exact
    std::vector<uint8_t> ab(20000), ba(15000);
    RAND_bytes(ab.data(), int(ab.size()));
    RAND_bytes(ba.data(), int(ba.size()));
    Drain atB, atA;
    atB.stream = in;
    atA.stream = out;
    atB.Next();
    atA.Next();
    out->Send(ab.data(), ab.size());
    in->Send(ba.data(), ba.size());
    ASSERT_TRUE(p.net.RunUntil([&] { return atB.data.size() >= ab.size() && atA.data.size() >= ba.size(); }))
        << atB.data.size() << " " << atA.data.size();
    EXPECT_EQ(atB.data, ab);
    EXPECT_EQ(atA.data, ba);
    // a's FIN, signed with the transient key (with its identity and offline block), ends b's reads
    p.b->packets.clear();
    out->AsyncClose();
    ASSERT_TRUE(p.net.RunUntil([&] { return atB.eof; }));
    bool fin = false;
    for (auto& pk : p.b->packets)
      if (FlagsOf(pk) & PACKET_FLAG_CLOSE) {
        fin = true;
        EXPECT_EQ(bool(FlagsOf(pk) & PACKET_FLAG_OFFLINE_SIGNATURE), c.offlineA && !out->IsDontSign());
      }
    EXPECT_TRUE(fin);
    in->AsyncClose();
    ASSERT_TRUE(p.net.RunUntil(
        [&] { return out->GetStatus() == StreamStatus::Terminated && in->GetStatus() == StreamStatus::Terminated; }));
    // a ping signed with the transient key is answered
    bool pong = false;
    p.a->GetStreamingDestination()->SetPongHandler([&](const IdentHash*) { pong = true; });
    p.a->SendPing(p.b->GetIdentHash());
    EXPECT_TRUE(p.net.RunUntil([&] { return pong; }));
    p.a->GetStreamingDestination()->ResetPongHandler();
  }
}
