/*
 * Checks that DTLS settings made from a ClientHello fingerprint produce a ClientHello with that
 * fingerprint. Text goes through Parse to a fingerprint, ApplyClientHelloFingerprint turns that
 * into DtlsSettings, OurClientHello runs a client with them and captures its first datagram, and
 * FromDatagram reads that back for comparison. Applying or checking settings returns an error, so
 * an empty result means success. The other tests cover bad text, fingerprints that cannot be
 * mapped, damaged datagrams and the seeded shuffle.
 */
#include "ClientHelloFingerprint.h"
#include "DtlsTransport.h"
#include "RtcTestUtil.h"
#include "TaskThread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

using namespace glimmet::webrtc;
using namespace glimmet::webrtc::test;

namespace
{
	// The first datagram of a DTLS client made with the settings: its ClientHello.
	std::vector<uint8_t> OurClientHello(const DtlsSettings& settings)
	{
		TaskThread thread("test");
		std::promise<std::vector<uint8_t>> first;
		auto f = first.get_future();
		// The task captures locals of this function by reference, so get() and then Stop() have to
		// come before the function returns.
		thread.Post([&] {
			auto cert = DtlsCertificate::Generate();
			bool got = false;
			DtlsCallbacks cb;
			cb.sendDatagram = [&](const uint8_t* d, size_t n) {
				// A promise takes one value and throws on a second, so datagrams after the first
				// are dropped.
				if (!got) first.set_value(std::vector<uint8_t>(d, d + n));
				got = true;
			};
			std::string error;
			auto t = DtlsTransport::Create(thread, true, settings, cert, "sha-256", std::vector<uint8_t>(32), cb, &error);
			if (!t)
			{
				// The early return and the normal end both make sure the promise is set, or get()
				// would wait forever; an empty vector means there was no ClientHello.
				first.set_value({});
				return;
			}
			t->Start();
			if (!got) first.set_value({});
		});
		auto v = f.get();
		thread.Stop();
		return v;
	}

	// Drops 0x00ff, the renegotiation signalling value that is listed among the cipher suites but
	// is no cipher. The order of the rest is kept, so c02b,00ff,c02f becomes c02b,c02f.
	std::vector<uint16_t> WithoutScsv(std::vector<uint16_t> v)
	{
		v.erase(std::remove(v.begin(), v.end(), 0x00ff), v.end());
		return v;
	}
}

TEST(ClientHelloFingerprintText, RoundTripAndErrors)
{
	const std::string text = "ciphers=c02b,c02f;extensions=0017,ff01,000a,0a0a;groups=001d,0017;sigalgs=0403,0804;srtp=0007,0001";
	auto f = ClientHelloFingerprint::Parse(text);
	ASSERT_TRUE(f);
	EXPECT_EQ(f->cipherSuites, (std::vector<uint16_t>{0xc02b, 0xc02f}));
	EXPECT_EQ(f->extensions, (std::vector<uint16_t>{0x0017, 0xff01, 0x000a, 0x0a0a}));
	// ToText has to give back the same order and the same four-digit lower-case hex, GREASE values
	// such as 0a0a included.
	EXPECT_EQ(f->ToText(), text);
	EXPECT_EQ(ClientHelloFingerprint::Parse(f->ToText()), f);
	const char* bad[] = {
		"",                                  // no ciphers
		"ciphers=",                          // no ciphers
		"ciphers=c02b;ciphers=c02f",         // key twice
		"ciphers=c02b;colour=red",           // unknown key
		"ciphers=c02g",                      // not hex
		"ciphers=12345",                     // more than 16 bits
		"ciphers=c02b,,c02f",                // empty item
		"ciphers c02b",                      // no '='
	};
	for (auto b: bad)
	{
		// A fresh string for each entry, so that a message left by an earlier one cannot pass the
		// check below.
		std::string error;
		EXPECT_FALSE(ClientHelloFingerprint::Parse(b, &error)) << b;
		EXPECT_FALSE(error.empty()) << b;
	}
}

TEST(ClientHelloFingerprintMapping, OurClientHelloFollowsTheFingerprint)
{
	// a recorded ClientHello, applied and then read back from our own ClientHello
	auto recorded = ClientHelloFingerprint::Parse(RecordedClientHellos().at(0));
	ASSERT_TRUE(recorded);
	struct Case
	{
		const char* name;
		ClientHelloFingerprint f;
	} cases[] = {
		{"recorded", *recorded},
		{"small, with a GREASE extension and no EMS",
			*ClientHelloFingerprint::Parse("ciphers=c02b,cca9,c009;extensions=000a,000b,000d,000e,ff01,3a3a;groups=0017,001d;"
										   "sigalgs=0403,0804;srtp=0007,0001")},
	};
	for (const auto& c: cases)
	{
		DtlsSettings s;
		ASSERT_FALSE(ApplyClientHelloFingerprint(c.f, s)) << c.name;
		auto hello = OurClientHello(s);
		ASSERT_FALSE(hello.empty()) << c.name;
		std::string error;
		auto got = ClientHelloFingerprint::FromDatagram(hello.data(), hello.size(), &error);
		ASSERT_TRUE(got) << c.name << ": " << error;
		// These four lists are compared in order, since a reordered list is a different
		// fingerprint.
		EXPECT_EQ(WithoutScsv(got->cipherSuites), WithoutScsv(c.f.cipherSuites)) << c.name;
		EXPECT_EQ(got->groups, c.f.groups) << c.name;
		EXPECT_EQ(got->signatureAlgorithms, c.f.signatureAlgorithms) << c.name;
		EXPECT_EQ(got->srtpProfiles, c.f.srtpProfiles) << c.name;
		// the same set of extensions (OpenSSL keeps its own order and always sends renegotiation_info)
		auto want = c.f.extensions, have = got->extensions;
		// With 000a,000b in the fingerprint, 000a,000b,ff01 is wanted. Sorting keeps duplicates,
		// so an extension sent twice would still be noticed.
		if (std::find(want.begin(), want.end(), 0xff01) == want.end()) want.push_back(0xff01);
		std::sort(want.begin(), want.end());
		std::sort(have.begin(), have.end());
		EXPECT_EQ(have, want) << c.name;
	}
}

TEST(ClientHelloFingerprintMapping, FingerprintsThatNeedMoreFail)
{
	struct Case
	{
		const char* text;
		const char* reason;
	} cases[] = {
		{"ciphers=0a0a,c02b", "cipher suite 0x0a0a"},      // GREASE cipher
		{"ciphers=1301", "cipher suite 0x1301"},           // TLS 1.3 only
		{"ciphers=c02b;groups=0a0a", "group 0x0a0a"},
		{"ciphers=c02b;sigalgs=0a0a", "signature algorithm 0x0a0a"},
		{"ciphers=c02b;extensions=0000", "extension 0x0000"}, // server_name: we have no name to send
		{"ciphers=c02b;extensions=0010", "extension 0x0010"}, // ALPN: OpenSSL's own, contents unknown
		{"ciphers=c02b;extensions=000e;srtp=0003", "DTLS-SRTP profile 3"},
		// aiortc's own ClientHello offers CCM8 suites, which OpenSSL 3.5's security level refuses
		{"ciphers=c02c,c0af,c02b;extensions=000a", "cipher suite 0xc0af"},
	};
	for (const auto& c: cases)
	{
		auto f = ClientHelloFingerprint::Parse(c.text);
		ASSERT_TRUE(f) << c.text;
		DtlsSettings s;
		auto before = s.cipherList;
		auto e = ApplyClientHelloFingerprint(*f, s);
		ASSERT_TRUE(e) << c.text;
		EXPECT_NE(e->find(c.reason), std::string::npos) << *e;
		// In c02c,c0af,c02b the refused suite comes second, so a mapping that wrote the cipher
		// list as it went would show up here.
		EXPECT_EQ(s.cipherList, before) << "settings changed by a failed mapping";
	}
}

TEST(ClientHelloFingerprintReader, TruncatedOrForeignDatagramsAreRefused)
{
	auto hello = OurClientHello(DtlsSettings());
	ASSERT_FALSE(hello.empty());
	ASSERT_TRUE(ClientHelloFingerprint::FromDatagram(hello.data(), hello.size()));
	for (size_t n = 0; n < hello.size(); n++)
		EXPECT_FALSE(ClientHelloFingerprint::FromDatagram(hello.data(), n)) << n;
	auto appData = hello;
	// Byte 0 is the record's content type: 22 is handshake, 23 application data.
	appData[0] = 23;
	EXPECT_FALSE(ClientHelloFingerprint::FromDatagram(appData.data(), appData.size()));
	auto serverHello = hello;
	// The record header takes 13 bytes, so byte 13 is the handshake message type: 1 is
	// ClientHello, 2 ServerHello.
	serverHello[13] = 2;
	EXPECT_FALSE(ClientHelloFingerprint::FromDatagram(serverHello.data(), serverHello.size()));
	// one byte changed anywhere: refused or read, never a crash (ASan watches)
	for (size_t i = 0; i < hello.size(); i++)
	{
		auto m = hello;
		// Flips all eight bits, so a length byte of 0x00 turns into 0xFF and claims far more data
		// than there is.
		m[i] ^= 0xFF;
		ClientHelloFingerprint::FromDatagram(m.data(), m.size());
	}
}

TEST(ClientHelloRandomize, RepeatableShuffleThatStillConnects)
{
	DtlsSettings a, b, c;
	RandomizeClientHello(a, 1);
	RandomizeClientHello(b, 1);
	RandomizeClientHello(c, 2);
	EXPECT_EQ(a.cipherList, b.cipherList);
	EXPECT_EQ(a.groups, b.groups);
	// Seeds 1 and 2 have to differ in at least one of the three lists; the other two may come out
	// the same.
	EXPECT_TRUE(a.cipherList != c.cipherList || a.groups != c.groups || a.srtpProfiles != c.srtpProfiles);
	for (uint64_t seed = 1; seed <= 20; seed++)
	{
		DtlsSettings s;
		RandomizeClientHello(s, seed);
		EXPECT_FALSE(CheckDtlsSettings(s)) << seed;
		EXPECT_NE(s.cipherList.find("ECDHE-ECDSA"), std::string::npos) << seed;
	}
}

TEST(ClientHelloRandomize, RecordedFingerprintsApply)
{
	for (const auto& text: RecordedClientHellos())
	{
		auto f = ClientHelloFingerprint::Parse(text);
		ASSERT_TRUE(f) << text;
		DtlsSettings s;
		EXPECT_FALSE(ApplyClientHelloFingerprint(*f, s)) << text;
	}
	EXPECT_TRUE(RandomRecordedClientHello());
}
