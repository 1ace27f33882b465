// The handshake against the independent Python oracle's committed transcripts (versions 2, 3
// and 4, fixed keys, ids, packet numbers, padding and clock): in each role our code writes the
// oracle's bytes and accepts the oracle's packets of the other role, down to the chain and
// the data-phase keys; the two-fragment SessionConfirmed reaches Bob in reverse order.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "transport/SSU2OracleFixture.h"
#include "transport/SSU2TestUtil.h"
#include "util/BigEndian.h"

using namespace i2p::transport;
using namespace ssu2_test;

namespace {

// Goes through SSU2ReadConnID so that the number has the byte order the handshake itself uses for
// connection ids. A field that does not decode to exactly 8 bytes gives 0 instead of being read
// short.
uint64_t IdOf(const boost::json::object& o, const char* key) {
  const auto b = Hex(o, key);
  return b.size() == 8 ? SSU2ReadConnID(b.data()) : 0;
}

// Values handed out in the order a handshake draws them.
struct Queue {
  // Shared with the generators made by Rng(), so a value pushed after the handshake was built
  // still reaches it. The tests depend on this: they queue the draws of one message at a time.
  std::shared_ptr<std::deque<uint64_t>> values = std::make_shared<std::deque<uint64_t>>();
  void Push(uint64_t v) { values->push_back(v); }
  // Each call takes the oldest value and narrows it to 32 bits. A draw from an empty queue is
  // reported as a test failure and yields 0, since front() on an empty deque is undefined.
  SSU2Rng Rng() const {
    return [q = values] {
      EXPECT_FALSE(q->empty()) << "a draw more than the transcript has";
      if (q->empty()) return uint32_t(0);
      const uint32_t v = uint32_t(q->front());
      q->pop_front();
      return v;
    };
  }
  // The counterpart of the check in Rng(): that one catches a draw too many, this one a value the
  // handshake never asked for.
  bool Empty() const { return values->empty(); }
};

// Both JSON documents are held here, and the accessors that return objects give references into
// them, so the Transcript must outlive whatever they return. Packet and MlKem decode a new buffer
// on each call.
struct Transcript {
  int version;
  boost::json::object in, out;
  explicit Transcript(int v) : version(v) {
    in = LoadJson("transcript_v" + std::to_string(v) + ".input.json");
    out = LoadJson("transcript_v" + std::to_string(v) + ".output.json");
  }
  const boost::json::object& InMsg(const char* m) const { return Obj(in, m); }
  const boost::json::object& OutPacket(const char* m) const { return Obj(Obj(out, "packets"), m); }
  // The same index must be used here and in OutVariant: the input entry describes the message
  // (padding, fragments, router info), the output entry at that position holds its bytes and keys.
  const boost::json::object& Variant(size_t i) const { return in.at("session_confirmed").as_array()[i].as_object(); }
  const boost::json::object& OutVariant(size_t i) const {
    return Obj(out, "packets").at("session_confirmed").as_array()[i].as_object();
  }
  Datagram Packet(const char* m) const { return Hex(OutPacket(m), "hex"); }
  std::vector<uint8_t> MlKem(const char* k) const { return Hex(Obj(in, "mlkem"), k); }
  boost::asio::ip::udp::endpoint AliceEndpoint() const {
    const auto& e = Obj(in, "alice_endpoint");
    return {boost::asio::ip::make_address(Str(e, "ip")), uint16_t(Num(e, "port"))};
  }
  uint64_t Padding(const boost::json::object& m) const { return Num(m, "padding"); }
};

// The router info is passed in because Alice's differs between the SessionConfirmed variants. An
// identity hash that is not 32 bytes long is not copied.
std::shared_ptr<SSU2LocalRouter> LocalOf(const boost::json::object& keys, int version, uint8_t networkId,
                                         std::vector<uint8_t> routerInfo) {
  auto local = std::make_shared<SSU2LocalRouter>();
  local->staticKeys = KeysFromPrivate(Hex(keys, "static_priv"));
  const auto intro = Hex(keys, "intro_key");
  std::memcpy(local->introKey.data(), intro.data(), 32);
  const auto h = Hex(keys, "ident_hash");
  if (h.size() == 32) std::memcpy(local->identHash.data(), h.data(), 32);
  local->version = version;
  local->networkId = networkId;
  // A callback that owns the bytes and returns a copy at each call, so it can be asked more than
  // once and does not depend on the caller's vector.
  local->routerInfo = [ri = std::move(routerInfo)] { return ri; };
  return local;
}

// The getters give the state after the latest message, so this has to be called before the next
// message is handled. As ck and h carry everything mixed in so far, the first failing call points
// to the message where the two sides part; the label names it.
void ExpectChain(const SSU2Handshake& hs, const boost::json::object& packet, const char* what) {
  const auto& st = Obj(packet, "state_after");
  EXPECT_EQ(ToHex(hs.GetLastCK(), 32), Str(st, "ck")) << what;
  EXPECT_EQ(ToHex(hs.GetLastH(), 32), Str(st, "h")) << what;
}

// The transcript names keys by direction, the handshake by its own side. For Alice, send is
// alice_to_bob and receive is bob_to_alice; for Bob the two swap. The ASSERT leaves only this
// helper, not the calling test.
void ExpectDataKeys(const SSU2Handshake& hs, const boost::json::object& variant, bool alice) {
  const auto& keys = Obj(variant, "data_keys");
  const auto& send = Obj(keys, alice ? "alice_to_bob" : "bob_to_alice");
  const auto& receive = Obj(keys, alice ? "bob_to_alice" : "alice_to_bob");
  ASSERT_TRUE(hs.HasDataPhaseKeys());
  EXPECT_EQ(ToHex(hs.GetKeyDataSend(), 32), Str(send, "data_key"));
  EXPECT_EQ(ToHex(hs.GetKeyHeaderSend(), 32), Str(send, "header_key"));
  EXPECT_EQ(ToHex(hs.GetKeyDataReceive(), 32), Str(receive, "data_key"));
  EXPECT_EQ(ToHex(hs.GetKeyHeaderReceive(), 32), Str(receive, "header_key"));
}

class SSU2Oracle : public ::testing::TestWithParam<int> {};

// Alice: TokenRequest, then the oracle's Retry gives our SessionRequest, its SessionCreated
// our SessionConfirmed (each variant from a run of its own, as the variants share the state
// after SessionCreated).
TEST_P(SSU2Oracle, InitiatorWritesTheOracleBytesAndAcceptsItsRetryAndSessionCreated) {
  const Transcript t(GetParam());
  FixedClock clock(Num(t.in, "datetime"));
  const auto& bobKeys = Obj(t.in, "bob");
  SSU2RemoteRouter bob;
  const auto bh = Hex(bobKeys, "ident_hash");
  std::memcpy(bob.identHash.data(), bh.data(), 32);
  const auto bs = Hex(Obj(t.out, "public"), "bob_static_pub");
  std::memcpy(bob.staticKey.data(), bs.data(), 32);
  const auto bi = Hex(bobKeys, "intro_key");
  std::memcpy(bob.introKey.data(), bi.data(), 32);
  // The local router below has version 4 for every transcript, while GetVersion() is expected to
  // equal the transcript's version. With transcript 2 the handshake must therefore settle on 2.
  bob.pq = t.version;
  // No socket is opened, as datagrams are passed by hand. The endpoint matters as the key under
  // which the token table is asked for Bob's token further down.
  bob.endpoint = {boost::asio::ip::make_address("127.0.0.2"), 9000};

  for (size_t v = 0; v < 2; v++) {
    const auto& variant = t.Variant(v);
    const auto& outVariant = t.OutVariant(v);
    auto local = LocalOf(Obj(t.in, "alice"), 4, uint8_t(Num(t.in, "network_id")),
                         Hex(Obj(variant, "router_info"), "data"));
    // A table for each run: the first run ends with Bob's new token stored for this endpoint, and
    // the second must again start from a TokenRequest without a token.
    SSU2Tokens tokens;
    Queue rng, pns;
    SSU2Handshake alice(local, tokens, rng.Rng(), bob);
    // Packet numbers come from a queue of their own, so their order is independent of the padding
    // draws.
    alice.SetPacketNumberSource(pns.Rng());
    alice.SetConnIDs(IdOf(t.in, "alice_dest_conn_id"), IdOf(t.in, "alice_source_conn_id"));
    alice.SetEphemeralKeys(KeysFromPrivate(Hex(Obj(t.in, "alice"), "ephemeral_priv")));
    // Version 2 has no ML-KEM part. For 3 and 4 the key pair comes from one seed, d followed by z;
    // the other order would give another key and other SessionRequest bytes.
    if (t.version >= 3) {
      auto seed = t.MlKem("d"), z = t.MlKem("z");
      seed.insert(seed.end(), z.begin(), z.end());
      alice.SetMlKemKeySeed(seed.data());
    }
    alice.SetRequestRelayTag(true);
    // Zero in the transcript means that the variant sets no limit, and the handshake keeps its
    // own.
    if (Num(variant, "max_payload")) alice.SetMaxPayloadSize(Num(variant, "max_payload"));

    // Queued before Connect(), which draws both values while it writes the TokenRequest.
    pns.Push(Num(t.InMsg("token_request"), "packet_number"));
    rng.Push(t.Padding(t.InMsg("token_request")));
    ASSERT_TRUE(alice.Connect());
    EXPECT_EQ(ToHex(Only(alice.TakeDatagrams())), Str(t.OutPacket("token_request"), "hex"));

    // The SessionRequest is written inside ProcessHandshakeReply as the answer to the Retry, so
    // its values must be waiting before the Retry goes in.
    pns.Push(Num(t.InMsg("session_request"), "packet_number"));
    rng.Push(t.Padding(t.InMsg("session_request")));
    const auto retry = t.Packet("retry");
    ASSERT_TRUE(alice.ProcessHandshakeReply(retry.data(), retry.size()));
    EXPECT_EQ(alice.GetVersion(), t.version);
    EXPECT_EQ(alice.GetOwnEndpoint(), t.AliceEndpoint());
    EXPECT_EQ(ToHex(Only(alice.TakeDatagrams())), Str(t.OutPacket("session_request"), "hex"));
    ExpectChain(alice, t.OutPacket("session_request"), "SessionRequest");

    // The order is that of the draws: padding first, then r when there are two fragments. No
    // packet number is queued, so a draw from pns here would fail the test.
    rng.Push(t.Padding(variant));
    if (Num(variant, "fragments") == 2) rng.Push(Num(variant, "r"));
    const auto created = t.Packet("session_created");
    ASSERT_TRUE(alice.ProcessHandshakeReply(created.data(), created.size()));
    EXPECT_EQ(alice.GetRelayTag(), Num(t.InMsg("session_created"), "relay_tag"));
    const auto& newToken = Obj(t.InMsg("session_created"), "new_token");
    // The 8 bytes are copied as they lie in memory, without byte order conversion, which is the
    // form the token table compares in.
    uint64_t token;
    std::memcpy(&token, Hex(newToken, "token").data(), 8);
    EXPECT_EQ(tokens.PeerTokenFor(bob.endpoint), token);
    const auto confirmed = alice.TakeDatagrams();
    if (Num(variant, "fragments") == 2) {
      ASSERT_EQ(confirmed.size(), 2u);
      const auto& frags = outVariant.at("fragments").as_array();
      EXPECT_EQ(ToHex(confirmed[0]), std::string(frags[0].as_string()));
      EXPECT_EQ(ToHex(confirmed[1]), std::string(frags[1].as_string()));
    } else {
      ASSERT_EQ(confirmed.size(), 1u);
      EXPECT_EQ(ToHex(confirmed[0]), Str(outVariant, "hex"));
    }
    ExpectChain(alice, outVariant, "SessionConfirmed");
    ExpectDataKeys(alice, outVariant, true);
    EXPECT_TRUE(rng.Empty());
    EXPECT_TRUE(pns.Empty());
  }

  // The Retry that carries a Termination ends the attempt: no token, the reason is seen.
  auto local = LocalOf(Obj(t.in, "alice"), 4, 2, {});
  SSU2Tokens tokens;
  Queue rng, pns;
  SSU2Handshake alice(local, tokens, rng.Rng(), bob);
  alice.SetConnIDs(IdOf(t.in, "alice_dest_conn_id"), IdOf(t.in, "alice_source_conn_id"));
  alice.SetPacketNumberSource(pns.Rng());
  // Any values do here, because the bytes of this TokenRequest are not compared. Nothing is queued
  // beyond them, so a reply that drew padding or a packet number would be reported.
  pns.Push(1);
  rng.Push(0);
  ASSERT_TRUE(alice.Connect());
  // Discards the TokenRequest, so that the last check sees only what the Termination itself might
  // have caused.
  alice.TakeDatagrams();
  auto term = t.Packet("retry_termination");
  EXPECT_FALSE(alice.ProcessHandshakeReply(term.data(), term.size()));
  EXPECT_EQ(alice.GetReceivedTerminationReason(),
            int(Num(Obj(t.InMsg("retry_termination"), "termination"), "reason")));
  EXPECT_EQ(tokens.PeerTokenFor(bob.endpoint), 0u);
  EXPECT_TRUE(alice.TakeDatagrams().empty());
}

// Bob: the oracle's TokenRequest gives our Retry (and, with a reason set, the Retry with a
// Termination), its SessionRequest our SessionCreated, and its SessionConfirmed, in one
// fragment or in two arriving in reverse order, establishes.
TEST_P(SSU2Oracle, ResponderWritesTheOracleBytesAndAcceptsItsMessages) {
  const Transcript t(GetParam());
  FixedClock clock(Num(t.in, "datetime"));
  const auto aliceEp = t.AliceEndpoint();
  auto local = LocalOf(Obj(t.in, "bob"), 4, uint8_t(Num(t.in, "network_id")), {});
  uint64_t retryToken, newToken;
  std::memcpy(&retryToken, Hex(t.InMsg("retry"), "token").data(), 8);
  std::memcpy(&newToken, Hex(Obj(t.InMsg("session_created"), "new_token"), "token").data(), 8);
  const auto tokenRequest = t.Packet("token_request");
  const auto request = t.Packet("session_request");

  // Tokens as 64-bit draws: the Retry's, then the NewToken's.
  auto tokenDraws = std::make_shared<std::deque<uint64_t>>();
  // Refills the shared deque and makes an empty table that draws from it. In the first table the
  // plain Retry takes retryToken, which leaves one value, and the SessionCreated of variant 0 then
  // takes newToken.
  auto NewTokens = [tokenDraws, retryToken, newToken] {
    *tokenDraws = {retryToken, newToken};
    return std::make_unique<SSU2Tokens>([tokenDraws] {
      EXPECT_FALSE(tokenDraws->empty());
      const uint64_t v = tokenDraws->empty() ? 1 : tokenDraws->front();
      if (!tokenDraws->empty()) tokenDraws->pop_front();
      return v;
    });
  };
  auto tokens = NewTokens();

  {
    Queue rng, pns;
    // Each first datagram gets a handshake object of its own. The token table is all that links
    // this Retry to the SessionRequest handled later, so both must use the same one.
    SSU2Handshake bob(local, *tokens, rng.Rng(), aliceEp);
    bob.SetPacketNumberSource(pns.Rng());
    pns.Push(Num(t.InMsg("retry"), "packet_number"));
    rng.Push(t.Padding(t.InMsg("retry")));
    ASSERT_TRUE(bob.ReceiveFirstDatagram(tokenRequest.data(), tokenRequest.size()));
    EXPECT_EQ(bob.GetState(), eSSU2SessionStateTokenRequestReceived);
    EXPECT_EQ(ToHex(Only(bob.TakeDatagrams())), Str(t.OutPacket("retry"), "hex"));
  }
  {
    const auto& in = t.InMsg("retry_termination");
    Queue rng, pns;
    SSU2Handshake bob(local, *tokens, rng.Rng(), aliceEp);
    bob.SetPacketNumberSource(pns.Rng());
    // Set before the datagram is received, because the Retry is written during that call.
    bob.SetTerminationReason(uint8_t(Num(Obj(in, "termination"), "reason")));
    pns.Push(Num(in, "packet_number"));
    rng.Push(t.Padding(in));
    ASSERT_TRUE(bob.ReceiveFirstDatagram(tokenRequest.data(), tokenRequest.size()));
    EXPECT_EQ(ToHex(Only(bob.TakeDatagrams())), Str(t.OutPacket("retry_termination"), "hex"));
  }
  EXPECT_EQ(tokenDraws->size(), 1u);  // the Termination's Retry drew no token
  for (size_t v = 0; v < 2; v++) {
    const auto& variant = t.Variant(v);
    const auto& outVariant = t.OutVariant(v);
    if (v == 1) {
      // A table of its own that has handed out the Retry token (SessionCreated replaced it).
      tokens = NewTokens();
      // The call also draws the first value, so newToken is next for the SessionCreated, just as
      // after the Retry in the first table.
      EXPECT_EQ(tokens->RetryTokenFor(aliceEp), retryToken);
    }
    Queue rng, pns;
    SSU2Handshake bob(local, *tokens, rng.Rng(), aliceEp);
    bob.SetPacketNumberSource(pns.Rng());
    bob.SetEphemeralKeys(KeysFromPrivate(Hex(Obj(t.in, "bob"), "ephemeral_priv")));
    if (t.version >= 3) bob.SetMlKemEncapsRandom(t.MlKem("m").data());
    bob.SetRelayTag(uint32_t(Num(t.InMsg("session_created"), "relay_tag")));
    pns.Push(Num(t.InMsg("session_created"), "packet_number"));
    rng.Push(t.Padding(t.InMsg("session_created")));
    ASSERT_TRUE(bob.ReceiveFirstDatagram(request.data(), request.size()));
    ASSERT_EQ(bob.GetState(), eSSU2SessionStateSessionCreatedSent);
    EXPECT_EQ(bob.GetVersion(), t.version);
    // Bob sends to the id that Alice chose as her source.
    EXPECT_EQ(bob.GetDestConnID(), IdOf(t.in, "alice_source_conn_id"));
    // Both variants share one SessionCreated, so its bytes are compared once. In the second run
    // the datagram is only taken out; a wrong chain would still show when SessionConfirmed is
    // processed.
    if (v == 0) {
      EXPECT_EQ(ToHex(Only(bob.TakeDatagrams())), Str(t.OutPacket("session_created"), "hex"));
      ExpectChain(bob, t.OutPacket("session_created"), "SessionCreated");
    } else
      bob.TakeDatagrams();

    std::vector<Datagram> confirmed;
    if (Num(variant, "fragments") == 2) {
      const auto& frags = outVariant.at("fragments").as_array();
      confirmed = {FromHex(std::string(frags[1].as_string())), FromHex(std::string(frags[0].as_string()))};
    } else
      confirmed = {Hex(outVariant, "hex")};
    // The later fragment alone must also be accepted, although it cannot complete the message; the
    // state is therefore checked only after the loop.
    for (auto& d : confirmed) EXPECT_TRUE(bob.ProcessSessionConfirmed(d.data(), d.size()));
    ASSERT_EQ(bob.GetState(), eSSU2SessionStateEstablished) << "variant " << v;
    EXPECT_EQ(ToHex(bob.GetRemoteStaticKey(), 32), Str(Obj(t.out, "public"), "alice_static_pub"));
    EXPECT_EQ(ToHex(bob.GetRemoteRouterInfo()), Str(Obj(variant, "router_info"), "data"));
    ExpectChain(bob, outVariant, "SessionConfirmed");
    ExpectDataKeys(bob, outVariant, false);
    EXPECT_TRUE(rng.Empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Versions, SSU2Oracle, ::testing::Values(2, 3, 4));

// Header protection of a wire SessionRequest (unmasked, its 48-byte extension decrypted, its
// connection id recovered) and of a plain TokenRequest (masked, its extension encrypted).
TEST(SSU2OracleHeader, MasksExtensionAndConnectionIdAsTheOracle) {
  // The extension starts at byte 16 of the packet, so it covers bytes 16 to 63 for the
  // SessionRequest and 16 to 31 for the TokenRequest.
  struct Case {
    const char* name;
    bool wire;      // the input packet is masked
    size_t extLen;  // of the message type
  } cases[] = {{"header_session_request", true, 48}, {"header_token_request_plain", false, 16}};
  for (const auto& c : cases) {
    const auto in = LoadJson(std::string(c.name) + ".input.json");
    const auto out = LoadJson(std::string(c.name) + ".output.json");
    const auto k1 = Hex(in, "k_header_1"), k2 = Hex(in, "k_header_2");
    ASSERT_EQ(k1.size(), 32u) << c.name;
    auto packet = Hex(in, "packet");
    // The header mask is derived from bytes at the end of the packet, so the length is checked
    // before any raw access.
    ASSERT_GE(packet.size(), SSU2_MIN_PACKET_SIZE) << c.name;
    // Encrypting zeros exposes the keystream itself, as 0 XOR k is k. A wrong key or nonce thus
    // shows here, apart from any fault in the packet handling.
    std::vector<uint8_t> stream(48, 0);
    SSU2CryptHeaderExtension(stream.data(), 48, k2.data());
    EXPECT_EQ(ToHex(stream), Str(out, "ext_keystream_48")) << c.name;
    if (c.wire) {
      const auto& un = Obj(out, "unprotect");
      uint8_t id[8];
      // Must come before SSU2MaskHeader: it expects a packet that is still masked and needs only
      // the first key.
      SSU2WriteConnID(id, SSU2RecoverDestConnID(packet.data(), packet.size(), k1.data()));
      EXPECT_EQ(ToHex(id, 8), Str(un, "dest_conn_id")) << c.name;
      // Masking is an XOR, so the same call removes the mask here and applies it in the other
      // branch.
      SSU2MaskHeader(packet.data(), packet.size(), k1.data(), k2.data());
      EXPECT_EQ(ToHex(packet.data(), 16), Str(un, "first16")) << c.name;
      SSU2CryptHeaderExtension(packet.data() + 16, c.extLen, k2.data());
      EXPECT_EQ(ToHex(packet), Str(un, "packet")) << c.name;
    } else {
      const auto& pr = Obj(out, "protect");
      // The reverse of the wire case: the extension is encrypted first and the header masked last,
      // with a check after each step to show which one differs.
      SSU2CryptHeaderExtension(packet.data() + 16, c.extLen, k2.data());
      EXPECT_EQ(ToHex(packet.data() + 16, c.extLen), Str(pr, "ext_encrypted")) << c.name;
      SSU2MaskHeader(packet.data(), packet.size(), k1.data(), k2.data());
      EXPECT_EQ(ToHex(packet.data(), 16), Str(pr, "masked_first16")) << c.name;
      EXPECT_EQ(ToHex(packet), Str(pr, "packet")) << c.name;
    }
  }
}

}  // namespace
