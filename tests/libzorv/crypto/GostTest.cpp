/*
 * Tests the GOST R 34.11-2012 hashes and GOST R 34.10 signatures against published examples, the
 * gost12sum tool and the code's own round trips. Hash tests compare digests as hex text. Signature
 * tests derive a public point from a private number with MulP, sign a digest and verify the
 * result, then change one input and expect a refusal. OpenSSL numbers and points are held in
 * owning pointers, while the curve methods take raw pointers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crypto/Gost.h"
#include "crypto/CryptoTestUtil.h"

using namespace i2p::crypto;
using zorv_test::FromHex;
using zorv_test::NormHex;
using zorv_test::ToHex;

namespace
{
	// These deleters let unique_ptr release OpenSSL objects, also when a failed ASSERT leaves the
	// test early.
	struct BNDeleter { void operator() (BIGNUM * b) const { BN_free (b); } };
	struct PointDeleter { void operator() (EC_POINT * p) const { EC_POINT_free (p); } };
	typedef std::unique_ptr<BIGNUM, BNDeleter> BN;
	typedef std::unique_ptr<EC_POINT, PointDeleter> Point;

	// BN_hex2bn allocates the number itself because b starts as null; the returned BN then owns
	// it.
	BN Hex (const char * hex)
	{
		BIGNUM * b = nullptr;
		BN_hex2bn (&b, hex);
		return BN (b);
	}

	// Formats a number for comparison. BN_bn2hex allocates its string, so it is copied before
	// OPENSSL_free. Expected values go through the same NormHex, so both sides have one notation.
	std::string HexOf (const BIGNUM * b)
	{
		char * s = BN_bn2hex (b);
		std::string r = NormHex (s);
		OPENSSL_free (s);
		return r;
	}

	std::string HexOf (const BN& b) { return HexOf (b.get ()); }
}

// RFC 6986 section 10: messages and hashes exactly as the RFC prints them
TEST (Gost, Rfc6986Examples)
{
	struct Case
	{
		const char * name, * message, * hash512, * hash256;
	};
	const Case cases[] = {
		{ "M1",
		  "323130393837363534333231303938373635343332313039383736353433323130393837363534333231303938373635343332313039383736353433323130",
		  "486f64c1917879417fef082b3381a4e211c324f074654c38823a7b76f830ad00fa1fbae42b1285c0352f227524bc9ab16254288dd6863dccd5b9f54a1ad0541b",
		  "00557be5e584fd52a449b16b0251d05d27f94ab76cbaa6da890b59d8ef1e159d" },
		{ "M2",
		  "fbe2e5f0eee3c820fbeafaebef20fffbf0e1e0f0f520e0ed20e8ece0ebe5f0f2f120fff0eeec20f120faf2fee5e2202ce8f6f3ede220e8e6eee1e8f0f2d1202ce8f0f2e5e220e5d1",
		  "28fbc9bada033b1460642bdcddb90c3fb3e56c497ccd0f62b8a2ad4935e85f037613966de4ee00531ae60f3b5a47f8dae06915d5f2f194996fcabf2622e6881e",
		  "508f7e553c06501d749a66fc28c6cac0b005746d97537fa85d9e40904efed29d" },
	};
	for (const auto& c: cases)
	{
		auto m = FromHex (c.message);
		uint8_t d512[64], d256[32];
		GOSTR3411_2012_512 (m.data (), m.size (), d512);
		GOSTR3411_2012_256 (m.data (), m.size (), d256);
		EXPECT_EQ (ToHex (d512, 64), c.hash512) << c.name;
		EXPECT_EQ (ToHex (d256, 32), c.hash256) << c.name;
	}
}

// the message's first bytes are the final partial block: a change there changes the hash,
// and lengths around the block size all give distinct digests
TEST (Gost, HashLengthsAroundBlockSize)
{
	std::vector<uint8_t> buf (200);
	// The step 7 is odd, so values repeat only after 256 entries and all 200 bytes differ: 1, 8,
	// 15 and so on.
	for (size_t i = 0; i < buf.size (); i++) buf[i] = uint8_t (i * 7 + 1);
	std::vector<std::string> seen;
	// The block is 64 bytes, so the list has one byte less, the exact size and one byte more for
	// both one and two blocks. 200 is three blocks and 8 bytes.
	for (size_t len: { 0, 1, 63, 64, 65, 127, 128, 129, 200 })
	{
		uint8_t d[64];
		GOSTR3411_2012_512 (buf.data (), len, d);
		std::string h = ToHex (d, 64);
		// Each new digest is compared with those of all earlier lengths, so an input treated like
		// a shorter one would show up here.
		for (const auto& s: seen) EXPECT_NE (s, h) << len;
		seen.push_back (h);
		// With length 0 no byte is hashed, so changing buf[0] could not change the digest.
		if (len > 0)
		{
			buf[0] ^= 0x80;
			uint8_t d2[64];
			GOSTR3411_2012_512 (buf.data (), len, d2);
			EXPECT_NE (ToHex (d2, 64), h) << len;
			// Flipping the same bit again restores the buffer. Without it the next length would
			// hash other data and the comparison with earlier digests would lose its meaning.
			buf[0] ^= 0x80;
		}
	}
}

// longer messages against Debian's gost12sum, which reads bytes in the standard's little-endian
// order and prints the digest that way: ours (M) = reverse (gost12sum (reverse (M)))
TEST (Gost, HashMatchesGost12sum)
{
	const char * tool = "/usr/bin/gost12sum";
	ASSERT_EQ (access (tool, X_OK), 0) << "the gostsum package is needed";
	const std::string path = testing::TempDir () + "/zorv-gost-" + std::to_string (::getpid ()) + ".bin";
	for (size_t len: { 0, 1, 55, 63, 64, 65, 127, 128, 129, 511, 1000, 4097 })
	{
		std::vector<uint8_t> m (len);
		// An empty vector may return a null data pointer, so nothing is requested for length 0.
		if (len) RAND_bytes (m.data (), int (len));
		std::vector<uint8_t> reversed (m.rbegin (), m.rend ());
		{
			// Opening the stream truncates the file left by the previous length, and the end of
			// this block closes it before the tool reads it.
			std::ofstream f (path, std::ios::binary);
			f.write (reinterpret_cast<const char *>(reversed.data ()), std::streamsize (len));
		}
		for (bool is512: { false, true })
		{
			std::string cmd = std::string ("timeout 30 ") + tool + (is512 ? " -l " : " ") + path;
			FILE * p = popen (cmd.c_str (), "r");
			ASSERT_NE (p, nullptr);
			char line[512] = {0};
			ASSERT_NE (fgets (line, sizeof (line), p), nullptr);
			int rc = pclose (p);
			ASSERT_TRUE (WIFEXITED (rc) && WEXITSTATUS (rc) == 0);
			// The digest is at the start of the line, before the file name: 128 hex digits for 64
			// bytes or 64 digits for 32 bytes.
			auto theirs = FromHex (std::string (line).substr (0, is512 ? 128 : 64));
			// Undoes the tool's byte order: a digest printed as 01 02 .. 40 would be 40 .. 02 01
			// here.
			std::reverse (theirs.begin (), theirs.end ());
			uint8_t d[64];
			if (is512) GOSTR3411_2012_512 (m.data (), len, d);
			else GOSTR3411_2012_256 (m.data (), len, d);
			EXPECT_EQ (ToHex (d, is512 ? 64 : 32), ToHex (theirs)) << len << (is512 ? " 512" : " 256");
		}
	}
	std::remove (path.c_str ());
}

// RFC 7091 section 7: the two examples on the standard's test curves, with the RFC's nonces
TEST (Gost, Rfc7091Examples)
{
	struct Case
	{
		// All values are hex strings. The first group defines the curve, d is the private number
		// and qx, qy the public point expected from it, e is the digest, k the nonce, and r, s the
		// expected signature.
		const char * name, * p, * a, * b, * q, * gx, * gy, * d, * qx, * qy, * e, * k, * r, * s;
	};
	// The initialisers are positional and all of one type, so the compiler would not notice two
	// swapped strings. They must follow the declaration order above.
	const Case cases[] = {
		{ "256-bit",
		  "8000000000000000000000000000000000000000000000000000000000000431", "7",
		  "5FBFF498AA938CE739B8E022FBAFEF40563F6E6A3472FC2A514C0CE9DAE23B7E",
		  "8000000000000000000000000000000150FE8A1892976154C59CFC193ACCF5B3", "2",
		  "08E2A8A0E65147D4BD6316030E16D19C85C97F0A9CA267122B96ABBCEA7E8FC8",
		  "7A929ADE789BB9BE10ED359DD39A72C11B60961F49397EEE1D19CE9891EC3B28",
		  "7F2B49E270DB6D90D8595BEC458B50C58585BA1D4E9B788F6689DBD8E56FD80B",
		  "26F1B489D6701DD185C8413A977B3CBBAF64D1C593D26627DFFB101A87FF77DA",
		  "2DFBC1B372D89A1188C09C52E0EEC61FCE52032AB1022E8E67ECE6672B043EE5",
		  "77105C9B20BCD3122823C8CF6FCC7B956DE33814E95B7FE64FED924594DCEAB3",
		  "41AA28D2F1AB148280CD9ED56FEDA41974053554A42767B83AD043FD39DC0493",
		  "01456C64BA4642A1653C235A98A60249BCD6D3F746B631DF928014F6C5BF9C40" },
		{ "512-bit",
		  "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15DF1D852741AF4704A0458047E80E4546D35B8336FAC224DD81664BBF528BE6373",
		  "7",
		  "1CFF0806A31116DA29D8CFA54E57EB748BC5F377E49400FDD788B649ECA1AC4361834013B2AD7322480A89CA58E0CF74BC9E540C2ADD6897FAD0A3084F302ADC",
		  "4531ACD1FE0023C7550D267B6B2FEE80922B14B2FFB90F04D4EB7C09B5D2D15DA82F2D7ECB1DBAC719905C5EECC423F1D86E25EDBE23C595D644AAF187E6E6DF",
		  "24D19CC64572EE30F396BF6EBBFD7A6C5213B3B3D7057CC825F91093A68CD762FD60611262CD838DC6B60AA7EEE804E28BC849977FAC33B4B530F1B120248A9A",
		  "2BB312A43BD2CE6E0D020613C857ACDDCFBF061E91E5F2C3F32447C259F39B2C83AB156D77F1496BF7EB3351E1EE4E43DC1A18B91B24640B6DBB92CB1ADD371E",
		  "0BA6048AADAE241BA40936D47756D7C93091A0E8514669700EE7508E508B102072E8123B2200A0563322DAD2827E2714A2636B7BFD18AADFC62967821FA18DD4",
		  "115DC5BC96760C7B48598D8AB9E740D4C4A85A65BE33C1815B5C320C854621DD5A515856D13314AF69BC5B924C8B4DDFF75C45415C1D9DD9DD33612CD530EFE1",
		  "37C7C90CD40B0F5621DC3AC1B751CFA0E2634FA0503B3D52639F5D7FB72AFD61EA199441D943FFE7F0C70A2759A3CDB84C114E1F9339FDF27F35ECA93677BEEC",
		  "3754F3CFACC9E0615C4F4A7C4D8DAB531B09B6F9C170C533A71D147035B0C5917184EE536593F4414339976C647C5D5A407ADEDB1D560C4FC6777D2972075B8C",
		  "0359E7F4B1410FEACC570456C6801496946312120B39D019D455986E364F365886748ED7A44B3E794434006011842286212273A6D14CF70EA3AF71BB1AE679F1",
		  "2F86FA60A081091A23DD795E1E3C689EE512A3C82EE0DCC2643C78EEA8FCACD35492558486B20F1C9EC197C90699850260C93BCBCD9C5C3317E19344E173AE36",
		  "1081B394696FFE8E6585E7A9362D26B6325F56778AADBC081C0BFBE933D52FF5823CE288E8C4F362526080DF7F70CE406A6EEB1F56919CB92A9853BDE73E5B4A" },
	};
	for (const auto& c: cases)
	{
		// The constructor takes a and b before p, unlike the table. Each Hex temporary lives only
		// until the end of this statement, so the pointers are valid just for the call.
		GOSTR3410Curve curve (Hex (c.a).get (), Hex (c.b).get (), Hex (c.p).get (), Hex (c.q).get (),
			Hex (c.gx).get (), Hex (c.gy).get ());
		ASSERT_NE (curve.GetGroup (), nullptr) << c.name;
		// public key of d
		Point Q (curve.MulP (Hex (c.d).get ()));
		BN x (BN_new ()), y (BN_new ());
		ASSERT_TRUE (curve.GetXY (Q.get (), x.get (), y.get ())) << c.name;
		EXPECT_EQ (HexOf (x), NormHex (c.qx)) << c.name;
		EXPECT_EQ (HexOf (y), NormHex (c.qy)) << c.name;
		// signature with the RFC's nonce
		BN r (BN_new ()), s (BN_new ());
		// A fixed nonce makes the signature reproducible, so r and s can be compared with
		// constants. With a random nonce only Verify could judge them.
		ASSERT_TRUE (curve.SignWithNonce (Hex (c.d).get (), Hex (c.e).get (), Hex (c.k).get (), r.get (), s.get ())) << c.name;
		EXPECT_EQ (HexOf (r), NormHex (c.r)) << c.name;
		EXPECT_EQ (HexOf (s), NormHex (c.s)) << c.name;
		// the RFC's signature verifies with the RFC's public key, and fails for another digest
		Point Qr (curve.CreatePoint (Hex (c.qx).get (), Hex (c.qy).get ()));
		ASSERT_NE (Qr, nullptr);
		EXPECT_TRUE (curve.Verify (Qr.get (), Hex (c.e).get (), Hex (c.r).get (), Hex (c.s).get ())) << c.name;
		BN e2 = Hex (c.e);
		// Adding 1 gives a different residue mod q, so the signature no longer belongs to the
		// digest.
		BN_add_word (e2.get (), 1);
		EXPECT_FALSE (curve.Verify (Qr.get (), e2.get (), Hex (c.r).get (), Hex (c.s).get ())) << c.name;
	}
}

TEST (Gost, SignAndVerifyOnBothParamSets)
{
	// Covers a 256-bit and a 512-bit set with the same steps; GetKeyLen decides the digest size,
	// 32 * 8 = 256 or 64 * 8 = 512 bits.
	for (auto set: { eGOSTR3410CryptoProA, eGOSTR3410TC26A512 })
	{
		const GOSTR3410Curve * curve = GetGOSTR3410Curve (set);
		ASSERT_NE (curve, nullptr);
		EXPECT_EQ (curve, GetGOSTR3410Curve (set)); // the same object on every call
		EXPECT_EQ (curve->GetKeyLen (), set == eGOSTR3410CryptoProA ? 32u : 64u);
		BN d (BN_new ()), e (BN_new ());
		// The result lies in [0, q - 1]. Zero would be no usable private number, but its chance is
		// negligible at this size.
		BN_rand_range (d.get (), curve->GetOrder ());
		BN_rand (e.get (), int (curve->GetKeyLen () * 8), BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
		Point Q (curve->MulP (d.get ()));
		BN r (BN_new ()), s (BN_new ());
		// Sign takes no nonce argument, so there are no fixed values to expect and the result is
		// checked through Verify.
		ASSERT_TRUE (curve->Sign (d.get (), e.get (), r.get (), s.get ()));
		EXPECT_TRUE (curve->Verify (Q.get (), e.get (), r.get (), s.get ()));
		// one byte of the digest changed
		BN e2 (BN_dup (e.get ()));
		// q is far larger than 0x100, so the sum cannot fall back to the same residue.
		BN_add_word (e2.get (), 0x100);
		EXPECT_FALSE (curve->Verify (Q.get (), e2.get (), r.get (), s.get ()));
	}
	// A number that names no parameter set must give null instead of a curve.
	EXPECT_EQ (GetGOSTR3410Curve (GOSTR3410ParamSet (2)), nullptr);
}

// r and s outside [1, q - 1] are refused, also where the arithmetic mod q would accept them
TEST (Gost, VerifyRefusesOutOfRangeSignatureHalves)
{
	const GOSTR3410Curve * curve = GetGOSTR3410Curve (eGOSTR3410TC26A512);
	const BIGNUM * q = curve->GetOrder ();
	BN d (BN_new ()), e (BN_new ());
	BN_rand_range (d.get (), q);
	BN_rand (e.get (), 512, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
	Point Q (curve->MulP (d.get ()));
	BN r (BN_new ()), s (BN_new ());
	ASSERT_TRUE (curve->Sign (d.get (), e.get (), r.get (), s.get ()));
	// The unchanged signature has to pass first; otherwise the refusals below could have some
	// other cause than the range.
	ASSERT_TRUE (curve->Verify (Q.get (), e.get (), r.get (), s.get ()));

	BN sPlusQ (BN_new ()), rPlusQ (BN_new ()), zero (BN_new ()), qq (BN_dup (q));
	// With small numbers: for q = 11 and s = 4 the sum is 15, and 15 mod 11 is 4 again. Only an
	// explicit range check tells the two apart.
	BN_add (sPlusQ.get (), s.get (), q); // s + q = s (mod q)
	BN_add (rPlusQ.get (), r.get (), q);
	BN_zero (zero.get ());
	// Holds borrowed pointers; the BN objects declared above own the numbers and outlive the
	// table.
	struct Case { const char * name; const BIGNUM * r, * s; };
	const Case cases[] = {
		{ "s + q", r.get (), sPlusQ.get () }, { "r + q", rPlusQ.get (), s.get () },
		{ "r = 0", zero.get (), s.get () }, { "s = 0", r.get (), zero.get () },
		{ "r = q", qq.get (), s.get () }, { "s = q", r.get (), qq.get () },
	};
	for (const auto& c: cases)
		EXPECT_FALSE (curve->Verify (Q.get (), e.get (), c.r, c.s)) << c.name;
}

// a digest that is 0 mod q is used as e = 1
TEST (Gost, DigestZeroModQCountsAsOne)
{
	// Signing uses the digest q, which is 0 mod q and therefore becomes 1. Verifying with q, 0 and
	// 1 ends at the same e = 1, so one signature must fit all three. Without the replacement, the
	// nonce would drop out of s = r * d + k * e.
	const GOSTR3410Curve * curve = GetGOSTR3410Curve (eGOSTR3410CryptoProA);
	BN d (BN_new ()), one (BN_new ()), qq (BN_dup (curve->GetOrder ())), zero (BN_new ());
	BN_rand_range (d.get (), curve->GetOrder ());
	BN_one (one.get ());
	BN_zero (zero.get ());
	Point Q (curve->MulP (d.get ()));
	BN r (BN_new ()), s (BN_new ());
	ASSERT_TRUE (curve->Sign (d.get (), qq.get (), r.get (), s.get ()));
	EXPECT_TRUE (curve->Verify (Q.get (), qq.get (), r.get (), s.get ()));
	EXPECT_TRUE (curve->Verify (Q.get (), zero.get (), r.get (), s.get ()));
	EXPECT_TRUE (curve->Verify (Q.get (), one.get (), r.get (), s.get ()));
}

TEST (Gost, CreatePointRefusesPointOffTheCurve)
{
	const GOSTR3410Curve * curve = GetGOSTR3410Curve (eGOSTR3410CryptoProA);
	// For x = 1 only two values of y satisfy the curve equation, the one used below and its
	// negative mod p. 2 is neither.
	BN x = Hex ("1"), y = Hex ("2");
	Point p (curve->CreatePoint (x.get (), y.get ()));
	EXPECT_EQ (p, nullptr);
	// The same x with a matching y is accepted, which shows that the refusal above was due to the
	// point and not to x.
	BN gy = Hex ("8D91E471E0989CDA27DF505A453F2B7635294F2DDF23E3B122ACC99C9E9F1E14");
	Point g (curve->CreatePoint (x.get (), gy.get ()));
	EXPECT_NE (g, nullptr);
}
