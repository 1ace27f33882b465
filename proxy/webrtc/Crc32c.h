#ifndef GLIMMET_WEBRTC_CRC32C_H
#define GLIMMET_WEBRTC_CRC32C_H

// CRC32c (Castagnoli), the checksum of SCTP's common header (RFC 4960 appendix B, RFC 3309).
// usrsctp is told that the checksum is offloaded, and we compute it ourselves: with the CPU's
// crc32 instruction where there is one, which is far cheaper than the library's table walk
// (a tenth of the connection thread's time in the profile).

#include <cstddef>
#include <cstdint>

namespace glimmet::webrtc
{
	const uint32_t CRC32C_INIT = 0xFFFFFFFFu;

	// Feeds bytes into a running CRC (start with CRC32C_INIT).
	uint32_t Crc32cUpdate(uint32_t crc, const uint8_t* data, size_t len);
	// The same with the table of our own, which Crc32cUpdate takes where the CPU has no instruction.
	uint32_t Crc32cUpdateTable(uint32_t crc, const uint8_t* data, size_t len);
	// The CRC of a message (the final inversion done); SCTP stores it least significant byte first.
	inline uint32_t Crc32cFinish(uint32_t crc) { return ~crc; }
	inline uint32_t Crc32c(const uint8_t* data, size_t len) { return Crc32cFinish(Crc32cUpdate(CRC32C_INIT, data, len)); }

	const size_t SCTP_COMMON_HEADER_SIZE = 12; // ports, verification tag, checksum
	const size_t SCTP_CHECKSUM_OFFSET = 8;

	// Writes the checksum of an SCTP packet into its common header; false when too short.
	bool SealSctpPacket(uint8_t* packet, size_t len);
	// Whether the checksum in the packet's common header is right (the packet is not changed).
	bool SctpChecksumValid(const uint8_t* packet, size_t len);
	// Whether the CPU's instruction is used (else a table of our own).
	bool Crc32cHardware();
}

#endif
