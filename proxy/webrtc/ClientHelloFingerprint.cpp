/*
 * Turns ClientHello bytes or text into the five identifier lists of a ClientHelloFingerprint, and
 * turns such lists into DtlsSettings. FromDatagram works through Reader, whose failure state
 * sticks, while Parse takes the text form that ToText writes and that the recorded list holds.
 * ApplyClientHelloFingerprint translates identifiers into OpenSSL names on a copy of the settings
 * and hands the copy back only after its checks have passed. RandomizeClientHello needs no
 * fingerprint: it reorders and thins settings that are already filled in. Parsing failures come
 * back as an empty optional with a text for callers that ask for one.
 */
#include "ClientHelloFingerprint.h"

#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <random>

namespace glimmet::webrtc
{
	namespace
	{
		// Null means the group has no name here, which makes ApplyClientHelloFingerprint refuse
		// the whole fingerprint rather than leave the group out.
		const char* GroupName(uint16_t id)
		{
			switch (id)
			{
				case 0x0017: return "P-256";
				case 0x0018: return "P-384";
				case 0x0019: return "P-521";
				case 0x001d: return "X25519";
				case 0x001e: return "X448";
				case 0x0100: return "ffdhe2048";
				case 0x0101: return "ffdhe3072";
				case 0x0102: return "ffdhe4096";
				default: return nullptr;
			}
		}

		// Works like GroupName: the names are joined with ':' into the settings' list, and null
		// makes the whole fingerprint fail.
		const char* SigalgName(uint16_t id)
		{
			switch (id)
			{
				case 0x0201: return "rsa_pkcs1_sha1";
				case 0x0202: return "dsa_sha1";
				case 0x0203: return "ecdsa_sha1";
				case 0x0301: return "rsa_pkcs1_sha224";
				case 0x0302: return "dsa_sha224";
				case 0x0303: return "ecdsa_sha224";
				case 0x0402: return "dsa_sha256";
				case 0x0502: return "dsa_sha384";
				case 0x0602: return "dsa_sha512";
				case 0x0401: return "rsa_pkcs1_sha256";
				case 0x0403: return "ecdsa_secp256r1_sha256";
				case 0x0501: return "rsa_pkcs1_sha384";
				case 0x0503: return "ecdsa_secp384r1_sha384";
				case 0x0601: return "rsa_pkcs1_sha512";
				case 0x0603: return "ecdsa_secp521r1_sha512";
				case 0x0804: return "rsa_pss_rsae_sha256";
				case 0x0805: return "rsa_pss_rsae_sha384";
				case 0x0806: return "rsa_pss_rsae_sha512";
				case 0x0807: return "ed25519";
				case 0x0808: return "ed448";
				case 0x0809: return "rsa_pss_pss_sha256";
				case 0x080a: return "rsa_pss_pss_sha384";
				case 0x080b: return "rsa_pss_pss_sha512";
				default: return nullptr;
			}
		}

		// Extensions OpenSSL writes into a DTLS 1.2 ClientHello from the settings we map.
		bool ProducedByOpenSsl(uint16_t type)
		{
			// ApplyClientHelloFingerprint passes over these types, so they are neither refused nor
			// added as extra extensions. 0016, 0017 and 0023 also switch their settings on or off,
			// and 000e decides whether the SRTP profiles are used.
			switch (type)
			{
				case 0x000a: // supported_groups
				case 0x000b: // ec_point_formats
				case 0x000d: // signature_algorithms
				case 0x000e: // use_srtp
				case 0x0016: // encrypt_then_mac
				case 0x0017: // extended_master_secret
				case 0x0023: // session_ticket
				case 0xff01: // renegotiation_info: OpenSSL 3.5 always sends it
					return true;
				default:
					return false;
			}
		}

		// Pads to four lower-case digits, so 0x1d becomes "001d"; Parse accepts at most four per
		// identifier.
		std::string Hex4(uint16_t v)
		{
			char b[8];
			std::snprintf(b, sizeof(b), "%04x", v);
			return b;
		}

		std::string JoinHex(const std::vector<uint16_t>& v)
		{
			std::string s;
			for (size_t i = 0; i < v.size(); i++)
			{
				if (i) s += ',';
				s += Hex4(v[i]);
			}
			return s;
		}

		bool Contains(const std::vector<uint16_t>& v, uint16_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

		// Bounds-checked reader of the ClientHello's bytes.
		struct Reader
		{
			const uint8_t* p;
			size_t left;
			bool ok = true;
			// Reads n bytes, most significant first: c0 2b gives 0xc02b. More than four bytes may
			// be skipped this way, but the value then holds only the last four. After a failure
			// each further call returns 0 and moves nothing, so callers can read several fields
			// and test ok once.
			uint32_t Get(size_t n)
			{
				if (!ok || n > left)
				{
					ok = false;
					return 0;
				}
				uint32_t v = 0;
				for (size_t i = 0; i < n; i++) v = v << 8 | p[i];
				p += n;
				left -= n;
				return v;
			}
			// Splits off the next n bytes as a reader of their own and moves past them, so a
			// nested structure cannot read beyond its stated length. If they do not fit, this
			// reader and the returned one are both marked as failed.
			Reader Sub(size_t n)
			{
				if (!ok || n > left)
				{
					ok = false;
					return {p, 0, false};
				}
				Reader r{p, n};
				p += n;
				left -= n;
				return r;
			}
			// Takes a list of two-byte identifiers that fills the given number of bytes. An odd
			// length fails. Entries beyond CLIENT_HELLO_MAX_ITEMS are dropped without failing, and
			// this reader still moves past them because Sub has already taken the whole list.
			std::vector<uint16_t> List16(size_t bytes)
			{
				std::vector<uint16_t> out;
				Reader r = Sub(bytes);
				if (!r.ok || bytes % 2) ok = false;
				while (ok && r.left >= 2 && out.size() < CLIENT_HELLO_MAX_ITEMS) out.push_back(static_cast<uint16_t>(r.Get(2)));
				return out;
			}
		};
	}

	// Splits the text at ';' into key=value parts and each value at ','. The first bad part ends
	// the parse, so a partly filled fingerprint is never returned.
	std::optional<ClientHelloFingerprint> ClientHelloFingerprint::Parse(const std::string& text, std::string* error)
	{
		auto fail = [error](const std::string& t) -> std::optional<ClientHelloFingerprint> {
			if (error) *error = t;
			return std::nullopt;
		};
		if (text.size() > 16384) return fail("fingerprint text too long");
		ClientHelloFingerprint f;
		std::vector<std::string> seen;
		size_t pos = 0;
		while (pos < text.size())
		{
			size_t end = text.find(';', pos);
			std::string part = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
			pos = end == std::string::npos ? text.size() : end + 1;
			// Lets a trailing or doubled ';' pass.
			if (part.empty()) continue;
			auto eq = part.find('=');
			if (eq == std::string::npos) return fail("fingerprint: missing '=' in \"" + part.substr(0, 32) + "\"");
			// Only the first '=' separates; a later one lands in an identifier and is refused
			// there.
			std::string key = part.substr(0, eq), value = part.substr(eq + 1);
			if (std::find(seen.begin(), seen.end(), key) != seen.end()) return fail("fingerprint: " + key + " given twice");
			seen.push_back(key);
			// Picks the list that the key fills, so that one loop below serves all five keys.
			std::vector<uint16_t>* list = key == "ciphers" ? &f.cipherSuites : key == "extensions" ? &f.extensions :
				key == "groups" ? &f.groups : key == "sigalgs" ? &f.signatureAlgorithms : key == "srtp" ? &f.srtpProfiles : nullptr;
			if (!list) return fail("fingerprint: unknown key " + key.substr(0, 32));
			// An empty value such as "srtp=" skips the loop and leaves the list empty, which is
			// allowed.
			size_t vp = 0;
			while (vp < value.size())
			{
				size_t ve = value.find(',', vp);
				std::string item = value.substr(vp, ve == std::string::npos ? std::string::npos : ve - vp);
				vp = ve == std::string::npos ? value.size() : ve + 1;
				unsigned v = 0;
				auto r = std::from_chars(item.data(), item.data() + item.size(), v, 16);
				// The whole item must be hexadecimal digits: "0x17" fails because reading stops at
				// the 'x'. The limit of four characters keeps the value within 16 bits for the
				// cast below. An empty item, as in "c02b,,c02f", is refused, but a comma at the
				// very end of a value is not seen as one.
				if (item.empty() || item.size() > 4 || r.ec != std::errc() || r.ptr != item.data() + item.size())
					return fail("fingerprint: invalid identifier \"" + item.substr(0, 8) + "\" in " + key);
				if (list->size() >= CLIENT_HELLO_MAX_ITEMS) return fail("fingerprint: list too long in " + key);
				list->push_back(static_cast<uint16_t>(v));
			}
		}
		// Cipher suites are the only list that must be there; the others may be missing or empty.
		if (f.cipherSuites.empty()) return fail("fingerprint: no cipher suites");
		return f;
	}

	// Writes all five keys, empty lists included, in a fixed order. Five full lists of 512
	// identifiers take about 12,800 characters, which stays below the length limit in Parse.
	std::string ClientHelloFingerprint::ToText() const
	{
		return "ciphers=" + JoinHex(cipherSuites) + ";extensions=" + JoinHex(extensions) + ";groups=" + JoinHex(groups) +
			";sigalgs=" + JoinHex(signatureAlgorithms) + ";srtp=" + JoinHex(srtpProfiles);
	}

	std::optional<ClientHelloFingerprint> ClientHelloFingerprint::FromDatagram(const uint8_t* data, size_t len, std::string* error)
	{
		auto fail = [error](const char* t) -> std::optional<ClientHelloFingerprint> {
			if (error) *error = t;
			return std::nullopt;
		};
		// the ClientHello, reassembled from the handshake records of the datagram (in order)
		std::vector<uint8_t> body;
		// The full message length, taken from the first fragment; later fragments must state the
		// same one.
		uint32_t length = 0;
		bool first = true;
		Reader dgram{data, len};
		while (dgram.ok && dgram.left > 0)
		{
			if (dgram.Get(1) != 22) return fail("ClientHello: not a handshake record");
			dgram.Get(2 + 2 + 6); // version, epoch, sequence number
			// The length is read first, then that many bytes are split off; dgram is left at the
			// start of the next record.
			Reader hs = dgram.Sub(dgram.Get(2));
			if (!dgram.ok) return fail("ClientHello: record shorter than its length");
			if (hs.Get(1) != 1) return fail("ClientHello: not a ClientHello");
			uint32_t total = hs.Get(3);
			hs.Get(2); // message sequence
			uint32_t offset = hs.Get(3), fragment = hs.Get(3);
			// The cap on total also bounds how far body can grow, as no fragment may reach past
			// the stated length.
			if (!hs.ok || fragment > hs.left || total > 65536) return fail("ClientHello: malformed fragment");
			if (first) length = total;
			first = false;
			// Each fragment must start exactly where the previous one ended. For a message of 300
			// bytes, offset 0 with 200 bytes and then offset 200 with 100 bytes pass; a gap, an
			// overlap or a repeat fails.
			if (total != length || offset != body.size() || offset + fragment > length) return fail("ClientHello: fragments out of order");
			body.insert(body.end(), hs.p, hs.p + fragment);
			// Once the message is complete, later records in the datagram are not looked at.
			if (body.size() == length) break;
		}
		if (first || body.size() != length) return fail("ClientHello: incomplete");
		Reader hs{body.data(), body.size()};
		Reader ch = hs.Sub(length);
		// The fields have to be read in this order, as each read moves ch to the next one. A field
		// that does not fit makes all later reads fail too, so the one check after the compression
		// methods covers them all.
		ch.Get(2);             // client version
		ch.Sub(32);            // random
		ch.Sub(ch.Get(1));     // session id
		ch.Sub(ch.Get(1));     // cookie
		ClientHelloFingerprint f;
		f.cipherSuites = ch.List16(ch.Get(2));
		ch.Sub(ch.Get(1));     // compression methods
		if (!ch.ok) return fail("ClientHello: truncated");
		if (ch.left == 0) return f; // no extensions
		Reader ext = ch.Sub(ch.Get(2));
		// Stops without an error at CLIENT_HELLO_MAX_ITEMS extensions and ignores the rest.
		while (ext.ok && ext.left > 0 && f.extensions.size() < CLIENT_HELLO_MAX_ITEMS)
		{
			uint16_t type = static_cast<uint16_t>(ext.Get(2));
			Reader body = ext.Sub(ext.Get(2));
			if (!ext.ok) break;
			f.extensions.push_back(type);
			// These three extensions begin with a list length in bytes. Whatever follows the list,
			// such as the MKI in use_srtp, is left unread.
			if (type == 0x000a) f.groups = body.List16(body.Get(2));
			else if (type == 0x000d) f.signatureAlgorithms = body.List16(body.Get(2));
			else if (type == 0x000e) f.srtpProfiles = body.List16(body.Get(2));
			if (!body.ok) return fail("ClientHello: malformed extension");
		}
		if (!ext.ok) return fail("ClientHello: truncated extensions");
		return f;
	}

	Error ApplyClientHelloFingerprint(const ClientHelloFingerprint& f, DtlsSettings& settings)
	{
		// Works on a copy, so a failure at any later point leaves the caller's settings as they
		// were.
		DtlsSettings s = settings;
		// cipher suites by their OpenSSL names, in order
		SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
		SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
		if (!ssl)
		{
			SSL_CTX_free(ctx);
			return std::string("cannot make an OpenSSL context");
		}
		std::string ciphers;
		Error failure;
		for (auto id: f.cipherSuites)
		{
			if (id == 0x00ff) continue; // the renegotiation SCSV: OpenSSL sends the renegotiation_info extension instead
			unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
			const SSL_CIPHER* c = SSL_CIPHER_find(ssl, bytes);
			// OpenSSL configures TLS 1.3 suites apart from the cipher list built here, so they
			// cannot be offered through it.
			if (!c || std::string(SSL_CIPHER_get_version(c)) == "TLSv1.3")
			{
				// Leaves the loop instead of returning, so that ssl and ctx are freed first.
				failure = "cipher suite 0x" + Hex4(id) + " cannot be offered";
				break;
			}
			if (!ciphers.empty()) ciphers += ':';
			ciphers += SSL_CIPHER_get_name(c);
		}
		SSL_free(ssl);
		SSL_CTX_free(ctx);
		if (failure) return failure;
		s.cipherList = ciphers;

		std::string groups;
		for (auto id: f.groups)
		{
			const char* n = GroupName(id);
			if (!n) return "group 0x" + Hex4(id) + " cannot be offered";
			if (!groups.empty()) groups += ':';
			groups += n;
		}
		// Without groups in the fingerprint the settings keep the ones they had; signature
		// algorithms below are treated alike.
		if (!groups.empty()) s.groups = groups;
		std::string sigalgs;
		for (auto id: f.signatureAlgorithms)
		{
			const char* n = SigalgName(id);
			if (!n) return "signature algorithm 0x" + Hex4(id) + " cannot be offered";
			if (!sigalgs.empty()) sigalgs += ':';
			sigalgs += n;
		}
		if (!sigalgs.empty()) s.sigalgs = sigalgs;
		for (auto id: f.srtpProfiles)
			if (!SrtpProfileName(id)) return "DTLS-SRTP profile " + std::to_string(id) + " cannot be offered";
		// The extension list decides: without use_srtp the profiles are cleared, even if the
		// fingerprint names some.
		s.srtpProfiles = Contains(f.extensions, 0x000e) ? f.srtpProfiles : std::vector<uint16_t>{};

		s.extendedMasterSecret = Contains(f.extensions, 0x0017);
		s.encryptThenMac = Contains(f.extensions, 0x0016);
		s.sessionTickets = Contains(f.extensions, 0x0023);
		s.extraClientExtensions.clear();
		for (auto type: f.extensions)
		{
			if (ProducedByOpenSsl(type)) continue;
			// OpenSSL does not let an application add an extension that it handles itself, so such
			// a type is refused here.
			if (SSL_extension_supported(type)) return "extension 0x" + Hex4(type) + " cannot be produced";
			s.extraClientExtensions.push_back(type);
		}
		if (auto e = CheckDtlsSettings(s)) return e;
		// OpenSSL leaves out what its security level refuses: every suite asked for must be offered
		auto offered = OfferedCipherSuites(s);
		for (auto id: f.cipherSuites)
			if (id != 0x00ff && !Contains(offered, id)) return "cipher suite 0x" + Hex4(id) + " cannot be offered";
		settings = s;
		return std::nullopt;
	}

	const std::vector<std::string>& RecordedClientHellos()
	{
		// recorded from peers in our tests (the ClientHello as the DTLS server saw it)
		static const std::vector<std::string> recorded = {
			// Debian 12's python3-aiortc 1.4.0 (pyOpenSSL on OpenSSL 3.0) as DTLS client, less its six
			// CCM8 suites, which OpenSSL 3.5 no longer offers at its default security level
			"ciphers=c02c,c030,00a3,009f,cca9,cca8,ccaa,c0ad,c09f,c05d,c061,c057,c053,c02b,c02f,00a2,009e,c0ac,c09e,c05c,"
			"c060,c056,c052,c024,c028,006b,006a,c023,c027,0067,0040,c00a,c014,0039,0038,c009,c013,0033,0032,009d,"
			"c09d,c051,009c,c09c,c050,003d,003c,0035,002f,00ff;extensions=000b,000a,0023,000e,0016,0017,000d;"
			"groups=001d,0017,001e,0019,0018;sigalgs=0403,0503,0603,0807,0808,0809,080a,080b,0804,0805,0806,0401,0501,0601,"
			"0303,0301,0302,0402,0502,0602;srtp=0001",
		};
		return recorded;
	}

	std::optional<ClientHelloFingerprint> RandomRecordedClientHello(std::string* error)
	{
		const auto& all = RecordedClientHellos();
		// Also keeps the modulo below from dividing by zero.
		if (all.empty())
		{
			if (error) *error = "no recorded ClientHello";
			return std::nullopt;
		}
		uint32_t r = 0;
		RAND_bytes(reinterpret_cast<unsigned char*>(&r), sizeof(r));
		return ClientHelloFingerprint::Parse(all[r % all.size()], error);
	}

	void RandomizeClientHello(DtlsSettings& settings, uint64_t seed)
	{
		// All choices draw from this one generator in turn, so adding, removing or moving a draw
		// changes what a given seed yields. std::shuffle may also differ between standard
		// libraries.
		std::mt19937_64 rng(seed);
		auto split = [](const std::string& list) {
			std::vector<std::string> out;
			size_t pos = 0;
			while (pos <= list.size())
			{
				size_t end = list.find(':', pos);
				if (end == std::string::npos) end = list.size();
				// Skips empty names, so an empty setting gives an empty list.
				if (end > pos) out.push_back(list.substr(pos, end - pos));
				pos = end + 1;
			}
			return out;
		};
		auto join = [](const std::vector<std::string>& v) {
			std::string s;
			for (size_t i = 0; i < v.size(); i++) s += (i ? ":" : "") + v[i];
			return s;
		};
		auto shuffleKeep = [&](std::vector<std::string> v, size_t keepAtLeast) {
			std::shuffle(v.begin(), v.end(), rng);
			// Cuts the shuffled list to a random length between keepAtLeast and its full size:
			// with 5 suites and a minimum of 0, rng() % 6 keeps 0 to 5.
			if (v.size() > keepAtLeast) v.resize(keepAtLeast + rng() % (v.size() - keepAtLeast + 1));
			return v;
		};
		// keep enough that any WebRTC peer finds a match: ECDSA suites stay, P-256 stays
		auto ciphers = split(settings.cipherList);
		// Suites with ECDSA in their name are never dropped: 3 of them and 4 others give a list of
		// 3 to 7.
		std::vector<std::string> ecdsa, other;
		for (auto& c: ciphers) (c.find("ECDSA") != std::string::npos ? ecdsa : other).push_back(c);
		std::shuffle(ecdsa.begin(), ecdsa.end(), rng);
		auto rest = shuffleKeep(other, 0);
		ecdsa.insert(ecdsa.end(), rest.begin(), rest.end());
		// Mixes from the second place on, so an ECDSA suite stays first whenever the list has one.
		std::shuffle(ecdsa.begin() + 1, ecdsa.end(), rng);
		settings.cipherList = join(ecdsa);
		auto groups = split(settings.groups);
		std::shuffle(groups.begin(), groups.end(), rng);
		// Added at the end only if missing; an empty group list becomes just P-256.
		if (std::find(groups.begin(), groups.end(), "P-256") == groups.end()) groups.push_back("P-256");
		settings.groups = join(groups);
		settings.extendedMasterSecret = true; // peers may insist on it
		settings.sessionTickets = rng() % 2 == 0;
		settings.encryptThenMac = rng() % 2 == 0;
		std::shuffle(settings.srtpProfiles.begin(), settings.srtpProfiles.end(), rng);
	}
}
