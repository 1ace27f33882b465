// The peer wire's codecs, byte-exact: the handshake, messages and extension payloads.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torrent/PeerWire.h"

using namespace i2p::torrents;

namespace {

// Pins the wire format by comparing built bytes with literals, and feeds the parsers both good and
// broken input. Str turns a built byte vector into a string so that the two can be compared
// directly. Literals holding zero bytes carry an explicit length, since a string built from a bare
// literal would stop at the first zero. The tests share no state and can run in any order.
std::string Str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

TEST(PeerWire, Handshake) {
  uint8_t ih[20], id[20];
  for (int i = 0; i < 20; i++) {
    ih[i] = uint8_t(i);
    id[i] = uint8_t(100 + i);
  }
  auto hs = BuildHandshake(ih, id);
  ASSERT_EQ(hs.size(), 68u);
  // The length byte 0x13 (19) is a separate literal, because the B after it would be read as
  // another hex digit.
  EXPECT_EQ(Str(hs).substr(0, 20), std::string("\x13") + "BitTorrent protocol");
  // Of the reserved bytes, 0x10 announces the extension protocol and 0x04 the fast extension.
  EXPECT_EQ(Str(hs).substr(20, 8), std::string("\0\0\0\0\0\x10\0\x04", 8));
  EXPECT_EQ(Str(hs).substr(28, 20), std::string(reinterpret_cast<char*>(ih), 20));
  EXPECT_EQ(Str(hs).substr(48, 20), std::string(reinterpret_cast<char*>(id), 20));

  PeerHandshake parsed;
  ASSERT_TRUE(ParseHandshake(hs.data(), hs.size(), parsed));
  EXPECT_EQ(std::memcmp(parsed.infoHash, ih, 20), 0);
  EXPECT_EQ(std::memcmp(parsed.peerId, id, 20), 0);
  // One byte short of the full 68 is refused.
  EXPECT_FALSE(ParseHandshake(hs.data(), 67, parsed));
  // Byte 0 is the length, so this changes the B of the protocol name; the match is case-sensitive.
  hs[1] = 'b';
  EXPECT_FALSE(ParseHandshake(hs.data(), hs.size(), parsed));
}

TEST(PeerWire, Messages) {
  EXPECT_EQ(Str(BuildKeepAlive()), std::string(4, '\0'));
  // The four-byte big-endian length counts the message id but not itself, hence 1 for a message
  // without payload.
  EXPECT_EQ(Str(BuildMessage(ePeerInterested)), std::string("\0\0\0\x01\x02", 5));
  EXPECT_EQ(Str(BuildMessage(ePeerHaveAll)), std::string("\0\0\0\x01\x0e", 5));
  EXPECT_EQ(Str(BuildMessage(ePeerHaveNone)), std::string("\0\0\0\x01\x0f", 5));
  EXPECT_EQ(Str(BuildHave(0x01020304)), std::string("\0\0\0\x05\x04\x01\x02\x03\x04", 9));
  uint8_t bits[2] = {0xA0, 0x80};
  EXPECT_EQ(Str(BuildMessage(ePeerBitfield, bits, 2)), std::string("\0\0\0\x03\x05\xA0\x80", 7));
  std::vector<uint8_t> req;
  AppendBlockMessage(req, ePeerRequest, 1, 16384, 16384);
  // 0x0d is 13: the id plus three four-byte numbers for piece, offset and length. 16384 is 0x4000.
  EXPECT_EQ(Str(req), std::string("\0\0\0\x0d\x06\0\0\0\x01\0\0\x40\0\0\0\x40\0", 17));
  std::vector<uint8_t> rej;
  AppendBlockMessage(rej, ePeerRejectRequest, 2, 0, 7232);
  EXPECT_EQ(Str(rej), std::string("\0\0\0\x0d\x10\0\0\0\x02\0\0\0\0\0\0\x1c\x40", 17));
  uint8_t data[3] = {9, 8, 7};
  // The block's size is not sent separately; it follows from the length, 12 = 1 + 4 + 4 + 3.
  EXPECT_EQ(Str(BuildPiece(1, 2, data, 3)), std::string("\0\0\0\x0c\x07\0\0\0\x01\0\0\0\x02\x09\x08\x07", 16));
  // The literal is split before "de", whose letters would otherwise extend the hex escape. The
  // length 5 covers 0x14, the extension id 3, the dictionary and one data byte.
  EXPECT_EQ(Str(BuildExtended(3, "de", data, 1)), std::string("\0\0\0\x05\x14\x03" "de\x09", 9));
}

TEST(PeerWire, ExtensionHandshake) {
  // Bencoded dictionary keys go in sorted order, so the order of the entries is part of the
  // expected bytes.
  EXPECT_EQ(BuildExtensionHandshake(true, 40000),
            "d1:md7:i2p_dhti3e7:i2p_pexi2e11:ut_metadatai1ee13:metadata_sizei40000e4:reqqi32e1:v4:zorve");
  // without a DHT only two entries
  EXPECT_EQ(BuildExtensionHandshake(false, 0),
            "d1:md7:i2p_pexi2e11:ut_metadatai1ee13:metadata_sizei0e4:reqqi32e1:v4:zorve");

  // The keys are out of order here and are still accepted; the unrelated ut_pex entry must not be
  // taken for i2p_pex.
  auto h = ParseExtensionHandshake(
      "d1:md6:ut_pexi5e7:i2p_pexi7e11:ut_metadatai300e7:i2p_dht1:xe13:metadata_sizei99e4:reqqi100e1:v3:abce");
  ASSERT_TRUE(h.ok);
  EXPECT_EQ(h.utMetadata, uint8_t(300 & 0xFF));  // the low byte
  EXPECT_EQ(h.pex, 7);
  EXPECT_EQ(h.dht, 0);  // not an integer
  EXPECT_EQ(h.metadataSize, 99);
  // The request limit is held between 8 and 24: 100 becomes 24, 4 and -4 become 8, and 12 stays.
  EXPECT_EQ(h.maxRequests, 24u);
  EXPECT_EQ(h.version, "abc");
  EXPECT_EQ(ParseExtensionHandshake("d4:reqqi4ee").maxRequests, 8u);
  EXPECT_EQ(ParseExtensionHandshake("d4:reqqi-4ee").maxRequests, 8u);
  EXPECT_EQ(ParseExtensionHandshake("d4:reqqi12ee").maxRequests, 12u);
  EXPECT_FALSE(ParseExtensionHandshake("d4:reqq").ok);
}

TEST(PeerWire, ExtensionPayloads) {
  EXPECT_EQ(BuildUtMetadata(0, 0), "d8:msg_typei0e5:piecei0ee");
  EXPECT_EQ(BuildUtMetadata(1, 2, 40000), "d8:msg_typei1e5:piecei2e10:total_sizei40000ee");
  auto m = ParseUtMetadata("d8:msg_typei1e5:piecei2e10:total_sizei40000eeDATA");
  EXPECT_EQ(m.msgType, 1);
  EXPECT_EQ(m.piece, 2);
  EXPECT_EQ(m.totalSize, 40000);
  // The dictionary's own length tells where the raw block begins, here at the D of "DATA".
  EXPECT_EQ(m.dictionaryLength, 45u);
  // A truncated dictionary gives message type -1, and an absent piece key gives piece -1.
  EXPECT_EQ(ParseUtMetadata("d8:msg_typei1e5:piecei2").msgType, -1);
  EXPECT_EQ(ParseUtMetadata("d8:msg_typei1ee").piece, -1);
  // Block counts round up: 40000 bytes are two blocks of 16384 and a rest of 7232.
  EXPECT_EQ(MetadataBlocks(40000), 3u);
  EXPECT_EQ(MetadataBlocks(32768), 2u);
  EXPECT_EQ(MetadataBlocks(0), 0u);

  EXPECT_EQ(BuildDHTPort(6881), "d4:porti6881e5:rporti6882ee");
  EXPECT_EQ(ParseDHTPort("d4:porti6881e5:rporti6882ee"), 6881);
  EXPECT_EQ(ParseDHTPort("d4:porti0ee"), 0);
  // A port outside 1 to 65535 gives 0 instead of being cut to 16 bits, which would make 4464 of
  // 70000.
  EXPECT_EQ(ParseDHTPort("d4:porti70000ee"), 0);
  EXPECT_EQ(ParseDHTPort("d4:porti65535ee"), 65535);

  auto pex = [](size_t bytes, size_t max) {
    std::string hashes(bytes, '\0');
    // Each 32-byte hash is filled with its position plus one, so neighbouring hashes differ.
    for (size_t i = 0; i < bytes; i++) hashes[i] = char(i / 32 + 1);
    return ParsePeerExchange(BuildPeerExchange(hashes), max).size();
  };
  // 33 bytes are not a whole number of hashes, so no peer comes out, not even the first.
  EXPECT_EQ(pex(33, 50), 0u);
  EXPECT_EQ(pex(64, 50), 2u);
  EXPECT_EQ(pex(4000 * 32, 50), 50u);
  EXPECT_EQ(BuildPeerExchange(std::string(32, 'a')), "d5:added32:" + std::string(32, 'a') + "e");
}

}  // namespace
