#ifndef GLIMMET_WEBRTC_CLIENT_HELLO_FINGERPRINT_H
#define GLIMMET_WEBRTC_CLIENT_HELLO_FINGERPRINT_H

// DTLS ClientHello fingerprints: what a ClientHello offers (cipher suites, extensions, groups,
// signature algorithms, DTLS-SRTP profiles, each in order), read from a recorded ClientHello or
// from our text form, and mapped onto the DTLS settings that shape our own ClientHello.
//
// OpenSSL builds the ClientHello itself, so the mapping covers what its settings reach: the order
// of cipher suites, groups, signature algorithms and SRTP profiles, the extended master secret,
// session tickets and encrypt-then-MAC toggles, and empty extensions of types OpenSSL does not
// know. The order of OpenSSL's own extensions is its own; it always sends renegotiation_info
// (in place of the SCSV cipher suite). A fingerprint that needs more (a cipher, group or algorithm OpenSSL
// lacks or its security level refuses, an extension OpenSSL knows but we cannot fill) fails.
//
// Text form: "ciphers=c02b,c02f;extensions=0017,ff01,000a;groups=001d,0017;sigalgs=0403,0804;srtp=0007,0001"
// (hexadecimal identifiers, keys in any order, each at most once, unknown keys refused).

#include "DtlsTransport.h"
#include "RtcTypes.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace glimmet::webrtc
{
	const size_t CLIENT_HELLO_MAX_ITEMS = 512; // longest list taken from one ClientHello or text

	struct ClientHelloFingerprint
	{
		std::vector<uint16_t> cipherSuites;
		std::vector<uint16_t> extensions;
		std::vector<uint16_t> groups;
		std::vector<uint16_t> signatureAlgorithms;
		std::vector<uint16_t> srtpProfiles;

		static std::optional<ClientHelloFingerprint> Parse(const std::string& text, std::string* error = nullptr);
		std::string ToText() const;
		// Reads the first DTLS record of a datagram holding an unfragmented ClientHello.
		static std::optional<ClientHelloFingerprint> FromDatagram(const uint8_t* data, size_t len, std::string* error = nullptr);
		bool operator==(const ClientHelloFingerprint&) const = default;
	};

	// Maps the fingerprint onto the settings; the failure text names what OpenSSL cannot offer.
	Error ApplyClientHelloFingerprint(const ClientHelloFingerprint& fingerprint, DtlsSettings& settings);

	// The fingerprints we carry, in text form, and one of them chosen at random.
	const std::vector<std::string>& RecordedClientHellos();
	std::optional<ClientHelloFingerprint> RandomRecordedClientHello(std::string* error = nullptr);

	// Shuffles the order of the offered cipher suites, groups and signature algorithms and drops
	// a random part of the optional ones; the seed makes a run repeatable.
	void RandomizeClientHello(DtlsSettings& settings, uint64_t seed);
}

#endif
