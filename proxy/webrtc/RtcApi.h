#ifndef GLIMMET_WEBRTC_RTC_API_H
#define GLIMMET_WEBRTC_RTC_API_H

// Entry of the WebRTC layer: the engine settings (`RtcSettings`) and the API object made from
// them (`RtcApi`), from which peer connections are created. A new API object is made for every
// peer connection; it takes its own view of the system's network interfaces when made.

#include "ClientHelloFingerprint.h"
#include "DtlsTransport.h"
#include "IceAgent.h"
#include "RtcTypes.h"

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace glimmet::webrtc
{
	class RtcPeerConnection;

	struct ICEServer
	{
		std::vector<std::string> urls; // "stun:host[:port]"; other schemes are ignored
	};

	struct RtcConfiguration
	{
		std::vector<ICEServer> iceServers;
	};

	// A parsed "stun:" URL; nullopt (with *error) when it is not one.
	struct StunServer
	{
		std::string host;
		uint16_t port = 3478;
	};
	std::optional<StunServer> ParseStunUrl(const std::string& url, std::string* error = nullptr);

	// libnice takes one STUN server per agent: the first URL that parses and resolves (IP, port);
	// an empty address when none does.
	std::pair<std::string, uint16_t> PickStunServer(const RtcConfiguration& config);

	class RtcSettings
	{
		public:
			// Loopback candidates are gathered only when this is on (default off).
			void SetIncludeLoopbackCandidate(bool include) { m_IncludeLoopback = include; }
			// Candidates are gathered only on interfaces whose name the filter accepts.
			void SetInterfaceFilter(std::function<bool(const std::string&)> filter) { m_InterfaceFilter = std::move(filter); }
			// The view of the system's network; unset, the API object reads the interfaces itself.
			void SetNetworkInterfaces(std::vector<LocalInterfaceAddress> interfaces) { m_Interfaces = std::move(interfaces); }
			// Local UDP ports for ICE, both ends included; fails with "Invalid port range: min > max".
			Error SetEphemeralUDPPortRange(uint16_t min, uint16_t max);
			// One-to-one NAT addresses, announced as server-reflexive candidates.
			void SetNAT1To1IPs(std::vector<std::string> ips) { m_Nat1To1 = std::move(ips); }
			// Multicast DNS is never used: our host candidates carry addresses and remote ".local"
			// candidates are ignored. Kept for the callers that say so.
			void DisableMulticastDNS() {}
			// The DTLS server skips the HelloVerifyRequest cookie exchange (default on).
			void SetDTLSInsecureSkipHelloVerify(bool skip) { m_Dtls.cookieExchange = !skip; }
			// DTLS-SRTP profiles offered, in order; those OpenSSL cannot offer (3 to 6) are left out
			// and returned.
			std::vector<uint16_t> SetSRTPProtectionProfiles(const std::vector<uint16_t>& profiles);
			// Our ClientHello as close to the fingerprint as OpenSSL allows; fails (settings unchanged)
			// when the fingerprint needs more.
			Error SetClientHelloFingerprint(const ClientHelloFingerprint& fingerprint)
			{
				return ApplyClientHelloFingerprint(fingerprint, m_Dtls);
			}
			// Shuffles what our ClientHello offers (repeatable for one seed).
			void RandomizeClientHello(uint64_t seed) { glimmet::webrtc::RandomizeClientHello(m_Dtls, seed); }
			// What shapes our ClientHello (ciphers, groups, signature algorithms, extensions).
			DtlsSettings& DTLS() { return m_Dtls; }
			const DtlsSettings& DTLS() const { return m_Dtls; }

		private:
			friend class RtcApi;
			friend class RtcPeerConnection;
			bool m_IncludeLoopback = false;
			std::function<bool(const std::string&)> m_InterfaceFilter;
			std::optional<std::vector<LocalInterfaceAddress>> m_Interfaces;
			uint16_t m_MinPort = 0, m_MaxPort = 0;
			std::vector<std::string> m_Nat1To1;
			DtlsSettings m_Dtls;
	};

	class RtcApi
	{
		public:
			explicit RtcApi(RtcSettings settings);
			// Creates a peer connection; the error text is the failure's.
			std::pair<std::shared_ptr<RtcPeerConnection>, Error> NewPeerConnection(const RtcConfiguration& config) const;

		private:
			RtcSettings m_Settings;
			std::vector<LocalInterfaceAddress> m_Interfaces;
	};
}

#endif
