// The server as Bob of the oracle's transcripts (versions 2, 3 and 4; SessionConfirmed in one
// and in two fragments): with the transcript's inputs fixed through the environment's
// handshake hook, its TokenRequest, SessionRequest and SessionConfirmed establish a session at
// the server, and Alice's Data packets sealed with the transcript's data-phase keys reach the
// session's block walk. Without the hook the server draws its own ephemeral key and the
// oracle's SessionConfirmed cannot verify.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <tuple>
#include <vector>

#include "i2np/I2NPProtocol.h"
#include "transport/SSU2OracleFixture.h"
#include "transport/SSU2OracleServer.h"
#include "transport/SSU2TestUtil.h"

using namespace i2p::transport;
using namespace ssu2_test;
using ssu2_oracle::OracleBob;
using ssu2_oracle::SealDataPacket;

namespace {

struct Loaded {
  ssu2_oracle::Transcript t;
  boost::json::object in, out;
  const boost::json::object* outVariant = nullptr;
};

// Transcript v, SessionConfirmed variant i; two fragments go in reverse order.
void Load(int v, size_t variant, Loaded& l) {
  l.in = LoadJson("transcript_v" + std::to_string(v) + ".input.json");
  l.out = LoadJson("transcript_v" + std::to_string(v) + ".output.json");
  auto& t = l.t;
  const auto& packets = Obj(l.out, "packets");
  t.version = v;
  t.datetime = Num(l.in, "datetime");
  const auto& bob = Obj(l.in, "bob");
  t.bobStaticPriv = Hex(bob, "static_priv");
  t.bobIntroKey = Hex(bob, "intro_key");
  t.bobIdentHash = Hex(bob, "ident_hash");
  t.bobEphemeralPriv = Hex(bob, "ephemeral_priv");
  if (v >= 3) t.mlKemM = Hex(Obj(l.in, "mlkem"), "m");
  t.aliceStaticPub = Hex(Obj(l.out, "public"), "alice_static_pub");
  t.aliceIntroKey = Hex(Obj(l.in, "alice"), "intro_key");
  const auto& ep = Obj(l.in, "alice_endpoint");
  t.aliceEndpoint = {boost::asio::ip::make_address(Str(ep, "ip")), uint16_t(Num(ep, "port"))};
  t.retryToken = Hex(Obj(l.in, "retry"), "token");
  const auto& created = Obj(l.in, "session_created");
  t.newToken = Hex(Obj(created, "new_token"), "token");
  t.createdPacketNumber = uint32_t(Num(created, "packet_number"));
  t.createdPadding = uint32_t(Num(created, "padding"));
  t.relayTag = uint32_t(Num(created, "relay_tag"));
  t.tokenRequest = Hex(Obj(packets, "token_request"), "hex");
  t.sessionRequest = Hex(Obj(packets, "session_request"), "hex");
  const auto& inVariant = l.in.at("session_confirmed").as_array()[variant].as_object();
  l.outVariant = &packets.at("session_confirmed").as_array()[variant].as_object();
  if (Num(inVariant, "fragments") == 2) {
    const auto& frags = l.outVariant->at("fragments").as_array();
    t.sessionConfirmed = {FromHex(std::string(frags[1].as_string())), FromHex(std::string(frags[0].as_string()))};
  } else
    t.sessionConfirmed = {Hex(*l.outVariant, "hex")};
  t.routerInfo = Hex(Obj(inVariant, "router_info"), "data");
  t.bobConnId = Hex(l.in, "alice_dest_conn_id");
  const auto& keys = Obj(Obj(*l.outVariant, "data_keys"), "alice_to_bob");
  t.dataKey = Hex(keys, "data_key");
  t.headerKey = Hex(keys, "header_key");
}

// An I2NP block of a DatabaseStore-typed message with the payload, then 4 bytes of padding.
std::vector<uint8_t> I2NPPayload(uint32_t msgId, uint32_t expiration, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> p = {eSSU2BlkI2NPMessage, 0, 0, i2p::eI2NPDatabaseStore};
  const size_t size = 9 + body.size();
  p[1] = uint8_t(size >> 8);
  p[2] = uint8_t(size);
  for (int i = 3; i >= 0; i--) p.push_back(uint8_t(msgId >> (8 * i)));
  for (int i = 3; i >= 0; i--) p.push_back(uint8_t(expiration >> (8 * i)));
  p.insert(p.end(), body.begin(), body.end());
  p.insert(p.end(), {eSSU2BlkPadding, 0, 4, 0, 0, 0, 0});
  return p;
}

class SSU2OracleServer : public ::testing::TestWithParam<std::tuple<int, size_t>> {};

TEST_P(SSU2OracleServer, EstablishesFromTheTranscriptAndWalksAliceBlocks) {
  const auto [version, variant] = GetParam();
  Loaded l;
  Load(version, variant, l);
  const auto& t = l.t;
  ASSERT_EQ(t.bobConnId.size(), 8u);
  ASSERT_EQ(t.dataKey.size(), 32u);
  FixedClock clock(t.datetime);
  const auto alice = ssu2_oracle::AliceRecord(t);
  std::vector<std::shared_ptr<i2p::I2NPMessage>> received;
  OracleBob bob(t, alice, [&](std::shared_ptr<i2p::I2NPMessage> m) { received.push_back(std::move(m)); });

  auto session = bob.Establish();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->GetState(), eSSU2SessionStateEstablished);
  EXPECT_EQ(bob.NumHandshakes(), 2);  // the TokenRequest's and the SessionRequest's
  ASSERT_TRUE(session->GetRemoteIdentity());
  EXPECT_EQ(session->GetRemoteIdentity()->GetIdentHash(), alice->GetIdentHash());
  EXPECT_EQ(session->GetVersion(), version);

  // The oracle's own first Data packet of Alice, where the transcript has one, is what the
  // sealing helper writes for its payload.
  auto it = l.outVariant->find("data");
  if (it != l.outVariant->end()) {
    const auto& d0 = it->value().as_array()[0].as_object();
    ASSERT_EQ(Str(d0, "from"), "alice");
    const auto payload = Hex(d0, "payload");
    const auto header = Hex(d0, "plain_header");
    ASSERT_EQ(header.size(), 16u);
    const auto sealed = SealDataPacket(t, i2p::util::BufBE32(header.data() + 8), header[13], payload.data(),
                                       payload.size());
    EXPECT_EQ(ToHex(sealed), Str(d0, "hex"));
    bob.Dispatch(sealed);
    EXPECT_EQ(session->GetState(), eSSU2SessionStateEstablished);
  }

  // An I2NP block reaches the environment whole; a repeat of the packet, and the same packet
  // sealed with the other direction's key, do not.
  const std::vector<uint8_t> body = {1, 2, 3, 4, 5, 6, 7};
  const auto payload = I2NPPayload(0x01020304, uint32_t(t.datetime + 60), body);
  const auto packet = SealDataPacket(t, 7, 0, payload.data(), payload.size());
  bob.Dispatch(packet);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0]->GetTypeID(), i2p::eI2NPDatabaseStore);
  EXPECT_EQ(received[0]->GetMsgID(), 0x01020304u);
  EXPECT_EQ(std::vector<uint8_t>(received[0]->GetPayload(), received[0]->GetPayload() + received[0]->GetPayloadLength()),
            body);
  bob.Dispatch(packet);
  EXPECT_EQ(received.size(), 1u) << "a repeated packet number is dropped";
  auto wrong = t;
  wrong.dataKey = Hex(Obj(Obj(*l.outVariant, "data_keys"), "bob_to_alice"), "data_key");
  bob.Dispatch(SealDataPacket(wrong, 8, 0, payload.data(), payload.size()));
  EXPECT_EQ(received.size(), 1u) << "a packet under Bob's own key is refused";

  // A Termination block ends the session.
  const std::vector<uint8_t> term = {eSSU2BlkTermination, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  bob.Dispatch(SealDataPacket(t, 9, 0, term.data(), term.size()));
  EXPECT_NE(session->GetState(), eSSU2SessionStateEstablished);
}

INSTANTIATE_TEST_SUITE_P(Transcripts, SSU2OracleServer,
                         ::testing::Combine(::testing::Values(2, 3, 4), ::testing::Values(size_t(0), size_t(1))));

// The same datagrams at a server that fixes nothing: its SessionCreated is not the oracle's,
// so Alice's SessionConfirmed fails and no session is kept.
TEST(SSU2OracleServerUnfixed, DrawnEphemeralKeyRefusesTheOracleSessionConfirmed) {
  Loaded l;
  Load(2, 0, l);
  FixedClock clock(l.t.datetime);
  OracleBob bob(l.t, ssu2_oracle::AliceRecord(l.t));
  auto env = bob.Server().GetEnvironment();
  env.prepareHandshake = nullptr;
  bob.Server().SetEnvironment(env);
  bob.Dispatch(l.t.tokenRequest);
  bob.Dispatch(l.t.sessionRequest);
  auto pending = bob.Session();
  ASSERT_TRUE(pending) << "the SessionRequest still opens a session";
  EXPECT_EQ(pending->GetState(), eSSU2SessionStateSessionCreatedSent);
  for (const auto& d : l.t.sessionConfirmed) bob.Dispatch(d);
  EXPECT_NE(pending->GetState(), eSSU2SessionStateEstablished);
}

// With the received queue at the threshold for new sessions a packet of an unknown connection
// id makes no session, one below it does; a Data packet of the established session is read
// either way.
TEST(SSU2OracleServerQueue, AtTheNewSessionThresholdOnlyTheKnownSessionIsServed) {
  Loaded l;
  Load(2, 0, l);
  const auto& t = l.t;
  FixedClock clock(t.datetime);
  const auto alice = ssu2_oracle::AliceRecord(t);
  const boost::asio::ip::udp::endpoint stranger(boost::asio::ip::make_address("198.51.100.8"), 23457);
  struct Case {
    size_t queued;
    bool refused;
  };
  for (const auto c : {Case{SSU2_RECEIVED_QUEUE_SIZE_THRESHOLD - 1, false}, Case{SSU2_RECEIVED_QUEUE_SIZE_THRESHOLD, true}}) {
    SCOPED_TRACE(c.queued);
    size_t received = 0;
    OracleBob bob(t, alice, [&](std::shared_ptr<i2p::I2NPMessage>) { received++; });
    ASSERT_TRUE(bob.Establish() && bob.Session()->IsEstablished());
    auto& server = bob.Server();
    std::mt19937 rng(7);
    for (size_t i = 0; i < c.queued; i++) {
      auto* p = server.AcquirePacket();
      const auto d = RandomBytes(rng, 100);
      std::memcpy(p->buf, d.data(), d.size());
      p->len = d.size();
      p->from = stranger;
      server.EnqueueReceived(p);  // the drain it posts runs only at the end
    }
    ASSERT_EQ(server.GetReceivedQueueSize(), c.queued);
    const int handshakes = bob.NumHandshakes();
    // A first packet of a connection id nobody has: a new session would be made for it.
    auto first = RandomBytes(rng, 100);
    server.DispatchDatagram(first.data(), first.size(), stranger);
    EXPECT_EQ(server.GetNumRefusedIncoming(), c.refused ? 1u : 0u);
    EXPECT_EQ(bob.NumHandshakes(), handshakes + (c.refused ? 0 : 1));
    const auto payload = I2NPPayload(0x0A0B0C0D, uint32_t(t.datetime + 60), {9, 8, 7});
    auto packet = SealDataPacket(t, 3, 0, payload.data(), payload.size());
    server.DispatchDatagram(packet.data(), packet.size(), t.aliceEndpoint);
    EXPECT_EQ(received, 1u);
    server.GetService().poll();  // drains the queue
    EXPECT_EQ(server.GetReceivedQueueSize(), 0u);
  }
}

}  // namespace
