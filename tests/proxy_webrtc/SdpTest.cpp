/*
 * Feeds fixed text and byte strings to the parsers of session descriptions, ICE candidates,
 * fingerprints, DCEP messages and STUN URLs, and compares the results with values written out by
 * hand. The session description tests go in two steps: Sdp::Parse splits the text into session
 * lines and media sections, then ReadDataMedia draws the data channel parameters from that tree.
 * Serialize and BuildDataSdp go the other way, back to text. The shared browser offer is constant,
 * so tests that alter it do so on a string copy or on the parsed tree. The last tests check
 * settings by the error they return, where an empty optional means success.
 */
#include "DcepMessage.h"
#include "RtcApi.h"
#include "Sdp.h"

#include <gtest/gtest.h>

using namespace glimmet::webrtc;

namespace
{
	// An offer as a browser writes it: session-level group, one data section, candidates of
	// several kinds including an mDNS name.
	const char* kBrowserOffer =
		"v=0\r\n"
		"o=- 4611731400430051336 2 IN IP4 127.0.0.1\r\n"
		"s=-\r\n"
		"t=0 0\r\n"
		"a=group:BUNDLE 0\r\n"
		"a=extmap-allow-mixed\r\n"
		"a=msid-semantic: WMS\r\n"
		"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
		"c=IN IP4 203.0.113.7\r\n"
		"a=candidate:1 1 udp 2113937151 3c9f2d34-1b.local 54321 typ host generation 0 network-cost 999\r\n"
		"a=candidate:2 1 udp 1677729535 203.0.113.7 61000 typ srflx raddr 0.0.0.0 rport 0 generation 0\r\n"
		"a=candidate:3 1 tcp 1518280447 192.168.1.2 9 typ host tcptype active generation 0\r\n"
		"a=ice-ufrag:abcd\r\n"
		"a=ice-pwd:0123456789abcdefghijklmn\r\n"
		"a=ice-options:trickle\r\n"
		"a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n"
		"a=setup:actpass\r\n"
		"a=mid:0\r\n"
		"a=sctp-port:5000\r\n"
		"a=max-message-size:262144\r\n";
}

TEST(SdpCodec, ParsesAndReserialisesByteExact)
{
	auto sdp = Sdp::Parse(kBrowserOffer);
	ASSERT_TRUE(sdp);
	// The seven are v=, o=, s=, t= and the three a= lines before m=. The m= line closes the
	// session part and is itself the first line of its media section.
	EXPECT_EQ(sdp->session.size(), 7u);
	ASSERT_EQ(sdp->media.size(), 1u);
	EXPECT_EQ(sdp->media[0].MediaType(), "application");
	EXPECT_EQ(sdp->Serialize(), kBrowserOffer);
	// LF-only input is read the same and written with CR LF
	std::string lf = kBrowserOffer;
	// Erasing one character at the match removes just the CR and keeps the LF, so the search ends
	// once no pair is left.
	for (size_t p; (p = lf.find("\r\n")) != std::string::npos;) lf.erase(p, 1);
	auto sdp2 = Sdp::Parse(lf);
	ASSERT_TRUE(sdp2);
	EXPECT_EQ(sdp2->Serialize(), kBrowserOffer);
}

TEST(SdpCodec, ReadsTheDataSection)
{
	auto sdp = Sdp::Parse(kBrowserOffer);
	ASSERT_TRUE(sdp);
	std::string error;
	auto info = ReadDataMedia(*sdp, &error);
	ASSERT_TRUE(info) << error;
	EXPECT_EQ(info->mid, "0");
	EXPECT_EQ(info->iceUfrag, "abcd");
	EXPECT_EQ(info->icePwd, "0123456789abcdefghijklmn");
	EXPECT_EQ(info->fingerprintAlgorithm, "sha-256");
	// SHA-256 gives 32 bytes. Checking the first and the last one shows that the whole
	// colon-separated list was read in order.
	ASSERT_EQ(info->fingerprint.size(), 32u);
	EXPECT_EQ(info->fingerprint[0], 0x0A);
	EXPECT_EQ(info->fingerprint[31], 0xF9);
	EXPECT_EQ(info->setup, "actpass");
	EXPECT_EQ(info->sctpPort, 5000);
	EXPECT_EQ(info->maxMessageSize, 262144u);
	EXPECT_FALSE(info->legacySctpmap);
	ASSERT_EQ(info->candidates.size(), 3u);
	// The first candidate carries a .local name in place of an address. It must still be kept in
	// the list, and AddressIsIp is how a caller tells that the name needs resolving first.
	EXPECT_FALSE(info->candidates[0].AddressIsIp());
	EXPECT_EQ(info->candidates[1].type, "srflx");
	EXPECT_TRUE(info->candidates[1].hasRelated);
	EXPECT_EQ(info->candidates[2].transport, "tcp");
}

// The older form names the port in the m= line and describes it with a=sctpmap, with no
// a=sctp-port. The ICE credentials and the fingerprint stand above the first m= line, so the
// reader has to fall back to the session level when the data section has none.
TEST(SdpCodec, LegacySctpmapAndSessionLevelCredentials)
{
	const char* legacy =
		"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
		"a=ice-ufrag:sess\r\na=ice-pwd:sessionpassword123456\r\n"
		"a=fingerprint:SHA-1 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF:00:11:22:33\r\n"
		"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\na=mid:audio\r\n"
		"m=application 9 DTLS/SCTP 5001\r\nc=IN IP4 0.0.0.0\r\na=sctpmap:5001 webrtc-datachannel 1024\r\na=mid:data\r\n";
	auto sdp = Sdp::Parse(legacy);
	ASSERT_TRUE(sdp);
	auto info = ReadDataMedia(*sdp);
	ASSERT_TRUE(info);
	// The index counts all media sections, not just data ones: audio is 0, so the data section is
	// 1.
	EXPECT_EQ(info->mediaIndex, 1u);
	EXPECT_TRUE(info->legacySctpmap);
	EXPECT_EQ(info->sctpPort, 5001);
	EXPECT_EQ(info->iceUfrag, "sess");
	// The input spells it SHA-1. The algorithm name comes back in lower case, so callers can
	// compare it directly.
	EXPECT_EQ(info->fingerprintAlgorithm, "sha-1");
	EXPECT_EQ(info->fingerprint.size(), 20u);
	EXPECT_EQ(info->maxMessageSize, 65536u); // RFC 8841 default when absent
}

TEST(SdpCodec, RejectsMalformedInput)
{
	struct Case
	{
		const char* name;
		std::string text;
	} cases[] = {
		{"empty", ""},
		{"no v= first", "o=- 1 1 IN IP4 0.0.0.0\r\nv=0\r\n"},
		{"line without =", "v=0\r\nhello\r\n"},
		{"upper-case type", "v=0\r\nA=x\r\n"},
		{"empty line inside", "v=0\r\n\r\ns=-\r\n"},
		{"short m= line", "v=0\r\nm=application 9\r\n"},
		{"too long", "v=0\r\n" + std::string(SDP_MAX_TEXT_SIZE, 'a')},
	};
	for (const auto& c: cases)
	{
		std::string error;
		EXPECT_FALSE(Sdp::Parse(c.text, &error)) << c.name;
		EXPECT_FALSE(error.empty()) << c.name;
	}
	std::string many = "v=0\r\n";
	// Together with the v= line this makes SDP_MAX_LINES + 2 lines. Each is well formed, so it is
	// their number that has to cause the rejection.
	for (size_t i = 0; i < SDP_MAX_LINES + 1; i++) many += "a=x\r\n";
	EXPECT_FALSE(Sdp::Parse(many));
}

// Each case breaks one thing in the browser offer while leaving it well-formed SDP. Parse
// therefore has to succeed and the error has to come from ReadDataMedia: a port of 70000, for
// instance, is fine as attribute text but does not fit in 16 bits.
TEST(SdpCodec, DataSectionErrors)
{
	struct Case
	{
		const char* name;
		std::string from, to;
	} cases[] = {
		{"no ufrag", "a=ice-ufrag:abcd\r\n", ""},
		{"no fingerprint", "a=fingerprint:sha-256 0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9\r\n", ""},
		{"bad fingerprint hex", "sha-256 0A:1B", "sha-256 0G:1B"},
		{"bad sctp-port", "a=sctp-port:5000", "a=sctp-port:70000"},
		{"bad max-message-size", "a=max-message-size:262144", "a=max-message-size:-1"},
		{"no data section", "m=application 9 UDP/DTLS/SCTP", "m=video 9 UDP/TLS/RTP/SAVPF"},
	};
	for (const auto& c: cases)
	{
		std::string text = kBrowserOffer;
		auto p = text.find(c.from);
		// If the offer is edited and a pattern no longer occurs in it, the case stops here instead
		// of testing an unchanged offer.
		ASSERT_NE(p, std::string::npos) << c.name;
		text.replace(p, c.from.size(), c.to);
		auto sdp = Sdp::Parse(text);
		ASSERT_TRUE(sdp) << c.name;
		std::string error;
		EXPECT_FALSE(ReadDataMedia(*sdp, &error)) << c.name;
		EXPECT_FALSE(error.empty()) << c.name;
	}
}

TEST(SdpCodec, AttributesEditInPlace)
{
	// dropping one candidate line leaves every other line as it was, in order
	auto sdp = Sdp::Parse(kBrowserOffer);
	ASSERT_TRUE(sdp);
	// This must be a reference: erasing from a copy would leave the tree as it was, and Serialize
	// would still write the candidate.
	auto& lines = sdp->media[0].lines;
	lines.erase(std::remove_if(lines.begin(), lines.end(), [](const SdpLine& l) {
		auto a = SplitSdpAttribute(l.value);
		return l.type == 'a' && a.key == "candidate" && a.value.find("192.168.1.2") != std::string::npos;
	}), lines.end());
	std::string expected = kBrowserOffer;
	auto p = expected.find("a=candidate:3 ");
	// find returns a position from the start of the text, so the length to erase is that position
	// plus 2 for the CR LF, minus p.
	expected.erase(p, expected.find("\r\n", p) + 2 - p);
	EXPECT_EQ(sdp->Serialize(), expected);
	auto flag = SplitSdpAttribute("end-of-candidates");
	EXPECT_EQ(flag.key, "end-of-candidates");
	EXPECT_FALSE(flag.hasValue);
	// Only the first colon separates key from value. The later one in "a=b:c" belongs to the
	// value.
	auto kv = SplitSdpAttribute("fmtp:111 a=b:c");
	EXPECT_EQ(kv.key, "fmtp");
	EXPECT_EQ(kv.value, "111 a=b:c");
}

TEST(IceCandidateCodec, RoundTripsAndRejects)
{
	const char* good[] = {
		"candidate:842163049 1 udp 1677729535 198.51.100.4 46154 typ srflx raddr 10.0.0.5 rport 46154 generation 0 ufrag Xo network-cost 999",
		"candidate:1 1 UDP 2013266431 127.0.0.2 41393 typ host",
		"4 1 udp 2122262783 2001:db8::1 50000 typ host generation 0",
	};
	for (auto g: good)
	{
		auto c = IceCandidate::Parse(g);
		ASSERT_TRUE(c) << g;
		std::string v = g;
		// The prefix is 10 characters long and optional on input, as the third sample shows.
		// ToAttributeValue writes the value without it but keeps the rest as it came, including
		// the upper-case UDP and the order of the extensions.
		if (v.rfind("candidate:", 0) == 0) v = v.substr(10);
		EXPECT_EQ(c->ToAttributeValue(), v);
		EXPECT_TRUE(c->AddressIsIp());
	}
	const char* bad[] = {
		"candidate:1 1 udp 1 1.2.3.4 5 host",         // no "typ"
		"candidate:1 0 udp 1 1.2.3.4 5 typ host",     // component 0
		"candidate:1 1 udp 99999999999 1.2.3.4 5 typ host",
		"candidate:1 1 udp 1 1.2.3.4 70000 typ host",
		"candidate:1 1 udp 1 1.2.3.4 5 typ srflx raddr",  // odd extension
		"candidate:1 1 udp 1 1.2.3.4 5 typ srflx rport x",
		"",
	};
	// Numbers are held to their ranges: 99999999999 exceeds a 32-bit priority and 70000 a 16-bit
	// port. Extensions must come in name and value pairs, so a lone raddr at the end fails.
	for (auto b: bad) EXPECT_FALSE(IceCandidate::Parse(b)) << b;
}

TEST(SdpCodec, BuildsAnAnswerThatReadsBack)
{
	auto offer = Sdp::Parse(
		"v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n"
		"m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:a\r\n"
		"m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:d\r\n"
		"a=ice-ufrag:u\r\na=ice-pwd:p\r\na=fingerprint:sha-256 00:01\r\n");
	ASSERT_TRUE(offer);
	LocalMediaParams p;
	p.sessionId = 42;
	p.mid = "d";
	p.iceUfrag = "ufrag";
	p.icePwd = "passwordpasswordpassword";
	p.fingerprint = {1, 2, 3, 0xFF};
	p.setup = "active";
	p.endOfCandidates = true;
	IceCandidate c;
	c.foundation = "1";
	c.transport = "udp";
	c.priority = 100;
	c.address = "127.0.0.1";
	c.port = 4000;
	c.type = "host";
	p.candidates.push_back(c);
	// An answer needs one m= section for each one in the offer, in the same order. The audio
	// section is handed over as parsed, and dataIndex 1 puts the data section after it.
	p.rejected.push_back(offer->media[0]);
	p.dataIndex = 1;
	auto text = BuildDataSdp(p);
	auto sdp = Sdp::Parse(text);
	ASSERT_TRUE(sdp) << text;
	ASSERT_EQ(sdp->media.size(), 2u);
	// Port 0 in place of the offered 9 is what marks the section as refused. Its mid stays, but
	// the BUNDLE group names just the accepted section.
	EXPECT_EQ(sdp->media[0].lines[0].value, "audio 0 UDP/TLS/RTP/SAVPF 111");
	EXPECT_EQ(sdp->media[0].Attribute("mid"), "a");
	EXPECT_EQ(sdp->SessionAttribute("group"), "BUNDLE d");
	auto info = ReadDataMedia(*sdp);
	ASSERT_TRUE(info);
	EXPECT_EQ(info->mid, "d");
	EXPECT_EQ(info->setup, "active");
	EXPECT_EQ(info->fingerprint, p.fingerprint);
	// The test sets no message size, so this value comes from the defaults on the building side.
	// It differs from the 65536 that the reader assumes when the attribute is absent.
	EXPECT_EQ(info->maxMessageSize, 262144u);
	ASSERT_EQ(info->candidates.size(), 1u);
	EXPECT_EQ(info->candidates[0].address, "127.0.0.1");
	EXPECT_TRUE(sdp->media[1].HasAttribute("end-of-candidates"));
}

TEST(Fingerprint, FormatAndParse)
{
	EXPECT_EQ(FormatFingerprint({0x00, 0xAB, 0x0F}), "00:AB:0F");
	// Parsing takes hex digits of either case, while formatting writes upper case. Each byte needs
	// exactly two digits, so "00:1" and "001:22" are both refused.
	EXPECT_EQ(ParseFingerprint("00:ab:0F"), (std::vector<uint8_t>{0x00, 0xAB, 0x0F}));
	for (auto bad: {"", "0", "00:", "00:1", "00-11", "0x:11", "001:22"}) EXPECT_FALSE(ParseFingerprint(bad)) << bad;
}

TEST(Dcep, OpenRoundTripAndErrors)
{
	DcepOpen o;
	o.channelType = DCEP_CHANNEL_PARTIAL_RELIABLE_REXMIT | DCEP_CHANNEL_UNORDERED_FLAG;
	// 256 encodes as 01 00, so swapped bytes would show up. The same goes for the 32-bit parameter
	// and the two 16-bit lengths.
	o.priority = 256;
	o.reliabilityParameter = 3;
	o.label = "test";
	o.protocol = "p";
	auto bytes = o.Encode();
	// RFC 8832 section 5.1 layout
	std::vector<uint8_t> expected = {0x03, 0x81, 0x01, 0x00, 0, 0, 0, 3, 0, 4, 0, 1, 't', 'e', 's', 't', 'p'};
	EXPECT_EQ(bytes, expected);
	auto d = DcepOpen::Decode(bytes.data(), bytes.size());
	ASSERT_TRUE(d);
	EXPECT_EQ(d->label, "test");
	EXPECT_EQ(d->protocol, "p");
	EXPECT_FALSE(d->Ordered());
	EXPECT_EQ(d->reliabilityParameter, 3u);
	// Cuts the 17-byte message at each shorter length, from 0 to 16. The 12-byte header alone is
	// not enough: at 16 bytes the label is complete, but the header still promises one byte of
	// protocol.
	for (size_t n = 0; n < bytes.size(); n++) EXPECT_FALSE(DcepOpen::Decode(bytes.data(), n)) << n;
	auto wrongType = bytes;
	wrongType[0] = DCEP_ACK;
	EXPECT_FALSE(DcepOpen::Decode(wrongType.data(), wrongType.size()));
	auto unknownChannel = bytes;
	unknownChannel[1] = 0x05;
	EXPECT_FALSE(DcepOpen::Decode(unknownChannel.data(), unknownChannel.size()));
	EXPECT_EQ(EncodeDcepAck(), std::vector<uint8_t>{0x02});
}

TEST(StunUrl, Parses)
{
	struct Case
	{
		const char* url;
		bool ok;
		const char* host;
		uint16_t port;
	} cases[] = {
		{"stun:stun.example.net:19302", true, "stun.example.net", 19302},
		{"stun:127.0.0.1", true, "127.0.0.1", 3478},
		{"stun:[::1]:3479", true, "::1", 3479},
		{"stun:host:3478?transport=udp", true, "host", 3478},
		{"turn:host:3478", false, "", 0},
		{"stun:", false, "", 0},
		{"stun:host:0", false, "", 0},
		{"stun:host:99999", false, "", 0},
		{"stun:host:", false, "", 0},
		{"stun:[::1", false, "", 0},
		{" stun:host", false, "", 0},
	};
	// Without a port the default 3478 applies, but a colon with nothing after it is an error
	// rather than a request for the default. IPv6 hosts need brackets, which are stripped from the
	// result, and a leading space is not trimmed.
	for (const auto& c: cases)
	{
		auto s = ParseStunUrl(c.url);
		EXPECT_EQ(s.has_value(), c.ok) << c.url;
		// EXPECT_EQ does not end the test, so a URL that wrongly failed to parse would reach this
		// point with an empty optional.
		if (s && c.ok)
		{
			EXPECT_EQ(s->host, c.host) << c.url;
			EXPECT_EQ(s->port, c.port) << c.url;
		}
	}
}

TEST(RtcSettingsTest, PortRangeAndSrtpProfiles)
{
	RtcSettings s;
	EXPECT_EQ(s.SetEphemeralUDPPortRange(40010, 40000), std::optional<std::string>("Invalid port range: min > max"));
	// The range includes both ends, so equal bounds are valid and mean a single port.
	EXPECT_FALSE(s.SetEphemeralUDPPortRange(40000, 40000));
	// The call keeps the profiles it supports and returns the ones it left out, both in the order
	// given. What it keeps must then pass CheckDtlsSettings.
	auto dropped = s.SetSRTPProtectionProfiles({1, 2, 3, 4, 5, 6, 7, 8});
	EXPECT_EQ(dropped, (std::vector<uint16_t>{3, 4, 5, 6}));
	EXPECT_EQ(s.DTLS().srtpProfiles, (std::vector<uint16_t>{1, 2, 7, 8}));
	EXPECT_FALSE(CheckDtlsSettings(s.DTLS()));
}

TEST(RtcSettingsTest, DtlsSettingsThatOpenSslCannotMeetFail)
{
	struct Case
	{
		const char* name;
		std::function<void(DtlsSettings&)> change;
	} cases[] = {
		{"unknown cipher", [](DtlsSettings& d) { d.cipherList = "NO-SUCH-CIPHER"; }},
		{"unknown group", [](DtlsSettings& d) { d.groups = "P-999"; }},
		{"unknown sigalg", [](DtlsSettings& d) { d.sigalgs = "rsa_pkcs1_md5_bogus"; }},
		{"built-in extension", [](DtlsSettings& d) { d.extraClientExtensions = {14}; }}, // use_srtp
		{"SRTP profile 3", [](DtlsSettings& d) { d.srtpProfiles = {3}; }},
	};
	for (const auto& c: cases)
	{
		// Each case starts from default settings, so the one changed field is the cause of the
		// error. Here srtpProfiles is assigned directly, which bypasses the filtering done by
		// SetSRTPProtectionProfiles.
		DtlsSettings d;
		c.change(d);
		EXPECT_TRUE(CheckDtlsSettings(d).has_value()) << c.name;
	}
	DtlsSettings grease;
	grease.extraClientExtensions = {0x0A0A}; // a GREASE value (RFC 8701): unknown to OpenSSL
	// Also the counterpart to the cases above: with the other fields at their defaults the check
	// passes, so those errors do not come from the defaults.
	EXPECT_FALSE(CheckDtlsSettings(grease));
}
