// Build records, reply records, masks, layers and gateway packing checked byte for byte
// against the independent tunnel oracle.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/CryptoKey.h"
#include "netdb/Profiling.h"
#include "transport/Transports.h"
#include "tunnel/TunnelBuildRecords.h"
#include "tunnel/TunnelConfig.h"
#include "tunnel/TunnelEndpoint.h"
#include "tunnel/TunnelGateway.h"
#include "tunnel/TunnelHopSimulator.h"
#include "tunnel/TunnelOracle.h"
#include "tunnel/TunnelTestUtil.h"
#include "util/Timestamp.h"

namespace {

using i2p::tunnel::SHORT_TUNNEL_BUILD_RECORD_SIZE;
using i2p::tunnel::TunnelConfig;
using i2p::tunnel::TunnelHopConfig;
using namespace zorv_test;

std::vector<uint8_t> V(const uint8_t* p, size_t n) { return std::vector<uint8_t>(p, p + n); }

// A hop config's request record written with a fixed ephemeral key, and the oracle's
// record for the same inputs.
struct WrittenRecord {
  std::vector<uint8_t> records;
  OracleAnswer oracle;
};

// Writes the hop's record through the real code path, with the ephemeral key planted in the shared
// key pool, then asks the oracle for the same record. The hop keeps the keys this derives, which
// the tests compare or use afterwards. The flags come from the caller and not from the hop, so a
// wrong flag in our record shows as a difference.
WrittenRecord WriteWithFixedEphemeral(TunnelHopConfig& hop, const SimulatedHop& keys, uint8_t expectedFlags,
                                      uint32_t msgID) {
  uint8_t priv[32];
  for (int i = 0; i < 32; i++) priv[i] = uint8_t(0x70 + i);
  WrittenRecord w;
  for (int attempt = 0; attempt < 3; attempt++) {
    // the next pair handed out: the pool gives its oldest first, so what others left goes
    auto& pool = i2p::transport::transports.GetX25519KeysPairSupplier();
    pool.Drain();
    pool.Return(std::make_shared<i2p::crypto::X25519Keys>(priv, nullptr));
    w.records.assign(SHORT_TUNNEL_BUILD_RECORD_SIZE, 0);
    // The buffer holds a single record, so the hop has to write to slot 0.
    hop.m_RecordIndex = 0;
    // The oracle is told this minute as the request time. If the clock reads the same after the
    // write, the record carries the same minute; otherwise the attempt is thrown away, and the
    // next one plants the key pair again because the write has used it.
    const uint32_t before = i2p::util::NowMinutes();
    hop.WriteRequestRecord(w.records.data(), msgID);
    if (i2p::util::NowMinutes() != before) continue;  // the minute turned meanwhile
    std::ostringstream in;
    in << "{\"hop_static_public\":\"" << Hex(keys.keys.GetPublic()->GetEncryptionPublicKey(), 32) << "\","
       << "\"hop_ident_hash\":\"" << Hex(keys.keys.GetPublic()->GetIdentHash().data(), 32) << "\","
       << "\"ephemeral_private\":\"" << Hex(priv, 32) << "\","
       << "\"receive_tunnel_id\":" << hop.m_TunnelID << ",\"next_tunnel_id\":" << hop.m_NextTunnelID << ","
       << "\"next_ident_hash\":\"" << Hex(hop.m_NextIdent.data(), 32) << "\","
       << "\"flags\":" << int(expectedFlags) << ",\"request_time\":" << before << ",\"request_expiration\":600,"
       << "\"next_message_id\":" << msgID << ",\"options\":{}}";
    w.oracle = RunTunnelOracle("short-request", in.str());
    return w;
  }
  // The answer's ok may still be false here, which stops the callers at their ASSERT_TRUE.
  ADD_FAILURE() << "the minute kept turning";
  return w;
}

// Checks one hop's request record, and the keys derived along with it, for the different places a
// hop can have in a tunnel.
TEST(TunnelOracle, ShortRequestRecordsAndKeys) {
  auto hops = MakeSimulatedHops(3);
  i2p::data::IdentHash reply;
  std::memset(reply.data(), 0xD4, 32);
  struct Case {
    const char* name;
    size_t numHops;
    bool inbound;
    int hop;  // which hop's record
    // What the oracle is told to put in the record: 0x40 for the last hop of an outbound tunnel,
    // 0x80 for the first hop of an inbound one, 0 for the others. The last hop of an inbound
    // tunnel is a plain participant, since the tunnel ends at us.
    uint8_t flags;
  } cases[] = {{"outbound endpoint", 1, false, 0, 0x40},
               {"inbound gateway", 1, true, 0, 0x80},
               {"participant", 3, false, 1, 0x00},
               {"inbound last hop", 2, true, 1, 0x00}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelConfig::Peers peers;
    for (size_t i = 0; i < c.numHops; i++) peers.push_back(hops[i].keys.GetPublic());
    // A reply tunnel and router make the config outbound; peers alone make it inbound.
    auto config = c.inbound ? std::make_unique<TunnelConfig>(peers) : std::make_unique<TunnelConfig>(peers, 77, reply);
    TunnelHopConfig* hop = config->GetFirstHop();
    // For the three hop participant case this takes one step, to the middle hop.
    for (int i = 0; i < c.hop; i++) hop = hop->m_Next;
    auto spare = std::make_shared<i2p::crypto::X25519Keys>();  // left queued, as an earlier test may
    spare->GenerateKeys();
    i2p::transport::transports.ReuseX25519KeysPair(spare);
    auto w = WriteWithFixedEphemeral(*hop, hops[c.hop], c.flags, 0x0BADF00D);
    ASSERT_TRUE(w.oracle.ok);
    EXPECT_EQ(w.records, w.oracle.Bytes("record_hex"));
    EXPECT_EQ(V(hop->m_ReplyKey, 32), w.oracle.Bytes("reply_key"));
    EXPECT_EQ(V(hop->m_LayerKey, 32), w.oracle.Bytes("layer_key"));
    EXPECT_EQ(V(hop->m_IVKey, 32), w.oracle.Bytes("iv_key"));
    // Only the outbound endpoint gets a garlic key and tag, and its IV key takes one more
    // derivation step than that of other hops, so both ways of reaching the IV key are covered by
    // the cases.
    if (c.flags & 0x40) {
      const auto garlic = hop->GetReplyGarlicKey();
      ASSERT_NE(garlic.first, nullptr);
      EXPECT_EQ(V(garlic.first, 32), w.oracle.Bytes("garlic_key"));
      // The tag is compared as the eight bytes lying in memory, so the byte order of the machine
      // does not matter.
      EXPECT_EQ(V(reinterpret_cast<const uint8_t*>(&garlic.second), 8), w.oracle.Bytes("garlic_tag"));
    }
  }
}

// The hop keeps the reply key from a single request record, and both halves of the test use it:
// first to open replies the oracle wrote, then to mask records.
TEST(TunnelOracle, ReplyRecordsOpenAndMasksMatch) {
  auto hops = MakeSimulatedHops(1);
  TunnelConfig config({hops[0].keys.GetPublic()}, 5, i2p::data::IdentHash());
  auto* hop = config.GetFirstHop();
  auto w = WriteWithFixedEphemeral(*hop, hops[0], 0x40, 1);
  ASSERT_TRUE(w.oracle.ok);
  struct Case {
    const char* name;
    // The slot number is part of the nonce, so a reply written for slot 2 fails authentication
    // when read from slot 3, even though the key is right.
    int oracleIndex, ourIndex;
    int code;
    bool opens;
  } cases[] = {{"accepted with a grant", 3, 3, 0, true},
               {"declined", 2, 2, 30, true},
               {"written for another slot", 2, 3, 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The oracle derives the reply key itself from the request record and the hop's private key,
    // so a reply that opens shows that both sides agree on it. The grant is 100 when the code is 0
    // and 0 for a refusal.
    std::ostringstream in;
    in << "{\"hop_static_private\":\"" << Hex(hops[0].keys.GetPrivateKey(), 32) << "\",\"request_record_hex\":\""
       << Hex(w.records.data(), w.records.size()) << "\",\"record_index\":" << c.oracleIndex
       << ",\"reply_code\":" << c.code << ",\"granted\":" << (c.code ? 0 : 100) << "}";
    auto reply = RunTunnelOracle("reply-record", in.str());
    ASSERT_TRUE(reply.ok);
    // Room for eight slots of 218 bytes; a reply for slot 3 starts at byte 654.
    std::vector<uint8_t> records(8 * SHORT_TUNNEL_BUILD_RECORD_SIZE);
    const auto r = reply.Bytes("record_hex");
    ASSERT_EQ(r.size(), SHORT_TUNNEL_BUILD_RECORD_SIZE);
    std::copy(r.begin(), r.end(), records.begin() + c.ourIndex * SHORT_TUNNEL_BUILD_RECORD_SIZE);
    // The request was written with slot 0. The index now has to name the slot of the reply, as it
    // selects both the place and the nonce.
    hop->m_RecordIndex = c.ourIndex;
    EXPECT_EQ(hop->OpenReplyRecord(records.data()), c.opens);
    // The code is part of the encrypted text, so it means something only after the record has
    // opened.
    if (c.opens) {
      EXPECT_EQ(hop->GetReplyCode(records.data()), c.code);
    }
  }
  // The first slot, one in the middle and the last of the eight.
  for (int index : {0, 2, 7}) {
    SCOPED_TRACE(index);
    std::vector<uint8_t> records(8 * SHORT_TUNNEL_BUILD_RECORD_SIZE);
    // The pattern makes the slots differ: slots 0, 2 and 7 begin with 0, 36 and 126, so work on a
    // wrong slot shows.
    for (size_t i = 0; i < records.size(); i++) records[i] = uint8_t(i * 13);
    std::ostringstream in;
    in << "{\"reply_key\":\"" << Hex(hop->m_ReplyKey, 32) << "\",\"index\":" << index << ",\"record_hex\":\""
       << Hex(records.data() + index * SHORT_TUNNEL_BUILD_RECORD_SIZE, SHORT_TUNNEL_BUILD_RECORD_SIZE) << "\"}";
    auto masked = RunTunnelOracle("mask-record", in.str());
    ASSERT_TRUE(masked.ok);
    // Masking changes the record in place, so the oracle's input had to be taken before this call.
    hop->MaskRecord(records.data(), index);
    EXPECT_EQ(V(records.data() + index * SHORT_TUNNEL_BUILD_RECORD_SIZE, SHORT_TUNNEL_BUILD_RECORD_SIZE),
              masked.Bytes("record_hex"));
  }
}

// Our build message goes through the oracle's hops; our reading of the reply finds their codes.
TEST(TunnelOracle, WholeBuildThroughTheOraclesHops) {
  // Dropped here and again at the end, so that peer profiles neither reach this test from others
  // nor stay behind after it.
  i2p::data::DropProfiles();
  auto hops = MakeSimulatedHops(3);
  TunnelConfig::Peers peers;
  for (const auto& h : hops) peers.push_back(h.keys.GetPublic());
  struct Case {
    const char* name;
    bool inbound;
    // One code for each hop in chain order; a single refusal is enough to fail the build.
    std::vector<int> codes;
    bool accepted;
  } cases[] = {{"outbound accepted", false, {0, 0, 0}, true},
               {"outbound, second hop declines", false, {0, 30, 0}, false},
               {"inbound accepted", true, {0, 0, 0}, true}};
  // The fixed seed makes the random choices the same in each run.
  std::mt19937 rng(21);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    i2p::data::IdentHash reply;
    std::memset(reply.data(), 0x19, 32);
    auto config = c.inbound ? std::make_unique<TunnelConfig>(peers) : std::make_unique<TunnelConfig>(peers, 8, reply);
    // The payload is a count byte followed by the records. The buffer is sized for eight of them
    // and then cut to the length really written.
    std::vector<uint8_t> payload(i2p::tunnel::BuildPayloadSize(8));
    const size_t len = i2p::tunnel::WriteBuildRecords(*config, 5, rng, payload.data());
    payload.resize(len);
    // The order matters: each hop masks the records of the others, so a later hop can recognise
    // and open its own record only after the earlier ones have done their part. For this reason
    // each answer becomes the next hop's input.
    for (size_t h = 0; h < hops.size(); h++) {
      std::ostringstream in;
      in << "{\"payload_hex\":\"" << Hex(payload.data(), payload.size()) << "\",\"hop_ident_hash\":\""
         << Hex(hops[h].keys.GetPublic()->GetIdentHash().data(), 32) << "\",\"hop_static_private\":\""
         << Hex(hops[h].keys.GetPrivateKey(), 32) << "\",\"reply_code\":" << c.codes[h] << "}";
      auto processed = RunTunnelOracle("hop-process", in.str());
      ASSERT_TRUE(processed.ok) << processed.Get("error");
      payload = processed.Bytes("payload_hex");
      // A reply takes the place of the request in the same slot, so the length stays the same.
      ASSERT_EQ(payload.size(), len);
    }
    // The refusing case still expects the codes 0, 30 and 0 below, so the reading has to open the
    // other records too and not stop at the refusal.
    EXPECT_EQ(i2p::tunnel::ReadBuildResponseRecords(*config, payload.data(), payload.size()), c.accepted);
    int i = 0;
    for (auto* h = config->GetFirstHop(); h; h = h->m_Next, i++)
      EXPECT_EQ(h->GetReplyCode(payload.data() + 1), c.codes[i]) << i;
  }
  i2p::data::DropProfiles();
}

// The hop simulator that the build tests answer our builds with does what the oracle's hops do:
// the same keys from each record, the same reply record and the same masking of the others.
TEST(TunnelOracle, SimulatedHopsAnswerAsTheOraclesHops) {
  i2p::data::DropProfiles();
  auto hops = MakeSimulatedHops(3);
  TunnelConfig::Peers peers;
  for (const auto& h : hops) peers.push_back(h.keys.GetPublic());
  i2p::data::IdentHash reply;
  std::memset(reply.data(), 0x2C, 32);
  std::mt19937 rng(33);
  // In an outbound tunnel the last hop takes the simulator's endpoint branch for the IV key; in an
  // inbound one it takes the other.
  for (bool inbound : {false, true}) {
    SCOPED_TRACE(inbound ? "inbound" : "outbound");
    auto config = inbound ? std::make_unique<TunnelConfig>(peers) : std::make_unique<TunnelConfig>(peers, 8, reply);
    std::vector<uint8_t> payload(i2p::tunnel::BuildPayloadSize(8));
    payload.resize(i2p::tunnel::WriteBuildRecords(*config, 5, rng, payload.data()));
    const int codes[] = {0, 30, 0};
    for (size_t h = 0; h < hops.size(); h++) {
      SCOPED_TRACE(h);
      std::ostringstream in;
      in << "{\"payload_hex\":\"" << Hex(payload.data(), payload.size()) << "\",\"hop_ident_hash\":\""
         << Hex(hops[h].keys.GetPublic()->GetIdentHash().data(), 32) << "\",\"hop_static_private\":\""
         << Hex(hops[h].keys.GetPrivateKey(), 32) << "\",\"reply_code\":" << codes[h] << "}";
      auto processed = RunTunnelOracle("hop-process", in.str());
      ASSERT_TRUE(processed.ok) << processed.Get("error");
      auto msg = i2p::CreateEmptyTunnelDataMsg(false);  // any message holding the payload
      std::copy(payload.begin(), payload.end(), msg->GetPayload());
      std::vector<OpenedRequest> opened;
      // A chain of just this hop, so the simulator does one step and not the whole build.
      AnswerBuild({hops[h]}, *msg, {uint8_t(codes[h])}, &opened);
      // A failed ASSERT inside AnswerBuild leaves only that function. This check stops the test
      // before opened[0] is read.
      ASSERT_EQ(opened.size(), 1u);
      EXPECT_EQ(V(opened[0].replyKey.data(), 32), Unhex(processed.Get("reply_key")));
      EXPECT_EQ(V(opened[0].layerKey.data(), 32), Unhex(processed.Get("layer_key")));
      EXPECT_EQ(V(opened[0].ivKey.data(), 32), Unhex(processed.Get("iv_key")));
      // The handshake hash is the associated data of the reply record, so it has to match for the
      // reply to match.
      EXPECT_EQ(V(opened[0].h.data(), 32), Unhex(processed.Get("h")));
      // The oracle's result, not the simulator's, goes to the next hop.
      payload = processed.Bytes("payload_hex");
      // Covers the hop's own reply and the masked records of the others at once.
      EXPECT_EQ(V(msg->GetPayload(), payload.size()), payload);
    }
  }
  i2p::data::DropProfiles();
}

// The delivery names the oracle's JSON uses; a type that is neither local nor tunnel is written as
// router.
std::string DeliveryName(i2p::tunnel::TunnelDeliveryType t) {
  return t == i2p::tunnel::eDeliveryTypeLocal ? "local" : t == i2p::tunnel::eDeliveryTypeTunnel ? "tunnel" : "router";
}

TEST(TunnelOracle, GatewayPacksAsTheOracle) {
  using T = i2p::tunnel::TunnelDeliveryType;
  struct Put {
    T type;
    size_t length;
  };
  // One tunnel data message has room for 1003 bytes of instructions, and an unfragmented local
  // delivery spends 3 on its header. So 1000 bytes fill a message exactly, 996 leave 4 bytes, too
  // few for the next header, and 850 or 700 leave 150 or 300 for the start of a second message.
  // The larger sizes need several fragments.
  const std::vector<std::vector<Put>> cases = {
      {{i2p::tunnel::eDeliveryTypeLocal, 100}},
      {{i2p::tunnel::eDeliveryTypeLocal, 1000}},
      {{i2p::tunnel::eDeliveryTypeRouter, 2000}},
      {{i2p::tunnel::eDeliveryTypeLocal, 850}, {i2p::tunnel::eDeliveryTypeLocal, 1097}},
      {{i2p::tunnel::eDeliveryTypeLocal, 700}, {i2p::tunnel::eDeliveryTypeLocal, 1097}},
      {{i2p::tunnel::eDeliveryTypeLocal, 996}, {i2p::tunnel::eDeliveryTypeTunnel, 500}},
      {{i2p::tunnel::eDeliveryTypeLocal, 100}, {i2p::tunnel::eDeliveryTypeRouter, 200}, {i2p::tunnel::eDeliveryTypeTunnel, 5000}},
      {{i2p::tunnel::eDeliveryTypeTunnel, 20000}, {i2p::tunnel::eDeliveryTypeLocal, 16}},
  };
  // Runs on through the cases, so no two messages are made from the same seed.
  uint32_t seed = 500;
  for (size_t n = 0; n < cases.size(); n++) {
    SCOPED_TRACE(n);
    TunnelTraffic traffic;
    LayeredTunnel tunnel({}, 3, i2p::data::IdentHash());  // no layers: the plain payload goes out
    i2p::tunnel::TunnelGateway gateway(tunnel);
    std::ostringstream in;
    in << "{\"messages\":[";
    for (size_t i = 0; i < cases[n].size(); i++) {
      i2p::tunnel::TunnelMessageBlock b;
      b.deliveryType = cases[n][i].type;
      std::memset(b.hash.data(), 0xD4, 32);
      // Only a tunnel delivery names a tunnel; the other types carry 0 here.
      b.tunnelID = b.deliveryType == i2p::tunnel::eDeliveryTypeTunnel ? 0x01020304 : 0;
      b.data = MakeGarlicTypedMessage(cases[n][i].length, seed++);
      in << (i ? "," : "") << "{\"delivery\":\"" << DeliveryName(b.deliveryType) << "\",\"tunnel_id\":" << b.tunnelID
         << ",\"hash\":\"" << Hex(b.hash.data(), 32) << "\",\"i2np_hex\":\""
         << Hex(b.data->GetBuffer(), b.data->GetLength()) << "\"}";
      gateway.PutTunnelDataMsg(b);
    }
    in << "]}";
    // Sends the last, partly filled message, without which the count below would fall short.
    gateway.SendBuffer();
    auto packed = RunTunnelOracle("gateway-pack", in.str());
    ASSERT_TRUE(packed.ok) << packed.Get("error");
    std::vector<std::vector<uint8_t>> areas;
    // One area for each tunnel data message, in sending order, holding only the instructions.
    for (const auto& a : packed.out.get_child("areas")) areas.push_back(Unhex(a.second.get<std::string>("instructions_hex")));
    auto sent = traffic.TakeSent();
    ASSERT_EQ(sent.size(), areas.size());
    for (size_t i = 0; i < sent.size(); i++) {
      const uint8_t* td = sent[i].msg->GetPayload();
      // Tunnel ID, IV and checksum take 4, 16 and 4 bytes, so padding starts at 24. Padding has no
      // zero bytes, so the first zero ends it. With a 100 byte local message the padding fills
      // bytes 24 to 923, the zero is at 924 and the 103 bytes of instructions run from 925 to the
      // end.
      const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(td + 24, 0, 1028 - 24));
      ASSERT_NE(zero, nullptr);
      // Only the part after the zero is compared, since IV and padding are chosen at random and
      // differ between the two sides.
      EXPECT_EQ(V(zero + 1, size_t(td + 1028 - zero - 1)), areas[i]) << "tunnel data message " << i;
    }
  }
}

// Checks the layer encryption of an outbound gateway first, then feeds the endpoint one message
// the oracle made and one with its padding spoilt.
TEST(TunnelOracle, LayersAndTunnelDataChecks) {
  const auto hops = MakeHopKeys(3, 17);
  std::vector<uint8_t> data(1024);
  for (size_t i = 0; i < data.size(); i++) data[i] = uint8_t(i * 7 + 1);
  // The gateway applies the inverse of what the hops will do, so that their encryption brings out
  // the plain data at the endpoint; hence the direction is decrypt.
  std::ostringstream in;
  in << "{\"data_hex\":\"" << Hex(data.data(), data.size()) << "\",\"direction\":\"decrypt\",\"hops\":[";
  for (size_t i = 0; i < hops.size(); i++)
    in << (i ? "," : "") << "{\"layer_key\":\"" << Hex(hops[i].layerKey.data(), 32) << "\",\"iv_key\":\""
       << Hex(hops[i].ivKey.data(), 32) << "\"}";
  in << "]}";
  auto layered = RunTunnelOracle("layer", in.str());
  ASSERT_TRUE(layered.ok) << layered.Get("error");
  // the outbound gateway's pre-processing
  LayeredTunnel tunnel(hops, 1, i2p::data::IdentHash());
  auto msg = i2p::CreateEmptyTunnelDataMsg(false);
  // The layers cover the IV and the 1008 bytes after it, but not the tunnel ID in the first 4
  // bytes.
  std::copy(data.begin(), data.end(), msg->GetPayload() + 4);
  tunnel.EncryptTunnelMsg(msg, msg);
  EXPECT_EQ(V(msg->GetPayload() + 4, 1024), layered.Bytes("data_hex"));

  // tunnel data made by the oracle reaches the endpoint; with zero padding it is refused there
  TunnelTraffic traffic;
  auto inner = MakeGarlicTypedMessage(100, 2);
  std::ostringstream td;
  // A single unfragmented local delivery with a fixed IV.
  td << "{\"tunnel_id\":7,\"iv_hex\":\"000102030405060708090a0b0c0d0e0f\",\"entries\":[{\"type\":\"first\","
        "\"delivery\":\"local\",\"fragmented\":false,\"data_hex\":\""
     << Hex(inner->GetBuffer(), inner->GetLength()) << "\"}],\"padding_fill\":255}";
  auto made = RunTunnelOracle("tunnel-data", td.str());
  ASSERT_TRUE(made.ok) << made.Get("error");
  // 1028 bytes less 24 before the padding, 1 for the zero, 3 for the delivery header and 100 for
  // the message leave 900.
  EXPECT_EQ(made.Get("padding_length"), "900");
  auto payload = made.Bytes("payload_hex");
  ASSERT_EQ(payload.size(), 1028u);
  auto received = i2p::CreateEmptyTunnelDataMsg(true);
  std::copy(payload.begin(), payload.end(), received->GetPayload());
  received->FillHeader(i2p::eI2NPTunnelData);
  i2p::tunnel::TunnelEndpoint endpoint(true);
  // The payload has no layers on it, so it can go straight to the endpoint.
  endpoint.HandleDecryptedTunnelDataMsg(received);
  auto local = traffic.TakeLocal();
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(Bytes(*local[0]), Bytes(*inner));

  // Zero padding: the oracle will not make it, and the same message with its padding zeroed is
  // dropped by the endpoint (the first zero byte after the checksum now opens the instructions,
  // which the checksum does not cover).
  std::string zeroFill = td.str();
  // 18 is the length of the text searched for. If the JSON above changes and the text is not
  // found, replace throws.
  zeroFill.replace(zeroFill.find("\"padding_fill\":255"), 18, "\"padding_fill\":0");
  auto refusedByOracle = RunTunnelOracle("tunnel-data", zeroFill);
  EXPECT_FALSE(refusedByOracle.ok);
  // The error text shows that the padding was the reason for the refusal, and not some other fault
  // in the input.
  EXPECT_NE(refusedByOracle.Get("error").find("non-zero"), std::string::npos) << refusedByOracle.Get("error");
  auto zeroed = payload;
  // Just the 900 padding bytes, 24 to 923; the checksum before them and the instructions after
  // them stay as the oracle made them.
  std::fill(zeroed.begin() + 24, zeroed.begin() + 24 + 900, 0);
  auto dropped = i2p::CreateEmptyTunnelDataMsg(true);
  std::copy(zeroed.begin(), zeroed.end(), dropped->GetPayload());
  dropped->FillHeader(i2p::eI2NPTunnelData);
  // A fresh endpoint, so nothing from the first message can affect the result.
  i2p::tunnel::TunnelEndpoint endpoint2(true);
  endpoint2.HandleDecryptedTunnelDataMsg(dropped);
  // The first message was already taken out above, so anything found here would come from the
  // zeroed one.
  EXPECT_TRUE(traffic.TakeLocal().empty());
}

}  // namespace
