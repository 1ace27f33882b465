// SCTP's checksum: ours (the CPU's instruction and our table) against usrsctp's own, and the
// sealing and checking of packets that SctpAssociation does in place of usrsctp.
#include "Crc32c.h"

#include <usrsctp.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include <vector>

using namespace glimmet::webrtc;

namespace
{
	std::vector<uint8_t> Bytes(size_t n, uint32_t seed)
	{
		std::vector<uint8_t> v(n);
		uint32_t x = seed * 2654435761u + 1;
		for (auto& b: v)
		{
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			b = static_cast<uint8_t>(x);
		}
		return v;
	}
}

TEST(Crc32c, MatchesUsrsctpAtEveryLengthAndAlignment)
{
	const uint8_t check[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
	EXPECT_EQ(Crc32c(check, sizeof(check)), 0xE3069283u); // the standard check value of CRC-32C
	EXPECT_EQ(Crc32cFinish(Crc32cUpdateTable(CRC32C_INIT, check, sizeof(check))), 0xE3069283u);
	// lengths around the 8-byte steps and the packet sizes, at every offset within a word
	auto data = Bytes(1300, 7);
	for (size_t len: {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 100, 1187, 1199, 1200, 1201, 1288})
		for (size_t offset = 0; offset < 8; offset++)
		{
			SCOPED_TRACE("length " + std::to_string(len) + " offset " + std::to_string(offset));
			auto* p = data.data() + offset;
			uint32_t theirs = usrsctp_crc32c(p, len);
			EXPECT_EQ(Crc32c(p, len), theirs);
			EXPECT_EQ(Crc32cFinish(Crc32cUpdateTable(CRC32C_INIT, p, len)), theirs);
			// fed in two pieces split anywhere: the running CRC carries over
			size_t cut = len / 3 + offset % 2;
			if (cut <= len)
			{
				EXPECT_EQ(Crc32cFinish(Crc32cUpdate(Crc32cUpdate(CRC32C_INIT, p, cut), p + cut, len - cut)), theirs);
				EXPECT_EQ(Crc32cFinish(Crc32cUpdateTable(Crc32cUpdateTable(CRC32C_INIT, p, cut), p + cut, len - cut)), theirs);
			}
		}
}

TEST(Crc32c, SealedPacketChecksOutAndAnyFlippedBitIsCaught)
{
	for (size_t len: {12, 13, 28, 1200})
	{
		SCOPED_TRACE("packet of " + std::to_string(len));
		auto packet = Bytes(len, static_cast<uint32_t>(len));
		EXPECT_FALSE(SctpChecksumValid(packet.data(), packet.size())) << "random bytes taken for a sealed packet";
		ASSERT_TRUE(SealSctpPacket(packet.data(), packet.size()));
		EXPECT_TRUE(SctpChecksumValid(packet.data(), packet.size()));
		// the bytes usrsctp would have written: its CRC over the packet with a zero checksum field
		auto zeroed = packet;
		for (size_t i = 8; i < 12; i++) zeroed[i] = 0;
		uint32_t theirs = usrsctp_crc32c(zeroed.data(), zeroed.size());
		EXPECT_EQ(std::memcmp(packet.data() + 8, &theirs, 4), 0);
		for (size_t i = 0; i < len; i++)
			for (int bit = 0; bit < 8; bit++)
			{
				auto bad = packet;
				bad[i] ^= static_cast<uint8_t>(1u << bit);
				ASSERT_FALSE(SctpChecksumValid(bad.data(), bad.size())) << "byte " << i << " bit " << bit;
			}
	}
	uint8_t tiny[11] = {};
	EXPECT_FALSE(SealSctpPacket(tiny, sizeof(tiny)));
	EXPECT_FALSE(SctpChecksumValid(tiny, sizeof(tiny)));
}
