/*
 * Converts session descriptions and ICE candidates between text and structures, and picks out what
 * a data channel connection needs. Sdp::Parse splits text into session lines and media sections
 * without judging most of their content; ReadDataMedia then takes the ICE, DTLS and SCTP values
 * from the first fitting section. BuildDataSdp goes the other way, assembling sections that
 * Serialize writes out. Parsers return nullopt on bad input and put the reason into error unless
 * it is null.
 */
#include "Sdp.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace glimmet::webrtc
{
	namespace
	{
		void SetError(std::string* error, const std::string& text)
		{
			if (error) *error = text;
		}

		// Only spaces separate words, and a run of them yields no empty word: "a  b" gives "a" and
		// "b". A tab stays part of its word.
		std::vector<std::string> SplitWords(const std::string& s)
		{
			std::vector<std::string> words;
			size_t i = 0;
			while (i < s.size())
			{
				while (i < s.size() && s[i] == ' ') i++;
				size_t start = i;
				while (i < s.size() && s[i] != ' ') i++;
				if (i > start) words.emplace_back(s.substr(start, i - start));
			}
			return words;
		}

		template<typename T>
		bool ParseNumber(const std::string& s, T& out)
		{
			if (s.empty()) return false;
			auto r = std::from_chars(s.data(), s.data() + s.size(), out);
			// The whole string has to be the number, so "12x" fails, and so does a value too large
			// for T, such as 70000 for 16 bits. Callers rely on this as their range check.
			return r.ec == std::errc() && r.ptr == s.data() + s.size();
		}

		std::string Lower(std::string s)
		{
			// The cast is needed because tolower is undefined for negative char values.
			for (auto& c: s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
			return s;
		}

		std::vector<SdpAttribute> AttributesOf(const std::vector<SdpLine>& lines)
		{
			std::vector<SdpAttribute> out;
			for (const auto& l: lines)
				if (l.type == 'a') out.push_back(SplitSdpAttribute(l.value));
			return out;
		}

		// The first match wins when a key is repeated. A flag without a colon gives an empty
		// string, not nullopt, and HasAttribute depends on that difference.
		std::optional<std::string> AttributeOf(const std::vector<SdpLine>& lines, const std::string& key)
		{
			for (const auto& l: lines)
			{
				if (l.type != 'a') continue;
				auto a = SplitSdpAttribute(l.value);
				if (a.key == key) return a.value;
			}
			return std::nullopt;
		}
	}

	SdpAttribute SplitSdpAttribute(const std::string& lineValue)
	{
		SdpAttribute a;
		// Only the first colon splits, so the value may hold more of them: "fingerprint:sha-256
		// AB:CD" gives "fingerprint" and "sha-256 AB:CD".
		auto colon = lineValue.find(':');
		if (colon == std::string::npos)
			a.key = lineValue;
		else
		{
			a.key = lineValue.substr(0, colon);
			a.value = lineValue.substr(colon + 1);
			a.hasValue = true;
		}
		return a;
	}

	std::string SdpMedia::MediaType() const
	{
		auto f = MediaFields();
		return f.empty() ? std::string() : f[0];
	}

	// Relies on the first line of a section being its m= line, as Parse and BuildDataSdp store it.
	// For a usual m= line the fields are media, port, protocol and then formats.
	std::vector<std::string> SdpMedia::MediaFields() const
	{
		if (lines.empty()) return {};
		return SplitWords(lines[0].value);
	}

	std::vector<SdpAttribute> SdpMedia::Attributes() const { return AttributesOf(lines); }

	// Searches this section only; falling back to the session's attributes is up to the caller.
	std::optional<std::string> SdpMedia::Attribute(const std::string& key) const { return AttributeOf(lines, key); }

	bool SdpMedia::HasAttribute(const std::string& key) const { return Attribute(key).has_value(); }

	std::vector<SdpAttribute> Sdp::SessionAttributes() const { return AttributesOf(session); }

	std::optional<std::string> Sdp::SessionAttribute(const std::string& key) const { return AttributeOf(session, key); }

	// Goes through the text line by line. Lines before the first m= belong to the session, and
	// each m= opens a section that takes the lines up to the next one. The limits on text, lines
	// and sections bound the work and memory that a remote description can cost.
	std::optional<Sdp> Sdp::Parse(const std::string& text, std::string* error)
	{
		if (text.size() > SDP_MAX_TEXT_SIZE)
		{
			SetError(error, "sdp: text too long");
			return std::nullopt;
		}
		Sdp sdp;
		size_t pos = 0, count = 0;
		while (pos < text.size())
		{
			size_t end = text.find('\n', pos);
			std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
			// Moved on before the checks below, so that the continue for an empty line cannot loop
			// forever.
			pos = end == std::string::npos ? text.size() : end + 1;
			// Accepts both CRLF and a bare line feed.
			if (!line.empty() && line.back() == '\r') line.pop_back();
			if (line.empty())
			{
				// only a final empty line (the text's last line feed) is allowed
				if (pos < text.size())
				{
					SetError(error, "sdp: empty line");
					return std::nullopt;
				}
				continue;
			}
			if (++count > SDP_MAX_LINES)
			{
				SetError(error, "sdp: too many lines");
				return std::nullopt;
			}
			// Two characters are enough: "s=" passes with an empty value. "a=mid:0" becomes type
			// 'a' with value "mid:0".
			if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z')
			{
				SetError(error, "sdp: invalid line: " + line.substr(0, 64));
				return std::nullopt;
			}
			SdpLine l{line[0], line.substr(2)};
			if (count == 1 && l.type != 'v')
			{
				SetError(error, "sdp: first line is not v=");
				return std::nullopt;
			}
			if (l.type == 'm')
			{
				if (sdp.media.size() >= SDP_MAX_MEDIA)
				{
					SetError(error, "sdp: too many media sections");
					return std::nullopt;
				}
				// MediaFields users can count on media, port, protocol and one format in a parsed
				// section.
				if (SplitWords(l.value).size() < 4)
				{
					SetError(error, "sdp: invalid m= line");
					return std::nullopt;
				}
				sdp.media.emplace_back();
				sdp.media.back().lines.push_back(std::move(l));
			}
			else if (sdp.media.empty())
				sdp.session.push_back(std::move(l));
			else
				sdp.media.back().lines.push_back(std::move(l));
		}
		// The first line has to be v= and goes to the session, so this catches only text without a
		// line in it, such as "" or a lone line feed.
		if (sdp.session.empty())
		{
			SetError(error, "sdp: empty description");
			return std::nullopt;
		}
		return sdp;
	}

	std::string Sdp::Serialize() const
	{
		std::string out;
		auto put = [&out](const SdpLine& l) {
			out += l.type;
			out += '=';
			out += l.value;
			out += "\r\n";
		};
		for (const auto& l: session) put(l);
		for (const auto& m: media)
			for (const auto& l: m.lines) put(l);
		return out;
	}

	// Takes the bare value or one with "candidate:" or "a=candidate:" in front. Eight fields are
	// fixed: foundation, component, transport, priority, address, port, the word "typ" and the
	// type; name and value pairs may follow.
	std::optional<IceCandidate> IceCandidate::Parse(const std::string& value, std::string* error)
	{
		std::string v = value;
		// "a=" has to go first, since "candidate:" is looked for only at the start.
		if (v.rfind("a=", 0) == 0) v = v.substr(2);
		if (v.rfind("candidate:", 0) == 0) v = v.substr(10);
		auto w = SplitWords(v);
		if (w.size() < 8 || w[6] != "typ")
		{
			SetError(error, "candidate: too few fields");
			return std::nullopt;
		}
		IceCandidate c;
		c.foundation = w[0];
		// Parsed in a wide type so that the range check sees the real value before it is narrowed
		// to 16 bits.
		unsigned long component = 0;
		if (c.foundation.empty() || c.foundation.size() > 32 || !ParseNumber(w[1], component) ||
			component < 1 || component > 256)
		{
			SetError(error, "candidate: invalid foundation or component");
			return std::nullopt;
		}
		c.component = static_cast<uint16_t>(component);
		c.transport = w[2];
		if (!ParseNumber(w[3], c.priority))
		{
			SetError(error, "candidate: invalid priority");
			return std::nullopt;
		}
		c.address = w[4];
		if (c.address.empty() || c.address.size() > 255 || !ParseNumber(w[5], c.port))
		{
			SetError(error, "candidate: invalid address or port");
			return std::nullopt;
		}
		c.type = w[7];
		size_t i = 8;
		// Takes two words a round. With 11 words, i goes from 8 to 10 and stops with one word left
		// over, which the check after the loop refuses; with 8 words the loop does not run.
		while (i + 1 < w.size())
		{
			if (w[i] == "raddr")
			{
				c.relatedAddress = w[i + 1];
				c.hasRelated = true;
			}
			else if (w[i] == "rport")
			{
				if (!ParseNumber(w[i + 1], c.relatedPort))
				{
					SetError(error, "candidate: invalid rport");
					return std::nullopt;
				}
				c.hasRelated = true;
			}
			else
				c.extensions.emplace_back(w[i], w[i + 1]);
			i += 2;
		}
		if (i != w.size())
		{
			SetError(error, "candidate: odd extension field");
			return std::nullopt;
		}
		return c;
	}

	std::string IceCandidate::ToAttributeValue() const
	{
		std::ostringstream s;
		s << foundation << ' ' << component << ' ' << transport << ' ' << priority << ' ' << address << ' ' << port
		  << " typ " << type;
		// Either raddr or rport alone sets hasRelated, but both are written, with an all-zero
		// address standing in for a missing one.
		if (hasRelated) s << " raddr " << (relatedAddress.empty() ? "0.0.0.0" : relatedAddress) << " rport " << relatedPort;
		for (const auto& e: extensions) s << ' ' << e.first << ' ' << e.second;
		return s.str();
	}

	// False for a host name, which Parse accepts as an address; no lookup is made.
	bool IceCandidate::AddressIsIp() const
	{
		// Large enough for the 16 bytes of an IPv6 address; IPv4 uses 4.
		unsigned char buf[16];
		return inet_pton(AF_INET, address.c_str(), buf) == 1 || inet_pton(AF_INET6, address.c_str(), buf) == 1;
	}

	// Only the first data section counts. If a required value in it is missing or malformed the
	// whole read fails, even when a later section would do.
	std::optional<DataMediaInfo> ReadDataMedia(const Sdp& sdp, std::string* error)
	{
		for (size_t i = 0; i < sdp.media.size(); i++)
		{
			const auto& m = sdp.media[i];
			auto f = m.MediaFields();
			// Searching for "SCTP" admits the older "DTLS/SCTP" as well as "UDP/DTLS/SCTP" and
			// "TCP/DTLS/SCTP".
			if (f.size() < 4 || f[0] != "application" || f[2].find("SCTP") == std::string::npos) continue;
			DataMediaInfo info;
			info.mediaIndex = i;
			info.protocol = f[2];
			// In the older form the fourth field of the m= line is the SCTP port; in the newer one
			// it is a name and the port has its own attribute.
			info.legacySctpmap = f[2] == "DTLS/SCTP";
			if (info.legacySctpmap)
			{
				if (!ParseNumber(f[3], info.sctpPort))
				{
					SetError(error, "sdp: invalid sctp port in m= line");
					return std::nullopt;
				}
			}
			// A value in the section overrides the one given for the whole session. The mid is
			// read without this fallback because it names a single section.
			auto attr = [&](const std::string& key) {
				auto v = m.Attribute(key);
				return v ? v : sdp.SessionAttribute(key);
			};
			info.mid = m.Attribute("mid").value_or("");
			info.iceUfrag = attr("ice-ufrag").value_or("");
			info.icePwd = attr("ice-pwd").value_or("");
			if (info.iceUfrag.empty() || info.icePwd.empty() || info.iceUfrag.size() > 256 || info.icePwd.size() > 256)
			{
				SetError(error, "sdp: missing ICE credentials");
				return std::nullopt;
			}
			if (auto fp = attr("fingerprint"))
			{
				auto w = SplitWords(*fp);
				if (w.size() != 2)
				{
					SetError(error, "sdp: invalid fingerprint");
					return std::nullopt;
				}
				// Lower case, so that "SHA-256" and "sha-256" compare equal later.
				info.fingerprintAlgorithm = Lower(w[0]);
				auto digest = ParseFingerprint(w[1]);
				if (!digest)
				{
					SetError(error, "sdp: invalid fingerprint");
					return std::nullopt;
				}
				info.fingerprint = *digest;
			}
			else
			{
				SetError(error, "sdp: missing fingerprint");
				return std::nullopt;
			}
			// Left empty when absent, which is not an error here.
			info.setup = attr("setup").value_or("");
			if (auto p = m.Attribute("sctp-port"))
			{
				if (!ParseNumber(*p, info.sctpPort))
				{
					SetError(error, "sdp: invalid sctp-port");
					return std::nullopt;
				}
			}
			// Read last, so its port replaces one from the m= line or from sctp-port. A bad number
			// here does not fail the description.
			if (auto sm = m.Attribute("sctpmap"))
			{
				auto w = SplitWords(*sm);
				if (!w.empty()) ParseNumber(w[0], info.sctpPort);
			}
			if (auto mms = m.Attribute("max-message-size"))
			{
				// Parsed as 64 bits so that 5000000000 is capped at 4294967295 instead of being
				// refused.
				uint64_t v = 0;
				if (!ParseNumber(*mms, v))
				{
					SetError(error, "sdp: invalid max-message-size");
					return std::nullopt;
				}
				// 0 means "no limit"; keep it in 32 bits
				info.maxMessageSize = v == 0 || v > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
			}
			for (const auto& a: m.Attributes())
			{
				if (a.key != "candidate") continue;
				if (info.candidates.size() >= SDP_MAX_CANDIDATES) break;
				// A candidate that cannot be parsed is skipped, so one of an unknown form does not
				// spoil the rest. Skipped ones do not count towards the limit.
				if (auto c = IceCandidate::Parse(a.value)) info.candidates.push_back(std::move(*c));
			}
			return info;
		}
		SetError(error, "sdp: no data-channel media section");
		return std::nullopt;
	}

	// Builds a description with one data section and a refusal for each entry of rejected.
	// dataIndex is the position of the data section and must be at most rejected.size().
	std::string BuildDataSdp(const LocalMediaParams& p)
	{
		Sdp sdp;
		sdp.session.push_back({'v', "0"});
		sdp.session.push_back({'o', "- " + std::to_string(p.sessionId) + " " + std::to_string(p.sessionVersion) + " IN IP4 0.0.0.0"});
		sdp.session.push_back({'s', "-"});
		sdp.session.push_back({'t', "0 0"});
		// The group names the data section alone; refused sections stay out of it.
		if (p.bundle) sdp.session.push_back({'a', "group:BUNDLE " + p.mid});
		sdp.session.push_back({'a', "msid-semantic: WMS"});

		// Port 9 and the all-zero address are the customary placeholders: the real addresses are
		// in the candidate lines.
		SdpMedia data;
		if (p.legacySctpmap)
			data.lines.push_back({'m', "application 9 DTLS/SCTP " + std::to_string(p.sctpPort)});
		else
			data.lines.push_back({'m', "application 9 UDP/DTLS/SCTP webrtc-datachannel"});
		data.lines.push_back({'c', "IN IP4 0.0.0.0"});
		for (const auto& c: p.candidates) data.lines.push_back({'a', "candidate:" + c.ToAttributeValue()});
		if (p.endOfCandidates) data.lines.push_back({'a', "end-of-candidates"});
		data.lines.push_back({'a', "ice-ufrag:" + p.iceUfrag});
		data.lines.push_back({'a', "ice-pwd:" + p.icePwd});
		data.lines.push_back({'a', "fingerprint:" + p.fingerprintAlgorithm + " " + FormatFingerprint(p.fingerprint)});
		data.lines.push_back({'a', "setup:" + p.setup});
		data.lines.push_back({'a', "mid:" + p.mid});
		if (p.legacySctpmap)
			data.lines.push_back({'a', "sctpmap:" + std::to_string(p.sctpPort) + " webrtc-datachannel 1024"});
		else
			data.lines.push_back({'a', "sctp-port:" + std::to_string(p.sctpPort)});
		data.lines.push_back({'a', "max-message-size:" + std::to_string(p.maxMessageSize)});

		// An answer has to keep the order and number of the offer's sections. With two rejected
		// and dataIndex 1, the result is rejected[0], the data section, rejected[1].
		size_t total = p.rejected.size() + 1;
		size_t r = 0;
		for (size_t i = 0; i < total; i++)
		{
			if (i == p.dataIndex)
			{
				sdp.media.push_back(data);
				continue;
			}
			// a refused section: same media and protocol, port 0, its mid kept
			const auto& src = p.rejected[r++];
			auto f = src.MediaFields();
			SdpMedia m;
			// "audio 5004 RTP/AVP 0 8" becomes "audio 0 RTP/AVP 0 8". The defaults fill in for a
			// source section whose m= line is missing or short.
			std::string line = (f.size() > 0 ? f[0] : std::string("audio")) + " 0 " + (f.size() > 2 ? f[2] : std::string("UDP/TLS/RTP/SAVPF"));
			for (size_t k = 3; k < f.size(); k++) line += " " + f[k];
			// An m= line needs at least one format; Parse refuses fewer than four fields.
			if (f.size() <= 3) line += " 0";
			m.lines.push_back({'m', line});
			m.lines.push_back({'c', "IN IP4 0.0.0.0"});
			if (auto mid = src.Attribute("mid")) m.lines.push_back({'a', "mid:" + *mid});
			m.lines.push_back({'a', "inactive"});
			sdp.media.push_back(std::move(m));
		}
		return sdp.Serialize();
	}

	std::string FormatFingerprint(const std::vector<uint8_t>& digest)
	{
		static const char* hex = "0123456789ABCDEF";
		std::string s;
		for (size_t i = 0; i < digest.size(); i++)
		{
			if (i) s += ':';
			// High digit first: the bytes 10 and 255 give "0A:FF". An empty digest gives an empty
			// string.
			s += hex[digest[i] >> 4];
			s += hex[digest[i] & 15];
		}
		return s;
	}

	std::optional<std::vector<uint8_t>> ParseFingerprint(const std::string& text)
	{
		// pairs of hex digits separated by ':', 1 to 64 bytes
		if (text.empty() || (text.size() + 1) % 3 != 0 || (text.size() + 1) / 3 > 64) return std::nullopt;
		std::vector<uint8_t> out;
		auto nibble = [](char c) -> int {
			if (c >= '0' && c <= '9') return c - '0';
			if (c >= 'a' && c <= 'f') return c - 'a' + 10;
			if (c >= 'A' && c <= 'F') return c - 'A' + 10;
			return -1;
		};
		// n bytes take 3n - 1 characters, so 32 bytes are 95. The length check above ensures that
		// each step has two digits to read, and only the last byte has no separator after it.
		for (size_t i = 0; i < text.size(); i += 3)
		{
			int hi = nibble(text[i]), lo = nibble(text[i + 1]);
			if (hi < 0 || lo < 0) return std::nullopt;
			if (i + 2 < text.size() && text[i + 2] != ':') return std::nullopt;
			out.push_back(static_cast<uint8_t>(hi << 4 | lo));
		}
		return out;
	}
}
