#ifndef GLIMMET_WEBRTC_SDP_H
#define GLIMMET_WEBRTC_SDP_H

// SDP codec: a line model that keeps every line in order (so an edited description re-serialises
// unchanged apart from the edit), ICE candidate lines, and the reading and writing of the one
// data-only media section a WebRTC data-channel session uses.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glimmet::webrtc
{
	const size_t SDP_MAX_TEXT_SIZE = 256 * 1024;  // longest SDP text accepted
	const size_t SDP_MAX_LINES = 4096;            // most lines accepted in one SDP text
	const size_t SDP_MAX_MEDIA = 64;              // most media sections accepted
	const size_t SDP_MAX_CANDIDATES = 256;        // most remote candidates taken from one section

	struct SdpLine
	{
		char type = 'a';   // the letter before "="
		std::string value; // the text after "="
	};

	// An attribute line split at its first ":": "a=key:value", or "a=flag" with no value.
	struct SdpAttribute
	{
		std::string key;
		std::string value;
		bool hasValue = false;
	};
	SdpAttribute SplitSdpAttribute(const std::string& lineValue);

	struct SdpMedia
	{
		std::vector<SdpLine> lines; // lines[0] is the "m=" line

		std::string MediaType() const;                   // first word of the m= line
		std::vector<std::string> MediaFields() const;    // the m= line's words
		std::vector<SdpAttribute> Attributes() const;    // every a= line, in order
		std::optional<std::string> Attribute(const std::string& key) const; // first a=key value
		bool HasAttribute(const std::string& key) const;
	};

	class Sdp
	{
		public:
			// Parses an SDP text (lines end in CR LF or LF); nullopt with *error set on malformed input.
			static std::optional<Sdp> Parse(const std::string& text, std::string* error = nullptr);
			std::string Serialize() const; // every line followed by CR LF

			std::vector<SdpAttribute> SessionAttributes() const;
			std::optional<std::string> SessionAttribute(const std::string& key) const;

			std::vector<SdpLine> session; // lines before the first m= line, "v=" first
			std::vector<SdpMedia> media;
	};

	// One ICE candidate (RFC 8839 section 5.1).
	struct IceCandidate
	{
		std::string foundation;
		uint16_t component = 1;
		std::string transport; // "udp" or "tcp", as written
		uint32_t priority = 0;
		std::string address;   // IP literal or host name (".local" names included)
		uint16_t port = 0;
		std::string type;      // "host", "srflx", "prflx", "relay"
		std::string relatedAddress;
		uint16_t relatedPort = 0;
		bool hasRelated = false;
		std::vector<std::pair<std::string, std::string>> extensions; // in order

		// Reads the value of an "a=candidate" attribute, with or without the leading "candidate:".
		static std::optional<IceCandidate> Parse(const std::string& value, std::string* error = nullptr);
		std::string ToAttributeValue() const; // the value of an a=candidate line (without "candidate:")
		bool AddressIsIp() const;
	};

	// What a data-channel session needs from one side's description.
	struct DataMediaInfo
	{
		size_t mediaIndex = 0;    // index of the data section in Sdp::media
		std::string mid;
		std::string iceUfrag;
		std::string icePwd;
		std::string fingerprintAlgorithm; // lower case, e.g. "sha-256"
		std::vector<uint8_t> fingerprint;
		std::string setup;        // "actpass", "active", "passive", "holdconn" or empty
		uint16_t sctpPort = 5000;
		uint32_t maxMessageSize = 65536;
		bool legacySctpmap = false; // "DTLS/SCTP <port>" with a=sctpmap
		std::string protocol;     // the m= line's protocol field
		std::vector<IceCandidate> candidates; // every parseable candidate, in order
	};

	// Finds the first SCTP application section and reads it; session-level ICE credentials and
	// fingerprint apply when the section has none. nullopt with *error when unusable.
	std::optional<DataMediaInfo> ReadDataMedia(const Sdp& sdp, std::string* error = nullptr);

	// What we announce in our own description.
	struct LocalMediaParams
	{
		uint64_t sessionId = 0;
		uint64_t sessionVersion = 2;
		std::string mid = "0";
		std::string iceUfrag;
		std::string icePwd;
		std::string fingerprintAlgorithm = "sha-256";
		std::vector<uint8_t> fingerprint;
		std::string setup;
		uint16_t sctpPort = 5000;
		uint32_t maxMessageSize = 262144;
		bool legacySctpmap = false;
		bool bundle = true;          // a=group:BUNDLE with our mid
		bool endOfCandidates = false;
		std::vector<IceCandidate> candidates;
		// Sections of the remote offer that we refuse (audio, video): echoed back with port 0.
		std::vector<SdpMedia> rejected;
		size_t dataIndex = 0;        // position of our data section among the sections
	};
	std::string BuildDataSdp(const LocalMediaParams& params);

	std::string FormatFingerprint(const std::vector<uint8_t>& digest); // "AB:CD:..."
	std::optional<std::vector<uint8_t>> ParseFingerprint(const std::string& text);
}

#endif
