// Streaming packets on the wire (as the other destination receives them), the authentication
// of SYNs, CLOSE and RESET, the dispatcher's length checks, and the receiving side: ordering,
// NACKs and the delay values of its acknowledgements.

#include "streaming/StreamingTestUtil.h"
#include "util/LogCapture.h"

using namespace streamtest;
using namespace i2p::stream;

namespace {

struct Parsed {
  uint32_t sendID, recvID, seqn, ackThrough;
  std::vector<uint32_t> nacks;
  uint8_t resendDelay;
  uint16_t flags, optionSize;
  std::vector<uint8_t> options, payload;
  size_t len;
};

Parsed Parse(const std::vector<uint8_t>& p) {
  Parsed r{};
  EXPECT_GE(p.size(), 22u);
  if (p.size() < 22) return r;
  r.len = p.size();
  r.sendID = i2p::util::BufBE32(p.data());
  r.recvID = i2p::util::BufBE32(p.data() + 4);
  r.seqn = i2p::util::BufBE32(p.data() + 8);
  r.ackThrough = i2p::util::BufBE32(p.data() + 12);
  const size_t n = p[16];
  for (size_t i = 0; i < n; i++) r.nacks.push_back(i2p::util::BufBE32(p.data() + 17 + 4 * i));
  const size_t o = 17 + 4 * n;
  r.resendDelay = p[o];
  r.flags = i2p::util::BufBE16(p.data() + o + 1);
  r.optionSize = i2p::util::BufBE16(p.data() + o + 3);
  r.options.assign(p.begin() + long(o + 5), p.begin() + long(o + 5 + r.optionSize));
  r.payload.assign(p.begin() + long(o + 5 + r.optionSize), p.end());
  return r;
}

// The packets that reached d and satisfy pred.
std::vector<Parsed> Received(TapDestination& d, const std::function<bool(const Parsed&)>& pred) {
  std::vector<Parsed> out;
  for (auto& p : d.packets) {
    auto x = Parse(p);
    if (pred(x)) out.push_back(x);
  }
  return out;
}

std::shared_ptr<i2p::garlic::ECIESX25519AEADRatchetSession> SessionWithKey(TapDestination& owner, const uint8_t* key) {
  auto s = std::make_shared<i2p::garlic::ECIESX25519AEADRatchetSession>(&owner, false);
  s->SetRemoteStaticKey(i2p::crypto::CRYPTO_KEY_TYPE_ECIES_X25519_AEAD, key);
  return s;
}

i2p::util::Mapping Params(std::initializer_list<std::pair<const char*, const char*>> kv) {
  i2p::util::Mapping m;
  for (auto& [k, v] : kv) m.Insert(k, v);
  return m;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The packets a stream writes

TEST(StreamPackets, SignedSynCarriesHashNacksAndAVerifiableSignature) {
  StreamPair p;
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  auto syns = Received(*p.b, [](const Parsed& x) { return x.flags & PACKET_FLAG_SYNCHRONIZE; });
  ASSERT_FALSE(syns.empty());
  const auto& syn = syns[0];
  const auto ident = p.a->GetIdentity();
  EXPECT_EQ(syn.sendID, 0u);
  EXPECT_EQ(syn.recvID, out->GetRecvStreamID());
  EXPECT_EQ(syn.seqn, 0u);
  EXPECT_EQ(syn.ackThrough, 0u);
  // 8 NACKs: the ident hash of the destination addressed
  ASSERT_EQ(syn.nacks.size(), 8u);
  std::vector<uint8_t> hash(32);
  for (int i = 0; i < 8; i++) i2p::util::PutBE32(hash.data() + 4 * i, syn.nacks[i]);
  EXPECT_EQ(0, std::memcmp(hash.data(), p.b->GetIdentHash().data(), 32));
  EXPECT_EQ(syn.resendDelay, 9);  // the initial RTO of 9000 ms
  EXPECT_EQ(syn.flags, PACKET_FLAG_SYNCHRONIZE | PACKET_FLAG_FROM_INCLUDED | PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED |
                           PACKET_FLAG_NO_ACK | PACKET_FLAG_SIGNATURE_INCLUDED);
  const size_t sigLen = p.a->GetPrivateKeys().GetSignatureLen();
  ASSERT_EQ(syn.optionSize, ident->GetFullLen() + 2 + sigLen);
  std::vector<uint8_t> idBuf(ident->GetFullLen());
  ident->ToBuffer(idBuf.data(), idBuf.size());
  EXPECT_TRUE(std::equal(idBuf.begin(), idBuf.end(), syn.options.begin()));
  EXPECT_EQ(i2p::util::BufBE16(syn.options.data() + idBuf.size()), STREAMING_MTU_RATCHETS);
  // the signature covers the whole packet with its own field zeroed
  auto raw = p.b->packets[0];
  for (auto& pk : p.b->packets)
    if (Parse(pk).flags & PACKET_FLAG_SYNCHRONIZE) {
      raw = pk;
      break;
    }
  const size_t sigOffset = 22 + 32 + idBuf.size() + 2;
  std::vector<uint8_t> sig(raw.begin() + long(sigOffset), raw.begin() + long(sigOffset + sigLen));
  std::fill(raw.begin() + long(sigOffset), raw.begin() + long(sigOffset + sigLen), 0);
  EXPECT_TRUE(ident->Verify(raw.data(), raw.size(), sig.data()));
  raw[30] ^= 1;
  EXPECT_FALSE(ident->Verify(raw.data(), raw.size(), sig.data()));

  // the incoming stream's SYN reply: known ids, no NO_ACK, ack through 0
  auto replies = Received(*p.a, [](const Parsed& x) { return x.flags & PACKET_FLAG_SYNCHRONIZE; });
  ASSERT_FALSE(replies.empty());
  EXPECT_EQ(replies[0].sendID, out->GetRecvStreamID());
  EXPECT_EQ(replies[0].recvID, in->GetRecvStreamID());
  EXPECT_EQ(replies[0].ackThrough, 0u);
  EXPECT_TRUE(replies[0].nacks.empty());
  EXPECT_FALSE(replies[0].flags & PACKET_FLAG_NO_ACK);

  // the first follow-on packet asks for an immediate acknowledgement
  p.a->packets.clear();
  p.b->packets.clear();
  std::vector<uint8_t> data(100, 7);
  out->Send(data.data(), data.size());
  ASSERT_TRUE(p.net.RunUntil([&] { return !Received(*p.b, [](const Parsed& x) { return !x.payload.empty(); }).empty(); }));
  auto dataPackets = Received(*p.b, [](const Parsed& x) { return !x.payload.empty(); });
  EXPECT_EQ(dataPackets[0].flags, PACKET_FLAG_DELAY_REQUESTED);
  ASSERT_EQ(dataPackets[0].optionSize, 2);
  EXPECT_EQ(i2p::util::BufBE16(dataPackets[0].options.data()), 0);
  EXPECT_EQ(dataPackets[0].payload, data);
}

TEST(StreamPackets, DontSignSynOverAMatchingRatchetSession) {
  auto dontSign = Params({{"i2p.streaming.dontSign", "true"}});
  StreamPair p(&dontSign);
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  auto syns = Received(*p.b, [](const Parsed& x) { return x.flags & PACKET_FLAG_SYNCHRONIZE; });
  ASSERT_FALSE(syns.empty());
  EXPECT_TRUE(syns[0].nacks.empty());
  EXPECT_EQ(syns[0].flags, PACKET_FLAG_SYNCHRONIZE | PACKET_FLAG_FROM_INCLUDED | PACKET_FLAG_MAX_PACKET_SIZE_INCLUDED |
                               PACKET_FLAG_NO_ACK);
  EXPECT_EQ(syns[0].optionSize, p.a->GetIdentity()->GetFullLen() + 2);
  // b accepted it (the session's static key is a's) and then sends unsigned itself
  EXPECT_TRUE(in->IsDontSign());
  auto replies = Received(*p.a, [](const Parsed& x) { return x.flags & PACKET_FLAG_SYNCHRONIZE; });
  ASSERT_FALSE(replies.empty());
  EXPECT_FALSE(replies[0].flags & PACKET_FLAG_SIGNATURE_INCLUDED);
  EXPECT_EQ(replies[0].optionSize, p.b->GetIdentity()->GetFullLen() + 2);
  // the FIN without signing: CLOSE alone, 22 bytes
  p.b->packets.clear();
  out->AsyncClose();
  ASSERT_TRUE(p.net.RunUntil([&] { return !Received(*p.b, [](const Parsed& x) { return x.flags & PACKET_FLAG_CLOSE; }).empty(); }));
  auto fin = Received(*p.b, [](const Parsed& x) { return x.flags & PACKET_FLAG_CLOSE; })[0];
  EXPECT_EQ(fin.flags, PACKET_FLAG_CLOSE);
  EXPECT_EQ(fin.len, 22u);
}

TEST(StreamPackets, PingAndPongOfExactlyTwentyTwoBytes) {
  for (bool dontSign : {false, true}) {
    SCOPED_TRACE(dontSign);
    auto params = Params({{"i2p.streaming.dontSign", dontSign ? "true" : "false"}});
    StreamPair p(&params);
    std::vector<IdentHash> pongs;
    bool pongSeen = false;
    p.a->GetStreamingDestination()->SetPongHandler([&](const IdentHash* from) {
      pongSeen = true;
      if (from) pongs.push_back(*from);
    });
    p.a->SendPing(p.b->GetIdentHash());
    ASSERT_TRUE(p.net.RunUntil([&] { return pongSeen; }));
    auto pings = Received(*p.b, [](const Parsed& x) { return x.flags & PACKET_FLAG_ECHO; });
    ASSERT_EQ(pings.size(), 1u);
    EXPECT_NE(pings[0].sendID, 0u);
    EXPECT_EQ(pings[0].recvID, 0u);
    const size_t identLen = p.a->GetIdentity()->GetFullLen();
    if (dontSign) {
      EXPECT_EQ(pings[0].flags, PACKET_FLAG_ECHO | PACKET_FLAG_FROM_INCLUDED);
      EXPECT_EQ(pings[0].optionSize, identLen);
    } else {
      EXPECT_EQ(pings[0].flags, PACKET_FLAG_ECHO | PACKET_FLAG_FROM_INCLUDED | PACKET_FLAG_SIGNATURE_INCLUDED);
      EXPECT_EQ(pings[0].optionSize, identLen + p.a->GetPrivateKeys().GetSignatureLen());
    }
    auto pong = Received(*p.a, [](const Parsed& x) { return x.flags & PACKET_FLAG_ECHO; });
    ASSERT_EQ(pong.size(), 1u);
    EXPECT_EQ(pong[0].len, 22u);
    EXPECT_EQ(pong[0].sendID, 0u);
    EXPECT_EQ(pong[0].recvID, pings[0].sendID);
    EXPECT_EQ(pong[0].flags, PACKET_FLAG_ECHO);
    // the pong came through b's ratchet session, which knows b
    ASSERT_EQ(pongs.size(), 1u);
    EXPECT_EQ(pongs[0], p.b->GetIdentHash());
  }
}

TEST(StreamPackets, NackListCutAt255CarriesDelay60000) {
  StreamPair p;
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  // one data packet, so that more than the SYN has been exchanged: last received is 1
  auto exchangeData = [&] {
    uint8_t x = 'x';
    out->Send(&x, 1);
    return p.net.RunUntil([&] { return in->GetReceiveQueueSize() == 1; });
  };
  ASSERT_TRUE(exchangeData());
  struct Case {
    std::vector<uint32_t> saved;
    size_t nacks;
    uint32_t ackThrough;
    int delay;  // -1: none
  };
  const Case cases[] = {
      {{4, 6}, 3, 6, -1},             // NACKs 2, 3, 5
      {{201, 401}, 199, 201, 60000},  // the second gap would exceed 255
      {{302}, 0, 1, 60000},           // a single gap of 300: no NACKs at all
  };
  for (const auto& c : cases) {
    p.net.RunFor(std::chrono::milliseconds(20));
    p.a->packets.clear();
    StreamTestAccess::SetLastReceived(*in, 1);
    for (auto s : c.saved) StreamTestAccess::SaveReceived(*in, s);
    // a fresh stream lets the peer send 10 packets before its first ACK: beyond them the
    // ACK is scheduled, and sent when its timer fires
    StreamTestAccess::SendQuickAck(*in);
    auto match = [&](const Parsed& x) {
      return !x.seqn && x.ackThrough == c.ackThrough && bool(x.flags & PACKET_FLAG_DELAY_REQUESTED) == (c.delay >= 0);
    };
    ASSERT_TRUE(p.net.RunUntil([&] { return !Received(*p.a, match).empty(); }));
    auto ack = Received(*p.a, match)[0];
    ASSERT_EQ(ack.nacks.size(), c.nacks);
    if (c.nacks == 3) {
      EXPECT_EQ(ack.nacks, (std::vector<uint32_t>{2, 3, 5}));
    }
    if (c.nacks == 199) {
      EXPECT_EQ(ack.nacks.front(), 2u);
      EXPECT_EQ(ack.nacks.back(), 200u);
    }
    EXPECT_EQ(ack.ackThrough, c.ackThrough);
    EXPECT_EQ(ack.resendDelay, 0);
    if (c.delay < 0) {
      EXPECT_FALSE(ack.flags & PACKET_FLAG_DELAY_REQUESTED);
    } else {
      ASSERT_EQ(ack.flags, PACKET_FLAG_DELAY_REQUESTED);
      EXPECT_EQ(i2p::util::BufBE16(ack.options.data()), c.delay);
    }
    in->AsyncClose();  // the saved packets go with the stream
    p.net.RunFor(std::chrono::milliseconds(20));
    out = in = nullptr;
    ASSERT_TRUE(p.Connect(out, in));
    ASSERT_TRUE(exchangeData());
  }
}

// ---------------------------------------------------------------------------------------
// Authentication

TEST(StreamAuthentication, SynSignatureOrMatchingSession) {
  StreamPair p;
  auto lsOfA = p.Lookup(p.b, p.a);
  ASSERT_TRUE(lsOfA);
  SessionBack(p);
  uint8_t aKey[32];
  ASSERT_TRUE(i2p::client::GetLeaseSetStaticKey(*lsOfA, aKey));
  uint8_t otherKey[32];
  RAND_bytes(otherKey, 32);
  auto matching = SessionWithKey(*p.b, aKey);
  auto other = SessionWithKey(*p.b, otherKey);
  auto sb = p.b->GetStreamingDestination();
  std::vector<std::shared_ptr<Stream>> accepted;
  p.b->AcceptStreams([&](std::shared_ptr<Stream> s) {
    if (s) accepted.push_back(s);
  });
  p.net.RunFor(std::chrono::milliseconds(10));
  struct Case {
    const char* what;
    bool sign;
    i2p::garlic::ECIESX25519AEADRatchetSession* from;
    bool accepted;
    const char* log;
  };
  const Case cases[] = {
      {"unsigned over ElGamal/AES", false, nullptr, false, "Streaming: Missing signature"},
      {"signed over ElGamal/AES", true, nullptr, true, nullptr},
      {"unsigned over a's ratchet session", false, matching.get(), true, nullptr},
      {"unsigned over another key's session", false, other.get(), false,
       "Streaming: Remote LeaseSet static key mismatch"},
  };
  uint32_t rid = 1000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture log;
    accepted.clear();
    Feed(*sb, PacketBuilder::Syn(p.a->GetPrivateKeys(), ++rid, c.sign), c.from);
    p.net.RunFor(std::chrono::milliseconds(20));
    EXPECT_EQ(accepted.size(), c.accepted ? 1u : 0u);
    if (c.log) {
      EXPECT_GE(log.Count(c.log), 1) << log.Text();
    }
    if (c.accepted && !accepted.empty()) {
      // the stream answers unsigned only when the session authenticated the peer
      EXPECT_EQ(accepted[0]->IsDontSign(), !c.sign);
      accepted[0]->Close();
    }
  }
  // a tampered signature
  LogCapture log;
  auto syn = PacketBuilder::Syn(p.a->GetPrivateKeys(), ++rid, true);
  syn.back() ^= 1;
  accepted.clear();
  Feed(*sb, syn);
  p.net.RunFor(std::chrono::milliseconds(20));
  EXPECT_TRUE(accepted.empty());
  EXPECT_EQ(log.Count("Streaming: Signature verification failed"), 1) << log.Text();
}

TEST(StreamAuthentication, RsaIdentityIsRefused) {
  StreamPair p;
  // a 387-byte standard identity with a key certificate for RSA-2048 (type 4): 128 more key bytes
  std::vector<uint8_t> ident(384 + 3 + 4 + 128);
  RAND_bytes(ident.data(), 384);
  ident[384] = 5;
  i2p::util::PutBE16(ident.data() + 385, 4 + 128);
  i2p::util::PutBE16(ident.data() + 387, i2p::crypto::SIGNING_KEY_TYPE_RSA_SHA256_2048);
  i2p::util::PutBE16(ident.data() + 389, 0);
  RAND_bytes(ident.data() + 391, 128);
  PacketBuilder b;
  b.recvStreamID = 77;
  b.flags = PACKET_FLAG_SYNCHRONIZE | PACKET_FLAG_FROM_INCLUDED | PACKET_FLAG_SIGNATURE_INCLUDED;
  b.options = ident;
  b.options.resize(ident.size() + 256);
  bool accepted = false;
  p.b->AcceptStreams([&](std::shared_ptr<Stream> s) { accepted = accepted || s; });
  p.net.RunFor(std::chrono::milliseconds(10));
  LogCapture log;
  Feed(*p.b->GetStreamingDestination(), b.Build());
  p.net.RunFor(std::chrono::milliseconds(20));
  EXPECT_FALSE(accepted);
  EXPECT_EQ(log.Count("Streaming: Incoming stream from RSA destination"), 1) << log.Text();
  EXPECT_EQ(p.b->GetStreamingDestination()->GetNumStreams(), 0u);
}

TEST(StreamAuthentication, CloseAndResetOnlyFromTheAuthenticatedKeyOrSigned) {
  StreamPair p;
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  p.net.RunFor(std::chrono::milliseconds(50));
  auto lsOfA = p.b->FindLeaseSet(p.a->GetIdentHash());
  ASSERT_TRUE(lsOfA);
  uint8_t aKey[32], otherKey[32];
  ASSERT_TRUE(i2p::client::GetLeaseSetStaticKey(*lsOfA, aKey));
  RAND_bytes(otherKey, 32);
  auto aSession = p.b->FindRatchetSession(aKey);  // the session that carried a's SYN
  ASSERT_TRUE(aSession);
  auto other = SessionWithKey(*p.b, otherKey);
  auto sb = p.b->GetStreamingDestination();
  auto packet = [&](uint32_t seqn, uint16_t flags, const std::vector<uint8_t>& payload = {}) {
    PacketBuilder r;
    r.sendStreamID = in->GetRecvStreamID();
    r.recvStreamID = out->GetRecvStreamID();
    r.seqn = seqn;
    r.flags = flags | PACKET_FLAG_NO_ACK;
    r.payload = payload;
    return r;
  };
  // past the SYN exchange (a stream that only exchanged SYNs is reset by its ACK timer)
  const uint8_t data[3] = {1, 2, 3};
  out->Send(data, 3);
  ASSERT_TRUE(p.net.RunUntil([&] { return in->GetReceiveQueueSize() == 1; }));
  p.net.RunFor(std::chrono::milliseconds(50));
  // unsigned, through a session of another key or without any session: dropped, the stream goes on
  for (auto* from : {other.get(), static_cast<i2p::garlic::ECIESX25519AEADRatchetSession*>(nullptr)}) {
    for (uint16_t flag : {PACKET_FLAG_RESET, PACKET_FLAG_CLOSE}) {
      LogCapture log;
      Feed(*sb, packet(2, flag).Build(), from);
      p.net.RunFor(std::chrono::milliseconds(20));
      EXPECT_EQ(in->GetStatus(), StreamStatus::Open) << flag;
      EXPECT_EQ(log.Count("Streaming: Unauthenticated close or reset dropped"), 1) << log.Text();
    }
  }
  // sequence number 2 was not used up: a's next packet is taken
  out->Send(data, 3);
  ASSERT_TRUE(p.net.RunUntil([&] { return in->GetReceiveQueueSize() == 2; }));
  p.net.RunFor(std::chrono::milliseconds(50));
  // signed by a, with no session: accepted
  auto r = packet(3, PACKET_FLAG_RESET | PACKET_FLAG_SIGNATURE_INCLUDED);
  r.options.resize(p.a->GetPrivateKeys().GetSignatureLen());
  auto signedReset = r.Build();
  PacketBuilder::SignInPlace(p.a->GetPrivateKeys(), signedReset, 22);
  Feed(*sb, signedReset);
  ASSERT_TRUE(p.net.RunUntil([&] { return in->GetStatus() == StreamStatus::Terminated; }));
  EXPECT_EQ(sb->GetNumStreams(), 0u);
  // an unsigned RESET through a's own session closes a second stream
  out->Close();
  out = in = nullptr;
  ASSERT_TRUE(p.Connect(out, in));
  out->Send(data, 3);
  ASSERT_TRUE(p.net.RunUntil([&] { return in->GetReceiveQueueSize() == 1; }));
  p.net.RunFor(std::chrono::milliseconds(50));
  Feed(*sb, packet(2, PACKET_FLAG_RESET).Build(), p.b->FindRatchetSession(aKey).get());
  ASSERT_TRUE(p.net.RunUntil([&] { return in->GetStatus() == StreamStatus::Terminated; }));
}

TEST(StreamAuthentication, ShortPacketsAreDroppedBeforeAnyFieldIsUsed) {
  StreamPair p;
  std::shared_ptr<Stream> out, in;
  ASSERT_TRUE(p.Connect(out, in));
  // a's data stays unacknowledged while the pipe is blocked
  p.pipe.faults.blocked = true;
  std::vector<uint8_t> data(3000, 1);
  out->Send(data.data(), data.size());
  p.net.RunFor(std::chrono::milliseconds(100));
  const size_t unacked = out->GetSendQueueSize();
  ASSERT_GT(unacked, 0u);
  auto sa = p.a->GetStreamingDestination();
  // acknowledgements of everything that are shorter than their header, NACKs or options
  PacketBuilder ack;
  ack.sendStreamID = out->GetRecvStreamID();
  ack.recvStreamID = in->GetRecvStreamID();
  ack.ackThrough = 10;
  auto full = ack.Build();
  ack.nacks = {1, 2};
  auto withNacks = ack.Build();
  ack.nacks.clear();
  ack.flags = PACKET_FLAG_DELAY_REQUESTED;
  ack.options = {0, 0};
  auto withOptions = ack.Build();
  const std::vector<std::vector<uint8_t>> shorts = {
      std::vector<uint8_t>(full.begin(), full.begin() + 21),
      std::vector<uint8_t>(withNacks.begin(), withNacks.begin() + 22 + 4),
      std::vector<uint8_t>(withOptions.begin(), withOptions.end() - 1),
  };
  for (const auto& s : shorts) {
    LogCapture log("info");
    // the pooled buffer holds a whole earlier packet: its bytes must not be taken
    Feed(*sa, withNacks);
    Feed(*sa, s);
    EXPECT_EQ(log.Count("Streaming: Short packet of"), 1) << log.Text();
  }
  EXPECT_EQ(out->GetSendQueueSize(), unacked);
  EXPECT_EQ(out->GetStatus(), StreamStatus::Open);
  // a stored member longer than a packet is dropped whole, not cut
  std::vector<uint8_t> big(MAX_PACKET_SIZE + 1, 0);
  std::copy(full.begin(), full.end(), big.begin());
  LogCapture log;
  auto m = Member(big);
  sa->HandleDataMessagePayload(m.data(), m.size(), nullptr);
  EXPECT_EQ(log.Count("exceeds 3072. Dropped"), 1) << log.Text();
  EXPECT_EQ(out->GetSendQueueSize(), unacked);
}

// ---------------------------------------------------------------------------------------
// Receiving

namespace {

struct Incoming {
  StreamPair& p;
  std::shared_ptr<StreamingDestination> sb;
  std::shared_ptr<Stream> in;
  uint32_t rid;

  Incoming(StreamPair& pair, uint32_t remoteID, const std::vector<uint8_t>& synPayload = {'s'})
      : p(pair), sb(pair.b->GetStreamingDestination()), rid(remoteID) {
    auto ls = p.Lookup(p.b, p.a);
    EXPECT_TRUE(ls);
    SessionBack(p);
    p.b->AcceptStreams([this](std::shared_ptr<Stream> s) {
      if (s) in = s;
    });
    p.net.RunFor(std::chrono::milliseconds(10));
    Feed(*sb, PacketBuilder::Syn(p.a->GetPrivateKeys(), rid, true, synPayload));
    EXPECT_TRUE(p.net.RunUntil([&] { return in != nullptr && in->GetSendQueueSize() == 1; }));
    // a acknowledges the SYN reply, as a peer does: an incoming stream whose reply stays
    // unacknowledged is reset by its second resend time-out (1.8 s at this scale), which a
    // slow machine can reach before the test is done
    if (in) {
      PacketBuilder ack;
      ack.sendStreamID = in->GetRecvStreamID();
      ack.recvStreamID = rid;
      Feed(*sb, ack.Build());
      EXPECT_EQ(in->GetSendQueueSize(), 0u);
    }
  }
  void Data(uint32_t seqn, std::vector<uint8_t> payload) {
    PacketBuilder d;
    d.sendStreamID = in->GetRecvStreamID();
    d.recvStreamID = rid;
    d.seqn = seqn;
    d.payload = std::move(payload);
    Feed(*sb, d.Build());
  }
  // The newest acknowledgement from b that a received.
  bool LatestAck(Parsed& ack, const std::function<bool(const Parsed&)>& pred) {
    bool found = false;
    p.net.RunUntil([&] {
      for (auto it = p.a->packets.rbegin(); it != p.a->packets.rend(); ++it) {
        auto x = Parse(*it);
        if (!x.seqn && !(x.flags & PACKET_FLAG_SYNCHRONIZE) && pred(x)) {
          ack = x;
          found = true;
          return true;
        }
      }
      return false;
    });
    return found;
  }
};

}  // namespace

TEST(StreamReceiving, OutOfOrderPacketsAreNackedThenDeliveredInOrder) {
  StreamPair p;
  Incoming s(p, 900);
  ASSERT_TRUE(s.in);
  p.a->packets.clear();
  s.Data(2, {'2'});
  // Quick ACKs are paced by the inbound speed limit: one due in the same millisecond as the
  // previous ACK is not sent, and with only the SYN exchanged no delayed ACK follows. 3
  // arrives a millisecond (at this scale) after the ACK of 2, as packets apart on a tunnel do.
  p.net.RunFor(std::chrono::milliseconds(1));
  s.Data(3, {'3'});
  Parsed ack{};
  ASSERT_TRUE(s.LatestAck(ack, [](const Parsed& x) { return x.ackThrough == 3; }));
  EXPECT_EQ(ack.nacks, std::vector<uint32_t>{1});
  EXPECT_EQ(s.in->GetReceiveQueueSize(), 1u);  // the SYN's payload only
  p.a->packets.clear();
  s.Data(1, {'1'});
  // delivered in order, and the delayed acknowledgement lists nothing missing
  ASSERT_TRUE(s.LatestAck(ack, [](const Parsed& x) { return x.ackThrough == 3 && x.nacks.empty(); }));
  uint8_t buf[16];
  const size_t n = s.in->ReadSome(buf, sizeof(buf));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), n), "s123");
  // a read smaller than a payload leaves the rest for the next read
  s.Data(4, {'a', 'b', 'c'});
  p.net.RunFor(std::chrono::milliseconds(10));
  EXPECT_EQ(s.in->ReadSome(buf, 2), 2u);
  EXPECT_EQ(s.in->ReadSome(buf + 2, 8), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 3), "abc");
}

TEST(StreamReceiving, FarAheadPacketAsksForAFullResend) {
  StreamPair p;
  Incoming s(p, 901);
  p.net.RunFor(std::chrono::milliseconds(20));
  p.a->packets.clear();
  s.Data(300, {'x'});
  Parsed ack{};
  ASSERT_TRUE(s.LatestAck(ack, [](const Parsed& x) { return x.flags & PACKET_FLAG_DELAY_REQUESTED; }));
  EXPECT_EQ(i2p::util::BufBE16(ack.options.data()), DELAY_RESEND_ALL);
  EXPECT_EQ(ack.ackThrough, 0u);
  EXPECT_TRUE(ack.nacks.empty());
}

TEST(StreamReceiving, FullReceiveQueueAsksForTheSmallestWindow) {
  auto params = Params({{"i2p.streaming.maxWindowSize", "10"}});
  StreamPair p(nullptr, &params);
  Incoming s(p, 902);
  for (uint32_t i = 1; i <= 30; i++) s.Data(i, {uint8_t(i)});
  p.net.RunFor(std::chrono::milliseconds(20));
  ASSERT_EQ(s.in->GetReceiveQueueSize(), 31u);
  p.a->packets.clear();
  s.Data(31, {31});
  Parsed ack{};
  ASSERT_TRUE(s.LatestAck(ack, [](const Parsed& x) { return x.flags & PACKET_FLAG_DELAY_REQUESTED; }));
  EXPECT_EQ(i2p::util::BufBE16(ack.options.data()), DELAY_QUEUE_FULL);
  EXPECT_EQ(s.in->GetReceiveQueueSize(), 31u);
}
