/*
 * Turns the engine settings into peer connections, and the STUN URLs of a configuration into one
 * numeric address. RtcApi settles its interface list once, when it is made, and NewPeerConnection
 * passes that list and the settings to each connection's Init. PickStunServer runs apart from
 * this: it takes the URLs in order through ParseStunUrl and then Resolve, and stops at the first
 * that passes both. Resolve waits for the system's resolver, so the calling thread can block
 * there.
 */
#include "RtcApi.h"

#include "RtcLog.h"
#include "RtcPeerConnection.h"

#include <netdb.h>
#include <sys/socket.h>
#include <arpa/inet.h>

#include <charconv>

namespace glimmet::webrtc
{
	std::optional<StunServer> ParseStunUrl(const std::string& url, std::string* error)
	{
		auto fail = [error](const std::string& t) -> std::optional<StunServer> {
			if (error) *error = t;
			return std::nullopt;
		};
		if (url.rfind("stun:", 0) != 0) return fail("not a stun: URL");
		std::string rest = url.substr(5);
		// The query goes before host and port are split, so "stun:host:3479?transport=udp" leaves
		// "host:3479".
		auto q = rest.find('?');
		if (q != std::string::npos) rest = rest.substr(0, q);
		StunServer s;
		std::string portText;
		// Brackets keep an IPv6 address's own colons apart from the port's: "[::1]:3479" gives
		// host "::1" and port text "3479".
		if (!rest.empty() && rest[0] == '[')
		{
			auto close = rest.find(']');
			if (close == std::string::npos) return fail("unterminated IPv6 address");
			s.host = rest.substr(1, close - 1);
			if (close + 1 < rest.size())
			{
				if (rest[close + 1] != ':') return fail("invalid text after address");
				portText = rest.substr(close + 2);
			}
		}
		else
		{
			auto colon = rest.find(':');
			s.host = rest.substr(0, colon);
			if (colon != std::string::npos) portText = rest.substr(colon + 1);
		}
		if (s.host.empty()) return fail("empty host");
		// A bare trailing colon, as in "host:", must also come in here: its empty port text then
		// fails to parse instead of passing as the default 3478. The host check above ensures that
		// rest has a last character.
		if (!portText.empty() || rest.back() == ':')
		{
			unsigned port = 0;
			auto r = std::from_chars(portText.data(), portText.data() + portText.size(), port);
			// The end pointer check refuses trailing text such as "3479x". 65536 still fits in
			// unsigned, so the range is checked before the cast would wrap it to 0.
			if (r.ec != std::errc() || r.ptr != portText.data() + portText.size() || port == 0 || port > 65535)
				return fail("invalid port");
			s.port = static_cast<uint16_t>(port);
		}
		return s;
	}

	Error RtcSettings::SetEphemeralUDPPortRange(uint16_t min, uint16_t max)
	{
		// Equal ends are accepted as a range of one port; a refused range leaves the earlier one
		// in place.
		if (max < min) return std::string("Invalid port range: min > max");
		m_MinPort = min;
		m_MaxPort = max;
		return std::nullopt;
	}

	std::vector<uint16_t> RtcSettings::SetSRTPProtectionProfiles(const std::vector<uint16_t>& profiles)
	{
		std::vector<uint16_t> kept, dropped;
		for (auto p: profiles) (SrtpProfileName(p) ? kept : dropped).push_back(p);
		m_Dtls.srtpProfiles = kept;
		return dropped;
	}

	RtcApi::RtcApi(RtcSettings settings): m_Settings(std::move(settings))
	{
		// An empty list that was set still counts as set, so the system is not read then.
		m_Interfaces = m_Settings.m_Interfaces ? *m_Settings.m_Interfaces : ListLocalAddresses();
	}

	std::pair<std::shared_ptr<RtcPeerConnection>, Error> RtcApi::NewPeerConnection(const RtcConfiguration& config) const
	{
		std::shared_ptr<RtcPeerConnection> pc(new RtcPeerConnection());
		if (auto e = pc->Init(m_Settings, m_Interfaces, config)) return {nullptr, e};
		return {pc, std::nullopt};
	}

	namespace
	{
		// The first address of a host name (IPv4 first); empty when it does not resolve.
		std::string Resolve(const std::string& host)
		{
			addrinfo hints{};
			// With one socket type asked for, the resolver does not repeat each address for every
			// type.
			hints.ai_socktype = SOCK_DGRAM;
			addrinfo* res = nullptr;
			if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
			std::string v4, v6;
			for (addrinfo* i = res; i; i = i->ai_next)
			{
				char buf[INET6_ADDRSTRLEN] = {0};
				if (i->ai_family == AF_INET && v4.empty())
				{
					inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ai_addr)->sin_addr, buf, sizeof(buf));
					v4 = buf;
				}
				else if (i->ai_family == AF_INET6 && v6.empty())
				{
					inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(i->ai_addr)->sin6_addr, buf, sizeof(buf));
					v6 = buf;
				}
			}
			freeaddrinfo(res);
			return v4.empty() ? v6 : v4;
		}
	}

	// libnice takes one STUN server per agent: the first URL that parses and resolves.
	std::pair<std::string, uint16_t> PickStunServer(const RtcConfiguration& config)
	{
		for (const auto& server: config.iceServers)
			for (const auto& url: server.urls)
			{
				auto s = ParseStunUrl(url);
				if (!s) continue;
				std::string ip = Resolve(s->host);
				// A name that does not resolve only costs its own URL; the search goes on with the
				// next.
				if (ip.empty())
				{
					RtcLog(RtcLogLevel::Warning, "ICE: cannot resolve STUN server ", s->host);
					continue;
				}
				return {ip, s->port};
			}
		return {"", 0};
	}
}
