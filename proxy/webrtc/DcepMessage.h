#ifndef GLIMMET_WEBRTC_DCEP_MESSAGE_H
#define GLIMMET_WEBRTC_DCEP_MESSAGE_H

// Data Channel Establishment Protocol messages (RFC 8832): DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK, carried on the channel's own stream with PPID 50.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glimmet::webrtc
{
	// SCTP payload protocol identifiers of WebRTC (RFC 8831 section 8).
	enum : uint32_t
	{
		PPID_DCEP = 50,
		PPID_STRING = 51,
		PPID_BINARY_PARTIAL = 52, // deprecated
		PPID_BINARY = 53,
		PPID_STRING_PARTIAL = 54, // deprecated
		PPID_STRING_EMPTY = 56,
		PPID_BINARY_EMPTY = 57,
	};

	enum : uint8_t
	{
		DCEP_ACK = 0x02,
		DCEP_OPEN = 0x03,
	};

	enum : uint8_t
	{
		DCEP_CHANNEL_RELIABLE = 0x00,
		DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT = 0x01,
		DCEP_CHANNEL_PARTIAL_RELIABLE_TIMED = 0x02,
		DCEP_CHANNEL_UNORDERED_FLAG = 0x80,
	};

	const size_t DCEP_OPEN_HEADER_SIZE = 12;

	struct DcepOpen
	{
		uint8_t channelType = DCEP_CHANNEL_RELIABLE;
		uint16_t priority = 0;
		uint32_t reliabilityParameter = 0;
		std::string label;
		std::string protocol;

		bool Ordered() const { return !(channelType & DCEP_CHANNEL_UNORDERED_FLAG); }
		std::vector<uint8_t> Encode() const;
		// nullopt with *error on a malformed message
		static std::optional<DcepOpen> Decode(const uint8_t* data, size_t len, std::string* error = nullptr);
	};

	std::vector<uint8_t> EncodeDcepAck();
}

#endif
