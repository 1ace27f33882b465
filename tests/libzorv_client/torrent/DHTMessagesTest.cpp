// KRPC messages of the DHT: every message sent, byte for byte against fastbencode's encoding
// of the same dictionaries, and the decoder's handling of odd fields.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "BencodeTestUtil.h"
#include "torrent/DHTMessages.h"

namespace {

using namespace i2p::torrents;
using torrent_test::Hex;

// Checks the DHT message code in both directions. The encoding test builds each message twice,
// once with the encoders and once as a JSON description that a Python helper turns into bencode,
// then compares the two as hex. The decoding test feeds hand-written bencode to ParseDHTMessage
// and checks which fields are accepted, ignored or reported as malformed. Small helpers supply
// predictable ids and the hex strings that both sides share.
DHTID Fill(uint8_t start) {
  DHTID id;
  for (size_t i = 0; i < id.size(); i++) id[i] = uint8_t(start + i);
  return id;
}

std::string Bytes(const DHTID& id) { return std::string(IDView(id)); }

// Runs the fastbencode helper on a JSON list; one hex line per element, empty when unavailable.
std::vector<std::string> Fastbencode(const std::string& json) {
  // A nonzero exit status means the module can't be imported; the empty result makes the caller
  // skip its comparison instead of failing.
  if (std::system("/usr/bin/python3 -c 'import fastbencode' 2>/dev/null")) return {};
  // The process id keeps test processes that run at the same time from overwriting each other's
  // input.
  std::string in = testing::TempDir() + "/dht-krpc-" + std::to_string(getpid()) + ".json";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the helper reads it.
  std::ofstream(in) << json;
  std::string cmd = "/usr/bin/python3 " + std::string(ZORV_SOURCE_DIR) +
                    "/tests/libzorv_client/torrent/dht_bencode.py < " + in + " 2>/dev/null";
  std::vector<std::string> lines;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    // fgets returns at most 65535 characters, so a longer output line would arrive as two elements
    // and break the one-line-per-case match.
    char buf[65536];
    while (fgets(buf, sizeof(buf), p)) {
      std::string l(buf);
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      lines.push_back(l);
    }
    pclose(p);
  }
  std::remove(in.c_str());
  return lines;
}

// Ids and tokens hold arbitrary bytes that JSON text can't carry directly, so they travel as
// quoted hex.
std::string H(const std::string& s) { return "\"" + Hex(s) + "\""; }

TEST(DHTMessagesTest, EncodingsMatchFastbencode) {
  // The three ids cover separate byte ranges, 10 to 23, 40 to 53 and 70 to 83 in hex, so a message
  // with two of them swapped can't match.
  const DHTID own = Fill(0x10), target = Fill(0x40), ih = Fill(0x70);
  const uint64_t token = 0x0102030405060708ull;
  const std::string tok = EncodeDHTToken(token), t = EncodeDHTTransactionID(0xBEEF);
  // Tokens and transaction ids are written least significant byte first: the token's low byte 08
  // leads, and 0xBEEF becomes ef be.
  EXPECT_EQ(Hex(tok), "0807060504030201");
  EXPECT_EQ(Hex(t), "efbe");
  std::string nodes(2 * DHT_COMPACT_NODE_SIZE, '\0');
  // The bytes wrap modulo 256, for example i = 37 gives 259, stored as 3. They form no meaningful
  // nodes, as only their unchanged copying is compared.
  for (size_t i = 0; i < nodes.size(); i++) nodes[i] = char(i * 7);
  const std::vector<std::string> values = {std::string(32, 'A'), std::string(32, 'B')};

  // Keys in the JSON stand in bencode's sorted order. Empty input is not treated alike: an empty t
  // or empty nodes string drops its key, while an empty values list is still written as a list.
  struct {
    const char* name;
    std::string ours, json;
  } cases[] = {
      {"ping query", EncodeDHTQuery(eDHTPing, EncodePingArgs(own), 0xBEEF),
       "{\"a\":{\"id\":" + H(Bytes(own)) + "},\"q\":" + H("ping") + ",\"t\":" + H(t) + ",\"y\":" + H("q") + "}"},
      {"find_node query", EncodeDHTQuery(eDHTFindNode, EncodeFindNodeArgs(own, target), 0xBEEF),
       "{\"a\":{\"id\":" + H(Bytes(own)) + ",\"target\":" + H(Bytes(target)) + "},\"q\":" + H("find_node") +
           ",\"t\":" + H(t) + ",\"y\":" + H("q") + "}"},
      {"get_peers query", EncodeDHTQuery(eDHTGetPeers, EncodeGetPeersArgs(own, ih), 0xBEEF),
       "{\"a\":{\"id\":" + H(Bytes(own)) + ",\"info_hash\":" + H(Bytes(ih)) + "},\"q\":" + H("get_peers") +
           ",\"t\":" + H(t) + ",\"y\":" + H("q") + "}"},
      {"announce_peer query", EncodeDHTQuery(eDHTAnnouncePeer, EncodeAnnouncePeerArgs(own, ih, token), 0xBEEF),
       "{\"a\":{\"id\":" + H(Bytes(own)) + ",\"info_hash\":" + H(Bytes(ih)) + ",\"token\":" + H(tok) + "},\"q\":" +
           H("announce_peer") + ",\"t\":" + H(t) + ",\"y\":" + H("q") + "}"},
      {"ping response", EncodeDHTResponse(EncodeIDResponse(own), t),
       "{\"r\":{\"id\":" + H(Bytes(own)) + "},\"t\":" + H(t) + ",\"y\":" + H("r") + "}"},
      {"find_node response", EncodeDHTResponse(EncodeFindNodeResponse(own, nodes), t),
       "{\"r\":{\"id\":" + H(Bytes(own)) + ",\"nodes\":" + H(nodes) + "},\"t\":" + H(t) + ",\"y\":" + H("r") + "}"},
      {"get_peers response with peers", EncodeDHTResponse(EncodeGetPeersValuesResponse(own, token, values), t),
       "{\"r\":{\"id\":" + H(Bytes(own)) + ",\"token\":" + H(tok) + ",\"values\":[" + H(values[0]) + "," +
           H(values[1]) + "]},\"t\":" + H(t) + ",\"y\":" + H("r") + "}"},
      {"get_peers response, empty values", EncodeDHTResponse(EncodeGetPeersValuesResponse(own, token, {}), t),
       "{\"r\":{\"id\":" + H(Bytes(own)) + ",\"token\":" + H(tok) + ",\"values\":[]},\"t\":" + H(t) + ",\"y\":" +
           H("r") + "}"},
      {"get_peers response without peers", EncodeDHTResponse(EncodeGetPeersNodesResponse(own, nodes, token), t),
       "{\"r\":{\"id\":" + H(Bytes(own)) + ",\"nodes\":" + H(nodes) + ",\"token\":" + H(tok) + "},\"t\":" + H(t) +
           ",\"y\":" + H("r") + "}"},
      {"get_peers response, no nodes", EncodeDHTResponse(EncodeGetPeersNodesResponse(own, "", token), t),
       "{\"r\":{\"id\":" + H(Bytes(own)) + ",\"token\":" + H(tok) + "},\"t\":" + H(t) + ",\"y\":" + H("r") + "}"},
      {"announce_peer response", EncodeDHTResponse(EncodeIDResponse(own), t),
       "{\"r\":{\"id\":" + H(Bytes(own)) + "},\"t\":" + H(t) + ",\"y\":" + H("r") + "}"},
      {"response to an empty t", EncodeDHTResponse(EncodeIDResponse(own), ""),
       "{\"r\":{\"id\":" + H(Bytes(own)) + "},\"y\":" + H("r") + "}"},
  };
  std::string json = "[";
  // The opening bracket makes the size 1, so only the cases after the first get a comma in front.
  for (const auto& c : cases) json += (json.size() > 1 ? "," : "") + c.json;
  json += "]";
  auto expected = Fastbencode(json);
  // This is also reached when the module exists but the helper prints nothing. The two byte-order
  // checks above have already run by then.
  if (expected.empty()) GTEST_SKIP() << "python3-fastbencode is not installed";
  // Must stop the test on a mismatch, because the loop below indexes expected by case number.
  ASSERT_EQ(expected.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) EXPECT_EQ(Hex(cases[i].ours), expected[i]) << cases[i].name;
}

TEST(DHTMessagesTest, DecoderFields) {
  const DHTID own = Fill(0x10), ih = Fill(0x70);
  // 110 is two 54-byte records plus 2 spare bytes; the parser is expected to hand over the whole
  // string without trimming it to full records.
  std::string nodes110(110, 'n');
  std::string t1 = "\x05";
  // a response of all raw fields
  std::string r = EncodeDHTResponse(
      CreateDictionary({{"id", CreateString(IDView(own))},
                        {"nodes", CreateString(nodes110)},
                        {"token", CreateString(EncodeDHTToken(0x1122334455667788ull))}}),
      EncodeDHTTransactionID(0x1234));
  // The second argument tells the parser that the message came as a raw datagram, which is what
  // makes it read the "r" dictionary.
  auto m = ParseDHTMessage(r, true);
  EXPECT_FALSE(m.malformed);
  EXPECT_EQ(m.kind, 'r');
  EXPECT_EQ(m.id, own);
  EXPECT_EQ(DHTTransactionID(m.t), 0x1234);
  EXPECT_EQ(m.nodes.size(), 110u);
  EXPECT_EQ(m.token, 0x1122334455667788ull);
  EXPECT_FALSE(m.HasValues()) << "no values key";
  // the same bytes as a repliable datagram: "r" is not read
  auto q = ParseDHTMessage(r, false);
  EXPECT_EQ(q.kind, 'r');
  EXPECT_EQ(q.id, DHTID{});
  EXPECT_TRUE(q.nodes.empty());

  struct {
    const char* name;
    std::string inner;  // the "r" dictionary's entries, encoded
    bool malformed;
    uint64_t token;
    int values;  // -1: no values key
  } cases[] = {
      {"7-byte token is none", "5:token7:abcdefg", false, 0, -1},
      {"9-byte token: first 8", "5:token9:\x01\x02\x03\x04\x05\x06\x07\x08\x09", false, 0x0807060504030201ull, -1},
      {"empty values list", "6:valuesle", false, 0, 0},
      {"values with two entries", "6:valuesl32:" + std::string(32, 'x') + "3:abce", false, 0, 2},
      {"values that are no list keep the default", "6:valuesi5e", false, 0, -1},
      {"id of 19 bytes", "2:id19:" + std::string(19, 'i'), true, 0, -1},
      {"id that is a number", "2:idi5e", true, 0, -1},
      {"info_hash of 19 bytes", "9:info_hash19:" + std::string(19, 'h'), true, 0, -1},
  };
  for (const auto& c : cases) {
    // Each entry is wrapped into a full response; the empty values list, for instance, becomes
    // d1:rd6:valueslee1:y1:re.
    const std::string bytes = "d1:rd" + c.inner + "e1:y1:re";
    auto msg = ParseDHTMessage(bytes, true);
    EXPECT_EQ(msg.malformed, c.malformed) << c.name;
    EXPECT_EQ(msg.token, c.token) << c.name;
    // Absence is tested apart from size: a list with no entries must still report HasValues, and
    // -1 cast to size_t would be a huge count.
    if (c.values < 0)
      EXPECT_FALSE(msg.HasValues()) << c.name;
    else {
      EXPECT_TRUE(msg.HasValues()) << c.name;
      EXPECT_EQ(msg.values.size(), size_t(c.values)) << c.name;
    }
  }
  // a long id is cut to 20 bytes; a one-byte t gives transaction 0; no "y": kind 0
  const std::string longIdMsg = "d1:ad2:id25:" + Bytes(ih) + "12345e1:q4:ping1:t1:\x05" "1:y1:qe";
  // The literal above is split after \x05 because a hex escape takes in every hex digit that
  // follows; joined, \x051 would become the single character Q and swallow the length of the next
  // key.
  auto longId = ParseDHTMessage(longIdMsg, false);
  EXPECT_FALSE(longId.malformed);
  EXPECT_EQ(longId.id, ih);
  EXPECT_EQ(longId.q, "ping");
  EXPECT_EQ(DHTTransactionID(longId.t), 0);
  EXPECT_EQ(DHTTransactionID(t1), 0);
  // Both keys here, ab and yy, have two bytes, so yy is not mistaken for the message type y.
  EXPECT_EQ(ParseDHTMessage("d1:t2:ab2:yy1:qe", false).kind, 0) << "keys longer than one byte are skipped";
  EXPECT_EQ(ParseDHTMessage("d1:y0:e", false).kind, 0);
  EXPECT_EQ(ParseDHTMessage("not bencode", true).kind, 0);
  // the find_node target only in repliable datagrams
  const std::string fnMsg = EncodeDHTQuery(eDHTFindNode, EncodeFindNodeArgs(own, ih), 7);
  auto fn = ParseDHTMessage(fnMsg, false);
  EXPECT_EQ(fn.target, ih);
  EXPECT_EQ(fn.q, "find_node");
}

}  // namespace
