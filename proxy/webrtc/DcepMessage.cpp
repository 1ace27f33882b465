/*
 * Turns a data channel's opening parameters into the bytes of a DATA_CHANNEL_OPEN message and
 * back, numbers most significant byte first. A 12 byte header carries the two text lengths; the
 * label and then the protocol follow it without terminators. Encode and Decode share no state but
 * must agree on that layout.
 */
#include "DcepMessage.h"

namespace glimmet::webrtc
{
	std::vector<uint8_t> DcepOpen::Encode() const
	{
		std::vector<uint8_t> out;
		out.reserve(DCEP_OPEN_HEADER_SIZE + label.size() + protocol.size());
		auto put16 = [&out](uint16_t v) {
			out.push_back(static_cast<uint8_t>(v >> 8));
			out.push_back(static_cast<uint8_t>(v));
		};
		out.push_back(DCEP_OPEN);
		out.push_back(channelType);
		put16(priority);
		out.push_back(static_cast<uint8_t>(reliabilityParameter >> 24));
		out.push_back(static_cast<uint8_t>(reliabilityParameter >> 16));
		out.push_back(static_cast<uint8_t>(reliabilityParameter >> 8));
		out.push_back(static_cast<uint8_t>(reliabilityParameter));
		put16(static_cast<uint16_t>(label.size()));
		put16(static_cast<uint16_t>(protocol.size()));
		out.insert(out.end(), label.begin(), label.end());
		out.insert(out.end(), protocol.begin(), protocol.end());
		return out;
	}

	std::optional<DcepOpen> DcepOpen::Decode(const uint8_t* data, size_t len, std::string* error)
	{
		auto fail = [error](const char* text) -> std::optional<DcepOpen> {
			if (error) *error = text;
			return std::nullopt;
		};
		if (len < DCEP_OPEN_HEADER_SIZE) return fail("DCEP: open message too short");
		if (data[0] != DCEP_OPEN) return fail("DCEP: not an open message");
		DcepOpen o;
		o.channelType = data[1];
		// Masking off the unordered bit leaves the reliability kind: 0x82 is checked as 0x02 and
		// passes, 0x03 is refused. channelType itself keeps the bit, which Ordered() reads.
		switch (o.channelType & ~DCEP_CHANNEL_UNORDERED_FLAG)
		{
			case DCEP_CHANNEL_RELIABLE:
			case DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT:
			case DCEP_CHANNEL_PARTIAL_RELIABLE_TIMED:
				break;
			default:
				return fail("DCEP: unknown channel type");
		}
		o.priority = static_cast<uint16_t>(data[2] << 8 | data[3]);
		o.reliabilityParameter = static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
			static_cast<uint32_t>(data[6]) << 8 | data[7];
		size_t labelLen = static_cast<size_t>(data[8] << 8 | data[9]);
		size_t protoLen = static_cast<size_t>(data[10] << 8 | data[11]);
		// Each length is at most 65535, so the sum cannot wrap. Bytes past the protocol are
		// ignored: lengths 3 and 0 need 15 bytes, and a 16th changes nothing.
		if (len < DCEP_OPEN_HEADER_SIZE + labelLen + protoLen) return fail("DCEP: open message shorter than its lengths");
		o.label.assign(reinterpret_cast<const char*>(data) + DCEP_OPEN_HEADER_SIZE, labelLen);
		o.protocol.assign(reinterpret_cast<const char*>(data) + DCEP_OPEN_HEADER_SIZE + labelLen, protoLen);
		return o;
	}

	std::vector<uint8_t> EncodeDcepAck() { return {DCEP_ACK}; }
}
