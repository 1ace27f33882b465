/*
 * Computes CRC-32C and uses it to write and check the checksum of SCTP packets. Crc32cUpdate picks
 * the SSE4.2 instruction or the lookup tables when it runs, and both give the same result. The
 * update functions take and return the unfinished CRC, so data can be fed in pieces, as
 * SctpChecksumValid does.
 */
#include "Crc32c.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace glimmet::webrtc
{
	namespace
	{
		// Slicing by 8 over the reflected polynomial 0x82F63B78, for CPUs without the instruction.
		using Tables = std::array<std::array<uint32_t, 256>, 8>;
		const Tables& SoftTables()
		{
			static const Tables t = [] {
				Tables r{};
				for (uint32_t i = 0; i < 256; i++)
				{
					uint32_t c = i;
					// The subtraction gives all ones when the low bit is set and zero otherwise,
					// so the polynomial is applied without a branch.
					for (int k = 0; k < 8; k++) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1)));
					r[0][i] = c;
				}
				// r[s][i] is the effect of byte i followed by s zero bytes. It builds on r[s - 1]
				// and needs the whole of r[0] first.
				for (uint32_t i = 0; i < 256; i++)
					for (size_t s = 1; s < 8; s++) r[s][i] = (r[s - 1][i] >> 8) ^ r[0][r[s - 1][i] & 0xFF];
				return r;
			}();
			return t;
		}

		uint32_t Le32(const uint8_t* p)
		{
			return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
				static_cast<uint32_t>(p[3]) << 24;
		}

		uint32_t SoftUpdate(uint32_t crc, const uint8_t* p, size_t len)
		{
			const Tables& t = SoftTables();
			while (len >= 8)
			{
				// the first byte in the low bits, as the reflected CRC takes them
				uint32_t lo = Le32(p) ^ crc, hi = Le32(p + 4);
				// The first byte has seven more after it in the block, hence t[7]; the last has
				// none, hence t[0].
				crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
					t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
				p += 8;
				len -= 8;
			}
			while (len--) crc = (crc >> 8) ^ t[0][(crc ^ *p++) & 0xFF];
			return crc;
		}

#if defined(__x86_64__)
		__attribute__((target("sse4.2"))) uint32_t HardUpdate(uint32_t crc, const uint8_t* p, size_t len)
		{
			uint64_t c = crc;
			while (len >= 8)
			{
				uint64_t v;
				// Copying allows p to have any alignment.
				std::memcpy(&v, p, 8);
				c = _mm_crc32_u64(c, v);
				p += 8;
				len -= 8;
			}
			auto c32 = static_cast<uint32_t>(c);
			while (len--) c32 = _mm_crc32_u8(c32, *p++);
			return c32;
		}

		// read at static initialisation, which may come before libgcc's own reading of the CPU
		const bool g_Hardware = [] {
			__builtin_cpu_init();
			return __builtin_cpu_supports("sse4.2") != 0;
		}();
#else
		const bool g_Hardware = false;
#endif
	}

	bool Crc32cHardware() { return g_Hardware; }

	// Uses the tables even where the instruction is available.
	uint32_t Crc32cUpdateTable(uint32_t crc, const uint8_t* data, size_t len) { return SoftUpdate(crc, data, len); }

	uint32_t Crc32cUpdate(uint32_t crc, const uint8_t* data, size_t len)
	{
#if defined(__x86_64__)
		if (g_Hardware) return HardUpdate(crc, data, len);
#endif
		return SoftUpdate(crc, data, len);
	}

	bool SealSctpPacket(uint8_t* packet, size_t len)
	{
		if (len < SCTP_COMMON_HEADER_SIZE) return false;
		// The checksum is computed with its own field set to zero, so this must come first.
		std::memset(packet + SCTP_CHECKSUM_OFFSET, 0, 4);
		uint32_t crc = Crc32c(packet, len);
		// Stored low byte first: 0x11223344 becomes 44 33 22 11.
		for (int i = 0; i < 4; i++) packet[SCTP_CHECKSUM_OFFSET + i] = static_cast<uint8_t>(crc >> (8 * i));
		return true;
	}

	bool SctpChecksumValid(const uint8_t* packet, size_t len)
	{
		if (len < SCTP_COMMON_HEADER_SIZE) return false;
		// Four zeros stand in for the stored checksum, so the packet is checked without being
		// changed or copied.
		static const uint8_t zeros[4] = {0, 0, 0, 0};
		uint32_t crc = Crc32cUpdate(CRC32C_INIT, packet, SCTP_CHECKSUM_OFFSET);
		crc = Crc32cUpdate(crc, zeros, 4);
		crc = Crc32cFinish(Crc32cUpdate(crc, packet + SCTP_COMMON_HEADER_SIZE, len - SCTP_COMMON_HEADER_SIZE));
		return crc == Le32(packet + SCTP_CHECKSUM_OFFSET);
	}
}
